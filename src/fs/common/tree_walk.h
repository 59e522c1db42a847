// The one walk over a parsed volume's tree that the save, prendle-cli, the name search
// and the recycle-bin pass share. Directory entries on FAT, ext and HFS+ can point back
// at an ancestor, so every entry is visited once, whatever its links say.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "fs/common/file_system.h"

namespace prendle::fs {

// A folder's children, or with kNoEntry the volume's first level.
inline std::vector<EntryId> childrenOrTop(const FileSystem& fileSystem, EntryId id) {
    return id == kNoEntry ? fileSystem.topLevel() : fileSystem.children(id);
}

// Whether the walk goes into a folder of this name: "." and ".." lead back up.
inline bool isSelfOrParentLink(std::string_view name) {
    return name == "." || name == "..";
}

namespace detail {
template <bool kPaths, bool kDiskNames, class Visit>
bool walk(const FileSystem& fileSystem, EntryId start, const std::string& startPath, Visit visit,
          Progress* progress) {
    std::vector<bool> seen(fileSystem.entryCount(), false);
    if (start != kNoEntry && start < seen.size()) seen[start] = true;
    std::vector<std::pair<EntryId, std::string>> stack{{start, startPath}};
    std::vector<std::pair<EntryId, std::string>> folders;
    // One buffer for every child's path: only folders keep a copy of theirs.
    std::string childPath;
    while (!stack.empty()) {
        if (progress != nullptr && !progress->checkpoint()) return false;
        auto [folder, path] = std::move(stack.back());
        stack.pop_back();
        folders.clear();
        for (EntryId child : childrenOrTop(fileSystem, folder)) {
            if (child >= seen.size() || seen[child]) continue;
            seen[child] = true;
            const std::string_view name =
                kDiskNames ? fileSystem.diskName(child) : fileSystem.name(child);
            if constexpr (kPaths) {
                childPath.assign(path);
                childPath += '/';
                childPath += name;
            }
            if (visit(child, childPath, folder) && fileSystem.isFolder(child) &&
                !isSelfOrParentLink(name))
                folders.emplace_back(child, childPath);
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return true;
}
}  // namespace detail

// Depth first from start (kNoEntry: the first level), children in their listed order.
// visit(id, path, parent) returns whether to go inside a folder; path is startPath and
// the names below it joined by '/'. A stop at the progress's checkpoint ends the walk;
// the result says whether it ran to the end.
template <class Visit>
bool walkTree(const FileSystem& fileSystem, EntryId start, const std::string& startPath,
              Visit visit, Progress* progress = nullptr) {
    return detail::walk<true, false>(fileSystem, start, startPath, visit, progress);
}

// The same walk with paths of the names the volume stores, not those a rename restored.
template <class Visit>
bool walkTreeByDiskNames(const FileSystem& fileSystem, EntryId start, const std::string& startPath,
                         Visit visit, Progress* progress = nullptr) {
    return detail::walk<true, true>(fileSystem, start, startPath, visit, progress);
}

// The same walk for visitors that need no paths: visit(id, parent). None is built, which
// on a volume of many files is most of the walk's work.
template <class Visit>
bool walkEntries(const FileSystem& fileSystem, EntryId start, Visit visit,
                 Progress* progress = nullptr) {
    return detail::walk<false, false>(
        fileSystem, start, std::string(),
        [&](EntryId child, const std::string&, EntryId parent) { return visit(child, parent); },
        progress);
}

}  // namespace prendle::fs
