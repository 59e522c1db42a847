// Btrfs deep mode: backup roots and older nodes no live tree uses, the removed names,
// inodes and extents they keep, and older versions of live files.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#include "common/checked.h"

#include "fs/btrfs/btrfs_file_system.h"
#include "fs/btrfs/btrfs_common.h"

namespace prendle::fs {

// ---------------------------------------------------------------------------------------
// Deep mode: older nodes

Status BtrfsFileSystem::walkOlderTree(uint64_t root, uint8_t level, uint64_t generation,
                                      uint64_t& budget,
                                      const std::function<void(const Node&, uint64_t)>& onLeaf,
                                      Progress& progress, uint64_t* skipped,
                                      std::string* firstSkipped) const {
    // One pending node: its logical address, the level its parent's pointer gives it, and the
    // generation that pointer expects the node to carry.
    struct Step {
        uint64_t logical;
        uint8_t level;
        uint64_t generation;
    };
    // A node may be reached once: a pointer back up or across is damage.
    std::unordered_set<uint64_t> visited;
    // Depth first with an explicit stack, so a deep or damaged tree cannot exhaust the call stack.
    std::vector<Step> stack{{root, level, generation}};
    // Only a problem at the first node popped, the root, fails the walk; problems below are
    // counted through skipped and that subtree is passed over.
    bool atRoot = true;
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        std::string problem;
        // A repeated address is recorded as a problem and not read again, so a cycle in damaged
        // pointers still ends.
        if (!visited.insert(step.logical).second) {
            problem = "node " + std::to_string(step.logical) + " is named twice";
        } else if (budget == 0) {
            // budget is shared by reference across calls, so once it reaches zero any further node
            // fails the walk, even the root of a later tree.
            return corruptError("the older trees name more nodes than the volume holds");
        } else {
            --budget;
            // Progress is checked only when the visited count is a multiple of 256, which keeps
            // the check cheap; a refusal returns ErrorKind::Stopped, which callers treat as a stop
            // rather than as damage.
            if ((visited.size() & 255) == 0 && !progress.checkpoint())
                return Error{ErrorKind::Stopped, "stopped"};
            // A failed read becomes this node's problem text.
            auto node = readNode(step.logical, step.level, false);
            if (!node) {
                problem = node.error().message;
            } else if (node.value()->header.generation != step.generation) {
                // Freed since and written again: no longer the node the tree named.
                problem = "Btrfs node at " + std::to_string(step.logical) + " is of generation " +
                          std::to_string(node.value()->header.generation) + ", " +
                          std::to_string(step.generation) + " expected";
            } else if (step.level == 0) {
                // The leaf's logical address goes along so callers can tell which leaf each item
                // came from.
                onLeaf(*node.value(), step.logical);
            } else {
                const auto& pointers = node.value()->pointers;
                // Pointers are pushed last to first so the stack pops them in key order, and
                // onLeaf sees leaves left to right; each child is one level below its parent.
                for (auto it = pointers.rbegin(); it != pointers.rend(); ++it)
                    // What a live tree uses holds nothing older.
                    if (liveNodes_.count(it->blockPtr) == 0)
                        stack.push_back({it->blockPtr, static_cast<uint8_t>(step.level - 1),
                                         it->generation});
            }
        }
        // Duplicate, unreadable and stale nodes all reach this one place.
        if (!problem.empty()) {
            if (atRoot) return corruptError(problem);
            // Only the first problem is kept as text, later ones raise the count; skipped may be
            // shared by several walks, so the text is set only while the count is still zero.
            if (skipped != nullptr && (*skipped)++ == 0 && firstSkipped != nullptr)
                *firstSkipped = problem;
        }
        atRoot = false;
    }
    return {};
}

// Reads each usable backup root's root tree and finds the subvolume trees it names whose root
// differs from the live one. It walks those older trees, handing every leaf not yet taken to
// takeOldLeaf, then writes one warning that sums up which generations were read and which failed.
void BtrfsFileSystem::walkBackupRoots(ParseSummary& summary, Progress& progress) {
    // All the backup roots' trees together read no more nodes than the volume holds.
    uint64_t budget = view().length / sb_.nodeSize + 1;
    // used holds generations read, with a note when nodes were skipped; gone holds those whose
    // root tree failed, with the reason.
    std::vector<std::string> used, gone;
    std::unordered_set<uint64_t> seen;
    for (const format::BackupRoot& backup : sb_.backups) {
        // A generation at or above the superblock's is the live tree or newer, so it holds nothing
        // older.
        if (backup.treeRoot == 0 || backup.treeRootGeneration >= sb_.generation ||
            !seen.insert(backup.treeRoot).second)
            continue;  // an empty slot, the live tree, or one named twice
        if (!progress.checkpoint()) {
            summary.stopped = true;
            return;
        }
        const std::string label = std::to_string(backup.treeRootGeneration);
        progress.status("reading the Btrfs backup root of generation " + label + "...");
        // A subvolume tree's index paired with the root item the backup's root tree gives for it.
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
                    // Only root items of subvolume trees count; every other item in the root tree
                    // is passed over.
                    if (item.key.type != format::kRootItem || !fsTreeId(item.key.objectId)) continue;
                    const uint32_t tree = treeIndex(item.key.objectId);
                    // A root item whose root sits at the live tree's bytenr names the live tree
                    // unchanged and is skipped below.
                    auto root = format::decodeRootItem(item.data);
                    // A subvolume removed since has no folder to show its files in.
                    if (tree == kNone || !root || root.value().bytenr == trees_[tree].bytenr)
                        continue;
                    // Root items follow key order, so several for one tree are adjacent; the last
                    // one, with the highest key offset, replaces the earlier ones.
                    if (!older.empty() && older.back().tree == tree)
                        older.back().root = root.value();
                    else
                        older.push_back({tree, root.value()});
                }
            },
            progress, &skipped, &firstSkipped);
        // A failed root tree moves the generation to gone and skips its subvolume trees; Stopped
        // ends the whole pass with summary.stopped set.
        if (!rootTree) {
            if (rootTree.error().kind == ErrorKind::Stopped) {
                summary.stopped = true;
                return;
            }
            gone.push_back(label + " (" + rootTree.error().message + ")");
            continue;
        }
        // All older trees of one generation share the budget and the skip counters, so that
        // generation's note counts nodes skipped in every one of them.
        for (const OlderTree& tree : older) {
            // from lets takeOldLeaf follow a file's items past its leaf through this tree as it
            // stood.
            const OlderRoot from{tree.root.bytenr, tree.root.level};
            const Status walked = walkOlderTree(
                tree.root.bytenr, tree.root.level, tree.root.generation, budget,
                [&](const Node& leaf, uint64_t logical) {
                    // takenLeaves_ takes a leaf shared by several backup roots' trees only once,
                    // and searchOlderNodes later passes these leaves over too.
                    if (takenLeaves_.insert(logical).second)
                        takeOldLeaf(tree.tree, leaf, logical, summary, &from);
                },
                progress, &skipped, &firstSkipped);
            if (!walked) {
                if (walked.error().kind == ErrorKind::Stopped) {
                    summary.stopped = true;
                    return;
                }
                // A failed subvolume tree counts as one skipped node, whereas a failed root tree
                // puts the generation in gone.
                if (skipped++ == 0) firstSkipped = walked.error().message;
            }
        }
        // Example: generation 120 with 3 skipped nodes becomes "120 (3 nodes no longer check out:
        // ...)".
        used.push_back(skipped == 0 ? label
                                    : label + " (" + std::to_string(skipped) + " node" +
                                          (skipped == 1 ? "" : "s") + " no longer check out: " +
                                          firstSkipped + ")");
    }
    if (used.empty() && gone.empty()) return;
    // Joins with commas and puts " and " before the last part, so {"1","2","3"} gives "1, 2 and 3"
    // and a single part stands alone.
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        return out;
    };
    // Example: used {7} and gone {5 (reason)} give "Btrfs backup roots: generation 7 read for
    // older files; generation 5 (reason) no longer checks out".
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

// Scans every metadata chunk node by node for leaves that no live tree uses and no backup walk
// took. It checks each one's address, file system id, level and checksum, then hands leaves of
// known subvolume trees to takeOldLeaf with no backup root to follow.
void BtrfsFileSystem::searchOlderNodes(ParseSummary& summary, Progress& progress) {
    const uint64_t node = sb_.nodeSize;
    uint64_t total = 0;
    // total is the count of whole nodes across metadata chunks, used only as the progress range.
    for (const format::Chunk& chunk : chunks_.chunks())
        if ((chunk.type & format::kGroupMetadata) != 0) total += chunk.length / node;
    progress.status("searching the Btrfs metadata for older nodes...");
    progress.progressRange(0, total);
    std::vector<uint8_t> batch;
    uint64_t done = 0, leaves = 0;
    // Chunks claim what they like; no more is read than the volume holds.
    uint64_t budget = view().length;
    for (const format::Chunk& chunk : chunks_.chunks()) {
        if ((chunk.type & format::kGroupMetadata) == 0) continue;
        const uint64_t end = chunk.logical + chunk.length;
        // The loop runs while a whole node remains, so a tail shorter than a node is never read;
        // at never passes end, so end - at cannot wrap.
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
            // The budget is clamped at zero, so a piece larger than what remains cannot wrap it.
            budget -= std::min(budget, piece);
            // A failed read skips the whole piece but still advances at and the progress, so one
            // unreadable stretch does not end the search.
            const bool read = readLogical(at, batch).ok();
            for (uint64_t off = 0; read && off < piece; off += node) {
                const uint64_t logical = at + off;
                // Nodes of live trees and leaves already taken from backup roots are not examined
                // again.
                if (liveNodes_.count(logical) != 0 || takenLeaves_.count(logical) != 0) continue;
                const auto bytes = std::span<const uint8_t>(batch).subspan(static_cast<size_t>(off),
                                                                          static_cast<size_t>(node));
                // Cheap tests first: its own address, this file system, a leaf.
                if (le64(bytes, 0x30) != logical || bytes[0x64] != 0 ||
                    !std::equal(sb_.metadataUuid.begin(), sb_.metadataUuid.end(), bytes.begin() + 0x20))
                    continue;
                // The checksum covers everything after the first 32 bytes and is stored at the
                // start, and only checksumSize() bytes of it are compared.
                const auto sum = format::checksum(sb_.checksumType, bytes.subspan(32));
                if (std::memcmp(sum.data(), bytes.data(), sb_.checksumSize()) != 0) continue;
                auto leaf = format::decodeNode(bytes);
                // Leaves owned by a tree that is not a subvolume tree, or by a subvolume missing
                // from trees_, are passed over.
                if (!leaf || !fsTreeId(leaf.value().header.owner)) continue;
                const uint32_t tree = treeIndex(leaf.value().header.owner);
                if (tree == kNone) continue;
                ++leaves;
                // No OlderRoot is given, so a file whose items run past this leaf cannot be
                // followed further.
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

// Takes what one older leaf of subvolume tree tree holds. Disk extents it points at go to
// olderWrites_, and single-entry folder index items naming no live inode become deleted links.
// Inode items of live files become candidate older versions through takeVersion, and other inode
// and extent items are recorded as removed files in inodes_ and oldExtents_.
void BtrfsFileSystem::takeOldLeaf(uint32_t tree, const Node& leaf, uint64_t logical,
                                  ParseSummary& summary, const OlderRoot* from) {
    // The leaf header's generation serves as the age of every item in it.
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
        // recordOf builds the record from the older inode item; the flags set below mark it as an
        // older version rather than a live or removed file.
        InodeRecord record = recordOf(tree, number, inode.value());
        record.old = true;
        record.version = true;
        record.generation = generation;
        // This version's extent refs start here in versionExtents_; every failure path cuts
        // versionExtents_ back to this point.
        record.firstExtent = static_cast<uint32_t>(versionExtents_.size());
        // The signature is seeded from size, mtime and mode and then mixes in each extent item, so
        // two leaves holding the same state of the file give the same value.
        record.signature = versionSeed(record.size, record.modified, record.mode);
        bool kept = true;
        Key last = item.key;
        // last always advances so a later tree search can resume after it; non-extent items are
        // passed over without stopping, while reaching kMaxLinks marks the version incomplete and
        // stops.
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
                // Inline extents count the larger of their ram size and stored bytes, others their
                // logical bytes; example: offset 8192 with 4096 bytes lifts extentsEnd to at least
                // 12288, and an overflowing sum counts as reaching everything.
                const uint64_t length =
                    inlined ? std::max<uint64_t>(e.ramBytes, e.inlineData.size()) : e.bytes;
                record.extentsEnd = std::max(
                    record.extentsEnd,
                    checkedAdd(extentItem.key.offset, length).value_or(~uint64_t{0}));
                // Inline extents and holes (diskBytenr 0) have no disk range to check.
                if (!inlined && e.diskBytenr != 0) {
                    // taken marks data that a live extent overlaps now; finishVersions later also
                    // marks data written again.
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
        // Items after the inode item that share its objectId belong to this file, and the first
        // item with another objectId shows they end within this leaf.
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
            // leafSeen starts at this leaf, so each further leaf the search reaches costs one unit
            // of continuationBudget_, a budget shared by every version.
            uint64_t leafSeen = logical;
            const Status followed = searchTreeAt(
                from->bytenr, from->level, after, Key{number, uint8_t{0xFF}, ~uint64_t{0}}, true,
                [&](const LeafItem& next, uint64_t at, uint32_t nextSlot) {
                    // Items up to and including the last one taken are skipped.
                    if (next.key <= after) return true;
                    if (at != leafSeen) {
                        leafSeen = at;
                        if (continuationBudget_ == 0) {
                            kept = false;
                            return false;
                        }
                        --continuationBudget_;
                    }
                    // Reaching another objectId shows the file's items ended in the backup tree.
                    if (next.key.objectId != number) {
                        more = false;
                        return false;
                    }
                    return take(next, at, nextSlot);
                });
            // A failed search leaves the rest unknown, and the version is dropped.
            if (!followed) kept = false;
            if (more && kept && followed) more = false;  // the tree ended
        }
        // Found by the search alone, a version whose items run on is whole only when the
        // extents it has reach its size.
        if (more && record.extentsEnd < record.size) kept = false;
        // A dropped version gives back its extent refs; incompleteVersions_ records its tree,
        // number, size and mtime.
        if (!kept) {
            versionExtents_.resize(record.firstExtent);
            // One that looks like the live file would be left out anyway.
            if (record.size != liveSize || record.modified != liveModified)
                incompleteVersions_.insert(
                    mix(mix(folderKey(tree, number), record.size), record.modified));
            return;
        }
        // The count of refs this version appended.
        record.extentCount = static_cast<uint32_t>(versionExtents_.size() - record.firstExtent);
        // The same version in several older leaves is kept once.
        if (!versionsSeen_.insert(mix(folderKey(tree, number), record.signature)).second) {
            versionExtents_.resize(record.firstExtent);
            return;
        }
        inodes_.push_back(record);
    };
    // Every item is examined; a live file's extent item still reaches olderWrites_ before the
    // checks below.
    for (uint32_t slot = 0; slot < leaf.items.size(); ++slot) {
        const LeafItem& item = leaf.items[slot];
        const Key& key = item.key;
        // Every non-inline extent with a disk start is noted with its generation, whatever file it
        // belongs to, up to kMaxLinks; writtenAgain compares against these.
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
            // Only a folder index item holding exactly one entry is used; undecodable ones are
            // skipped.
            if (!entries || entries.value().size() != 1) continue;
            const format::DirEntry& entry = entries.value().front();
            // A name of a file that is gone: live files and subvolumes keep their own.
            if (entry.location.type != format::kInodeItem ||
                findInode(tree, entry.location.objectId) != nullptr || links_.size() >= kMaxLinks)
                continue;
            // A deleted link keeps parent folder, index and child number; if addStoredName gives
            // no name, the link is dropped.
            Link link;
            link.tree = tree;
            link.parent = key.objectId;
            link.index = key.offset;
            link.child = entry.location.objectId;
            link.type = entry.type;
            link.deleted = true;
            if (auto name = addStoredName(names_, entry.name, summary)) {
                link.name = *name;
                links_.push_back(link);
            }
            continue;
        }
        // For a live file only its inode item matters here, as a candidate older version.
        if (const InodeRecord* live = findInode(tree, key.objectId)) {
            if (key.type == format::kInodeItem) takeVersion(slot, *live);
            continue;
        }
        if (key.type == format::kInodeItem) {
            auto inode = format::decodeInodeItem(item.data);
            if (!inode) continue;
            // One record per removed inode and tree: the first sighting appends it, one from a
            // newer leaf replaces it in place, and an equal or older one is ignored; example: seen
            // at generations 90 then 95, the 95 record stays.
            auto [found, fresh] =
                oldInodes_.try_emplace(folderKey(tree, key.objectId), static_cast<uint32_t>(inodes_.size()));
            if (!fresh && inodes_[found->second].generation >= generation) continue;
            // A new entry past kMaxInodes is taken back out of the map so no index points past
            // inodes_.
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
            // Extent items of removed files keep only their place, leaf and slot; finishOldInodes
            // reads them again once all leaves are taken.
            oldExtents_.push_back({tree, key.objectId, key.offset, generation, logical, slot});
        }
    }
}

// Matches removed files' extent items to their inode records, keeping the newest item per file and
// offset. It sets each record's run in oldExtents_ and marks data now used by a live file or
// written again later. liveExtents_ must already be merged and olderWrites_ sorted, since
// ownedByLive and writtenAgain binary-search them.
void BtrfsFileSystem::finishOldInodes() {
    // Per removed file and offset the newest extent item, in file order.
    std::sort(oldExtents_.begin(), oldExtents_.end(), [](const OldExtent& a, const OldExtent& b) {
        // The generations are compared with a and b swapped, so at one offset the newest comes
        // first and std::unique keeps it; example: offset 0 at generations 90 and 95 keeps 95.
        return std::tie(a.tree, a.number, a.fileOffset, b.generation) <
               std::tie(b.tree, b.number, b.fileOffset, a.generation);
    });
    oldExtents_.erase(std::unique(oldExtents_.begin(), oldExtents_.end(),
                                  [](const OldExtent& a, const OldExtent& b) {
                                      return a.tree == b.tree && a.number == b.number &&
                                             a.fileOffset == b.fileOffset;
                                  }),
                      oldExtents_.end());
    // Each pass covers one file's run [i, j) of sorted entries.
    for (size_t i = 0; i < oldExtents_.size();) {
        size_t j = i;
        while (j < oldExtents_.size() && oldExtents_[j].tree == oldExtents_[i].tree &&
               oldExtents_[j].number == oldExtents_[i].number)
            ++j;
        // Runs whose file has no removed inode record stay in oldExtents_ but are linked to
        // nothing.
        auto found = oldInodes_.find(folderKey(oldExtents_[i].tree, oldExtents_[i].number));
        if (found != oldInodes_.end()) {
            InodeRecord& record = inodes_[found->second];
            // For removed files firstExtent and extentCount index oldExtents_, whereas versions
            // index versionExtents_.
            record.firstExtent = static_cast<uint32_t>(i);
            record.extentCount = static_cast<uint32_t>(j - i);
            for (size_t k = i; k < j; ++k) {
                // The leaf is read again by address because only its place was kept; an unreadable
                // leaf or a slot past its items skips that extent.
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
                    // Data a live file uses counts as owned; only data not owned is checked for a
                    // newer write.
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

// Turns liveExtents_ from (start, length) pairs into sorted, merged (start, end) ranges for
// ownedByLive; example: (100,50) and (150,10) become (100,160), since touching ranges join.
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

// True when [start, start+length) overlaps a merged live range. upper_bound finds the first range
// starting after start, so the range before it may still reach past start, and the one found
// overlaps if it starts before end. Example: ranges {(100,160)} and query (150,20): the previous
// range ends at 160, past 150.
bool BtrfsFileSystem::ownedByLive(uint64_t start, uint64_t length) const {
    const uint64_t end = checkedAdd(start, length).value_or(~uint64_t{0});
    auto it = std::upper_bound(liveExtents_.begin(), liveExtents_.end(),
                               std::pair{start, ~uint64_t{0}});
    if (it != liveExtents_.begin() && std::prev(it)->second > start) return true;
    return it != liveExtents_.end() && it->first < end;
}

// Sorts writes by start and stores in olderWritesEnd_ the largest end among each write and all
// before it, which lets writtenAgain stop walking back once no earlier write can reach the range.
void BtrfsFileSystem::sortOlderWrites() {
    std::sort(olderWrites_.begin(), olderWrites_.end(),
              [](const Written& a, const Written& b) { return a.start < b.start; });
    olderWritesEnd_.resize(olderWrites_.size());
    uint64_t end = 0;
    for (size_t i = 0; i < olderWrites_.size(); ++i)
        olderWritesEnd_[i] = end = std::max(end, olderWrites_[i].end);
}

// True when some write of a newer generation overlaps [start, start+length).
bool BtrfsFileSystem::writtenAgain(uint64_t start, uint64_t length, uint64_t generation) const {
    const uint64_t end = checkedAdd(start, length).value_or(~uint64_t{0});
    // From the last extent that starts before this one ends, back while any reaches it.
    auto it = std::lower_bound(olderWrites_.begin(), olderWrites_.end(), end,
                               [](const Written& w, uint64_t value) { return w.start < value; });
    // Example: writes (0,100), (50,60), (200,300) with prefix ends 100, 100, 300 and query 55..65:
    // the walk starts at index 1, checks it and index 0, and would stop once a prefix end fell to
    // 55 or below.
    for (size_t i = static_cast<size_t>(it - olderWrites_.begin()); i-- > 0;) {
        if (olderWritesEnd_[i] <= start) break;
        if (olderWrites_[i].end > start && olderWrites_[i].generation > generation) return true;
    }
    return false;
}

// Hashes the file as tree tree holds it now, the same way as a version's signature: seeded from
// size, mtime and mode, then each extent item mixed in key order. A version equal to the file in
// that tree therefore gets the same value.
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

// Picks which older versions of each live file to show. Version records are grouped by tree and
// file, and repeats and any equal to the live file or a snapshot copy are dropped. The newest
// kMaxVersions remain; each is paired with its live record in versionsOf_ and its extents are
// checked for newer writes.
void BtrfsFileSystem::finishVersions() {
    // Versions kept of one file, the newest.
    constexpr size_t kMaxVersions = 16;
    std::vector<uint32_t> found;
    // Records from liveInodes_ on are the ones added after the live ones, so only those are
    // scanned for versions.
    for (size_t i = liveInodes_; i < inodes_.size(); ++i)
        if (inodes_[i].version) found.push_back(static_cast<uint32_t>(i));
    // Ordered by file, then signature, then newest generation first, so equal signatures sit
    // together with the newest first.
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
        // The live record's index, taken from the pointer findInode returns.
        const uint32_t live = static_cast<uint32_t>(findInode(first.tree, first.number) - inodes_.data());
        // The live file as it is now, and the same file in the snapshots that keep it
        // (shown there already), are no older versions.
        std::vector<uint64_t> shown{liveSignature(first.tree, inodes_[live])};
        // A copy in another tree with the same inode generation is the same file as a snapshot
        // keeps it.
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
            // Adjacent equal signatures are one version found in several leaves; the first, the
            // newest, is kept.
            if (k > i && version.signature == inodes_[found[k - 1]].signature) continue;
            if (std::find(shown.begin(), shown.end(), version.signature) != shown.end()) continue;
            kept.push_back(found[k]);
        }
        // Newest first, so the cap below drops the oldest; example: 20 distinct versions keep the
        // 16 of highest generation.
        std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) {
            return inodes_[a].generation > inodes_[b].generation;
        });
        if (kept.size() > kMaxVersions) kept.resize(kMaxVersions);
        for (uint32_t version : kept) {
            versionsOf_.emplace_back(live, version);
            const InodeRecord& record = inodes_[version];
            for (uint32_t k = 0; k < record.extentCount; ++k) {
                OldExtent& ref = versionExtents_[record.firstExtent + k];
                // Extents not already owned by a live file are checked against writes newer than
                // their own generation, and only for versions kept.
                if (ref.diskStart != 0 && !ref.taken)
                    ref.taken = writtenAgain(ref.diskStart, ref.diskBytes, ref.extentGeneration);
            }
        }
        i = j;
    }
    // Stable, so each live file's versions stay newest first.
    std::stable_sort(versionsOf_.begin(), versionsOf_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}


}  // namespace prendle::fs
