// The entry tree: children linked by their parent references, ORPHAN_ENTRY for those
// that cannot be, and the deep parse's grouping by disk order.
#include "fs/ntfs/ntfs.h"

#include <algorithm>

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

// The deep parse files at most this many directories under ORPHAN_ENTRY.
constexpr uint64_t kMaxDeepDirectories = 100001;

bool isTopBitSet(uint64_t value) {
    return (value >> 63) != 0;
}

}  // namespace

void ntfs::buildTree() {
    // ORPHAN_ENTRY comes after every record, and a record's further names after it.
    MftEntry orphanEntry;
    orphanEntry.signature = kFileSignature;
    orphanEntry.name = kOrphanEntryName;
    orphanEntry.hasName = true;
    orphanEntry.kind = kDirectoryKind;
    orphanEntry.recordFlags = 1;
    const uint64_t recordCount = entryTable.size();
    orphanIndex = recordCount;
    orphanEntry.selfIndex = orphanIndex;
    entryTable.push_back(orphanEntry);
    if (!deepMode()) {
        for (uint64_t i = 0; i < recordCount; ++i) {
            if (entryTable[i].moreLinks.empty()) continue;
            std::vector<MftLink> links = std::move(entryTable[i].moreLinks);
            entryTable[i].moreLinks.clear();
            for (MftLink& link : links) {
                MftEntry named = entryTable[i];
                named.name = std::move(link.name);
                named.parentIndex = link.parentIndex;
                named.parentSequence = link.parentSequence;
                named.size = link.size;
                named.fileAttributes = link.fileAttributes;
                named.linkOf = i;
                named.selfIndex = entryTable.size();
                entryTable.push_back(std::move(named));
            }
        }
    }
    firstChild_.assign(entryTable.size(), 0);
    nextSibling_.assign(entryTable.size(), 0);

    rootIndex = entryTable.size();
    for (uint64_t i = 1; i < recordCount; ++i) {
        if (entryTable[i].hasName && entryTable[i].name == ".") {
            rootIndex = i;
            break;
        }
    }

    if (!deepMode()) {
        // Children keep the order of the records; the last child of each parent is kept
        // so that linking stays linear in the number of entries.
        std::vector<uint64_t> lastChild(entryTable.size(), 0);
        progress_->progressRange(0, recordCount);
        for (uint64_t i = 1; i < entryTable.size(); ++i) {
            MftEntry& entry = entryTable[i];
            if (!entry.hasName || i == rootIndex || i == orphanIndex) continue;
            const uint64_t parent = entry.parentIndex;
            // A folder record used again since the name was made (its sequence number has
            // moved on) is not the folder the name was in.
            if (parent >= recordCount || parent == recordIndexOf(i) ||
                entryTable[parent].kind != kDirectoryKind ||
                !sequenceMatches(entry.parentSequence, entryTable[parent].sequenceNumber,
                                 (entryTable[parent].recordFlags & 1) != 0)) {
                entry.orphan = 1;
                continue;
            }
            if (lastChild[parent] == 0) {
                firstChild_[parent] = i;
            } else {
                nextSibling_[lastChild[parent]] = i;
            }
            lastChild[parent] = i;
        }
        if (hasRoot()) {
            MftEntry& orphan = entryTable[orphanIndex];
            orphan.parentIndex = rootIndex;
            if (lastChild[rootIndex] == 0) {
                firstChild_[rootIndex] = orphanIndex;
            } else {
                nextSibling_[lastChild[rootIndex]] = orphanIndex;
            }
        }
    }
    placeOrphans();
}

void ntfs::placeOrphans() {
    auto pushFront = [&](uint64_t parent, uint64_t child) {
        nextSibling_[child] = firstChild_[parent] == 0 ? kNoSibling : firstChild_[parent];
        firstChild_[parent] = child;
    };
    if (!deepMode()) {
        for (uint64_t i = 0; i < entryTable.size(); ++i) {
            if (entryTable[i].orphan != 1 || i == orphanIndex) continue;
            entryTable[i].parentIndex = orphanIndex;
            pushFront(orphanIndex, i);
        }
        return;
    }
    // Deep: files are grouped under the directory record that precedes them on the disk.
    firstChild_[orphanIndex] = 0;
    uint64_t current = orphanIndex;
    uint64_t directories = 0;
    for (uint64_t i = 0; i < orphanIndex; ++i) {
        if (i == rootIndex) continue;
        MftEntry& entry = entryTable[i];
        firstChild_[i] = 0;
        nextSibling_[i] = 0;
        entry.parentIndex = 0;
    }
    for (uint64_t i = 0; i < orphanIndex; ++i) {
        if (i == rootIndex) continue;
        MftEntry& entry = entryTable[i];
        if (entry.kind == kDirectoryKind && directories < kMaxDeepDirectories) {
            ++directories;
            entry.parentIndex = orphanIndex;
            pushFront(orphanIndex, i);
            current = i;
        } else {
            entry.parentIndex = current;
            pushFront(current, i);
        }
    }
}

std::vector<uint64_t> ntfs::childrenOf(uint64_t index) const {
    std::vector<uint64_t> out;
    if (index >= entryTable.size()) return out;
    // The links belong to the table they were built for.
    const uint64_t size = std::min<uint64_t>(nextSibling_.size(), entryTable.size());
    if (index >= size || firstChild_.size() != nextSibling_.size()) return out;
    uint64_t child = firstChild_[index];
    // A damaged chain cannot make this walk longer than the table.
    for (uint64_t steps = 0; child != 0 && !isTopBitSet(child) && child < size && steps < size;
         ++steps) {
        out.push_back(child);
        child = nextSibling_[child];
    }
    return out;
}

std::vector<uint64_t> ntfs::topLevel() const {
    // Without a root record (damaged, or the deep parse) every entry hangs below
    // ORPHAN_ENTRY, which then stands alone on the first level.
    if (hasRoot() && !deepMode()) return childrenOf(rootIndex);
    if (orphanIndex < entryTable.size()) return {orphanIndex};
    return {};
}
