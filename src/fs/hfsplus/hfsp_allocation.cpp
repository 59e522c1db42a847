// Which allocation blocks of an HFS+ volume are free, from the allocation file (its extents
// in the volume header and the extents-overflow file): what a carve of free space reads.
#include <algorithm>

#include "common/checked.h"
#include "fs/hfsplus/hfsp.h"

using namespace prendle;
using fs::FreeRanges;
using fs::FreeSpace;

namespace {
constexpr uint32_t kAllocationFileId = 6;
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
}  // namespace

FreeSpace HFSP::unallocatedRanges() const {
    if (!headerValid || blockSize == 0 || entries_.empty())
        return FreeSpace::unknown("the volume header was not read");
    const ResolvedFork fork =
        resolveFork(kAllocationFileId, hfs_format::kDataFork, volumeHeader.allocationFile);
    if (!fork.problem.empty()) return FreeSpace::unknown("the allocation file: " + fork.problem);
    uint64_t forkBlocks = 0;
    for (const HfsExtent& extent : fork.extents) forkBlocks += extent.blockCount;
    const uint64_t blocks = volumeBytes() / blockSize;
    // Blocks the file does not reach (cut short, or a logical size too small) count as held.
    const uint64_t bitmapBytes = std::min({volumeHeader.allocationFile.logicalSize,
                                           forkBlocks * blockSize, divideRoundingUp(blocks, 8)});
    if (bitmapBytes == 0) return FreeSpace::unknown("the allocation file is empty");

    FreeRanges free;
    std::vector<uint8_t> bytes;
    const uint64_t headerBlock = hfs_format::kVolumeHeaderOffset / blockSize;
    const uint64_t ownBlock = fork.extents.empty() ? headerBlock : fork.extents.front().startBlock;
    bool headerHeld = false, ownHeld = false;
    const auto held = [&](uint64_t block, uint64_t firstByte) {
        const uint64_t at = block / 8;
        if (at < firstByte || at >= firstByte + bytes.size()) return std::optional<bool>();
        return std::optional<bool>(((bytes[static_cast<size_t>(at - firstByte)] >> (7 - block % 8)) & 1) != 0);
    };
    for (uint64_t done = 0; done < bitmapBytes;) {
        const uint64_t n = std::min(kPieceBytes, bitmapBytes - done);
        bytes.resize(static_cast<size_t>(n));
        if (!readFork(fork.extents, done, bytes))
            return FreeSpace::unknown("the allocation file could not be read at byte " +
                                      std::to_string(done));
        if (auto h = held(headerBlock, done)) headerHeld = *h;
        if (auto h = held(ownBlock, done)) ownHeld = *h;
        free.addClearBits(bytes, std::min<uint64_t>(n * 8, blocks - done * 8), true, done * 8, 0,
                          blockSize);
        done += n;
    }
    // A bitmap of zeros would call every block free; the header's block and the allocation
    // file's own are always held.
    if (!headerHeld) return FreeSpace::unknown("the allocation file marks the volume header's block free");
    if (!ownHeld) return FreeSpace::unknown("the allocation file marks its own first block free");
    return FreeSpace::from(free, "the allocation file", volumeBytes());
}
