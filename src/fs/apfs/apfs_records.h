// The records of an APFS volume's file-system tree, each decoded from its key and value:
// inodes with their extended fields, directory records (hashed or plain keys), extended
// attributes, file extents, sibling links and snapshot metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace prendle::apfs {

// Record types: the high four bits of a key's first 8 bytes.
inline constexpr uint8_t kRecordSnapMetadata = 1;
inline constexpr uint8_t kRecordInode = 3;
inline constexpr uint8_t kRecordXattr = 4;
inline constexpr uint8_t kRecordSiblingLink = 5;
inline constexpr uint8_t kRecordFileExtent = 8;
inline constexpr uint8_t kRecordDirEntry = 9;

inline constexpr uint64_t kRootFolderId = 2;
inline constexpr uint64_t kPrivateFolderId = 3;

struct RecordKey {
    uint64_t oid = 0;
    uint8_t type = 0;
};
std::optional<RecordKey> decodeRecordKey(std::span<const uint8_t> key);

struct InodeRecord {
    uint64_t parent = 0;
    uint64_t privateId = 0;  // the data stream's id
    uint64_t created = 0, modified = 0, changed = 0, accessed = 0;  // ns since 1970
    uint64_t internalFlags = 0;
    int32_t links = 0;  // nlink for a file, nchildren for a folder
    uint32_t bsdFlags = 0;
    uint32_t owner = 0, group = 0;
    uint16_t mode = 0;
    uint64_t uncompressedSize = 0;
    std::string_view name;  // the inode's NAME field, empty when absent
    bool hasStream = false;
    uint64_t size = 0, allocated = 0;  // the data stream's
    bool isFolder() const { return (mode & 0xF000) == 0x4000; }
    bool isSymlink() const { return (mode & 0xF000) == 0xA000; }
};
inline constexpr uint32_t kBsdCompressed = 0x20;  // UF_COMPRESSED
Result<InodeRecord> decodeInode(std::span<const uint8_t> value);

struct DirEntryRecord {
    uint64_t parent = 0;
    std::string_view name;  // without its terminating zero
    uint64_t fileId = 0;
    uint64_t dateAdded = 0;
    uint8_t type = 0;  // DT_ value: 4 folder, 8 file, 10 symlink
};
// Hashed or plain keys, told by the key's length.
Result<DirEntryRecord> decodeDirEntry(std::span<const uint8_t> key, std::span<const uint8_t> value);

inline constexpr uint16_t kXattrStream = 1;
inline constexpr uint16_t kXattrEmbedded = 2;
struct XattrRecord {
    uint64_t oid = 0;
    std::string_view name;
    uint16_t flags = 0;
    std::span<const uint8_t> embedded;  // when kXattrEmbedded
    uint64_t streamId = 0, streamSize = 0;  // when kXattrStream
};
Result<XattrRecord> decodeXattr(std::span<const uint8_t> key, std::span<const uint8_t> value);

struct FileExtentRecord {
    uint64_t streamId = 0;
    uint64_t logical = 0;
    uint64_t length = 0;
    uint64_t block = 0;  // 0: a hole
    uint64_t cryptoId = 0;
};
Result<FileExtentRecord> decodeFileExtent(std::span<const uint8_t> key,
                                          std::span<const uint8_t> value);
// A sealed volume's extent tree: fixed 16-byte keys (stream id, logical) and values
// (length and flags, block).
Result<FileExtentRecord> decodeFextRecord(std::span<const uint8_t> key,
                                          std::span<const uint8_t> value);

struct SnapshotRecord {
    uint64_t xid = 0;
    uint64_t superblockAddress = 0;  // physical
    uint64_t created = 0;
    std::string_view name;
};
Result<SnapshotRecord> decodeSnapshot(std::span<const uint8_t> key, std::span<const uint8_t> value);

}  // namespace prendle::apfs
