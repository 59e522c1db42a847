// What the Btrfs parser's files share: mode bits, limits, the key of a tree's inode,
// time conversion and the hash that tells versions of a file apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "fs/btrfs/btrfs_structures.h"
#include "fs/common/file_time.h"

namespace prendle::fs::btrfs_detail {

namespace format = btrfs_format;

constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;
// Folder records kept in all; beyond it the volume is taken as damaged.
constexpr uint64_t kMaxLinks = 50'000'000;
constexpr uint64_t kMaxInodes = 50'000'000;




inline uint8_t typeFromMode(uint32_t mode) {
    switch (mode & kModeTypeMask) {
        case kModeDirectory:
            return format::kTypeDirectory;
        case kModeRegular:
            return format::kTypeRegular;
        case kModeSymlink:
            return format::kTypeSymlink;
        default:
            return format::kTypeUnknown;
    }
}


// One key for a tree's inode (tree indexes stay far below 2^20).
inline uint64_t folderKey(uint32_t tree, uint64_t number) {
    return uint64_t{tree} << 44 ^ number;
}

inline uint64_t fileTime(const format::Timespec& time) {
    return unixTimeToFileTime(time.seconds, time.nanoseconds);
}

inline uint64_t le64(std::span<const uint8_t> bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// FNV-1a, enough to tell an older version's inode and extent items from the live ones.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325;
inline uint64_t mix(uint64_t hash, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
    return hash;
}
inline uint64_t mix(uint64_t hash, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return mix(hash, bytes);
}
// What tells two versions of one file apart: size, mtime and the file type.
inline uint64_t versionSeed(uint64_t size, uint64_t modified, uint32_t mode) {
    return mix(mix(mix(kHashSeed, size), modified), mode & kModeTypeMask);
}
inline uint64_t mixExtent(uint64_t hash, const format::LeafItem& item) {
    return mix(mix(hash, item.key.offset), item.data);
}

inline bool fsTreeId(uint64_t id) {
    return id == format::kFsTreeObject ||
           (id >= format::kFirstFreeObject && id <= format::kLastFreeObject);
}

// Tells one parse's nodes from another's in the per-thread node cache.
inline std::atomic<uint64_t> nextCacheId{1};

}  // namespace prendle::fs::btrfs_detail

// The names every file of the parser uses (this header is the parser's own).
namespace prendle::fs {
namespace format = btrfs_format;
using btrfs_format::Key;
using btrfs_format::LeafItem;
using btrfs_format::Node;
using namespace btrfs_detail;
}  // namespace prendle::fs
