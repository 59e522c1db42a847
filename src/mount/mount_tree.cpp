/*
 * Builds the mount's node table once. The constructor makes the root at index 0. For each volume
 * it then makes a reader and, when the volume has a folder name, a folder node under the root, and
 * walks the volume's entries into nodes below that folder, or below the root. Nodes live in one
 * vector and point to parents and children by index. Only after every volume is in does each
 * folder's child list get its final names and sort order, which lookup's binary search relies on;
 * pathOf climbs parent indices back up to the root.
 */
#include "mount/mount_tree.h"

#include <algorithm>
#include <unordered_map>

#include "fs/common/safe_name.h"
#include "fs/common/tree_walk.h"

namespace prendle::mount {

MountTree::MountTree(std::vector<MountVolume> volumes) : volumes_(std::move(volumes)) {
    nodes_.push_back(MountNode{});  // the root
    for (uint32_t v = 0; v < volumes_.size(); ++v) {
        // readers_ stays index-aligned with volumes_: a volume without a file system still takes a
        // slot, holding null, so reader(v) must not be called for it.
        readers_.push_back(volumes_[v].fileSystem
                               ? std::make_unique<fs::EntryReader>(*volumes_[v].fileSystem,
                                                                        volumes_[v].parallel)
                               : nullptr);
        // With an empty folder name the volume's entries hang directly under the root.
        uint64_t folder = kRoot;
        if (!volumes_[v].folderName.empty()) {
            MountNode node;
            node.name = volumes_[v].folderName;
            node.volume = v;
            // The new node's index is the vector's size just before the push.
            folder = nodes_.size();
            nodes_.push_back(std::move(node));
            nodes_[kRoot].children.push_back(folder);
        }
        if (volumes_[v].fileSystem) addVolume(v, folder);
    }
    // Naming waits until every volume is in, so each folder sees all its children at once. The
    // root and the volume folders are named too, since a default MountNode is a Folder.
    for (uint64_t index = 0; index < nodes_.size(); ++index)
        if (nodes_[index].kind == NodeKind::Folder) nameChildren(index);
}

void MountTree::addVolume(uint32_t volume, uint64_t folder) {
    fs::FileSystem& fileSystem = *volumes_[volume].fileSystem;
    std::unordered_map<fs::EntryId, uint64_t> nodeOf;
    // The callback's return value says whether to descend, so only folders are entered.
    fs::walkEntries(fileSystem, fs::kNoEntry, [&](fs::EntryId id, fs::EntryId parent) {
        const fs::EntryFacts facts = fileSystem.facts(id);
        // "." and ".." that some directories list lead back up: the mount makes its own.
        if (fs::isSelfOrParentLink(facts.name)) return false;
        uint64_t parentNode = folder;
        if (parent != fs::kNoEntry) {
            auto found = nodeOf.find(parent);
            // A parent that was never recorded, such as one dropped as a self or parent link,
            // drops this entry; returning false also skips its subtree.
            if (found == nodeOf.end()) return false;
            parentNode = found->second;
        }
        MountNode node;
        node.name = fileSystem.saveName(id);
        node.parent = parentNode;
        node.volume = volume;
        node.entry = id;
        node.kind = facts.folder ? NodeKind::Folder : facts.link ? NodeKind::Link : NodeKind::File;
        node.deleted = facts.deleted;
        node.size = facts.folder ? 0 : facts.size;
        // Entries a save skips show with size 0 and read nothing.
        node.empty = !facts.folder && fileSystem.skippedOnSave(id);
        if (node.empty) {
            node.size = 0;
        } else if (node.kind != NodeKind::Folder && node.name != facts.name) {
            // Saved in a form of its own (an HFS+ resource fork with its AppleDouble header):
            // its length is what the save writes.
            if (auto layout = readers_[volume]->layoutOf(id)) {
                // A save name that differs from the entry's name marks a saved form. The layout's
                // size is tried first, then an opened stream's; if both fail the node keeps
                // facts.size. readers_[volume] is non-null here, because addVolume runs only for
                // volumes with a file system.
                node.size = layout->size;
            } else if (auto opened = readers_[volume]->open(id)) {
                node.size = opened.value()->size();
            }
        }
        node.accessed = facts.accessed;
        node.modified = facts.modified;
        node.changed = fileSystem.metadata(id).changed;
        const uint64_t index = nodes_.size();
        nodes_.push_back(std::move(node));
        nodes_[parentNode].children.push_back(index);
        // Only folders go into nodeOf, since only they can be parents.
        if (facts.folder) nodeOf.emplace(id, index);
        return facts.folder;
    });
}

void MountTree::nameChildren(uint64_t folder) {
    // Live names first, so that a deleted entry never takes a live one's name.
    std::vector<uint64_t>& children = nodes_[folder].children;
    // stable_partition keeps the walk order within the live group and within the deleted group, so
    // the claims below run in a fixed order.
    std::stable_partition(children.begin(), children.end(),
                          [&](uint64_t child) { return !nodes_[child].deleted; });
    FolderNames names;
    for (uint64_t child : children) {
        MountNode& node = nodes_[child];
        // claim returns the name to use, unique within this folder; deleted entries carry
        // kDeletedSuffix before they claim.
        node.name = names.claim(node.deleted ? node.name + kDeletedSuffix : node.name);
    }
    // Sorting comes after the claims because claims can change names; lookup's lower_bound needs
    // this order.
    std::sort(children.begin(), children.end(),
              [&](uint64_t a, uint64_t b) { return nodes_[a].name < nodes_[b].name; });
}

std::optional<uint64_t> MountTree::lookup(uint64_t folder, std::string_view name) const {
    // An out-of-range folder index answers nullopt rather than reading past the vector.
    if (folder >= nodes_.size()) return std::nullopt;
    const std::vector<uint64_t>& children = nodes_[folder].children;
    auto found = std::lower_bound(
        children.begin(), children.end(), name,
        [&](uint64_t child, std::string_view wanted) { return nodes_[child].name < wanted; });
    // lower_bound finds the first name not less than the wanted one; only an exact match counts.
    if (found == children.end() || nodes_[*found].name != name) return std::nullopt;
    return *found;
}

std::string MountTree::pathOf(uint64_t index) const {
    std::vector<const std::string*> parts;
    // Walks parents up to the root, also stopping at an index past the end, collecting names leaf
    // first.
    for (uint64_t at = index; at != kRoot && at < nodes_.size(); at = nodes_[at].parent)
        parts.push_back(&nodes_[at].name);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + **it;
    // The root has no parts and yields "/"; file b in folder x under the root yields "/x/b".
    return out.empty() ? "/" : out;
}

}  // namespace prendle::mount
