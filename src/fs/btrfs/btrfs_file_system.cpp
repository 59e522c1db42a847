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
#include "fs/common/file_time.h"
#include "volumes/boot_sector.h"

namespace prendle::fs {

namespace format = btrfs_format;
using format::Key;
using format::LeafItem;
using format::Node;

namespace {

constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;
// Folder records kept in all; beyond it the volume is taken as damaged.
constexpr uint64_t kMaxLinks = 50'000'000;
constexpr uint64_t kMaxInodes = 50'000'000;
// Nodes kept per thread for extraction's searches: the upper levels stay, leaves pass.
constexpr size_t kCachedNodes = 64;
// Stored and unpacked sizes of one compressed extent; the kernel writes at most 128 KiB.
constexpr uint64_t kMaxCompressedExtent = 16 * 1024 * 1024;
// Pieces of uncompressed extents read at once.
constexpr uint64_t kReadPiece = 1024 * 1024;

std::atomic<uint64_t> nextCacheId{1};

struct OwnedNode {
    std::vector<uint8_t> bytes;
    Node node;
};
struct CachedNode {
    uint64_t owner = 0;
    uint64_t logical = 0;
    std::shared_ptr<const Node> node;
};
thread_local std::array<CachedNode, kCachedNodes> nodeCache;
thread_local size_t nodeCacheNext = 0;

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

uint8_t typeFromMode(uint32_t mode) {
    switch (mode & kModeTypeMask) {
        case kModeDirectory:
            return format::kTypeDirectory;
        case kModeRegular:
            return format::kTypeRegular;
        case kModeSymlink:
            return format::kTypeSymlink;
        default:
            return format::kTypeUnknown;
    }
}

bool shown(uint8_t type) {
    return type == format::kTypeRegular || type == format::kTypeDirectory ||
           type == format::kTypeSymlink;
}

// One key for a tree's inode (tree indexes stay far below 2^20).
uint64_t folderKey(uint32_t tree, uint64_t number) {
    return uint64_t{tree} << 44 ^ number;
}

uint64_t fileTime(const format::Timespec& time) {
    return unixTimeToFileTime(time.seconds, time.nanoseconds);
}

uint64_t le64(std::span<const uint8_t> bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// FNV-1a, enough to tell an older version's inode and extent items from the live ones.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325;
uint64_t mix(uint64_t hash, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
    return hash;
}
uint64_t mix(uint64_t hash, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return mix(hash, bytes);
}
// What tells two versions of one file apart: size, mtime and the file type.
uint64_t versionSeed(uint64_t size, uint64_t modified, uint32_t mode) {
    return mix(mix(mix(kHashSeed, size), modified), mode & kModeTypeMask);
}
uint64_t mixExtent(uint64_t hash, const LeafItem& item) {
    return mix(mix(hash, item.key.offset), item.data);
}

bool fsTreeId(uint64_t id) {
    return id == format::kFsTreeObject ||
           (id >= format::kFirstFreeObject && id <= format::kLastFreeObject);
}

}  // namespace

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
    : view_(view), volume_(std::move(volume)) {}

BtrfsFileSystem::~BtrfsFileSystem() = default;

// ---------------------------------------------------------------------------------------
// Superblock and chunks

Status BtrfsFileSystem::findSuperblock(ParseSummary& summary) {
    std::vector<uint8_t> bytes(format::kSuperblockBytes);
    std::string primaryProblem;
    auto at = [&](uint64_t offset) -> std::optional<format::Superblock> {
        std::fill(bytes.begin(), bytes.end(), 0);
        if (offset >= view_.length || view_.length - offset < bytes.size()) return std::nullopt;
        if (!view_.readAt(offset, bytes)) {
            if (offset == format::kSuperblockOffset) primaryProblem = view_.lastError();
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
        if (decoded.value().bytenr != offset) {
            if (offset == format::kSuperblockOffset)
                primaryProblem = "it names itself at byte " + std::to_string(decoded.value().bytenr);
            return std::nullopt;
        }
        return decoded.value();
    };
    if (auto primary = at(format::kSuperblockOffset)) {
        sb_ = *primary;
        return {};
    }
    // A copy serves when the primary is damaged; the newest generation wins.
    std::optional<format::Superblock> best;
    uint64_t bestAt = 0;
    for (uint64_t offset : format::kSuperblockMirrors)
        if (auto copy = at(offset); copy && (!best || copy->generation > best->generation)) {
            best = copy;
            bestAt = offset;
        }
    if (!best) {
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
    chunks_ = format::ChunkMap(sb_.deviceId);
    auto system = format::decodeSystemChunkArray(sb_.systemChunkArray);
    if (!system) return system.error();
    for (const format::Chunk& chunk : system.value())
        if (Status added = chunks_.add(chunk); !added) summary.warn(added.error().message);
    if (chunks_.size() == 0) return corruptError("the Btrfs system chunk array names no chunk");
    // The chunk tree maps the rest; chunks it repeats from the array are kept once.
    const bool read = walkTree(
        sb_.chunkRoot, sb_.chunkRootLevel, "chunk tree", summary, progress,
        [&](const LeafItem& item) {
            if (item.key.type == format::kChunkItem) {
                auto chunk = format::decodeChunk(item.key.offset, item.data);
                if (!chunk)
                    summary.warn(chunk.error().message);
                else if (Status added = chunks_.add(chunk.value()); !added)
                    summary.warn(added.error().message);
            } else if (item.key.type == format::kDevItem) {
                if (auto device = format::decodeDeviceItem(item.data)) devices_.push_back(device.value());
            }
            return true;
        });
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
// Nodes and trees

Result<std::shared_ptr<const Node>> BtrfsFileSystem::readNode(uint64_t logical, int level,
                                                              bool cache) const {
    if (cache)
        for (const CachedNode& cached : nodeCache)
            if (cached.owner == cacheId_ && cached.logical == logical && cached.node &&
                cached.node->header.level == level)
                return cached.node;
    const std::string where = "Btrfs node at " + std::to_string(logical);
    auto mapping = chunks_.map(logical);
    if (!mapping) return Error{mapping.error().kind, where + ": " + mapping.error().message};
    if (mapping.value().copies.empty())
        return corruptError(where + " lies only on device " +
                            std::to_string(mapping.value().missingDevices.empty()
                                               ? 0
                                               : mapping.value().missingDevices.front()) +
                            ", which this volume is not");
    std::string problem;
    for (const format::PhysicalCopy& copy : mapping.value().copies) {
        if (copy.length < sb_.nodeSize) {
            problem = "it crosses the end of its stripe";
            continue;
        }
        auto owned = std::make_shared<OwnedNode>();
        owned->bytes.resize(sb_.nodeSize);
        if (!view_.readAt(copy.offset, owned->bytes)) {
            problem = view_.lastError();
            continue;
        }
        const auto sum = format::checksum(sb_.checksumType,
                                          std::span<const uint8_t>(owned->bytes).subspan(32));
        if (std::memcmp(sum.data(), owned->bytes.data(), sb_.checksumSize()) != 0) {
            problem = "its checksum does not match";
            continue;
        }
        auto node = format::decodeNode(owned->bytes);
        if (!node) {
            problem = node.error().message;
            continue;
        }
        const format::NodeHeader& header = node.value().header;
        if (header.bytenr != logical) {
            problem = "it names itself at " + std::to_string(header.bytenr);
            continue;
        }
        if (header.fsid != sb_.metadataUuid) {
            problem = "it belongs to another file system";
            continue;
        }
        if (header.level != level) {
            problem = "it is at level " + std::to_string(header.level) + ", " +
                      std::to_string(level) + " expected";
            continue;
        }
        owned->node = std::move(node.value());
        std::shared_ptr<const Node> out(owned, &owned->node);
        if (cache) {
            nodeCache[nodeCacheNext] = {cacheId_, logical, out};
            nodeCacheNext = (nodeCacheNext + 1) % kCachedNodes;
        }
        return out;
    }
    return corruptError(where + ": " + problem);
}

template <class OnItem>
bool BtrfsFileSystem::walkTree(uint64_t root, uint8_t level, const char* what,
                               ParseSummary& summary, Progress& progress, const OnItem& onItem,
                               std::unordered_set<uint64_t>* nodes) const {
    // A node may be reached once per walk: a pointer back up or across is damage.
    std::unordered_set<uint64_t> visited;
    const uint64_t maxNodes = view_.length / sb_.nodeSize + 1;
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
        if ((visited.size() & 255) == 0 && !progress.checkpoint()) return rootRead;
        auto node = readNode(step.logical, step.level, false);
        if (!node) {
            ++bad;
            if (firstBad.empty()) firstBad = node.error().message;
            continue;
        }
        rootRead = true;
        if (nodes != nullptr) nodes->insert(step.logical);
        const Node& n = *node.value();
        if (n.header.level == 0) {
            for (const LeafItem& item : n.items)
                if (!onItem(item)) return true;
            continue;
        }
        // Children are pushed last first, so they are visited in key order.
        for (auto it = n.pointers.rbegin(); it != n.pointers.rend(); ++it)
            stack.push_back({it->blockPtr, static_cast<uint8_t>(n.header.level - 1)});
    }
    if (bad > 0)
        summary.warn(std::string("the Btrfs ") + what + ": " + std::to_string(bad) +
                     " node" + (bad == 1 ? "" : "s") + " skipped (" + firstBad + ")");
    return rootRead;
}

Status BtrfsFileSystem::searchTree(uint64_t root, uint8_t level, const Key& from, const Key& to,
                                   const std::function<bool(const LeafItem&)>& onItem) const {
    return searchTreeAt(root, level, from, to, false,
                        [&](const LeafItem& item, uint64_t, uint32_t) { return onItem(item); });
}

Status BtrfsFileSystem::searchTreeAt(
    uint64_t root, uint8_t level, const Key& from, const Key& to, bool checkGenerations,
    const std::function<bool(const LeafItem&, uint64_t, uint32_t)>& onItem) const {
    std::unordered_set<uint64_t> visited;
    bool going = true;
    std::function<Status(uint64_t, uint8_t, uint64_t)> visit =
        [&](uint64_t logical, uint8_t at, uint64_t generation) -> Status {
        if (!visited.insert(logical).second)
            return corruptError("Btrfs node " + std::to_string(logical) + " is named twice");
        auto node = readNode(logical, at, true);
        if (!node) return node.error();
        const Node& n = *node.value();
        if (checkGenerations && generation != 0 && n.header.generation != generation)
            return corruptError("Btrfs node " + std::to_string(logical) + " was written again since");
        if (at == 0) {
            for (uint32_t slot = 0; slot < n.items.size(); ++slot) {
                const LeafItem& item = n.items[slot];
                if (item.key > to) {
                    going = false;
                    break;
                }
                if (!onItem(item, logical, slot)) {
                    going = false;
                    break;
                }
            }
            return {};
        }
        // The last child whose first key is not past `from`, then on while keys allow.
        size_t first = 0;
        for (size_t i = 0; i < n.pointers.size(); ++i)
            if (n.pointers[i].key <= from) first = i;
        for (size_t i = first; i < n.pointers.size() && going; ++i) {
            if (n.pointers[i].key > to) {
                going = false;
                break;
            }
            if (Status read = visit(n.pointers[i].blockPtr, static_cast<uint8_t>(at - 1),
                                    n.pointers[i].generation);
                !read)
                return read;
        }
        return {};
    };
    return visit(root, level, 0);
}

Status BtrfsFileSystem::readLogical(uint64_t logical, std::span<uint8_t> out, size_t copy) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = logical + done;
        if (at < logical) return corruptError("logical address past 2^64");
        auto mapping = chunks_.map(at);
        if (!mapping) return mapping.error();
        const auto& copies = mapping.value().copies;
        if (copies.empty()) {
            std::string devices;
            for (uint64_t device : mapping.value().missingDevices)
                devices += (devices.empty() ? "" : ", ") + std::to_string(device);
            return corruptError("logical address " + std::to_string(at) + " lies on device " +
                                devices + ", which this volume is not");
        }
        const format::PhysicalCopy& piece = copies[copy < copies.size() ? copy : 0];
        const size_t length = static_cast<size_t>(std::min<uint64_t>(piece.length, out.size() - done));
        if (length == 0) return corruptError("logical address " + std::to_string(at) + " maps to nothing");
        if (!view_.readAt(piece.offset, out.subspan(done, length)))
            return ioError("Btrfs data at logical " + std::to_string(at) + " (byte " +
                           std::to_string(piece.offset) + "): " + view_.lastError());
        done += length;
    }
    return {};
}

Status BtrfsFileSystem::readVolume(uint64_t offset, std::span<uint8_t> bytes) const {
    if (view_.readAt(offset, bytes)) return {};
    return ioError("volume byte " + std::to_string(offset) + " is unreadable");
}

// ---------------------------------------------------------------------------------------
// Roots, trees and names

void BtrfsFileSystem::loadRoots(ParseSummary& summary, Progress& progress) {
    struct BackRef {
        uint64_t child, parent, dirId;
        std::string name;
    };
    std::vector<BackRef> backRefs;
    const bool read = walkTree(sb_.root, sb_.rootLevel, "root tree", summary, progress,
                               [&](const LeafItem& item) {
        const Key& key = item.key;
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
            if (key.objectId == format::kCsumTreeObject)
                csumTree_ = tree;
            else if (!trees_.empty() && trees_.back().id == key.objectId)
                trees_.back() = tree;  // a later item of the same tree supersedes
            else
                trees_.push_back(tree);
        } else if (key.type == format::kRootBackref && fsTreeId(key.objectId)) {
            if (auto ref = format::decodeRootRef(item.data))
                backRefs.push_back({key.objectId, key.offset, ref.value().dirId, ref.value().name});
        }
        return true;
    });
    if (!read) summary.warn("the Btrfs root tree at " + std::to_string(sb_.root) + " cannot be read");
    std::sort(trees_.begin(), trees_.end(),
              [](const TreeRoot& a, const TreeRoot& b) { return a.id < b.id; });
    // Subvolumes whose folder entry is gone hang by their back reference.
    for (const BackRef& ref : backRefs) {
        auto child = std::lower_bound(trees_.begin(), trees_.end(), ref.child,
                                      [](const TreeRoot& t, uint64_t id) { return t.id < id; });
        auto parent = std::lower_bound(trees_.begin(), trees_.end(), ref.parent,
                                       [](const TreeRoot& t, uint64_t id) { return t.id < id; });
        if (child == trees_.end() || child->id != ref.child || parent == trees_.end() ||
            parent->id != ref.parent)
            continue;
        Link link;
        link.tree = static_cast<uint32_t>(parent - trees_.begin());
        link.parent = ref.dirId;
        link.index = ~uint64_t{0};  // after the folder's own entries
        link.child = ref.child;
        link.type = format::kTypeDirectory;
        link.subvolume = true;
        link.nameAt = addName(ref.name, link.nameLength, summary);
        if (link.nameAt != kNone) links_.push_back(link);
    }
}

uint32_t BtrfsFileSystem::addName(std::string_view raw, uint16_t& length, ParseSummary& summary) {
    const size_t at = names_.size();
    appendNameText(names_, raw);
    if (names_.size() > kNone || names_.size() - at > 0xFFFF) {
        names_.resize(at);
        if (summary.warnings.empty() || summary.warnings.back() != "names fill 4 GiB; the rest are not kept")
            summary.warn("names fill 4 GiB; the rest are not kept");
        return kNone;
    }
    length = static_cast<uint16_t>(names_.size() - at);
    return static_cast<uint32_t>(at);
}

void BtrfsFileSystem::scanTree(uint32_t tree, ParseSummary& summary, Progress& progress) {
    const TreeRoot& root = trees_[tree];
    const std::string what = "tree of subvolume " + std::to_string(root.id);
    uint64_t badItems = 0;
    std::string firstBad;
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
            if (inodes_.size() >= kMaxInodes) return false;
            inodes_.push_back(recordOf(tree, key.objectId, inode.value()));
        } else if (key.type == format::kExtentData && deep_) {
            auto extent = format::decodeFileExtent(item.data);
            if (extent && extent.value().kind != format::ExtentKind::Inline &&
                extent.value().diskBytenr != 0)
                liveExtents_.emplace_back(extent.value().diskBytenr, extent.value().diskBytes);
        } else if (key.type == format::kDirIndex) {
            auto entries = format::decodeDirEntries(item.data);
            if (!entries) {
                bad(key, entries.error());
                return true;
            }
            for (const format::DirEntry& entry : entries.value()) {
                if (links_.size() >= kMaxLinks) return false;
                Link link;
                link.tree = tree;
                link.parent = key.objectId;
                link.index = key.offset;
                link.subvolume = entry.location.type == format::kRootItem;
                link.child = entry.location.objectId;
                link.type = entry.type;
                link.nameAt = addName(entry.name, link.nameLength, summary);
                if (link.nameAt != kNone) links_.push_back(link);
            }
        }
        return true;
    }, deep_ ? &liveNodes_ : nullptr);
    if (!read) summary.warn("the Btrfs " + what + " cannot be read");
    if (badItems > 0)
        summary.warn("the Btrfs " + what + ": " + std::to_string(badItems) +
                     " damaged items skipped (" + firstBad + ")");
    if (inodes_.size() >= kMaxInodes || links_.size() >= kMaxLinks)
        summary.warn("the Btrfs " + what + " holds more entries than are kept");
}

uint32_t BtrfsFileSystem::treeIndex(uint64_t id) const {
    auto it = std::lower_bound(trees_.begin(), trees_.end(), id,
                               [](const TreeRoot& t, uint64_t value) { return t.id < value; });
    return it != trees_.end() && it->id == id ? static_cast<uint32_t>(it - trees_.begin()) : kNone;
}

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

void BtrfsFileSystem::buildTree(ParseSummary& summary, Progress& progress) {
    // A back reference stands in only for a subvolume no folder entry names.
    std::unordered_set<uint64_t> named;
    for (const Link& link : links_)
        if (link.subvolume && link.index != ~uint64_t{0}) named.insert(link.child);
    std::erase_if(links_, [&](const Link& link) {
        return link.subvolume && link.index == ~uint64_t{0} && named.count(link.child) != 0;
    });
    std::stable_sort(links_.begin(), links_.end(), [](const Link& a, const Link& b) {
        return std::tie(a.tree, a.parent, a.index, a.child) <
               std::tie(b.tree, b.parent, b.index, b.child);
    });
    // A removed name that several older leaves hold is listed once.
    links_.erase(std::unique(links_.begin(), links_.end(),
                             [](const Link& a, const Link& b) {
                                 return a.deleted && b.deleted && a.tree == b.tree &&
                                        a.parent == b.parent && a.index == b.index &&
                                        a.child == b.child;
                             }),
                 links_.end());
    auto inodeIndex = [&](uint32_t tree, uint64_t number) -> uint32_t {
        const InodeRecord* found = findInode(tree, number);
        return found ? static_cast<uint32_t>(found - inodes_.data()) : kNone;
    };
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
    entries_.push_back(root);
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
        if ((++done & 1023) == 0 && !progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        const uint32_t tree = entries_[folder].tree;
        const uint64_t number = entries_[folder].number;
        if (tree == kNone) continue;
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
        const size_t first = entries_.size();
        for (auto link = range.first; link != range.second; ++link) {
            if (entries_.size() >= kNone - 1) break;
            Entry child;
            child.nameAt = link->nameAt;
            child.nameLength = link->nameLength;
            child.parent = folder;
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
                child.deleted = link->deleted || entries_[folder].deleted;
                if (link->deleted) {
                    auto old = oldInodes_.find(folderKey(tree, link->child));
                    child.inode = old != oldInodes_.end() ? old->second : kNone;
                } else {
                    child.inode = inodeIndex(tree, link->child);
                }
                child.type = child.inode != kNone && inodes_[child.inode].mode != 0
                                 ? typeFromMode(inodes_[child.inode].mode)
                                 : link->type;
            }
            if (!shown(child.type)) continue;
            if (child.deleted) ++deletedCount;
            entries_.push_back(child);
            // Its older versions beside it, under its name, as removed entries (once for
            // a file of several names).
            if (child.deleted || child.inode == kNone || child.inode >= liveInodes_ ||
                !versioned.insert(child.inode).second)
                continue;
            auto versions = std::equal_range(
                versionsOf_.begin(), versionsOf_.end(), std::pair{child.inode, uint32_t{0}},
                [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto it = versions.first; it != versions.second && entries_.size() < kNone - 1; ++it) {
                Entry version = child;
                version.inode = it->second;
                version.deleted = true;
                ++deletedCount;
                entries_.push_back(version);
            }
        }
        entries_[folder].firstChild = entries_.size() > first ? static_cast<uint32_t>(first) : kNone;
        entries_[folder].childCount = static_cast<uint32_t>(entries_.size() - first);
        for (size_t i = first; i < entries_.size(); ++i) {
            Entry& child = entries_[i];
            if (child.type != format::kTypeDirectory || child.tree == kNone) continue;
            if (!seenFolders.insert(folderKey(child.tree, child.number)).second) {
                ++repeated;
                continue;
            }
            queue.push_back(static_cast<uint32_t>(i));
        }
    }
    if (repeated > 0)
        summary.warn(std::to_string(repeated) +
                     " folders are named from more than one place; each is listed once");
    summary.deletedCount = deletedCount;
}

// ---------------------------------------------------------------------------------------
// Deep mode: older nodes

Status BtrfsFileSystem::walkOlderTree(uint64_t root, uint8_t level, uint64_t generation,
                                      uint64_t& budget,
                                      const std::function<void(const Node&, uint64_t)>& onLeaf,
                                      Progress& progress, uint64_t* skipped,
                                      std::string* firstSkipped) const {
    struct Step {
        uint64_t logical;
        uint8_t level;
        uint64_t generation;
    };
    // A node may be reached once: a pointer back up or across is damage.
    std::unordered_set<uint64_t> visited;
    std::vector<Step> stack{{root, level, generation}};
    bool atRoot = true;
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        std::string problem;
        if (!visited.insert(step.logical).second) {
            problem = "node " + std::to_string(step.logical) + " is named twice";
        } else if (budget == 0) {
            return corruptError("the older trees name more nodes than the volume holds");
        } else {
            --budget;
            if ((visited.size() & 255) == 0 && !progress.checkpoint())
                return Error{ErrorKind::Stopped, "stopped"};
            auto node = readNode(step.logical, step.level, false);
            if (!node) {
                problem = node.error().message;
            } else if (node.value()->header.generation != step.generation) {
                // Freed since and written again: no longer the node the tree named.
                problem = "Btrfs node at " + std::to_string(step.logical) + " is of generation " +
                          std::to_string(node.value()->header.generation) + ", " +
                          std::to_string(step.generation) + " expected";
            } else if (step.level == 0) {
                onLeaf(*node.value(), step.logical);
            } else {
                const auto& pointers = node.value()->pointers;
                for (auto it = pointers.rbegin(); it != pointers.rend(); ++it)
                    // What a live tree uses holds nothing older.
                    if (liveNodes_.count(it->blockPtr) == 0)
                        stack.push_back({it->blockPtr, static_cast<uint8_t>(step.level - 1),
                                         it->generation});
            }
        }
        if (!problem.empty()) {
            if (atRoot) return corruptError(problem);
            if (skipped != nullptr && (*skipped)++ == 0 && firstSkipped != nullptr)
                *firstSkipped = problem;
        }
        atRoot = false;
    }
    return {};
}

void BtrfsFileSystem::walkBackupRoots(ParseSummary& summary, Progress& progress) {
    // All the backup roots' trees together read no more nodes than the volume holds.
    uint64_t budget = view_.length / sb_.nodeSize + 1;
    std::vector<std::string> used, gone;
    std::unordered_set<uint64_t> seen;
    for (const format::BackupRoot& backup : sb_.backups) {
        if (backup.treeRoot == 0 || backup.treeRootGeneration >= sb_.generation ||
            !seen.insert(backup.treeRoot).second)
            continue;  // an empty slot, the live tree, or one named twice
        if (!progress.checkpoint()) {
            summary.stopped = true;
            return;
        }
        const std::string label = std::to_string(backup.treeRootGeneration);
        progress.status("reading the Btrfs backup root of generation " + label + "...");
        struct OlderTree {
            uint32_t tree;
            format::RootItem root;
        };
        std::vector<OlderTree> older;
        uint64_t skipped = 0;
        std::string firstSkipped;
        const Status rootTree = walkOlderTree(
            backup.treeRoot, backup.treeRootLevel, backup.treeRootGeneration, budget,
            [&](const Node& leaf, uint64_t) {
                for (const LeafItem& item : leaf.items) {
                    if (item.key.type != format::kRootItem || !fsTreeId(item.key.objectId)) continue;
                    const uint32_t tree = treeIndex(item.key.objectId);
                    auto root = format::decodeRootItem(item.data);
                    // A subvolume removed since has no folder to show its files in.
                    if (tree == kNone || !root || root.value().bytenr == trees_[tree].bytenr)
                        continue;
                    if (!older.empty() && older.back().tree == tree)
                        older.back().root = root.value();
                    else
                        older.push_back({tree, root.value()});
                }
            },
            progress, &skipped, &firstSkipped);
        if (!rootTree) {
            if (rootTree.error().kind == ErrorKind::Stopped) {
                summary.stopped = true;
                return;
            }
            gone.push_back(label + " (" + rootTree.error().message + ")");
            continue;
        }
        for (const OlderTree& tree : older) {
            const OlderRoot from{tree.root.bytenr, tree.root.level};
            const Status walked = walkOlderTree(
                tree.root.bytenr, tree.root.level, tree.root.generation, budget,
                [&](const Node& leaf, uint64_t logical) {
                    if (takenLeaves_.insert(logical).second)
                        takeOldLeaf(tree.tree, leaf, logical, summary, &from);
                },
                progress, &skipped, &firstSkipped);
            if (!walked) {
                if (walked.error().kind == ErrorKind::Stopped) {
                    summary.stopped = true;
                    return;
                }
                if (skipped++ == 0) firstSkipped = walked.error().message;
            }
        }
        used.push_back(skipped == 0 ? label
                                    : label + " (" + std::to_string(skipped) + " node" +
                                          (skipped == 1 ? "" : "s") + " no longer check out: " +
                                          firstSkipped + ")");
    }
    if (used.empty() && gone.empty()) return;
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        return out;
    };
    std::string line = "Btrfs backup roots: ";
    if (!used.empty())
        line += "generation" + std::string(used.size() == 1 ? " " : "s ") + join(used) +
                " read for older files";
    if (!gone.empty())
        line += std::string(used.empty() ? "" : "; ") + "generation" +
                (gone.size() == 1 ? " " : "s ") + join(gone) + " no longer check" +
                (gone.size() == 1 ? "s" : "") + " out";
    summary.warn(line);
}

void BtrfsFileSystem::searchOlderNodes(ParseSummary& summary, Progress& progress) {
    const uint64_t node = sb_.nodeSize;
    uint64_t total = 0;
    for (const format::Chunk& chunk : chunks_.chunks())
        if ((chunk.type & format::kGroupMetadata) != 0) total += chunk.length / node;
    progress.status("searching the Btrfs metadata for older nodes...");
    progress.progressRange(0, total);
    std::vector<uint8_t> batch;
    uint64_t done = 0, leaves = 0;
    // Chunks claim what they like; no more is read than the volume holds.
    uint64_t budget = view_.length;
    for (const format::Chunk& chunk : chunks_.chunks()) {
        if ((chunk.type & format::kGroupMetadata) == 0) continue;
        const uint64_t end = chunk.logical + chunk.length;
        for (uint64_t at = chunk.logical; end - at >= node;) {
            if (budget < node) {
                summary.warn("the Btrfs metadata chunks claim more than the volume holds; "
                             "the search for older nodes stopped at logical " + std::to_string(at));
                return;
            }
            if (!progress.checkpoint()) {
                summary.stopped = true;
                return;
            }
            // Whole nodes, about 1 MiB at once.
            const uint64_t piece = std::min<uint64_t>(end - at, 1 << 20) / node * node;
            batch.resize(static_cast<size_t>(piece));
            budget -= std::min(budget, piece);
            const bool read = readLogical(at, batch).ok();
            for (uint64_t off = 0; read && off < piece; off += node) {
                const uint64_t logical = at + off;
                if (liveNodes_.count(logical) != 0 || takenLeaves_.count(logical) != 0) continue;
                const auto bytes = std::span<const uint8_t>(batch).subspan(static_cast<size_t>(off),
                                                                          static_cast<size_t>(node));
                // Cheap tests first: its own address, this file system, a leaf.
                if (le64(bytes, 0x30) != logical || bytes[0x64] != 0 ||
                    !std::equal(sb_.metadataUuid.begin(), sb_.metadataUuid.end(), bytes.begin() + 0x20))
                    continue;
                const auto sum = format::checksum(sb_.checksumType, bytes.subspan(32));
                if (std::memcmp(sum.data(), bytes.data(), sb_.checksumSize()) != 0) continue;
                auto leaf = format::decodeNode(bytes);
                if (!leaf || !fsTreeId(leaf.value().header.owner)) continue;
                const uint32_t tree = treeIndex(leaf.value().header.owner);
                if (tree == kNone) continue;
                ++leaves;
                takeOldLeaf(tree, leaf.value(), logical, summary);
            }
            at += piece;
            done += piece / node;
            progress.progressPos(done);
        }
    }
    if (leaves > 0)
        progress.status("found " + std::to_string(leaves) + " older leaves of subvolume trees");
}

void BtrfsFileSystem::takeOldLeaf(uint32_t tree, const Node& leaf, uint64_t logical,
                                  ParseSummary& summary, const OlderRoot* from) {
    const uint64_t generation = leaf.header.generation;
    // An older inode item of a live file: a version of it, with the extent items that
    // follow it in this leaf and, from a backup root's tree, in the leaves after.
    auto takeVersion = [&](uint32_t slot, const InodeRecord& live) {
        const LeafItem& item = leaf.items[slot];
        const uint64_t number = item.key.objectId;
        const uint64_t liveSize = live.size, liveModified = live.modified;
        auto inode = format::decodeInodeItem(item.data);
        // Another file under a number used again, or a folder, is no version of this one;
        // an empty one (as it was just made) holds nothing to recover, and one of the live
        // size and mtime (an atime or owner changed) the same data.
        if (!inode || inode.value().size == 0 || inode.value().generation != live.inodeGeneration ||
            (inode.value().size == liveSize && fileTime(inode.value().modified) == liveModified) ||
            (inode.value().mode & kModeTypeMask) != (live.mode & kModeTypeMask) ||
            typeFromMode(live.mode) == format::kTypeDirectory || inodes_.size() >= kMaxInodes)
            return;
        InodeRecord record = recordOf(tree, number, inode.value());
        record.old = true;
        record.version = true;
        record.generation = generation;
        record.firstExtent = static_cast<uint32_t>(versionExtents_.size());
        record.signature = versionSeed(record.size, record.modified, record.mode);
        bool kept = true;
        Key last = item.key;
        auto take = [&](const LeafItem& extentItem, uint64_t at, uint32_t extentSlot) {
            last = extentItem.key;
            if (extentItem.key.type != format::kExtentData) return true;
            if (versionExtents_.size() >= kMaxLinks) {
                kept = false;
                return false;
            }
            OldExtent ref{tree, number, extentItem.key.offset, generation, at, extentSlot};
            if (auto extent = format::decodeFileExtent(extentItem.data)) {
                const format::FileExtent& e = extent.value();
                const bool inlined = e.kind == format::ExtentKind::Inline;
                const uint64_t length =
                    inlined ? std::max<uint64_t>(e.ramBytes, e.inlineData.size()) : e.bytes;
                record.extentsEnd = std::max(
                    record.extentsEnd,
                    checkedAdd(extentItem.key.offset, length).value_or(~uint64_t{0}));
                if (!inlined && e.diskBytenr != 0) {
                    ref.taken = ownedByLive(e.diskBytenr, e.diskBytes);
                    ref.diskStart = e.diskBytenr;
                    ref.diskBytes = e.diskBytes;
                    ref.extentGeneration = e.generation;
                }
            }
            record.signature = mixExtent(record.signature, extentItem);
            versionExtents_.push_back(ref);
            return true;
        };
        bool more = true;  // its items may run on into the next leaf
        for (uint32_t next = slot + 1; next < leaf.items.size() && kept; ++next) {
            if (leaf.items[next].key.objectId != number) {
                more = false;
                break;
            }
            take(leaf.items[next], logical, next);
        }
        if (more && kept && from != nullptr) {
            // The tree the backup root names holds the rest as it stood.
            const Key after = last;
            uint64_t leafSeen = logical;
            const Status followed = searchTreeAt(
                from->bytenr, from->level, after, Key{number, uint8_t{0xFF}, ~uint64_t{0}}, true,
                [&](const LeafItem& next, uint64_t at, uint32_t nextSlot) {
                    if (next.key <= after) return true;
                    if (at != leafSeen) {
                        leafSeen = at;
                        if (continuationBudget_ == 0) {
                            kept = false;
                            return false;
                        }
                        --continuationBudget_;
                    }
                    if (next.key.objectId != number) {
                        more = false;
                        return false;
                    }
                    return take(next, at, nextSlot);
                });
            if (!followed) kept = false;
            if (more && kept && followed) more = false;  // the tree ended
        }
        // Found by the search alone, a version whose items run on is whole only when the
        // extents it has reach its size.
        if (more && record.extentsEnd < record.size) kept = false;
        if (!kept) {
            versionExtents_.resize(record.firstExtent);
            // One that looks like the live file would be left out anyway.
            if (record.size != liveSize || record.modified != liveModified)
                incompleteVersions_.insert(
                    mix(mix(folderKey(tree, number), record.size), record.modified));
            return;
        }
        record.extentCount = static_cast<uint32_t>(versionExtents_.size() - record.firstExtent);
        // The same version in several older leaves is kept once.
        if (!versionsSeen_.insert(mix(folderKey(tree, number), record.signature)).second) {
            versionExtents_.resize(record.firstExtent);
            return;
        }
        inodes_.push_back(record);
    };
    for (uint32_t slot = 0; slot < leaf.items.size(); ++slot) {
        const LeafItem& item = leaf.items[slot];
        const Key& key = item.key;
        if (key.type == format::kExtentData && olderWrites_.size() < kMaxLinks) {
            auto extent = format::decodeFileExtent(item.data);
            if (extent && extent.value().kind != format::ExtentKind::Inline &&
                extent.value().diskBytenr != 0)
                olderWrites_.push_back(
                    {extent.value().diskBytenr,
                     checkedAdd(extent.value().diskBytenr, extent.value().diskBytes).value_or(~uint64_t{0}),
                     extent.value().generation});
        }
        if (key.type == format::kDirIndex) {
            auto entries = format::decodeDirEntries(item.data);
            if (!entries || entries.value().size() != 1) continue;
            const format::DirEntry& entry = entries.value().front();
            // A name of a file that is gone: live files and subvolumes keep their own.
            if (entry.location.type != format::kInodeItem ||
                findInode(tree, entry.location.objectId) != nullptr || links_.size() >= kMaxLinks)
                continue;
            Link link;
            link.tree = tree;
            link.parent = key.objectId;
            link.index = key.offset;
            link.child = entry.location.objectId;
            link.type = entry.type;
            link.deleted = true;
            link.nameAt = addName(entry.name, link.nameLength, summary);
            if (link.nameAt != kNone) links_.push_back(link);
            continue;
        }
        if (const InodeRecord* live = findInode(tree, key.objectId)) {
            if (key.type == format::kInodeItem) takeVersion(slot, *live);
            continue;
        }
        if (key.type == format::kInodeItem) {
            auto inode = format::decodeInodeItem(item.data);
            if (!inode) continue;
            auto [found, fresh] =
                oldInodes_.try_emplace(folderKey(tree, key.objectId), static_cast<uint32_t>(inodes_.size()));
            if (!fresh && inodes_[found->second].generation >= generation) continue;
            if (fresh && inodes_.size() >= kMaxInodes) {
                oldInodes_.erase(found);
                continue;
            }
            InodeRecord record = recordOf(tree, key.objectId, inode.value());
            record.old = true;
            record.generation = generation;
            if (fresh)
                inodes_.push_back(record);
            else
                inodes_[found->second] = record;
        } else if (key.type == format::kExtentData && oldExtents_.size() < kMaxLinks) {
            oldExtents_.push_back({tree, key.objectId, key.offset, generation, logical, slot});
        }
    }
}

void BtrfsFileSystem::finishOldInodes() {
    // Per removed file and offset the newest extent item, in file order.
    std::sort(oldExtents_.begin(), oldExtents_.end(), [](const OldExtent& a, const OldExtent& b) {
        return std::tie(a.tree, a.number, a.fileOffset, b.generation) <
               std::tie(b.tree, b.number, b.fileOffset, a.generation);
    });
    oldExtents_.erase(std::unique(oldExtents_.begin(), oldExtents_.end(),
                                  [](const OldExtent& a, const OldExtent& b) {
                                      return a.tree == b.tree && a.number == b.number &&
                                             a.fileOffset == b.fileOffset;
                                  }),
                      oldExtents_.end());
    for (size_t i = 0; i < oldExtents_.size();) {
        size_t j = i;
        while (j < oldExtents_.size() && oldExtents_[j].tree == oldExtents_[i].tree &&
               oldExtents_[j].number == oldExtents_[i].number)
            ++j;
        auto found = oldInodes_.find(folderKey(oldExtents_[i].tree, oldExtents_[i].number));
        if (found != oldInodes_.end()) {
            InodeRecord& record = inodes_[found->second];
            record.firstExtent = static_cast<uint32_t>(i);
            record.extentCount = static_cast<uint32_t>(j - i);
            for (size_t k = i; k < j; ++k) {
                auto leaf = readNode(oldExtents_[k].leaf, 0, true);
                if (!leaf || oldExtents_[k].slot >= leaf.value()->items.size()) continue;
                auto extent = format::decodeFileExtent(leaf.value()->items[oldExtents_[k].slot].data);
                if (!extent) continue;
                const format::FileExtent& e = extent.value();
                const uint64_t length = e.kind == format::ExtentKind::Inline
                                            ? std::max<uint64_t>(e.ramBytes, e.inlineData.size())
                                            : e.bytes;
                record.extentsEnd = std::max(
                    record.extentsEnd,
                    checkedAdd(oldExtents_[k].fileOffset, length).value_or(~uint64_t{0}));
                if (e.kind != format::ExtentKind::Inline && e.diskBytenr != 0) {
                    if (ownedByLive(e.diskBytenr, e.diskBytes))
                        record.dataOwned = true;
                    else if (writtenAgain(e.diskBytenr, e.diskBytes, e.generation))
                        record.dataRewritten = true;
                }
            }
        }
        i = j;
    }
}

void BtrfsFileSystem::mergeLiveExtents() {
    std::sort(liveExtents_.begin(), liveExtents_.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;  // start, end
    for (const auto& [start, length] : liveExtents_) {
        const uint64_t end = checkedAdd(start, length).value_or(~uint64_t{0});
        if (!merged.empty() && start <= merged.back().second)
            merged.back().second = std::max(merged.back().second, end);
        else
            merged.emplace_back(start, end);
    }
    liveExtents_ = std::move(merged);
}

bool BtrfsFileSystem::ownedByLive(uint64_t start, uint64_t length) const {
    const uint64_t end = checkedAdd(start, length).value_or(~uint64_t{0});
    auto it = std::upper_bound(liveExtents_.begin(), liveExtents_.end(),
                               std::pair{start, ~uint64_t{0}});
    if (it != liveExtents_.begin() && std::prev(it)->second > start) return true;
    return it != liveExtents_.end() && it->first < end;
}

void BtrfsFileSystem::sortOlderWrites() {
    std::sort(olderWrites_.begin(), olderWrites_.end(),
              [](const Written& a, const Written& b) { return a.start < b.start; });
    olderWritesEnd_.resize(olderWrites_.size());
    uint64_t end = 0;
    for (size_t i = 0; i < olderWrites_.size(); ++i)
        olderWritesEnd_[i] = end = std::max(end, olderWrites_[i].end);
}

bool BtrfsFileSystem::writtenAgain(uint64_t start, uint64_t length, uint64_t generation) const {
    const uint64_t end = checkedAdd(start, length).value_or(~uint64_t{0});
    // From the last extent that starts before this one ends, back while any reaches it.
    auto it = std::lower_bound(olderWrites_.begin(), olderWrites_.end(), end,
                               [](const Written& w, uint64_t value) { return w.start < value; });
    for (size_t i = static_cast<size_t>(it - olderWrites_.begin()); i-- > 0;) {
        if (olderWritesEnd_[i] <= start) break;
        if (olderWrites_[i].end > start && olderWrites_[i].generation > generation) return true;
    }
    return false;
}

uint64_t BtrfsFileSystem::liveSignature(uint32_t tree, const InodeRecord& inode) const {
    uint64_t hash = versionSeed(inode.size, inode.modified, inode.mode);
    const Status read = searchTree(
        trees_[tree].bytenr, trees_[tree].level, Key{inode.number, format::kExtentData, 0},
        Key{inode.number, format::kExtentData, ~uint64_t{0}}, [&](const LeafItem& item) {
            if (item.key.objectId == inode.number && item.key.type == format::kExtentData)
                hash = mixExtent(hash, item);
            return true;
        });
    // Unreadable now: no older version can be told to be the same.
    return read ? hash : 0;
}

void BtrfsFileSystem::finishVersions() {
    // Versions kept of one file, the newest.
    constexpr size_t kMaxVersions = 16;
    std::vector<uint32_t> found;
    for (size_t i = liveInodes_; i < inodes_.size(); ++i)
        if (inodes_[i].version) found.push_back(static_cast<uint32_t>(i));
    std::sort(found.begin(), found.end(), [&](uint32_t a, uint32_t b) {
        const InodeRecord& x = inodes_[a];
        const InodeRecord& y = inodes_[b];
        return std::tie(x.tree, x.number, x.signature, y.generation) <
               std::tie(y.tree, y.number, y.signature, x.generation);
    });
    for (size_t i = 0; i < found.size();) {
        size_t j = i;
        while (j < found.size() && inodes_[found[j]].tree == inodes_[found[i]].tree &&
               inodes_[found[j]].number == inodes_[found[i]].number)
            ++j;
        const InodeRecord& first = inodes_[found[i]];
        const uint32_t live = static_cast<uint32_t>(findInode(first.tree, first.number) - inodes_.data());
        // The live file as it is now, and the same file in the snapshots that keep it
        // (shown there already), are no older versions.
        std::vector<uint64_t> shown{liveSignature(first.tree, inodes_[live])};
        for (uint32_t other = 0; other < trees_.size(); ++other) {
            if (other == first.tree) continue;
            const InodeRecord* copy = findInode(other, first.number);
            if (copy == nullptr || copy->inodeGeneration != first.inodeGeneration) continue;
            // Its extents are read only when its size and mtime match a version's.
            const bool alike = std::any_of(found.begin() + static_cast<std::ptrdiff_t>(i),
                                           found.begin() + static_cast<std::ptrdiff_t>(j),
                                           [&](uint32_t k) {
                                               return inodes_[k].size == copy->size &&
                                                      inodes_[k].modified == copy->modified;
                                           });
            if (alike) shown.push_back(liveSignature(other, *copy));
        }
        std::vector<uint32_t> kept;
        for (size_t k = i; k < j; ++k) {
            const InodeRecord& version = inodes_[found[k]];
            if (k > i && version.signature == inodes_[found[k - 1]].signature) continue;
            if (std::find(shown.begin(), shown.end(), version.signature) != shown.end()) continue;
            kept.push_back(found[k]);
        }
        std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) {
            return inodes_[a].generation > inodes_[b].generation;
        });
        if (kept.size() > kMaxVersions) kept.resize(kMaxVersions);
        for (uint32_t version : kept) {
            versionsOf_.emplace_back(live, version);
            const InodeRecord& record = inodes_[version];
            for (uint32_t k = 0; k < record.extentCount; ++k) {
                OldExtent& ref = versionExtents_[record.firstExtent + k];
                if (ref.diskStart != 0 && !ref.taken)
                    ref.taken = writtenAgain(ref.diskStart, ref.diskBytes, ref.extentGeneration);
            }
        }
        i = j;
    }
    std::stable_sort(versionsOf_.begin(), versionsOf_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// ---------------------------------------------------------------------------------------
// Parse

Result<ParseSummary> BtrfsFileSystem::parse(ParseMode mode, Progress& progress) {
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
    devices_.clear();
    rootIndex_ = kNone;
    cacheId_ = nextCacheId.fetch_add(1);
    if (view_.length == 0) return ioError("the Btrfs volume has no bytes to read");
    if (Status found = findSuperblock(summary); !found) return found.error();
    if (sb_.totalBytes > view_.length && sb_.numDevices <= 1)
        summary.warn("the volume claims " + std::to_string(sb_.totalBytes) +
                     " bytes, the disk holds " + std::to_string(view_.length));
    progress.status("reading the Btrfs chunk tree...");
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
    std::sort(inodes_.begin(), inodes_.end(), [](const InodeRecord& a, const InodeRecord& b) {
        return std::pair{a.tree, a.number} < std::pair{b.tree, b.number};
    });
    liveInodes_ = inodes_.size();
    if (deep_ && !summary.stopped) {
        mergeLiveExtents();
        continuationBudget_ = view_.length / sb_.nodeSize + 1;
        // The backup roots first: leaves read through them are known to be of their tree.
        walkBackupRoots(summary, progress);
        if (!summary.stopped) searchOlderNodes(summary, progress);
        sortOlderWrites();
        finishOldInodes();
        finishVersions();
        // Those found whole elsewhere are listed after all.
        for (const auto& [live, version] : versionsOf_)
            incompleteVersions_.erase(mix(mix(folderKey(inodes_[version].tree, inodes_[version].number),
                                              inodes_[version].size),
                                          inodes_[version].modified));
        if (!incompleteVersions_.empty())
            summary.warn(std::to_string(incompleteVersions_.size()) + " older version" +
                         (incompleteVersions_.size() == 1 ? " is" : "s are") +
                         " not listed: their extents run on into leaves that are gone");
        liveNodes_.clear();
        takenLeaves_.clear();
        versionsSeen_ = {};
        liveExtents_.clear();
        liveExtents_.shrink_to_fit();
        olderWrites_ = {};
        olderWritesEnd_ = {};
    }
    buildTree(summary, progress);
    if (progress.stopRequested()) summary.stopped = true;
    summary.entryCount = entries_.size() - 1;
    return summary;
}

// ---------------------------------------------------------------------------------------
// Entries

std::vector<EntryId> BtrfsFileSystem::topLevel() const {
    return children(rootIndex_);
}

std::vector<EntryId> BtrfsFileSystem::children(EntryId folder) const {
    if (folder >= entries_.size() || entries_[folder].firstChild == kNone) return {};
    return consecutiveIds(entries_[folder].firstChild, entries_[folder].childCount,
                          entries_.size());
}

bool BtrfsFileSystem::isFolder(EntryId id) const {
    return id < entries_.size() && entries_[id].type == format::kTypeDirectory;
}

bool BtrfsFileSystem::isDeleted(EntryId id) const {
    return id < entries_.size() && entries_[id].deleted;
}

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
    out.size = out.folder ? 0 : inode.size;
    out.created = inode.created;
    out.modified = inode.modified;
    out.accessed = inode.accessed;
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
// Data

std::optional<uint64_t> BtrfsFileSystem::verifyData(uint64_t logical,
                                                    std::span<const uint8_t> data) const {
    if (!csumTree_ || data.empty()) return std::nullopt;
    const uint64_t sector = sb_.sectorSize;
    const uint32_t sumBytes = sb_.checksumSize();
    const uint64_t end = logical + data.size();
    std::optional<uint64_t> bad;
    const Key from{format::kExtentCsumObject, format::kExtentCsum, logical};
    const Key to{format::kExtentCsumObject, format::kExtentCsum, end - 1};
    (void)searchTree(csumTree_->bytenr, csumTree_->level, from, to, [&](const LeafItem& item) {
        if (item.key.objectId != format::kExtentCsumObject || item.key.type != format::kExtentCsum)
            return true;
        const uint64_t start = item.key.offset;
        const uint64_t count = item.data.size() / sumBytes;
        for (uint64_t i = 0; i < count; ++i) {
            const auto at = checkedAdd(start, i * sector);
            if (!at) break;
            if (*at < logical) continue;
            if (*at >= end || end - *at < sector) break;
            const auto sum = format::checksum(
                sb_.checksumType, data.subspan(static_cast<size_t>(*at - logical), sector));
            if (std::memcmp(sum.data(), item.data.data() + i * sumBytes, sumBytes) != 0) {
                bad = *at;
                return false;
            }
        }
        return true;
    });
    return bad;
}

Status BtrfsFileSystem::readChecked(uint64_t logical, std::span<uint8_t> out, bool verify,
                                    std::optional<uint64_t>& bad) const {
    Status read = readLogical(logical, out, 0);
    if (!read || !verify) return read;
    const auto mismatch = verifyData(logical, out);
    if (!mismatch) return {};
    // Another copy (DUP, a mirror this device holds) may still be good.
    auto mapping = chunks_.map(logical);
    const size_t copies = mapping ? mapping.value().copies.size() : 1;
    for (size_t copy = 1; copy < copies; ++copy) {
        std::vector<uint8_t> other(out.size());
        if (readLogical(logical, other, copy) && !verifyData(logical, other)) {
            std::copy(other.begin(), other.end(), out.begin());
            return {};
        }
    }
    if (!bad) bad = mismatch;
    return {};
}

Status BtrfsFileSystem::extract(EntryId id, const FileHandle& out, Progress& progress) {
    if (id >= entries_.size()) return corruptError("entry " + std::to_string(id) + " does not exist");
    const Entry& entry = entries_[id];
    const std::string name(nameOf(entry));
    if (isFolder(id)) return unsupportedError("\"" + name + "\" is a folder");
    if (entry.inode == kNone)
        return corruptError("\"" + name + "\" names inode " + std::to_string(entry.number) +
                            ", which its tree does not hold");
    const InodeRecord& inode = inodes_[entry.inode];
    const TreeRoot& tree = trees_[inode.tree];
    // An older inode item than its extents (the newer one was overwritten) gives a size
    // short of them (past the sector the last extent rounds up to): all they hold is
    // written, and the file is not called whole.
    const bool stale = inode.old && !inode.version &&
                       inode.extentsEnd / sb_.sectorSize >
                           divideRoundingUp(inode.size, sb_.sectorSize);
    const uint64_t size = stale ? std::min(inode.extentsEnd, view_.length) : inode.size;
    if (inode.old && inode.dataOwned)
        return corruptError("\"" + name + "\" was removed and its blocks belong to a live file now; " +
                            "its data is not taken");
    if (inode.version && size > 0) {
        bool anyFree = false;
        for (uint32_t i = 0; i < inode.extentCount && inode.firstExtent + i < versionExtents_.size(); ++i) {
            const OldExtent& ref = versionExtents_[inode.firstExtent + i];
            anyFree = anyFree || ref.diskStart == 0 || !ref.taken;
        }
        if (inode.extentCount > 0 && !anyFree)
            return corruptError("\"" + name + "\" (an older version): its blocks belong to a live file " +
                                "now or a later extent was written over them; its data is not taken");
    }
    if (inode.old && inode.dataRewritten)
        return corruptError("\"" + name + "\" was removed and a later file, gone since too, was " +
                            "written over its blocks; its data is not taken");
    if (inode.old && !inode.version && inode.extentCount == 0 && size > 0)
        return corruptError("\"" + name + "\" was removed and no older node keeps its extents");
    // A removed file's checksums went with it.
    const bool verify = !inode.old && (inode.flags & format::kInodeNoDataSum) == 0;
    std::optional<uint64_t> bad;
    std::optional<Error> failure;
    std::vector<uint8_t> buffer;
    // An older version's extents whose blocks a live file owns now are not taken.
    bool skipOwned = false;
    uint64_t ownedBytes = 0;
    std::optional<uint64_t> firstOwned;
    const Key from{inode.number, format::kExtentData, 0};
    const Key to{inode.number, format::kExtentData, ~uint64_t{0}};
    // The extents in file order; each is written where its key puts it.
    auto onExtent = [&](const LeafItem& item) -> bool {
        if (item.key.objectId != inode.number || item.key.type != format::kExtentData) return true;
        if (!progress.checkpoint()) {
            failure = Error{ErrorKind::Stopped, "stopped"};
            return false;
        }
        const uint64_t fileOffset = item.key.offset;
        if (fileOffset >= size) return false;
        auto decoded = format::decodeFileExtent(item.data);
        if (!decoded) {
            if (!failure) failure = corruptError("\"" + name + "\": " + decoded.error().message);
            return true;
        }
        const format::FileExtent& extent = decoded.value();
        if (extent.encryption != 0 || extent.otherEncoding != 0) {
            if (!failure)
                failure = unsupportedError("\"" + name + "\" has encrypted or encoded extents");
            return true;
        }
        // A stream that ends before the bytes the file takes from it is damage.
        auto unpackedShort = [&](const Result<size_t>& unpacked, uint64_t needed, uint64_t at) {
            if (failure) return;
            if (!unpacked)
                failure = Error{unpacked.error().kind, "\"" + name + "\" at byte " +
                                                           std::to_string(at) + ": " +
                                                           unpacked.error().message};
            else if (unpacked.value() < needed)
                failure = corruptError("\"" + name + "\" at byte " + std::to_string(at) +
                                       ": compressed data unpacks to " +
                                       std::to_string(unpacked.value()) + " of the " +
                                       std::to_string(needed) + " bytes the file takes");
        };
        auto write = [&](std::span<const uint8_t> bytes, uint64_t at) -> bool {
            if (at >= size) return true;
            bytes = bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), size - at)));
            if (Status wrote = out.writeAt(at, bytes); !wrote) {
                failure = wrote.error();
                return false;
            }
            return true;
        };
        if (extent.kind == format::ExtentKind::Inline) {
            if (extent.compression == format::kCompressNone) return write(extent.inlineData, fileOffset);
            // An inline extent never unpacks to more than a sector.
            const uint64_t ram = std::min<uint64_t>(extent.ramBytes, std::max<uint32_t>(sb_.sectorSize, 4096));
            buffer.assign(static_cast<size_t>(ram), 0);
            auto unpacked = format::decompressExtent(extent.compression, extent.inlineData,
                                                     buffer, sb_.sectorSize);
            unpackedShort(unpacked, std::min<uint64_t>(ram, size - fileOffset), fileOffset);
            return write(buffer, fileOffset);
        }
        if (extent.kind == format::ExtentKind::Prealloc || extent.diskBytenr == 0) return true;
        const uint64_t length = std::min(extent.bytes, size - fileOffset);
        if (skipOwned) {
            ownedBytes += length;
            if (!firstOwned) firstOwned = fileOffset;
            return true;
        }
        if (extent.compression == format::kCompressNone) {
            const auto start = checkedAdd(extent.diskBytenr, extent.offset);
            // What a file takes of an extent lies inside the extent, and an extent inside
            // the volume's bytes.
            if (!start || extent.offset > extent.diskBytes ||
                extent.bytes > extent.diskBytes - extent.offset ||
                extent.diskBytes > view_.length) {
                if (!failure)
                    failure = corruptError("\"" + name + "\" at byte " + std::to_string(fileOffset) +
                                           ": an extent of " + std::to_string(extent.diskBytes) +
                                           " bytes at " + std::to_string(extent.diskBytenr) +
                                           " cannot give " + std::to_string(extent.bytes) +
                                           " bytes from its byte " + std::to_string(extent.offset));
                return true;
            }
            for (uint64_t done = 0; done < length;) {
                if (!progress.checkpoint()) {
                    failure = Error{ErrorKind::Stopped, "stopped"};
                    return false;
                }
                const uint64_t piece = std::min(kReadPiece, length - done);
                buffer.resize(static_cast<size_t>(piece));
                if (Status read = readChecked(*start + done, buffer, verify, bad); !read) {
                    // The rest of this extent stays a hole; the next one may still read.
                    if (!failure) failure = Error{read.error().kind, "\"" + name + "\": " + read.error().message};
                    return true;
                }
                if (!write(buffer, fileOffset + done)) return false;
                done += piece;
            }
            return true;
        }
        if (extent.diskBytes > kMaxCompressedExtent || extent.ramBytes > kMaxCompressedExtent) {
            if (!failure)
                failure = corruptError("\"" + name + "\" at byte " + std::to_string(fileOffset) +
                                       ": a compressed extent of " +
                                       std::to_string(extent.diskBytes) + " bytes unpacking to " +
                                       std::to_string(extent.ramBytes) + ", limit " +
                                       std::to_string(kMaxCompressedExtent));
            return true;
        }
        std::vector<uint8_t> stored(static_cast<size_t>(extent.diskBytes));
        buffer.assign(static_cast<size_t>(extent.ramBytes), 0);
        if (Status read = readChecked(extent.diskBytenr, stored, verify, bad); !read) {
            if (!failure)
                failure = Error{read.error().kind, "\"" + name + "\" at byte " +
                                                       std::to_string(fileOffset) + ": " +
                                                       read.error().message};
        } else {
            auto unpacked =
                format::decompressExtent(extent.compression, stored, buffer, sb_.sectorSize);
            unpackedShort(unpacked, extent.offset + length, fileOffset);
        }
        if (extent.offset < buffer.size()) {
            const auto part = std::span<const uint8_t>(buffer).subspan(
                static_cast<size_t>(extent.offset),
                static_cast<size_t>(std::min<uint64_t>(length, buffer.size() - extent.offset)));
            if (!write(part, fileOffset)) return false;
        }
        return true;
    };
    Status searched;
    if (!inode.old) {
        searched = searchTree(tree.bytenr, tree.level, from, to, onExtent);
    } else {
        // The extent items an older leaf holds for it, each where the search found it; a
        // version's say which of their blocks a later write took.
        const std::vector<OldExtent>& refs = inode.version ? versionExtents_ : oldExtents_;
        for (uint32_t i = 0; i < inode.extentCount && inode.firstExtent + i < refs.size(); ++i) {
            const OldExtent& ref = refs[inode.firstExtent + i];
            auto leaf = readNode(ref.leaf, 0, true);
            if (!leaf) {
                searched = leaf.error();
                break;
            }
            if (ref.slot >= leaf.value()->items.size()) continue;
            const LeafItem& item = leaf.value()->items[ref.slot];
            if (item.key.objectId != inode.number || item.key.offset != ref.fileOffset) continue;
            if (inode.version) skipOwned = ref.taken;
            if (!onExtent(item)) break;
        }
    }
    if (failure && failure->kind == ErrorKind::Stopped) return *failure;
    if (Status sized = out.truncate(size); !sized) return sized;
    if (!searched)
        return Error{searched.error().kind,
                     "\"" + name + "\": its extents cannot be read: " + searched.error().message};
    if (failure) return *failure;
    if (bad)
        return corruptError("\"" + name + "\": the data at logical " + std::to_string(*bad) +
                            " does not match its checksum; the data was written as read");
    if (ownedBytes > 0)
        return corruptError("\"" + name + "\" (an older version): " + std::to_string(ownedBytes) +
                            " of its bytes, the first at byte " + std::to_string(*firstOwned) +
                            ", lie in blocks a live file owns now or a later extent was written over; " +
                            std::to_string(size - std::min(size, ownedBytes)) + " of its " +
                            std::to_string(size) + " bytes were written");
    if (stale)
        return corruptError("\"" + name + "\" was removed; its last known size (" +
                            std::to_string(inode.size) + " bytes) is older than its extents, so all " +
                            std::to_string(size) + " bytes they hold were written");
    return {};
}

// ---------------------------------------------------------------------------------------
// The table's line

FileSystemType btrfsFileSystemType() {
    FileSystemType type;
    type.name = "btrfs";
    type.volumeKinds = {FileSystemKind::Btrfs};
    type.kindNames = {{FileSystemKind::Btrfs, {"btrfs"}}};
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        if (head.size() < format::kSuperblockOffset + format::kSuperblockBytes) return std::nullopt;
        const BootSectorId id = identifyBtrfsSuperblock(
            head.subspan(format::kSuperblockOffset, format::kSuperblockBytes));
        if (id.kind != BootKind::Btrfs) return std::nullopt;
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
