// APFS on-disk objects, each decoded from one block's bytes: the object header and its
// Fletcher-64 checksum, the container and volume superblocks, object maps and B-tree nodes.
// Everything little-endian; every count and offset is checked against the block it lies in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace prendle::apfs {

inline constexpr uint32_t kContainerMagic = 0x4253584E;  // "NXSB"
inline constexpr uint32_t kVolumeMagic = 0x42535041;     // "APSB"
inline constexpr uint32_t kMinBlockBytes = 4096;
inline constexpr uint32_t kMaxBlockBytes = 65536;
inline constexpr size_t kObjectHeaderBytes = 32;
inline constexpr size_t kMaxFileSystems = 100;

// Object types (the low 16 bits of o_type) and storage flags (the high bits).
inline constexpr uint32_t kTypeContainer = 0x01;
inline constexpr uint32_t kTypeBTree = 0x02;
inline constexpr uint32_t kTypeBTreeNode = 0x03;
inline constexpr uint32_t kTypeSpaceman = 0x05;
inline constexpr uint32_t kTypeOmap = 0x0b;
inline constexpr uint32_t kTypeCheckpointMap = 0x0c;
inline constexpr uint32_t kTypeVolume = 0x0d;
inline constexpr uint32_t kTypeFsTree = 0x0e;
inline constexpr uint32_t kTypeSnapMetaTree = 0x10;
inline constexpr uint32_t kTypeFextTree = 0x1f;
inline constexpr uint32_t kTypeMask = 0xffff;
inline constexpr uint32_t kStoragePhysical = 0x40000000;
inline constexpr uint32_t kStorageEphemeral = 0x80000000;
inline constexpr uint32_t kObjectEncrypted = 0x10000000;

struct ObjectHeader {
    uint64_t checksum = 0;
    uint64_t oid = 0;
    uint64_t xid = 0;
    uint32_t type = 0;  // with its flags
    uint32_t subtype = 0;
    uint32_t kind() const { return type & kTypeMask; }
};

// The checksum of an object: Fletcher-64 over its 32-bit words from byte 8 on.
uint64_t fletcher64(std::span<const uint8_t> object);
// Whether the object's stored checksum matches; an all-zero block never does.
bool checksumOk(std::span<const uint8_t> object);
ObjectHeader decodeObjectHeader(std::span<const uint8_t> object);

struct ContainerSuperblock {
    ObjectHeader header;
    uint32_t blockBytes = 0;
    uint64_t blockCount = 0;
    uint64_t incompatibleFeatures = 0;
    uint64_t nextXid = 0;
    uint32_t descBlocks = 0;  // the high bit: the area is a tree, not a run of blocks
    uint32_t dataBlocks = 0;
    uint64_t descBase = 0, dataBase = 0;
    uint32_t descIndex = 0, descLength = 0;  // the checkpoint's blocks in the area
    uint64_t spacemanOid = 0;
    uint64_t omapOid = 0;
    uint32_t maxFileSystems = 0;
    std::vector<uint64_t> volumeOids;  // nx_fs_oid, with the zero slots kept (slot = index)
    uint64_t keylockerStart = 0, keylockerBlocks = 0;
};
// A block as a container superblock: magic, sizes in range, checksum not checked here.
Result<ContainerSuperblock> decodeContainerSuperblock(std::span<const uint8_t> block);

// Volume roles as the volume list names them.
std::string volumeRoleName(uint16_t role);

struct VolumeSuperblock {
    ObjectHeader header;
    uint32_t fsIndex = 0;
    uint64_t incompatibleFeatures = 0;
    uint32_t rootTreeType = 0;
    uint32_t snapMetaTreeType = 0;
    uint64_t omapOid = 0;
    uint64_t rootTreeOid = 0;
    uint64_t snapMetaTreeOid = 0;
    uint64_t numFiles = 0, numDirectories = 0, numSymlinks = 0, numSnapshots = 0;
    uint64_t allocatedBlocks = 0;  // apfs_fs_alloc_count
    uint64_t flags = 0;
    std::string name;
    uint16_t role = 0;
    uint64_t fextTreeOid = 0;
    uint32_t fextTreeType = 0;
    bool caseInsensitive() const { return (incompatibleFeatures & 1) != 0; }
    bool sealed() const { return (incompatibleFeatures & 0x20) != 0; }
    // FileVault and other software encryption: the volume's blocks need its keys.
    bool encrypted() const { return (flags & 1) == 0; }
};
Result<VolumeSuperblock> decodeVolumeSuperblock(std::span<const uint8_t> block);

struct ObjectMapInfo {
    ObjectHeader header;
    uint32_t flags = 0;
    uint32_t snapshotCount = 0;
    uint32_t treeType = 0;
    uint64_t treeOid = 0;
    uint64_t snapshotTreeOid = 0;
};
Result<ObjectMapInfo> decodeObjectMap(std::span<const uint8_t> block);

// B-tree nodes. Keys and values as spans into the node's block.
inline constexpr uint16_t kNodeRoot = 1;
inline constexpr uint16_t kNodeLeaf = 2;
inline constexpr uint16_t kNodeFixed = 4;
inline constexpr uint16_t kNodeHashed = 8;
inline constexpr uint32_t kTreePhysical = 0x10;
inline constexpr size_t kNodeHeaderBytes = 56;
inline constexpr size_t kTreeInfoBytes = 40;
inline constexpr uint16_t kMaxTreeLevel = 16;

struct TreeInfo {
    uint32_t flags = 0;
    uint32_t nodeBytes = 0;
    uint32_t keyBytes = 0;  // fixed sizes; 0 for trees of variable ones
    uint32_t valueBytes = 0;
    uint64_t keyCount = 0, nodeCount = 0;
};
struct NodeRecord {
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;  // empty for a ghost
};
struct BTreeNode {
    ObjectHeader header;
    uint16_t flags = 0;
    uint16_t level = 0;
    std::optional<TreeInfo> info;  // the root's footer
    std::vector<NodeRecord> records;
    bool leaf() const { return (flags & kNodeLeaf) != 0; }
    bool root() const { return (flags & kNodeRoot) != 0; }
};
// fixedSizes: the tree's key and value sizes from its root, for a fixed-size node that is
// not the root; an index node's values are then 8-byte child ids. A record whose key or
// value lies outside the node's key or value area fails the node.
Result<BTreeNode> decodeBTreeNode(std::span<const uint8_t> block,
                                  const std::optional<TreeInfo>& fixedSizes);
// The child id an index node's value names (its first 8 bytes; hashed trees follow it with
// the child's hash).
std::optional<uint64_t> childOid(const NodeRecord& record);

}  // namespace prendle::apfs
