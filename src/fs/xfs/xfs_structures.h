// XFS on-disk structures (version 4 and version 5 with checksums): the superblock, the
// allocation group headers, short and long B-tree blocks, inode B-tree records, data fork
// extents, the inode core, short-form folders and folder data blocks. Everything is
// big-endian but the CRC32C fields. Tests use volumes made by mkfs.xfs, filled through a
// loop mount or a mkfs protofile, and read back with xfs_db.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/crc32c.h"
#include "common/error.h"

namespace prendle::xfs_format {

inline constexpr uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
inline constexpr uint32_t kAgfMagic = 0x58414746;         // "XAGF"
inline constexpr uint32_t kAgiMagic = 0x58414749;         // "XAGI"
inline constexpr uint16_t kInodeMagic = 0x494E;           // "IN"

// Short-form B-trees of an allocation group, version 4 and version 5 magics.
inline constexpr uint32_t kInodeBtreeMagic = 0x49414254;      // "IABT"
inline constexpr uint32_t kInodeBtreeMagicV5 = 0x49414233;    // "IAB3"
inline constexpr uint32_t kFreeInodeMagic = 0x46494254;       // "FIBT"
inline constexpr uint32_t kFreeInodeMagicV5 = 0x46494233;     // "FIB3"
inline constexpr uint32_t kFreeSpaceMagic = 0x41425442;       // "ABTB" (by block number)
inline constexpr uint32_t kFreeSpaceMagicV5 = 0x41423342;     // "AB3B"
// The long-form B-tree of a file's data fork.
inline constexpr uint32_t kBmapMagic = 0x424D4150;    // "BMAP"
inline constexpr uint32_t kBmapMagicV5 = 0x424D4133;  // "BMA3"
// Folder blocks: a single-block folder, and the data blocks of larger ones.
inline constexpr uint32_t kDirBlockMagic = 0x58443242;      // "XD2B"
inline constexpr uint32_t kDirBlockMagicV5 = 0x58444233;    // "XDB3"
inline constexpr uint32_t kDirDataMagic = 0x58443244;       // "XD2D"
inline constexpr uint32_t kDirDataMagicV5 = 0x58444433;     // "XDD3"
inline constexpr uint32_t kSymlinkMagic = 0x58534C4D;       // "XSLM"

inline constexpr size_t kShortBtreeHeader = 16, kShortBtreeHeaderV5 = 56;
inline constexpr size_t kLongBtreeHeader = 24, kLongBtreeHeaderV5 = 72;
inline constexpr size_t kDirDataHeader = 16, kDirDataHeaderV5 = 64;
inline constexpr size_t kSymlinkHeaderV5 = 56;
inline constexpr size_t kInodeCoreV2 = 100, kInodeCoreV3 = 176;
// The CRC fields: superblock, AGF, AGI and v3 inode.
inline constexpr size_t kSuperblockCrcAt = 224, kAgfCrcAt = 216, kAgiCrcAt = 312;
inline constexpr size_t kInodeCrcAt = 100;

inline constexpr uint32_t kInodesPerChunk = 64;
// The folder's data blocks lie below this byte of its address space; leaf and free-index
// blocks above it.
inline constexpr uint64_t kDirLeafOffset = uint64_t{1} << 35;
// B-trees deeper than this do not occur: 2^64 records fit in fewer levels.
inline constexpr uint32_t kMaxBtreeLevels = 9;

// Inode formats of a fork.
enum class ForkFormat : uint8_t { Device = 0, Local = 1, Extents = 2, Btree = 3 };

inline constexpr uint16_t kModeTypeMask = 0xF000;
inline constexpr uint16_t kModeDirectory = 0x4000;
inline constexpr uint16_t kModeRegular = 0x8000;
inline constexpr uint16_t kModeSymlink = 0xA000;

inline constexpr uint16_t kInodeFlagRealtime = 0x0001;
inline constexpr uint64_t kInodeFlag2BigTime = 0x0008;
inline constexpr uint64_t kInodeFlag2LargeExtentCounts = 0x0010;

using prendle::crc32c;
// Whether the little-endian CRC32C at crcAt matches the bytes with that field taken as
// zero, as every version 5 structure keeps it.
bool checksumHolds(std::span<const uint8_t> bytes, size_t crcAt);

struct Superblock {
    uint32_t blockSize = 0;            // 4
    uint64_t dataBlocks = 0;           // 8
    uint64_t realtimeBlocks = 0;       // 16
    uint64_t rootInode = 0;            // 56
    uint64_t realtimeBitmapInode = 0;  // 64
    uint64_t realtimeSummaryInode = 0; // 72
    uint32_t agBlocks = 0;             // 84
    uint32_t agCount = 0;              // 88
    uint16_t versionNumber = 0;        // 100: version in the low four bits, then feature bits
    uint16_t sectorSize = 0;           // 102
    uint16_t inodeSize = 0;            // 104
    uint16_t inodesPerBlock = 0;       // 106
    uint8_t blockLog = 0;              // 120
    uint8_t inodeLog = 0;              // 122
    uint8_t inodesPerBlockLog = 0;     // 123
    uint8_t agBlockLog = 0;            // 124
    uint64_t userQuotaInode = 0;       // 160
    uint64_t groupQuotaInode = 0;      // 168
    uint8_t dirBlockLog = 0;           // 192: folder blocks are this power of two of blocks
    uint32_t features2 = 0;            // 200
    uint32_t featuresRoCompat = 0;     // 212
    uint32_t featuresIncompat = 0;     // 216
    uint64_t projectQuotaInode = 0;    // 232
    uint64_t metadataDirInode = 0;     // 264, where the volume has a metadata folder

    uint32_t version() const { return versionNumber & 0x000F; }
    bool v5() const { return version() == 5; }
    bool fileTypes() const {
        return v5() ? (featuresIncompat & 0x0001) != 0 : (features2 & 0x0200) != 0;
    }
    bool sparseInodes() const { return v5() && (featuresIncompat & 0x0002) != 0; }
    bool freeInodeBtree() const { return v5() && (featuresRoCompat & 0x0001) != 0; }
    bool largeExtentCounts() const { return v5() && (featuresIncompat & 0x0020) != 0; }
    bool metadataDir() const { return v5() && (featuresIncompat & 0x0100) != 0; }
    uint64_t volumeBytes() const { return dataBlocks << blockLog; }
    uint32_t dirBlockSize() const { return blockSize << dirBlockLog; }
    uint32_t agInodeBits() const { return agBlockLog + inodesPerBlockLog; }
    // Whether every inode number fits 32 bits (a removed folder record keeps only those).
    bool inodeNumbersFit32() const;
    // The inode number's place: its group and its number inside the group; false when it
    // names no inode the geometry allows.
    bool splitInode(uint64_t inode, uint32_t& group, uint32_t& groupInode) const;
    bool validInode(uint64_t inode) const {
        uint32_t group = 0, groupInode = 0;
        return splitInode(inode, group, groupInode);
    }
    // The byte where a group's inode lies, from its number.
    uint64_t inodeOffset(uint32_t group, uint32_t groupInode) const {
        return (uint64_t{group} * agBlocks << blockLog) + (uint64_t{groupInode} << inodeLog);
    }
    // A file-system block number (group in the high bits) as a volume byte; false when
    // the group or the block lies outside the geometry.
    bool blockOffset(uint64_t fsBlock, uint64_t& offset) const;
    // Whether count blocks from fsBlock stay inside one group.
    bool blockRunFits(uint64_t fsBlock, uint64_t count) const;
};

// Decodes and checks a superblock: the magic, version 4 or 5, block, sector and inode
// sizes that are powers of two within the format's range and agree with their logs,
// group geometry that addresses the blocks it claims, and a root inode it can place.
Result<Superblock> decodeSuperblock(std::span<const uint8_t> bytes);

// The free-space header of a group (sector 1 of the group).
struct Agf {
    uint32_t sequence = 0;          // 8
    uint32_t length = 0;            // 12: blocks in this group
    uint32_t freeRoot = 0;          // 16: free-space B-tree by block number
    uint32_t freeLevels = 0;        // 28
    uint32_t freeBlocks = 0;        // 52
};
Result<Agf> decodeAgf(std::span<const uint8_t> bytes);

// The inode header of a group (sector 2 of the group).
struct Agi {
    uint32_t sequence = 0;        // 8
    uint32_t length = 0;          // 12
    uint32_t count = 0;           // 16: inodes allocated
    uint32_t root = 0;            // 20: inode B-tree
    uint32_t levels = 0;          // 24
    uint32_t freeRoot = 0;        // 328: free-inode B-tree, where the volume has one
    uint32_t freeLevels = 0;      // 332
};
Result<Agi> decodeAgi(std::span<const uint8_t> bytes, bool freeInodeBtree);

struct BtreeBlock {
    uint32_t magic = 0;        // 0
    uint16_t level = 0;        // 4
    uint16_t recordCount = 0;  // 6
    size_t headerBytes = 0;    // 16 or 56 (short), 24 or 72 (long)
};
// The header of a B-tree block: short form for group trees (32-bit block pointers), long
// form for a file's map (64-bit ones).
Result<BtreeBlock> decodeBtreeBlock(std::span<const uint8_t> block, bool longForm, bool v5,
                                    uint32_t magicV4, uint32_t magicV5);
// Where a node's pointers begin: after room for as many keys as the block could hold.
size_t btreePointerOffset(size_t blockBytes, size_t headerBytes, size_t keyBytes,
                          size_t pointerBytes);

// One record of the inode B-trees: a chunk of 64 inodes.
struct InodeChunk {
    uint32_t startInode = 0;  // 0: inode number inside the group
    uint16_t holeMask = 0;    // 4 (sparse chunks): a set bit stands for 4 inodes not there
    uint8_t count = 64;       // 6 (sparse chunks)
    uint8_t freeCount = 0;    // 7, or 4 as 32 bits
    uint64_t freeMask = 0;    // 8: a set bit is a free inode

    bool present(uint32_t index) const { return ((holeMask >> (index / 4)) & 1) == 0; }
    bool free(uint32_t index) const { return ((freeMask >> index) & 1) != 0; }
};
InodeChunk decodeInodeChunk(std::span<const uint8_t> record, bool sparse);

// A data fork extent: 1 flag bit (unwritten), 54 bits of file block, 52 of volume block,
// 21 of length.
struct Extent {
    uint64_t fileBlock = 0;
    uint64_t startBlock = 0;
    uint32_t blockCount = 0;
    bool unwritten = false;
};
Extent decodeExtent(std::span<const uint8_t> record);

struct Inode {
    uint16_t mode = 0;                  // 2
    uint8_t version = 0;                // 4
    ForkFormat format = ForkFormat::Device;  // 5
    uint32_t linkCount = 0;             // 6 (version 1) or 16
    uint64_t accessed = 0;              // 32: FILETIMEs, 0 where the time is not known
    uint64_t modified = 0;              // 40
    uint64_t changed = 0;               // 48
    uint64_t size = 0;                  // 56
    uint64_t blockCount = 0;            // 64
    uint64_t extentCount = 0;           // 76, or 24 with large extent counts
    uint8_t forkOffset = 0;             // 82: the attribute fork's start, in 8-byte units
    uint16_t flags = 0;                 // 90
    uint64_t flags2 = 0;                // 120 (version 3)
    uint64_t created = 0;               // 144 (version 3)
    uint64_t number = 0;                // 152 (version 3): the inode's own number
    std::span<const uint8_t> dataFork;  // after the core, up to the attribute fork

    uint16_t type() const { return mode & kModeTypeMask; }
    bool isDirectory() const { return type() == kModeDirectory; }
    bool isRegular() const { return type() == kModeRegular; }
    bool isSymlink() const { return type() == kModeSymlink; }
    bool realtime() const { return (flags & kInodeFlagRealtime) != 0; }
};
// Decodes the core: the magic, a version the volume allows (3 on version 5 volumes, 1 or
// 2 before) and an attribute fork inside the inode. The inode's bytes must outlive
// dataFork.
Result<Inode> decodeInode(std::span<const uint8_t> bytes, bool v5);

// An inode timestamp as a FILETIME: seconds and nanoseconds, or with big timestamps
// nanoseconds since the end of 1901; 0 before 1601.
uint64_t timestampToFileTime(uint64_t raw, bool bigTime);

// One name in a folder.
struct DirectoryRecord {
    uint64_t inode = 0;     // 0 when a removed record lost the high half and it matters
    uint8_t fileType = 0;   // 0 when the volume's records carry none
    bool deleted = false;   // found in a data block's free space
    std::string_view name;
};
using RecordSink = std::function<void(const DirectoryRecord&)>;

// A folder kept in its inode: count, 64-bit count, parent, then records of name length,
// offset, name, file type and inode number. "." and ".." are not stored.
void parseShortformDirectory(std::span<const uint8_t> fork, bool fileTypes,
                             const RecordSink& onRecord, std::string* problem);

// One folder block: a single-block folder's block (its data up to the leaf entries) or a
// data block of a larger one. Live records in order, "." and ".." included; with
// wantDeleted, records still readable in the free regions, whose inode numbers the
// superblock's geometry must allow. On version 5 volumes a block that names another
// owner than owner (when not 0) is refused. A damaged block ends its walk with *problem.
void parseDirectoryBlock(std::span<const uint8_t> block, const Superblock& superblock,
                         uint64_t owner, bool wantDeleted, const RecordSink& onRecord,
                         std::string* problem);

}  // namespace prendle::xfs_format
