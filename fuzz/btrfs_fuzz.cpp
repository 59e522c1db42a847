/*
 * Two Btrfs fuzz targets, chosen by kind. btrfs_structures feeds the raw bytes to each decoder:
 * the superblock and its system chunk array, a node whose items are decoded by key type, with
 * chunk items added to a chunk map that is then probed, and the three decompressors. btrfs_volume
 * reads records of a 4-byte little-endian block number and 4096 bytes into a sparse 512 MiB
 * volume, sets the checksums right, then parses it in Standard and Deep modes. In each mode it
 * walks the tree and extracts up to 64 files into one in-memory file. Any other kind does nothing.
 */
#include "btrfs_fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "disk/byte_source.h"
#include "fs/btrfs/btrfs_file_system.h"
#include "fs/btrfs/btrfs_structures.h"
#include "fs/common/tree_walk.h"

namespace prendle::fuzz {

namespace {

using namespace btrfs_format;

// Probes each chunk at its first, middle and last logical byte, and at one seeded offset that may
// fall outside it.
void mapSome(const ChunkMap& map, uint64_t seed) {
    for (const Chunk& chunk : map.chunks())
        for (uint64_t at : {chunk.logical, chunk.logical + chunk.length / 2,
                            chunk.logical + chunk.length - 1, chunk.logical + seed})
            (void)map.map(at);
}

void items(const Node& node, ChunkMap& map) {
    for (const LeafItem& item : node.items) {
        switch (item.key.type) {
            case kInodeItem:
                (void)decodeInodeItem(item.data);
                break;
            case kInodeRef:
                (void)decodeInodeRefs(item.key.offset, item.data);
                break;
            case kInodeExtref:
                (void)decodeInodeExtrefs(item.data);
                break;
            case kDirItem:
            case kDirIndex:
                (void)decodeDirEntries(item.data);
                break;
            case kExtentData:
                // Only compressed inline extents are decompressed. The output is capped at 8192
                // bytes whatever ramBytes claims.
                if (auto extent = decodeFileExtent(item.data);
                    extent && extent.value().kind == ExtentKind::Inline &&
                    extent.value().compression != kCompressNone) {
                    std::vector<uint8_t> out(
                        static_cast<size_t>(std::min<uint64_t>(extent.value().ramBytes, 8192)));
                    (void)decompressExtent(extent.value().compression, extent.value().inlineData,
                                           out, 4096);
                }
                break;
            case kRootItem:
                (void)decodeRootItem(item.data);
                break;
            case kRootRef:
            case kRootBackref:
                (void)decodeRootRef(item.data);
                break;
            case kDevItem:
                (void)decodeDeviceItem(item.data);
                break;
            case kChunkItem:
                if (auto chunk = decodeChunk(item.key.offset, item.data))
                    (void)map.add(chunk.value());
                break;
            default:
                break;
        }
    }
}

void structures(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // The map's argument comes from the first byte, 0 to 3, or 1 on empty input.
    ChunkMap map(size > 0 ? data[0] % 4 : 1);
    if (auto sb = decodeSuperblock(bytes)) {
        if (auto array = decodeSystemChunkArray(sb.value().systemChunkArray))
            for (const Chunk& chunk : array.value()) (void)map.add(chunk);
    }
    (void)decodeSystemChunkArray(bytes.first(std::min<size_t>(size, kSystemChunkArrayBytes)));
    if (auto node = decodeNode(bytes)) items(node.value(), map);
    mapSome(map, size);
    // The decompressors on the raw bytes, into a buffer of one compressed extent's most.
    static std::vector<uint8_t> out(128 * 1024);
    for (uint8_t kind : {kCompressZlib, kCompressLzo, kCompressZstd})
        for (uint32_t sector : {4096u, 512u}) (void)decompressExtent(kind, bytes, out, sector);
}

// A volume of 4 KiB blocks at the places the input names, zeros elsewhere.
class BlockSource final : public ByteSource {
public:
    static constexpr uint64_t kBlock = 4096;
    static constexpr uint64_t kSize = uint64_t{512} << 20;
    std::map<uint64_t, std::vector<uint8_t>> blocks;

    uint64_t size() const override { return kSize; }
    std::string describe() const override { return "fuzz volume"; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override {
        // Zeroing first means gaps between blocks, and a past-end request, leave zeros in out.
        std::fill(out.begin(), out.end(), 0);
        if (offset >= kSize || kSize - offset < out.size()) return pastEndError(offset, out.size());
        // Stepping back from upper_bound finds a block that starts before offset but overlaps it.
        // For example, with offset 5000 and blocks at 4096 and 8192, the copy starts from the
        // block at 4096.
        auto it = blocks.upper_bound(offset);
        if (it != blocks.begin()) --it;
        for (; it != blocks.end() && it->first < offset + out.size(); ++it) {
            const uint64_t from = std::max(offset, it->first);
            const uint64_t to = std::min(offset + out.size(), it->first + kBlock);
            if (from < to)
                std::memcpy(out.data() + (from - offset), it->second.data() + (from - it->first),
                            to - from);
        }
        return {};
    }
};

// The crc32c covers everything after the checksum field. The field is zeroed, then its first four
// bytes get the sum, little-endian.
void fixChecksum(std::vector<uint8_t>& block) {
    const uint32_t sum = crc32c(std::span<const uint8_t>(block).subspan(kChecksumBytes));
    std::memset(block.data(), 0, kChecksumBytes);
    for (int i = 0; i < 4; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
}

void volume(const uint8_t* data, size_t size) {
    auto source = std::make_shared<BlockSource>();
    constexpr size_t kRecord = 4 + BlockSource::kBlock;
    // At most 512 blocks are taken, and a trailing partial record is ignored.
    for (size_t at = 0; at + kRecord <= size && source->blocks.size() < 512; at += kRecord) {
        uint64_t number = 0;
        for (int i = 0; i < 4; ++i) number |= uint64_t{data[at + static_cast<size_t>(i)]} << (8 * i);
        // Offsets wrap at kSize: block number 131072 lands at 0. A later record for the same
        // offset replaces the earlier one.
        const uint64_t offset = (number * BlockSource::kBlock) % BlockSource::kSize;
        source->blocks[offset].assign(data + at + 4, data + at + kRecord);
    }
    // Checksums made right (crc32c, 4 KiB nodes): the superblock and every block that
    // carries its fsid.
    auto super = source->blocks.find(kSuperblockOffset);
    // Without a block at the superblock offset there is no volume to parse.
    if (super == source->blocks.end()) return;
    std::array<uint8_t, 16> fsid{};
    // Only blocks whose 16 bytes at 0x20 equal the superblock's bytes there get their checksums
    // fixed, so other blocks keep the input's checksums.
    std::memcpy(fsid.data(), super->second.data() + 0x20, fsid.size());
    for (auto& [offset, block] : source->blocks)
        if (offset == kSuperblockOffset || std::memcmp(block.data() + 0x20, fsid.data(), 16) == 0)
            fixChecksum(block);
    // One memfd serves every extraction and is truncated before each. If it cannot be made, the
    // walk still runs but extracts nothing.
    const int outFd = ::memfd_create("prendle-fuzz-out", MFD_CLOEXEC);
    for (fs::ParseMode mode : {fs::ParseMode::Standard, fs::ParseMode::Deep}) {
        fs::BtrfsFileSystem fileSystem(VolumeView(source), VolumeInfo{});
        Progress quiet;
        // A parse that fails skips only that mode.
        if (!fileSystem.parse(mode, quiet)) continue;
        uint64_t extracted = 0;
        fs::walkTree(fileSystem, fs::kNoEntry, "",
                     [&](fs::EntryId id, const std::string&, fs::EntryId) {
                         (void)fileSystem.displayText(id);
                         if (!fileSystem.isFolder(id) && extracted < 64 && outFd >= 0) {
                             ++extracted;
                             if (::ftruncate(outFd, 0) != 0) return true;
                             auto sink = FileHandle::createWrite("/proc/self/fd/" +
                                                                 std::to_string(outFd));
                             if (sink) (void)fileSystem.extract(id, sink.value(), quiet);
                         }
                         return true;
                     });
    }
    if (outFd >= 0) ::close(outFd);
}

}  // namespace

int fuzzBtrfs(const std::string& kind, const uint8_t* data, size_t size) {
    if (kind == "btrfs_structures")
        structures(data, size);
    else if (kind == "btrfs_volume")
        volume(data, size);
    return 0;
}

}  // namespace prendle::fuzz
