/*
 * Shared helpers for every parser: mode names, the capped warning list and summary text, id runs
 * for folders stored as consecutive rows, writing a file from its DataLayout through readVolume,
 * gathering free ranges, and adding Linux stored names. Free space flows from add or addClearBits
 * into FreeRanges, which merges in-order neighbours as they arrive. take() then sorts and merges
 * once, and FreeSpace::from trims the result to the volume's end, or reports unknown after an
 * overflow.
 */
#include "fs/common/file_system.h"

#include <algorithm>

#include "common/checked.h"
#include "common/linux_names.h"
#include "common/page_buffer.h"

namespace prendle::fs {

const char* parseModeName(ParseMode mode) {
    switch (mode) {
        case ParseMode::Standard:
            return "standard";
        case ParseMode::Advanced:
            return "advanced";
        case ParseMode::Deep:
            return "deep";
    }
    // Reached only by a value outside the enum, such as one cast from a stored integer.
    return "standard";
}

void ParseSummary::warn(std::string warning) {
    // Past kMaxWarnings only the count grows, so text() still reports every warning.
    if (warnings.size() < kMaxWarnings)
        warnings.push_back(std::move(warning));
    else
        ++moreWarnings;
}

std::string ParseSummary::text() const {
    std::string out = std::to_string(entryCount) + " entries";
    if (deletedCount > 0) out += " (" + std::to_string(deletedCount) + " deleted)";
    if (stopped) out += ", stopped";
    const uint64_t warningCount = warnings.size() + moreWarnings;
    if (warningCount > 0)
        out += ", " + std::to_string(warningCount) + (warningCount == 1 ? " warning" : " warnings");
    return out;
}

std::vector<EntryId> consecutiveIds(uint64_t first, uint64_t count, uint64_t tableSize) {
    std::vector<EntryId> out;
    // Taking min against tableSize - first keeps end within the table without first + count
    // overflowing. Example: first 10, count 1000 and tableSize 50 give ids 10..49.
    if (first >= tableSize) return out;
    const uint64_t end = first + std::min(count, tableSize - first);
    out.reserve(static_cast<size_t>(end - first));
    for (uint64_t id = first; id < end; ++id) out.push_back(id);
    return out;
}

Status writeLayout(const FileSystem& fileSystem, const DataLayout& layout, const FileHandle& out,
                   Progress& progress) {
    constexpr uint64_t kPiece = 1024 * 1024;
    if (auto wrote = out.writeAt(0, layout.inlineBytes); !wrote) return wrote;
    uint64_t position = layout.inlineBytes.size();
    uint64_t writtenEnd = position;
    uint64_t stored = 0;
    // The buffer is sized to the largest stored piece. When every piece is a hole, stored is 0 and
    // nothing is ever read.
    for (const DataPiece& piece : layout.pieces)
        if (piece.volumeOffset != kHole) stored = std::max(stored, piece.length);
    // No bigger than the file: a save of many small files must not clear 1 MiB each.
    PageBuffer buffer(static_cast<size_t>(std::min(kPiece, stored)));
    std::optional<Error> failure;
    for (const DataPiece& piece : layout.pieces) {
        // A hole is skipped without a write, but position still moves past it, so later pieces
        // land at their own file offsets.
        for (uint64_t done = 0; piece.volumeOffset != kHole && done < piece.length;) {
            // Progress is polled before each chunk of up to 1 MiB, so a stop is seen within one
            // chunk.
            if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
            std::span<uint8_t> chunk =
                buffer.bytes().first(static_cast<size_t>(std::min(kPiece, piece.length - done)));
            // An unreadable piece leaves zeros; the rest of the file is still written.
            if (Status read = fileSystem.readVolume(piece.volumeOffset + done, chunk); !read) {
                // Only the first read error is kept, and it is returned only after the whole file
                // has been written.
                if (!failure) failure = read.error();
                std::fill(chunk.begin(), chunk.end(), 0);
            }
            if (auto wrote = out.writeAt(position + done, chunk); !wrote) return wrote;
            done += chunk.size();
            // Example: size 10 MiB with a 4 MiB piece and then a 6 MiB hole. writtenEnd stays at 4
            // MiB, so truncate sets the length to 10 MiB.
            writtenEnd = position + done;
        }
        position += piece.length;
    }
    // Holes at the end are not written; the length says where the file ends.
    if (writtenEnd != layout.size)
        if (auto sized = out.truncate(layout.size); !sized) return sized;
    // A failed write or a stop returns earlier, so reaching this line means every write succeeded.
    if (failure) return *failure;
    return {};
}

}  // namespace prendle::fs

namespace prendle::fs {

bool FreeRanges::add(uint64_t offset, uint64_t length) {
    // Once the bound has passed, every add fails. A zero length adds nothing and still succeeds.
    if (overflowed_) return false;
    if (length == 0) return true;
    // An end past 2^64 is clamped to UINT64_MAX rather than wrapping.
    const uint64_t end = checkedAdd(offset, length).value_or(UINT64_MAX);
    if (!ranges_.empty()) {
        ByteRange& last = ranges_.back();
        const uint64_t lastEnd = last.offset + last.length;
        // Only the last range is merged here. Example: last {100,50} with add(150,20) becomes
        // {100,70}. A range starting before last.offset is left for take() to sort and merge.
        if (offset >= last.offset && offset <= lastEnd) {
            last.length = std::max(lastEnd, end) - last.offset;
            return true;
        }
        if (offset < last.offset) sorted_ = false;
    }
    if (ranges_.size() >= kMaxRanges) {
        // Past the bound the ranges are dropped entirely, because the answer has become unknown.
        overflowed_ = true;
        ranges_.clear();
        ranges_.shrink_to_fit();
        return false;
    }
    ranges_.push_back({offset, end - offset});
    return true;
}

bool FreeRanges::addClearBits(std::span<const uint8_t> bits, uint64_t bitCount,
                              bool mostSignificantFirst, uint64_t firstUnit, uint64_t base,
                              uint64_t unitBytes) {
    // bitCount is clipped to the bits the span actually holds.
    bitCount = std::min<uint64_t>(bitCount, uint64_t{bits.size()} * 8);
    uint64_t runStart = 0;
    bool inRun = false;
    // Example: with firstUnit 0, base 4096 and unitBytes 512, clear bits 2..4 flush as add(5120,
    // 1536).
    const auto flush = [&](uint64_t endBit) {
        inRun = false;
        return add(base + (firstUnit + runStart) * unitBytes, (endBit - runStart) * unitBytes);
    };
    for (uint64_t bit = 0; bit < bitCount;) {
        const uint8_t byte = bits[static_cast<size_t>(bit / 8)];
        // Whole bytes of one kind are the common case: step over them at once.
        if (bit % 8 == 0 && bit + 8 <= bitCount && (byte == 0xFF || byte == 0x00)) {
            if (byte == 0xFF && inRun && !flush(bit)) return false;
            if (byte == 0x00 && !inRun) {
                inRun = true;
                runStart = bit;
            }
            bit += 8;
            continue;
        }
        // With mostSignificantFirst, bit 0 of a byte is 0x80; otherwise it is 0x01.
        const unsigned shift = mostSignificantFirst ? 7 - bit % 8 : bit % 8;
        const bool held = ((byte >> shift) & 1) != 0;
        if (held && inRun && !flush(bit)) return false;
        if (!held && !inRun) {
            inRun = true;
            runStart = bit;
        }
        ++bit;
    }
    // A run still open at the end is flushed up to bitCount.
    if (inRun) return flush(bitCount);
    return !overflowed_;
}

std::vector<ByteRange> FreeRanges::take() {
    // The collector is left empty and sorted; overflowed_ is kept.
    std::vector<ByteRange> out = std::move(ranges_);
    ranges_.clear();
    // In-order adds never overlap once add has merged them, so the sort is skipped.
    if (!sorted_) {
        std::sort(out.begin(), out.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
        std::vector<ByteRange> merged;
        for (const ByteRange& r : out) {
            // Touching or overlapping ranges merge: {0,10} and {10,5} become {0,15}, and {0,10}
            // and {5,2} stay {0,10}.
            if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
                ByteRange& last = merged.back();
                last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
            } else {
                merged.push_back(r);
            }
        }
        out = std::move(merged);
    }
    sorted_ = true;
    return out;
}

FreeSpace FreeSpace::from(FreeRanges& collected, std::string_view record, uint64_t volumeEnd) {
    if (collected.overflowed())
        return unknown(std::string(record) + " frees more than " +
                       std::to_string(FreeRanges::kMaxRanges) + " separate ranges");
    std::vector<ByteRange> ranges = collected.take();
    while (!ranges.empty() && ranges.back().offset >= volumeEnd) ranges.pop_back();
    if (!ranges.empty() && ranges.back().length > volumeEnd - ranges.back().offset)
        ranges.back().length = volumeEnd - ranges.back().offset;
    return {std::move(ranges), {}};
}

}  // namespace prendle::fs

namespace prendle::fs {

Status FileSystem::readVolume(uint64_t offset, std::span<uint8_t> bytes) const {
    // A file system opened without a view gives no layouts to read, so every readVolume call fails
    // here.
    if (!volumeView_)
        return Error{ErrorKind::Unsupported, "this file system reads only through extract"};
    return volumeView_.read(offset, bytes);
}

std::optional<NameRef> addStoredName(NameArena& names, std::string_view raw,
                                     ParseSummary& summary) {
    // full() is set by the first name that passes the bound, so wasFull makes the warning appear
    // exactly once. That name and every later one yield nullopt.
    const bool wasFull = names.full();
    const NameRef name = names.addWith([raw](std::string& bytes) { appendNameText(bytes, raw); });
    if (!names.full()) return name;
    if (!wasFull) summary.warn("names fill 4 GiB; the rest are not kept");
    return std::nullopt;
}

}  // namespace prendle::fs
