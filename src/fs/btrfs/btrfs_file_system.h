// The Btrfs parser: finds a good superblock (the primary or a copy), maps logical to
// physical addresses through the system chunk array and the chunk tree for the one device
// the volume is, walks the root tree for every subvolume and snapshot and each of their
// trees for inodes and folder entries, and shows subvolumes as folders where they hang.
// Data is read through the file-extent items (inline, regular, prealloc, holes; zlib, LZO
// and zstd) and checked against the checksum tree. Deep mode adds what older trees hold (the
// backup roots' and leaves no live tree uses): removed files, and older versions of live
// files beside them, with only the blocks no live file owns and no later extent took. Tests
// compare with what was written through a loop mount.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "fs/btrfs/btrfs_structures.h"
#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "volumes/volume_info.h"

namespace prendle::fs {

class BtrfsFileSystem : public FileSystem {
public:
    BtrfsFileSystem(const VolumeView& view, VolumeInfo volume);
    ~BtrfsFileSystem() override;

    Result<ParseSummary> parse(ParseMode mode, Progress& progress) override;
    std::vector<EntryId> topLevel() const override;
    std::vector<EntryId> children(EntryId folder) const override;
    uint64_t entryCount() const override { return entries_.size(); }
    bool usable(EntryId id) const override { return id < entries_.size(); }
    bool isFolder(EntryId id) const override;
    bool isDeleted(EntryId id) const override;
    EntryFacts facts(EntryId id) const override;
    EntryDisplayText displayText(EntryId id) const override;
    Status extract(EntryId id, const FileHandle& out, Progress& progress) override;

    const btrfs_format::Superblock& superblock() const { return sb_; }
    const btrfs_format::ChunkMap& chunkMap() const { return chunks_; }
    // Reads logical bytes of the file system through the chunk map (copy: which of the
    // copies this device holds, for DUP and mirrors).
    Status readLogical(uint64_t logical, std::span<uint8_t> out, size_t copy = 0) const;
    // The subvolume (tree id) and inode an entry names; 0 for made-up entries.
    uint64_t treeOf(EntryId id) const;
    uint64_t inodeNumber(EntryId id) const;
    // Deep mode: whether an entry is an older version of the live file listed before it.
    bool isOlderVersion(EntryId id) const;

private:
    static constexpr uint32_t kNone = ~uint32_t{0};

    struct TreeRoot {
        uint64_t id = 0;
        uint64_t bytenr = 0;
        uint8_t level = 0;
        uint64_t rootDir = 256;
    };
    struct InodeRecord {
        uint32_t tree = 0;  // index into trees_
        uint64_t number = 0;
        uint64_t size = 0;
        uint64_t flags = 0;
        uint64_t created = 0, modified = 0, accessed = 0;  // FILETIMEs
        uint32_t mode = 0;
        // Deep mode: an inode only older nodes still hold, its extents' refs in
        // oldExtents_, and whether a live file owns any of its blocks now.
        bool old = false;
        bool dataOwned = false;
        bool dataRewritten = false;  // a later extent (of a file gone since too) took its blocks
        // An older version of a live inode: its extents in versionExtents_, read from one
        // tree as it stood, and compared with the live inode by signature.
        bool version = false;
        uint64_t generation = 0;  // of the leaf it was read from
        uint64_t inodeGeneration = 0;  // the transaction that made the inode
        uint64_t signature = 0;        // size, mtime and extent items, hashed
        uint32_t firstExtent = 0;
        uint32_t extentCount = 0;
        uint64_t extentsEnd = 0;  // where its last known extent ends
    };
    // A file-extent item of a removed inode, where it lies in an older leaf.
    struct OldExtent {
        uint32_t tree = 0;
        uint64_t number = 0;
        uint64_t fileOffset = 0;
        uint64_t generation = 0;
        uint64_t leaf = 0;
        uint32_t slot = 0;
        // Its blocks are a live file's now, or a later extent was written over them.
        bool taken = false;
        uint64_t diskStart = 0, diskBytes = 0, extentGeneration = 0;  // regular extents'
    };
    // An extent older leaves name: where, and the transaction that wrote it.
    struct Written {
        uint64_t start = 0, end = 0, generation = 0;
    };
    // A folder entry: DIR_INDEX in a tree, or a subvolume's back reference.
    struct Link {
        uint32_t tree = 0;
        uint64_t parent = 0;  // folder inode
        uint64_t index = 0;   // the order the folder lists it in
        uint64_t child = 0;   // inode, or the tree id of a subvolume
        NameRef name;
        uint8_t type = 0;
        bool subvolume = false;
        bool deleted = false;  // a name only older nodes hold
    };
    // One name of the tree; its parent and children are in tree_.
    struct Entry {
        NameRef name;
        uint8_t type = 0;  // folder-entry type (btrfs_format::kType...)
        bool deleted = false;
        uint32_t inode = kNone;  // index into inodes_
        uint32_t tree = kNone;   // index into trees_
        uint64_t number = 0;     // inode number in that tree
    };

    Status findSuperblock(ParseSummary& summary);
    Status loadChunks(ParseSummary& summary, Progress& progress);
    void loadRoots(ParseSummary& summary, Progress& progress);
    void scanTree(uint32_t tree, ParseSummary& summary, Progress& progress);
    void buildTree(ParseSummary& summary, Progress& progress);
    // Deep mode: every node of the metadata chunks that no live tree uses and that still
    // checks out; leaves of subvolume trees give removed names, inodes and extents.
    void searchOlderNodes(ParseSummary& summary, Progress& progress);
    // From = where the leaf was found: a backup root's tree (its root, to follow a version's
    // extents into the next leaves) or the search (nullptr).
    struct OlderRoot {
        uint64_t bytenr = 0;
        uint8_t level = 0;
    };
    void takeOldLeaf(uint32_t tree, const btrfs_format::Node& leaf, uint64_t logical,
                     ParseSummary& summary, const OlderRoot* from = nullptr);
    // Deep mode: the superblock's backup roots older than the live one; the trees they
    // name are walked (bounded) for leaves no live tree uses.
    void walkBackupRoots(ParseSummary& summary, Progress& progress);
    // Every node of an older tree from its root, checked against the generation its parent
    // names; subtrees a live tree uses are passed over. onLeaf gets the leaves; a problem
    // with the root is the error, one further down is counted in *skipped.
    Status walkOlderTree(uint64_t root, uint8_t level, uint64_t generation, uint64_t& budget,
                         const std::function<void(const btrfs_format::Node&, uint64_t)>& onLeaf,
                         Progress& progress, uint64_t* skipped, std::string* firstSkipped) const;
    void finishOldInodes();
    // Older versions that differ from every live inode of their number (in their own tree
    // and in snapshots) are kept, one per signature.
    void finishVersions();
    uint64_t liveSignature(uint32_t tree, const InodeRecord& inode) const;
    uint32_t treeIndex(uint64_t id) const;

    // A node read through the map, its checksum, address, fsid and level checked; the
    // copies this device holds are tried in turn.
    Result<std::shared_ptr<const btrfs_format::Node>> readNode(uint64_t logical, int level,
                                                               bool cache) const;
    // Every leaf item of a tree in key order; a bad node is a warning and is skipped.
    // onItem returns false to stop.
    template <class OnItem>
    bool walkTree(uint64_t root, uint8_t level, const char* what, ParseSummary& summary,
                  Progress& progress, const OnItem& onItem,
                  std::unordered_set<uint64_t>* nodes = nullptr) const;
    // Items from the leaf where `from` lies (those before it in that leaf included), up to
    // the first key past `to`; onItem returns false to stop. Fails on an unreadable node.
    Status searchTree(uint64_t root, uint8_t level, const btrfs_format::Key& from,
                      const btrfs_format::Key& to,
                      const std::function<bool(const btrfs_format::LeafItem&)>& onItem) const;
    // The same, with the leaf and slot of each item; pointers' generations are checked
    // against their children's when checkGenerations (an older tree, whose blocks may
    // have been reused since).
    Status searchTreeAt(uint64_t root, uint8_t level, const btrfs_format::Key& from,
                        const btrfs_format::Key& to, bool checkGenerations,
                        const std::function<bool(const btrfs_format::LeafItem&, uint64_t leaf,
                                                 uint32_t slot)>& onItem) const;

    // Compares data read at logical with the checksum tree; the mismatching sectors'
    // first logical address, or nullopt when all that have checksums match.
    std::optional<uint64_t> verifyData(uint64_t logical, std::span<const uint8_t> data) const;
    // Reads logical bytes, trying the other copies where the checksums disagree; *bad
    // gets the first mismatching address when no copy matches.
    Status readChecked(uint64_t logical, std::span<uint8_t> out, bool verify,
                       std::optional<uint64_t>& bad) const;

    const InodeRecord* findInode(uint32_t tree, uint64_t number) const;
    // An inode item's facts as the entry table keeps them.
    static InodeRecord recordOf(uint32_t tree, uint64_t number, const btrfs_format::InodeItem& item);
    std::string_view nameOf(const Entry& entry) const { return names_.view(entry.name); }
    // The entry's row in the tree, parent given; false once the table is full.
    bool addEntry(const Entry& entry, uint32_t parent);
    const VolumeView& view() const { return volumeView(); }

    VolumeInfo volume_;
    btrfs_format::Superblock sb_;
    btrfs_format::ChunkMap chunks_;
    std::vector<btrfs_format::DeviceItem> devices_;
    std::vector<TreeRoot> trees_;  // every subvolume and snapshot, by id
    std::optional<TreeRoot> csumTree_;
    std::vector<InodeRecord> inodes_;  // live ones sorted by tree, then number; then old ones
    size_t liveInodes_ = 0;
    bool deep_ = false;
    std::vector<OldExtent> oldExtents_;
    std::vector<OldExtent> versionExtents_;  // each version's, together, in file order
    std::unordered_set<uint64_t> takenLeaves_;  // older leaves already read
    // Versions whose extents run on past their leaf (by file, size and mtime), left out.
    std::unordered_set<uint64_t> incompleteVersions_;
    std::unordered_set<uint64_t> versionsSeen_;  // (file, signature) of versions kept
    std::unordered_map<uint64_t, uint32_t> oldInodes_;  // folderKey -> index into inodes_
    // Disk ranges live files own: (start, length) while the trees are read, then merged
    // into (start, end) for ownedByLive until the older nodes are read.
    std::vector<std::pair<uint64_t, uint64_t>> liveExtents_;
    void mergeLiveExtents();
    bool ownedByLive(uint64_t start, uint64_t length) const;
    // Extents older leaves name, sorted by start, with the greatest end so far beside each:
    // a block that a later transaction wrote again no longer holds an earlier extent's data.
    std::vector<Written> olderWrites_;
    std::vector<uint64_t> olderWritesEnd_;
    void sortOlderWrites();
    bool writtenAgain(uint64_t start, uint64_t length, uint64_t generation) const;
    // Surviving older versions: (live inode, version) by live inode, newest first.
    std::vector<std::pair<uint32_t, uint32_t>> versionsOf_;
    uint64_t continuationBudget_ = 0;  // leaves a version's extents may be followed into
    std::unordered_set<uint64_t> liveNodes_;
    std::vector<Link> links_;          // sorted by tree, parent, index
    NameArena names_;
    std::vector<Entry> entries_;
    EntryTree tree_;
    uint32_t rootIndex_ = kNone;
    uint64_t nodesRead_ = 0;
    uint64_t cacheId_ = 0;  // tells this parse's nodes apart in the per-thread cache
};

// The file-system table's line for Btrfs volumes.
FileSystemType btrfsFileSystemType();

}  // namespace prendle::fs
