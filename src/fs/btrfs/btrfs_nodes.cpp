// Btrfs nodes and trees: reading a node through the chunk map with its checksum and
// header checked, a per-thread cache, and the walks and key searches over trees.
#include <array>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#include "common/checked.h"

#include "fs/btrfs/btrfs_file_system.h"
#include "fs/btrfs/btrfs_common.h"

namespace prendle::fs {

namespace {

// Nodes kept per thread for extraction's searches: the upper levels stay, leaves pass.
constexpr size_t kCachedNodes = 64;

struct OwnedNode {
    std::vector<uint8_t> bytes;
    Node node;
};
// owner is the cacheId_ of the parse that read the node, so a thread that serves several file
// systems never gets another parse's node back for the same logical address.
struct CachedNode {
    uint64_t owner = 0;
    uint64_t logical = 0;
    std::shared_ptr<const Node> node;
};
// A ring: nodeCacheNext is the slot overwritten next, so the 64 most recently stored nodes stay,
// whatever their use since.
thread_local std::array<CachedNode, kCachedNodes> nodeCache;
thread_local size_t nodeCacheNext = 0;

}  // namespace

// ---------------------------------------------------------------------------------------
// Nodes and trees

Result<std::shared_ptr<const Node>> BtrfsFileSystem::readNode(uint64_t logical, int level,
                                                              bool cache) const {
    // A linear scan of all slots; the level must match too, so a hit never skips the level check a
    // fresh read makes.
    if (cache)
        for (const CachedNode& cached : nodeCache)
            if (cached.owner == cacheId_ && cached.logical == logical && cached.node &&
                cached.node->header.level == level)
                return cached.node;
    const std::string where = "Btrfs node at " + std::to_string(logical);
    auto mapping = chunks_.map(logical);
    if (!mapping) return Error{mapping.error().kind, where + ": " + mapping.error().message};
    // Mapped, but no copy lies on this device; the message names the first missing device, or 0
    // when none is listed.
    if (mapping.value().copies.empty())
        return corruptError(where + " lies only on device " +
                            std::to_string(mapping.value().missingDevices.empty()
                                               ? 0
                                               : mapping.value().missingDevices.front()) +
                            ", which this volume is not");
    // Holds why the latest copy was rejected; only that reason is reported when every copy fails.
    std::string problem;
    for (const format::PhysicalCopy& copy : mapping.value().copies) {
        // The node must fit whole in its stripe piece: with a node size of 16384 and only 4096
        // bytes left in the stripe, this copy is passed over.
        if (copy.length < sb_.nodeSize) {
            problem = "it crosses the end of its stripe";
            continue;
        }
        auto owned = std::make_shared<OwnedNode>();
        owned->bytes.resize(sb_.nodeSize);
        if (!view().readAt(copy.offset, owned->bytes)) {
            problem = view().lastError();
            continue;
        }
        // The checksum covers everything after the 32-byte checksum field and is compared with the
        // first checksumSize() bytes of that field.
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
        // A block can carry a good checksum yet be the wrong one; its own address, fsid and level
        // must all agree with what was asked for.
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
        // Only nodes that passed every check are cached.
        if (cache) {
            nodeCache[nodeCacheNext] = {cacheId_, logical, out};
            nodeCacheNext = (nodeCacheNext + 1) % kCachedNodes;
        }
        return out;
    }
    return corruptError(where + ": " + problem);
}

Status BtrfsFileSystem::searchTree(uint64_t root, uint8_t level, const Key& from, const Key& to,
                                   const std::function<bool(const LeafItem&)>& onItem) const {
    return searchTreeAt(root, level, from, to, false,
                        [&](const LeafItem& item, uint64_t, uint32_t) { return onItem(item); });
}

Status BtrfsFileSystem::searchTreeAt(
    uint64_t root, uint8_t level, const Key& from, const Key& to, bool checkGenerations,
    const std::function<bool(const LeafItem&, uint64_t, uint32_t)>& onItem) const {
    // A node reached twice is an error, which keeps a looping tree from repeating items or
    // recursing without end.
    std::unordered_set<uint64_t> visited;
    bool going = true;
    // generation is what the parent's pointer records; the root gets 0, which skips the check.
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
                // An item past `to` ends the whole search through going, not just this leaf; items
                // before `from` in the first leaf still reach onItem.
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
        // Pointer keys 10, 20, 30 with from 25 give first = 1, since the child starting at 20 may
        // hold 25; when from is below every key, first stays 0.
        for (size_t i = 0; i < n.pointers.size(); ++i)
            if (n.pointers[i].key <= from) first = i;
        // going, once cleared by a leaf below, stops the walk over later siblings as well.
        for (size_t i = first; i < n.pointers.size() && going; ++i) {
            if (n.pointers[i].key > to) {
                going = false;
                break;
            }
            // A child's failure ends the search with its error; items already given to onItem are
            // not taken back.
            if (Status read = visit(n.pointers[i].blockPtr, static_cast<uint8_t>(at - 1),
                                    n.pointers[i].generation);
                !read)
                return read;
        }
        return {};
    };
    return visit(root, level, 0);
}

// The range may span chunks, so it is mapped piece by piece: 10000 bytes with 4096 left in the
// first stripe reads 4096, then maps logical + 4096 on the next pass.
Status BtrfsFileSystem::readLogical(uint64_t logical, std::span<uint8_t> out, size_t copy) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = logical + done;
        // Unsigned wrap: the address passed 2^64.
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
        // A copy index past what this device holds falls back to the first copy.
        const format::PhysicalCopy& piece = copies[copy < copies.size() ? copy : 0];
        const size_t length = static_cast<size_t>(std::min<uint64_t>(piece.length, out.size() - done));
        // A zero-length piece would never advance done and loop forever.
        if (length == 0) return corruptError("logical address " + std::to_string(at) + " maps to nothing");
        if (!view().readAt(piece.offset, out.subspan(done, length)))
            return ioError("Btrfs data at logical " + std::to_string(at) + " (byte " +
                           std::to_string(piece.offset) + "): " + view().lastError());
        done += length;
    }
    return {};
}


}  // namespace prendle::fs
