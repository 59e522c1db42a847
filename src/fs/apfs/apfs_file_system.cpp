/*
 * Parses one APFS volume of a container into flat tables: entries_ (one row per tree_ node),
 * inodes_, attributes_ with their embedded bytes in blob_, and extents_. parse opens the
 * container, picks the volume's slot and loads its object map. It then reads the live tree as view
 * 0, each snapshot as views 1 and up, and in deep mode carves deleted fs-tree leaves as view
 * 0xFFFF. File data is read by turning a stream's sorted extents into a DataLayout (extentsOf,
 * streamLayout, readLayout). Compressed files are decoded from their decmpfs attribute and
 * resource fork. Every query depends on tables that parse clears and rebuilds.
 */
#include "fs/apfs/apfs_file_system.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <tuple>

#include "common/checked.h"
#include "fs/common/decmpfs.h"
#include "fs/common/file_time.h"
#include "fs/apfs/apfs_records.h"

namespace prendle::fs {

using namespace prendle::apfs;

namespace {

// Entry.type codes; folders alone get child lists in tree_.
constexpr uint8_t kFolder = 1;
constexpr uint8_t kFile = 2;
constexpr uint8_t kSymlink = 3;

constexpr char kDecmpfsName[] = "com.apple.decmpfs";
constexpr char kResourceForkName[] = "com.apple.ResourceFork";
constexpr char kSymlinkName[] = "com.apple.fs.symlink";
// A decmpfs attribute kept in a stream is read whole; more than this is damage.
constexpr uint64_t kMaxStreamedAttribute = 64ull << 20;
// A volume's snapshots read at most.
constexpr size_t kMaxSnapshots = 1024;

// APFS times count nanoseconds since the Unix epoch; they are split into whole seconds and the
// remainder, e.g. 1500000000250 becomes 1500 s and 250 ns.
uint64_t apfsTime(uint64_t nanoseconds) {
    return unixTimeToFileTime(static_cast<int64_t>(nanoseconds / 1000000000),
                              nanoseconds % 1000000000);
}

// The POSIX file-type bits of the mode decide the type. A mode of 0 (no inode found) falls back to
// the directory entry's type, where 4 is a folder and 10 a link, and every other mode counts as a
// file.
uint8_t typeOfMode(uint16_t mode, uint8_t direntType) {
    switch (mode & 0xF000) {
        case 0x4000: return kFolder;
        case 0xA000: return kSymlink;
        case 0: return direntType == 4 ? kFolder : direntType == 10 ? kSymlink : kFile;
        default: return kFile;
    }
}

}  // namespace

ApfsFileSystem::ApfsFileSystem(const VolumeView& view, VolumeInfo volume)
    : FileSystem(view), volume_(std::move(volume)) {}

ApfsFileSystem::~ApfsFileSystem() = default;

Index ApfsFileSystem::addEntry(Index parent, std::string_view name, Index inode, uint8_t type,
                               ParseSummary& summary) {
    // Every tree_.add is followed by exactly one entries_.push_back, so a tree id indexes
    // entries_. When the tree is full, no entry is pushed. A name that cannot be stored leaves an
    // empty NameRef, but the entry is kept.
    const Index id = tree_.add(parent, type == kFolder);
    if (id == kNoIndex) return kNoIndex;
    Entry entry;
    entry.name = addStoredName(names_, name, summary).value_or(NameRef{});
    entry.inode = inode;
    entry.type = type;
    entries_.push_back(entry);
    return id;
}

Result<ParseSummary> ApfsFileSystem::parse(ParseMode mode, Progress& progress) {
    ParseSummary summary;
    // Everything is reset so a second parse starts from empty tables.
    entries_.clear();
    names_.clear();
    tree_ = EntryTree();
    inodes_.clear();
    attributes_.clear();
    blob_.clear();
    extents_.clear();
    liveNodes_.clear();
    liveFolders_.clear();
    orphanIndex_ = snapshotsIndex_ = kNoIndex;

    std::vector<std::string> warnings;
    auto container = Container::open(volumeView().source, warnings);
    if (!container) return Error{container.error().kind, "APFS: " + container.error().message};
    container_ = std::make_unique<Container>(std::move(container.value()));
    for (std::string& warning : warnings) summary.warn(std::move(warning));
    warnings.clear();

    // The row's slot, or the first volume the container lists.
    const std::vector<VolumeSlot> slots = listVolumes(*container_, container_->objectMap());
    const VolumeSlot* slot = nullptr;
    // A negative member takes the first slot only, because slot is no longer null after it.
    // Otherwise every slot with the matching number is taken in turn, so the last match wins.
    for (const VolumeSlot& candidate : slots)
        if (volume_.member < 0 ? slot == nullptr
                               : candidate.slot == static_cast<size_t>(volume_.member))
            slot = &candidate;
    if (slot == nullptr) return corruptError("APFS: the container lists no such volume");
    if (!slot->superblock) return corruptError("APFS volume: " + slot->problem);
    superblock_ = slot->superblock;
    volumeCount_ = slots.size();
    // An encrypted volume stops here, before its object map is loaded.
    if (superblock_->encrypted())
        return unsupportedError("APFS volume \"" + superblock_->name +
                                "\" is encrypted (FileVault): its files cannot be read "
                                "without the volume's key");
    auto volumeMap = ObjectMap::load(*container_, superblock_->omapOid, warnings);
    if (!volumeMap)
        return Error{volumeMap.error().kind, "APFS volume object map: " + volumeMap.error().message};
    omap_ = std::make_unique<ObjectMap>(std::move(volumeMap.value()));
    for (std::string& warning : warnings) summary.warn(std::move(warning));

    // The root row has no inode and an empty name. It is excluded from entryCount below.
    rootIndex_ = addEntry(kNoIndex, "", kNoIndex, kFolder, summary);
    // The live tree is view 0, read at the container's current transaction, and its root folder
    // maps to rootIndex_.
    Status live = readView(0, superblock_->rootTreeOid, superblock_->rootTreeType,
                           container_->xid(), superblock_->fextTreeOid, rootIndex_, summary,
                           progress);
    if (!live) return Error{live.error().kind, "APFS volume: " + live.error().message};
    // Snapshots are skipped once the user has stopped the parse.
    if (!summary.stopped) readSnapshots(summary, progress);
    // A failure to read the free map is kept only as a message. Deleted files then get no data,
    // and unallocatedRanges reports the free space as unknown.
    if (auto free = container_->freeBlocks())
        free_ = std::move(free.value());
    else
        freeProblem_ = free.error().message;
    // The carve runs after the live and snapshot reads because it uses liveNodes_, liveFolders_
    // and free_, which those steps fill.
    if (mode == ParseMode::Deep && !summary.stopped) scanDeleted(summary, progress);

    // extentsOf relies on this order by view, stream and logical offset. The sort also has to come
    // before the decmpfs loop below, whose streamed attributes are found through extentsOf.
    std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
        if (a.view != b.view) return a.view < b.view;
        return a.streamId != b.streamId ? a.streamId < b.streamId : a.logical < b.logical;
    });
    // A compressed file's size is the one its decmpfs header gives.
    for (Inode& inode : inodes_) {
        if ((inode.bsdFlags & kBsdCompressed) == 0 || inode.decmpfs == kNoIndex) continue;
        // Only the first 16 bytes are read, which is enough for the header that gives the
        // uncompressed size; an undecodable header leaves the stream size.
        std::vector<uint8_t> head(16);
        if (!readAttribute(attributeData(inode, inode.decmpfs), 0, head)) continue;
        if (auto header = decmpfs::decodeDecmpfsHeader(head))
            inode.size = header.value().uncompressedSize;
    }

    // Parents set by setParent take effect here, with the orphans folder passed alongside the
    // root; any folder loops found are cut and counted.
    const LinkReport report = tree_.link(rootIndex_, orphanIndex_);
    if (report.loopsCut > 0)
        summary.warn(std::to_string(report.loopsCut) + " loops of folders were cut");
    tree_.shrink();
    names_.shrink();
    summary.entryCount = entries_.size() - 1;
    summary.deletedCount = static_cast<uint64_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.deleted; }));
    return summary;
}

// Reads one tree version into the tables. Inode, name, attribute and extent records are collected
// while walking; inodes are then sorted and given their attributes, and names become entries whose
// parents are resolved afterwards, because a child can come before its folder. under is the entry
// that this view's root folder maps to.
Status ApfsFileSystem::readView(uint16_t view, uint64_t rootTreeOid, uint32_t rootTreeType,
                                uint64_t xid, uint64_t fextTreeOid, Index under,
                                ParseSummary& summary, Progress& progress) {
    struct PendingEntry {
        uint64_t parent = 0;
        uint64_t fileId = 0;
        NameRef name;
        uint8_t type = 0;
    };
    struct PendingAttribute {
        uint64_t oid = 0;
        Index row = 0;
        uint8_t kind = 0;  // 0 decmpfs, 1 resource fork, 2 symlink
    };
    // This view's inodes go straight into the table, from firstInode on.
    const size_t firstInode = inodes_.size();
    std::vector<PendingEntry> dirEntries;
    std::vector<PendingAttribute> pending;
    uint64_t damaged = 0;
    uint64_t records = 0;
    TreeWalkState state;
    // A tree stored physically has block addresses as its oids, so no object map is used to
    // translate them.
    const ObjectMap* map = (rootTreeType & kStoragePhysical) != 0 ? nullptr : omap_.get();
    bool stopped = false;
    Status walked = walkTree(*container_, rootTreeOid, map, xid, state, [&](const NodeRecord& r) {
        // Progress is checked once every 4096 records, at 4096, 8192 and so on. Returning false
        // ends the walk and marks the parse stopped.
        if ((++records & 0xFFF) == 0 && !progress.checkpoint()) {
            stopped = true;
            return false;
        }
        const auto key = decodeRecordKey(r.key);
        // Records whose key does not decode, or whose value is empty, are skipped without being
        // counted as damaged.
        if (!key || r.value.empty()) return true;
        switch (key->type) {
            case kRecordInode: {
                auto decoded = decodeInode(r.value);
                if (!decoded) {
                    ++damaged;
                    return true;
                }
                const InodeRecord& record = decoded.value();
                Inode inode;
                inode.oid = key->oid;
                inode.streamId = record.privateId;
                inode.size = record.hasStream ? record.size : 0;
                inode.created = apfsTime(record.created);
                inode.modified = apfsTime(record.modified);
                inode.changed = apfsTime(record.changed);
                inode.accessed = apfsTime(record.accessed);
                inode.owner = record.owner;
                inode.group = record.group;
                inode.bsdFlags = record.bsdFlags;
                inode.mode = record.mode;
                inode.view = view;
                // The volume's own folders are the inodes whose parent id is 1; unnamed() below
                // keeps them out of the orphans folder.
                inode.volumeFolder = record.parent == 1;
                inodes_.push_back(inode);
                return true;
            }
            case kRecordDirEntry: {
                auto decoded = decodeDirEntry(r.key, r.value);
                if (!decoded) {
                    ++damaged;
                    return true;
                }
                dirEntries.push_back({decoded.value().parent, decoded.value().fileId,
                                      addStoredName(names_, decoded.value().name, summary).value_or(NameRef{}),
                                      decoded.value().type});
                return true;
            }
            case kRecordXattr: {
                auto decoded = decodeXattr(r.key, r.value);
                if (!decoded) {
                    ++damaged;
                    return true;
                }
                const XattrRecord& xattr = decoded.value();
                // Only these three attribute names are kept; every other attribute is dropped.
                const uint8_t kind = xattr.name == kDecmpfsName        ? 0
                                     : xattr.name == kResourceForkName ? 1
                                     : xattr.name == kSymlinkName      ? 2
                                                                       : 3;
                if (kind == 3) return true;
                Attribute attribute;
                if ((xattr.flags & kXattrStream) != 0) {
                    attribute.stream = true;
                    attribute.streamId = xattr.streamId;
                    attribute.streamSize = xattr.streamSize;
                } else {
                    // Embedded bytes are copied onto the end of blob_, and the attribute keeps
                    // only their offset and length.
                    attribute.blobAt = blob_.size();
                    attribute.blobLength = static_cast<uint32_t>(xattr.embedded.size());
                    blob_.insert(blob_.end(), xattr.embedded.begin(), xattr.embedded.end());
                }
                // The attribute's owner is recorded by oid and attached only after the sort, since
                // the sort moves inodes to new indexes.
                pending.push_back({xattr.oid, static_cast<Index>(attributes_.size()), kind});
                attributes_.push_back(attribute);
                return true;
            }
            case kRecordFileExtent: {
                auto decoded = decodeFileExtent(r.key, r.value);
                if (!decoded) {
                    ++damaged;
                    return true;
                }
                const FileExtentRecord& e = decoded.value();
                extents_.push_back({e.streamId, e.logical, e.length, e.block, view});
                return true;
            }
            default:
                return true;
        }
    });
    if (!walked) return walked.error();
    if (stopped) summary.stopped = true;
    // Nodes visited in every view, snapshots included, are recorded so that the deleted scan
    // leaves them alone.
    liveNodes_.insert(state.visited.begin(), state.visited.end());
    const std::string where = view == 0 ? std::string("the file-system tree")
                                        : "snapshot " + std::to_string(view) + "'s tree";
    for (std::string& problem : state.problems) summary.warn(where + ": " + problem);
    if (damaged > 0)
        summary.warn(where + ": " + std::to_string(damaged) + " records do not decode");

    // A sealed volume keeps its file extents in a tree of their own.
    if (fextTreeOid != 0) {
        TreeWalkState fextState;
        Status fext = walkTree(*container_, fextTreeOid, nullptr, xid, fextState,
                               [&](const NodeRecord& r) {
                                   if (auto e = decodeFextRecord(r.key, r.value))
                                       extents_.push_back({e.value().streamId, e.value().logical,
                                                           e.value().length, e.value().block,
                                                           view});
                                   return true;
                               });
        if (!fext) summary.warn(where + ": its extent tree: " + fext.error().message);
    }

    // Inodes by id, their attributes attached.
    std::sort(inodes_.begin() + static_cast<std::ptrdiff_t>(firstInode), inodes_.end(),
              [](const Inode& a, const Inode& b) { return a.oid < b.oid; });
    const size_t viewInodes = inodes_.size() - firstInode;
    auto findInode = [&](uint64_t oid) -> Index {
        auto it = std::lower_bound(inodes_.begin() + static_cast<std::ptrdiff_t>(firstInode),
                                   inodes_.end(), oid,
                                   [](const Inode& inode, uint64_t id) { return inode.oid < id; });
        return it != inodes_.end() && it->oid == oid
                   ? static_cast<Index>(it - inodes_.begin())
                   : kNoIndex;
    };
    // An attribute whose inode was not found is dropped. A later attribute of the same kind
    // replaces an earlier one.
    for (const PendingAttribute& attribute : pending) {
        const Index inode = findInode(attribute.oid);
        if (inode == kNoIndex) continue;
        (attribute.kind == 0   ? inodes_[inode].decmpfs
         : attribute.kind == 1 ? inodes_[inode].resource
                               : inodes_[inode].symlink) = attribute.row;
    }

    // An entry per name; folders by their inode so their children find them.
    std::vector<std::pair<uint64_t, Index>> folders;  // (inode id, entry)
    // named is indexed from firstInode, one flag per inode of this view.
    std::vector<bool> named(inodes_.size() - firstInode, false);
    const size_t firstEntry = entries_.size();
    // The volume's own folders ("root", "private-dir") are named under a parent no folder has.
    std::erase_if(dirEntries, [](const PendingEntry& e) { return e.parent == 1; });
    // Every name gets a tree node with no parent yet. The loop stops at the first failed add, so
    // entry firstEntry + i always matches dirEntries[i], which the parent loop below relies on.
    for (const PendingEntry& pendingEntry : dirEntries) {
        const Index inode = findInode(pendingEntry.fileId);
        const uint8_t type =
            typeOfMode(inode == kNoIndex ? 0 : inodes_[inode].mode, pendingEntry.type);
        const Index id = tree_.add(kNoIndex, type == kFolder);
        if (id == kNoIndex) {
            summary.warn("more entries than a volume can list; the rest are left out");
            break;
        }
        entries_.push_back({pendingEntry.name, inode, type, false});
        if (inode != kNoIndex) named[inode - firstInode] = true;
        if (type == kFolder) folders.emplace_back(pendingEntry.fileId, id);
    }
    // Folders are sorted by inode id for the binary search in findFolder; when an id appears
    // twice, lower_bound finds the first pair.
    std::sort(folders.begin(), folders.end());
    // The live folders are kept for scanDeleted, which hangs deleted files under them.
    if (view == 0) liveFolders_ = folders;
    auto findFolder = [&](uint64_t oid) -> Index {
        // The root folder's id maps to this view's own top row: the volume root, or the snapshot's
        // folder.
        if (oid == kRootFolderId) return under;
        auto it = std::lower_bound(folders.begin(), folders.end(), std::pair{oid, Index{0}});
        return it != folders.end() && it->first == oid ? it->second : kNoIndex;
    };
    // A name whose folder id matches no folder of this view gets kNoIndex as its parent, which the
    // orphan check below detects.
    for (size_t i = 0; i < dirEntries.size() && firstEntry + i < entries_.size(); ++i)
        tree_.setParent(static_cast<Index>(firstEntry + i), findFolder(dirEntries[i].parent));
    // Inodes no name reaches (the volume's own folders aside) and names whose folder is
    // gone go under the orphans folder.
    auto unnamed = [&](size_t i) {
        const uint64_t oid = inodes_[firstInode + i].oid;
        return !named[i] && oid != kRootFolderId && oid != kPrivateFolderId &&
               !inodes_[firstInode + i].volumeFolder;
    };
    bool anyOrphan = false;
    // Both scans stop at the first orphan found, since one is enough to require the folder.
    for (size_t i = 0; i < viewInodes && !anyOrphan; ++i) anyOrphan = unnamed(i);
    for (size_t i = firstEntry; i < entries_.size() && !anyOrphan; ++i)
        anyOrphan = tree_.parent(static_cast<Index>(i)) == kNoIndex;
    if (!anyOrphan) return {};
    // One orphans folder is shared by the live view, every snapshot and the deleted scan; it is
    // created the first time any of them needs it.
    if (orphanIndex_ == kNoIndex)
        orphanIndex_ = addEntry(rootIndex_, kOrphanEntryName, kNoIndex, kFolder, summary);
    for (size_t i = 0; i < viewInodes; ++i) {
        if (!unnamed(i)) continue;
        const Inode& inode = inodes_[firstInode + i];
        // An orphaned inode is named "inode" plus its id, and its type comes from its mode alone,
        // so a mode of 0 gives a file.
        addEntry(orphanIndex_, "inode " + std::to_string(inode.oid),
                 static_cast<Index>(firstInode + i), typeOfMode(inode.mode, 0), summary);
    }
    return {};
}

// Lists the volume's snapshots from the snapshot metadata tree. Each snapshot's superblock is
// read, and its tree is read as view i + 1 under a folder of its own. A snapshot that cannot be
// read costs only that snapshot and becomes a warning.
void ApfsFileSystem::readSnapshots(ParseSummary& summary, Progress& progress) {
    if (superblock_->snapMetaTreeOid == 0) return;
    std::vector<SnapshotRecord> snapshots;
    std::vector<std::string> names;
    TreeWalkState state;
    const ObjectMap* map =
        (superblock_->snapMetaTreeType & kStoragePhysical) != 0 ? nullptr : omap_.get();
    Status walked = walkTree(*container_, superblock_->snapMetaTreeOid, map, container_->xid(),
                             state, [&](const NodeRecord& r) {
                                 const auto key = decodeRecordKey(r.key);
                                 if (!key || key->type != kRecordSnapMetadata) return true;
                                 if (auto snapshot = decodeSnapshot(r.key, r.value)) {
                                     names.emplace_back(snapshot.value().name);
                                     snapshots.push_back(snapshot.value());
                                 }
                                 // The walk ends once kMaxSnapshots are held, which also keeps i +
                                 // 1 within the uint16_t view number.
                                 return snapshots.size() < kMaxSnapshots;
                             });
    if (!walked) {
        summary.warn("snapshots: " + walked.error().message);
        return;
    }
    for (size_t i = 0; i < snapshots.size() && !summary.stopped; ++i) {
        auto block = container_->readObject(snapshots[i].superblockAddress, "snapshot superblock");
        // A failed block read is turned into a failed decode, so both cases share the same
        // warning.
        auto sb = block ? decodeVolumeSuperblock(block.value())
                        : Result<VolumeSuperblock>(block.error());
        if (!sb) {
            summary.warn("snapshot \"" + names[i] + "\": " + sb.error().message);
            continue;
        }
        // The snapshots folder is created only when at least one snapshot superblock decodes.
        if (snapshotsIndex_ == kNoIndex)
            snapshotsIndex_ = addEntry(rootIndex_, kApfsSnapshotsName, kNoIndex, kFolder, summary);
        const std::string name = names[i].empty() ? "snapshot " + std::to_string(snapshots[i].xid)
                                                  : names[i];
        const Index folder = addEntry(snapshotsIndex_, name, kNoIndex, kFolder, summary);
        // If a row cannot be added the tree is full, so the remaining snapshots are not read.
        if (folder == kNoIndex) return;
        // Each snapshot is read at its own transaction id, not the container's current one.
        Status read = readView(static_cast<uint16_t>(i + 1), sb.value().rootTreeOid,
                               sb.value().rootTreeType, snapshots[i].xid, sb.value().fextTreeOid,
                               folder, summary, progress);
        if (!read) summary.warn("snapshot \"" + name + "\": " + read.error().message);
    }
}

// Carves deleted files by reading every block the image holds, looking for fs-tree leaf nodes that
// no tree walk visited. Inodes that are not live are kept at their newest version and given the
// first directory entry found for them. Extents are checked against the free map, and only files
// whose newest fitting pieces cover them and lie in free blocks keep their data. The results are
// added as view 0xFFFF entries marked deleted.
void ApfsFileSystem::scanDeleted(ParseSummary& summary, Progress& progress) {
    // A node is this volume's when its object map names it at some version; in a container
    // of one volume every file-system node is.
    std::unordered_set<uint64_t> ours;
    for (const OmapEntry& entry : omap_->entries()) ours.insert(entry.paddr);
    const bool onlyVolume = volumeCount_ == 1;
    std::unordered_set<uint64_t> liveInodes;
    // Only view 0 inodes count as live, so an inode that is only in a snapshot can also be listed
    // as deleted.
    for (const Inode& inode : inodes_)
        if (inode.view == 0) liveInodes.insert(inode.oid);

    struct Found {
        InodeRecord record;
        std::string name;
        uint64_t parent = 0;
        uint64_t xid = 0;  // the transaction of the node it was found in
        bool named = false;
    };
    std::map<uint64_t, Found> found;  // by inode id, its newest version
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> names;  // (file, parent, name)
    std::vector<std::pair<FileExtentRecord, uint64_t>> extents;      // with their node's xid
    const uint64_t blockBytes = container_->blockBytes();
    // Blocks are read about 1 MiB at a time: with 4096-byte blocks that is 256 blocks per read,
    // and never fewer than 1.
    const uint64_t blocksPerRead = std::max<uint64_t>(1, (1u << 20) / blockBytes);
    std::vector<uint8_t> piece(blocksPerRead * blockBytes);
    // Only the blocks the image holds, whatever count the superblock claims.
    const uint64_t blocksHeld = std::min(container_->blockCount(), volumeView().length / blockBytes);
    // Block 0 is never scanned.
    for (uint64_t first = 1; first < blocksHeld; first += blocksPerRead) {
        if (!progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        const uint64_t count = std::min(blocksPerRead, blocksHeld - first);
        const auto bytes = std::span<uint8_t>(piece).first(count * blockBytes);
        // A failed read skips the whole chunk of blocks.
        if (!volumeView().readAt(first * blockBytes, bytes)) continue;
        for (uint64_t b = 0; b < count; ++b) {
            const auto block = bytes.subspan(b * blockBytes, blockBytes);
            const ObjectHeader header = decodeObjectHeader(block);
            const uint32_t kind = header.kind();
            if ((kind != kTypeBTree && kind != kTypeBTreeNode) || header.subtype != kTypeFsTree)
                continue;
            const uint64_t paddr = first + b;
            // In a container with more than one volume, a node is considered only if this volume's
            // object map pointed to it at some version.
            if (liveNodes_.count(paddr) || (!onlyVolume && !ours.count(paddr))) continue;
            if (!checksumOk(block)) continue;
            auto node = decodeBTreeNode(block, std::nullopt);
            if (!node || !node.value().leaf()) continue;
            for (const NodeRecord& r : node.value().records) {
                const auto key = decodeRecordKey(r.key);
                if (!key || r.value.empty()) continue;
                // For each inode id only the version from the node with the highest xid is kept;
                // at an equal xid the first one found stays.
                if (key->type == kRecordInode && !liveInodes.count(key->oid)) {
                    auto inode = decodeInode(r.value);
                    if (!inode) continue;
                    auto known = found.find(key->oid);
                    if (known != found.end() && known->second.xid >= header.xid) continue;
                    Found f;
                    f.record = inode.value();
                    f.name = std::string(inode.value().name);
                    f.parent = inode.value().parent;
                    f.xid = header.xid;
                    found[key->oid] = std::move(f);
                } else if (key->type == kRecordDirEntry) {
                    if (auto entry = decodeDirEntry(r.key, r.value))
                        names.emplace_back(entry.value().fileId, entry.value().parent,
                                           std::string(entry.value().name));
                } else if (key->type == kRecordFileExtent) {
                    if (auto extent = decodeFileExtent(r.key, r.value))
                        extents.emplace_back(extent.value(), header.xid);
                }
            }
        }
    }
    // The first directory entry in scan order names each inode and replaces the name and parent
    // from its own record.
    for (const auto& [file, parent, name] : names) {
        auto it = found.find(file);
        if (it == found.end() || it->second.named) continue;
        it->second.name = name;
        it->second.parent = parent;
        it->second.named = true;
    }
    constexpr uint16_t kDeletedView = 0xFFFF;
    // Tests whether a run of blocks lies entirely inside one free range. upper_bound finds the
    // first range starting after block, and the one before it is the only range that can hold it.
    // For example, range {100, 50} holds block 120 with count 30, since 150 <= 150, but not with
    // count 31. The bounds test first keeps block + count from overflowing.
    auto isFree = [&](uint64_t block, uint64_t count) {
        if (!free_ || block >= container_->blockCount() ||
            count > container_->blockCount() - block)
            return false;
        auto it = std::upper_bound(free_->begin(), free_->end(), block,
                                   [](uint64_t b, const auto& range) { return b < range.first; });
        if (it == free_->begin()) return false;
        --it;
        return block + count <= it->first + it->count;
    };
    // Each piece of a stream as the newest node no newer than its inode's gave it; a deleted
    // file has data only when those pieces cover it from its start to its size and every
    // block is free.
    std::unordered_map<uint64_t, uint64_t> streamXid;  // stream -> its inode's xid
    std::unordered_map<uint64_t, uint64_t> streamSize;
    for (const auto& [oid, f] : found) {
        // If two inodes share a stream id, the one with the higher id sets that stream's xid and
        // size.
        streamXid[f.record.privateId] = f.xid;
        streamSize[f.record.privateId] = f.record.hasStream ? f.record.size : 0;
    }
    std::sort(extents.begin(), extents.end(), [](const auto& a, const auto& b) {
        if (a.first.streamId != b.first.streamId) return a.first.streamId < b.first.streamId;
        if (a.first.logical != b.first.logical) return a.first.logical < b.first.logical;
        return a.second > b.second;  // newest first
    });
    std::unordered_map<uint64_t, uint64_t> covered;  // stream -> bytes covered from 0
    std::unordered_set<uint64_t> takenStreams;
    for (size_t i = 0; i < extents.size(); ++i) {
        const auto& [e, xid] = extents[i];
        const auto owner = streamXid.find(e.streamId);
        // A piece written after its inode's version cannot belong to it, so it is skipped.
        if (owner == streamXid.end() || xid > owner->second) continue;
        // The newest fitting version of this piece only.
        if (i > 0 && extents[i - 1].first.streamId == e.streamId &&
            extents[i - 1].first.logical == e.logical && extents[i - 1].second <= owner->second)
            continue;
        // The length is rounded up to whole blocks, so 5000 bytes in 4096-byte blocks is 2 blocks.
        // Block 0 is a hole, so it is not checked against the free map.
        const uint64_t blocks = e.length / blockBytes + (e.length % blockBytes != 0);
        if (e.block != 0 && !isFree(e.block, blocks)) takenStreams.insert(e.streamId);
        uint64_t& reach = covered[e.streamId];
        // Coverage grows only while pieces run on without a gap, in logical order. Pieces at
        // 0..8192 and 16384..20480 leave the reach at 8192.
        if (e.logical <= reach && e.length <= UINT64_MAX - e.logical)
            reach = std::max(reach, e.logical + e.length);
        // These extents are tagged with the deleted view; parse sorts them in with the rest
        // afterwards.
        extents_.push_back({e.streamId, e.logical, e.length, e.block, kDeletedView});
    }
    for (const auto& [stream, size] : streamSize)
        if (covered[stream] < size) takenStreams.insert(stream);
    uint64_t added = 0;
    for (const auto& [oid, f] : found) {
        Inode inode;
        inode.oid = oid;
        inode.streamId = f.record.privateId;
        inode.size = f.record.hasStream ? f.record.size : 0;
        inode.created = apfsTime(f.record.created);
        inode.modified = apfsTime(f.record.modified);
        inode.changed = apfsTime(f.record.changed);
        inode.accessed = apfsTime(f.record.accessed);
        inode.owner = f.record.owner;
        inode.group = f.record.group;
        inode.bsdFlags = f.record.bsdFlags;
        inode.mode = f.record.mode;
        inode.view = kDeletedView;
        inode.blocksTaken = takenStreams.count(inode.streamId) != 0;
        const Index row = static_cast<Index>(inodes_.size());
        inodes_.push_back(inode);
        Index parent = kNoIndex;
        // A deleted file's parent is the root, or a live folder with the same inode id. Anything
        // else, including a folder that was itself deleted, goes under the orphans folder.
        if (f.parent == kRootFolderId) {
            parent = rootIndex_;
        } else {
            auto it = std::lower_bound(liveFolders_.begin(), liveFolders_.end(),
                                       std::pair{f.parent, Index{0}});
            if (it != liveFolders_.end() && it->first == f.parent) parent = it->second;
        }
        if (parent == kNoIndex) {
            if (orphanIndex_ == kNoIndex)
                orphanIndex_ = addEntry(rootIndex_, kOrphanEntryName, kNoIndex, kFolder, summary);
            parent = orphanIndex_;
        }
        const std::string name = f.name.empty() ? "inode " + std::to_string(oid) : f.name;
        const Index id = addEntry(parent, name, row, typeOfMode(inode.mode, 0), summary);
        // A full tree ends the carve; the inode already pushed stays in the table without an
        // entry.
        if (id == kNoIndex) break;
        entries_[id].deleted = true;
        ++added;
    }
    if (!found.empty() && !free_)
        summary.warn("deleted files are listed without data: the free blocks are not known (" +
                     freeProblem_ + ")");
    (void)added;
}

// Converts the free map's block ranges into byte ranges of the volume; without a free map the
// space is reported as unknown, with the reason.
FreeSpace ApfsFileSystem::unallocatedRanges() const {
    if (!free_) return FreeSpace::unknown("the space manager cannot be read: " + freeProblem_);
    FreeRanges ranges;
    const uint64_t blockBytes = container_->blockBytes();
    for (const auto& range : *free_) ranges.add(range.first * blockBytes, range.count * blockBytes);
    return FreeSpace::from(ranges, "the space manager", volumeView().length);
}

std::vector<EntryId> ApfsFileSystem::topLevel() const {
    return children(rootIndex_);
}

bool ApfsFileSystem::isFolder(EntryId id) const {
    return id < entries_.size() && entries_[id].type == kFolder;
}

bool ApfsFileSystem::isDeleted(EntryId id) const {
    return id < entries_.size() && entries_[id].deleted;
}

// Returns null for an id past the table and for an entry whose inode index lies outside inodes_.
const ApfsFileSystem::Inode* ApfsFileSystem::inodeOf(EntryId id) const {
    if (id >= entries_.size() || entries_[id].inode >= inodes_.size()) return nullptr;
    return &inodes_[entries_[id].inode];
}

uint64_t ApfsFileSystem::inodeNumber(EntryId id) const {
    const Inode* inode = inodeOf(id);
    return inode ? inode->oid : 0;
}

// Only embedded attributes have bytes here; a streamed one gives an empty span.
std::span<const uint8_t> ApfsFileSystem::attributeBytes(Index row) const {
    if (row >= attributes_.size() || attributes_[row].stream) return {};
    const Attribute& attribute = attributes_[row];
    return std::span<const uint8_t>(blob_).subspan(attribute.blobAt, attribute.blobLength);
}

EntryFacts ApfsFileSystem::facts(EntryId id) const {
    EntryFacts out;
    if (id >= entries_.size()) return out;
    const Entry& entry = entries_[id];
    out.name = names_.view(entry.name);
    out.folder = entry.type == kFolder;
    out.link = entry.type == kSymlink;
    out.deleted = entry.deleted;
    const Inode* inode = inodeOf(id);
    if (inode == nullptr) return out;
    if (entry.type == kSymlink) {
        // A link's size is the length of its target without the trailing zero bytes, and a
        // folder's size is left at 0.
        out.size = symlinkTarget(*inode).size();
    } else if (!out.folder) {
        out.size = inode->size;
    }
    out.created = inode->created;
    out.modified = inode->modified;
    out.accessed = inode->accessed;
    out.attributes = inode->mode;
    return out;
}

MetadataFacts ApfsFileSystem::metadata(EntryId id) const {
    MetadataFacts out;
    const Inode* inode = inodeOf(id);
    if (inode == nullptr) return out;
    out.fileNumber = inode->oid;
    out.hasFileNumber = true;
    out.mode = inode->mode;
    out.userId = inode->owner;
    out.groupId = inode->group;
    out.hasOwner = true;
    out.changed = inode->changed;
    return out;
}

EntryDisplayText ApfsFileSystem::displayText(EntryId id) const {
    EntryDisplayText out;
    const Inode* inode = inodeOf(id);
    if (inode == nullptr) return out;
    out.created = formatFileTime(inode->created);
    out.accessed = formatFileTime(inode->accessed);
    out.modified = formatFileTime(inode->modified);
    out.attributes = formatAttributeText(AttributeFlavour::Ext, inode->mode);
    return out;
}

// Binary search finds the first extent of the view and stream, and a forward scan finds the end of
// the run. This depends on the sort in parse.
std::span<const ApfsFileSystem::Extent> ApfsFileSystem::extentsOf(uint16_t view,
                                                                  uint64_t streamId) const {
    auto less = [](const Extent& e, std::pair<uint16_t, uint64_t> key) {
        return e.view != key.first ? e.view < key.first : e.streamId < key.second;
    };
    auto first = std::lower_bound(extents_.begin(), extents_.end(), std::pair{view, streamId}, less);
    auto last = first;
    while (last != extents_.end() && last->view == view && last->streamId == streamId) ++last;
    return {first, last};
}

// Lays out bytes 0 to size from the stream's extents. A gap becomes a hole, a block number of 0
// becomes a hole, and a tail that no extent reaches gets no piece, so readLayout leaves it zero.
// For example, with 4096-byte blocks, size 10000 and extents {0, 4096, block 10} and {8192, 4096,
// block 20}, the pieces are 4096 bytes at 40960, a 4096-byte hole and 1808 bytes at 81920. Any
// piece outside the container makes the whole layout nullopt.
std::optional<DataLayout> ApfsFileSystem::streamLayout(uint16_t view, uint64_t streamId,
                                                       uint64_t size) const {
    DataLayout layout;
    layout.size = size;
    const uint64_t blockBytes = container_->blockBytes();
    const uint64_t containerBytes = volumeView().length;
    uint64_t at = 0;
    for (const Extent& extent : extentsOf(view, streamId)) {
        if (at >= size) break;
        // Extents overlap only in damage; what an earlier one placed stays.
        if (extent.logical + extent.length <= at || extent.logical + extent.length < extent.logical)
            continue;
        if (extent.logical > at) {
            layout.pieces.push_back({kHole, std::min(extent.logical, size) - at});
            at = std::min(extent.logical, size);
            if (at >= size) break;
        }
        // skip is the part of an extent that overlaps bytes already placed.
        const uint64_t skip = at - extent.logical;
        const uint64_t length = std::min(extent.length - skip, size - at);
        if (extent.block == 0) {
            layout.pieces.push_back({kHole, length});
        } else {
            const auto start = checkedMul(extent.block, blockBytes);
            // The tests are ordered so that no subtraction wraps: the start first, then the skip,
            // then the length.
            if (!start || *start >= containerBytes || skip > containerBytes - *start ||
                length > containerBytes - *start - skip)
                return std::nullopt;
            layout.pieces.push_back({*start + skip, length});
        }
        at += length;
    }
    return layout;
}

bool ApfsFileSystem::readLayout(const DataLayout& layout, uint64_t offset,
                                std::span<uint8_t> out) const {
    // The buffer is zeroed first, so holes and unread tails read as zeros. A request running past
    // the layout's size reads what it can and returns false.
    std::fill(out.begin(), out.end(), 0);
    bool ok = offset <= layout.size && out.size() <= layout.size - offset;
    uint64_t at = 0;
    for (const DataPiece& piece : layout.pieces) {
        const uint64_t end = at + piece.length;
        if (end > offset && at < offset + out.size() && piece.volumeOffset != kHole) {
            const uint64_t from = std::max(at, offset);
            const uint64_t to = std::min(end, offset + out.size());
            // Each piece overlapping the request is read into its matching part of the buffer, and
            // one failed piece makes the result false.
            ok &= volumeView().readAt(piece.volumeOffset + (from - at),
                                      out.subspan(from - offset, to - from));
        }
        at = end;
    }
    return ok;
}

ApfsFileSystem::AttributeData ApfsFileSystem::attributeData(const Inode& inode, Index row) const {
    AttributeData data;
    if (row >= attributes_.size()) return data;
    const Attribute& attribute = attributes_[row];
    if (!attribute.stream) {
        data.embedded = std::span<const uint8_t>(blob_).subspan(attribute.blobAt, attribute.blobLength);
        data.size = data.embedded.size();
        return data;
    }
    // A stream's pieces are found once, however many reads follow.
    data.stream = streamLayout(inode.view, attribute.streamId, attribute.streamSize);
    data.size = data.stream ? attribute.streamSize : 0;
    data.unreadable = !data.stream;
    return data;
}

bool ApfsFileSystem::readAttribute(const AttributeData& data, uint64_t offset,
                                   std::span<uint8_t> out) const {
    if (data.stream) return readLayout(*data.stream, offset, out);
    std::fill(out.begin(), out.end(), 0);
    if (data.unreadable) return false;
    // Embedded bytes must hold the whole request; otherwise nothing is copied and the buffer stays
    // zero.
    if (offset > data.embedded.size() || out.size() > data.embedded.size() - offset) return false;
    std::copy_n(data.embedded.begin() + static_cast<std::ptrdiff_t>(offset), out.size(),
                out.begin());
    return true;
}

std::span<const uint8_t> ApfsFileSystem::symlinkTarget(const Inode& inode) const {
    auto target = attributeBytes(inode.symlink);
    while (!target.empty() && target.back() == 0) target = target.first(target.size() - 1);
    return target;
}

std::optional<DataLayout> ApfsFileSystem::layout(EntryId id, std::span<const uint8_t>) const {
    const Inode* inode = inodeOf(id);
    // No layout is given for non-files, for deleted files whose blocks are taken or whose free map
    // is unknown, and for compressed files.
    if (inode == nullptr || entries_[id].type != kFile || inode->blocksTaken ||
        (entries_[id].deleted && !free_))
        return std::nullopt;
    // A compressed file's bytes are in its attribute or resource fork, not its stream.
    if ((inode->bsdFlags & kBsdCompressed) != 0) return std::nullopt;
    return streamLayout(inode->view, inode->streamId, inode->size);
}

// Writes an entry's bytes. A link writes its target and a compressed file is decoded from its
// decmpfs attribute and resource fork, while every other file is copied through its layout. The
// checks run first so that a deleted file whose blocks may be reused is never written.
Status ApfsFileSystem::extract(EntryId id, const FileHandle& out, Progress& progress) {
    if (id >= entries_.size()) return corruptError("no entry " + std::to_string(id));
    const Inode* inode = inodeOf(id);
    const std::string what = "file " + std::to_string(inode ? inode->oid : 0);
    if (inode == nullptr || entries_[id].type == kFolder)
        return corruptError("entry " + std::to_string(id) + " holds no data");
    if (inode->blocksTaken || (entries_[id].deleted && !free_))
        return corruptError(what + " was deleted and its blocks are not all free: its data "
                                   "may belong to another file now and is not written");
    if (entries_[id].type == kSymlink) {
        if (inode->symlink == kNoIndex)
            return corruptError(what + " is a symbolic link whose target was not found");
        if (auto written = out.writeAt(0, symlinkTarget(*inode)); !written)
            return written.error();
        return {};
    }
    if ((inode->bsdFlags & kBsdCompressed) != 0 && inode->decmpfs != kNoIndex) {
        const AttributeData attribute = attributeData(*inode, inode->decmpfs);
        // The claimed size is capped before any buffer of that size is allocated.
        if (attribute.size > kMaxStreamedAttribute)
            return corruptError(what + ": its decmpfs attribute claims " +
                                std::to_string(attribute.size) + " bytes");
        std::vector<uint8_t> header(attribute.size);
        if (!readAttribute(attribute, 0, header))
            return corruptError(what + ": its decmpfs attribute is unreadable");
        // A missing resource fork gives empty data of size 0; the decoder then sees a fork of zero
        // bytes.
        const AttributeData resource = attributeData(*inode, inode->resource);
        decmpfs::ForkReader fork;
        fork.bytes = resource.size;
        // The lambda refers to resource by reference, which stays valid because writeDecmpfsFile
        // returns before resource goes out of scope.
        fork.read = [this, &resource](uint64_t offset, std::span<uint8_t> bytes) {
            return readAttribute(resource, offset, bytes);
        };
        return decmpfs::writeDecmpfsFile(header, fork, what, out, progress);
    }
    if ((inode->bsdFlags & kBsdCompressed) != 0)
        return corruptError(what + " is compressed but its com.apple.decmpfs attribute was "
                                   "not found: its data cannot be written");
    const auto plan = layout(id, {});
    // Every other reason for a missing layout has been ruled out above, so nullopt here comes from
    // streamLayout finding an extent outside the container.
    if (!plan) return corruptError(what + ": an extent lies outside the container");
    return writeLayout(*this, *plan, out, progress);
}

FileSystemType apfsFileSystemType() {
    FileSystemType type;
    type.name = "apfs";
    type.volumeKinds = {FileSystemKind::Apfs};
    type.kindNames = {{FileSystemKind::Apfs, {"apfs"}}};
    // No probe: a container holds volumes, which the volume search lists as rows of their own.
    type.treatAsItem = "APFS";
    type.treatAsName = "APFS";
    type.treatAsAppended = true;
    type.modes = {ParseMode::Standard, ParseMode::Deep};
    type.parallelExtract = true;
    // open only constructs the file system; the tables are filled by a later call to parse.
    type.open = [](const VolumeView& view, const VolumeInfo& volume,
                   const OpenOptions&) -> std::unique_ptr<FileSystem> {
        return std::make_unique<ApfsFileSystem>(view, volume);
    };
    return type;
}

}  // namespace prendle::fs
