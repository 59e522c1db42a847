// Documents: PDF to its last %%EOF (linearized files and incremental updates go on past
// an earlier one), OLE2 compound files by their FAT and directory, RTF by its braces, EPS
// with a preview, and plain text (HTML, XML, JSON, CSV) to the first byte that cannot be
// text. Tested on ghostscript, qpdf, LibreOffice and python-docx output.
#include <algorithm>
#include <cstring>
#include <set>

#include "raw/structure_rule.h"

namespace prendle::raw {

namespace {

// Sector size used by the PDF walk: boundaries of other files are looked for only at multiples of
// 512 bytes.
constexpr uint64_t kSector = 512;

// A zero byte counts as space here, so trailing zero padding after a JSON value does not spoil it.
bool isSpace(uint8_t c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0;
}
bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// What follows an %%EOF: another revision (objects, an xref table, a comment) or not.
bool revisionFollows(HitSource& s, uint64_t pos) {
    // Only 64 bytes are looked at, so a revision marker must begin within 64 bytes of the end of
    // the line after %%EOF; near the bound fewer bytes come back.
    auto b = s.bytes(pos, 64);
    size_t i = 0;
    while (i < b.size() && isSpace(b[i]) && b[i] != 0) ++i;
    // Nothing but whitespace (or nothing at all) after the %%EOF means the file ends here.
    if (i >= b.size()) return false;
    const std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
    if (rest.rfind("xref", 0) == 0) return true;
    // A fresh header is the start of another PDF, not an update of this one.
    if (rest.rfind("%PDF", 0) == 0) return false;
    // Any other comment line is taken as the start of an appended revision.
    if (rest[0] == '%') return true;
    // "12 0 obj"
    size_t k = 0;
    while (k < rest.size() && isDigit(static_cast<uint8_t>(rest[k]))) ++k;
    // The object number must be followed by exactly one space before the generation number.
    if (k == 0 || k >= rest.size() || rest[k] != ' ') return false;
    ++k;
    const size_t generation = k;
    while (k < rest.size() && isDigit(static_cast<uint8_t>(rest[k]))) ++k;
    if (k == generation) return false;
    while (k < rest.size() && rest[k] == ' ') ++k;
    // For example "12 0 obj" passes, while "12 obj" fails earlier because no generation digits
    // follow the space.
    return rest.substr(k).rfind("obj", 0) == 0;
}

// "(text)" or "<FEFF...>" after /Title, as plain text.
std::string pdfTitle(HitSource& s, uint64_t from, uint64_t to) {
    // Only the first /Title inside the range is used; 6 skips the key itself, and up to 512 bytes
    // after it are parsed.
    auto at = s.find(from, to, "/Title");
    if (!at) return {};
    auto b = s.bytes(*at + 6, 512);
    size_t i = 0;
    while (i < b.size() && isSpace(b[i])) ++i;
    std::string out;
    // Literal string: nested parentheses raise and lower depth, and a backslash copies the
    // following byte as it is, without reading escape codes.
    if (i < b.size() && b[i] == '(') {
        int depth = 1;
        for (++i; i < b.size() && depth > 0; ++i) {
            const char c = static_cast<char>(b[i]);
            if (c == '\\' && i + 1 < b.size()) {
                out += static_cast<char>(b[++i]);
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) break;
            out += c;
        }
        // With an FE FF prefix the string is read as two-byte units, and each unit after the
        // prefix keeps only its second byte (indices 3, 5, 7, ...), so ASCII survives and other
        // characters are reduced to one byte.
        if (out.size() >= 2 && static_cast<uint8_t>(out[0]) == 0xFE &&
            static_cast<uint8_t>(out[1]) == 0xFF) {
            std::string ascii;
            for (size_t k = 3; k < out.size(); k += 2) ascii += out[k];
            out = ascii;
        }
    } else if (i < b.size() && b[i] == '<') {
        // Hex string: hex digits are collected up to '>', skipping whitespace, and then paired
        // into bytes; an odd final digit is dropped.
        std::string hex;
        for (++i; i < b.size() && b[i] != '>'; ++i)
            if (std::isxdigit(b[i])) hex += static_cast<char>(b[i]);
        std::string raw;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            raw += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        // Only the first byte is checked here before the same every-second-byte reduction as in
        // the literal branch.
        if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFE) {
            for (size_t k = 3; k < raw.size(); k += 2) out += raw[k];
        } else {
            out = raw;
        }
    }
    return cleanHint(out);
}

}  // namespace

// Accepts a file only if it starts with "%PDF-" and a digit, a dot and a digit, then follows %%EOF
// markers revision by revision and checks the last startxref before reporting the end.
WalkResult walkPdf(HitSource& s) {
    if (!s.startsWith(0, "%PDF-")) return notThis();
    auto version = s.bytes(5, 3);
    if (version.size() != 3 || !isDigit(version[0]) || version[1] != '.' || !isDigit(version[2]))
        return notThis();
    uint64_t from = 0;
    std::optional<uint64_t> lastEnd;
    uint64_t lastEofAt = 0;
    bool pendingRevision = false;
    // The next %%EOF from `at`, searched 64 KiB at a time. The search stops at a sector
    // where another PDF begins, and, once far past the last point known to be this file,
    // at any other file's start: a truncated PDF must not take in the files after it.
    constexpr uint64_t kPiece = 64 * 1024;
    // Within 16 MiB past the last confirmed end, other files' signatures are ignored, because PDF
    // streams can hold embedded files.
    constexpr uint64_t kTrustedRun = 16ull << 20;
    auto nextEof = [&](uint64_t at, uint64_t anchor) -> std::optional<uint64_t> {
        while (at < s.limit()) {
            // For example with at = 0 the sectors checked are 512 up to 66048, and the %%EOF
            // search covers the bytes from 0 to the first stopping sector.
            const uint64_t pieceEnd = std::min(s.limit(), (at / kSector + 1) * kSector + kPiece);
            uint64_t stop = pieceEnd;
            bool stopped = false;
            for (uint64_t sector = (at / kSector + 1) * kSector; sector < pieceEnd; sector += kSector) {
                if (s.startsWith(sector, "%PDF-") ||
                    (sector > anchor + kTrustedRun && s.otherStartAt(sector))) {
                    stop = sector;
                    stopped = true;
                    break;
                }
            }
            // Searching 4 bytes past the stop finds a marker that starts just before the stop,
            // while the check that follows rejects one starting at or after it.
            auto found = s.find(at, std::min(s.limit(), stop + 4), "%%EOF");
            if (found && *found < stop) return found;
            // A boundary was hit with no %%EOF before it: the PDF is cut short.
            if (stopped) return std::nullopt;
            at = pieceEnd;
        }
        return std::nullopt;
    };
    while (true) {
        // The anchor is the end of the last accepted revision, or 0 before the first, so the
        // trusted window moves forward as revisions are confirmed.
        auto eof = nextEof(from, lastEnd.value_or(0));
        if (!eof) break;
        // Five bytes for "%%EOF", then one line ending of \n, \r or \r\n is taken as part of the
        // file.
        uint64_t end = *eof + 5;
        auto tail = s.bytes(end, 2);
        if (!tail.empty() && tail[0] == '\n') {
            ++end;
        } else if (!tail.empty() && tail[0] == '\r') {
            ++end;
            if (tail.size() == 2 && tail[1] == '\n') ++end;
        }
        lastEnd = end;
        lastEofAt = *eof;
        from = end;
        // Keeps going only while another revision clearly follows; otherwise this %%EOF is final.
        pendingRevision = revisionFollows(s, end);
        if (!pendingRevision) break;
    }
    if (!lastEnd) return damaged(0, "no %%EOF before the bound");
    // The last startxref must point at a cross-reference table or stream in the file.
    const uint64_t back = lastEofAt > 64 ? lastEofAt - 64 : 0;
    auto startxref = s.find(back, lastEofAt, "startxref");
    if (!startxref) return damaged(*lastEnd, "no startxref before the last %%EOF");
    auto digits = s.bytes(*startxref + 9, 24);
    uint64_t target = 0;
    size_t i = 0;
    while (i < digits.size() && isSpace(digits[i])) ++i;
    size_t count = 0;
    // At most 15 digits are read, so target stays below 10^15 and cannot overflow.
    while (i < digits.size() && isDigit(digits[i]) && count < 15) {
        target = target * 10 + (digits[i] - '0');
        ++i;
        ++count;
    }
    // An offset at or past the end found cannot name a cross-reference in this file.
    if (count == 0 || target >= *lastEnd) return damaged(*lastEnd, "startxref points outside the file");
    auto at = s.bytes(target, 32);
    const std::string_view there(reinterpret_cast<const char*>(at.data()), at.size());
    const bool table = there.rfind("xref", 0) == 0;
    // A cross-reference stream is accepted when the target starts with a digit and "obj" appears
    // within 32 bytes.
    const bool stream = !there.empty() && isDigit(static_cast<uint8_t>(there[0])) &&
                        there.find("obj") != std::string_view::npos;
    if (!table && !stream) return damaged(*lastEnd, "startxref does not point at a cross-reference");
    // Set when the last %%EOF announced a revision but no later %%EOF was found before a boundary
    // or the bound.
    if (pendingRevision) return damaged(*lastEnd, "an update after the last %%EOF has no end");
    // The title is looked for first in the 64 KiB before the trailer area, then in the first 64
    // KiB of a larger file.
    std::string title = pdfTitle(s, back > 65536 ? back - 65536 : 0, *lastEnd);
    if (title.empty() && back > 65536) title = pdfTitle(s, 0, 65536);
    return valid(*lastEnd, {}, title);
}

namespace {

constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr uint32_t kDifatMark = 0xFFFFFFFC;

std::string utf16Name(std::span<const uint8_t> b, size_t units) {
    std::string out;
    for (size_t i = 0; i + 1 < b.size() && i / 2 < units; i += 2) {
        const uint16_t c = static_cast<uint16_t>(b[i] | b[i + 1] << 8);
        if (c == 0) break;
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

WalkResult walkOle2(HitSource& s) {
    // Eight-byte signature at offset 0; header fields are then read as little-endian values at
    // fixed offsets, and a failed read means this is not the format.
    if (!s.startsWith(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return notThis();
    auto major = s.le16(26);
    auto order = s.le16(28);
    auto shift = s.le16(30);
    auto fatSectors = s.le32(44);
    auto firstDirectory = s.le32(48);
    auto firstDifat = s.le32(68);
    auto difatSectors = s.le32(72);
    if (!major || !order || !shift || !fatSectors || !firstDirectory || !firstDifat ||
        !difatSectors)
        return notThis();
    // Sector shift 9 or 12 gives sectors of 512 or 4096 bytes, holding 128 or 1024 four-byte
    // entries.
    if (*order != 0xFFFE || (*major != 3 && *major != 4) || (*shift != 9 && *shift != 12))
        return notThis();
    const uint64_t sectorBytes = 1ull << *shift;
    const uint64_t perSector = sectorBytes / 4;
    // Caps on the FAT and DIFAT counts keep a bogus header from driving huge reads.
    if (*fatSectors == 0 || *fatSectors > (1u << 20) || *difatSectors > (1u << 16))
        return notThis();
    // The header takes the first sector slot, so sector n lies at (n + 1) sector sizes; with
    // 512-byte sectors, sector 0 is at offset 512.
    auto sectorOffset = [&](uint32_t sector) { return (uint64_t{sector} + 1) * sectorBytes; };
    // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatList;
    // The header holds up to 109 FAT sector numbers from offset 76.
    for (uint32_t i = 0; i < 109 && fatList.size() < *fatSectors; ++i) {
        auto sector = s.le32(76 + 4ull * i);
        if (!sector) return notThis();
        if (*sector > kMaxRegular) return notThis();
        fatList.push_back(*sector);
    }
    uint32_t difat = *firstDifat;
    std::set<uint32_t> seen;
    while (fatList.size() < *fatSectors) {
        // A number in the mark range, or one already visited, ends the chain before all FAT
        // sectors are known; the set stops loops.
        if (difat > kMaxRegular || !seen.insert(difat).second)
            return damaged(sectorBytes, "the DIFAT chain breaks");
        // Each DIFAT sector lists FAT sectors in every entry but its last, which holds the next
        // DIFAT sector.
        for (uint64_t i = 0; i + 1 < perSector && fatList.size() < *fatSectors; ++i) {
            auto sector = s.le32(sectorOffset(difat) + 4 * i);
            if (!sector || *sector > kMaxRegular) return damaged(sectorBytes, "a DIFAT sector lies past the end");
            fatList.push_back(*sector);
        }
        auto next = s.le32(sectorOffset(difat) + 4 * (perSector - 1));
        if (!next) return damaged(sectorBytes, "a DIFAT sector lies past the end");
        difat = *next;
    }
    // The highest sector in use says where the file ends.
    std::vector<uint32_t> fat;
    fat.reserve(fatList.size() * perSector);
    uint64_t highest = 0;
    for (uint32_t sector : fatList) {
        auto b = s.bytes(sectorOffset(sector), static_cast<size_t>(sectorBytes));
        if (b.size() != sectorBytes) return damaged(sectorBytes, "a FAT sector lies past the end");
        for (uint64_t i = 0; i < perSector; ++i) {
            const uint32_t value = static_cast<uint32_t>(b[4 * i] | b[4 * i + 1] << 8 |
                                                         b[4 * i + 2] << 16 |
                                                         static_cast<uint32_t>(b[4 * i + 3]) << 24);
            // highest is one more than the index of the last non-free entry: if entry 9 is the
            // last used, highest is 10 and length is 11 × 512 = 5632 bytes, the header plus
            // sectors 0 to 9.
            if (value != kFreeSector) highest = fat.size() + 1;
            fat.push_back(value);
        }
    }
    const uint64_t length = (highest + 1) * sectorBytes;
    // A table with every entry free describes no file.
    if (highest == 0) return notThis();
    // Every entry is free, an end of chain, a FAT or DIFAT sector's mark or a sector of the
    // file: a FAT sector read from another file's bytes (a file cut before it) is not.
    for (uint32_t value : fat) {
        // Values from kDifatMark upward are marks and pass; any smaller value must index a sector
        // inside the table.
        if (value < kDifatMark && value >= fat.size())
            return damaged(sectorBytes, "a FAT sector holds entries that cannot be");
    }
    // The end derived from the FAT must lie within the readable bound.
    if (length > s.limit()) return damaged(s.limit(), "the sectors in use run past the end");
    // The directory names the document's kind.
    std::string extension;
    bool sawRoot = false;
    uint32_t dir = *firstDirectory;
    seen.clear();
    // Follows the directory chain through the FAT, stopping at a mark, an index outside the table,
    // a repeated sector or 4096 sectors.
    while (dir <= kMaxRegular && dir < fat.size() && seen.insert(dir).second && seen.size() < 4096) {
        auto b = s.bytes(sectorOffset(dir), static_cast<size_t>(sectorBytes));
        if (b.size() != sectorBytes) break;
        // Directory entries are 128 bytes: a name of up to 32 UTF-16LE units in the first 64, the
        // entry type at byte 66.
        for (size_t e = 0; e + 128 <= b.size(); e += 128) {
            const uint8_t type = b[e + 66];
            const std::string name = utf16Name(b.subspan(e, 64), 32);
            if (type == 5) sawRoot = true;
            // The first recognised stream name decides the extension; later entries are still
            // scanned for the root type 5.
            if (!extension.empty()) continue;
            if (name == "WordDocument") extension = "doc";
            else if (name == "Workbook" || name == "Book") extension = "xls";
            else if (name == "PowerPoint Document") extension = "ppt";
            else if (name.rfind("__substg1.0_", 0) == 0) extension = "msg";
            else if (name == "VisioDocument") extension = "vsd";
        }
        dir = fat[dir];
    }
    if (!sawRoot) return damaged(length, "no root entry in the directory");
    return valid(length, extension);
}

WalkResult walkRtf(HitSource& s) {
    // Depth starts at 0, so the opening brace raises it to 1 and the brace that returns it to 0
    // ends the document.
    if (!s.startsWith(0, "{\\rtf")) return notThis();
    int depth = 0;
    uint64_t pos = 0;
    std::string title;
    while (pos < s.limit()) {
        auto b = s.bytes(pos, 65536);
        if (b.empty()) break;
        for (size_t i = 0; i < b.size(); ++i) {
            const uint8_t c = b[i];
            // A zero byte inside the braces cannot be RTF text, so the file is taken to end there.
            if (c == 0) return damaged(pos + i, "a zero byte inside the text");
            if (c == '\\') {
                // An escaped brace or backslash is text; \binN is N bytes of data.
                if (i + 1 >= b.size()) {
                    ++i;
                    continue;
                }
                const uint8_t next = b[i + 1];
                // An escaped brace is skipped so it does not change the depth.
                if (next == '{' || next == '}' || next == '\\') {
                    ++i;
                    continue;
                }
                // For example "\bin5 " followed by five bytes: the count is 5, one space after the
                // digits is consumed, and scanning resumes at pos + k + 5 without looking at those
                // bytes.
                if (i + 4 < b.size() && std::memcmp(&b[i + 1], "bin", 3) == 0 && isDigit(b[i + 4])) {
                    uint64_t count = 0;
                    size_t k = i + 4;
                    while (k < b.size() && isDigit(b[k]) && count < (1ull << 40)) count = count * 10 + (b[k++] - '0');
                    if (k < b.size() && b[k] == ' ') ++k;
                    const uint64_t after = pos + k + count;
                    if (after > s.limit()) return damaged(pos + i, "binary data runs past the end");
                    pos = after;
                    // Clearing the piece makes the step below add nothing, since pos already
                    // points past the binary data.
                    b = {};
                    break;
                }
                continue;
            }
            if (c == '{') ++depth;
            if (c == '}' && --depth == 0) {
                uint64_t end = pos + i + 1;
                // Writers end with a line break or a zero byte of their own.
                auto tail = s.bytes(end, 2);
                // A following \r, \n or \r\n is counted into the file: \r\n adds two bytes, either
                // alone adds one.
                if (!tail.empty() && tail[0] == '\r') ++end;
                if (!tail.empty() && (tail[0] == '\n' || (tail.size() == 2 && tail[0] == '\r' && tail[1] == '\n')))
                    ++end;
                // The title is taken from the first "{\title " in the first 64 KiB of the file, up
                // to its closing brace within 128 bytes.
                auto titleAt = s.find(0, std::min<uint64_t>(end, 65536), "{\\title ");
                if (titleAt) {
                    auto t = s.bytes(*titleAt + 8, 128);
                    std::string text(t.begin(), t.end());
                    title = cleanHint(text.substr(0, text.find('}')));
                }
                return valid(end, {}, title);
            }
        }
        // Pieces are read in 64 KiB steps until the bound or a short read.
        if (!b.empty()) pos += b.size();
    }
    return damaged(pos, "the braces never close");
}

namespace {

// How many bytes at p form one character of UTF-8 text (0: not text).
size_t textCharacter(std::span<const uint8_t> b, size_t p) {
    const uint8_t c = b[p];
    // Printable ASCII and a few control characters (line feed, carriage return, tab, form feed,
    // escape) are one-byte text.
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0x1B) return 1;
    size_t length = 0;
    // Lead bytes C2–DF, E0–EF and F0–F4 start sequences of 2, 3 and 4 bytes; any other byte is not
    // text.
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    else return 0;
    // A sequence running past the span returns its full length unchecked, so the caller can tell a
    // cut character from a bad one.
    if (p + length > b.size()) return length;  // checked with the next piece
    for (size_t k = 1; k < length; ++k)
        if ((b[p + k] & 0xC0) != 0x80) return 0;
    return length;
}

// The length of text from the start: up to the first byte that cannot be text.
uint64_t textLength(HitSource& s) {
    uint64_t pos = 0;
    while (pos < s.limit()) {
        auto b = s.bytes(pos, 65536);
        // No more bytes can be read: the text ends at the bound.
        if (b.empty()) return pos;
        size_t i = 0;
        while (i < b.size()) {
            const size_t n = textCharacter(b, i);
            if (n == 0) return pos + i;
            if (i + n > b.size()) {
                // A short piece means the data itself ends inside the character, so the text stops
                // before it; a full piece is re-read from the lead byte.
                if (b.size() < 65536) return pos + i;  // a character cut by the end
                break;
            }
            i += n;
        }
        pos += i;
        // Guards against re-reading the same position forever when nothing could be consumed.
        if (i == 0) return pos;
    }
    return pos;
}

// What kind of text: by its first bytes and its shape.
std::string textKind(HitSource& s, uint64_t length) {
    // Kind is judged from at most the first 4096 bytes, lowercased, after leading whitespace.
    auto head = s.bytes(0, static_cast<size_t>(std::min<uint64_t>(length, 4096)));
    std::string text(head.begin(), head.end());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text = text.substr(3);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t lead = lower.find_first_not_of(" \t\r\n");
    if (lead == std::string::npos) return "txt";
    lower = lower.substr(lead);
    // With an XML declaration, the root names anywhere in the sample decide between svg, html,
    // plist and plain xml.
    if (lower.rfind("<?xml", 0) == 0) {
        if (lower.find("<svg") != std::string::npos) return "svg";
        if (lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos)
            return "html";
        if (lower.find("<plist") != std::string::npos) return "plist";
        return "xml";
    }
    if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "html";
    if (lower.rfind("<svg", 0) == 0) return "svg";
    if (lower.rfind("%!ps", 0) == 0) return "ps";
    // A "#!" line is judged by the interpreter named on it, defaulting to "sh".
    if (lower.rfind("#!", 0) == 0) {
        const std::string line = lower.substr(0, lower.find('\n'));
        if (line.find("python") != std::string::npos) return "py";
        if (line.find("perl") != std::string::npos) return "pl";
        return "sh";
    }
    // JSON is checked over the whole text, not just the sample, so a long document still has to
    // balance from end to end.
    if (lower[0] == '{' || lower[0] == '[') {
        // JSON: brackets balance over the whole text, outside strings.
        int depth = 0;
        bool inString = false, escaped = false, closed = false, bad = false;
        uint64_t pos = 0;
        while (pos < length && !bad) {
            auto b = s.bytes(pos, static_cast<size_t>(std::min<uint64_t>(65536, length - pos)));
            if (b.empty()) break;
            for (uint8_t c : b) {
                // Once the outermost bracket closes, only whitespace may follow.
                if (closed) {
                    if (!isSpace(c)) bad = true;
                    continue;
                }
                if (inString) {
                    if (escaped) escaped = false;
                    else if (c == '\\') escaped = true;
                    else if (c == '"') inString = false;
                    continue;
                }
                if (c == '"') inString = true;
                else if (c == '{' || c == '[') ++depth;
                else if (c == '}' || c == ']') {
                    // A closing bracket with none open rules out JSON.
                    if (--depth < 0) bad = true;
                    if (depth == 0) closed = true;
                }
            }
            pos += b.size();
        }
        if (closed && !bad) return "json";
    }
    // CSV: several lines, each with the same number of commas (or semicolons), at least one.
    for (char separator : {',', ';', '\t'}) {
        // Separators are tried in order comma, semicolon, tab; up to 50 non-blank lines of the
        // sample are counted.
        size_t lines = 0;
        long expected = -1;
        bool same = true;
        size_t start = 0;
        while (start < text.size() && lines < 50) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                // When the sample is shorter than the text, its unterminated last line is not
                // counted.
                if (text.size() < length) break;  // a line cut by the sample
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty() || line == "\r") continue;
            const long count = std::count(line.begin(), line.end(), separator);
            if (expected < 0) expected = count;
            if (count != expected) same = false;
            ++lines;
        }
        // For example "a,b\n1,2\n" has one comma on each of two lines and is "csv"; tab-separated
        // text gives "tsv".
        if (same && lines >= 2 && expected >= 1) return separator == '\t' ? "tsv" : "csv";
    }
    return "txt";
}

std::string htmlTitle(HitSource& s, uint64_t length) {
    auto head = s.bytes(0, static_cast<size_t>(std::min<uint64_t>(length, 8192)));
    std::string text(head.begin(), head.end());
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Tags are found case-insensitively in the first 8192 bytes, but the title keeps its original
    // case; 7 is the length of "<title>".
    const size_t open = lower.find("<title>");
    if (open == std::string::npos) return {};
    const size_t close = lower.find("</title>", open);
    if (close == std::string::npos) return {};
    return cleanHint(text.substr(open + 7, close - open - 7));
}

WalkResult textResult(HitSource& s, uint64_t minimum) {
    const uint64_t length = textLength(s);
    // Text shorter than the caller's minimum is not reported.
    if (length < minimum) return notThis();
    const std::string kind = textKind(s, length);
    return valid(length, kind, kind == "html" ? htmlTitle(s, length) : std::string());
}

}  // namespace

WalkResult walkText(HitSource& s) {
    // A signature-led text hit needs only 8 bytes of text.
    return textResult(s, 8);
}

bool mayBeginText(std::span<const uint8_t> sector) {
    // Only the first byte is tested; a multi-byte lead counts even if the rest lies outside the
    // span.
    return !sector.empty() && textCharacter(sector, 0) != 0;
}

WalkResult walkTextProbe(HitSource& s) {
    // A sector of text that no signature claimed: worth a file only when a line or more of
    // words, not a stray run of bytes that happen to be printable.
    // A small file's text ends inside the sector, before its slack or the next file.
    auto head = s.bytes(0, 512);
    // Counts over the text prefix of one 512-byte sector: bytes of text, letters or spaces, and
    // line breaks.
    size_t length = 0, letters = 0, lineBreaks = 0;
    while (length < head.size()) {
        const size_t n = textCharacter(head, length);
        if (n == 0 || length + n > head.size()) break;
        const uint8_t c = head[length];
        if (std::isalpha(c) || c == ' ') ++letters;
        if (c == '\n') ++lineBreaks;
        length += n;
    }
    // For example 90 bytes of text with 40 letters and one line break pass, since 40 is at least
    // 90 / 3 = 30.
    if (length < 64 || letters < length / 3 || lineBreaks == 0) return notThis();
    // The full length is then measured past the sector, with the same 64-byte minimum.
    return textResult(s, 64);
}

WalkResult walkEps(HitSource& s) {
    if (!s.startsWith(0, "\xC5\xD0\xD3\xC6")) return notThis();
    uint64_t end = 30;
    // Three offset and length pairs follow the signature at bytes 4, 12 and 20; the file ends
    // where the farthest section ends, and at no less than 30 bytes.
    for (uint64_t field = 4; field < 28; field += 8) {
        auto offset = s.le32(field);
        auto length = s.le32(field + 4);
        if (!offset || !length) return notThis();
        // A zero-length section is absent and does not affect the end.
        if (*length == 0) continue;
        if (*offset < 30) return notThis();
        // For example sections at (30, 1000) and (1030, 500) with the third absent give an end of
        // 1530.
        end = std::max(end, uint64_t{*offset} + *length);
    }
    // The sections must fit within the readable bound.
    if (end > s.limit()) return damaged(s.limit(), "a section runs past the end");
    return valid(end);
}

}  // namespace prendle::raw
