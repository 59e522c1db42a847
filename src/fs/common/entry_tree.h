// The kit every file system keeps its entries in: names in one arena of UTF-8, ids as
// 32-bit indexes, and the tree built from parent links in one pass, with a folder's children
// as one range of a shared list. Per entry that is a few bytes beside the file system's own
// packed row, so a volume of millions of files fits in little memory; and the one linker
// makes every file system meet missing parents and loops the same, safe way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prendle::fs {

using Index = uint32_t;
inline constexpr Index kNoIndex = UINT32_MAX;
// The most entries a table holds: ids stay 32-bit and kNoIndex stays free.
inline constexpr uint64_t kMaxEntries = kNoIndex - 1;
// The parent of a row that is no entry (an unused record, one another record continues):
// link() places it nowhere, and what names it as parent goes under orphans. Never an id.
inline constexpr Index kLeftOut = kNoIndex - 1;

// The synthetic folder that holds what no parent link places (NTFS, ext, XFS, Btrfs), and
// FAT's and exFAT's spelling of it for the entries a scan rebuilt.
inline constexpr char kOrphanEntryName[] = "ORPHAN_ENTRY";
inline constexpr char kScanOrphanEntryName[] = "ORPHAN ENTRY";

// A name's place in the arena.
struct NameRef {
    uint32_t at = 0;
    uint16_t length = 0;
};

class NameArena {
public:
    // Longer names are cut here (no file system allows more than 1 020 UTF-8 bytes).
    static constexpr size_t kMaxNameBytes = UINT16_MAX;
    // The arena's offsets are 32-bit.
    static constexpr size_t kMaxBytes = UINT32_MAX;

    // Stores a name, cut at kMaxNameBytes (on a character boundary); full() after the arena
    // would pass kMaxBytes, and the name is then stored empty.
    NameRef add(std::string_view name);
    // Stores the name append(std::string&) writes onto the arena's end (a name decoded
    // straight into place, with no string of its own on the way).
    template <class Append>
    NameRef addWith(Append append);
    std::string_view view(NameRef ref) const {
        return std::string_view(bytes_).substr(ref.at, ref.length);
    }
    bool full() const { return full_; }
    size_t bytes() const { return bytes_.size(); }
    void reserve(size_t bytes) { bytes_.reserve(bytes); }
    // Gives back what reserve() and growth left unused once a parse is done.
    void shrink() { bytes_.shrink_to_fit(); }
    void clear() {
        bytes_.clear();
        full_ = false;
    }

private:
    // The name appended from at on: cut to kMaxNameBytes, or taken back once the arena
    // would pass kMaxBytes.
    NameRef settle(size_t at);

    std::string bytes_;
    bool full_ = false;
};

// What link() met.
struct LinkReport {
    uint64_t orphaned = 0;   // entries whose parent was missing, no folder or itself
    uint64_t loopsCut = 0;   // chains of parents that led back into themselves
    uint64_t detached = 0;   // orphans with no orphans folder to take them
};

// Parent links first, children after link(). Ids are the file system's table rows: it adds
// one tree row for each of its own rows, in the same order.
class EntryTree {
public:
    // A new row; kNoIndex once the table holds kMaxEntries (the caller stops its parse with
    // a warning). parent may be kNoIndex (none known yet), kLeftOut or any id, even a later
    // one.
    Index add(Index parent, bool folder);
    void reserve(size_t count);
    size_t size() const { return parents_.size(); }

    Index parent(Index id) const { return id < parents_.size() ? parents_[id] : kNoIndex; }
    bool isFolder(Index id) const { return id < folders_.size() && folders_[id]; }
    void setParent(Index id, Index parent) {
        if (id < parents_.size()) parents_[id] = parent;
    }
    void setFolder(Index id, bool folder) {
        if (id < folders_.size()) folders_[id] = folder;
    }

    // Builds every folder's child list from the parent links, children in id order. An
    // entry whose parent is unknown, out of range, no folder or itself goes under orphans;
    // a chain of parents that loops is cut at the entry where it closed, which goes under
    // orphans too, so every entry is reached from root or orphans exactly once. A row left
    // out (parent kLeftOut) is reached from nowhere and is no parent: its children count as
    // orphans. orphans (kNoIndex: none) is placed under root when root is given. May be
    // called again after parents changed.
    LinkReport link(Index root, Index orphans);

    // A folder's children after link(); empty for a file, kNoIndex or an unknown id.
    std::span<const Index> children(Index folder) const;
    uint32_t childCount(Index folder) const {
        return size_t{folder} + 1 < childStart_.size()
                   ? childStart_[size_t{folder} + 1] - childStart_[folder]
                   : 0;
    }
    // Orders one folder's children as the file system lists them.
    void reverseChildren(Index folder);
    template <class Less>
    void sortChildren(Index folder, Less less);

    // Returns memory link() no longer needs kept spare.
    void shrink();

private:
    std::vector<Index> parents_;
    std::vector<bool> folders_;
    std::vector<uint32_t> childStart_;  // size() + 1 after link()
    std::vector<Index> childList_;
};

template <class Append>
NameRef NameArena::addWith(Append append) {
    if (full_) return {};
    const size_t at = bytes_.size();
    append(bytes_);
    return settle(at);
}

template <class Less>
void EntryTree::sortChildren(Index folder, Less less) {
    if (size_t{folder} + 1 >= childStart_.size()) return;
    auto first = childList_.begin() + childStart_[folder];
    auto last = childList_.begin() + childStart_[size_t{folder} + 1];
    std::stable_sort(first, last, less);
}

}  // namespace prendle::fs
