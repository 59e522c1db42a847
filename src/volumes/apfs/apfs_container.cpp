/*
 * Reads an APFS container. open picks the newest checkpoint whose container superblock and object
 * map both read soundly; it falls back to older checkpoints and warns when a newer one was
 * damaged. The open container serves blocks by physical address, and each block's checksum must
 * hold. ObjectMap loads every (oid, xid) mapping from its B-tree into a sorted vector, and
 * walkTree visits a tree's nodes depth first, resolving child ids through an object map when it is
 * given one. listVolumes resolves each volume id at the container's transaction. freeBlocks finds
 * the space manager through the checkpoint map and lists the runs of unallocated blocks.
 */
#include "volumes/apfs/apfs_container.h"

#include <algorithm>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::apfs {

namespace {

struct Candidate {
    ContainerSuperblock superblock;
    uint64_t where = 0;  // the block it was read from
};

Result<std::vector<uint8_t>> readBlock(const ByteSource& source, uint32_t blockBytes,
                                       uint64_t paddr) {
    // The block's offset is paddr × blockBytes. It must not overflow, and the whole block must lie
    // inside the source; the third test catches the addition wrapping. For example, block 10 of
    // 4096 bytes is bytes 40960 to 45055.
    auto offset = checkedMul(paddr, uint64_t{blockBytes});
    if (!offset || *offset + blockBytes > source.size() || *offset + blockBytes < *offset)
        return corruptError("block " + std::to_string(paddr) + " lies outside the container");
    std::vector<uint8_t> block(blockBytes);
    if (Status read = source.readAt(*offset, block); !read) return read.error();
    return block;
}

}  // namespace

Result<Container> Container::open(SourcePtr source, std::vector<std::string>& warnings) {
    if (!source) return ioError("no container bytes");
    // A first read of kMinBlockBytes learns the block size, so block 0 can then be read at its
    // real size.
    std::vector<uint8_t> first(kMinBlockBytes);
    if (source->size() < kMinBlockBytes) return corruptError("too small for an APFS container");
    if (Status read = source->readAt(0, first); !read) return read.error();
    auto head = decodeContainerSuperblock(first);
    if (!head) return head.error();
    const uint32_t blockBytes = head.value().blockBytes;
    auto block0 = readBlock(*source, blockBytes, 0);
    if (!block0) return block0.error();
    const bool block0Sound = checksumOk(block0.value());
    // Block 0 is decoded again at full size only when its checksum holds. Otherwise the decode of
    // the first bytes stays the base that gives the descriptor area.
    if (block0Sound) head = decodeContainerSuperblock(block0.value());
    if (!head) return head.error();

    // Every sound container superblock in the descriptor area, newest first.
    std::vector<Candidate> candidates;
    uint64_t damagedNewer = 0;  // the xid of a damaged superblock newer than every sound one
    const ContainerSuperblock& base = head.value();
    // The top bit of descBlocks marks the area as a tree. The low 31 bits are its block count,
    // capped here at kMaxDescriptorBlocks.
    const bool tree = (base.descBlocks & 0x80000000u) != 0;
    const uint64_t descBlocks = std::min<uint64_t>(base.descBlocks & 0x7fffffffu,
                                                   kMaxDescriptorBlocks);
    if (tree) warnings.push_back("the checkpoint descriptor area is a tree, which is not read; "
                                 "the superblock in block 0 is used");
    for (uint64_t i = 0; !tree && i < descBlocks; ++i) {
        const uint64_t where = base.descBase + i;
        // Blocks of the area that lie past the container's end stop the scan.
        if (where >= base.blockCount) break;
        auto block = readBlock(*source, blockBytes, where);
        if (!block) continue;
        const ObjectHeader header = decodeObjectHeader(block.value());
        // Only blocks typed as container superblocks count; other blocks in the area, such as
        // checkpoint maps, are skipped. A superblock with a bad checksum, a failed decode or a
        // different block size records its xid as damaged.
        if (header.kind() != kTypeContainer) continue;
        auto decoded = decodeContainerSuperblock(block.value());
        if (!checksumOk(block.value()) || !decoded || decoded.value().blockBytes != blockBytes) {
            damagedNewer = std::max(damagedNewer, header.xid);
            continue;
        }
        candidates.push_back({std::move(decoded.value()), where});
    }
    // Block 0 is a copy the descriptor area outranks: it is read only when the area holds
    // no sound superblock at all.
    if (block0Sound && candidates.empty()) candidates.push_back({base, 0});
    // Candidates are sorted newest xid first, and the sort is stable, so equal xids keep the order
    // of the area.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.superblock.header.xid > b.superblock.header.xid;
    });
    if (candidates.empty())
        return corruptError("no container superblock with a sound checksum");

    // The newest whose object map reads soundly.
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Each failure here records the candidate's xid as damaged: an unreadable object map
        // block, a bad checksum, or a tree that cannot be read. A later success then warns about
        // the damage.
        const ContainerSuperblock& sb = candidates[i].superblock;
        auto omap = readBlock(*source, blockBytes, sb.omapOid);
        if (!omap || !checksumOk(omap.value()) || !decodeObjectMap(omap.value())) {
            damagedNewer = std::max(damagedNewer, sb.header.xid);
            continue;
        }
        // The container is filled in before ObjectMap::load, because load reads its blocks through
        // the container.
        Container container;
        container.source_ = source;
        container.superblock_ = sb;
        // The object map's tree must read too, or an older checkpoint is tried.
        std::vector<std::string> mapWarnings;
        auto map = ObjectMap::load(container, sb.omapOid, mapWarnings);
        if (!map) {
            damagedNewer = std::max(damagedNewer, sb.header.xid);
            continue;
        }
        container.objectMap_ = std::make_shared<const ObjectMap>(std::move(map.value()));
        for (std::string& warning : mapWarnings) warnings.push_back(std::move(warning));
        // The warning appears only when something newer than the chosen checkpoint was damaged.
        // For example, damaged xid 120 and chosen xid 118 give "transaction 120 … at transaction
        // 118".
        if (damagedNewer > sb.header.xid)
            warnings.push_back("the newest checkpoint (transaction " +
                               std::to_string(damagedNewer) +
                               ") is damaged; the container is read as it was at transaction " +
                               std::to_string(sb.header.xid));
        const auto bytes = checkedMul(sb.blockCount, uint64_t{blockBytes});
        // A claim of more blocks than the source holds only warns; the container still opens.
        if (!bytes || *bytes > container.source_->size())
            warnings.push_back("the container claims " + std::to_string(sb.blockCount) +
                               " blocks, more than its " +
                               std::to_string(container.source_->size()) + " bytes hold");
        return container;
    }
    return corruptError("no checkpoint of the container has a readable object map");
}

Result<std::vector<uint8_t>> Container::readObject(uint64_t paddr, const char* what) const {
    // Block 0 is refused, as are addresses at or past blockCount.
    if (paddr == 0 || paddr >= blockCount())
        return corruptError(std::string(what) + ": block " + std::to_string(paddr) +
                            " lies outside the container");
    auto block = readBlock(*source_, blockBytes(), paddr);
    if (!block)
        return Error{block.error().kind, std::string(what) + ": " + block.error().message};
    // Every object read checks the checksum, and a mismatch is an error, not a warning.
    if (!checksumOk(block.value()))
        return corruptError(std::string(what) + " at block " + std::to_string(paddr) +
                            ": checksum does not match");
    return block;
}

Status Container::readBytes(uint64_t offset, std::span<uint8_t> out) const {
    return source_->readAt(offset, out);
}

// Searches the checkpoint map blocks of the current checkpoint for oid, and gives the physical
// block that the map records for it.
std::optional<uint64_t> Container::ephemeralAddress(uint64_t oid) const {
    const ContainerSuperblock& sb = superblock_;
    const uint64_t area = sb.descBlocks & 0x7fffffffu;
    // An area of 0 would make the modulo below undefined, and a length longer than the area would
    // visit blocks twice.
    if (area == 0 || area > kMaxDescriptorBlocks || sb.descLength > area) return std::nullopt;
    // The checkpoint's blocks: its maps, then its superblock, from descIndex round the area.
    for (uint32_t i = 0; i < sb.descLength; ++i) {
        // The checkpoint wraps round the area. For example, with area 8, descIndex 6 and
        // descLength 3, it reads blocks descBase+6, descBase+7 and descBase+0.
        const uint64_t where = sb.descBase + (sb.descIndex + i) % area;
        auto block = readObject(where, "checkpoint map");
        // Blocks that fail to read or are not checkpoint maps are skipped, not treated as fatal.
        if (!block || decodeObjectHeader(block.value()).kind() != kTypeCheckpointMap) continue;
        ByteReader reader(block.value());
        reader.seek(36);
        const uint32_t count = reader.le32();
        // The count is bounded by the 40-byte entries that fit after the 40-byte header; a
        // 4096-byte block holds at most 101.
        if (count > (block.value().size() - 40) / 40) continue;
        for (uint32_t m = 0; m < count; ++m) {
            // Within each 40-byte entry, the oid to match is at offset 24 and the physical address
            // follows it.
            reader.seek(40 + size_t{m} * 40 + 24);
            const uint64_t mapped = reader.le64();
            const uint64_t paddr = reader.le64();
            if (reader.ok() && mapped == oid) return paddr;
        }
    }
    return std::nullopt;
}

Result<std::vector<Container::BlockRange>> Container::freeBlocks() const {
    const auto where = ephemeralAddress(superblock_.spacemanOid);
    if (!where) return corruptError("the checkpoint does not map its space manager");
    auto block = readObject(*where, "space manager");
    if (!block) return block.error();
    const std::vector<uint8_t>& sm = block.value();
    ByteReader reader(sm);
    reader.seek(36);
    const uint32_t blocksPerChunk = reader.le32();
    const uint32_t chunksPerCib = reader.le32();
    reader.skip(4);
    // The main device only: a Fusion drive's second tier is not read.
    const uint64_t deviceBlocks = reader.le64();
    reader.skip(8);
    const uint32_t cibCount = reader.le32();
    const uint32_t cabCount = reader.le32();
    reader.skip(8);
    const uint32_t addressOffset = reader.le32();
    // One bitmap block holds blockBytes × 8 bits, so a chunk must hold exactly that many blocks.
    // For example, 4096-byte blocks give 32768 blocks per chunk.
    if (!reader.ok() || blocksPerChunk != blockBytes() * 8 || chunksPerCib == 0)
        return corruptError("space manager: chunk sizes out of range");
    // A nonzero count of chunk-info address blocks adds a level of indirection that is not read,
    // so it is reported as unsupported.
    if (cabCount != 0) return unsupportedError("space manager: chunk-info address blocks");
    // The addresses of the chunk-info blocks are 8 bytes each, starting at addressOffset, and must
    // all lie inside the space manager block.
    if (deviceBlocks > blockCount() || cibCount > blockCount() / blocksPerChunk + 1 ||
        addressOffset > sm.size() || uint64_t{cibCount} * 8 > sm.size() - addressOffset)
        return corruptError("space manager: counts past the container");
    std::vector<BlockRange> free;
    // One bitmap buffer is reused for every chunk.
    std::vector<uint8_t> bitmap(blockBytes());
    for (uint32_t c = 0; c < cibCount; ++c) {
        ByteReader addresses(sm);
        addresses.seek(addressOffset + size_t{c} * 8);
        auto cib = readObject(addresses.le64(), "chunk-info block");
        if (!cib) return cib.error();
        ByteReader info(cib.value());
        info.seek(36);
        const uint32_t chunks = info.le32();
        // Chunk entries are 32 bytes each, after a 40-byte header, and their number may not exceed
        // chunksPerCib.
        if (chunks > chunksPerCib || chunks > (cib.value().size() - 40) / 32)
            return corruptError("chunk-info block: " + std::to_string(chunks) + " chunks");
        for (uint32_t k = 0; k < chunks; ++k) {
            info.seek(40 + size_t{k} * 32 + 8);
            const uint64_t first = info.le64();
            const uint32_t count = info.le32();
            const uint32_t freeCount = info.le32();
            const uint64_t bitmapAt = info.le64();
            // Chunks that claim more blocks than one bitmap covers, or that start past the device,
            // are skipped. The last chunk is clipped at deviceBlocks; for example, first 98304,
            // count 32768 and deviceBlocks 100000 give 1696 blocks.
            if (count > blocksPerChunk || first >= deviceBlocks) continue;
            const uint64_t blocks = std::min<uint64_t>(count, deviceBlocks - first);
            // No bitmap: nothing of the chunk was ever allocated, which its free count must
            // say too; otherwise the chunk's blocks count as in use.
            if (bitmapAt == 0) {
                if (freeCount == count) free.push_back({first, blocks});
                continue;
            }
            auto offset = checkedMul(bitmapAt, uint64_t{blockBytes()});
            if (bitmapAt >= blockCount() || !offset || !source_->readAt(*offset, bitmap))
                return corruptError("space manager: bitmap at block " + std::to_string(bitmapAt) +
                                    " unreadable");
            for (uint64_t b = 0; b < blocks; ++b) {
                // A set bit means the block is in use, with the least significant bit of each byte
                // first; a clear bit is a free block.
                if ((bitmap[b / 8] >> (b % 8)) & 1) continue;
                // A free block that follows the last run extends it, even across a chunk boundary;
                // any other starts a new run.
                if (!free.empty() && free.back().first + free.back().count == first + b)
                    ++free.back().count;
                else
                    free.push_back({first + b, 1});
            }
        }
    }
    // Runs are sorted by their first block, whatever order the chunk-info blocks list chunks in.
    // Runs that meet only after the sort stay separate.
    std::sort(free.begin(), free.end(),
              [](const BlockRange& a, const BlockRange& b) { return a.first < b.first; });
    return free;
}

Result<ObjectMap> ObjectMap::load(const Container& container, uint64_t omapPaddr,
                                  std::vector<std::string>& warnings) {
    auto block = container.readObject(omapPaddr, "object map");
    if (!block) return block.error();
    auto info = decodeObjectMap(block.value());
    if (!info) return info.error();
    ObjectMap map;
    map.info_ = info.value();
    TreeWalkState state;
    bool sorted = true;
    // With no object map and xid 0, the object map's own tree nodes are addressed physically.
    Status walked = walkTree(container, map.info_.treeOid, nullptr, 0, state,
                             [&](const NodeRecord& record) {
                                 // Records whose key or value is shorter than 16 bytes are
                                 // skipped. The key holds the oid then the xid; the value holds
                                 // the flags, 4 skipped bytes, then the physical address.
                                 if (record.key.size() < 16 || record.value.size() < 16)
                                     return true;
                                 ByteReader key(record.key);
                                 ByteReader value(record.value);
                                 OmapEntry entry;
                                 entry.oid = key.le64();
                                 entry.xid = key.le64();
                                 entry.flags = value.le32();
                                 value.skip(4);
                                 entry.paddr = value.le64();
                                 // Order is tracked as the records are read, and the vector is
                                 // sorted only when an entry is out of order or repeats an (oid,
                                 // xid) pair.
                                 if (!map.entries_.empty()) {
                                     const OmapEntry& last = map.entries_.back();
                                     if (last.oid > entry.oid ||
                                         (last.oid == entry.oid && last.xid >= entry.xid))
                                         sorted = false;
                                 }
                                 map.entries_.push_back(entry);
                                 return true;
                             });
    // Only a failure at the root fails the load. Damage in subtrees reaches the caller as
    // warnings.
    if (!walked) return Error{walked.error().kind, "object map: " + walked.error().message};
    for (std::string& problem : state.problems) warnings.push_back("object map: " + problem);
    if (!sorted)
        std::sort(map.entries_.begin(), map.entries_.end(), [](const auto& a, const auto& b) {
            return a.oid != b.oid ? a.oid < b.oid : a.xid < b.xid;
        });
    return map;
}

std::optional<OmapEntry> ObjectMap::lookup(uint64_t oid, uint64_t maxXid) const {
    // The first entry past (oid, maxXid), then one step back.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), std::pair{oid, maxXid},
                               [](const std::pair<uint64_t, uint64_t>& target, const OmapEntry& e) {
                                   return target.first != e.oid ? target.first < e.oid
                                                                : target.second < e.xid;
                               });
    if (it == entries_.begin()) return std::nullopt;
    --it;
    if (it->oid != oid || (it->flags & kOmapDeleted) != 0) return std::nullopt;
    return *it;
}

void TreeWalkState::problem(std::string text) {
    // At most 100 problems are kept as text; the rest are only counted.
    if (problems.size() < 100)
        problems.push_back(std::move(text));
    else
        ++moreProblems;
}

namespace {

struct Walker {
    const Container& container;
    const ObjectMap* omap;
    uint64_t xid;
    TreeWalkState& state;
    const std::function<bool(const NodeRecord&)>& onRecord;
    // Starts empty; the root's tree footer is stored here and passed when decoding every node
    // below it.
    std::optional<TreeInfo> sizes;

    std::optional<uint64_t> resolve(uint64_t oid) {
        if (omap == nullptr) return oid;
        auto found = omap->lookup(oid, xid);
        if (!found) return std::nullopt;
        return found->paddr;
    }

    // False once onRecord asked to stop.
    Result<bool> visit(uint64_t oid, int expectedLevel, bool isRoot) {
        // A maxNodes of 0 means the bound is blockCount. Every node read during the whole walk
        // counts against it.
        const uint64_t limit = state.maxNodes != 0 ? state.maxNodes : container.blockCount();
        if (state.nodesRead >= limit)
            return corruptError("the tree has more nodes than the container has blocks");
        const auto paddr = resolve(oid);
        if (!paddr)
            return corruptError("node " + std::to_string(oid) + " is not in the object map");
        // Nodes are tracked by physical address, so a node reached twice, as in a loop, is an
        // error.
        if (!state.visited.insert(*paddr).second)
            return corruptError("node at block " + std::to_string(*paddr) + " is met twice");
        ++state.nodesRead;
        auto block = container.readObject(*paddr, "B-tree node");
        if (!block) return block.error();
        auto node = decodeBTreeNode(block.value(), sizes);
        if (!node)
            return corruptError(node.error().message + " (block " + std::to_string(*paddr) + ")");
        // The root's level is not checked, since expectedLevel is -1 there; each child must be
        // exactly one level below its parent.
        if (isRoot) {
            if (!node.value().info) return corruptError("the tree's root has no tree footer");
            sizes = node.value().info;
        } else if (node.value().level != expectedLevel) {
            return corruptError("node at block " + std::to_string(*paddr) + " has level " +
                                std::to_string(node.value().level) + " where " +
                                std::to_string(expectedLevel) + " was expected");
        }
        if (node.value().leaf()) {
            for (const NodeRecord& record : node.value().records)
                if (!onRecord(record)) return false;
            return true;
        }
        for (const NodeRecord& record : node.value().records) {
            const auto child = childOid(record);
            if (!child) {
                state.problem("an index record without a child id (block " +
                              std::to_string(*paddr) + ")");
                continue;
            }
            // A child that fails becomes a problem, and its siblings are still walked. A false
            // from onRecord stops the whole walk.
            auto went = visit(*child, node.value().level - 1, false);
            if (!went) {
                state.problem(went.error().message);
                continue;
            }
            if (!went.value()) return false;
        }
        return true;
    }
};

}  // namespace

Status walkTree(const Container& container, uint64_t rootOid, const ObjectMap* omap,
                uint64_t xid, TreeWalkState& state,
                const std::function<bool(const NodeRecord&)>& onRecord) {
    Walker walker{container, omap, xid, state, onRecord, std::nullopt};
    auto walked = walker.visit(rootOid, -1, true);
    if (!walked) return walked.error();
    return {};
}

std::vector<VolumeSlot> listVolumes(const Container& container, const ObjectMap& containerMap) {
    std::vector<VolumeSlot> slots;
    const auto& oids = container.superblock().volumeOids;
    for (size_t i = 0; i < oids.size(); ++i) {
        // A zero oid is an empty slot and is skipped. The index is kept, so the slot numbers match
        // positions in the superblock.
        if (oids[i] == 0) continue;
        VolumeSlot slot;
        slot.slot = i;
        slot.oid = oids[i];
        // The lookup uses the container's xid, so it gives the volume superblock of the chosen
        // checkpoint.
        const auto found = containerMap.lookup(oids[i], container.xid());
        if (!found) {
            slot.problem = "volume " + std::to_string(oids[i]) + " is not in the object map";
        } else {
            slot.paddr = found->paddr;
            auto block = container.readObject(found->paddr, "volume superblock");
            // A failed read and a failed decode both become the slot's problem text, and the slot
            // is still listed.
            auto decoded = block ? decodeVolumeSuperblock(block.value())
                                 : Result<VolumeSuperblock>(block.error());
            if (decoded)
                slot.superblock = std::move(decoded.value());
            else
                slot.problem = decoded.error().message;
        }
        slots.push_back(std::move(slot));
    }
    return slots;
}

}  // namespace prendle::apfs
