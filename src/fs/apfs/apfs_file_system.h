// The APFS parser: one volume of a container, read at the container's newest sound
// checkpoint through the volume's object map. The file-system tree gives inodes, directory
// records (one entry per name, so hard links list under each of their names), extended
// attributes (symlink targets, decmpfs compression, resource forks) and file extents; each
// snapshot is read through its own object-map version and listed as a folder under
// SNAPSHOTS. Tests compare with The Sleuth Kit on a macOS container and on built ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "volumes/apfs/apfs_container.h"
#include "volumes/volume_info.h"

namespace prendle::fs {

// The synthetic folder that holds a folder per snapshot.
inline constexpr char kApfsSnapshotsName[] = "SNAPSHOTS";

class ApfsFileSystem : public FileSystem {
public:
    ApfsFileSystem(const VolumeView& view, VolumeInfo volume);
    ~ApfsFileSystem() override;

    Result<ParseSummary> parse(ParseMode mode, Progress& progress) override;
    std::vector<EntryId> topLevel() const override;
    std::vector<EntryId> children(EntryId folder) const override {
        return childrenOf(tree_, folder);
    }
    uint64_t entryCount() const override { return entries_.size(); }
    bool usable(EntryId id) const override { return id < entries_.size(); }
    bool isFolder(EntryId id) const override;
    bool isDeleted(EntryId id) const override;
    EntryFacts facts(EntryId id) const override;
    MetadataFacts metadata(EntryId id) const override;
    EntryDisplayText displayText(EntryId id) const override;
    Status extract(EntryId id, const FileHandle& out, Progress& progress) override;
    std::optional<DataLayout> layout(EntryId id, std::span<const uint8_t> source) const override;

    // The inode number an entry names; 0 for the synthetic folders.
    uint64_t inodeNumber(EntryId id) const;
    // The blocks the space manager marks free.
    FreeSpace unallocatedRanges() const override;

private:
    // One inode of a view (the live tree or a snapshot), its facts packed.
    struct Inode {
        uint64_t oid = 0;
        uint64_t streamId = 0;
        uint64_t size = 0;  // the data stream's, or the decmpfs header's for a compressed file
        uint64_t created = 0, modified = 0, changed = 0, accessed = 0;  // FILETIME
        uint32_t owner = 0, group = 0;
        uint32_t bsdFlags = 0;
        uint16_t mode = 0;
        uint16_t view = 0;
        bool blocksTaken = false;   // a deleted file whose blocks are no longer all free
        bool volumeFolder = false;  // parent 1: the volume's root or private folder
        Index decmpfs = kNoIndex;   // its row in attributes_
        Index resource = kNoIndex;  // its resource fork's row in attributes_
        Index symlink = kNoIndex;   // its target's row in attributes_
    };
    // An extended attribute the parser keeps: embedded bytes in blob_, or a stream.
    struct Attribute {
        uint64_t blobAt = 0;
        uint32_t blobLength = 0;
        bool stream = false;
        uint64_t streamId = 0, streamSize = 0;
    };
    struct Extent {
        uint64_t streamId = 0;
        uint64_t logical = 0;
        uint64_t length = 0;
        uint64_t block = 0;
        uint16_t view = 0;
    };
    struct Entry {
        NameRef name;
        Index inode = kNoIndex;  // kNoIndex: a synthetic folder
        uint8_t type = 0;        // 1 folder, 2 file, 3 symlink
        bool deleted = false;
    };

    // Reads one tree (the live one or a snapshot's) into the tables as view `view`, its top
    // entries under `under`.
    Status readView(uint16_t view, uint64_t rootTreeOid, uint32_t rootTreeType, uint64_t xid,
                    uint64_t fextTreeOid, Index under, ParseSummary& summary,
                    Progress& progress);
    void readSnapshots(ParseSummary& summary, Progress& progress);
    // Deep mode: file-system tree leaves outside the live trees (older checkpoints, freed
    // nodes) give deleted entries; their data only where every block is free.
    void scanDeleted(ParseSummary& summary, Progress& progress);
    Index addEntry(Index parent, std::string_view name, Index inode, uint8_t type,
                   ParseSummary& summary);
    const Inode* inodeOf(EntryId id) const;
    std::span<const uint8_t> attributeBytes(Index row) const;
    // The extents of a stream in logical order.
    std::span<const Extent> extentsOf(uint16_t view, uint64_t streamId) const;
    // Reads a laid-out stream's bytes (holes as zeros; false where unreadable or past it).
    bool readLayout(const DataLayout& layout, uint64_t offset, std::span<uint8_t> out) const;
    // An attribute's bytes: embedded in its record, or a stream whose pieces are found once.
    struct AttributeData {
        std::span<const uint8_t> embedded;
        std::optional<DataLayout> stream;
        uint64_t size = 0;
        bool unreadable = false;  // a stream whose pieces lie outside the container
    };
    AttributeData attributeData(const Inode& inode, Index row) const;
    bool readAttribute(const AttributeData& data, uint64_t offset, std::span<uint8_t> out) const;
    // A link's target without the zeros that end it.
    std::span<const uint8_t> symlinkTarget(const Inode& inode) const;
    std::optional<DataLayout> streamLayout(uint16_t view, uint64_t streamId, uint64_t size) const;

    VolumeInfo volume_;
    std::unique_ptr<apfs::Container> container_;
    std::unique_ptr<apfs::ObjectMap> omap_;
    std::optional<apfs::VolumeSuperblock> superblock_;
    std::vector<Entry> entries_;
    NameArena names_;
    EntryTree tree_;
    std::vector<Inode> inodes_;
    std::vector<Attribute> attributes_;
    std::vector<uint8_t> blob_;
    std::vector<Extent> extents_;  // by (view, stream, logical) once parsed
    Index rootIndex_ = kNoIndex;
    Index orphanIndex_ = kNoIndex;
    Index snapshotsIndex_ = kNoIndex;
    std::unordered_set<uint64_t> liveNodes_;  // every node the live and snapshot walks read
    std::vector<std::pair<uint64_t, Index>> liveFolders_;  // (inode id, entry), live view
    size_t volumeCount_ = 0;
    std::optional<std::vector<apfs::Container::BlockRange>> free_;
    std::string freeProblem_;
};

// The table line: APFS volumes, the standard mode.
FileSystemType apfsFileSystemType();

}  // namespace prendle::fs
