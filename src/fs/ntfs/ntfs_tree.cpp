// The entry table and its tree: records filed as compact rows, further names as entries
// of their own, the parent links handed to the shared EntryTree (ORPHAN_ENTRY for those
// that cannot be followed), and the deep parse's grouping by disk order.
#include "fs/ntfs/ntfs.h"

#include <algorithm>

using namespace prendle;
using namespace prendle::ntfs_format;
using prendle::fs::Index;
using prendle::fs::kLeftOut;
using prendle::fs::kNoIndex;

namespace {

// The deep parse files at most this many directories under ORPHAN_ENTRY.
constexpr uint64_t kMaxDeepDirectories = 100001;

// A record number as an entry id; a number no table can reach reads as none.
Index indexOf(uint64_t record) {
    return record < fs::kMaxEntries ? static_cast<Index>(record) : kNoIndex;
}

}  // namespace

void ntfs::clearTable() {
    rows_.clear();
    rows_.shrink_to_fit();
    links_.clear();
    names_.clear();
    tree_ = fs::EntryTree();
    parents_.clear();
    extensions_.clear();
    orphanIndex = ~uint64_t{0};
    rootIndex = ~uint64_t{0};
}

void ntfs::fileRecord(const MftEntry& entry, Index id, Filing& filing) {
    MftRow& row = rows_[id];
    row = MftRow{};
    row.recordOffset = entry.recordOffset;
    row.set(MftRow::kFile, entry.signature == kFileSignature);
    row.set(MftRow::kSplit, entry.split);
    parents_[id] = kNoIndex;
    if (entry.signature != kFileSignature) return;
    row.dataSize = entry.dataSize;
    row.created = entry.created;
    row.modified = entry.modified;
    row.accessed = entry.accessed;
    row.changed = entry.changed;
    row.runLcn = entry.runLcn;
    row.ownNumber = entry.ownNumber;
    row.fileAttributes = entry.fileAttributes;
    row.recordFlags = entry.recordFlags;
    row.sequenceNumber = entry.sequenceNumber;
    row.parentSequence = entry.parentSequence;
    row.set(MftRow::kFolder, entry.folder);
    row.set(MftRow::kDosName, entry.nameIsDos);
    row.set(MftRow::kDataStart, entry.hasDataStart);
    row.set(MftRow::kOwnNumber, entry.hasOwnNumber);
    row.set(MftRow::kOneRun, entry.oneRun);
    if (entry.hasName) {
        row.name = filing.names.add(entry.name);
        row.set(MftRow::kNamed, true);
        parents_[id] = indexOf(entry.parentIndex);
    }
    for (const MftLink& link : entry.moreLinks)
        filing.links.push_back({id, filing.names.add(link.name), link.fileAttributes,
                                indexOf(link.parentIndex), link.parentSequence});
    if (entry.baseRecord != 0) filing.extensions.push_back({id, entry.baseRecord, entry.baseSequence});
}

void ntfs::takeFiling(Filing& filing, uint64_t first, uint64_t count) {
    for (uint64_t id = first; id < first + count; ++id) {
        MftRow& row = rows_[id];
        if (row.has(MftRow::kNamed)) row.name = names_.add(filing.names.view(row.name));
    }
    for (MftLinkRow& link : filing.links) {
        link.name = names_.add(filing.names.view(link.name));
        links_.push_back(link);
    }
    extensions_.insert(extensions_.end(), filing.extensions.begin(), filing.extensions.end());
    filing.names.clear();
    filing.links.clear();
    filing.extensions.clear();
}

bool ntfs::appendRecord(const MftEntry& entry) {
    if (rows_.size() >= fs::kMaxEntries) return false;
    rows_.emplace_back();
    parents_.push_back(kNoIndex);
    const uint64_t id = rows_.size() - 1;
    Filing filing;
    fileRecord(entry, static_cast<Index>(id), filing);
    takeFiling(filing, id, 1);
    return true;
}

const MftRow* ntfs::recordRow(uint64_t index) const {
    const uint64_t record = recordIndexOf(index);
    return record < rows_.size() ? &rows_[record] : nullptr;
}

uint64_t ntfs::recordIndexOf(uint64_t index) const {
    if (index > orphanIndex && index - orphanIndex - 1 < links_.size())
        return links_[index - orphanIndex - 1].record;
    return index;
}

bool ntfs::named(uint64_t index) const {
    if (index < rows_.size()) return rows_[index].has(MftRow::kNamed);
    return index > orphanIndex && index - orphanIndex - 1 < links_.size();
}

std::string_view ntfs::entryName(uint64_t index) const {
    if (index < rows_.size())
        return rows_[index].has(MftRow::kNamed) ? names_.view(rows_[index].name) : std::string_view();
    if (index > orphanIndex && index - orphanIndex - 1 < links_.size())
        return names_.view(links_[index - orphanIndex - 1].name);
    return {};
}

uint32_t ntfs::attributesOf(uint64_t index) const {
    if (index > orphanIndex && index - orphanIndex - 1 < links_.size())
        return links_[index - orphanIndex - 1].fileAttributes;
    return index < rows_.size() ? rows_[index].fileAttributes : 0;
}

void ntfs::buildTree() {
    // ORPHAN_ENTRY comes after every record, and a record's further names after it.
    const uint64_t recordCount = rows_.size();
    orphanIndex = recordCount;
    MftRow orphan;
    orphan.name = names_.add(fs::kOrphanEntryName);
    orphan.flags = MftRow::kFile | MftRow::kFolder | MftRow::kNamed;
    orphan.recordFlags = 1;
    rows_.push_back(orphan);
    parents_.push_back(kNoIndex);
    if (deepMode()) {
        links_.clear();
    } else {
        // A record's names in the order it gave them, records in order.
        std::stable_sort(links_.begin(), links_.end(),
                         [](const MftLinkRow& a, const MftLinkRow& b) { return a.record < b.record; });
        std::erase_if(links_, [&](const MftLinkRow& link) {
            return link.record >= recordCount || !rows_[link.record].has(MftRow::kFile);
        });
    }
    // Ids stay 32-bit: names past the table's limit are not listed.
    if (rows_.size() + links_.size() > fs::kMaxEntries) {
        links_.resize(fs::kMaxEntries - rows_.size());
        warnings_.push_back("the volume has more names than " + std::to_string(fs::kMaxEntries) +
                            ": the rest are not listed");
    }
    if (names_.full())
        warnings_.push_back("the names passed 4 GiB: the rest are shown empty");
    links_.shrink_to_fit();

    rootIndex = ~uint64_t{0};
    for (uint64_t i = 1; i < recordCount; ++i) {
        if (rows_[i].has(MftRow::kNamed) && names_.view(rows_[i].name) == ".") {
            rootIndex = i;
            break;
        }
    }

    tree_ = fs::EntryTree();
    tree_.reserve(entryCount());
    progress_->progressRange(0, recordCount);
    if (!deepMode()) {
        // A name's folder must be a folder record of the table, not the record itself, and
        // not one used again since the name was made (its sequence number has moved on).
        auto folderOf = [&](uint64_t id, Index parent, uint16_t parentSequence) -> Index {
            if (parent >= recordCount || parent == recordIndexOf(id)) return kNoIndex;
            const MftRow& folder = rows_[parent];
            if (!folder.has(MftRow::kFolder) ||
                !sequenceMatches(parentSequence, folder.sequenceNumber,
                                 (folder.recordFlags & 1) != 0))
                return kNoIndex;
            return parent;
        };
        // Record 0 ($MFT) has never been listed.
        for (uint64_t i = 0; i < recordCount; ++i) {
            const MftRow& row = rows_[i];
            const bool entry = i != 0 && row.has(MftRow::kNamed);
            tree_.add(entry ? folderOf(i, parents_[i], row.parentSequence) : kLeftOut,
                      row.has(MftRow::kFolder));
        }
        tree_.add(kNoIndex, true);
        for (uint64_t k = 0; k < links_.size(); ++k) {
            const MftLinkRow& link = links_[k];
            tree_.add(folderOf(orphanIndex + 1 + k, link.parent, link.parentSequence),
                      rows_[link.record].has(MftRow::kFolder));
        }
    } else {
        // Deep: files are grouped under the directory record that precedes them on the disk.
        Index current = static_cast<Index>(orphanIndex);
        uint64_t directories = 0;
        for (uint64_t i = 0; i < recordCount; ++i) {
            const bool folder = rows_[i].has(MftRow::kFolder);
            if (i == rootIndex) {
                tree_.add(kLeftOut, folder);
            } else if (folder && directories < kMaxDeepDirectories) {
                ++directories;
                tree_.add(static_cast<Index>(orphanIndex), folder);
                current = static_cast<Index>(i);
            } else {
                tree_.add(current, folder);
            }
        }
        tree_.add(kNoIndex, true);
    }
    parents_.clear();
    parents_.shrink_to_fit();
    extensions_.clear();
    extensions_.shrink_to_fit();
    const Index root = hasRoot() && !deepMode() ? static_cast<Index>(rootIndex) : kNoIndex;
    tree_.link(root, static_cast<Index>(orphanIndex));
    // Orphans and the deep parse's groups list the last found first, as they always have.
    tree_.reverseChildren(static_cast<Index>(orphanIndex));
    if (deepMode()) {
        for (Index folder : tree_.children(static_cast<Index>(orphanIndex)))
            tree_.reverseChildren(folder);
    } else if (root != kNoIndex) {
        // ORPHAN_ENTRY ends the root's list, after the further names.
        const Index orphans = static_cast<Index>(orphanIndex);
        tree_.sortChildren(root, [orphans](Index a, Index b) { return a != orphans && b == orphans; });
    }
    tree_.shrink();
    rows_.shrink_to_fit();
}

std::vector<uint64_t> ntfs::childrenOf(uint64_t index) const {
    if (index >= entryCount()) return {};
    const auto children = tree_.children(static_cast<Index>(index));
    return {children.begin(), children.end()};
}

std::vector<uint64_t> ntfs::topLevel() const {
    // Without a root record (damaged, or the deep parse) every entry hangs below
    // ORPHAN_ENTRY, which then stands alone on the first level.
    if (hasRoot() && !deepMode()) return childrenOf(rootIndex);
    if (orphanIndex < rows_.size()) return {orphanIndex};
    return {};
}
