/*
 * Decides how the browser previews one file and produces what that view shows. loadPreview opens
 * the entry through an EntryReader and reads a bounded head. previewViewFor picks image, text or
 * hex from those bytes, and decodePreviewText turns text into UTF-8. loadPreview also gathers the
 * facts text and, given free space, the note on a deleted file's clusters. The FilePreview it
 * returns keeps the open entry, which HexPages later reads in 64 KiB pages, caching up to 16 of
 * them behind a mutex and formatting each 16-byte line with hexLine.
 */
#include "browser/file_preview.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/utf16.h"
#include "fs/common/display_format.h"

namespace prendle::browser {

namespace {
// Shorter input never matches, so a two-byte head cannot pass as a three-byte signature.
bool startsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Little-endian read of four bytes; the caller must ensure at+3 is in range (previewViewFor checks
// size >= 18 before reading at 14).
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// Control characters that plain text does not hold (tab, line ends, form feed and escape
// it may).
bool oddControl(uint32_t c) {
    // Anything 0x20 or above passes, so this counts only C0 controls; NUL is handled apart by each
    // decoder.
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B;
}

// Text holds few odd characters: one in a hundred is the most a text file shows.
bool fewOdd(size_t odd, size_t total) { return odd * 100 <= total; }

// Decodes UTF-8, counting odd characters; false on a malformed sequence (one cut by the end
// of the bytes is fine when more follows).
bool readUtf8(std::span<const uint8_t> bytes, bool more, std::string& out, size_t& odd,
              size_t& count) {
    // Validates and copies one whole sequence at a time, so out only ever receives complete,
    // checked characters.
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        // The lead byte's high bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4; a continuation byte or 0xF8 and above as lead gives 0.
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                     : (lead & 0xF8) == 0xF0     ? 4 : 0;
        // C0 and C1 can only start overlong two-byte forms, and a lead above F4 would encode past
        // U+10FFFF.
        if (length == 0 || (length == 2 && lead < 0xC2) || (length == 4 && lead > 0xF4))
            return false;
        // A sequence cut by the end is accepted only when the file goes on and fewer than 4 bytes
        // remain; its partial bytes are not appended.
        if (i + length > bytes.size()) return more && bytes.size() - i < 4;
        // 0x7F >> length keeps the lead's payload bits: 0x1F for 2, 0x0F for 3, 0x07 for 4.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // A NUL rejects UTF-8 outright, so the caller falls to Latin-1, which also rejects it.
        if (code == 0) return false;
        odd += oddControl(code) ? 1 : 0;
        ++count;
        out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        i += length;
    }
    return true;
}

// The bytes arrive with the BOM already stripped; an odd trailing byte is dropped by the halving.
std::optional<PreviewText> utf16Text(std::span<const uint8_t> bytes, bool bigEndian) {
    std::vector<uint16_t> units(bytes.size() / 2);
    size_t odd = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<uint16_t>(bigEndian ? bytes[2 * i] << 8 | bytes[2 * i + 1]
                                                   : bytes[2 * i] | bytes[2 * i + 1] << 8);
        // NUL units count as odd here, unlike UTF-8 where they reject the text at once.
        odd += units[i] == 0 || oddControl(units[i]) ? 1 : 0;
    }
    // Example: 500 units with 6 odd gives 600 > 500, so not text; 5 odd gives 500 <= 500 and
    // passes.
    if (!fewOdd(odd, units.size())) return std::nullopt;
    return PreviewText{utf16UnitsToUtf8(units), bigEndian ? "UTF-16BE" : "UTF-16LE"};
}
}  // namespace

// An empty head holds no signature and decodes as empty UTF-8, so it yields Text; loadPreview
// overrides this for a non-empty file whose head could not be read.
PreviewView previewViewFor(std::span<const uint8_t> head) {
    if (startsWith(head, {0xFF, 0xD8, 0xFF}) ||
        startsWith(head, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||
        startsWith(head, {'G', 'I', 'F', '8', '7', 'a'}) ||
        startsWith(head, {'G', 'I', 'F', '8', '9', 'a'}))
        return PreviewView::Image;
    // RIFF is a container for many formats, so the form type at offset 8 must also be WEBP.
    if (head.size() >= 12 && startsWith(head, {'R', 'I', 'F', 'F'}) &&
        std::memcmp(head.data() + 8, "WEBP", 4) == 0)
        return PreviewView::Image;
    // "BM" opens many texts too: the bitmap's own header size must be one of its kinds.
    if (head.size() >= 18 && startsWith(head, {'B', 'M'})) {
        // The DIB header size sits at offset 14, right after the 14-byte file header.
        const uint32_t header = le32(head, 14);
        for (uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
            if (header == known) return PreviewView::Image;
    }
    // more is true here because the head may cut a character at its end; loadPreview decodes again
    // with the real answer.
    return decodePreviewText(head, true) ? PreviewView::Text : PreviewView::Hex;
}

// Order matters: the UTF-16 byte order marks are tried first, then UTF-8 with or without its BOM,
// and Latin-1 last, since any byte sequence decodes as Latin-1.
std::optional<PreviewText> decodePreviewText(std::span<const uint8_t> bytes, bool more) {
    if (startsWith(bytes, {0xFF, 0xFE})) return utf16Text(bytes.subspan(2), false);
    if (startsWith(bytes, {0xFE, 0xFF})) return utf16Text(bytes.subspan(2), true);
    const bool bom = startsWith(bytes, {0xEF, 0xBB, 0xBF});
    PreviewText text{{}, "UTF-8"};
    size_t odd = 0, count = 0;
    // Empty input passes, since zero odd in zero characters satisfies fewOdd.
    if (readUtf8(bytes.subspan(bom ? 3 : 0), more, text.utf8, odd, count) && fewOdd(odd, count))
        return text;
    // A UTF-8 BOM followed by invalid UTF-8 is not retried as Latin-1.
    if (bom) return std::nullopt;
    // Latin-1: any byte is a character, so only NULs, odd controls and the C1 range
    // (which real Latin-1 text never holds) tell binary apart.
    text = {{}, "Latin-1"};
    odd = 0;
    for (uint8_t b : bytes) {
        if (b == 0) return std::nullopt;
        // 0x7F (DEL) through 0x9F count as odd alongside the C0 controls.
        odd += oddControl(b) || (b >= 0x7F && b < 0xA0) ? 1 : 0;
        // Each byte is handed to appendUtf8 as its own code point.
        appendUtf8(text.utf8, b);
    }
    if (!fewOdd(odd, bytes.size())) return std::nullopt;
    return text;
}

// Fixed-width layout: 9 characters of offset, then 16 slots of 3 characters with one extra space
// before the ninth, so a short last line keeps the character column aligned.
std::string hexLine(uint64_t offset, std::span<const uint8_t> bytes) {
    bytes = bytes.first(std::min<size_t>(bytes.size(), 16));
    // The hex part needs at most 9 + 1 + 48 = 58 characters, well inside 96.
    char buffer[96];
    int at = std::snprintf(buffer, sizeof buffer, "%08llx ", static_cast<unsigned long long>(offset));
    for (size_t i = 0; i < 16; ++i) {
        if (i == 8) buffer[at++] = ' ';
        if (i < bytes.size())
            at += std::snprintf(buffer + at, sizeof buffer - static_cast<size_t>(at), " %02x",
                                bytes[i]);
        else
            at += std::snprintf(buffer + at, sizeof buffer - static_cast<size_t>(at), "   ");
    }
    std::string line(buffer, static_cast<size_t>(at));
    line += "  |";
    // Only printable ASCII shows as itself; every other byte shows as a dot.
    for (uint8_t b : bytes) line += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    line += '|';
    return line;
}

// Counts the bytes of the deleted file's pieces that lie outside every free range, meaning in use
// now, and picks one of three notes by how many there are.
std::string deletedDataNote(bool deleted, bool laidOut, const std::vector<fs::DataPiece>& pieces,
                            const fs::FreeSpace& freeSpace) {
    if (!deleted) return {};
    if (!laidOut)
        return "Deleted file: where its data lay cannot be told here, so it may be partial.";
    if (!freeSpace.ranges)
        return "Deleted file: whether its clusters are in use now cannot be told (" +
               freeSpace.why + ").";
    const std::vector<fs::ByteRange>& free = *freeSpace.ranges;
    uint64_t held = 0, total = 0;
    for (const fs::DataPiece& piece : pieces) {
        // Holes have no place on the volume, and empty pieces add nothing.
        if (piece.volumeOffset == fs::kHole || piece.length == 0) continue;
        total += piece.length;
        // The free ranges are sorted and apart: walk those that meet the piece.
        uint64_t at = piece.volumeOffset;
        // The length is clipped so offset plus length cannot wrap past UINT64_MAX.
        const uint64_t end = piece.volumeOffset + std::min(piece.length, UINT64_MAX - at);
        // upper_bound finds the first range starting after at; stepping back one gives the range
        // that may already cover at.
        auto next = std::upper_bound(free.begin(), free.end(), at,
                                     [](uint64_t o, const fs::ByteRange& r) { return o < r.offset; });
        // Example: piece 1000..1500, free ranges [900,1100) and [1200,1300); the walk starts at
        // 900, moves at to 1100, adds the gap 1100..1200 (100), moves at to 1300, then adds the
        // tail 1300..1500 (200), so held is 300.
        if (next != free.begin()) --next;
        for (; next != free.end() && at < end; ++next) {
            if (next->offset + next->length <= at) continue;
            if (next->offset >= end) break;
            if (next->offset > at) held += next->offset - at;
            at = std::max(at, next->offset + next->length);
        }
        if (at < end) held += end - at;
    }
    // No byte in use: a deleted file wholly in free space needs no note.
    if (held == 0) return {};
    if (held == total)
        return "Deleted file: every cluster it used is in use again now; what shows belongs "
               "to another file or to the file system.";
    return "Deleted file: " + std::to_string(held) + " of its " + std::to_string(total) +
           " bytes lie in clusters in use again now; those parts may belong to another file.";
}

// Builds the copyable facts text, one labelled line per fact, pulling from facts, display texts
// and metadata of the same id.
std::string entryFactsText(const fs::FileSystem& fileSystem, fs::EntryId id,
                           const std::string& path, const fs::OpenEntry* entry) {
    const fs::EntryFacts facts = fileSystem.facts(id);
    const EntryDisplayText texts = fileSystem.displayText(id);
    const fs::MetadataFacts more = fileSystem.metadata(id);
    std::string out = "Path: " + path + "\n";
    // A file-system record number, when known, is shown in place of the browser's own entry id.
    out += more.hasFileNumber ? "Record: " + std::to_string(more.fileNumber) + "\n"
                              : "Entry: " + std::to_string(id) + "\n";
    out += std::string("State: ") + (facts.deleted ? "deleted" : "live") +
           (path.find("ORPHAN") != std::string::npos ? ", orphan" : "") + "\n";
    out += "Size: " + std::to_string(facts.size) + " bytes\n";
    // A raw time, when non-zero, is formatted here; otherwise the list's own display text is used,
    // and with neither the line is left out.
    auto time = [&](const char* label, uint64_t fileTime, const std::string& shown) {
        if (fileTime != 0) out += std::string(label) + ": " + formatFileTime(fileTime) + "\n";
        else if (!shown.empty()) out += std::string(label) + ": " + shown + "\n";
    };
    // Where the list's creation column shows another time, the true one (or none).
    if (more.created)
        time("Created", *more.created, "");
    else
        time("Created", facts.created, texts.created);
    time("Modified", facts.modified, texts.modified);
    time("Accessed", facts.accessed, texts.accessed);
    time("Changed", more.changed, "");
    // A zero mode is taken as none known; the rest is printed as six octal digits, for example
    // 0100644.
    if (more.mode != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%06o", more.mode);
        out += std::string("Mode: ") + mode + "\n";
    }
    if (more.hasOwner)
        out += "Owner: uid " + std::to_string(more.userId) + ", gid " +
               std::to_string(more.groupId) + "\n";
    if (!texts.attributes.empty()) out += "Attributes: " + texts.attributes + "\n";
    if (facts.link) out += "Symbolic link\n";
    if (entry != nullptr) {
        if (entry->layout() == nullptr) {
            out += "Data: decoded by the file system (compressed, or not laid out in runs)\n";
        } else {
            const auto& pieces = entry->layout()->pieces;
            out += "Data runs: " + std::to_string(pieces.size()) + "\n";
            constexpr size_t kShownRuns = 8;
            // At most eight runs are listed; with 11 pieces, eight lines are followed by "... 3
            // more".
            for (size_t i = 0; i < pieces.size() && i < kShownRuns; ++i)
                out += pieces[i].volumeOffset == fs::kHole
                           ? "  hole of " + std::to_string(pieces[i].length) + " bytes\n"
                           : "  at byte " + std::to_string(pieces[i].volumeOffset) + ", " +
                                 std::to_string(pieces[i].length) + " bytes\n";
            if (pieces.size() > kShownRuns)
                out += "  ... " + std::to_string(pieces.size() - kShownRuns) + " more\n";
        }
    }
    return out;
}

// Opens the entry, builds facts and the deleted-data note, reads the head, then settles the view.
// An image may be read whole, and text is decoded or the view falls back to hex. The open entry is
// handed over in the result for the hex view.
FilePreview loadPreview(fs::FileSystem& fileSystem, fs::EntryReader& reader, fs::EntryId id,
                        std::string path, const fs::FreeSpace* freeSpace, Progress& progress,
                        bool mayExtract) {
    FilePreview preview;
    preview.id = id;
    preview.path = std::move(path);
    // With mayExtract false the extraction limit is 0, so only entries laid out in runs can open.
    auto opened = reader.open(id, mayExtract ? kMaxPreviewExtractBytes : 0, &progress);
    if (!opened.ok()) {
        preview.note = "Cannot be shown: " + opened.error().message;
        // Facts are still given, without data runs, so the pane shows something for a file it
        // cannot open.
        preview.facts = entryFactsText(fileSystem, id, preview.path, nullptr);
        return preview;
    }
    std::shared_ptr<const fs::OpenEntry> entry = std::move(opened.value());
    preview.size = entry->size();
    preview.facts = entryFactsText(fileSystem, id, preview.path, entry.get());
    // A reference parameter needs an object to bind to when the entry has no layout.
    static const std::vector<fs::DataPiece> kNoPieces;
    if (freeSpace != nullptr)
        preview.note = deletedDataNote(fileSystem.isDeleted(id), entry->layout() != nullptr,
                                       entry->layout() ? entry->layout()->pieces : kNoPieces,
                                       *freeSpace);
    // Reads on from what head holds up to length bytes: an image's rest is not read twice.
    auto readTo = [&](size_t length) -> bool {
        // readTo grows head from its current size, so a later call reads only the bytes not yet
        // held.
        const size_t held = preview.head.size();
        preview.head.resize(length);
        auto read = entry->readAt(held, std::span(preview.head).subspan(held));
        if (!read.ok()) {
            preview.note = "Cannot be read: " + read.error().message;
            // On an error the unread tail is dropped, keeping the bytes already read.
            preview.head.resize(held);
            return false;
        }
        // Damage further on: what came before it is shown.
        preview.head.resize(held + read.value());
        // The return is false on a short read as well as on an error.
        return preview.head.size() == length;
    };
    readTo(static_cast<size_t>(std::min<uint64_t>(preview.size, kPreviewHeadBytes)));
    // A non-empty file whose head could not be read goes to hex, whose pages may still read parts.
    preview.view = preview.head.empty() && preview.size > 0 ? PreviewView::Hex
                                                            : previewViewFor(preview.head);
    if (preview.view == PreviewView::Image && preview.size > preview.head.size()) {
        // An image over kImageBytes, or one that cannot be read in full, is shown as hex instead
        // of half an image.
        if (preview.size > kImageBytes || !readTo(static_cast<size_t>(preview.size)))
            preview.view = PreviewView::Hex;
    }
    if (preview.view == PreviewView::Text) {
        const size_t shown = std::min(preview.head.size(), kPreviewHeadBytes);
        // Here more is false when the whole file fits in the head, so a character cut at the very
        // end now rejects text that previewViewFor accepted.
        preview.text = decodePreviewText(std::span(preview.head).first(shown),
                                         preview.size > shown);
        if (!preview.text) preview.view = PreviewView::Hex;
    }
    preview.reader = std::move(entry);
    return preview;
}

// Maps line index to a 64 KiB page, reads that page on a miss, and formats the line's 16 bytes
// from it; only the page cache and its counters are used under the lock.
std::string HexPages::line(uint64_t index) {
    const uint64_t offset = index * 16;
    if (!reader_ || offset >= reader_->size()) return {};
    const uint64_t page = offset / kPageBytes;
    std::lock_guard lock(mutex_);
    auto found = pages_.find(page);
    if (found == pages_.end()) {
        // Eviction scans lastUse_ for the smallest stamp, which is the page touched longest ago;
        // with at most 16 pages the linear scan is short.
        if (pages_.size() >= kKeptPages) {
            // The page shown longest ago goes.
            auto oldest = std::min_element(lastUse_.begin(), lastUse_.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; });
            pages_.erase(oldest->first);
            lastUse_.erase(oldest);
        }
        // The last page is shorter: only the bytes left in the file from the page's start are
        // read.
        std::vector<uint8_t> bytes(static_cast<size_t>(
            std::min<uint64_t>(kPageBytes, reader_->size() - page * kPageBytes)));
        auto read = reader_->readAt(page * kPageBytes, bytes);
        ++pagesRead_;
        // A page that reaches damage keeps what came before it.
        bytes.resize(read.ok() ? read.value() : 0);
        found = pages_.emplace(page, std::move(bytes)).first;
    }
    // The clock stamp is taken on every use, not just on a read, so a page shown often stays
    // cached.
    lastUse_[page] = ++clock_;
    const std::vector<uint8_t>& bytes = found->second;
    const size_t within = static_cast<size_t>(offset - page * kPageBytes);
    // Lines past the bytes the page holds show blank hex with a note instead of nothing.
    if (within >= bytes.size()) return hexLine(offset, {}) + "  (cannot be read)";
    return hexLine(offset, std::span(bytes).subspan(within, std::min<size_t>(16, bytes.size() - within)));
}

}  // namespace prendle::browser
