/*
 * Implements the name arena and the entry tree. Names are appended to one string and trimmed or
 * refused by settle. Rows are added with raw parent links, and link() turns those links into
 * per-folder ranges of one shared child list. children, reverseChildren and sortChildren see
 * nothing until link() has filled childStart_.
 */
#include "fs/common/entry_tree.h"

#include <algorithm>

namespace prendle::fs {

NameRef NameArena::add(std::string_view name) {
    return addWith([name](std::string& bytes) { bytes.append(name); });
}

NameRef NameArena::settle(size_t at) {
    // bytes_[cut] is the first byte dropped; when it is a continuation byte, the character it
    // belongs to is dropped whole.
    if (bytes_.size() - at > kMaxNameBytes) {
        size_t cut = at + kMaxNameBytes;
        // A UTF-8 character is not split: step back over continuation bytes.
        while (cut > at && (static_cast<uint8_t>(bytes_[cut]) & 0xC0) == 0x80) --cut;
        bytes_.resize(cut);
    }
    // Passing the 32-bit bound takes back the whole name, not a part of it, and sets full_, so
    // addWith refuses every later name.
    if (bytes_.size() > kMaxBytes) {
        bytes_.resize(at);
        full_ = true;
        return {};
    }
    return {static_cast<uint32_t>(at), static_cast<uint16_t>(bytes_.size() - at)};
}

Index EntryTree::add(Index parent, bool folder) {
    // Capping here keeps every id below kLeftOut and kNoIndex.
    if (parents_.size() >= kMaxEntries) return kNoIndex;
    parents_.push_back(parent);
    folders_.push_back(folder);
    return static_cast<Index>(parents_.size() - 1);
}

void EntryTree::reserve(size_t count) {
    parents_.reserve(count);
    folders_.reserve(count);
}

LinkReport EntryTree::link(Index root, Index orphans) {
    LinkReport report;
    const size_t count = parents_.size();
    // An out-of-range root or orphans counts as none. root is made parentless and orphans is hung
    // under root, so climbs stop at them.
    if (root >= count) root = kNoIndex;
    if (orphans >= count) orphans = kNoIndex;
    if (root != kNoIndex) parents_[root] = kNoIndex;
    if (orphans != kNoIndex) parents_[orphans] = root;

    // kOnPath marks the rows of the current climb, so meeting one again means the chain loops.
    enum : uint8_t { kUnseen, kOnPath, kPlaced };
    std::vector<uint8_t> state(count, kUnseen);
    if (root != kNoIndex) state[root] = kPlaced;
    if (orphans != kNoIndex) state[orphans] = kPlaced;
    for (size_t id = 0; id < count; ++id)
        if (parents_[id] == kLeftOut) state[id] = kPlaced;
    std::vector<Index> path;
    for (size_t start = 0; start < count; ++start) {
        if (state[start] != kUnseen) continue;
        path.clear();
        Index at = static_cast<Index>(start);
        // Up the parents until a placed entry; what the chain cannot reach goes to orphans.
        while (state[at] == kUnseen) {
            state[at] = kOnPath;
            path.push_back(at);
            const Index parent = parents_[at];
            // Example: row 5 has parent 9, and 9 is a file, so 5 goes under orphans. Rows whose
            // chain reaches 5 later stop there, since 5 is already placed.
            if (parent >= count || parent == at || !folders_[parent] ||
                parents_[parent] == kLeftOut) {
                ++report.orphaned;
                parents_[at] = orphans;
                break;
            }
            // Example: 3→4→3. Starting at 3, the path is [3,4] and the parent of 4 is 3, which is
            // on the path, so 4 moves under orphans. 3 stays under 4.
            if (state[parent] == kOnPath) {
                ++report.loopsCut;
                parents_[at] = orphans;
                break;
            }
            at = parent;
        }
        // Settling the whole path means later climbs stop here, so each row is climbed at most
        // once.
        for (Index placed : path) state[placed] = kPlaced;
    }
    // With no orphans folder, a cut row's parent becomes kNoIndex and it appears in no child list.
    if (orphans == kNoIndex) report.detached = report.orphaned + report.loopsCut;

    // Counting sort by parent keeps each folder's children in id order.
    childStart_.assign(count + 1, 0);
    // kLeftOut and kNoIndex are at least count, so they are skipped. Example: parents [none,0,0,1]
    // give counts [0,2,1,0,0], and the sum gives [0,2,3,3,3]: row 0 owns slots 0–1 and row 1 owns
    // slot 2.
    for (Index parent : parents_)
        if (parent < count) ++childStart_[parent + 1];
    for (size_t i = 1; i <= count; ++i) childStart_[i] += childStart_[i - 1];
    childList_.assign(childStart_[count], kNoIndex);
    std::vector<uint32_t> next(childStart_.begin(), childStart_.end() - 1);
    // Ids are filled in ascending order, so each range comes out sorted by id.
    for (size_t id = 0; id < count; ++id) {
        const Index parent = parents_[id];
        if (parent < count) childList_[next[parent]++] = static_cast<Index>(id);
    }
    return report;
}

std::span<const Index> EntryTree::children(Index folder) const {
    // This guard also covers kNoIndex and calls made before link(), when childStart_ is empty.
    if (size_t{folder} + 1 >= childStart_.size()) return {};
    return std::span<const Index>(childList_).subspan(
        childStart_[folder], childStart_[size_t{folder} + 1] - childStart_[folder]);
}

void EntryTree::reverseChildren(Index folder) {
    if (size_t{folder} + 1 >= childStart_.size()) return;
    std::reverse(childList_.begin() + childStart_[folder],
                 childList_.begin() + childStart_[size_t{folder} + 1]);
}

// Only capacity is released; link() can still run again and regrow the vectors.
void EntryTree::shrink() {
    parents_.shrink_to_fit();
    folders_.shrink_to_fit();
    childStart_.shrink_to_fit();
    childList_.shrink_to_fit();
}

}  // namespace prendle::fs
