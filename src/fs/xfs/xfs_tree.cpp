// The XFS tree: names from the folders' records, linked from the root folder down (each
// folder read once, live names before removed ones), ORPHAN_ENTRY for inodes no name
// reaches, and each entry's facts.
#include <algorithm>
#include <deque>

#include "fs/xfs/xfs_file_system.h"

namespace prendle::fs {

namespace format = xfs_format;

namespace {

// Inodes a live name leads to that the inode B-trees did not list, read one by one.
constexpr uint64_t kMaxLooseInodes = 100'000;
// Progress texts are sent this often in the linking loop.
constexpr uint64_t kLinkStatusEvery = 4096;

// The mode's type from a folder record's file type.
uint16_t modeFromFileType(uint8_t fileType) {
    static constexpr uint16_t kModes[] = {0, 0x8000, 0x4000, 0x2000, 0x6000, 0x1000, 0xC000, 0xA000};
    return fileType < 8 ? kModes[fileType] : 0;
}


// Files, folders and symbolic links are shown; devices, FIFOs and sockets hold no data.
bool shown(uint16_t type) {
    return type == format::kModeRegular || type == format::kModeDirectory ||
           type == format::kModeSymlink;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The tree

const XfsFileSystem::InodeRecord* XfsFileSystem::findInode(uint64_t number) const {
    const auto end = inodes_.begin() + static_cast<std::ptrdiff_t>(sortedInodes_);
    auto found = std::lower_bound(
        inodes_.begin(), end, number,
        [](const InodeRecord& record, uint64_t value) { return record.number < value; });
    return found != end && found->number == number ? &*found : nullptr;
}

void XfsFileSystem::buildTree(Progress& progress, ParseSummary& summary) {
    progress.status("Maintaining Parent Child....");
    std::sort(folders_.begin(), folders_.end(),
              [](const Folder& a, const Folder& b) { return a.inode < b.inode; });
    entries_.reserve(records_.size() + 2);
    // Marks by inode record: named by a live name, its folder read, used by an entry.
    enum : uint8_t { kNamedLive = 1, kExpanded = 2, kUsed = 4 };
    std::vector<uint8_t> marks(inodes_.size(), 0);
    uint64_t looseInodes = 0;
    auto recordIndex = [&](uint64_t number) -> uint32_t {
        const InodeRecord* record = findInode(number);
        return record ? static_cast<uint32_t>(record - inodes_.data()) : kNone;
    };
    // An inode no scan listed: read by itself where a live name leads to it.
    auto addLoose = [&](uint64_t number, bool read) -> uint32_t {
        InodeRecord record;
        record.number = number;
        if (read && ++looseInodes <= kMaxLooseInodes) {
            if (auto bytes = readInode(number)) {
                auto inode = format::decodeInode(bytes.value(), sb_.v5());
                if (inode && inode.value().mode != 0 &&
                    (!sb_.v5() || inode.value().number == number)) {
                    record.mode = inode.value().mode;
                    record.state = InodeState::Live;
                    record.size = inode.value().size;
                    record.created =
                        inode.value().version == 3 ? inode.value().created : inode.value().changed;
                    record.modified = inode.value().modified;
                    record.accessed = inode.value().accessed;
                }
            }
        }
        inodes_.push_back(record);
        marks.push_back(0);
        return static_cast<uint32_t>(inodes_.size() - 1);
    };

    Entry root;
    root.type = format::kModeDirectory >> 12;
    root.inode = recordIndex(sb_.rootInode);
    if (root.inode == kNone || inodes_[root.inode].state != InodeState::Live)
        root.inode = addLoose(sb_.rootInode, true);
    rootIndex_ = 0;
    addEntry(root, kNoIndex, summary);
    std::deque<uint32_t> liveFolders{0}, deletedFolders;
    if (root.inode != kNone) marks[root.inode] |= kNamedLive | kUsed;
    progress.progressRange(0, records_.size() + 1);
    uint64_t nextStatus = 0;

    auto expand = [&](uint32_t parent) {
        const uint32_t folderRecord = entries_[parent].inode;
        if (folderRecord == kNone || (marks[folderRecord] & kExpanded) != 0) return;
        marks[folderRecord] |= kExpanded;
        const uint64_t folderInode = inodes_[folderRecord].number;
        auto found = std::lower_bound(
            folders_.begin(), folders_.end(), folderInode,
            [](const Folder& folder, uint64_t value) { return folder.inode < value; });
        uint64_t begin = 0, end = 0;
        if (found != folders_.end() && found->inode == folderInode) {
            begin = found->firstRecord;
            end = begin + found->recordCount;
        } else if (inodes_[folderRecord].state != InodeState::FreeNoData) {
            // A folder the scan did not read: reached through a damaged inode B-tree, or
            // removed with its extents kept.
            begin = records_.size();
            readFolderNow(folderInode, inodes_[folderRecord].state != InodeState::Live, summary);
            end = records_.size();
        }
        const bool parentDeleted = entries_[parent].deleted;
        const uint64_t first = entries_.size();
        for (uint64_t r = begin; r < end; ++r) {
            const Record& record = records_[r];
            Entry entry;
            entry.name = record.name;
            entry.deleted = record.deleted || parentDeleted;
            uint16_t type = modeFromFileType(record.fileType);
            uint32_t index = record.inode != 0 ? recordIndex(record.inode) : kNone;
            if (!record.deleted) {
                if (index == kNone || inodes_[index].state != InodeState::Live)
                    index = sb_.validInode(record.inode) ? addLoose(record.inode, true) : kNone;
            } else if (index != kNone && inodes_[index].state == InodeState::Live) {
                // The inode went to another file (or this one under another name): its
                // data is that file's, so the removed name keeps none.
                index = addLoose(record.inode, false);
            } else if (index == kNone && record.inode != 0) {
                index = addLoose(record.inode, false);
            }
            if (index != kNone && inodes_[index].mode != 0 &&
                (!record.deleted || inodes_[index].state == InodeState::FreeWithData))
                type = inodes_[index].mode & format::kModeTypeMask;
            if (type == 0) type = format::kModeRegular;
            if (!shown(type)) continue;
            entry.type = static_cast<uint8_t>(type >> 12);
            entry.inode = index;
            if (!addEntry(entry, parent, summary)) break;
            if (index != kNone) {
                marks[index] |= kUsed;
                if (!entry.deleted) marks[index] |= kNamedLive;
            }
        }
        const uint64_t last = entries_.size();
        for (uint64_t id = first; id < last; ++id) {
            const Entry& child = entries_[id];
            if ((child.type << 12) != format::kModeDirectory || child.inode == kNone) continue;
            (child.deleted ? deletedFolders : liveFolders).push_back(static_cast<uint32_t>(id));
        }
    };
    // Live names first, so that a folder reached by a live and a removed name hangs
    // under the live one; then removed folders, whose contents count as removed.
    auto drain = [&] {
        while (!liveFolders.empty() || !deletedFolders.empty()) {
            auto& queue = !liveFolders.empty() ? liveFolders : deletedFolders;
            const uint32_t id = queue.front();
            queue.pop_front();
            expand(id);
            if (entries_.size() >= nextStatus) {
                nextStatus = entries_.size() + kLinkStatusEvery;
                progress.status(countText("Maintaining Parent Child for record %llu of %llu....",
                                          entries_.size(), records_.size() + 1));
                progress.progressPos(entries_.size());
            }
        }
    };
    drain();

    // Inodes in use that no name leads to, and removed inodes whose data is still there
    // but whose names are gone. The volume's own files are no orphans.
    std::vector<uint32_t> orphans;
    for (size_t i = 0; i < sortedInodes_; ++i) {
        const InodeRecord& inode = inodes_[i];
        if ((marks[i] & (kNamedLive | kExpanded | kUsed)) != 0 || inode.volumeOwn ||
            inode.number == sb_.rootInode)
            continue;
        const uint16_t type = inode.mode & format::kModeTypeMask;
        if (inode.state == InodeState::Live && shown(type))
            orphans.push_back(static_cast<uint32_t>(i));
        else if (inode.state == InodeState::FreeWithData && (type == 0 || shown(type)))
            orphans.push_back(static_cast<uint32_t>(i));
    }
    if (!orphans.empty() && entries_.size() + orphans.size() < kMaxEntries) {
        Entry orphan;
        orphan.name = names_.add(kOrphanEntryName);
        orphan.type = format::kModeDirectory >> 12;
        orphanIndex_ = static_cast<uint32_t>(entries_.size());
        addEntry(orphan, rootIndex_, summary);
        for (uint32_t index : orphans) {
            const InodeRecord& inode = inodes_[index];
            Entry entry;
            entry.name = names_.add("inode-" + std::to_string(inode.number));
            entry.deleted = inode.state != InodeState::Live;
            const uint16_t type = inode.mode & format::kModeTypeMask;
            entry.type = static_cast<uint8_t>((type == 0 ? format::kModeRegular : type) >> 12);
            entry.inode = index;
            marks[index] |= kUsed;
            addEntry(entry, orphanIndex_, summary);
        }
        for (uint32_t id = orphanIndex_ + 1; id < entries_.size(); ++id)
            if ((entries_[id].type << 12) == format::kModeDirectory)
                (entries_[id].deleted ? deletedFolders : liveFolders).push_back(id);
        drain();
    }
    if (looseInodes > kMaxLooseInodes)
        summary.warn(std::to_string(looseInodes) +
                     " names lead to inodes the inode B-trees do not list; the first " +
                     std::to_string(kMaxLooseInodes) + " were read");
    tree_.link(rootIndex_, orphanIndex_);
    tree_.shrink();
    names_.shrink();
    records_.clear();
    records_.shrink_to_fit();
    folders_.clear();
    folders_.shrink_to_fit();
    for (const Entry& entry : entries_)
        if (entry.deleted) ++summary.deletedCount;
    summary.entryCount = entries_.size();
    progress.status("filling root entries in  tree....");
}

std::vector<EntryId> XfsFileSystem::topLevel() const {
    // The root folder's own entries, as on every other file system, then ORPHAN_ENTRY.
    return children(rootIndex_);
}

std::vector<EntryId> XfsFileSystem::children(EntryId folder) const {
    return childrenOf(tree_, folder);
}

bool XfsFileSystem::isFolder(EntryId id) const {
    return id < entries_.size() && (entries_[id].type << 12) == format::kModeDirectory;
}

bool XfsFileSystem::isDeleted(EntryId id) const {
    return id < entries_.size() && entries_[id].deleted;
}

const XfsFileSystem::InodeRecord* XfsFileSystem::inodeOf(EntryId id) const {
    if (id >= entries_.size() || entries_[id].inode == kNone) return nullptr;
    return &inodes_[entries_[id].inode];
}

uint64_t XfsFileSystem::inodeNumber(EntryId id) const {
    const InodeRecord* inode = inodeOf(id);
    return inode ? inode->number : 0;
}

bool XfsFileSystem::deletedDataKnown(EntryId id) const {
    const InodeRecord* inode = inodeOf(id);
    return inode && inode->state == InodeState::FreeWithData;
}

EntryFacts XfsFileSystem::facts(EntryId id) const {
    EntryFacts out;
    if (id >= entries_.size()) return out;
    const Entry& entry = entries_[id];
    out.name = nameOf(entry);
    out.folder = (entry.type << 12) == format::kModeDirectory;
    out.deleted = entry.deleted;
    out.link = (entry.type << 12) == format::kModeSymlink;
    if (entry.inode == kNone) return out;
    const InodeRecord& inode = inodes_[entry.inode];
    if (inode.state == InodeState::FreeNoData) return out;
    out.size = out.folder ? 0 : inode.size;
    out.created = inode.created;
    out.modified = inode.modified;
    out.accessed = inode.accessed;
    out.attributes = inode.mode;
    return out;
}

MetadataFacts XfsFileSystem::metadata(EntryId id) const {
    MetadataFacts out;
    const InodeRecord* inode = inodeOf(id);
    if (!inode) return out;
    out.fileNumber = inode->number;
    out.hasFileNumber = true;
    out.mode = inode->mode;
    return out;
}

EntryDisplayText XfsFileSystem::displayText(EntryId id) const {
    EntryDisplayText out;
    const InodeRecord* inode = inodeOf(id);
    if (!inode || inode->state == InodeState::FreeNoData) return out;
    out.created = formatFileTime(inode->created);
    out.accessed = formatFileTime(inode->accessed);
    out.modified = formatFileTime(inode->modified);
    out.attributes = formatAttributeText(AttributeFlavour::Ext, inode->mode);
    return out;
}

}  // namespace prendle::fs
