// Archives and compressed streams: ZIP by its local headers and central directory (and
// what is built on it, named by its members), gzip inflated to its trailer, bzip2 to its
// end-of-stream marker with the combined CRC checked, xz by its footer and index, 7z by its
// start header, RAR 4 and 5 by their blocks, cabinets, tar, ar, Zstandard and LZ4 frames,
// compiled help. Tested on zip, gzip, bzip2, xz, 7z, gcab, tar, ar, zstd and lz4 output.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

// The sector size at which findNear checks whether another file begins.
constexpr uint64_t kSector = 512;

// The first offset of needle in [from, limit), stopping at another file's start once far
// past `anchor` (a search for an end marker must not run through the volume). Every sector
// after from and past the trusted run is checked; the bytes are fetched a large piece at a
// time, so the start checks and the search read each byte once.
std::optional<uint64_t> findNear(HitSource& s, uint64_t from, std::string_view needle,
                                 uint64_t anchor) {
    // Each piece is one sector short of the largest request, so a piece plus the sector after it
    // (needed for the start check of its last sector) fits in one read into the source's cache.
    constexpr uint64_t kPiece = HitSource::kMaxRequest - kSector;
    // Start checks begin only this far past the anchor: the first 16 MiB after it are searched
    // without stopping at other files' starts.
    constexpr uint64_t kTrustedRun = 16ull << 20;
    const uint64_t overlap = needle.size() - 1;
    // The first boundary checked is the later of the sector boundary after `from` and the trusted
    // run's end rounded down to a sector. Example: from 1000 and anchor 0 give max(1024, 16777216)
    // = 16777216, so no start check happens in the first 16 MiB. An anchor near UINT64_MAX
    // saturates instead of wrapping.
    uint64_t sector = std::max((from / kSector + 1) * kSector,
                               checkedAdd(anchor, kTrustedRun).value_or(UINT64_MAX) / kSector * kSector);
    // Each pass fetches one piece, checks its sector boundaries for another file's start, then
    // searches the piece up to that start.
    while (from < s.limit()) {
        const uint64_t pieceEnd = std::min(s.limit(), from + kPiece);
        // One read for the piece (its last sector whole); the checks and the search below
        // take it from the cache.
        const uint64_t fetchEnd = std::min(s.limit(), pieceEnd + std::max<uint64_t>(overlap, kSector));
        (void)s.bytes(from, static_cast<size_t>(fetchEnd - from));
        uint64_t stop = pieceEnd;
        bool stopped = false;
        // `sector` carries over between pieces, so each boundary is checked once; the first
        // other-file start cuts the piece there.
        for (; sector < pieceEnd; sector += kSector) {
            if (s.otherStartAt(sector)) {
                stop = sector;
                stopped = true;
                break;
            }
        }
        // The search runs needle-size-minus-one bytes past the stop, so a needle that begins
        // before the stop and crosses it can still match; the next piece resumes at pieceEnd.
        auto found = s.find(from, std::min(s.limit(), stop + overlap), needle);
        if (found) return found;
        // A needle not found before another file's start is taken as absent rather than searched
        // for inside that file.
        if (stopped) return std::nullopt;
        from = pieceEnd;
    }
    return std::nullopt;
}

std::string lowerName(std::span<const uint8_t> b) {
    std::string out(b.begin(), b.end());
    return out;
}

// Takes the text between the first opening tag of that name and the first closing tag after it,
// passing over attributes by looking for the next '>'. Example: `<dc:title
// lang="en">Plan</dc:title>` gives "Plan". A missing closing tag, or one before the '>', gives an
// empty string.
std::string xmlElement(const std::string& xml, const std::string& tag) {
    const size_t open = xml.find("<" + tag);
    if (open == std::string::npos) return {};
    const size_t start = xml.find('>', open);
    const size_t close = xml.find("</" + tag, open);
    if (start == std::string::npos || close == std::string::npos || close < start) return {};
    return xml.substr(start + 1, close - start - 1);
}

// Inflates a raw deflate member (at most `limit` bytes out) for its text.
std::string inflateMember(HitSource& s, uint64_t at, uint64_t compressed, size_t limit) {
    z_stream z{};
    // Window bits of -15 ask zlib for a raw deflate stream with no zlib header, as ZIP members
    // store it.
    if (inflateInit2(&z, -15) != Z_OK) return {};
    std::string out(limit, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(limit);
    uint64_t fed = 0;
    int status = Z_OK;
    // Feeds at most 64 KiB of input at a time. It stops when the stream ends or fails, when all
    // `compressed` bytes are used, or when the fixed output buffer is full. `fed` counts only the
    // input zlib actually took.
    while (status == Z_OK && fed < compressed && z.avail_out > 0) {
        auto b = s.bytes(at + fed, static_cast<size_t>(std::min<uint64_t>(compressed - fed, 65536)));
        if (b.empty()) break;
        z.next_in = const_cast<Bytef*>(b.data());
        z.avail_in = static_cast<uInt>(b.size());
        status = inflate(&z, Z_NO_FLUSH);
        fed += b.size() - z.avail_in;
    }
    // Shrinks the string to the bytes written, so a member that breaks early still yields its
    // leading text.
    out.resize(limit - z.avail_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

// Walks the local headers in order, noting member names that show what the archive is built on. It
// then checks the central directory and end records against them; the length ends after the end
// record's comment.
WalkResult walkZip(HitSource& s) {
    if (!s.startsWith(0, "PK\x03\x04")) return notThis();
    uint64_t pos = 0;
    std::string firstName, mimetype;
    bool contentTypes = false, word = false, excel = false, powerpoint = false, manifest = false,
         android = false, epub = false;
    // The member whose XML may carry a title (docProps/core.xml or meta.xml); it is read only
    // after the walk.
    struct Member {
        uint64_t dataAt = 0, compressed = 0;
        uint16_t method = 0;
    } core;
    std::string coreName;
    uint64_t entries = 0;
    bool unknownSizes = false;
    // Local header layout used below: flags at 6, method at 8, compressed size at 18, name length
    // at 26, extra length at 28, and the name at 30.
    while (s.startsWith(pos, "PK\x03\x04")) {
        auto flags = s.le16(pos + 6);
        auto method = s.le16(pos + 8);
        auto compressed32 = s.le32(pos + 18);
        auto nameLength = s.le16(pos + 26);
        auto extraLength = s.le16(pos + 28);
        if (!flags || !method || !compressed32 || !nameLength || !extraLength)
            return damaged(pos, "the file ends in a local header");
        auto nameBytes = s.bytes(pos + 30, *nameLength);
        if (nameBytes.size() != *nameLength) return damaged(pos, "the file ends in a member name");
        const std::string name = lowerName(nameBytes);
        // At the first header, an empty name or a method number above 99 marks the signature as
        // chance, so the hit is dropped rather than called damaged.
        if (pos == 0 && (*nameLength == 0 || *method > 99)) return notThis();
        const uint64_t dataAt = pos + 30 + *nameLength + *extraLength;
        uint64_t compressed = *compressed32;
        if (*compressed32 == 0xFFFFFFFF) {
            // Zip64: the sizes are in extra field 1.
            uint64_t e = pos + 30 + *nameLength;
            const uint64_t extraEnd = e + *extraLength;
            while (e + 4 <= extraEnd) {
                const uint16_t id = s.le16(e).value_or(0);
                const uint16_t size = s.le16(e + 2).value_or(0);
                // In the zip64 extra field the uncompressed size comes first, so the compressed
                // size sits 12 bytes into the field: 4 of id and size, then 8 of uncompressed
                // size.
                if (id == 1 && size >= 16) compressed = s.le64(e + 12).value_or(0);
                // A field whose id or size cannot be read still advances by 4, so the loop always
                // reaches extraEnd.
                e += 4 + uint64_t{size};
            }
        }
        // Names are compared as they are stored; the flags set below choose the extension after
        // the walk.
        if (firstName.empty()) firstName = name;
        if (name == "[Content_Types].xml") contentTypes = true;
        if (name.rfind("word/", 0) == 0) word = true;
        if (name.rfind("xl/", 0) == 0) excel = true;
        if (name.rfind("ppt/", 0) == 0) powerpoint = true;
        if (name == "META-INF/MANIFEST.MF") manifest = true;
        if (name == "AndroidManifest.xml" || name == "classes.dex") android = true;
        if (name == "META-INF/container.xml") epub = true;
        // An uncompressed mimetype member under 128 bytes gives its text directly; a compressed
        // one is not read.
        if (name == "mimetype" && *method == 0 && compressed < 128) {
            auto m = s.bytes(dataAt, static_cast<size_t>(compressed));
            mimetype.assign(m.begin(), m.end());
        }
        if ((name == "docProps/core.xml" || name == "meta.xml") && (*method == 8 || *method == 0)) {
            core = {dataAt, compressed, *method};
            coreName = name;
        }
        ++entries;
        if ((*flags & 8) != 0 && compressed == 0) {
            // Sizes follow the data: the central directory says where the members end.
            unknownSizes = true;
            pos = dataAt;
            break;
        }
        pos = dataAt + compressed;
        // A member whose data would end past the bound is damaged at the start of its data, since
        // the bytes before it held.
        if (pos > s.limit()) return damaged(dataAt, "a member runs past the end");
        // With flag bit 3 set, a data descriptor follows the data: 16 bytes with its optional
        // signature, 12 without.
        if (*flags & 8) {
            const bool signature = s.startsWith(pos, "PK\x07\x08");
            pos += signature ? 16 : 12;
            // A zip64 descriptor has 8-byte sizes.
            if (!s.startsWith(pos, "PK") && s.startsWith(pos + 8, "PK")) pos += 8;
        }
    }
    // When every member was walked, the central directory should begin right here.
    uint64_t directory = pos;
    if (unknownSizes || !s.startsWith(pos, "PK\x01\x02")) {
        // Find the end record whose directory lies where it says.
        uint64_t from = pos;
        bool found = false;
        // Each candidate end record is tested in turn. One whose directory does not fit is
        // skipped, and the search resumes a byte later, so a chance signature in member data does
        // not end the search.
        while (true) {
            auto end = findNear(s, from, "PK\x05\x06", pos);
            if (!end) break;
            auto size = s.le32(*end + 12);
            auto offset = s.le32(*end + 16);
            // The end record holds the directory size at +12 and its offset at +16; a match needs
            // offset plus size to equal the end record's own position. Example: a directory at
            // 5000 of 300 bytes fits an end record at 5300.
            if (size && offset && uint64_t{*offset} + *size == *end && s.startsWith(*offset, "PK\x01\x02")) {
                directory = *offset;
                found = true;
                break;
            }
            // An offset of 0xFFFFFFFF sends the lookup through the zip64 locator, which sits 20
            // bytes before the end record. The locator's field at +8 points to the zip64 end
            // record, whose directory offset is at +48.
            if (size && offset && *offset == 0xFFFFFFFF && *end >= 20 &&
                s.startsWith(*end - 20, "PK\x06\x07")) {
                auto record = s.le64(*end - 12);
                auto cd = record ? s.le64(*record + 48) : std::nullopt;
                if (cd && s.startsWith(*cd, "PK\x01\x02")) {
                    directory = *cd;
                    found = true;
                    break;
                }
            }
            from = *end + 1;
        }
        if (!found) return damaged(pos, "no central directory that matches the members");
    }
    // The central directory, then the end records.
    pos = directory;
    // Counts directory entries, for comparison with the end record and with the local headers.
    uint64_t listed = 0;
    while (s.startsWith(pos, "PK\x01\x02")) {
        auto nameLength = s.le16(pos + 28);
        auto extraLength = s.le16(pos + 30);
        auto commentLength = s.le16(pos + 32);
        if (!nameLength || !extraLength || !commentLength) return damaged(pos, "the directory ends early");
        // Each entry is 46 fixed bytes plus its name, extra field and comment.
        pos += 46 + uint64_t{*nameLength} + *extraLength + *commentLength;
        ++listed;
    }
    // A zip64 end record's size field leaves out its first 12 bytes (the signature and the size
    // itself); sizes above 1 MiB are refused.
    if (s.startsWith(pos, "PK\x06\x06")) {
        auto size = s.le64(pos + 4);
        if (!size || *size > (1u << 20)) return damaged(pos, "a zip64 end record that cannot be");
        pos += 12 + *size;
    }
    // The zip64 locator is a fixed 20 bytes.
    if (s.startsWith(pos, "PK\x06\x07")) pos += 20;
    if (!s.startsWith(pos, "PK\x05\x06")) return damaged(pos, "no end of central directory after the directory");
    auto total = s.le16(pos + 10);
    auto offset = s.le32(pos + 16);
    auto commentLength = s.le16(pos + 20);
    if (!total || !offset || !commentLength) return damaged(pos, "the end record is cut");
    // The values 0xFFFFFFFF and 0xFFFF defer to the zip64 records, so they are not compared, and
    // the total is compared modulo 65536. The listed count is checked against the local headers
    // only when all of them were walked.
    if ((*offset != 0xFFFFFFFF && *offset != directory) ||
        (*total != 0xFFFF && *total != (listed & 0xFFFF)) || (!unknownSizes && listed < entries))
        return damaged(pos, "the central directory does not match the members");
    // The 22 fixed bytes of the end record plus its comment give the archive's length.
    const uint64_t length = pos + 22 + *commentLength;
    if (length > s.limit()) return damaged(pos, "the archive comment runs past the end");

    std::string extension = "zip";
    // An OpenDocument mimetype decides first: its suffix after the 35-character prefix picks the
    // extension, so "...opendocument.spreadsheet" gives ods.
    if (mimetype.rfind("application/vnd.oasis.opendocument.", 0) == 0) {
        const std::string kind = mimetype.substr(35);
        if (kind == "text") extension = "odt";
        else if (kind == "spreadsheet") extension = "ods";
        else if (kind == "presentation") extension = "odp";
        else if (kind == "graphics") extension = "odg";
    } else if (mimetype == "application/epub+zip" || epub) {
        extension = "epub";
    } else if (contentTypes && word) {
        extension = "docx";
    } else if (contentTypes && excel) {
        extension = "xlsx";
    } else if (contentTypes && powerpoint) {
        extension = "pptx";
    } else if (android) {
        extension = "apk";
    } else if (manifest) {
        extension = "jar";
    }
    std::string hint;
    // The title is looked for only in a stored or deflated member under 1 MiB compressed; a
    // deflated one is inflated to at most 64 KiB.
    if (!coreName.empty() && core.compressed < (1u << 20)) {
        std::string xml;
        if (core.method == 0) {
            auto b = s.bytes(core.dataAt, static_cast<size_t>(core.compressed));
            xml.assign(b.begin(), b.end());
        } else {
            xml = inflateMember(s, core.dataAt, core.compressed, 65536);
        }
        hint = cleanHint(xmlElement(xml, "dc:title"));
    }
    // Only a plain zip falls back to its first member's name as a hint.
    if (hint.empty() && extension == "zip") hint = cleanHint(firstName);
    return valid(length, extension, hint);
}

WalkResult walkGzip(HitSource& s) {
    uint64_t pos = 0;
    std::string name;
    int members = 0;
    // Members may be concatenated. Each pass checks one member's header, deflate data and trailer,
    // and `pos` moves to the byte after that trailer.
    while (s.startsWith(pos, "\x1F\x8B\x08")) {
        auto flags = s.u8(pos + 3);
        // Reserved flag bits set: with no earlier member the signature was chance; after good
        // members the file is taken to end before this one.
        if (!flags || (*flags & 0xE0) != 0) return members == 0 ? notThis() : valid(pos, {}, name);
        uint64_t at = pos + 10;
        // Flag 4: an extra field of a two-byte length plus that many bytes.
        if (*flags & 4) {
            auto extra = s.le16(at);
            if (!extra) return damaged(pos, "the file ends in its header");
            at += 2 + uint64_t{*extra};
        }
        // Flags 8 and 16: a zero-terminated name, then a comment, each looked for within 4096
        // bytes; only the first member's name becomes the hint.
        for (int field : {8, 16}) {
            if ((*flags & field) == 0) continue;
            auto zero = s.find(at, at + 4096, std::string_view("\0", 1));
            if (!zero) return members == 0 ? notThis() : valid(pos, {}, name);
            if (field == 8 && members == 0) {
                auto b = s.bytes(at, static_cast<size_t>(*zero - at));
                name = cleanHint(std::string(b.begin(), b.end()));
            }
            at = *zero + 1;
        }
        // Flag 2: a two-byte header CRC, skipped unchecked.
        if (*flags & 2) at += 2;
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return damaged(pos, "no memory to inflate");
        std::vector<uint8_t> out(65536);
        uint32_t crc = 0;
        uint64_t produced = 0, consumed = 0;
        int status = Z_OK;
        // Input is fed 64 KiB at a time. Output goes through a 64 KiB buffer whose bytes only
        // update the CRC and the count; they are not kept.
        while (status == Z_OK) {
            auto b = s.bytes(at + consumed, 65536);
            if (b.empty()) break;
            z.next_in = const_cast<Bytef*>(b.data());
            z.avail_in = static_cast<uInt>(b.size());
            while (z.avail_in > 0 && status == Z_OK) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                status = inflate(&z, Z_NO_FLUSH);
                const size_t made = out.size() - z.avail_out;
                crc = crc32Of(std::span<const uint8_t>(out.data(), made), crc);
                produced += made;
                // Z_BUF_ERROR after producing output only means the buffer filled, so inflation
                // goes on; with no output it ends the loop.
                if (status == Z_BUF_ERROR && made > 0) status = Z_OK;
            }
            // Bytes zlib left unused after the stream's end are not counted, so at + consumed is
            // the first trailer byte.
            consumed += b.size() - z.avail_in;
        }
        inflateEnd(&z);
        // A broken later member ends the file at that member's start. For the first member, fewer
        // than 2 bytes taken means the deflate data never began, so the hit is dropped.
        if (status != Z_STREAM_END) {
            if (members > 0) return valid(pos, {}, name);
            return members == 0 && consumed < 2 ? notThis()
                                               : damaged(at + consumed, "the deflate stream breaks");
        }
        const uint64_t trailer = at + consumed;
        auto storedCrc = s.le32(trailer);
        auto storedSize = s.le32(trailer + 4);
        if (!storedCrc || !storedSize) return damaged(trailer, "the file ends before its trailer");
        // The trailer holds the CRC-32 of the inflated data and its size modulo 2^32, hence the
        // cast of `produced`.
        if (*storedCrc != crc || *storedSize != static_cast<uint32_t>(produced))
            return damaged(trailer, "the trailer's CRC or size does not match the data");
        pos = trailer + 8;
        ++members;
    }
    if (members == 0) return notThis();
    std::string extension;
    // A stored name ending in ".tar", such as "backup.tar", marks a tarball; other names leave the
    // record's extension.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tar") extension = "tar.gz";
    return valid(pos, extension, name);
}

WalkResult walkBzip2(HitSource& s) {
    // The 48-bit block and end-of-stream magics; kMask keeps the low 48 bits of the shift
    // register.
    constexpr uint64_t kBlockMagic = 0x314159265359ull;
    constexpr uint64_t kEndMagic = 0x177245385090ull;
    constexpr uint64_t kMask = (1ull << 48) - 1;
    uint64_t streamStart = 0;
    int streams = 0;
    while (s.startsWith(streamStart, "BZh")) {
        auto level = s.u8(streamStart + 3);
        // The level byte must be a digit from 1 to 9, or no further stream is taken.
        if (!level || *level < '1' || *level > '9') break;
        // Blocks are bit-aligned: the magics are looked for at every bit.
        uint64_t reg = 0;
        uint32_t combined = 0;
        bool firstBlock = true;
        uint64_t pos = streamStart + 4;
        std::optional<uint64_t> end;
        // Reads `count` bits beginning at bit `endBit` from the start of the hit, most significant
        // first, out of 6 whole bytes. Example: endBit 803 reads bytes 100 to 105, drops their
        // first 3 bits and shifts right by 48 - 3 - 32 = 13.
        auto bitsAfter = [&](uint64_t endBit, int count) -> std::optional<uint64_t> {
            auto b = s.bytes(endBit / 8, 6);
            if (b.size() < 6) return std::nullopt;
            uint64_t v = 0;
            for (uint8_t c : b) v = (v << 8) | c;
            const int skip = static_cast<int>(endBit % 8);
            return (v >> (48 - skip - count)) & ((1ull << count) - 1);
        };
        // The first block (or the end) sits right after the header.
        auto head = s.bytes(pos, 6);
        // A stream whose first 48 bits are neither magic is no stream; after earlier streams, the
        // file ends before this one.
        if (head.size() < 6) return streams == 0 ? notThis() : valid(streamStart);
        uint64_t first = 0;
        for (uint8_t c : head) first = (first << 8) | c;
        if (first != kBlockMagic && first != kEndMagic) return streams == 0 ? notThis() : valid(streamStart);
        uint64_t readBytes = 0;
        // The register shifts in one byte at a time across all reads, so a magic split between two
        // 64 KiB pieces is still seen.
        while (!end) {
            auto b = s.bytes(pos, 65536);
            if (b.empty()) break;
            for (size_t i = 0; i < b.size() && !end; ++i) {
                reg = (reg << 8) | b[i];
                ++readBytes;
                // Until 6 bytes are in, the register cannot hold 48 bits.
                if (readBytes < 6) continue;
                // The eight values of k test the eight bit alignments at which a magic could end
                // inside this byte; endBit is the bit right after the magic.
                for (int k = 7; k >= 0; --k) {
                    const uint64_t window = (reg >> k) & kMask;
                    if (window != kBlockMagic && window != kEndMagic) continue;
                    const uint64_t endBit = (pos + i + 1) * 8 - static_cast<uint64_t>(k);
                    auto crc = bitsAfter(endBit, 32);
                    if (!crc) return damaged(pos + i, "the file ends inside a block header");
                    if (window == kBlockMagic) {
                        // The combined CRC rotates left one bit, then XORs in each block's CRC,
                        // taken from the 32 bits after the block magic.
                        combined = ((combined << 1) | (combined >> 31)) ^ static_cast<uint32_t>(*crc);
                        firstBlock = false;
                    } else {
                        if (static_cast<uint32_t>(*crc) != combined)
                            return damaged(pos + i, "the stream's combined CRC does not match its blocks");
                        // The end marker is followed by the stored combined CRC, and the stream
                        // ends at the byte holding its last bit. Example: endBit 803 gives (803 +
                        // 39) / 8 = 105.
                        end = (endBit + 32 + 7) / 8;
                    }
                    break;
                }
            }
            pos += b.size();
        }
        (void)firstBlock;
        if (!end) return damaged(pos, "no end-of-stream marker before the bound");
        // A further stream may follow directly at that byte.
        streamStart = *end;
        ++streams;
    }
    if (streams == 0) return notThis();
    return valid(streamStart);
}

namespace {

// A variable-length integer of xz and RAR 5: 7 bits a byte, low first.
std::optional<uint64_t> readVarint(HitSource& s, uint64_t& pos) {
    // Each byte gives 7 bits, lowest group first, and a clear high bit ends the number; more than
    // 9 bytes is refused. Example: E5 8E 26 gives 101 + 14·128 + 38·16384 = 624485. `pos` advances
    // past every byte read, even on failure.
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        auto b = s.u8(pos++);
        if (!b) return std::nullopt;
        value |= uint64_t{*b & 0x7Fu} << (7 * i);
        if ((*b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace

WalkResult walkXz(HitSource& s) {
    uint64_t streamStart = 0;
    int streams = 0;
    // Stream header: 6 magic bytes, 2 flag bytes, then a CRC-32 of the flags, 12 bytes in all.
    while (s.startsWith(streamStart, std::string_view("\xFD" "7zXZ\0", 6))) {
        auto flags = s.bytes(streamStart + 6, 2);
        auto headerCrc = s.le32(streamStart + 8);
        if (flags.size() != 2 || !headerCrc || crc32Of(flags) != *headerCrc)
            return streams == 0 ? notThis() : valid(streamStart);
        std::optional<uint64_t> end;
        uint64_t from = streamStart + 12;
        while (!end) {
            // The footer ends in "YZ". Each candidate is tried in turn, and `from` moves one past
            // it so a failed candidate is not found again.
            auto yz = findNear(s, from, "YZ", streamStart);
            if (!yz) break;
            from = *yz + 1;
            // The footer is the 12 bytes ending with those two, and it starts a multiple of 4
            // bytes after the stream start; a candidate too close to the header is skipped.
            if (*yz < streamStart + 22 || (*yz - 10 - streamStart) % 4 != 0) continue;
            const uint64_t footer = *yz - 10;
            auto footerCrc = s.le32(footer);
            auto rest = s.bytes(footer + 4, 6);
            // The footer's CRC covers its backward size and flags, and those flags must equal the
            // header's.
            if (!footerCrc || rest.size() != 6 || crc32Of(rest) != *footerCrc) continue;
            if (rest[4] != flags[0] || rest[5] != flags[1]) continue;
            // The stored backward size counts the index in 4-byte units, less one. Example: a
            // stored 2 gives a 12-byte index ending where the footer starts.
            const uint64_t backward = (uint64_t{rest[0]} | rest[1] << 8 | rest[2] << 16 |
                                       uint64_t{rest[3]} << 24) * 4 + 4;
            // The index must fit between the stream header and the footer.
            if (backward > footer - streamStart - 12) continue;
            const uint64_t index = footer - backward;
            // The index: a zero byte, the record count, then each block's sizes.
            if (s.u8(index) != 0) continue;
            auto indexCrc = s.le32(footer - 4);
            // The index CRC covers every index byte except its own 4-byte CRC at the end.
            auto computed = crc32Over(s, index, backward - 4);
            if (!indexCrc || !computed || *indexCrc != *computed) continue;
            uint64_t at = index + 1;
            auto count = readVarint(s, at);
            // Each record takes at least 2 bytes, so a count above half the index size cannot be.
            if (!count || *count > (backward / 2)) continue;
            uint64_t blocks = 0;
            bool ok = true;
            // Each block's unpadded size is rounded up to 4 for its padding, and the padded sizes
            // must sum to exactly the span from the stream header to the index. Example: unpadded
            // sizes 1021 and 50 add 1024 + 52.
            for (uint64_t i = 0; i < *count && ok; ++i) {
                auto unpadded = readVarint(s, at);
                auto uncompressed = readVarint(s, at);
                if (!unpadded || !uncompressed) ok = false;
                else blocks += (*unpadded + 3) / 4 * 4;
            }
            if (!ok || streamStart + 12 + blocks != index) continue;
            // The stream ends after its 12-byte footer.
            end = footer + 12;
        }
        if (!end) return damaged(streamStart + 12, "no stream footer whose index matches");
        streamStart = *end;
        ++streams;
        // Stream padding: zero bytes in fours before a further stream.
        uint64_t padded = streamStart;
        while (s.startsWith(padded, std::string_view("\0\0\0\0", 4))) padded += 4;
        // Padding is taken into the file only when another stream follows it; otherwise the file
        // ends at the footer.
        if (padded != streamStart && s.startsWith(padded, std::string_view("\xFD" "7zXZ\0", 6)))
            streamStart = padded;
    }
    if (streams == 0) return notThis();
    return valid(streamStart);
}

WalkResult walk7z(HitSource& s) {
    if (!s.startsWith(0, "7z\xBC\xAF\x27\x1C")) return notThis();
    // The start header's CRC at 8 covers the next 20 bytes: the next-header offset (8 bytes), its
    // size (8) and its CRC (4). A mismatch means the signature was chance.
    auto startCrc = s.le32(8);
    auto header = s.bytes(12, 20);
    if (!startCrc || header.size() != 20 || crc32Of(header) != *startCrc) return notThis();
    auto nextOffset = s.le64(12);
    auto nextSize = s.le64(20);
    auto nextCrc = s.le32(28);
    // Offsets above 2^40 or header sizes above 2^32 are refused as chance.
    if (!nextOffset || !nextSize || !nextCrc || *nextOffset > (1ull << 40) || *nextSize > (1ull << 32))
        return notThis();
    // The next header is the archive's last part, and its offset counts from the end of the
    // 32-byte start header. Example: offset 1000 and size 200 give 1232 bytes.
    const uint64_t length = 32 + *nextOffset + *nextSize;
    if (length > s.limit()) return damaged(s.limit(), "the archive's header lies past the end");
    auto crc = crc32Over(s, 32 + *nextOffset, *nextSize);
    if (!crc || *crc != *nextCrc) return damaged(32 + *nextOffset, "the archive's header has a bad CRC");
    return valid(length);
}

WalkResult walkRar(HitSource& s) {
    // RAR 4 blocks begin with a 16-bit CRC, a type, flags and a header size, 7 bytes in all; the
    // walk starts at 7, just past the marker block.
    if (s.startsWith(0, std::string_view("Rar!\x1A\x07\x00", 7))) {
        uint64_t pos = 7;
        std::string name;
        while (true) {
            auto crc = s.le16(pos);
            auto type = s.u8(pos + 2);
            auto flags = s.le16(pos + 3);
            auto size = s.le16(pos + 5);
            if (!crc || !type || !flags || !size) return damaged(pos, "the file ends in a block header");
            // Block types outside 0x72 to 0x7B, or a size below the 7 fixed bytes, are refused; at
            // the first block any failure means the signature was chance.
            if (*size < 7 || *type < 0x72 || *type > 0x7B)
                return pos == 7 ? notThis() : damaged(pos, "a block that cannot be");
            // The 16-bit CRC is the low half of a CRC-32 over the header from its type byte on.
            auto computed = crc32Over(s, pos + 2, *size - 2u);
            if (!computed || (*computed & 0xFFFF) != *crc)
                return pos == 7 ? notThis() : damaged(pos, "a block header has a bad CRC");
            uint64_t data = 0;
            // A data size follows the header when flag 0x8000 is set, and always in type-0x74
            // blocks. There, flag 0x100 adds a high 32-bit half at +32, which also moves the name
            // 8 bytes on.
            if (*flags & 0x8000 || *type == 0x74) {
                data = s.le32(pos + 7).value_or(0);
                if (*type == 0x74 && (*flags & 0x100)) data |= uint64_t{s.le32(pos + 32).value_or(0)} << 32;
            }
            // Only the first type-0x74 block's name is kept, read up to 256 bytes.
            if (*type == 0x74 && name.empty()) {
                const uint16_t nameSize = s.le16(pos + 26).value_or(0);
                auto b = s.bytes(pos + 32 + ((*flags & 0x100) ? 8 : 0), std::min<size_t>(nameSize, 256));
                name = cleanHint(std::string(b.begin(), b.end()));
            }
            pos += *size + data;
            if (pos > s.limit()) return damaged(s.limit(), "a block runs past the end");
            // Type 0x7B ends the archive after its own block.
            if (*type == 0x7B) return valid(pos, {}, name);
        }
    }
    // RAR 5 blocks: a CRC-32, then variable-length header size, type and flags, with optional
    // extra and data sizes.
    if (s.startsWith(0, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
        uint64_t pos = 8;
        std::string name;
        while (true) {
            auto crc = s.le32(pos);
            uint64_t at = pos + 4;
            auto headerSize = readVarint(s, at);
            // Header sizes of zero or above 2 MiB are refused.
            if (!crc || !headerSize || *headerSize == 0 || *headerSize > (2u << 20))
                return pos == 8 ? notThis() : damaged(pos, "a block header that cannot be");
            const uint64_t headerEnd = at + *headerSize;
            // The CRC covers the header from its size field to its end.
            auto computed = crc32Over(s, pos + 4, headerEnd - pos - 4);
            if (!computed || *computed != *crc)
                return pos == 8 ? notThis() : damaged(pos, "a block header has a bad CRC");
            auto type = readVarint(s, at);
            auto flags = readVarint(s, at);
            if (!type || !flags) return damaged(pos, "a block header that cannot be");
            // Flag 1 adds an extra-area size, read and passed over because the extra area lies
            // inside the header; flag 2 adds the size of the data after the header.
            if (*flags & 1) (void)readVarint(s, at);
            uint64_t data = 0;
            if (*flags & 2) data = readVarint(s, at).value_or(0);
            // In type-2 blocks, the fields before the name are read in order to reach the name
            // length; file flags 2 and 4 each add a 4-byte field.
            if (*type == 2 && name.empty()) {
                auto fileFlags = readVarint(s, at);
                (void)readVarint(s, at);  // unpacked size
                (void)readVarint(s, at);  // attributes
                if (fileFlags && (*fileFlags & 2)) at += 4;
                if (fileFlags && (*fileFlags & 4)) at += 4;
                (void)readVarint(s, at);  // compression
                (void)readVarint(s, at);  // host system
                auto nameLength = readVarint(s, at);
                // The name is kept only when it is under 256 bytes and lies inside the header.
                if (nameLength && *nameLength < 256 && at + *nameLength <= headerEnd) {
                    auto b = s.bytes(at, static_cast<size_t>(*nameLength));
                    name = cleanHint(std::string(b.begin(), b.end()));
                }
            }
            pos = headerEnd + data;
            if (pos > s.limit()) return damaged(s.limit(), "a block runs past the end");
            // Type 5 ends the archive.
            if (*type == 5) return valid(pos, {}, name);
        }
    }
    return notThis();
}

WalkResult walkCab(HitSource& s) {
    if (!s.startsWith(0, "MSCF")) return notThis();
    auto reserved = s.le32(4);
    auto size = s.le32(8);
    auto files = s.le32(16);
    auto minor = s.u8(24);
    auto major = s.u8(25);
    auto folders = s.le16(26);
    auto count = s.le16(28);
    if (!reserved || !size || !files || !minor || !major || !folders || !count) return notThis();
    // A cabinet starts with a zero reserved field, format version 1.3, and at least one folder and
    // one file. The cabinet size at 8 must hold the 36-byte header, and the first-file offset at
    // 16 must lie inside it; otherwise the signature is chance.
    if (*reserved != 0 || *major != 1 || *minor != 3 || *size < 36 || *files >= *size ||
        *folders == 0 || *count == 0)
        return notThis();
    // The cabinet size is the file's length, so no further walking is needed.
    if (*size > s.limit()) return damaged(s.limit(), "the cabinet ends before its size");
    // The first file entry's name follows its 16 bytes of fixed fields and ends at its zero byte.
    auto nameBytes = s.bytes(*files + 16, 256);
    std::string name(nameBytes.begin(), nameBytes.end());
    return valid(*size, {}, cleanHint(name.substr(0, name.find('\0'))));
}

namespace {

std::optional<uint64_t> octal(std::span<const uint8_t> field) {
    // A high bit in the first byte marks a big-endian binary number in the rest of the field.
    if (!field.empty() && (field[0] & 0x80)) {
        // Base-256 for sizes past 8 GiB.
        uint64_t v = field[0] & 0x7F;
        for (size_t i = 1; i < field.size(); ++i) v = (v << 8) | field[i];
        return v;
    }
    uint64_t v = 0;
    bool digits = false;
    // Leading spaces are skipped, a zero or space ends the number, and any other non-octal
    // character refuses the field. Example: "0000644 \0" gives 420, and an all-zero field gives 0.
    for (uint8_t c : field) {
        if (c == ' ' && !digits) continue;
        if (c == 0 || c == ' ') break;
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + (c - '0');
        digits = true;
    }
    return v;
}

}  // namespace

WalkResult walkTar(HitSource& s) {
    uint64_t pos = 0;
    std::string name;
    int members = 0;
    while (true) {
        auto header = s.bytes(pos, 512);
        if (header.size() != 512) return members == 0 ? notThis() : damaged(pos, "the file ends in a header");
        if (std::all_of(header.begin(), header.end(), [](uint8_t c) { return c == 0; })) {
            if (members == 0) return notThis();
            // Two zero blocks end the archive; tar fills its last record (10240 bytes) with zeros.
            uint64_t end = pos + 1024;
            if (!s.has(pos + 512, 512)) return damaged(pos, "the file ends before its end blocks");
            // Example: end blocks closing at 2560 give a record end of 10240. When zeros fill 2560
            // to 10240 the file is 10240 bytes; otherwise it stays 2560.
            const uint64_t record = (end + 10239) / 10240 * 10240;
            uint64_t filled = end;
            while (filled < record) {
                auto b = s.bytes(filled, 512);
                if (b.size() != 512 || !std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }))
                    break;
                filled += 512;
            }
            if (filled == record) end = record;
            return valid(end, {}, name);
        }
        auto stored = octal(header.subspan(148, 8));
        uint64_t sum = 0;
        // The header checksum is the plain byte sum, with the checksum field itself counted as 8
        // spaces.
        for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
        // A bad checksum on the first header means no tar here; on a later header the archive is
        // damaged there.
        if (!stored || *stored != sum) return members == 0 ? notThis() : damaged(pos, "a header has a bad checksum");
        auto size = octal(header.subspan(124, 12));
        if (!size) return damaged(pos, "a header's size cannot be read");
        if (members == 0) {
            std::string n(header.begin(), header.begin() + 100);
            // The first member's name comes from the 100-byte name field, cut at its first zero.
            name = cleanHint(n.substr(0, n.find('\0')));
        }
        const uint8_t type = header[156];
        // Links and folders carry no data whatever their size field says.
        const uint64_t data = (type == '1' || type == '2' || type == '5') ? 0 : *size;
        // Data is padded to whole 512-byte blocks. Example: a 700-byte member takes 512 + 1024
        // bytes.
        pos += 512 + (data + 511) / 512 * 512;
        ++members;
        if (pos > s.limit()) return damaged(s.limit(), "a member runs past the end");
    }
}

WalkResult walkAr(HitSource& s) {
    if (!s.startsWith(0, "!<arch>\n")) return notThis();
    uint64_t pos = 8;
    std::string first;
    int members = 0;
    while (true) {
        auto header = s.bytes(pos, 60);
        // Each member header is 60 bytes ending in a backquote and newline; anything else ends the
        // archive there.
        if (header.size() != 60 || header[58] != '`' || header[59] != '\n') break;
        uint64_t size = 0;
        bool digits = false;
        // The size is a decimal number in bytes 48 to 57, padded with spaces; a space after digits
        // ends it.
        for (size_t i = 48; i < 58; ++i) {
            if (header[i] == ' ') {
                if (digits) break;
                continue;
            }
            if (header[i] < '0' || header[i] > '9') return damaged(pos, "a member size cannot be read");
            size = size * 10 + (header[i] - '0');
            digits = true;
        }
        if (members == 0) first.assign(header.begin(), header.begin() + 16);
        // Member data is padded to an even length. Example: a 13-byte member moves pos by 60 + 13
        // + 1 = 74.
        pos += 60 + size + (size & 1);
        ++members;
        if (pos > s.limit()) return damaged(s.limit(), "a member runs past the end");
    }
    if (members == 0) return notThis();
    // A first member named "debian-binary" marks a Debian package.
    const bool deb = first.rfind("debian-binary", 0) == 0;
    return valid(pos, deb ? "deb" : "a");
}

WalkResult walkZstd(HitSource& s) {
    uint64_t pos = 0;
    int frames = 0;
    while (true) {
        auto magic = s.le32(pos);
        if (!magic) break;
        // Magics from 0x184D2A50 to 0x184D2A5F open frames that are skipped by the 4-byte size
        // following them.
        if ((*magic & 0xFFFFFFF0u) == 0x184D2A50u) {
            auto size = s.le32(pos + 4);
            if (!size) break;
            pos += 8 + uint64_t{*size};
            continue;
        }
        if (*magic != 0xFD2FB528u) break;
        auto descriptor = s.u8(pos + 4);
        // Descriptor bit 0x08 set ends the file before this frame, or refuses a first frame.
        if (!descriptor || (*descriptor & 0x08)) return frames == 0 ? notThis() : valid(pos);
        // The single-segment bit drops the window byte and makes content-size code 0 mean a 1-byte
        // field. The low 2 bits and top 2 bits index the widths of the dictionary-ID and
        // content-size fields.
        const bool single = *descriptor & 0x20;
        const int dictionary[] = {0, 1, 2, 4};
        const int contentSizes[] = {single ? 1 : 0, 2, 4, 8};
        // Example: descriptor 0x20 (single segment, no dictionary, code 0) puts the first block at
        // pos + 5 + 0 + 0 + 1 = pos + 6.
        uint64_t at = pos + 5 + (single ? 0 : 1) + dictionary[*descriptor & 3] +
                      contentSizes[*descriptor >> 6];
        while (true) {
            auto b = s.bytes(at, 3);
            if (b.size() != 3) return damaged(at, "the file ends in a block header");
            // A block header is 3 little-endian bytes: bit 0 marks the last block, bits 1 and 2
            // give the type, and the rest the size. Example: 21 00 00 is a last type-0 block of 4
            // bytes.
            const uint32_t header = b[0] | b[1] << 8 | b[2] << 16;
            const uint32_t type = (header >> 1) & 3;
            const uint32_t size = header >> 3;
            if (type == 3 || size > (128u << 10)) return frames == 0 && at == pos + 6 ? notThis() : damaged(at, "a block that cannot be");
            // A type-1 block stores a single byte, whatever its size field says.
            at += 3 + (type == 1 ? 1 : size);
            if (at > s.limit()) return damaged(s.limit(), "a block runs past the end");
            if (header & 1) break;
        }
        // Descriptor bit 4 adds a 4-byte checksum after the last block.
        if (*descriptor & 4) at += 4;
        pos = at;
        ++frames;
    }
    if (frames == 0) return notThis();
    if (pos > s.limit()) return damaged(s.limit(), "the checksum lies past the end");
    return valid(pos);
}

WalkResult walkLz4(HitSource& s) {
    uint64_t pos = 0;
    int frames = 0;
    while (s.startsWith(pos, "\x04\x22\x4D\x18")) {
        auto flags = s.u8(pos + 4);
        auto bd = s.u8(pos + 5);
        // The flag byte's top two bits must be 01 and bit 1 clear. The block-descriptor byte may
        // set only bits 4 to 6, to a value from 4 to 7.
        if (!flags || !bd || (*flags >> 6) != 1 || (*flags & 2) || (*bd & 0x8F) || ((*bd >> 4) & 7) < 4)
            return frames == 0 ? notThis() : valid(pos);
        // Example: value 4 gives 1 << 16 = 64 KiB, and 7 gives 1 << 22 = 4 MiB.
        const uint32_t maxBlock = 1u << (2 * ((*bd >> 4) & 7) + 8);
        // The header is the magic and the two bytes, then an 8-byte content size when flag 8 is
        // set, a 4-byte dictionary ID when flag 1 is set, and one header-checksum byte.
        uint64_t at = pos + 6 + ((*flags & 8) ? 8 : 0) + ((*flags & 1) ? 4 : 0) + 1;
        while (true) {
            auto size = s.le32(at);
            if (!size) return damaged(at, "the file ends in a block size");
            at += 4;
            // A zero block size marks the frame's end.
            if (*size == 0) break;
            // The high bit of a block size marks stored data, and the low 31 bits give its length;
            // flag 0x10 adds a 4-byte checksum after each block.
            const uint32_t bytes = *size & 0x7FFFFFFF;
            if (bytes > maxBlock) return damaged(at, "a block larger than the frame allows");
            at += bytes + ((*flags & 0x10) ? 4 : 0);
            if (at > s.limit()) return damaged(s.limit(), "a block runs past the end");
        }
        // Flag 4 adds a 4-byte content checksum after the end mark.
        if (*flags & 4) at += 4;
        pos = at;
        ++frames;
    }
    if (frames == 0) return notThis();
    if (pos > s.limit()) return damaged(s.limit(), "the checksum lies past the end");
    return valid(pos);
}

WalkResult walkChm(HitSource& s) {
    if (!s.startsWith(0, "ITSF")) return notThis();
    auto version = s.le32(4);
    auto section = s.le64(0x38);
    // The version must be 2 or 3, and the section offset at 0x38 must lie within the first MiB.
    if (!version || (*version != 2 && *version != 3) || !section || *section > (1u << 20))
        return notThis();
    auto magic = s.le32(*section);
    auto size = s.le64(*section + 8);
    // At the section offset there must be the value 0x01FE, with a size at +8 no smaller than that
    // offset; this size is the file's length.
    if (!magic || *magic != 0x01FE || !size || *size < *section) return notThis();
    if (*size > s.limit()) return damaged(s.limit(), "the file ends before its size");
    return valid(*size);
}

}  // namespace prendle::raw
