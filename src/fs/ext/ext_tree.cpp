// An ext volume's folders and its tree: every folder's records (removed ones from the
// slack too), then the names reached from the root and the inodes no name reaches, linked
// through the entry tree.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "common/checked.h"
#include "common/linux_names.h"
#include "fs/ext/ext2_class.h"

using prendle::divideRoundingUp;
using prendle::Progress;
using prendle::Status;
using prendle::fs::Index;
using prendle::fs::kNoIndex;
using prendle::fs::ParseSummary;
namespace format = prendle::ext_format;

namespace {

// Directory records kept in all; beyond it the volume is taken as damaged.
constexpr uint64_t kMaxRecords = 50'000'000;
// Progress texts are sent this often in the linking loop.
constexpr uint64_t kLinkStatusEvery = 4096;

uint16_t modeFromFileType(uint8_t fileType) {
    switch (fileType) {
        case 1:
            return 0x8000;
        case 2:
            return 0x4000;
        case 3:
            return 0x2000;
        case 4:
            return 0x6000;
        case 5:
            return 0x1000;
        case 6:
            return 0xC000;
        case 7:
            return 0xA000;
        default:
            return 0x8000;
    }
}

// Files, folders and symbolic links are shown; devices, FIFOs and sockets hold no data.
bool shown(uint16_t mode) {
    const uint16_t type = mode & format::kModeTypeMask;
    return type == format::kModeRegular || type == format::kModeDirectory ||
           type == format::kModeSymlink;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Folders

void ext2Class::readDirectory(uint32_t number, std::string& problem) {
    const size_t first = records_.size();
    auto bytes = readInode(number);
    if (!bytes) {
        problem = bytes.error().message;
        return;
    }
    const format::Inode inode = format::decodeInode(bytes.value());
    const auto& sb = superblock_;
    const bool typed = sb.typedDirEntries();
    // Linux stores names as bytes, nearly always UTF-8; they go straight into the arena.
    auto keep = [&](const format::DirectoryRecord& record) {
        if (record.name == "." || record.name == "..") return;
        const prendle::fs::NameRef name = names_.addWith(
            [&](std::string& arena) { prendle::appendNameText(arena, record.name); });
        records_.push_back({record.inode, record.fileType, record.deleted, name});
    };
    std::string blockProblem;
    if ((inode.flags & format::kInodeInlineData) != 0) {
        // i_block holds the parent's number and then records; system.data holds the rest.
        format::parseDirectoryBlock(inode.blockArea.subspan(4), typed, sb.inodeCount, true, keep,
                                    &blockProblem);
        const auto tail = format::inlineDataAttribute(bytes.value());
        if (!tail.empty())
            format::parseDirectoryBlock(tail, typed, sb.inodeCount, true, keep, &blockProblem);
        problem = blockProblem;
        dropRepeatedRecords(first);
        return;
    }
    const uint64_t size = std::min(inode.size, kMaxDirectoryBytes);
    const uint64_t blockLimit = divideRoundingUp(size, sb.blockSize);
    const bool hashed = (inode.flags & format::kInodeIndexed) != 0;
    std::vector<uint8_t> buffer;
    Status mapped = forEachRun(inode, blockLimit, [&](const Run& run) -> Status {
        if (run.unwritten) return {};
        for (uint64_t block = 0; block < run.blockCount;) {
            const uint64_t count =
                std::min<uint64_t>(run.blockCount - block, kReadPiece / sb.blockSize + 1);
            buffer.resize(count * sb.blockSize);
            if (!volumeView().readAt((run.physicalBlock + block) * sb.blockSize, buffer)) {
                if (blockProblem.empty())
                    blockProblem = "folder blocks at " + std::to_string(run.physicalBlock + block) +
                                   " are unreadable";
                block += count;
                continue;
            }
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t logical = run.logicalBlock + block + k;
                // The root of a hashed folder keeps its index in the ".." record's slack.
                const bool slackHoldsNames = !(hashed && logical == 0);
                format::parseDirectoryBlock(
                    std::span<const uint8_t>(buffer).subspan(k * sb.blockSize, sb.blockSize), typed,
                    sb.inodeCount, slackHoldsNames, keep, &blockProblem);
            }
            block += count;
        }
        return {};
    });
    if (!mapped) problem = mapped.error().message;
    if (problem.empty()) problem = blockProblem;
    dropRepeatedRecords(first);
}

// When the kernel splits a block of an indexed folder it moves half the records to a new
// block and leaves their old bytes in the slack: copies of live names, not removed ones.
// A removed record that repeats a live one of the folder (same inode, same name), or an
// earlier removed one, is such a copy and is dropped.
void ext2Class::dropRepeatedRecords(size_t first) {
    struct Key {
        uint32_t inode;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string_view>{}(key.name) ^ (key.inode * 0x9E3779B97F4A7C15ull);
        }
    };
    if (first >= records_.size()) return;
    // Most folders hold no removed record: nothing to compare.
    if (std::none_of(records_.begin() + static_cast<std::ptrdiff_t>(first), records_.end(),
                     [](const NamedRecord& record) { return record.deleted; }))
        return;
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(records_.size() - first);
    for (size_t i = first; i < records_.size(); ++i)
        if (!records_[i].deleted) seen.insert({records_[i].inode, names_.view(records_[i].name)});
    size_t kept = first;
    for (size_t i = first; i < records_.size(); ++i) {
        const NamedRecord& record = records_[i];
        if (record.deleted && !seen.insert({record.inode, names_.view(record.name)}).second)
            continue;
        records_[kept++] = record;
    }
    records_.resize(kept);
}

void ext2Class::scanDirectories(Progress& progress, ParseSummary& summary) {
    const uint64_t n = superblock_.inodeCount;
    progress.progressRange(0, n);
    uint64_t lastGroup = ~uint64_t{0};
    for (const InodeRecord& record : inodes_) {
        if ((record.mode & format::kModeTypeMask) != format::kModeDirectory) continue;
        if (!progress.checkpoint()) {
            summary.stopped = true;
            return;
        }
        const uint64_t group = (record.number - 1) / superblock_.inodesPerGroup;
        if (group != lastGroup) {
            lastGroup = group;
            const uint64_t k = group * superblock_.inodesPerGroup;
            progress.status(prendle::countText("parsing inode entry %llu  of %llu ", k + 1, n));
            progress.progressPos(k + 1);
        }
        std::string problem;
        const uint64_t first = records_.size();
        readDirectory(record.number, problem);
        // Folders whose inode is free are read for what they held; their damage is expected.
        if (!problem.empty() && record.allocated)
            summary.warn("folder inode " + std::to_string(record.number) + ": " + problem);
        folders_.push_back(
            {record.number, static_cast<uint32_t>(records_.size() - first), first});
        if (records_.size() > kMaxRecords) {
            summary.warn("more than " + std::to_string(kMaxRecords) +
                         " folder records; the rest are not read");
            break;
        }
    }
    if (names_.full())
        summary.warn("the names fill " + std::to_string(names_.bytes()) +
                     " bytes; later ones are shown empty");
    progress.status(prendle::countText("parsed inode entry %llu  of %llu ", n, n));
    progress.progressPos(n);
}

// ---------------------------------------------------------------------------------------
// The tree

// Each folder inode is expanded once, under the first name that reaches it: its records
// become that entry's children. Live names are followed first, so a folder reached by a live
// and a removed name hangs under the live one; the entry tree then links the entries and
// takes the inodes no name reached into ORPHAN_ENTRY.
void ext2Class::buildTree(Progress& progress, ParseSummary& summary) {
    progress.status("clearing vector....");
    entries_.reserve(records_.size() + 2);
    tree_.reserve(records_.size() + 2);
    bool tableFull = false;
    auto add = [&](const ExtEntry& entry, Index parent) {
        const Index id = tree_.add(parent, entry.isFolder());
        if (id == kNoIndex) {
            tableFull = true;
            return kNoIndex;
        }
        entries_.push_back(entry);
        return id;
    };
    auto fromInode = [&](ExtEntry& entry, uint32_t number) {
        entry.inodeRow = findInode(number);
        if (entry.inodeRow == kNoIndex) return false;
        entry.mode = inodes_[entry.inodeRow].mode;
        return true;
    };

    // The root folder itself: the first level lists its entries, under the page's own
    // root item, so it needs no name.
    ExtEntry root;
    root.inode = format::kRootInode;
    fromInode(root, format::kRootInode);
    root.mode = static_cast<uint16_t>(format::kModeDirectory | (root.mode & 0x0FFF));
    rootIndex_ = add(root, kNoIndex);
    if (root.inodeRow != kNoIndex) inodes_[root.inodeRow].namedLive = true;

    progress.status("Maintaining Parent Child....");
    progress.progressRange(0, records_.size() + 1);
    std::deque<std::pair<Index, uint32_t>> liveFolders{{0, format::kRootInode}};
    std::deque<std::pair<Index, uint32_t>> deletedFolders;
    uint64_t nextStatus = 0;

    auto expand = [&](Index parent, uint32_t folderInode) {
        auto found = std::lower_bound(
            folders_.begin(), folders_.end(), folderInode,
            [](const FolderRecords& folder, uint32_t value) { return folder.inode < value; });
        if (found == folders_.end() || found->inode != folderInode) return;
        const auto records = std::span(records_).subspan(found->first, found->count);
        // Descending inode numbers, the order the tree has always shown.
        std::stable_sort(
            records.begin(), records.end(),
            [](const NamedRecord& a, const NamedRecord& b) { return a.inode > b.inode; });
        const bool parentDeleted = entries_[parent].deleted;
        for (const NamedRecord& record : records) {
            ExtEntry entry;
            entry.inode = record.inode;
            entry.deleted = record.deleted || parentDeleted;
            const bool known = record.inode != 0 && fromInode(entry, record.inode);
            // A removed record whose inode went to another kind of file keeps its own type.
            const uint16_t recordMode = modeFromFileType(record.fileType);
            if (!known)
                entry.mode = recordMode;
            else if (record.deleted && record.fileType != 0 &&
                     (entry.mode & format::kModeTypeMask) != recordMode)
                entry.mode = static_cast<uint16_t>(recordMode | (entry.mode & 0x0FFF));
            if (!shown(entry.mode)) continue;
            if (!entry.deleted && known) inodes_[entry.inodeRow].namedLive = true;
            entry.name = record.name;
            const Index id = add(entry, parent);
            if (id == kNoIndex) return;
            if (entry.isFolder() && entry.inode != 0)
                (entry.deleted ? deletedFolders : liveFolders).emplace_back(id, entry.inode);
        }
    };

    // Live names first; then removed folders, whose contents count as removed.
    auto drain = [&]() {
        while (!liveFolders.empty() || !deletedFolders.empty()) {
            auto& queue = !liveFolders.empty() ? liveFolders : deletedFolders;
            const auto [id, folderInode] = queue.front();
            queue.pop_front();
            const Index row = findInode(folderInode);
            if (row == kNoIndex || inodes_[row].expanded) continue;
            inodes_[row].expanded = true;
            expand(id, folderInode);
            if (entries_.size() >= nextStatus) {
                nextStatus = entries_.size() + kLinkStatusEvery;
                progress.status(
                    prendle::countText("Maintaining Parent Child for record %llu of %llu....",
                                       entries_.size(), records_.size() + 1));
                progress.progressPos(entries_.size());
            }
        }
    };
    drain();

    // Inodes in use that no folder names, and folders no named folder leads to; the
    // journal, quota and orphan files the superblock names are the volume's own. They get
    // no parent here: the entry tree places them under ORPHAN_ENTRY.
    size_t orphanCount = 0;
    auto orphaned = [&](const InodeRecord& inode) {
        return inode.allocated && inode.number >= superblock_.firstInode && shown(inode.mode) &&
               !superblock_.ownsInode(inode.number) && !inode.namedLive && !inode.expanded;
    };
    for (const InodeRecord& inode : inodes_) orphanCount += orphaned(inode) ? 1 : 0;
    orphanIndex_ = kNoIndex;
    if (orphanCount > 0) {
        entries_.reserve(entries_.size() + orphanCount + 1);
        tree_.reserve(entries_.size() + orphanCount + 1);
        ExtEntry orphan;
        orphan.name = names_.add(prendle::fs::kOrphanEntryName);
        orphan.mode = format::kModeDirectory;
        orphanIndex_ = add(orphan, rootIndex_);
        for (Index row = 0; row < inodes_.size() && !tableFull; ++row) {
            if (!orphaned(inodes_[row])) continue;
            ExtEntry entry;
            entry.inode = inodes_[row].number;
            entry.inodeRow = row;
            entry.mode = inodes_[row].mode;
            entry.name = names_.add("inode-" + std::to_string(entry.inode));
            const Index id = add(entry, kNoIndex);
            if (id != kNoIndex && entry.isFolder()) liveFolders.emplace_back(id, entry.inode);
        }
        drain();
    }
    records_.clear();
    records_.shrink_to_fit();
    folders_.clear();
    folders_.shrink_to_fit();
    if (tableFull)
        summary.warn("more than " + std::to_string(prendle::fs::kMaxEntries) +
                     " entries; the rest are not listed");

    // Nothing is shrunk after: unused capacity was never touched and costs no memory,
    // while a copy to the exact size would double a table for a moment.
    tree_.link(rootIndex_, orphanIndex_);

    for (const ExtEntry& entry : entries_)
        if (entry.deleted) ++summary.deletedCount;
    summary.entryCount = entries_.size();
    progress.status("filling root entries in  tree....");
}
