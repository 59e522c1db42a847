// Btrfs on-disk structures: the superblock, tree nodes and the items the parser reads
// (chunks, devices, roots and their references, inodes, names, file extents), the four
// checksum kinds, and the logical-to-physical map of one device. Every decoder reads
// through ByteReader and bounds each offset, length and count by the bytes that hold it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "common/error.h"

namespace prendle::btrfs_format {

inline constexpr uint64_t kSuperblockOffset = 0x10000;
// The copies mkfs and the kernel keep at 64 MiB and 256 GiB.
inline constexpr uint64_t kSuperblockMirrors[] = {0x4000000, 0x4000000000};
inline constexpr size_t kSuperblockBytes = 4096;
inline constexpr size_t kHeaderBytes = 101;
inline constexpr size_t kItemBytes = 25;
inline constexpr size_t kKeyPointerBytes = 33;
inline constexpr size_t kChecksumBytes = 32;
inline constexpr int kMaxLevel = 8;  // a tree is never deeper (BTRFS_MAX_LEVEL)
inline constexpr size_t kSystemChunkArrayBytes = 2048;

// Key types.
enum : uint8_t {
    kInodeItem = 1,
    kInodeRef = 12,
    kInodeExtref = 13,
    kDirItem = 84,
    kDirIndex = 96,
    kExtentData = 108,
    kExtentCsum = 128,
    kRootItem = 132,
    kRootBackref = 144,
    kRootRef = 156,
    kDevItem = 216,
    kChunkItem = 228,
};

// Object ids of the trees and the items the parser looks for.
inline constexpr uint64_t kRootTreeObject = 1;
inline constexpr uint64_t kChunkTreeObject = 3;
inline constexpr uint64_t kFsTreeObject = 5;
inline constexpr uint64_t kCsumTreeObject = 7;
inline constexpr uint64_t kFirstFreeObject = 256;
inline constexpr uint64_t kLastFreeObject = ~uint64_t{0} - 255;  // -256
inline constexpr uint64_t kExtentCsumObject = ~uint64_t{0} - 9;  // -10
inline constexpr uint64_t kFirstChunkTreeObject = 256;
inline constexpr uint64_t kDevItemsObject = 1;

// Block-group profile bits of a chunk's type.
enum : uint64_t {
    kGroupData = 1,
    kGroupSystem = 2,
    kGroupMetadata = 4,
    kRaid0 = 8,
    kRaid1 = 16,
    kDup = 32,
    kRaid10 = 64,
    kRaid5 = 128,
    kRaid6 = 256,
    kRaid1C3 = 512,
    kRaid1C4 = 1024,
};

// Directory entry types.
enum : uint8_t {
    kTypeUnknown = 0,
    kTypeRegular = 1,
    kTypeDirectory = 2,
    kTypeSymlink = 7,
};

// Inode flags.
inline constexpr uint64_t kInodeNoDataSum = 1;

enum class ChecksumType : uint16_t { Crc32c = 0, XxHash64 = 1, Sha256 = 2, Blake2b = 3 };

struct Key {
    uint64_t objectId = 0;
    uint8_t type = 0;
    uint64_t offset = 0;
    auto operator<=>(const Key&) const = default;
};

// One of the four roots the superblock keeps from recent transactions.
struct BackupRoot {
    uint64_t treeRoot = 0, treeRootGeneration = 0;
    uint64_t chunkRoot = 0, chunkRootGeneration = 0;
    uint64_t fsRoot = 0, fsRootGeneration = 0;
    uint64_t csumRoot = 0, csumRootGeneration = 0;
    uint8_t treeRootLevel = 0, chunkRootLevel = 0, fsRootLevel = 0, csumRootLevel = 0;
};

// 0x00 csum, 0x20 fsid, 0x30 bytenr, 0x40 magic, 0x48 generation, 0x50 root,
// 0x58 chunk_root, 0x70 total_bytes, 0x80 root_dir_objectid, 0x88 num_devices,
// 0x90 sectorsize, 0x94 nodesize, 0xa0 sys_chunk_array_size, 0xa4 chunk_root_generation,
// 0xbc incompat_flags, 0xc4 csum_type, 0xc6 root_level, 0xc7 chunk_root_level,
// 0xc9 dev_item (devid, total_bytes, ..., uuid at +66, fsid at +82), 0x12b label,
// 0x23b metadata_uuid, 0x32b sys_chunk_array, 0xb2b four backup roots of 168 bytes.
struct Superblock {
    std::array<uint8_t, 16> fsid{};
    std::array<uint8_t, 16> metadataUuid{};  // what tree nodes carry as their fsid
    uint64_t bytenr = 0;
    uint64_t generation = 0;
    uint64_t root = 0;
    uint64_t chunkRoot = 0;
    uint64_t totalBytes = 0;
    uint64_t numDevices = 0;
    uint32_t sectorSize = 0;
    uint32_t nodeSize = 0;
    uint32_t systemChunkArraySize = 0;
    uint64_t chunkRootGeneration = 0;
    uint64_t incompatFlags = 0;
    ChecksumType checksumType = ChecksumType::Crc32c;
    uint8_t rootLevel = 0;
    uint8_t chunkRootLevel = 0;
    uint64_t deviceId = 0;
    std::array<uint8_t, 16> deviceUuid{};
    std::string label;
    std::vector<uint8_t> systemChunkArray;
    std::array<BackupRoot, 4> backups{};
    bool checksumOk = false;

    uint32_t checksumSize() const;
};

// Checks the magic, the sizes and the checksum kind; checksumOk says whether the stored
// checksum matches.
Result<Superblock> decodeSuperblock(std::span<const uint8_t> bytes);

// The checksum of bytes as the kind stores it (crc32c and xxhash64 little-endian, then
// zeros to 32 bytes).
std::array<uint8_t, kChecksumBytes> checksum(ChecksumType type, std::span<const uint8_t> bytes);
using prendle::crc32c;
const char* checksumName(ChecksumType type);

// 0x00 csum, 0x20 fsid, 0x30 bytenr, 0x38 flags, 0x40 chunk_tree_uuid, 0x50 generation,
// 0x58 owner, 0x60 nritems, 0x64 level.
struct NodeHeader {
    std::array<uint8_t, 16> fsid{};
    uint64_t bytenr = 0;
    uint64_t generation = 0;
    uint64_t owner = 0;
    uint32_t itemCount = 0;
    uint8_t level = 0;
};

// A leaf item: its key and its data, already bounded inside the node.
struct LeafItem {
    Key key;
    std::span<const uint8_t> data;
};
// An internal node's pointer to a child.
struct KeyPointer {
    Key key;
    uint64_t blockPtr = 0;
    uint64_t generation = 0;
};
struct Node {
    NodeHeader header;
    std::vector<LeafItem> items;       // a leaf's
    std::vector<KeyPointer> pointers;  // an internal node's
};

// Decodes a whole node: the item count against the node's size, every item's data
// inside the node after its header. Checksum and address are the caller's to compare.
Result<Node> decodeNode(std::span<const uint8_t> bytes);
Result<NodeHeader> decodeNodeHeader(std::span<const uint8_t> bytes);

// Chunk item: length, owner, stripe_len, type, io_align, io_width, sector_size,
// num_stripes, sub_stripes, then per stripe devid, offset, dev_uuid.
struct Stripe {
    uint64_t deviceId = 0;
    uint64_t offset = 0;
    std::array<uint8_t, 16> deviceUuid{};
};
struct Chunk {
    uint64_t logical = 0;  // the key's offset
    uint64_t length = 0;
    uint64_t stripeLength = 0;
    uint64_t type = 0;
    uint16_t subStripes = 0;
    std::vector<Stripe> stripes;
};
// From an item's data; *used gets the bytes it took (the system chunk array packs them).
Result<Chunk> decodeChunk(uint64_t logical, std::span<const uint8_t> data, size_t* used = nullptr);
// The system chunk array: key, chunk, key, chunk ...
Result<std::vector<Chunk>> decodeSystemChunkArray(std::span<const uint8_t> array);

// Device item: devid at 0, total_bytes at 8, uuid at 66, fsid at 82.
struct DeviceItem {
    uint64_t deviceId = 0;
    uint64_t totalBytes = 0;
    std::array<uint8_t, 16> uuid{};
};
Result<DeviceItem> decodeDeviceItem(std::span<const uint8_t> data);

// Inode item: size at 16, nbytes 24, nlink 40, uid 44, gid 48, mode 52, flags 64;
// atime 112, ctime 124, mtime 136, otime 148 (seconds i64, nanoseconds u32).
struct Timespec {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};
struct InodeItem {
    uint64_t generation = 0;
    uint64_t transid = 0;
    uint64_t size = 0;
    uint32_t links = 0;
    uint32_t mode = 0;
    uint64_t flags = 0;
    Timespec accessed, changed, modified, created;
};
inline constexpr size_t kInodeItemBytes = 160;
Result<InodeItem> decodeInodeItem(std::span<const uint8_t> data);

// Root item: its inode item, then generation 160, root_dirid 168, bytenr 176,
// flags 208, refs 216, level 238; older items end after level (239 bytes).
struct RootItem {
    uint64_t generation = 0;
    uint64_t rootDirId = 0;
    uint64_t bytenr = 0;
    uint64_t flags = 0;
    uint32_t refs = 0;
    uint8_t level = 0;
};
Result<RootItem> decodeRootItem(std::span<const uint8_t> data);

// ROOT_REF / ROOT_BACKREF: dirid, sequence, name_len, name.
struct RootRef {
    uint64_t dirId = 0;
    uint64_t sequence = 0;
    std::string name;
};
Result<RootRef> decodeRootRef(std::span<const uint8_t> data);

// DIR_ITEM / DIR_INDEX: location key (17), transid, data_len, name_len, type, name, data.
// A DIR_ITEM may hold several entries (their names hash alike).
struct DirEntry {
    Key location;
    uint8_t type = 0;
    std::string name;
};
Result<std::vector<DirEntry>> decodeDirEntries(std::span<const uint8_t> data);

// INODE_REF: index, name_len, name, repeated (the key's offset is the parent).
// INODE_EXTREF: parent, index, name_len, name, repeated.
struct InodeRef {
    uint64_t parent = 0;
    uint64_t index = 0;
    std::string name;
};
Result<std::vector<InodeRef>> decodeInodeRefs(uint64_t parent, std::span<const uint8_t> data);
Result<std::vector<InodeRef>> decodeInodeExtrefs(std::span<const uint8_t> data);

// File extent: generation, ram_bytes 8, compression 16, encryption 17, other_encoding 18,
// type 20; inline data from 21, or disk_bytenr 21, disk_num_bytes 29, offset 37,
// num_bytes 45.
enum class ExtentKind : uint8_t { Inline = 0, Regular = 1, Prealloc = 2 };
enum : uint8_t { kCompressNone = 0, kCompressZlib = 1, kCompressLzo = 2, kCompressZstd = 3 };
struct FileExtent {
    uint64_t generation = 0;
    uint64_t ramBytes = 0;
    uint8_t compression = 0;
    uint8_t encryption = 0;
    uint16_t otherEncoding = 0;
    ExtentKind kind = ExtentKind::Regular;
    std::span<const uint8_t> inlineData;  // points into the item
    uint64_t diskBytenr = 0;              // 0: a hole
    uint64_t diskBytes = 0;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};
Result<FileExtent> decodeFileExtent(std::span<const uint8_t> data);

// Decompresses an extent's stored bytes into `out` (its ram_bytes, bounded by the
// caller): the bytes produced, the rest left zero. ram_bytes runs to a sector's end, so a
// stream may end early; whether that loses data the caller knows from the file's size.
Result<size_t> decompressExtent(uint8_t compression, std::span<const uint8_t> stored,
                                std::span<uint8_t> out, uint32_t sectorSize);

// ---------------------------------------------------------------------------------------
// The logical-to-physical map of one device of the file system.

struct PhysicalCopy {
    uint64_t offset = 0;   // on this device
    uint64_t length = 0;   // up to the end of the stripe or chunk
};
struct Mapping {
    std::vector<PhysicalCopy> copies;  // copies this device holds, in stripe order
    std::vector<uint64_t> missingDevices;  // devices holding the other copies, or the data
};

class ChunkMap {
public:
    explicit ChunkMap(uint64_t deviceId = 1) : deviceId_(deviceId) {}
    // Adds a chunk unless one already covers its start; overlapping chunks are refused.
    Status add(const Chunk& chunk);
    // Where logical lies on this device: every copy this device holds of the stripe it falls
    // in (length clipped at the stripe's end), or the devices that hold it.
    Result<Mapping> map(uint64_t logical) const;
    size_t size() const { return chunks_.size(); }
    const std::vector<Chunk>& chunks() const { return chunks_; }
    uint64_t deviceId() const { return deviceId_; }

private:
    uint64_t deviceId_;
    std::vector<Chunk> chunks_;  // sorted by logical
};

// A readable name for a chunk's profile ("single", "DUP", "RAID1", ...).
std::string profileName(uint64_t type);

}  // namespace prendle::btrfs_format
