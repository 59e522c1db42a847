// The tree a read-only mount shows: one folder per volume (or the volume itself at the
// root), inside it the volume's entries as the browser lists them. Deleted entries keep
// their names with " (deleted)" after them; a clash with any other name in the folder gets
// a number as a save does ("a.txt (deleted) (2)"), so no name ever hides another. Built once
// before the mount serves; nothing in it changes afterwards, so threads read it freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/entry_reader.h"
#include "fs/common/file_system.h"

namespace prendle::mount {

inline constexpr char kDeletedSuffix[] = " (deleted)";

// One volume of the mount; the file system is parsed and outlives the tree.
struct MountVolume {
    std::string folderName;                // "" with one volume: its entries are the root's
    fs::FileSystem* fileSystem = nullptr;  // null: the folder stays empty (see problem)
    bool parallel = false;                 // its reads may run on several threads at once
    std::string problem;
};

enum class NodeKind : uint8_t { Folder, File, Link };

struct MountNode {
    std::string name;
    uint64_t parent = 0;
    uint32_t volume = 0;
    fs::EntryId entry = fs::kNoEntry;  // kNoEntry: the root or a volume's folder
    NodeKind kind = NodeKind::Folder;
    bool deleted = false;
    bool empty = false;  // a name whose data no one can find (a save skips it): reads nothing
    uint64_t size = 0;
    uint64_t accessed = 0, modified = 0, changed = 0;  // FILETIMEs; 0: unknown
    std::vector<uint64_t> children;                    // sorted by name
};

class MountTree {
public:
    static constexpr uint64_t kRoot = 0;

    explicit MountTree(std::vector<MountVolume> volumes);
    const MountNode& node(uint64_t index) const { return nodes_[index]; }
    uint64_t nodeCount() const { return nodes_.size(); }
    std::optional<uint64_t> lookup(uint64_t folder, std::string_view name) const;
    // Path from the mount's root, "/0 ntfs/docs/a.txt", for messages.
    std::string pathOf(uint64_t index) const;
    const MountVolume& volume(uint32_t index) const { return volumes_[index]; }
    // The reader of a node's volume; file systems that read through shared state are read
    // one call at a time.
    fs::EntryReader& reader(uint32_t volume) const { return *readers_[volume]; }

private:
    void addVolume(uint32_t volume, uint64_t folder);
    void nameChildren(uint64_t folder);

    std::vector<MountVolume> volumes_;
    std::vector<std::unique_ptr<fs::EntryReader>> readers_;
    std::vector<MountNode> nodes_;
};

}  // namespace prendle::mount
