// Databases, programs and system files: SQLite by page size and count, ELF, PE and
// Mach-O by their section and segment tables, DEX, registry hives, event logs, shortcuts,
// packet captures, web and desktop fonts, Outlook stores and Blender files. Tested on
// sqlite3 databases, the build's own executables and files of the Debian system.
#include <zlib.h>

#include <algorithm>

#include "raw/structure_rule.h"

namespace prendle::raw {

WalkResult walkSqlite(HitSource& s) {
    if (!s.startsWith(0, std::string_view("SQLite format 3\0", 16))) return notThis();
    auto pageSize = s.be16(16);
    auto write = s.u8(18);
    auto read = s.u8(19);
    auto maxFraction = s.u8(21);
    auto minFraction = s.u8(22);
    auto leafFraction = s.u8(23);
    auto changes = s.be32(24);
    auto pages = s.be32(28);
    auto validFor = s.be32(92);
    if (!pageSize || !write || !read || !maxFraction || !minFraction || !leafFraction || !changes ||
        !pages || !validFor)
        return notThis();
    const uint32_t size = *pageSize == 1 ? 65536u : *pageSize;
    if (size < 512 || (size & (size - 1)) != 0 || *write < 1 || *write > 2 || *read < 1 ||
        *read > 2 || *maxFraction != 64 || *minFraction != 32 || *leafFraction != 32)
        return notThis();
    // The page count is trusted only when the writer kept it (since SQLite 3.7.0).
    if (*pages == 0 || *changes != *validFor) return damaged(size, "the header's page count is stale", "sqlite");
    const uint64_t length = uint64_t{size} * *pages;
    if (length > s.limit()) return damaged(s.limit(), "the file ends before its last page", "sqlite");
    return valid(length, "sqlite");
}

WalkResult walkElf(HitSource& s) {
    if (!s.startsWith(0, "\x7F" "ELF")) return notThis();
    auto cls = s.u8(4);
    auto data = s.u8(5);
    auto version = s.u8(6);
    if (!cls || !data || !version || (*cls != 1 && *cls != 2) || (*data != 1 && *data != 2) ||
        *version != 1)
        return notThis();
    const bool wide = *cls == 2;
    const bool big = *data == 2;
    auto get16 = [&](uint64_t at) { return big ? s.be16(at) : s.le16(at); };
    auto get32 = [&](uint64_t at) { return big ? s.be32(at) : s.le32(at); };
    auto getAddr = [&](uint64_t at) -> std::optional<uint64_t> {
        if (wide) return big ? s.be64(at) : s.le64(at);
        auto v = get32(at);
        if (!v) return std::nullopt;
        return *v;
    };
    auto type = get16(16);
    auto phoff = getAddr(wide ? 32 : 28);
    auto shoff = getAddr(wide ? 40 : 32);
    auto ehsize = get16(wide ? 52 : 40);
    auto phentsize = get16(wide ? 54 : 42);
    auto phnum = get16(wide ? 56 : 44);
    auto shentsize = get16(wide ? 58 : 46);
    auto shnum = get16(wide ? 60 : 48);
    if (!type || !phoff || !shoff || !ehsize || !phentsize || !phnum || !shentsize || !shnum)
        return notThis();
    if (*ehsize != (wide ? 64 : 52)) return notThis();
    if (*phnum > 0 && *phentsize != (wide ? 56 : 32)) return notThis();
    if (*shnum > 0 && *shentsize != (wide ? 64 : 40)) return notThis();
    uint64_t end = *ehsize;
    if (*phnum > 0) end = std::max(end, *phoff + uint64_t{*phnum} * *phentsize);
    if (*shnum > 0) end = std::max(end, *shoff + uint64_t{*shnum} * *shentsize);
    if (end > s.limit()) return damaged(s.limit(), "a header table lies past the end");
    for (uint32_t i = 0; i < *phnum; ++i) {
        const uint64_t at = *phoff + uint64_t{i} * *phentsize;
        auto offset = getAddr(at + (wide ? 8 : 4));
        auto fileSize = getAddr(at + (wide ? 32 : 16));
        if (!offset || !fileSize) return damaged(at, "a program header is cut");
        if (*fileSize > 0) end = std::max(end, *offset + *fileSize);
    }
    if (*shnum > 0) {
        // The first section header is the null one, and the names' section is a string
        // table: a table read from another file's bytes (a file cut before it) is neither.
        auto null = s.bytes(*shoff, *shentsize);
        if (null.size() != *shentsize) return damaged(*shoff, "a section header is cut");
        if (std::any_of(null.begin(), null.end(), [](uint8_t b) { return b != 0; }))
            return damaged(*shoff, "the first section header is not the null one");
        auto names = get16(wide ? 62 : 50);
        if (!names) return notThis();
        if (*names != 0 && *names != 0xFFFF) {
            if (*names >= *shnum) return damaged(*shoff, "the section names lie in no section");
            auto namesType = get32(*shoff + uint64_t{*names} * *shentsize + 4);
            if (!namesType || *namesType != 3)
                return damaged(*shoff, "the section names are not a string table");
        }
    }
    for (uint32_t i = 0; i < *shnum; ++i) {
        const uint64_t at = *shoff + uint64_t{i} * *shentsize;
        auto sectionType = get32(at + 4);
        auto offset = getAddr(at + (wide ? 24 : 16));
        auto size = getAddr(at + (wide ? 32 : 20));
        if (!sectionType || !offset || !size) return damaged(at, "a section header is cut");
        if (*sectionType != 8 && *sectionType != 0) end = std::max(end, *offset + *size);  // not NOBITS
    }
    if (end > s.limit()) return damaged(s.limit(), "a section lies past the end");
    std::string extension = "elf";
    if (*type == 1) extension = "o";
    else if (*type == 4) extension = "core";
    else if (*type == 3) extension = "so";
    return valid(end, extension);
}

WalkResult walkPe(HitSource& s) {
    if (!s.startsWith(0, "MZ")) return notThis();
    auto lfanew = s.le32(0x3C);
    if (!lfanew || *lfanew < 0x40 || *lfanew > 0x10000 || !s.startsWith(*lfanew, std::string_view("PE\0\0", 4))) {
        // A DOS program: its length in pages and the bytes of the last page.
        auto lastPage = s.le16(2);
        auto pages = s.le16(4);
        auto header = s.le16(8);
        if (!lastPage || !pages || !header || *pages == 0 || *lastPage > 511 || *header < 2) return notThis();
        const uint64_t length = (uint64_t{*pages} - (*lastPage ? 1 : 0)) * 512 + *lastPage;
        if (length < 64u || length > (1u << 20)) return notThis();
        if (length > s.limit()) return damaged(s.limit(), "the file ends before its last page", "exe");
        return valid(length, "exe");
    }
    const uint64_t coff = *lfanew + 4;
    auto sections = s.le16(coff + 2);
    auto optionalSize = s.le16(coff + 16);
    auto characteristics = s.le16(coff + 18);
    auto magic = s.le16(coff + 20);
    if (!sections || !optionalSize || !characteristics || !magic || *sections == 0 ||
        *sections > 96 || (*magic != 0x10B && *magic != 0x20B))
        return notThis();
    const uint64_t optional = coff + 20;
    const bool plus = *magic == 0x20B;
    auto headersSize = s.le32(optional + 60);
    auto directories = s.le32(optional + (plus ? 108 : 92));
    if (!headersSize || !directories) return notThis();
    uint64_t end = *headersSize;
    const uint64_t table = optional + *optionalSize;
    for (uint32_t i = 0; i < *sections; ++i) {
        const uint64_t at = table + 40ull * i;
        auto rawSize = s.le32(at + 16);
        auto rawPointer = s.le32(at + 20);
        if (!rawSize || !rawPointer) return damaged(at, "a section header is cut");
        if (*rawSize > 0) end = std::max(end, uint64_t{*rawPointer} + *rawSize);
    }
    // The certificate table is the one directory given as a file offset; it follows the
    // sections at the end of a signed file.
    if (*directories > 4) {
        const uint64_t entry = optional + (plus ? 112 : 96) + 4 * 8;
        auto offset = s.le32(entry);
        auto size = s.le32(entry + 4);
        if (offset && size && *offset > 0 && *size > 0) end = std::max(end, uint64_t{*offset} + *size);
    }
    const std::string extension = (*characteristics & 0x2000) ? "dll" : "exe";
    if (end > s.limit()) return damaged(s.limit(), "a section lies past the end", extension);
    return valid(end, extension);
}

WalkResult walkMachO(HitSource& s) {
    auto magic = s.be32(0);
    if (!magic) return notThis();
    if (*magic == 0xCAFEBABE) {
        // A universal binary: slices at offsets. (Java classes share the magic; their
        // next word is a version of 45 and more.)
        auto count = s.be32(4);
        if (!count || *count == 0 || *count > 20) return notThis();
        uint64_t end = 8 + 20ull * *count;
        for (uint32_t i = 0; i < *count; ++i) {
            auto offset = s.be32(8 + 20ull * i + 8);
            auto size = s.be32(8 + 20ull * i + 12);
            if (!offset || !size || *offset < end) return notThis();
            if (!s.has(*offset, 4)) return damaged(end, "a slice lies past the end");
            auto inner = s.be32(*offset);
            if (!inner || (*inner != 0xFEEDFACE && *inner != 0xFEEDFACF && *inner != 0xCEFAEDFE &&
                           *inner != 0xCFFAEDFE))
                return notThis();
            end = std::max(end, uint64_t{*offset} + *size);
        }
        if (end > s.limit()) return damaged(s.limit(), "a slice runs past the end");
        return valid(end, "macho");
    }
    bool big = false, wide = false;
    if (*magic == 0xFEEDFACE) big = true;
    else if (*magic == 0xFEEDFACF) big = wide = true;
    else if (*magic == 0xCEFAEDFE) {
    } else if (*magic == 0xCFFAEDFE) {
        wide = true;
    } else {
        return notThis();
    }
    auto get32 = [&](uint64_t at) { return big ? s.be32(at) : s.le32(at); };
    auto get64 = [&](uint64_t at) { return big ? s.be64(at) : s.le64(at); };
    auto commands = get32(16);
    auto commandBytes = get32(20);
    if (!commands || !commandBytes || *commands == 0 || *commands > 4096 || *commandBytes > (1u << 24))
        return notThis();
    uint64_t pos = wide ? 32 : 28;
    uint64_t end = pos + *commandBytes;
    for (uint32_t i = 0; i < *commands; ++i) {
        auto cmd = get32(pos);
        auto size = get32(pos + 4);
        if (!cmd || !size || *size < 8) return damaged(pos, "a load command that cannot be");
        const uint32_t c = *cmd & 0x7FFFFFFF;
        if (c == 0x1 || c == 0x19) {  // segments
            auto fileOffset = wide ? get64(pos + 40) : std::optional<uint64_t>(get32(pos + 32).value_or(0));
            auto fileSize = wide ? get64(pos + 48) : std::optional<uint64_t>(get32(pos + 36).value_or(0));
            if (fileOffset && fileSize && *fileSize > 0) end = std::max(end, *fileOffset + *fileSize);
        } else if (c == 0x2) {  // symbol table
            auto symbols = get32(pos + 8);
            auto count = get32(pos + 12);
            auto strings = get32(pos + 16);
            auto stringSize = get32(pos + 20);
            if (symbols && count) end = std::max(end, uint64_t{*symbols} + uint64_t{*count} * (wide ? 16 : 12));
            if (strings && stringSize) end = std::max(end, uint64_t{*strings} + *stringSize);
        } else if (c == 0x1D || c == 0x1E || c == 0x26 || c == 0x29 || c == 0x33 || c == 0x34) {
            auto offset = get32(pos + 8);
            auto dataSize = get32(pos + 12);
            if (offset && dataSize) end = std::max(end, uint64_t{*offset} + *dataSize);
        }
        pos += *size;
    }
    if (end > s.limit()) return damaged(s.limit(), "a segment lies past the end", "macho");
    return valid(end, "macho");
}

WalkResult walkDex(HitSource& s) {
    auto head = s.bytes(0, 8);
    if (head.size() != 8 || std::string(head.begin(), head.begin() + 4) != "dex\n" || head[7] != 0)
        return notThis();
    auto checksum = s.le32(8);
    auto size = s.le32(32);
    auto headerSize = s.le32(36);
    auto endian = s.le32(40);
    if (!checksum || !size || !headerSize || !endian || *headerSize != 0x70 ||
        *endian != 0x12345678 || *size < 0x70)
        return notThis();
    if (*size > s.limit()) return damaged(s.limit(), "the file ends before its size");
    uLong adler = adler32(0, nullptr, 0);
    for (uint64_t at = 12; at < *size;) {
        auto b = s.bytes(at, static_cast<size_t>(std::min<uint64_t>(65536, *size - at)));
        if (b.empty()) return damaged(at, "a read failed");
        adler = adler32(adler, b.data(), static_cast<uInt>(b.size()));
        at += b.size();
    }
    if (adler != *checksum) return damaged(*size, "the checksum does not match");
    return valid(*size);
}

WalkResult walkRegf(HitSource& s) {
    if (!s.startsWith(0, "regf")) return notThis();
    auto binsSize = s.le32(40);
    if (!binsSize || *binsSize == 0 || *binsSize % 4096 != 0) return notThis();
    if (!s.startsWith(4096, "hbin")) return damaged(4096, "no hive bin after the header", "regf");
    const uint64_t length = 4096 + uint64_t{*binsSize};
    if (length > s.limit()) return damaged(s.limit(), "the file ends before its bins", "regf");
    auto name = s.bytes(48, 64);
    std::string hint;
    for (size_t i = 0; i + 1 < name.size(); i += 2) {
        if (name[i] == 0 && name[i + 1] == 0) break;
        hint += name[i + 1] == 0 && name[i] < 0x80 ? static_cast<char>(name[i]) : '_';
    }
    const size_t slash = hint.find_last_of("\\/");
    return valid(length, "regf", cleanHint(slash == std::string::npos ? hint : hint.substr(slash + 1)));
}

WalkResult walkEvtx(HitSource& s) {
    if (!s.startsWith(0, std::string_view("ElfFile\0", 8))) return notThis();
    auto headerSize = s.le32(32);
    auto blockSize = s.le16(40);
    auto chunks = s.le16(42);
    if (!headerSize || !blockSize || !chunks || *headerSize != 128 || *blockSize != 4096 || *chunks == 0)
        return notThis();
    const uint64_t length = 4096 + uint64_t{*chunks} * 65536;
    if (length > s.limit()) return damaged(s.limit(), "the file ends before its chunks");
    if (!s.startsWith(4096, std::string_view("ElfChnk\0", 8))) return damaged(4096, "no chunk after the header");
    return valid(length, "evtx");
}

WalkResult walkLnk(HitSource& s) {
    static const char kHeader[] = "\x4C\x00\x00\x00\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46";
    if (!s.startsWith(0, std::string_view(kHeader, 20))) return notThis();
    auto flags = s.le32(20);
    if (!flags) return notThis();
    uint64_t pos = 76;
    if (*flags & 1) {
        auto size = s.le16(pos);
        if (!size) return damaged(pos, "the file ends in its item list");
        pos += 2 + uint64_t{*size};
    }
    if (*flags & 2) {
        auto size = s.le32(pos);
        if (!size || *size < 28) return damaged(pos, "a link info that cannot be");
        pos += *size;
    }
    const bool unicode = *flags & 0x80;
    for (uint32_t bit : {4u, 8u, 16u, 32u, 64u}) {
        if ((*flags & bit) == 0) continue;
        auto count = s.le16(pos);
        if (!count) return damaged(pos, "the file ends in its strings");
        pos += 2 + uint64_t{*count} * (unicode ? 2 : 1);
    }
    // Extra data blocks until the terminal block of four zero bytes.
    for (int i = 0; i < 64; ++i) {
        auto size = s.le32(pos);
        if (!size) return damaged(pos, "the file ends before its terminal block");
        if (*size < 4) return valid(pos + 4, "lnk");
        if (*size < 8) return damaged(pos, "an extra data block that cannot be");
        pos += *size;
    }
    return damaged(pos, "too many extra data blocks");
}

WalkResult walkPcap(HitSource& s) {
    auto magic = s.be32(0);
    if (!magic) return notThis();
    bool big = false;
    if (*magic == 0xA1B2C3D4 || *magic == 0xA1B23C4D) big = true;
    else if (*magic != 0xD4C3B2A1 && *magic != 0x4D3CB2A1) return notThis();
    auto get32 = [&](uint64_t at) { return big ? s.be32(at) : s.le32(at); };
    auto major = big ? s.be16(4) : s.le16(4);
    auto snap = get32(16);
    if (!major || *major != 2 || !snap) return notThis();
    const uint32_t limit = std::max<uint32_t>(*snap == 0 ? 262144 : *snap, 65535);
    uint64_t pos = 24;
    uint64_t records = 0;
    while (true) {
        auto included = get32(pos + 8);
        auto original = get32(pos + 12);
        if (!included || !original) break;
        if (*included == 0 || *included > limit || *included > *original || *original > (1u << 20)) break;
        if (pos + 16 + *included > s.limit()) break;
        pos += 16 + uint64_t{*included};
        ++records;
    }
    if (records == 0) return damaged(pos, "no packet records");
    return valid(pos, "pcap");
}

WalkResult walkPcapNg(HitSource& s) {
    if (!s.startsWith(0, "\x0A\x0D\x0D\x0A")) return notThis();
    auto order = s.le32(8);
    if (!order || (*order != 0x1A2B3C4D && *order != 0x4D3C2B1A)) return notThis();
    const bool big = *order == 0x4D3C2B1A;
    auto get32 = [&](uint64_t at) { return big ? s.be32(at) : s.le32(at); };
    uint64_t pos = 0;
    uint64_t blocks = 0;
    while (true) {
        auto type = get32(pos);
        auto length = get32(pos + 4);
        if (!type || !length || *length < 12 || *length % 4 != 0 || *type == 0) break;
        if (blocks > 0 && *type == 0x0A0D0D0A) break;  // the next capture
        auto trailing = get32(pos + *length - 4);
        if (!trailing || *trailing != *length) break;
        pos += *length;
        ++blocks;
    }
    if (blocks < 2) return damaged(pos, "no blocks after the section header", "pcapng");
    return valid(pos, "pcapng");
}

WalkResult walkWoff(HitSource& s) {
    const bool two = s.startsWith(0, "wOF2");
    if (!two && !s.startsWith(0, "wOFF")) return notThis();
    auto length = s.be32(8);
    auto tables = s.be16(12);
    if (!length || !tables || *tables == 0 || *length < 44) return notThis();
    if (*length > s.limit()) return damaged(s.limit(), "the file ends before its length");
    return valid(*length, two ? "woff2" : "woff");
}

WalkResult walkFont(HitSource& s) {
    auto version = s.be32(0);
    auto tables = s.be16(4);
    if (!version || !tables || (*version != 0x00010000 && *version != 0x4F54544F && *version != 0x74727565) ||
        *tables == 0 || *tables > 100)
        return notThis();
    uint64_t end = 12 + 16ull * *tables;
    std::string previous;
    for (uint32_t i = 0; i < *tables; ++i) {
        const uint64_t record = 12 + 16ull * i;
        auto tag = s.bytes(record, 4);
        auto offset = s.be32(record + 8);
        auto length = s.be32(record + 12);
        if (tag.size() != 4 || !offset || !length) return notThis();
        const std::string name(tag.begin(), tag.end());
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) ||
            name < previous || *offset < 12 + 16ull * *tables)
            return notThis();
        previous = name;
        end = std::max(end, uint64_t{*offset} + *length);
    }
    const uint64_t padded = (end + 3) / 4 * 4;
    if (end > s.limit()) return damaged(s.limit(), "a table lies past the end");
    // The whole font sums to 0xB1B0AFBA with head's adjustment; pick the length that does.
    uint32_t sum = 0;
    for (uint64_t at = 0; at < padded; at += 4) {
        auto b = s.bytes(at, 4);
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = word << 8 | (k < b.size() ? b[k] : 0);
        if (at + 4 > end) {
            // Only the bytes of the font count in its last word; padding is zero.
            const size_t inside = static_cast<size_t>(end - at);
            word &= ~((1u << (8 * (4 - inside))) - 1);
            if (inside == 0) word = 0;
        }
        sum += word;
    }
    const std::string extension = *version == 0x4F54544F ? "otf" : "ttf";
    // A padded file ends at the padding when those bytes are zero.
    uint64_t length = end;
    if (padded != end && padded <= s.limit()) {
        auto pad = s.bytes(end, static_cast<size_t>(padded - end));
        if (std::all_of(pad.begin(), pad.end(), [](uint8_t c) { return c == 0; })) length = padded;
    }
    if (sum != 0xB1B0AFBA) return damaged(length, "the font's checksum does not match", extension);
    return valid(length, extension);
}

WalkResult walkPst(HitSource& s) {
    if (!s.startsWith(0, "!BDN")) return notThis();
    auto client = s.bytes(8, 2);
    auto version = s.le16(10);
    if (client.size() != 2 || !version) return notThis();
    const std::string extension = client[0] == 'S' && client[1] == 'O' ? "ost" : "pst";
    std::optional<uint64_t> size;
    if (*version == 14 || *version == 15) {
        auto v = s.le32(0xA8);
        if (v) size = *v;
    } else if (*version >= 23) {
        size = s.le64(0xB8);
    } else {
        return notThis();
    }
    if (!size || *size < 512) return notThis();
    if (*size > s.limit()) return damaged(s.limit(), "the file ends before its size", extension);
    return valid(*size, extension);
}

WalkResult walkBlend(HitSource& s) {
    auto head = s.bytes(0, 12);
    if (head.size() != 12 || std::string(head.begin(), head.begin() + 7) != "BLENDER") return notThis();
    const bool wide = head[7] == '-';
    const bool big = head[8] == 'V';
    if ((!wide && head[7] != '_') || (!big && head[8] != 'v')) return notThis();
    const uint64_t headerBytes = wide ? 24 : 20;
    uint64_t pos = 12;
    for (uint64_t blocks = 0; blocks < 10000000; ++blocks) {
        auto code = s.bytes(pos, 4);
        auto size = big ? s.be32(pos + 4) : s.le32(pos + 4);
        if (code.size() != 4 || !size) return damaged(pos, "the file ends in a block header", "blend");
        pos += headerBytes + *size;
        if (std::string(code.begin(), code.end()) == "ENDB") return valid(std::min(pos, s.limit()), "blend");
        if (pos > s.limit()) return damaged(s.limit(), "a block runs past the end", "blend");
    }
    return damaged(pos, "too many blocks", "blend");
}

}  // namespace prendle::raw
