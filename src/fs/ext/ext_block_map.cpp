// An ext inode's data as runs of blocks: through its extent tree or its block map of direct
// and indirect pointers, merged where contiguous, with damage in the map skipped and named.
#include <algorithm>
#include <unordered_set>

#include "common/byte_reader.h"
#include "fs/ext/ext2_class.h"

using prendle::Status;
namespace format = prendle::ext_format;

namespace {

// Merges contiguous pieces, clips them at the file's end and refuses blocks past the volume.
class RunSink {
public:
    // The sink keeps onRun only by reference, so it must not outlive the function forEachRun was
    // given.
    RunSink(uint64_t blockLimit, uint64_t volumeBlocks,
            const std::function<Status(const ext2Class::Run&)>& onRun)
        : blockLimit_(blockLimit), volumeBlocks_(volumeBlocks), onRun_(onRun) {}

    // A piece is first clipped to the file's end. For example, with blockLimit 10, logical 8 and
    // count 5, only 2 blocks are kept. A pending run (0, 100, 3) followed by add(3, 103, 2)
    // becomes one run of 5 blocks. Unwritten pieces are never merged with anything.
    void add(uint64_t logical, uint64_t physical, uint64_t count, bool unwritten) {
        if (!status.ok() || logical >= blockLimit_ || count == 0) return;
        count = std::min(count, blockLimit_ - logical);
        // The test subtracts rather than adds, so a huge physical plus count cannot overflow. A
        // rejected piece is dropped and named, and the walk goes on.
        if (physical >= volumeBlocks_ || count > volumeBlocks_ - physical) {
            problem("blocks " + std::to_string(physical) + " to " +
                    std::to_string(physical + count - 1) + " lie past the volume's " +
                    std::to_string(volumeBlocks_) + " blocks");
            return;
        }
        if (pending_.blockCount > 0 && !pending_.unwritten && !unwritten &&
            pending_.logicalBlock + pending_.blockCount == logical &&
            pending_.physicalBlock + pending_.blockCount == physical) {
            pending_.blockCount += count;
            return;
        }
        flush();
        pending_ = {logical, physical, count, unwritten};
    }
    // Once onRun fails, status keeps that error and every later piece is discarded.
    void flush() {
        if (pending_.blockCount > 0 && status.ok()) status = onRun_(pending_);
        pending_.blockCount = 0;
    }
    // Only the first damage found is reported; later problems are not recorded.
    void problem(std::string text) {
        if (problem_.empty()) problem_ = std::move(text);
    }
    // Walkers test this before each entry or pointer, so they stop as soon as onRun fails or the
    // file's end is reached.
    bool done(uint64_t logical) const { return !status.ok() || logical >= blockLimit_; }
    // This must be called once, after the walk, to deliver the last pending run. An error from
    // onRun takes precedence over map damage, which comes back as a corrupt error.
    Status result() {
        flush();
        if (!status.ok()) return status;
        if (!problem_.empty()) return prendle::corruptError(problem_);
        return {};
    }

    Status status;

private:
    uint64_t blockLimit_;
    uint64_t volumeBlocks_;
    const std::function<Status(const ext2Class::Run&)>& onRun_;
    ext2Class::Run pending_;
    std::string problem_;
};

}  // namespace

Status ext2Class::forEachRun(const format::Inode& inode, uint64_t blockLimit,
                             const std::function<Status(const Run&)>& onRun) const {
    const auto& sb = superblock_;
    const uint64_t blockSize = sb.blockSize;
    RunSink sink(blockLimit, sb.blockCount, onRun);
    // A sound map never names one index block twice; a repeat would loop or multiply.
    std::unordered_set<uint64_t> visited;
    // A map block is refused if it is 0, past the volume, already visited or unreadable. The
    // subtree under it is then skipped, but the rest of the map is still walked.
    auto readMapBlock = [&](uint64_t block, std::vector<uint8_t>& bytes) {
        if (block == 0 || block >= sb.blockCount) {
            sink.problem("map block " + std::to_string(block) + " lies outside the volume's " +
                         std::to_string(sb.blockCount) + " blocks");
            return false;
        }
        if (!visited.insert(block).second) {
            sink.problem("map block " + std::to_string(block) + " is used twice");
            return false;
        }
        bytes.resize(blockSize);
        if (!volumeView().readAt(block * blockSize, bytes)) {
            sink.problem("map block " + std::to_string(block) + " is unreadable");
            return false;
        }
        return true;
    };

    // The root node lies in the inode's block area, and its header gives the tree's depth. Passing
    // -1 accepts whatever depth the root declares.
    if ((inode.flags & format::kInodeExtents) != 0) {
        std::function<void(std::span<const uint8_t>, int)> walk = [&](std::span<const uint8_t> node,
                                                                      int expectedDepth) {
            format::ExtentHeader header;
            auto entries = format::decodeExtentNode(node, header);
            if (!entries) {
                sink.problem(entries.error().message);
                return;
            }
            // Each child must be exactly one level below its parent. This keeps the depth
            // shrinking, so a bad tree cannot recurse without end.
            if (expectedDepth >= 0 && header.depth != expectedDepth) {
                sink.problem("extent node of depth " + std::to_string(header.depth) +
                             " below one of depth " + std::to_string(expectedDepth + 1));
                return;
            }
            for (const format::ExtentEntry& entry : entries.value()) {
                if (sink.done(entry.logicalBlock)) break;
                if (header.depth == 0) {
                    sink.add(entry.logicalBlock, entry.physicalBlock, entry.blockCount,
                             entry.unwritten);
                    continue;
                }
                std::vector<uint8_t> child;
                if (readMapBlock(entry.physicalBlock, child)) walk(child, header.depth - 1);
            }
        };
        walk(inode.blockArea, -1);
        return sink.result();
    }

    // Block pointers: twelve direct, then single, double and triple indirect blocks.
    const uint64_t perBlock = blockSize / 4;
    // Each pointer in a level-n block covers perBlock^(n-1) logical blocks. With 4096-byte blocks,
    // perBlock is 1024, so one pointer in a double indirect block covers 1024 blocks.
    std::function<void(uint64_t, int, uint64_t)> indirect = [&](uint64_t block, int level,
                                                                uint64_t firstLogical) {
        std::vector<uint8_t> pointers;
        if (!readMapBlock(block, pointers)) return;
        uint64_t span = 1;
        for (int i = 1; i < level; ++i) span *= perBlock;
        for (uint64_t i = 0; i < perBlock; ++i) {
            const uint64_t logical = firstLogical + i * span;
            if (sink.done(logical)) return;
            const uint32_t pointer = prendle::le32At(pointers, i * 4);
            if (pointer == 0) continue;  // a hole
            if (level == 1)
                sink.add(logical, pointer, 1, false);
            else
                indirect(pointer, level - 1, logical);
        }
    };
    uint64_t logical = 0;
    for (int i = 0; i < 12 && !sink.done(logical); ++i, ++logical) {
        const uint32_t pointer = prendle::le32At(inode.blockArea, i * 4);
        if (pointer != 0) sink.add(logical, pointer, 1, false);
    }
    uint64_t span = perBlock;
    // With perBlock 1024, the single indirect block maps logical blocks 12 to 1035 and the double
    // indirect block starts at 1036. The triple indirect block starts at 1036 + 1048576 = 1049612.
    for (int level = 1; level <= 3 && !sink.done(logical); ++level) {
        const uint32_t pointer = prendle::le32At(inode.blockArea, (11 + level) * 4);
        if (pointer != 0) indirect(pointer, level, logical);
        // Logical advances even when a pointer is 0, so a missing indirect block leaves a hole
        // across its whole span.
        logical += span;
        span *= perBlock;
    }
    return sink.result();
}

