// The ext2/ext3/ext4 parser: finds the superblock, reads the group descriptors and every
// group's inode table, reads each folder's records (and removed ones left in their slack),
// builds the tree of the root folder and ORPHAN_ENTRY and writes file data out through
// block maps and extent trees. Tests compare with The Sleuth Kit's fls and icat on volumes made by
// mkfs.ext2/3/4 and debugfs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "fs/ext/ext_structures.h"
#include "volumes/volume_info.h"

// One name the browser shows: a directory record (a file with several hard links has one
// entry per name), the root folder (entry 0, not shown: its entries are the first level)
// or the synthetic ORPHAN_ENTRY folder. Kept small, as a volume may hold millions: the name
// lies in the parser's arena, the inode's times, size and owner in its inode table (shared
// by every name of a hard-linked file), the parent and children in its entry tree.
struct ExtEntry {
    prendle::fs::NameRef name;  // UTF-8; a name that is not UTF-8 is read as Latin-1
    uint32_t inode = 0;  // 0 for ORPHAN_ENTRY and for removed records that lost their inode
    // The inode's row in the parser's inode table; kNoIndex when the inode has no mode.
    prendle::fs::Index inodeRow = prendle::fs::kNoIndex;
    uint16_t mode = 0;  // i_mode; for a removed record without an inode, from its file type
    bool deleted = false;

    bool isFolder() const { return (mode & 0xF000) == 0x4000; }
    bool isSymlink() const { return (mode & 0xF000) == 0xA000; }
};

class ext2Class : public prendle::fs::FileSystem {
public:
    using EntryId = prendle::fs::EntryId;

    ext2Class(const prendle::VolumeView& view, const VolumeInfo& volume);

    prendle::Result<prendle::fs::ParseSummary> parse(prendle::fs::ParseMode mode,
                                                     prendle::Progress& progress) override;
    std::vector<EntryId> topLevel() const override;
    std::vector<EntryId> children(EntryId folder) const override;
    uint64_t entryCount() const override { return entries_.size(); }
    bool usable(EntryId id) const override { return id < entries_.size(); }
    bool isFolder(EntryId id) const override;
    bool isDeleted(EntryId id) const override;
    prendle::fs::EntryFacts facts(EntryId id) const override;
    prendle::fs::MetadataFacts metadata(EntryId id) const override;
    prendle::EntryDisplayText displayText(EntryId id) const override;
    std::string sizeText(EntryId id) const override;
    // Writes the entry's data: a regular file through its block map or extent tree (holes
    // and unwritten extents as zeros), inline data from the inode, a symbolic link as a
    // small file holding its target. Unreadable pieces are left as zeros and reported.
    prendle::Status extract(EntryId id, const prendle::FileHandle& out,
                            prendle::Progress& progress) override;
    std::optional<prendle::fs::ByteRange> layoutSource(EntryId id) const override;
    std::optional<prendle::fs::DataLayout> layout(EntryId id,
                                                  std::span<const uint8_t> source) const override;
    // The blocks the block bitmaps leave clear (ext_allocation.cpp).
    prendle::fs::FreeSpace unallocatedRanges() const override;
    // A removed name that lost its inode number has no data anyone can locate.
    bool skippedOnSave(EntryId id) const override {
        return id < entries_.size() && entries_[id].inode == 0 && !entries_[id].isFolder();
    }

    const prendle::ext_format::Superblock& superblock() const { return superblock_; }
    uint64_t superblockOffset() const { return superblockOffset_; }

    // A contiguous piece of a file: logical and physical block, block count; unwritten
    // pieces read as zeros.
    struct Run {
        uint64_t logicalBlock = 0;
        uint64_t physicalBlock = 0;
        uint64_t blockCount = 0;
        bool unwritten = false;
    };
    // Calls onRun for each mapped piece of the inode below blockLimit, merged where
    // contiguous; holes are left out. Stops at the first error onRun returns. Damage in
    // the map (blocks past the volume, repeated or unreadable index blocks) is skipped and
    // returned as an error after the rest was mapped.
    prendle::Status forEachRun(const prendle::ext_format::Inode& inode, uint64_t blockLimit,
                               const std::function<prendle::Status(const Run&)>& onRun) const;

private:
    // Pieces read at once: inode tables, folders and file data.
    static constexpr uint64_t kReadPiece = 1 << 20;
    // A folder larger than this is read only this far; even huge hashed folders stay below.
    static constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;

    // One inode with a mode, as its table holds it; shared by all its names.
    // 56 bytes: a volume holds millions of these.
    struct InodeRecord {
        uint32_t number = 0;
        uint32_t userId = 0, groupId = 0;
        uint16_t mode = 0;
        bool allocated : 1 = false;
        bool hasCreated : 1 = false;  // i_crtime; created holds i_ctime without it
        // Set while the tree is built: a live name reached it; its folder was expanded.
        bool namedLive : 1 = false;
        bool expanded : 1 = false;
        uint64_t size = 0;
        uint64_t created = 0, modified = 0, accessed = 0;
        uint64_t changed = 0;
    };
    // One record of a folder, its name already in the arena.
    struct NamedRecord {
        uint32_t inode = 0;
        uint8_t fileType = 0;
        bool deleted = false;
        prendle::fs::NameRef name;
    };
    // A folder inode's records: records_[first, first + count).
    struct FolderRecords {
        uint32_t inode = 0;
        uint32_t count = 0;
        uint64_t first = 0;
    };

    prendle::Status findSuperblock(prendle::Progress& progress);
    static std::optional<prendle::ext_format::Superblock> backupAt(std::span<const uint8_t> copy,
                                                                   uint64_t offset);
    prendle::Status readGroupDescriptors();
    void scanInodeTables(prendle::Progress& progress, prendle::fs::ParseSummary& summary);
    // One group's part of the inode scan, decided before any table is read.
    struct GroupScan {
        uint32_t group = 0;
        uint64_t firstNumber = 0;
        uint64_t tableBytes = 0;  // 0: nothing to read
        uint64_t tableBlock = 0;
        std::string warning;      // why the table is not read
    };
    void readGroupInodes(const GroupScan& scan, std::vector<uint8_t>& piece,
                         std::vector<uint8_t>& bitmap, std::vector<InodeRecord>& out,
                         std::vector<std::string>& warnings) const;
    void scanDirectories(prendle::Progress& progress, prendle::fs::ParseSummary& summary);
    void buildTree(prendle::Progress& progress, prendle::fs::ParseSummary& summary);

    // The inode's bytes, re-read from its table.
    prendle::Result<std::vector<uint8_t>> readInode(uint32_t number) const;
    // Where inode number's bytes lie on the volume.
    prendle::Result<uint64_t> inodeOffset(uint32_t number) const;
    // Appends the records of one folder inode to records_; a problem is returned as text.
    void readDirectory(uint32_t number, std::string& problem);
    // Drops the removed records from first on that repeat a live one.
    void dropRepeatedRecords(size_t first);
    prendle::fs::Index findInode(uint32_t number) const;
    // Where each block group's inodes begin in inodes_, for findInode.
    void indexInodesByGroup();
    const InodeRecord* inodeOf(const ExtEntry& entry) const {
        return entry.inodeRow < inodes_.size() ? &inodes_[entry.inodeRow] : nullptr;
    }
    std::string_view nameOf(const ExtEntry& entry) const { return names_.view(entry.name); }

    prendle::ext_format::Superblock superblock_;
    uint64_t superblockOffset_ = 0;
    std::vector<prendle::ext_format::GroupDescriptor> groupDescriptors;
    std::vector<InodeRecord> inodes_;  // every inode with a mode, by number
    std::vector<prendle::fs::Index> groupFirst_;  // per group, then the table's end
    std::vector<FolderRecords> folders_;  // by inode, while the tree is built
    std::vector<NamedRecord> records_;
    prendle::fs::NameArena names_;
    std::vector<ExtEntry> entries_;
    prendle::fs::EntryTree tree_;
    prendle::fs::Index rootIndex_ = prendle::fs::kNoIndex;
    prendle::fs::Index orphanIndex_ = prendle::fs::kNoIndex;  // kNoIndex: no orphans
    bool primaryChecksumFails_ = false;
};

namespace prendle::fs {

// The file-system table's line for ext2/3/4 volumes.
FileSystemType extFileSystemType();

}  // namespace prendle::fs
