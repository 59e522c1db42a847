// The Btrfs parse: superblock, chunk map, the root tree's subvolumes, the folders'
// names, the tree of entries and each entry's facts.
#include "fs/btrfs/btrfs_file_system.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "common/checked.h"
#include "common/linux_names.h"
#include "fs/btrfs/btrfs_common.h"
#include "fs/common/file_time.h"
#include "volumes/boot_sector.h"

namespace prendle::fs {

namespace {

// Formats a UUID in 8-4-4-4-12 form, with dashes before bytes 4, 6, 8 and 10, two lowercase hex
// digits a byte.
std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Only regular files, folders and symlinks become entries; buildTree drops every other type.
bool shown(uint8_t type) {
    return type == format::kTypeRegular || type == format::kTypeDirectory ||
           type == format::kTypeSymlink;
}

}  // namespace


// A depth-first walk with its own stack that hands each leaf item to onItem. It returns whether
// the root node was read, because only the root is read before any child is pushed. If onItem
// returns false, the walk ends at once with true and gives no warning. When nodes is given, it
// collects the address of every node read.
template <class OnItem>
bool BtrfsFileSystem::walkTree(uint64_t root, uint8_t level, const char* what,
                               ParseSummary& summary, Progress& progress, const OnItem& onItem,
                               std::unordered_set<uint64_t>* nodes) const {
    // A node may be reached once per walk: a pointer back up or across is damage.
    std::unordered_set<uint64_t> visited;
    // Bounds the walk: a 1 GiB volume with 16 KiB nodes allows 65537 nodes.
    const uint64_t maxNodes = view().length / sb_.nodeSize + 1;
    struct Step {
        uint64_t logical;
        uint8_t level;
    };
    std::vector<Step> stack{{root, level}};
    bool rootRead = false;
    uint64_t bad = 0;
    std::string firstBad;
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        // A node reached twice is counted as damage and not walked again, which stops loops.
        if (!visited.insert(step.logical).second) {
            ++bad;
            if (firstBad.empty())
                firstBad = "node " + std::to_string(step.logical) + " is named twice";
            continue;
        }
        if (visited.size() > maxNodes) {
            summary.warn(std::string("the Btrfs ") + what + " names more nodes than the volume holds");
            break;
        }
        // Stop requests are checked every 256 nodes; a stop returns without the summary warning.
        if ((visited.size() & 255) == 0 && !progress.checkpoint()) return rootRead;
        // The level the parent expects is passed with the address, for readNode to check.
        auto node = readNode(step.logical, step.level, false);
        if (!node) {
            ++bad;
            if (firstBad.empty()) firstBad = node.error().message;
            continue;
        }
        rootRead = true;
        if (nodes != nullptr) nodes->insert(step.logical);
        const Node& n = *node.value();
        // The node's own header level decides leaf or inner node, and its children are expected
        // one level below.
        if (n.header.level == 0) {
            for (const LeafItem& item : n.items)
                if (!onItem(item)) return true;
            continue;
        }
        // Children are pushed last first, so they are visited in key order.
        for (auto it = n.pointers.rbegin(); it != n.pointers.rend(); ++it)
            stack.push_back({it->blockPtr, static_cast<uint8_t>(n.header.level - 1)});
    }
    // Gives one warning a walk, such as "3 nodes skipped (node 4096 is named twice)".
    if (bad > 0)
        summary.warn(std::string("the Btrfs ") + what + ": " + std::to_string(bad) +
                     " node" + (bad == 1 ? "" : "s") + " skipped (" + firstBad + ")");
    return rootRead;
}

// Copies an inode item's fields, with times converted to file time; all other fields keep the
// record's defaults.
BtrfsFileSystem::InodeRecord BtrfsFileSystem::recordOf(uint32_t tree, uint64_t number,
                                                       const format::InodeItem& item) {
    InodeRecord record;
    record.tree = tree;
    record.number = number;
    record.size = item.size;
    record.flags = item.flags;
    record.mode = item.mode;
    record.inodeGeneration = item.generation;
    record.created = fileTime(item.created);
    record.modified = fileTime(item.modified);
    record.accessed = fileTime(item.accessed);
    return record;
}

BtrfsFileSystem::BtrfsFileSystem(const VolumeView& view, VolumeInfo volume)
    : FileSystem(view), volume_(std::move(volume)) {}

BtrfsFileSystem::~BtrfsFileSystem() = default;

// ---------------------------------------------------------------------------------------
// Superblock and chunks

Status BtrfsFileSystem::findSuperblock(ParseSummary& summary) {
    // One buffer serves every superblock location; it is zeroed before each read.
    std::vector<uint8_t> bytes(format::kSuperblockBytes);
    // Only the primary's reason for failing is kept, for the messages.
    std::string primaryProblem;
    auto at = [&](uint64_t offset) -> std::optional<format::Superblock> {
        std::fill(bytes.begin(), bytes.end(), 0);
        // A location past the end of the volume, or without room for a whole superblock, is no
        // candidate.
        if (offset >= view().length || view().length - offset < bytes.size()) return std::nullopt;
        if (!view().readAt(offset, bytes)) {
            if (offset == format::kSuperblockOffset) primaryProblem = view().lastError();
            return std::nullopt;
        }
        auto decoded = format::decodeSuperblock(bytes);
        if (!decoded) {
            if (offset == format::kSuperblockOffset) primaryProblem = decoded.error().message;
            return std::nullopt;
        }
        if (!decoded.value().checksumOk) {
            if (offset == format::kSuperblockOffset)
                primaryProblem = "its checksum does not match";
            return std::nullopt;
        }
        // A block must name its own offset, which keeps a copy from being taken for the primary or
        // the primary for a copy.
        if (decoded.value().bytenr != offset) {
            if (offset == format::kSuperblockOffset)
                primaryProblem = "it names itself at byte " + std::to_string(decoded.value().bytenr);
            return std::nullopt;
        }
        return decoded.value();
    };
    // A good primary is taken without comparing generations with the copies.
    if (auto primary = at(format::kSuperblockOffset)) {
        sb_ = *primary;
        return {};
    }
    // A copy serves when the primary is damaged; the newest generation wins.
    std::optional<format::Superblock> best;
    uint64_t bestAt = 0;
    // A strictly newer generation wins, so of two equal generations the first location found is
    // kept.
    for (uint64_t offset : format::kSuperblockMirrors)
        if (auto copy = at(offset); copy && (!best || copy->generation > best->generation)) {
            best = copy;
            bestAt = offset;
        }
    if (!best) {
        // A primary that never reached the read checks leaves no reason, so the volume's size is
        // given.
        if (primaryProblem.empty()) primaryProblem = "the volume is too small to hold it";
        return corruptError("no Btrfs superblock: the one at 64 KiB is unusable (" +
                            primaryProblem + ") and no copy is good");
    }
    sb_ = *best;
    summary.warn("the Btrfs superblock at 64 KiB is unusable (" + primaryProblem +
                 "); the copy at byte " + std::to_string(bestAt) + " (generation " +
                 std::to_string(sb_.generation) + ") is read instead");
    return {};
}

Status BtrfsFileSystem::loadChunks(ParseSummary& summary, Progress& progress) {
    // The map is set up with this device's id.
    chunks_ = format::ChunkMap(sb_.deviceId);
    // An undecodable system chunk array is fatal, because nothing could be mapped.
    auto system = format::decodeSystemChunkArray(sb_.systemChunkArray);
    if (!system) return system.error();
    for (const format::Chunk& chunk : system.value())
        if (Status added = chunks_.add(chunk); !added) summary.warn(added.error().message);
    if (chunks_.size() == 0) return corruptError("the Btrfs system chunk array names no chunk");
    // The chunk tree maps the rest; chunks it repeats from the array are kept once.
    const bool read = walkTree(
        sb_.chunkRoot, sb_.chunkRootLevel, "chunk tree", summary, progress,
        [&](const LeafItem& item) {
            // The key's offset goes to decodeChunk together with the item's bytes.
            if (item.key.type == format::kChunkItem) {
                auto chunk = format::decodeChunk(item.key.offset, item.data);
                if (!chunk)
                    summary.warn(chunk.error().message);
                else if (Status added = chunks_.add(chunk.value()); !added)
                    summary.warn(added.error().message);
            } else if (item.key.type == format::kDevItem) {
                // Device items are kept for the warning about several devices; undecodable ones
                // are dropped.
                if (auto device = format::decodeDeviceItem(item.data)) devices_.push_back(device.value());
            }
            return true;
        });
    // The chunk tree is needed to map the rest of the volume, so an unreadable root is fatal.
    if (!read) return corruptError("the Btrfs chunk tree at " + std::to_string(sb_.chunkRoot) +
                                   " cannot be read");
    if (sb_.numDevices > 1) {
        std::string missing;
        for (const format::DeviceItem& device : devices_)
            if (device.deviceId != sb_.deviceId)
                missing += (missing.empty() ? "" : ", ") + std::to_string(device.deviceId) +
                           " (" + hex(device.uuid) + ")";
        summary.warn("this Btrfs file system spans " + std::to_string(sb_.numDevices) +
                     " devices and this volume is device " + std::to_string(sb_.deviceId) +
                     "; data only on device" + (devices_.size() > 2 ? "s " : " ") +
                     (missing.empty() ? std::string("?") : missing) + " cannot be read");
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Roots, trees and names

void BtrfsFileSystem::loadRoots(ParseSummary& summary, Progress& progress) {
    // A back reference in the root tree: the child tree, the parent tree, the parent's folder
    // inode and the name.
    struct BackRef {
        uint64_t child, parent, dirId;
        std::string name;
    };
    std::vector<BackRef> backRefs;
    const bool read = walkTree(sb_.root, sb_.rootLevel, "root tree", summary, progress,
                               [&](const LeafItem& item) {
        const Key& key = item.key;
        // Only file trees and the checksum tree are kept.
        if (key.type == format::kRootItem &&
            (fsTreeId(key.objectId) || key.objectId == format::kCsumTreeObject)) {
            auto root = format::decodeRootItem(item.data);
            if (!root) {
                summary.warn("root item of tree " + std::to_string(key.objectId) + ": " +
                             root.error().message);
                return true;
            }
            TreeRoot tree{key.objectId, root.value().bytenr, root.value().level,
                          root.value().rootDirId};
            // The checksum tree is kept apart from the file trees.
            if (key.objectId == format::kCsumTreeObject)
                csumTree_ = tree;
            else if (!trees_.empty() && trees_.back().id == key.objectId)
                trees_.back() = tree;  // a later item of the same tree supersedes
            else
                trees_.push_back(tree);
        } else if (key.type == format::kRootBackref && fsTreeId(key.objectId)) {
            // Back references are resolved after the walk, once trees_ is sorted.
            if (auto ref = format::decodeRootRef(item.data))
                backRefs.push_back({key.objectId, key.offset, ref.value().dirId, ref.value().name});
        }
        return true;
    });
    // An unreadable root tree gives only a warning; the parse goes on with the trees found.
    if (!read) summary.warn("the Btrfs root tree at " + std::to_string(sb_.root) + " cannot be read");
    // The sort serves the binary searches here and in treeIndex.
    std::sort(trees_.begin(), trees_.end(),
              [](const TreeRoot& a, const TreeRoot& b) { return a.id < b.id; });
    // Subvolumes whose folder entry is gone hang by their back reference.
    for (const BackRef& ref : backRefs) {
        auto child = std::lower_bound(trees_.begin(), trees_.end(), ref.child,
                                      [](const TreeRoot& t, uint64_t id) { return t.id < id; });
        auto parent = std::lower_bound(trees_.begin(), trees_.end(), ref.parent,
                                       [](const TreeRoot& t, uint64_t id) { return t.id < id; });
        // Both the child tree and the parent tree must be known for the link to be kept.
        if (child == trees_.end() || child->id != ref.child || parent == trees_.end() ||
            parent->id != ref.parent)
            continue;
        Link link;
        // The link lives in the parent's tree, by index into trees_.
        link.tree = static_cast<uint32_t>(parent - trees_.begin());
        link.parent = ref.dirId;
        link.index = ~uint64_t{0};  // after the folder's own entries
        link.child = ref.child;
        link.type = format::kTypeDirectory;
        link.subvolume = true;
        // The link is dropped when its name cannot be stored.
        if (auto name = addStoredName(names_, ref.name, summary)) {
            link.name = *name;
            links_.push_back(link);
        }
    }
}

// The entry is kept only when tree_ accepts a node for it, so entries_ and tree_ grow together.
bool BtrfsFileSystem::addEntry(const Entry& entry, uint32_t parent) {
    if (tree_.add(parent, entry.type == format::kTypeDirectory) == kNoIndex) return false;
    entries_.push_back(entry);
    return true;
}

// One walk of a subvolume's tree gathers its inodes, its folder entries and, in deep mode, the
// disk ranges its extents use and the nodes it is made of.
void BtrfsFileSystem::scanTree(uint32_t tree, ParseSummary& summary, Progress& progress) {
    const TreeRoot& root = trees_[tree];
    const std::string what = "tree of subvolume " + std::to_string(root.id);
    uint64_t badItems = 0;
    std::string firstBad;
    // Every damaged item is counted, and only the first one's message is kept.
    auto bad = [&](const Key& key, const Error& error) {
        if (badItems++ == 0)
            firstBad = "item " + std::to_string(key.objectId) + "/" + std::to_string(key.type) +
                       ": " + error.message;
    };
    const bool read = walkTree(root.bytenr, root.level, what.c_str(), summary, progress,
                               [&](const LeafItem& item) {
        const Key& key = item.key;
        if (key.type == format::kInodeItem) {
            auto inode = format::decodeInodeItem(item.data);
            if (!inode) {
                bad(key, inode.error());
                return true;
            }
            // Returning false ends the walk of this tree once the inode cap is reached.
            if (inodes_.size() >= kMaxInodes) return false;
            inodes_.push_back(recordOf(tree, key.objectId, inode.value()));
        } else if (key.type == format::kExtentData && deep_) {
            auto extent = format::decodeFileExtent(item.data);
            // Inline extents and holes take no disk range.
            if (extent && extent.value().kind != format::ExtentKind::Inline &&
                extent.value().diskBytenr != 0)
                liveExtents_.emplace_back(extent.value().diskBytenr, extent.value().diskBytes);
        } else if (key.type == format::kDirIndex) {
            // An index item may hold several entries; a damaged one is skipped whole.
            auto entries = format::decodeDirEntries(item.data);
            if (!entries) {
                bad(key, entries.error());
                return true;
            }
            for (const format::DirEntry& entry : entries.value()) {
                if (links_.size() >= kMaxLinks) return false;
                Link link;
                link.tree = tree;
                // The folder's inode is the key's object id; the key's offset orders the entries
                // in the folder.
                link.parent = key.objectId;
                link.index = key.offset;
                // A location that names a root item marks a subvolume, and its object id is that
                // tree's id.
                link.subvolume = entry.location.type == format::kRootItem;
                link.child = entry.location.objectId;
                link.type = entry.type;
                if (auto name = addStoredName(names_, entry.name, summary)) {
                    link.name = *name;
                    links_.push_back(link);
                }
            }
        }
        return true;
    }, deep_ ? &liveNodes_ : nullptr);
    if (!read) summary.warn("the Btrfs " + what + " cannot be read");
    if (badItems > 0)
        summary.warn("the Btrfs " + what + ": " + std::to_string(badItems) +
                     " damaged items skipped (" + firstBad + ")");
    // inodes_ and links_ are shared by all trees, so once a cap is reached every later tree gives
    // this warning too.
    if (inodes_.size() >= kMaxInodes || links_.size() >= kMaxLinks)
        summary.warn("the Btrfs " + what + " holds more entries than are kept");
}

// Binary search over trees_, which loadRoots sorted by id; gives kNone for an unknown id.
uint32_t BtrfsFileSystem::treeIndex(uint64_t id) const {
    auto it = std::lower_bound(trees_.begin(), trees_.end(), id,
                               [](const TreeRoot& t, uint64_t value) { return t.id < value; });
    return it != trees_.end() && it->id == id ? static_cast<uint32_t>(it - trees_.begin()) : kNone;
}

// Searches only the first liveInodes_ records, which parse sorted by tree and number; records
// added after them in deep mode are not found here.
const BtrfsFileSystem::InodeRecord* BtrfsFileSystem::findInode(uint32_t tree,
                                                                uint64_t number) const {
    const auto end = inodes_.begin() + static_cast<std::ptrdiff_t>(liveInodes_);
    auto it = std::lower_bound(inodes_.begin(), end, std::pair{tree, number},
                               [](const InodeRecord& r, const std::pair<uint32_t, uint64_t>& k) {
                                   return std::pair{r.tree, r.number} < k;
                               });
    if (it == end || it->tree != tree || it->number != number) return nullptr;
    return &*it;
}

// Builds the entries breadth first from the top subvolume's root folder: each folder's links
// become child entries, beside older versions of the live ones, and child folders are queued.
void BtrfsFileSystem::buildTree(ParseSummary& summary, Progress& progress) {
    // A back reference stands in only for a subvolume no folder entry names.
    std::unordered_set<uint64_t> named;
    // Only links with a real index count as folder entries.
    for (const Link& link : links_)
        if (link.subvolume && link.index != ~uint64_t{0}) named.insert(link.child);
    std::erase_if(links_, [&](const Link& link) {
        return link.subvolume && link.index == ~uint64_t{0} && named.count(link.child) != 0;
    });
    // The sort groups each folder's links for equal_range below; being stable, it keeps equal
    // links in the order found, so unique keeps the first of each.
    std::stable_sort(links_.begin(), links_.end(), [](const Link& a, const Link& b) {
        return std::tie(a.tree, a.parent, a.index, a.child) <
               std::tie(b.tree, b.parent, b.index, b.child);
    });
    // A removed name that several older leaves hold is listed once.
    links_.erase(std::unique(links_.begin(), links_.end(),
                             [](const Link& a, const Link& b) {
                                 // Only removed links merge; two live links alike are both kept.
                                 return a.deleted && b.deleted && a.tree == b.tree &&
                                        a.parent == b.parent && a.index == b.index &&
                                        a.child == b.child;
                             }),
                 links_.end());
    auto inodeIndex = [&](uint32_t tree, uint64_t number) -> uint32_t {
        const InodeRecord* found = findInode(tree, number);
        return found ? static_cast<uint32_t>(found - inodes_.data()) : kNone;
    };
    // Tree 5 is the top-level subvolume.
    const uint32_t top = treeIndex(format::kFsTreeObject);
    Entry root;
    root.type = format::kTypeDirectory;
    if (top != kNone) {
        root.tree = top;
        root.number = trees_[top].rootDir;
        root.inode = inodeIndex(top, root.number);
    } else {
        summary.warn("the Btrfs top-level subvolume (tree 5) is not in the root tree");
    }
    // The root is the first entry added, so its index is 0.
    addEntry(root, kNoIndex);
    rootIndex_ = 0;
    // Each folder once: a folder named from two places is damage.
    std::unordered_set<uint64_t> seenFolders;
    std::deque<uint32_t> queue{rootIndex_};
    if (top != kNone) seenFolders.insert(folderKey(top, root.number));
    uint64_t repeated = 0;
    uint64_t done = 0;
    uint64_t deletedCount = 0;
    std::unordered_set<uint32_t> versioned;
    while (!queue.empty()) {
        const uint32_t folder = queue.front();
        queue.pop_front();
        // Stop requests are checked every 1024 folders; a stop leaves the rest of the queue
        // unexpanded.
        if ((++done & 1023) == 0 && !progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        const uint32_t tree = entries_[folder].tree;
        const uint64_t number = entries_[folder].number;
        // A folder without a known tree has no links to expand.
        if (tree == kNone) continue;
        // The comparator takes a link's tree and parent on one side and the plain (tree, number)
        // pair on the other, so one lambda serves both argument orders.
        auto range = std::equal_range(
            links_.begin(), links_.end(), std::pair{tree, number},
            [](const auto& a, const auto& b) {
                auto keyOf = [](const auto& x) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Link>)
                        return std::pair{x.tree, x.parent};
                    else
                        return x;
                };
                return keyOf(a) < keyOf(b);
            });
        // Children added from here on are the ones checked for folders below.
        const size_t first = entries_.size();
        for (auto link = range.first; link != range.second; ++link) {
            Entry child;
            child.name = link->name;
            // A subvolume's entry is its tree's root folder; an unknown tree leaves tree, number
            // and inode at Entry's defaults.
            if (link->subvolume) {
                const uint32_t subtree = treeIndex(link->child);
                child.type = format::kTypeDirectory;
                if (subtree != kNone) {
                    child.tree = subtree;
                    child.number = trees_[subtree].rootDir;
                    child.inode = inodeIndex(subtree, child.number);
                }
            } else {
                child.tree = tree;
                child.number = link->child;
                // Everything beneath a removed folder is removed too.
                child.deleted = link->deleted || entries_[folder].deleted;
                if (link->deleted) {
                    // A removed name's inode is looked up among those found in older nodes, by
                    // tree and number.
                    auto old = oldInodes_.find(folderKey(tree, link->child));
                    child.inode = old != oldInodes_.end() ? old->second : kNone;
                } else {
                    child.inode = inodeIndex(tree, link->child);
                }
                // The inode's mode decides the type when known, and otherwise the folder entry's
                // own type.
                child.type = child.inode != kNone && inodes_[child.inode].mode != 0
                                 ? typeFromMode(inodes_[child.inode].mode)
                                 : link->type;
            }
            if (!shown(child.type)) continue;
            // Once tree_ refuses an entry, the rest of this folder's children are dropped.
            if (!addEntry(child, folder)) break;
            if (child.deleted) ++deletedCount;
            // Its older versions beside it, under its name, as removed entries (once for
            // a file of several names).
            if (child.deleted || child.inode == kNone || child.inode >= liveInodes_ ||
                !versioned.insert(child.inode).second)
                continue;
            // Relies on versionsOf_ being ordered by live inode; its pairs join the live inode to
            // each older version's record.
            auto versions = std::equal_range(
                versionsOf_.begin(), versionsOf_.end(), std::pair{child.inode, uint32_t{0}},
                [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto it = versions.first; it != versions.second; ++it) {
                // A version shares the live entry's name, tree and number; only its inode and
                // removed flag differ.
                Entry version = child;
                version.inode = it->second;
                version.deleted = true;
                if (!addEntry(version, folder)) break;
                ++deletedCount;
            }
        }
        for (size_t i = first; i < entries_.size(); ++i) {
            Entry& child = entries_[i];
            if (child.type != format::kTypeDirectory || child.tree == kNone) continue;
            // A folder is expanded once per tree and inode; folderKey(2, 256) is 2 shifted left by
            // 44, xored with 256.
            if (!seenFolders.insert(folderKey(child.tree, child.number)).second) {
                ++repeated;
                continue;
            }
            queue.push_back(static_cast<uint32_t>(i));
        }
    }
    tree_.link(rootIndex_, kNoIndex);
    tree_.shrink();
    names_.shrink();
    if (repeated > 0)
        summary.warn(std::to_string(repeated) +
                     " folders are named from more than one place; each is listed once");
    // The count includes older versions listed as removed.
    summary.deletedCount = deletedCount;
}

// ---------------------------------------------------------------------------------------
// Parse

Result<ParseSummary> BtrfsFileSystem::parse(ParseMode mode, Progress& progress) {
    // All state is reset, so the same object can be parsed again.
    ParseSummary summary;
    deep_ = mode == ParseMode::Deep;
    oldExtents_.clear();
    versionExtents_.clear();
    versionsOf_.clear();
    olderWrites_.clear();
    olderWritesEnd_.clear();
    takenLeaves_.clear();
    incompleteVersions_.clear();
    versionsSeen_.clear();
    oldInodes_.clear();
    liveExtents_.clear();
    liveNodes_.clear();
    liveInodes_ = 0;
    trees_.clear();
    csumTree_.reset();
    inodes_.clear();
    links_.clear();
    names_.clear();
    entries_.clear();
    tree_ = EntryTree();
    devices_.clear();
    rootIndex_ = kNone;
    // A fresh id for each parse.
    cacheId_ = nextCacheId.fetch_add(1);
    if (view().length == 0) return ioError("the Btrfs volume has no bytes to read");
    if (Status found = findSuperblock(summary); !found) return found.error();
    // A single device claiming more bytes than the volume holds gets only a warning.
    if (sb_.totalBytes > view().length && sb_.numDevices <= 1)
        summary.warn("the volume claims " + std::to_string(sb_.totalBytes) +
                     " bytes, the disk holds " + std::to_string(view().length));
    progress.status("reading the Btrfs chunk tree...");
    // Chunk trouble is fatal, while an unreadable root tree only warns.
    if (Status loaded = loadChunks(summary, progress); !loaded) return loaded.error();
    progress.status("reading the Btrfs root tree...");
    loadRoots(summary, progress);
    progress.progressRange(0, trees_.size());
    for (uint32_t tree = 0; tree < trees_.size(); ++tree) {
        if (!progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        progress.status("reading subvolume " + std::to_string(trees_[tree].id) + "...");
        scanTree(tree, summary, progress);
        progress.progressPos(tree + 1);
    }
    // The sort puts records in the order findInode searches; liveInodes_ marks where the deep-mode
    // records will start.
    std::sort(inodes_.begin(), inodes_.end(), [](const InodeRecord& a, const InodeRecord& b) {
        return std::pair{a.tree, a.number} < std::pair{b.tree, b.number};
    });
    liveInodes_ = inodes_.size();
    if (deep_ && !summary.stopped) {
        mergeLiveExtents();
        // The budget allows one node for each node the volume can hold.
        continuationBudget_ = view().length / sb_.nodeSize + 1;
        // The backup roots first: leaves read through them are known to be of their tree.
        walkBackupRoots(summary, progress);
        // The search of older nodes is skipped when the backup roots' walk was stopped.
        if (!summary.stopped) searchOlderNodes(summary, progress);
        // These run even after a stop, on what was gathered.
        sortOlderWrites();
        finishOldInodes();
        finishVersions();
        // Those found whole elsewhere are listed after all.
        for (const auto& [live, version] : versionsOf_)
            incompleteVersions_.erase(mix(mix(folderKey(inodes_[version].tree, inodes_[version].number),
                                              inodes_[version].size),
                                          inodes_[version].modified));
        // The key built just above must match the one incompleteVersions_ was filled with; what
        // remains is counted in the warning.
        if (!incompleteVersions_.empty())
            summary.warn(std::to_string(incompleteVersions_.size()) + " older version" +
                         (incompleteVersions_.size() == 1 ? " is" : "s are") +
                         " not listed: their extents run on into leaves that are gone");
        // Scratch used only while looking for older nodes is freed; versionsOf_, the old extents
        // and old inodes stay for buildTree and extract.
        liveNodes_.clear();
        takenLeaves_.clear();
        versionsSeen_ = {};
        liveExtents_.clear();
        liveExtents_.shrink_to_fit();
        olderWrites_ = {};
        olderWritesEnd_ = {};
    }
    // The tree is built even after a stop, from what was read.
    buildTree(summary, progress);
    if (progress.stopRequested()) summary.stopped = true;
    // The count leaves out the root entry.
    summary.entryCount = entries_.size() - 1;
    return summary;
}

// ---------------------------------------------------------------------------------------
// Entries

std::vector<EntryId> BtrfsFileSystem::topLevel() const {
    return children(rootIndex_);
}

std::vector<EntryId> BtrfsFileSystem::children(EntryId folder) const {
    return childrenOf(tree_, folder);
}

bool BtrfsFileSystem::isFolder(EntryId id) const {
    return id < entries_.size() && entries_[id].type == format::kTypeDirectory;
}

bool BtrfsFileSystem::isDeleted(EntryId id) const {
    return id < entries_.size() && entries_[id].deleted;
}

// Gives 0 for an entry without a tree.
uint64_t BtrfsFileSystem::treeOf(EntryId id) const {
    if (id >= entries_.size() || entries_[id].tree == kNone) return 0;
    return trees_[entries_[id].tree].id;
}

bool BtrfsFileSystem::isOlderVersion(EntryId id) const {
    return id < entries_.size() && entries_[id].inode != kNone &&
           inodes_[entries_[id].inode].version;
}

uint64_t BtrfsFileSystem::inodeNumber(EntryId id) const {
    if (id >= entries_.size() || entries_[id].tree == kNone) return 0;
    return entries_[id].number;
}

// The name and kind are always filled; sizes and times only when the entry has an inode record.
EntryFacts BtrfsFileSystem::facts(EntryId id) const {
    EntryFacts out;
    if (id >= entries_.size()) return out;
    const Entry& entry = entries_[id];
    out.name = nameOf(entry);
    out.folder = entry.type == format::kTypeDirectory;
    out.deleted = entry.deleted;
    out.link = entry.type == format::kTypeSymlink;
    if (entry.inode == kNone) return out;
    const InodeRecord& inode = inodes_[entry.inode];
    // Folders report no size.
    out.size = out.folder ? 0 : inode.size;
    out.created = inode.created;
    out.modified = inode.modified;
    out.accessed = inode.accessed;
    // Only the low 16 bits of the mode are reported as attributes.
    out.attributes = inode.mode & 0xFFFF;
    return out;
}

EntryDisplayText BtrfsFileSystem::displayText(EntryId id) const {
    EntryDisplayText out;
    if (id >= entries_.size() || entries_[id].inode == kNone) return out;
    const InodeRecord& inode = inodes_[entries_[id].inode];
    out.created = formatFileTime(inode.created);
    out.accessed = formatFileTime(inode.accessed);
    out.modified = formatFileTime(inode.modified);
    out.attributes = formatAttributeText(AttributeFlavour::Ext, inode.mode & 0xFFFF);
    return out;
}

// ---------------------------------------------------------------------------------------
// The table's line

FileSystemType btrfsFileSystemType() {
    FileSystemType type;
    type.name = "btrfs";
    type.volumeKinds = {FileSystemKind::Btrfs};
    type.kindNames = {{FileSystemKind::Btrfs, {"btrfs"}}};
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        // The head must reach past the whole superblock at its fixed offset.
        if (head.size() < format::kSuperblockOffset + format::kSuperblockBytes) return std::nullopt;
        const BootSectorId id = identifyBtrfsSuperblock(
            head.subspan(format::kSuperblockOffset, format::kSuperblockBytes));
        if (id.kind != BootKind::Btrfs) return std::nullopt;
        // The size the superblock states is handed back as the volume's size.
        return FileSystemProbe{FileSystemKind::Btrfs, id.sizeBytes};
    };
    type.treatAsItem = "Btrfs";
    type.treatAsName = "Btrfs";
    type.treatAsAppended = true;
    type.modes = {ParseMode::Standard, ParseMode::Deep};
    type.parallelExtract = true;  // extraction keeps no state between calls but its node cache
    type.open = [](const VolumeView& view, const VolumeInfo& volume,
                   const OpenOptions&) -> std::unique_ptr<FileSystem> {
        return std::make_unique<BtrfsFileSystem>(view, volume);
    };
    return type;
}

}  // namespace prendle::fs
