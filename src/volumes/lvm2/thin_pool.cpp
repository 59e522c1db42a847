/*
 * Reads a thin pool's metadata B-trees and serves a thin volume's bytes from the runs they map.
 * readThinDevice decodes the superblock at block 0 and looks the device up in the details tree and
 * in the mapping tree through TreeReader. MappingWalk then visits the device's mapping tree depth
 * first, checking order and ranges, and merges consecutive mappings into runs of virtual block,
 * data block and length. ThinSource::make checks those runs against the volume and data sizes; its
 * readAt binary-searches them, reading mapped blocks from the data source and zero-filling the
 * rest.
 */
#include "volumes/lvm2/thin_pool.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::lvm2 {

namespace {

constexpr uint64_t kThinMagic = 27022010;
// Each kind of block seeds its checksum differently, so a node is never taken for a superblock.
constexpr uint32_t kSuperblockXor = 160774;
constexpr uint32_t kNodeXor = 121107;
// Node flag values; decodeThinNode refuses any other flag.
constexpr uint32_t kInternalNode = 1;
constexpr uint32_t kLeafNode = 2;
// Keys start right after this header and values after every key slot.
constexpr size_t kNodeHeaderBytes = 32;
// Details values are checked for this size, but only their first 8 bytes, the mapped block count,
// are read.
constexpr uint32_t kDetailsValueBytes = 24;
constexpr uint32_t kMappingValueBytes = 8;

// Reads one little-endian 64-bit value at a computed offset, for fields the decoders locate
// instead of reading in sequence.
uint64_t le64At(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader reader(bytes);
    reader.seek(offset);
    return reader.le64();
}

// Built once, on first use, from the reflected CRC-32C polynomial 0x82F63B78.
const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0x82F63B78 : 0);
            t[i] = value;
        }
        return t;
    }();
    return table;
}

// CRC-32C from an all-ones seed without the final inversion, then the block kind's xor.
uint32_t blockChecksum(std::span<const uint8_t> block, uint32_t kindXor) {
    const auto& table = crcTable();
    uint32_t crc = 0xFFFFFFFF;
    // The first 4 bytes hold the stored checksum, so the sum covers byte 4 to the block's end.
    for (uint8_t byte : block.subspan(4)) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ kindXor;
}

// A walk through the metadata LV: nodes read once each, blocks checked against its size.
class TreeReader {
public:
    // blocks_ counts whole blocks of the metadata LV, capped by kMaxThinMetadataBlocks; it bounds
    // node numbers and sizes MappingWalk's visited set.
    explicit TreeReader(const ByteSource& metadata)
        : metadata_(metadata),
          blocks_(std::min(metadata.size() / kThinBlockBytes, kMaxThinMetadataBlocks)),
          block_(kThinBlockBytes) {}

    uint64_t blocks() const { return blocks_; }

    // Every node is decoded from the one buffer block_, which the next call overwrites; lookup
    // copies a found value before returning.
    Result<ThinNode> node(uint64_t number, uint32_t leafValueBytes) {
        // Block 0 is the superblock, so it is never a node.
        if (number == 0 || number >= blocks_)
            return corruptError("thin metadata node " + std::to_string(number) +
                                " lies outside the " + std::to_string(blocks_) + " blocks");
        if (Status read = metadata_.readAt(number * kThinBlockBytes, block_); !read)
            return read.error();
        return decodeThinNode(block_, number, leafValueBytes);
    }

    // The value under key, descending from root; nullopt when the tree does not hold it.
    Result<std::optional<std::vector<uint8_t>>> lookup(uint64_t root, uint64_t key,
                                                       uint32_t leafValueBytes) {
        uint64_t at = root;
        // The depth bound also ends a walk whose nodes point at each other in a loop.
        for (int depth = 0; depth < kMaxThinTreeDepth; ++depth) {
            auto found = node(at, leafValueBytes);
            if (!found) return found.error();
            const ThinNode& n = found.value();
            // upper_bound gives the first key above key, so the entry before it is the last key
            // not above it: keys 0, 100, 200 and key 150 pick the entry with key 100.
            auto after = std::upper_bound(n.keys.begin(), n.keys.end(), key);
            if (!n.internal) {
                // A leaf needs an exact match; a missing key gives an empty optional, not an
                // error.
                if (after == n.keys.begin() || *(after - 1) != key)
                    return std::optional<std::vector<uint8_t>>();
                const auto& bytes = n.valueBytes[static_cast<size_t>(after - n.keys.begin()) - 1];
                return std::optional<std::vector<uint8_t>>(
                    std::vector<uint8_t>(bytes.begin(), bytes.end()));
            }
            // A key below the node's first key lies in no subtree.
            if (after == n.keys.begin()) return std::optional<std::vector<uint8_t>>();
            at = n.values[static_cast<size_t>(after - n.keys.begin()) - 1];
        }
        return corruptError("thin metadata tree deeper than " +
                            std::to_string(kMaxThinTreeDepth) + " levels");
    }

private:
    const ByteSource& metadata_;
    uint64_t blocks_;
    std::vector<uint8_t> block_;
};

// Every mapping of one device's tree, in key order, into runs.
class MappingWalk {
public:
    // visited_ holds one flag per metadata block, for refusing a node seen twice.
    MappingWalk(TreeReader& reader, uint64_t virtualBlocks, uint64_t dataBlocks, ThinDevice& out)
        : reader_(reader), virtualBlocks_(virtualBlocks), dataBlocks_(dataBlocks), out_(out),
          visited_(reader.blocks(), false) {}

    // Depth first in key order, so leaf entries arrive in ascending virtual block, which take
    // relies on for its order check and run merging.
    Status walk(uint64_t block, int depth) {
        if (depth >= kMaxThinTreeDepth)
            return corruptError("thin mapping tree deeper than " +
                                std::to_string(kMaxThinTreeDepth) + " levels");
        // Blocks at or past visited_.size() are not marked; node() refuses them anyway.
        if (block < visited_.size()) {
            if (visited_[block])
                return corruptError("thin mapping tree reaches node " + std::to_string(block) +
                                    " twice");
            visited_[block] = true;
        }
        auto found = reader_.node(block, kMappingValueBytes);
        if (!found) return found.error();
        const ThinNode n = std::move(found.value());
        // done_ stops this loop and every outer level once a mapping passes the volume's end.
        for (size_t i = 0; i < n.keys.size() && !done_; ++i) {
            if (n.internal) {
                // An internal node's values are its children's block numbers.
                if (Status inner = walk(n.values[i], depth + 1); !inner) return inner;
                continue;
            }
            if (Status taken = take(n.keys[i], n.values[i]); !taken) return taken;
        }
        return {};
    }

private:
    Status take(uint64_t virtualBlock, uint64_t value) {
        // Virtual blocks must rise strictly across all leaves; any_ lets block 0 be the first
        // mapping.
        if (any_ && virtualBlock <= last_)
            return corruptError("thin mapping of block " + std::to_string(virtualBlock) +
                                " out of order");
        any_ = true;
        last_ = virtualBlock;
        if (virtualBlock >= virtualBlocks_) {
            // The LV ends before its device's last mapping: the rest is not part of it.
            out_.warnings.push_back("mappings past the volume's " +
                                    std::to_string(virtualBlocks_) + " blocks are not read");
            done_ = true;
            return {};
        }
        // Example: value 83886083, that is 5 << 24 plus time 3, maps to data block 5.
        const uint64_t dataBlock = value >> 24;  // the low 24 bits hold the time
        if (dataBlock >= dataBlocks_)
            return corruptError("thin block " + std::to_string(virtualBlock) +
                                " maps to data block " + std::to_string(dataBlock) +
                                " of a pool of " + std::to_string(dataBlocks_));
        // Counts each mapping, for the later comparison with the details tree's count.
        ++out_.mappedBlocks;
        auto& runs = out_.runs;
        // Extends the last run when both sides continue it: run (10, 50, 2) followed by block 12
        // to 52 becomes (10, 50, 3).
        if (!runs.empty() && runs.back().virtualBlock + runs.back().length == virtualBlock &&
            runs.back().dataBlock + runs.back().length == dataBlock) {
            ++runs.back().length;
            return {};
        }
        // The cap applies only to new runs, since merging adds none.
        if (runs.size() >= kMaxThinRuns)
            return corruptError("thin device maps more than " + std::to_string(kMaxThinRuns) +
                                " runs of blocks");
        runs.push_back({virtualBlock, dataBlock, 1});
        return {};
    }

    TreeReader& reader_;
    uint64_t virtualBlocks_;
    uint64_t dataBlocks_;
    ThinDevice& out_;
    std::vector<bool> visited_;
    // The last virtual block taken, meaningful only once any_ is set.
    uint64_t last_ = 0;
    bool any_ = false;
    bool done_ = false;
};

}  // namespace

// Every field is read before any check; the magic is tested before the checksum, so a block that
// is no superblock is reported as such.
Result<ThinSuperblock> decodeThinSuperblock(std::span<const uint8_t> block) {
    if (block.size() != kThinBlockBytes)
        return corruptError("thin superblock of " + std::to_string(block.size()) + " bytes");
    ByteReader reader(block);
    const uint32_t checksum = reader.le32();
    reader.seek(8);
    const uint64_t number = reader.le64();
    reader.seek(32);
    const uint64_t magic = reader.le64();
    const uint32_t version = reader.le32();
    ThinSuperblock sb;
    sb.time = reader.le32();
    sb.transactionId = reader.le64();
    // From byte 320: the mapping and details tree roots, the data block size, the metadata block
    // size and count.
    reader.seek(320);
    sb.mappingRoot = reader.le64();
    sb.detailsRoot = reader.le64();
    sb.dataBlockSectors = reader.le32();
    const uint32_t metadataBlockSectors = reader.le32();
    sb.metadataBlocks = reader.le64();
    if (magic != kThinMagic) return corruptError("no thin pool superblock (magic)");
    if (const uint32_t computed = blockChecksum(block, kSuperblockXor); computed != checksum)
        return corruptError("thin pool superblock checksum " + std::to_string(checksum) +
                            ", computed " + std::to_string(computed));
    // The superblock must name its own block, which is 0.
    if (number != 0) return corruptError("thin pool superblock says it lies at block " +
                                         std::to_string(number));
    if (version < 1 || version > 2)
        return unsupportedError("thin pool metadata version " + std::to_string(version));
    // TreeReader reads nodes of kThinBlockBytes, so metadata blocks of any other size are refused.
    if (metadataBlockSectors != kThinBlockBytes / 512)
        return unsupportedError("thin pool metadata blocks of " +
                                std::to_string(metadataBlockSectors) + " sectors");
    // The kernel takes data blocks of 64 KiB to 1 GiB in steps of 64 KiB.
    if (sb.dataBlockSectors < 128 || sb.dataBlockSectors > (1u << 21) ||
        sb.dataBlockSectors % 128 != 0)
        return corruptError("thin pool data blocks of " + std::to_string(sb.dataBlockSectors) +
                            " sectors");
    return sb;
}

// The header holds checksum, flags, block number, entry count, capacity and value size; key slots
// follow at 32, then the value slots.
Result<ThinNode> decodeThinNode(std::span<const uint8_t> block, uint64_t blockNumber,
                                uint32_t leafValueBytes) {
    const std::string which = "thin metadata node " + std::to_string(blockNumber);
    if (block.size() != kThinBlockBytes) return corruptError(which + ": not a whole block");
    ByteReader reader(block);
    const uint32_t checksum = reader.le32();
    const uint32_t flags = reader.le32();
    const uint64_t number = reader.le64();
    const uint32_t count = reader.le32();
    const uint32_t maxEntries = reader.le32();
    const uint32_t valueBytes = reader.le32();
    if (const uint32_t computed = blockChecksum(block, kNodeXor); computed != checksum)
        return corruptError(which + ": checksum " + std::to_string(checksum) + ", computed " +
                            std::to_string(computed));
    if (number != blockNumber)
        return corruptError(which + ": it says it lies at block " + std::to_string(number));
    ThinNode node;
    if (flags == kInternalNode)
        node.internal = true;
    else if (flags != kLeafNode)
        return corruptError(which + ": flags " + std::to_string(flags));
    // Internal values are 8-byte child block numbers; leaves carry the caller's value size.
    const uint32_t wantValueBytes = node.internal ? 8 : leafValueBytes;
    if (valueBytes != wantValueBytes)
        return corruptError(which + ": values of " + std::to_string(valueBytes) +
                            " bytes, not " + std::to_string(wantValueBytes));
    // Capacity must fit the block: if blocks were 4096 bytes with 8-byte values, (4096 - 32) / 16
    // gives at most 254 entries.
    if (count > maxEntries ||
        maxEntries > (kThinBlockBytes - kNodeHeaderBytes) / (8 + uint64_t{valueBytes}))
        return corruptError(which + ": " + std::to_string(count) + " entries of at most " +
                            std::to_string(maxEntries));
    // Values start after all maxEntries key slots, not after count, so their place depends on the
    // node's capacity.
    const size_t valuesAt = kNodeHeaderBytes + size_t{maxEntries} * 8;
    node.keys.reserve(count);
    node.values.reserve(count);
    node.valueBytes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t key = le64At(block, kNodeHeaderBytes + size_t{i} * 8);
        // Keys must rise strictly, which lookup's upper_bound and MappingWalk's order check depend
        // on.
        if (!node.keys.empty() && key <= node.keys.back())
            return corruptError(which + ": keys out of order at entry " + std::to_string(i));
        node.keys.push_back(key);
        const auto bytes = block.subspan(valuesAt + size_t{i} * valueBytes, valueBytes);
        // Each value's first 8 bytes also go into values, a child number for internal nodes or a
        // mapping for leaves.
        node.values.push_back(le64At(bytes, 0));
        node.valueBytes.push_back(bytes);
    }
    // An empty internal node would leave lookup and the walk no subtree to follow.
    if (node.internal && count == 0) return corruptError(which + ": an internal node of no entries");
    return node;
}

Result<ThinDevice> readThinDevice(const ByteSource& metadata, uint64_t deviceId,
                                  uint64_t virtualBlocks, uint64_t dataBlocks) {
    std::vector<uint8_t> block(kThinBlockBytes);
    // Checked before reading, so a metadata LV smaller than one block gives this error rather than
    // a read error.
    if (metadata.size() < kThinBlockBytes) return corruptError("thin pool metadata is empty");
    if (Status read = metadata.readAt(0, block); !read) return read.error();
    auto sb = decodeThinSuperblock(block);
    if (!sb) return sb.error();
    ThinDevice out;
    // Example: 128 sectors give 65536-byte data blocks.
    out.blockBytes = uint64_t{sb.value().dataBlockSectors} * 512;
    TreeReader reader(metadata);
    const std::string device = "thin device " + std::to_string(deviceId);
    auto details = reader.lookup(sb.value().detailsRoot, deviceId, kDetailsValueBytes);
    if (!details) return Error{details.error().kind, device + ": " + details.error().message};
    if (!details.value())
        return corruptError(device + " is not in the pool's metadata");
    // The details value starts with the device's mapped block count.
    out.detailsMappedBlocks = le64At(*details.value(), 0);
    auto root = reader.lookup(sb.value().mappingRoot, deviceId, kMappingValueBytes);
    if (!root) return Error{root.error().kind, device + ": " + root.error().message};
    if (!root.value()) return corruptError(device + " has no mapping tree");
    MappingWalk walk(reader, virtualBlocks, dataBlocks, out);
    // The mapping tree's value for the device is the root block of that device's own tree.
    if (Status walked = walk.walk(le64At(*root.value(), 0), 0); !walked)
        return Error{walked.error().kind, device + ": " + walked.error().message};
    // Compared only when the walk gave no warning, since a walk stopped at the volume's end counts
    // fewer mappings than the details.
    if (out.detailsMappedBlocks != out.mappedBlocks && out.warnings.empty())
        out.warnings.push_back(device + ": its details count " +
                               std::to_string(out.detailsMappedBlocks) +
                               " mapped blocks, its tree maps " +
                               std::to_string(out.mappedBlocks));
    // rfind at 0 tests for a prefix, so warnings already naming the device are left as they are.
    for (std::string& warning : out.warnings)
        if (warning.rfind(device, 0) != 0) warning = device + ": " + warning;
    return out;
}

// Checks nothing; make validates the runs that readAt and kernelSourceAt binary-search.
ThinSource::ThinSource(SourcePtr data, uint64_t blockBytes, std::vector<ThinRun> runs,
                       uint64_t size, std::string name, int depth)
    : ByteSource(depth),
      data_(std::move(data)),
      blockBytes_(blockBytes),
      runs_(std::move(runs)),
      size_(size),
      name_(std::move(name)) {}

Result<std::shared_ptr<const ThinSource>> ThinSource::make(SourcePtr data, uint64_t blockBytes,
                                                           std::vector<ThinRun> runs,
                                                           uint64_t size, std::string name) {
    // Zero is refused before the divisions that follow.
    if (blockBytes == 0) return corruptError(name + ": thin blocks of 0 bytes");
    // Rounded up: a size of 10000 with 4096-byte blocks gives 3 blocks, so a run may cover the
    // partial last block.
    const uint64_t virtualBlocks = divideRoundingUp(size, blockBytes);
    // Only whole data blocks count, so no run may point into a partial one at the data source's
    // end.
    const uint64_t dataBlocks = data->size() / blockBytes;
    // next is the end of the previous run; a start below it means the runs overlap or are out of
    // order.
    uint64_t next = 0;
    for (const ThinRun& run : runs) {
        const auto end = checkedAdd(run.virtualBlock, run.length);
        const auto dataEnd = checkedAdd(run.dataBlock, run.length);
        if (run.length == 0 || run.virtualBlock < next || !end || *end > virtualBlocks ||
            !dataEnd || *dataEnd > dataBlocks)
            return corruptError(name + ": thin run at block " + std::to_string(run.virtualBlock) +
                                " lies outside");
        next = *end;
    }
    // The thin volume is one layer above its data source.
    const int depth = data->depth() + 1;
    if (depth > kMaxSourceDepth)
        return corruptError(name + ": layers nest deeper than " + std::to_string(kMaxSourceDepth));
    return std::make_shared<const ThinSource>(std::move(data), blockBytes, std::move(runs), size,
                                              std::move(name), depth);
}

Status ThinSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    // Unlike the other sources, a failed data read does not stop the loop; the first error is kept
    // and returned after every piece.
    Status result;
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        if (at < offset || at >= size_) {
            std::memset(out.data() + done, 0, out.size() - done);
            return pastEndError(offset, out.size());
        }
        const uint64_t block = at / blockBytes_;
        // The run holding the block, or the first one after it.
        auto run = std::upper_bound(runs_.begin(), runs_.end(), block,
                                    [](uint64_t b, const ThinRun& r) { return b < r.virtualBlock; });
        // limit is cut below to the mapped run's end, or to the start of the next run when the
        // block is unmapped.
        uint64_t limit = size_ - at;
        bool mapped = false;
        // Example: runs (0, 7, 2) and (5, 20, 1) with 4096-byte blocks, offset 9000 is block 2,
        // past the first run, so 20480 - 9000 = 11480 bytes are zero-filled.
        if (run != runs_.begin() && block < (run - 1)->virtualBlock + (run - 1)->length) {
            --run;
            mapped = true;
            limit = std::min(limit, (run->virtualBlock + run->length) * blockBytes_ - at);
        } else if (run != runs_.end()) {
            limit = std::min(limit, run->virtualBlock * blockBytes_ - at);
        }
        const auto length = static_cast<size_t>(std::min<uint64_t>(limit, out.size() - done));
        std::span<uint8_t> part = out.subspan(done, length);
        if (!mapped) {
            // Unmapped blocks read as zeros.
            std::memset(part.data(), 0, part.size());
        } else if (Status read = data_->readAt(
                       run->dataBlock * blockBytes_ + (at - run->virtualBlock * blockBytes_), part);
                   !read && result) {
            result = read;  // the other blocks are still read
        }
        done += length;
    }
    return result;
}

// Answers only when the whole range lies inside one run, whose data bytes are contiguous; the data
// source then decides for the translated offset.
std::optional<KernelSource> ThinSource::kernelSourceAt(uint64_t offset, uint64_t length) const {
    // Testing length against size_ - offset avoids overflow in offset + length.
    if (length == 0 || offset >= size_ || length > size_ - offset) return std::nullopt;
    const uint64_t block = offset / blockBytes_;
    auto run = std::upper_bound(runs_.begin(), runs_.end(), block,
                                [](uint64_t b, const ThinRun& r) { return b < r.virtualBlock; });
    // No run starts at or before the block, so the block is unmapped.
    if (run == runs_.begin()) return std::nullopt;
    --run;
    const uint64_t end = (run->virtualBlock + run->length) * blockBytes_;
    // A range reaching past the run's end would cross into a gap or another run.
    if (offset < run->virtualBlock * blockBytes_ || offset + length > end) return std::nullopt;
    return data_->kernelSourceAt(
        run->dataBlock * blockBytes_ + (offset - run->virtualBlock * blockBytes_), length);
}

}  // namespace prendle::lvm2
