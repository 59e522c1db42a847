// Which blocks of an ext2/3/4 volume are free, from each group's block bitmap: what a carve
// of free space reads. Groups whose bitmap was never written (BLOCK_UNINIT) are free but
// for the superblock and descriptor copies they hold and any group's bitmaps and inode
// table placed in them, as the kernel builds such a bitmap when it first needs it.
#include <algorithm>

#include "common/checked.h"
#include "fs/ext/ext2_class.h"

using prendle::divideRoundingUp;
using prendle::fs::FreeRanges;
using prendle::fs::FreeSpace;
namespace format = prendle::ext_format;

namespace {

bool bitSet(const std::vector<uint8_t>& bits, uint64_t bit) {
    return bit / 8 < bits.size() && ((bits[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) != 0;
}

}  // namespace

FreeSpace ext2Class::unallocatedRanges() const {
    const auto& sb = superblock_;
    if (sb.blockSize == 0 || sb.groupCount == 0 || groupDescriptors.size() != sb.groupCount)
        return FreeSpace::unknown("the volume was not parsed");
    if ((sb.featureRoCompat & format::kRoCompatBigalloc) != 0)
        return FreeSpace::unknown("the block bitmaps count clusters of several blocks (bigalloc)");
    const uint64_t blockSize = sb.blockSize;
    const auto volumeEnd = prendle::checkedMul(sb.blockCount, blockSize);
    if (!volumeEnd || sb.blocksPerGroup == 0)
        return FreeSpace::unknown("the superblock's block count is out of range");

    const bool uninitHonoured = sb.groupChecksums();
    const bool metaGroups = (sb.featureIncompat & format::kIncompatMetaGroups) != 0;
    const uint64_t perBlock = blockSize / sb.descriptorBytes;
    const uint64_t tableBlocks =
        divideRoundingUp(uint64_t{sb.groupCount} * sb.descriptorBytes, blockSize);
    const uint64_t inodeTableBlocks =
        divideRoundingUp(uint64_t{sb.inodesPerGroup} * sb.inodeSize, blockSize);

    // Every group's bitmaps and inode table, by first block: with flex_bg they lie in
    // other groups, which may be ones whose bitmap was never written.
    std::vector<std::pair<uint64_t, uint64_t>> metadata;  // [first, end)
    if (uninitHonoured) {
        metadata.reserve(groupDescriptors.size() * 3);
        for (const format::GroupDescriptor& gd : groupDescriptors) {
            metadata.emplace_back(gd.blockBitmapBlock, gd.blockBitmapBlock + 1);
            metadata.emplace_back(gd.inodeBitmapBlock, gd.inodeBitmapBlock + 1);
            metadata.emplace_back(gd.inodeTableBlock,
                                  prendle::checkedAdd(gd.inodeTableBlock, inodeTableBlocks)
                                      .value_or(UINT64_MAX));
        }
        std::sort(metadata.begin(), metadata.end());
    }

    // Bitmaps are read a window of blocks at a time: flex_bg keeps them side by side.
    constexpr uint64_t kWindowBlocks = 64;
    std::vector<uint8_t> window;
    uint64_t windowFirst = 0, windowBlocks = 0;
    std::vector<uint8_t> bits(static_cast<size_t>(blockSize));

    FreeRanges free;
    for (uint64_t group = 0; group < sb.groupCount; ++group) {
        const uint64_t first = uint64_t{sb.firstDataBlock} + group * sb.blocksPerGroup;
        if (first >= sb.blockCount) break;
        const uint64_t count = std::min<uint64_t>(sb.blocksPerGroup, sb.blockCount - first);
        const format::GroupDescriptor& gd = groupDescriptors[group];
        const std::string where = "group " + std::to_string(group);

        if (uninitHonoured && (gd.flags & format::kGroupBlocksUninitialised) != 0) {
            std::fill(bits.begin(), bits.end(), 0);
            const auto hold = [&](uint64_t from, uint64_t end) {
                from = std::max(from, first);
                end = std::min(end, first + count);
                for (uint64_t block = from; block < end; ++block)
                    bits[static_cast<size_t>((block - first) / 8)] |=
                        static_cast<uint8_t>(1u << ((block - first) % 8));
            };
            uint64_t next = first;
            if (format::groupHasSuperblock(sb, group)) {
                hold(first, first + 1);
                next = first + 1;
                const uint64_t copied = metaGroups ? sb.firstMetaGroup : tableBlocks;
                if (!metaGroups || group < uint64_t{sb.firstMetaGroup} * perBlock)
                    hold(next, next + copied + sb.reservedGdtBlocks);
            }
            // With meta_bg a meta group's descriptor block sits in its first, second and
            // last groups.
            if (metaGroups && perBlock > 0 && group / perBlock >= sb.firstMetaGroup) {
                const uint64_t inMeta = group % perBlock;
                if (inMeta == 0 || inMeta == 1 || inMeta == perBlock - 1) hold(next, next + 1);
            }
            const uint64_t end = first + count;
            auto it = std::lower_bound(metadata.begin(), metadata.end(),
                                       std::pair<uint64_t, uint64_t>(
                                           first > inodeTableBlocks ? first - inodeTableBlocks : 0, 0));
            for (; it != metadata.end() && it->first < end; ++it)
                if (it->second > first) hold(it->first, it->second);
            free.addClearBits(bits, count, false, first, 0, blockSize);
            continue;
        }

        const uint64_t block = gd.blockBitmapBlock;
        if (block == 0 || block >= sb.blockCount)
            return FreeSpace::unknown(where + "'s block bitmap at block " + std::to_string(block) +
                                      " lies outside the volume");
        if (block < windowFirst || block >= windowFirst + windowBlocks) {
            windowFirst = block;
            windowBlocks = std::min(kWindowBlocks, sb.blockCount - block);
            window.resize(static_cast<size_t>(windowBlocks * blockSize));
            if (!volumeView().readAt(block * blockSize, window)) {
                windowBlocks = 1;  // the window may run past the image's end: the block alone
                window.resize(static_cast<size_t>(blockSize));
                if (!volumeView().readAt(block * blockSize, window)) {
                    windowBlocks = 0;
                    return FreeSpace::unknown(where + "'s block bitmap at block " +
                                              std::to_string(block) + " is unreadable");
                }
            }
        }
        const size_t at = static_cast<size_t>((block - windowFirst) * blockSize);
        std::copy(window.begin() + static_cast<ptrdiff_t>(at),
                  window.begin() + static_cast<ptrdiff_t>(at + blockSize), bits.begin());
        // A bitmap of zeros would call the group free; the blocks it must hold say it is not.
        if (group == 0 && !bitSet(bits, 0))
            return FreeSpace::unknown("group 0's block bitmap marks the superblock's block free");
        if (block >= first && block < first + count && !bitSet(bits, block - first))
            return FreeSpace::unknown(where + "'s block bitmap marks its own block free");
        free.addClearBits(bits, count, false, first, 0, blockSize);
    }
    return FreeSpace::from(free, "the block bitmaps", std::min(*volumeEnd, volumeView().length));
}
