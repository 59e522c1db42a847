/*
 * Opens a raw disk image stored as numbered pieces and reads them end to end as one disk. The free
 * functions turn a file name into a series: numbering parses the extension, valueOf and
 * extensionOf convert between an extension and its series number, and splitPieceName,
 * splitFirstPiece and looksLikeSplitImage build on them. open walks the series from its first
 * piece and records each piece's start and length in pieces_. It stops at the first missing name,
 * unless a later name shows a gap. mapRun finds the piece that holds a disk byte: the first piece
 * is copied straight from the container, and the others are read by readDecoded through pieceFile,
 * which keeps a few handles open under filesMutex_.
 */
#include "disk/file_read_seek_split.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "common/checked.h"

using namespace prendle;

namespace prendle {

namespace {

// Enough for a 2 TiB disk in 64 MiB pieces; more is no real split image.
constexpr uint64_t kMaxPieces = 65536;
// At most this many piece handles stay in openFiles_; pieceFile drops the least recently used one
// beyond it.
constexpr size_t kOpenPieces = 64;
// A gap is noticed when one of the names after it exists.
constexpr uint64_t kGapLookahead = 8;

struct Numbering {
    std::string stem;   // up to and including the dot
    std::string ext;
    bool digits = false;
    bool upper = false;
};

// Accepts a name whose last dot lies in its final path part, is not its first character, and is
// followed by 2 to 6 characters: all digits of any width, or 2 or 3 letters all lower or all upper
// case. "disk.001" gives stem "disk." and ext "001" with digits set, and "img.AB" sets upper.
// "img.Ab", ".ab" and "dir/.ab" are refused. out is partly filled even on false, so callers use it
// only on true.
bool numbering(const std::string& path, Numbering& out) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    out.stem = path.substr(0, dot + 1);
    out.ext = path.substr(dot + 1);
    if (out.ext.size() < 2 || out.ext.size() > 6 || dot == 0 || path[dot - 1] == '/') return false;
    const auto isDigit = [](char c) { return std::isdigit(static_cast<uint8_t>(c)) != 0; };
    const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (std::all_of(out.ext.begin(), out.ext.end(), isDigit)) {
        out.digits = true;
        return true;
    }
    // Letters as split(1) writes them: two or three, one case.
    if (out.ext.size() > 3) return false;
    if (std::all_of(out.ext.begin(), out.ext.end(), isLower)) return true;
    out.upper = true;
    return std::all_of(out.ext.begin(), out.ext.end(), isUpper);
}

// The series number of an extension and back.
uint64_t valueOf(const Numbering& n) {
    // Reads ext as a base-10 or base-26 number, most significant character first: "001" is 1, "aa"
    // is 0, "ab" is 1, "ba" is 26.
    uint64_t value = 0;
    for (char c : n.ext)
        value = n.digits ? value * 10 + uint64_t(c - '0')
                         : value * 26 + uint64_t(std::tolower(static_cast<uint8_t>(c)) - 'a');
    return value;
}

// Every position is written, the last first, in the same base, width and case as ext. A value
// needing more positions leaves a remainder and gives an empty string, which ends the series: with
// "99", value 100 leaves 1 after two digits.
std::string extensionOf(const Numbering& n, uint64_t value) {
    std::string ext(n.ext.size(), '0');
    for (size_t i = ext.size(); i-- > 0;) {
        if (n.digits) {
            ext[i] = char('0' + value % 10);
            value /= 10;
        } else {
            ext[i] = char((n.upper ? 'A' : 'a') + value % 26);
            value /= 26;
        }
    }
    return value == 0 ? ext : std::string();
}

// A missing path or a status error counts as no file; block devices count as files.
bool isFile(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    return !error &&
           (std::filesystem::is_regular_file(status) || std::filesystem::is_block_file(status));
}

}  // namespace

// Counts from the given name's own number: ("disk.001", 2) gives "disk.003", and ("x.az", 1) gives
// "x.ba".
std::string splitPieceName(const std::string& path, uint64_t index) {
    Numbering n;
    if (!numbering(path, n)) return {};
    const std::string ext = extensionOf(n, valueOf(n) + index);
    return ext.empty() ? std::string() : n.stem + ext;
}

// A name without numbering is its own first piece. Letter series start at all 'a's of the same
// width and case. Digit series start at zero only when that file exists, so "disk.0017" leads to
// "disk.0000" if present, else "disk.0001".
std::string splitFirstPiece(const std::string& path) {
    Numbering n;
    if (!numbering(path, n)) return path;
    if (!n.digits) return n.stem + extensionOf(n, 0);
    const std::string zero = n.stem + extensionOf(n, 0);
    return pathExists(zero) ? zero : n.stem + extensionOf(n, 1);
}

// A later piece is accepted as soon as its first piece is a file. A first piece needs any of the
// next kGapLookahead + 1 (9) names to be a file, so disk.001 with only disk.005 beside it
// qualifies and open then reports the gap.
bool looksLikeSplitImage(const std::string& path) {
    Numbering n;
    if (!numbering(path, n)) return false;
    // A later piece chosen: its series' first piece must be beside it.
    const std::string first = splitFirstPiece(path);
    if (first != path) return isFile(first);
    // The first piece: another one of the series beside it (a missing second piece is then
    // named by open).
    for (uint64_t index = 1; index <= kGapLookahead + 1; ++index) {
        const std::string other = splitPieceName(first, index);
        if (other.empty()) return false;
        if (isFile(other)) return true;
    }
    return false;
}

}  // namespace prendle

// Resets all state, so a second open drops earlier pieces and cached handles. Any chosen piece
// leads back to the first, which is opened as the container. Each piece starts at the sum of the
// lengths before it: pieces of 100, 100 and 40 bytes start at 0, 100 and 200, and the disk is 240
// bytes.
bool FileReadSeekSplit::open(const std::string& fileName) {
    pieces_.clear();
    warnings_.clear();
    {
        std::lock_guard lock(filesMutex_);
        openFiles_.clear();
    }
    const std::string first = splitFirstPiece(fileName);
    if (!openContainer(first)) return false;
    uint64_t start = 0;
    for (uint64_t index = 0;; ++index) {
        const std::string path = index == 0 ? first : splitPieceName(first, index);
        // With disk.001, disk.002 and disk.004 present, index 2 names disk.003, the lookahead
        // finds disk.004, and open fails rather than giving a disk cut after two pieces.
        if (path.empty() || (index > 0 && !pathExists(path))) {
            // The series ends here, unless a later piece shows that this one is missing.
            for (uint64_t later = index + 1; !path.empty() && later <= index + kGapLookahead;
                 ++later) {
                const std::string after = splitPieceName(first, later);
                if (!after.empty() && pathExists(after))
                    return failOpen(ioError("split image piece " + path + " is missing (" +
                                            after + " exists)"),
                                    "The piece " + path + " of the split image is missing");
            }
            break;
        }
        if (index >= kMaxPieces)
            return failOpen(corruptError("split image: more than " + std::to_string(kMaxPieces) +
                                         " pieces"));
        if (index > 0 && !isFile(path))
            return failOpen(corruptError("split image piece " + path + " is not a regular file"));
        // Other pieces are opened only to take their size; the handle closes at the end of the
        // iteration.
        uint64_t length = containerLength;
        if (index > 0) {
            auto file = FileHandle::openRead(path);
            if (!file)
                return failOpen(file.error(), "The piece " + path + " cannot be opened");
            auto size = file.value().size();
            if (!size) return failOpen(size.error());
            length = size.value();
        }
        // Each non-empty piece checks the piece before it, which is then known not to be last:
        // with pieces of 100, 60 and 100 bytes, adding the third warns about the 60-byte one.
        // Empty pieces are kept and take no disk bytes.
        if (length == 0) {
            warnings_.push_back("piece " + path + " is empty");
        } else if (!pieces_.empty() && pieces_.size() > 1 &&
                   pieces_.back().length != pieces_.front().length) {
            // Only the last piece may be shorter: a short one before it moves all that follow.
            warnings_.push_back("piece " + pieces_.back().path + " is " +
                                std::to_string(pieces_.back().length) + " bytes, the first " +
                                std::to_string(pieces_.front().length) +
                                ": cut short, or the pieces were made unevenly");
        }
        // Overflowing starts fail the open instead of wrapping.
        auto end = checkedAdd(start, length);
        if (!end) return failOpen(corruptError("split image: the pieces add up past 2^64 bytes"));
        pieces_.push_back({path, start, length});
        start = *end;
    }
    for (const auto& warning : warnings_) addReadWarning("split image: " + warning);
    setMappedBytes(start);
    setTotalSectors(start / kSectorBytes);
    return true;
}

// A hit is moved to the front of the list; a miss opens the file there. Handles are shared_ptr, so
// one handed to a reader stays valid after another thread drops it from the list.
Result<std::shared_ptr<FileHandle>> FileReadSeekSplit::pieceFile(size_t index) const {
    std::lock_guard lock(filesMutex_);
    for (auto at = openFiles_.begin(); at != openFiles_.end(); ++at) {
        if (at->first != index) continue;
        openFiles_.splice(openFiles_.begin(), openFiles_, at);
        return openFiles_.front().second;
    }
    auto file = FileHandle::openRead(pieces_[index].path);
    if (!file) return file.error();
    openFiles_.emplace_front(index, std::make_shared<FileHandle>(std::move(file.value())));
    if (openFiles_.size() > kOpenPieces) openFiles_.pop_back();
    return openFiles_.front().second;
}

// upper_bound yields one past the last piece starting at or before diskPosition. Stepping back
// skips empty pieces at the end of the series. With pieces at 0 (100 bytes) and 100 (40 bytes),
// byte 130 maps to index 1, within 30, with at most 10 bytes.
Result<StoredRun> FileReadSeekSplit::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), diskPosition,
                                  [](uint64_t p, const Piece& piece) { return p < piece.start; });
    // Empty pieces share their start with the next; the last one starting here holds it.
    while (after != pieces_.begin() && (after - 1)->length == 0) --after;
    if (after == pieces_.begin())
        return corruptError("disk byte " + std::to_string(diskPosition) + " precedes the pieces");
    const auto index = static_cast<uint64_t>(after - pieces_.begin() - 1);
    const Piece& piece = pieces_[index];
    const uint64_t within = diskPosition - piece.start;
    const uint64_t length = std::min(maxLength, piece.length - within);
    // The first piece is the container file: its runs can be copied straight from it.
    if (index == 0) return StoredRun{true, within, length};
    // The piece index travels in the second field, which readDecoded reads back as run.fileOffset.
    return StoredRun{false, index, length, true};
}

// out is expected to stay within the piece, since mapRun capped the run at its end. Bytes not read
// are zeroed before false is returned, and the error goes to recordError.
bool FileReadSeekSplit::readDecoded(const StoredRun& run, uint64_t diskPosition,
                                    std::span<uint8_t> out) const {
    const Piece& piece = pieces_[run.fileOffset];
    const uint64_t within = diskPosition - piece.start;
    auto file = pieceFile(run.fileOffset);
    if (!file) {
        std::memset(out.data(), 0, out.size());
        recordError(file.error());
        return false;
    }
    auto got = file.value()->readAt(within, out);
    const size_t filled = got ? got.value() : 0;
    std::memset(out.data() + filled, 0, out.size() - filled);
    if (!got) {
        recordError(got.error());
        return false;
    }
    if (filled < out.size()) {
        recordError(corruptError("split image piece " + piece.path + " ended at byte " +
                                 std::to_string(within + filled) + " while it was read"));
        return false;
    }
    return true;
}

// Each piece is reported as one allocated block of the first piece's size.
ContainerInfo FileReadSeekSplit::info() const {
    ContainerInfo out;
    out.kind = "split raw";
    out.virtualBytes = mappedBytes();
    out.blockBytes = pieces_.empty() ? 0 : pieces_.front().length;
    out.blockCount = pieces_.size();
    out.allocatedBlocks = pieces_.size();
    out.details = {{"pieces", std::to_string(pieces_.size())},
                   {"first piece", pieces_.empty() ? "" : pieces_.front().path},
                   {"last piece", pieces_.empty() ? "" : pieces_.back().path}};
    for (const auto& warning : warnings_) out.details.emplace_back("warning", warning);
    return out;
}
