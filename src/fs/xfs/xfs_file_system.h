// The XFS parser (version 4 and version 5 volumes): walks every group's inode B-trees
// and reads the inode chunks, reads each folder in whichever form it has, finds removed
// names in the free space of folder blocks and removed inodes whose extent lists still
// name free blocks, builds the tree of the root folder and ORPHAN_ENTRY, and writes file
// data through extent lists and map B-trees. Tests compare with what was written through
// a loop mount or a mkfs protofile and with xfs_db.
#pragma once

#include <cstdint>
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
#include "fs/xfs/xfs_structures.h"
#include "volumes/volume_info.h"

namespace prendle::fs {

class XfsFileSystem : public FileSystem {
public:
    XfsFileSystem(const VolumeView& view, VolumeInfo volume);

    Result<ParseSummary> parse(ParseMode mode, Progress& progress) override;
    std::vector<EntryId> topLevel() const override;
    std::vector<EntryId> children(EntryId folder) const override;
    uint64_t entryCount() const override { return entries_.size(); }
    bool usable(EntryId id) const override { return id < entries_.size(); }
    bool isFolder(EntryId id) const override;
    bool isDeleted(EntryId id) const override;
    EntryFacts facts(EntryId id) const override;
    MetadataFacts metadata(EntryId id) const override;
    EntryDisplayText displayText(EntryId id) const override;
    Status extract(EntryId id, const FileHandle& out, Progress& progress) override;
    std::optional<ByteRange> layoutSource(EntryId id) const override;
    std::optional<DataLayout> layout(EntryId id, std::span<const uint8_t> source) const override;

    // The blocks each group's free-space B-tree by block number lists.
    FreeSpace unallocatedRanges() const override;

    const xfs_format::Superblock& superblock() const { return sb_; }
    // The inode an entry names; 0 for ORPHAN_ENTRY and removed names that lost it.
    uint64_t inodeNumber(EntryId id) const;
    // Whether the save has data to write for a removed entry (its inode's extents).
    bool deletedDataKnown(EntryId id) const;

private:
    static constexpr uint32_t kNone = ~uint32_t{0};

    // One inode the tree refers to; live ones by the inode B-trees, free ones where a
    // removed name or a kept extent list leads to them.
    enum class InodeState : uint8_t {
        Live,          // allocated
        FreeWithData,  // free, with an extent list whose blocks are all free
        FreeNoData,    // free or unreadable: names and times only
    };
    struct InodeRecord {
        uint64_t number = 0;
        uint64_t size = 0;
        uint64_t created = 0, modified = 0, accessed = 0;  // FILETIMEs
        uint16_t mode = 0;
        InodeState state = InodeState::FreeNoData;
        bool volumeOwn = false;  // quota, realtime maps, metadata: never an orphan
    };
    // One name of the tree; its parent and children are in tree_.
    struct Entry {
        NameRef name;
        uint8_t type = 0;  // the mode's type bits >> 12
        bool deleted = false;
        uint32_t inode = kNone;  // index into inodes_
    };
    // One folder record kept between reading the folders and building the tree.
    struct Record {
        uint64_t inode = 0;
        NameRef name;
        uint8_t fileType = 0;
        bool deleted = false;
    };
    struct Folder {
        uint64_t inode = 0;
        uint64_t firstRecord = 0;
        uint64_t recordCount = 0;
    };
    // A folder whose blocks are read after the inode scan, or a free inode whose kept
    // extents are checked against the free space: the data fork, copied.
    struct PendingFork {
        uint64_t inode = 0;
        uint64_t firstBlock = 0;  // where its data starts, for reading in disk order
        std::vector<uint8_t> bytes;
    };
    struct FreeRun {
        uint64_t start = 0;  // linear block
        uint64_t count = 0;
    };
    // A file's data as the save and extraction write it, with what got in the way.
    struct DataPlan {
        DataLayout layout;
        std::string problem;
        bool unsupported = false;
    };

    Status findSuperblock(Progress& progress, ParseSummary& summary);
    // The groups that start inside the volume's bytes.
    uint32_t groupsOnDisk() const;
    void scanGroups(Progress& progress, ParseSummary& summary);
    void scanChunks(uint32_t group, std::vector<xfs_format::InodeChunk>& chunks,
                    ParseSummary& summary);
    void takeInode(uint64_t number, std::span<const uint8_t> bytes, bool free,
                   ParseSummary& summary);
    void readFolders(Progress& progress, ParseSummary& summary);
    void loadFreeSpace(ParseSummary& summary);
    void checkDeletedCandidates(ParseSummary& summary);
    void buildTree(Progress& progress, ParseSummary& summary);

    // Calls onBlock(bytes, level) for each block of a group's short-form B-tree, root
    // first; a damaged or repeated block is skipped and counted in *problem.
    template <class OnLeaf>
    void walkGroupTree(uint32_t group, uint32_t root, uint32_t levels, uint32_t magicV4,
                       uint32_t magicV5, size_t recordBytes, size_t keyBytes,
                       const OnLeaf& onLeaf, std::string& problem) const;

    // The extents of a data fork in file order (a map B-tree is read), at most limit.
    Status forkExtents(const xfs_format::Inode& inode, uint64_t inodeNumber,
                       std::vector<xfs_format::Extent>& out) const;
    // Extents a free inode still keeps in its literal area after it was cleared.
    std::vector<xfs_format::Extent> keptExtents(std::span<const uint8_t> fork) const;
    bool blocksFree(const std::vector<xfs_format::Extent>& extents) const;
    DataPlan planData(const InodeRecord& record, std::span<const uint8_t> inodeBytes) const;
    // The records of a folder; kept names the extents of a removed one's cleared inode.
    void readFolder(uint64_t number, const xfs_format::Inode& inode, bool wantDeleted,
                    const xfs_format::RecordSink& onRecord, std::string& problem,
                    const std::vector<xfs_format::Extent>* kept = nullptr) const;
    // Reads a folder the scan did not: one a damaged inode B-tree hid, or a removed one
    // whose inode keeps its extents. Its records are added.
    void readFolderNow(uint64_t number, bool removed, ParseSummary& summary);

    Result<uint64_t> inodeByteOffset(uint64_t number) const;
    Result<std::vector<uint8_t>> readInode(uint64_t number) const;
    const InodeRecord* findInode(uint64_t number) const;
    // The inode record an entry names; nullptr for ORPHAN_ENTRY and names that lost it.
    const InodeRecord* inodeOf(EntryId id) const;
    std::string_view nameOf(const Entry& entry) const { return names_.view(entry.name); }
    // The entry's row in the tree, parent given; false once the table is full.
    bool addEntry(const Entry& entry, uint32_t parent, ParseSummary& summary);
    const VolumeView& view() const { return volumeView(); }

    VolumeInfo volume_;
    xfs_format::Superblock sb_;
    uint64_t superblockOffset_ = 0;
    bool superblockIsCopy_ = false;  // the primary was damaged; a group's copy serves
    std::vector<InodeRecord> inodes_;  // by number; records added while linking follow
    size_t sortedInodes_ = 0;          // the first ones, sorted by number
    std::vector<PendingFork> pendingFolders_;
    std::vector<PendingFork> candidates_;  // free inodes that may keep their data
    std::vector<Record> records_;
    std::vector<Folder> folders_;  // sorted by inode once read
    std::vector<FreeRun> freeRuns_;
    std::vector<bool> freeSpaceKnown_;  // by group
    NameArena names_;
    std::vector<Entry> entries_;
    EntryTree tree_;
    uint32_t rootIndex_ = kNone;
    uint32_t orphanIndex_ = kNone;
    uint64_t unreadableInodes_ = 0;
};

// The file-system table's line for XFS volumes.
FileSystemType xfsFileSystemType();

}  // namespace prendle::fs
