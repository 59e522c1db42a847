// A thin pool's metadata and a thin LV's bytes. The metadata LV holds 4 KiB blocks: a
// superblock, space maps (not read here), a two-level B-tree mapping each thin device to a
// B-tree of (virtual block -> data block, time), and a details tree (device -> mapped block
// count, transaction, times). A thin LV reads each mapped block from the pool's data LV and
// zeros elsewhere. Tests use metadata written by thin_restore and checked with thin_dump.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/byte_source.h"

namespace prendle::lvm2 {

inline constexpr uint64_t kThinBlockBytes = 4096;
// Trees of 4 KiB nodes hold over 100 keys each: 8 levels would map more than any pool holds.
inline constexpr int kMaxThinTreeDepth = 8;
// Runs of consecutive blocks kept for one thin device (24 bytes each, about 384 MiB).
inline constexpr uint64_t kMaxThinRuns = 16ull << 20;
// A metadata device is at most 16 GiB: a bound on the nodes one walk may visit.
inline constexpr uint64_t kMaxThinMetadataBlocks = (16ull << 30) / kThinBlockBytes;

struct ThinSuperblock {
    uint64_t transactionId = 0;
    uint32_t time = 0;
    uint64_t mappingRoot = 0;
    uint64_t detailsRoot = 0;
    uint32_t dataBlockSectors = 0;
    uint64_t metadataBlocks = 0;
};

// Checksum (CRC-32C of bytes 4..4095) at 0, its block number at 8, magic 27022010 at 32,
// version at 40, time at 44, transaction at 48, the mapping and details roots at 320 and 328,
// the data block size in sectors at 336, the metadata block count at 344.
Result<ThinSuperblock> decodeThinSuperblock(std::span<const uint8_t> block);

// One B-tree node: flags (1 internal, 2 leaf) at 4, its block at 8, entry count, maximum
// entries and value size at 16, 20, 24; keys from 32, the values after max-entries keys.
struct ThinNode {
    bool internal = false;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> values;  // the first 8 bytes of each value
    std::vector<std::span<const uint8_t>> valueBytes;  // within the block decoded
};
Result<ThinNode> decodeThinNode(std::span<const uint8_t> block, uint64_t blockNumber,
                                uint32_t leafValueBytes);

// Consecutive virtual blocks mapped to consecutive data blocks.
struct ThinRun {
    uint64_t virtualBlock = 0;
    uint64_t dataBlock = 0;
    uint64_t length = 0;
};

struct ThinDevice {
    std::vector<ThinRun> runs;  // sorted by virtual block, not overlapping
    uint64_t mappedBlocks = 0;  // read from the mapping tree
    uint64_t detailsMappedBlocks = 0;
    uint64_t blockBytes = 0;
    std::vector<std::string> warnings;
};

// The mappings of one device below virtualBlocks, each checked against dataBlocks.
Result<ThinDevice> readThinDevice(const ByteSource& metadata, uint64_t deviceId,
                                  uint64_t virtualBlocks, uint64_t dataBlocks);

class ThinSource final : public ByteSource {
public:
    static Result<std::shared_ptr<const ThinSource>> make(SourcePtr data, uint64_t blockBytes,
                                                          std::vector<ThinRun> runs,
                                                          uint64_t size, std::string name);
    uint64_t size() const override { return size_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const override;
    std::string describe() const override { return name_; }
    size_t runCount() const { return runs_.size(); }

    ThinSource(SourcePtr data, uint64_t blockBytes, std::vector<ThinRun> runs, uint64_t size,
               std::string name, int depth);

private:
    SourcePtr data_;
    uint64_t blockBytes_;
    std::vector<ThinRun> runs_;
    uint64_t size_;
    std::string name_;
};

}  // namespace prendle::lvm2
