// Reading HFS+ metadata: forks through their extents and the extents-overflow file, the
// B-trees node by node, the catalog's leaf records (live, in node slack and, in the deep
// mode, wherever a scan of the volume finds a leaf) and the decmpfs attributes.
#include <algorithm>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "fs/hfsplus/hfsp.h"

using namespace prendle;
using namespace prendle::hfs_format;
using prendle::fs::EntryId;
using prendle::fs::ParseSummary;

namespace {

constexpr size_t kScanChunkBytes = size_t{4} << 20;
// Inline attributes are bounded by the attribute tree's node size.
constexpr size_t kMaxAttributeBytes = kMaxNodeBytes;

bool decmpfsName(const std::vector<uint16_t>& name) {
    // The bytes of the attribute name the decmpfs records carry; only its characters are compared,
    // without the terminating NUL.
    static constexpr char kName[] = "com.apple.decmpfs";
    if (name.size() != sizeof kName - 1) return false;
    // Each UTF-16 code unit of the on-disk name must equal the matching ASCII byte, so a name that
    // differs only in case or uses any non-ASCII unit fails.
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] != static_cast<uint8_t>(kName[i])) return false;
    return true;
}

}  // namespace

// --- reading forks -------------------------------------------------------------------

bool HFSP::readFork(const std::vector<HfsExtent>& extents, uint64_t offset,
                    std::span<uint8_t> out) const {
    // The buffer is zeroed first, so any range no extent covers, past the volume or unreadable
    // comes back as zeros even when false is returned.
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (blockSize == 0) return false;
    // Blocks at or past this count lie beyond the volume's end; an extent reaching there is read
    // only up to it.
    const uint64_t limitBlocks = volumeBytes() / blockSize;
    uint64_t covered = 0;
    // Running count of fork blocks before the current extent, which turns each extent into a byte
    // range of the fork; e.g. with 4096-byte blocks and extents of 2 and 1 blocks, the second
    // covers fork bytes 8192..12288.
    uint64_t forkBlock = 0;
    const uint64_t end = offset + out.size();
    bool ok = true;
    for (const HfsExtent& extent : extents) {
        const uint64_t extentStart = forkBlock * blockSize;
        const uint64_t extentEnd = (forkBlock + extent.blockCount) * blockSize;
        forkBlock += extent.blockCount;
        // Extents wholly before the requested range are passed over; since extents are in fork
        // order, the first one starting at or past its end ends the walk.
        if (extentEnd <= offset) continue;
        if (extentStart >= end) break;
        const uint64_t from = std::max(offset, extentStart);
        const uint64_t to = std::min(end, extentEnd);
        // Counts bytes the extents map, whether or not they could be read, so a range that runs
        // past the last extent is told apart from a read failure at the return.
        covered += to - from;
        // The part of an extent past the volume's end is damage: its bytes stay zero.
        const uint64_t startBlock = extent.startBlock;
        const uint64_t insideBlocks =
            startBlock >= limitBlocks
                ? 0
                : std::min<uint64_t>(extent.blockCount, limitBlocks - startBlock);
        // Worked example: blockSize 4096, limitBlocks 1000, an extent at block 998 of 4 blocks has
        // only 2 inside, so with from 0 and to 16384 the read stops at 8192 and ok turns false.
        const uint64_t readTo = std::min(to, extentStart + insideBlocks * blockSize);
        if (readTo < to) ok = false;
        if (from >= readTo) continue;
        // The fork byte's position inside the extent is added to the extent's first volume byte;
        // e.g. extent at block 50, fork range starting 8192 into a fork whose extent begins there,
        // reads volume byte 204800.
        const uint64_t volumeAt = startBlock * blockSize + (from - extentStart);
        if (!volumeView().readAt(volumeAt, out.subspan(from - offset, readTo - from))) {
            // A failed read may have left partial bytes in the span; they are cleared so the
            // caller sees zeros, never stale data.
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(from - offset),
                      out.begin() + static_cast<std::ptrdiff_t>(readTo - offset), uint8_t{0});
            ok = false;
        }
    }
    // True only when every extent piece was read and the extents together covered all of the
    // requested bytes.
    return ok && covered == out.size();
}

// Maps a fork byte offset to its volume byte offset by walking the extents in fork order; an
// offset past the last extent yields no value, and the volume's size is not checked.
std::optional<uint64_t> HFSP::forkOffsetToVolume(const std::vector<HfsExtent>& extents,
                                                 uint64_t offset) const {
    uint64_t forkBlock = 0;
    for (const HfsExtent& extent : extents) {
        const uint64_t extentStart = forkBlock * blockSize;
        forkBlock += extent.blockCount;
        if (offset < forkBlock * blockSize)
            return uint64_t{extent.startBlock} * blockSize + (offset - extentStart);
    }
    return std::nullopt;
}

HFSP::ResolvedFork HFSP::resolveFork(uint32_t fileId, uint8_t forkType,
                                     const ForkData& fork) const {
    // problem stays empty when the extents reach the fork's block count without being cut; callers
    // test that string to decide whether to warn.
    ResolvedFork resolved;
    // A fork's blocks are the volume's own: it never holds more than the volume does, so
    // its extents are cut there (which also keeps every fork offset within 64 bits).
    const uint64_t volumeBlocks = blockSize == 0 ? 0 : volumeBytes() / blockSize;
    uint64_t known = 0;
    bool ended = false;
    bool cut = false;
    // Adds one descriptor, shortening it so the running total never passes the volume's block
    // count; once shortened, cut stops every later descriptor.
    auto add = [&](HfsExtent extent) {
        if (known + extent.blockCount > volumeBlocks) {
            extent.blockCount = static_cast<uint32_t>(volumeBlocks - known);
            cut = true;
        }
        if (extent.blockCount != 0) resolved.extents.push_back(extent);
        known += extent.blockCount;
    };
    // The eight descriptors of the fork record are read first; the overflow file is consulted only
    // if they end without an empty one or a cut.
    for (const HfsExtent& extent : fork.extents) {
        // The record's list ends at its first empty descriptor.
        if (extent.blockCount == 0 || cut) {
            ended = true;
            break;
        }
        add(extent);
    }
    // Each further record is found by the fork block it starts at; a record that adds no
    // blocks ends the lookup, so a damaged file cannot make it loop.
    size_t lookups = 0;
    // Overflow records are keyed by a 32-bit start block, so a total past UINT32_MAX cannot be
    // looked up; the lookup count is bounded by the map's size.
    while (!ended && !cut && known < fork.totalBlocks && known <= UINT32_MAX) {
        if (++lookups > overflowMap.size()) break;
        // The key is the file, the fork type and the fork block the record starts at, which is
        // exactly the number of blocks found so far; e.g. eight descriptors totalling 120 blocks
        // make the next key start block 120.
        auto found = overflowMap.find({fileId, forkType, static_cast<uint32_t>(known)});
        if (found == overflowMap.end()) break;
        const uint64_t before = known;
        for (const HfsExtent& extent : found->second.extents) {
            if (extent.blockCount == 0 || cut) break;
            add(extent);
        }
        // A record whose descriptors are all empty (or are all cut away) adds nothing; without
        // this break the same key would be found again.
        if (known == before) break;
    }
    const std::string whichFork = "file " + std::to_string(fileId) + " (" +
                                  (forkType == kDataFork ? "data" : "resource") + " fork)";
    // A cut is reported over a shortfall: both can hold, but the cut explains the missing blocks.
    if (cut)
        resolved.problem = whichFork + ": its extents hold more blocks than the volume's " +
                           std::to_string(volumeBlocks) + "; cut at the volume's size";
    else if (known < fork.totalBlocks)
        resolved.problem = whichFork + ": " + std::to_string(known) + " of " +
                           std::to_string(fork.totalBlocks) +
                           " blocks found; extents-overflow record for block " +
                           std::to_string(known) + " missing";
    // Extents are returned even when problem is set, so callers can read what was found.
    return resolved;
}

// --- B-trees -------------------------------------------------------------------------

Result<HFSP::BTreeFile> HFSP::openBTree(const ForkData& fork, uint32_t fileId,
                                        const char* what) const {
    // openBTree ignores resolved.problem; callers that want that warning resolve the fork again
    // themselves.
    BTreeFile tree;
    ResolvedFork resolved = resolveFork(fileId, kDataFork, fork);
    tree.extents = std::move(resolved.extents);
    tree.logicalSize = fork.logicalSize;
    if (tree.extents.empty()) return corruptError(std::string(what) + " file has no extents");
    // The node size is not known until the header is decoded, so only the smallest node size is
    // read to find it.
    std::vector<uint8_t> first(kMinNodeBytes);
    if (!readFork(tree.extents, 0, first))
        return ioError(std::string(what) + " header node unreadable");
    auto header = decodeBTreeHeader(first);
    if (!header) return corruptError(std::string(what) + " " + header.error().message);
    tree.header = header.value();
    // Nodes beyond what the extents, the fork's size and the volume hold cannot be read:
    // a count past them would walk (and map) nodes that are not there.
    uint64_t extentBytes = 0;
    // Only descriptors kept by resolveFork are counted, so blocks cut at the volume's end add
    // nothing here.
    for (const HfsExtent& extent : tree.extents) extentBytes += extent.blockCount * blockSize;
    // Worked example: 10 extent blocks of 4096 bytes (40960), logical size 32768, node size 8192:
    // 32768 / 8192 gives 4 nodes available, and a header claiming 6 is clipped to 4.
    const uint64_t available =
        std::min({extentBytes, fork.logicalSize, volumeBytes()}) / tree.header.nodeSize;
    if (tree.header.totalNodes > available) {
        tree.clipped = std::string(what) + " header counts " +
                       std::to_string(tree.header.totalNodes) + " nodes; " +
                       std::to_string(available) +
                       " fit in its extents, its size and the volume, and only they are read";
        tree.header.totalNodes = static_cast<uint32_t>(available);
    }
    // Zero nodes means the fork is smaller than one node, or the header said so; nothing could be
    // walked.
    if (tree.header.totalNodes == 0)
        return corruptError(std::string(what) + " file of " + std::to_string(fork.logicalSize) +
                            " bytes holds no whole node");

    // The header node's third record is the node map; later map nodes follow its fLink.
    tree.inUse.assign(tree.header.totalNodes, true);
    std::vector<uint8_t> node(tree.header.nodeSize);
    (void)readFork(tree.extents, 0, node);
    uint64_t mapped = 0;
    uint64_t nodeNumber = 0;
    std::unordered_set<uint64_t> visited;
    for (int guard = 0; guard < 1024; ++guard) {
        const NodeDescriptor descriptor = decodeNodeDescriptor(node);
        const auto spans = recordSpans(node, descriptor.numRecords);
        // In the header node the map is record 2 (after the header and user-data records); in
        // every later map node it is record 0.
        const size_t mapIndex = nodeNumber == 0 ? 2 : 0;
        if (spans.size() <= mapIndex) break;
        const RecordSpan map = spans[mapIndex];
        // Map bits are taken most significant first: bit 7 of the first map byte is node 0, bit 6
        // node 1, and so on, stopping once every node has a bit.
        for (uint32_t i = 0; i < map.length && mapped < tree.inUse.size(); ++i)
            for (int bit = 7; bit >= 0 && mapped < tree.inUse.size(); --bit)
                tree.inUse[mapped++] = (node[map.offset + i] >> bit) & 1;
        nodeNumber = descriptor.fLink;
        // The chain ends on a zero link, a link past the node count, a node already visited or a
        // full map; the visited set and the 1024 guard keep a looping chain finite.
        if (nodeNumber == 0 || nodeNumber >= tree.header.totalNodes ||
            !visited.insert(nodeNumber).second || mapped >= tree.inUse.size())
            break;
        if (!readFork(tree.extents, nodeNumber * tree.header.nodeSize, node)) break;
        // A linked node that is not a map node ends the chain rather than being read as one.
        if (decodeNodeDescriptor(node).kind != kMapNode) break;
    }
    return tree;
}

// Visits every node of the tree in number order, reading several nodes per read, and hands each
// node's bytes and volume offset to onNode; returns false when progress asks to stop.
template <class OnNode>
bool HFSP::walkNodes(const BTreeFile& tree, Progress& progress, OnNode onNode) const {
    const uint64_t nodeSize = tree.header.nodeSize;
    // At least one node per read, even when a node is larger than a read piece.
    const uint64_t perPiece = std::max<uint64_t>(1, kReadPieceBytes / nodeSize);
    std::vector<uint8_t> piece(perPiece * nodeSize);
    progress.progressRange(0, tree.header.totalNodes);
    // Progress is checked once per piece, not per node, so a stop takes effect at the next piece.
    for (uint64_t first = 0; first < tree.header.totalNodes; first += perPiece) {
        if (!progress.checkpoint()) return false;
        progress.progressPos(first);
        const uint64_t count = std::min<uint64_t>(perPiece, tree.header.totalNodes - first);
        std::span<uint8_t> bytes(piece.data(), count * nodeSize);
        // A failed read leaves zeros, never the previous piece's nodes.
        (void)readFork(tree.extents, first * nodeSize, bytes);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t nodeNumber = first + i;
            // A node whose fork offset no extent maps is reported at volume offset 0.
            const uint64_t at = forkOffsetToVolume(tree.extents, nodeNumber * nodeSize).value_or(0);
            onNode(nodeNumber, std::span<const uint8_t>(bytes.subspan(i * nodeSize, nodeSize)), at);
        }
    }
    return true;
}

void HFSP::loadOverflowExtents(ParseSummary& summary, Progress& progress) {
    // The map is cleared before opening the extents tree, so resolveFork for that tree uses only
    // the header's descriptors.
    overflowMap.clear();
    // The extents file cannot overflow into itself: its header's eight extents are all.
    auto tree = openBTree(volumeHeader.extentsFile, kExtentsFileId, "extents-overflow");
    if (!tree) {
        // Damage here must not cost the catalog: go on without further extents.
        if (volumeHeader.extentsFile.totalBlocks != 0)
            summary.warn(tree.error().message + "; going on without extents-overflow records");
        return;
    }
    // extentsNodeSize and overflowTreeLoaded_ are set only once the tree opens; a failure leaves
    // them as they were.
    extentsNodeSize = tree.value().header.nodeSize;
    overflowTreeLoaded_ = true;
    if (!tree.value().clipped.empty()) summary.warn(tree.value().clipped);
    progress.status("Reading the extents-overflow file....");
    if (!walkNodes(tree.value(), progress,
                   [&](uint64_t nodeNumber, std::span<const uint8_t> node, uint64_t at) {
                       const NodeDescriptor descriptor = decodeNodeDescriptor(node);
                       // Only leaf nodes the node map marks in use contribute records; index nodes
                       // and freed leaves are skipped.
                       if (descriptor.kind != kLeafNode || !tree.value().inUse[nodeNumber]) return;
                       extentNodes.push_back({nodeNumber, at, descriptor.kind, descriptor.height,
                                              descriptor.numRecords, true});
                       for (const RecordSpan& span : recordSpans(node, descriptor.numRecords)) {
                           auto record =
                               decodeExtentsRecord(node.subspan(span.offset, span.length));
                           if (!record) continue;
                           const ExtentsRecord& value = record.value();
                           HfsOverflowRef ref{value.forkType, value.fileId, value.startBlock,
                                              value.extents};
                           // Duplicate keys keep the record found last in node order, since the
                           // assignment overwrites.
                           overflowMap[{value.fileId, value.forkType, value.startBlock}] = ref;
                       }
                   }))
        summary.stopped = true;
}

// --- the catalog ---------------------------------------------------------------------

size_t HFSP::addCatalogRecord(std::span<const uint8_t> record, uint64_t nodeOffset,
                              uint32_t offsetInNode, bool deleted, bool liveNode, bool strict,
                              ParseSummary& summary) {
    // Returns the bytes the record occupies (key plus fixed record size) when it is kept, and 0
    // whenever it is rejected; carveNodeSlack uses that length to step past the record.
    auto key = decodeCatalogKey(record);
    if (!key) {
        if (strict)
            summary.warn("catalog node at byte " + std::to_string(nodeOffset) + ", record at " +
                         std::to_string(offsetInNode) + ": " + key.error().message);
        return 0;
    }
    const CatalogKey& catalogKey = key.value();
    // keyLength excludes its own two-byte field, so the record data begins two bytes past it.
    const size_t dataStart = size_t{catalogKey.keyLength} + 2;
    auto decoded = decodeCatalogRecord(record.subspan(dataStart));
    if (!decoded) {
        // Unsupported record types (such as thread records, if the decoder rejects them that way)
        // are dropped silently even in strict mode; other decode errors warn.
        if (strict && decoded.error().kind != ErrorKind::Unsupported)
            summary.warn("catalog node at byte " + std::to_string(nodeOffset) + ", record at " +
                         std::to_string(offsetInNode) + ": " + decoded.error().message);
        return 0;
    }
    const CatalogRecord& value = decoded.value();
    // Records with an empty name are dropped without a warning.
    if (catalogKey.name.empty()) return 0;
    // CNIDs count up from 16 to nextCatalogID (the root is 2). A record of an in-use node is
    // current whatever its ID: a header left behind by an unreplayed journal or a crash
    // lags the catalog. Elsewhere (node slack, nodes the scan finds) an ID past the count
    // marks bytes that are no record, unless the volume says its IDs wrapped or its header
    // may be stale.
    const bool idsWrapped = (volumeHeader.attributes & kVolumeIdsReused) != 0;
    const bool counted = headerValid && volumeHeader.nextCatalogID > kFirstUserId;
    // Worked example: nextCatalogID 500 on a cleanly unmounted volume without the reuse flag: a
    // slack record with ID 600 is rejected, while the same record in a live node passes because
    // the limit becomes 2^32.
    const uint64_t idLimit = counted && !idsWrapped && cleanlyUnmounted_ && !liveNode
                                 ? volumeHeader.nextCatalogID
                                 : uint64_t{UINT32_MAX} + 1;
    if (value.id < kRootFolderId || value.id >= idLimit) {
        if (strict)
            summary.warn("catalog record \"" + hfsNameToUtf8(catalogKey.name) + "\" has ID " +
                         std::to_string(value.id) + " outside 2.." + std::to_string(idLimit - 1));
        return 0;
    }
    // The fixed record size, not the record span's length, is the amount used; for a folder record
    // key length 16 gives 18 plus kFolderRecordBytes.
    const size_t used =
        dataStart + (value.recordType == kFolderRecord ? kFolderRecordBytes : kFileRecordBytes);
    // Every record is kept here; dropRepeatedIds() keeps the first found for each CNID once
    // the catalog is read (the live tree is read before anything else).
    HfsEntry entry;
    // Kind 1 marks folder records and kind 2 all others the decoder accepts.
    entry.kind = value.recordType == kFolderRecord ? 1 : 2;
    entry.parentId = catalogKey.parentId;
    entry.cnid = value.id;
    entry.name = names_.add(hfsNameToUtf8(catalogKey.name));
    entry.createDate = value.createDate;
    entry.contentModDate = value.contentModDate;
    entry.attributeModDate = value.attributeModDate;
    entry.ownerId = value.ownerId;
    entry.groupId = value.groupId;
    entry.accessDate = value.accessDate;
    entry.fileMode = value.fileMode;
    entry.ownerFlags = value.ownerFlags;
    entry.fileType = value.fileType;
    entry.creator = value.creator;
    entry.special = value.special;
    entry.deleted = deleted;
    if (entry.kind == 2) {
        entry.size = value.dataFork.logicalSize;
        entry.totalBlocks = value.dataFork.totalBlocks;
        // extentsAt is clamped so extentsAt plus up to eight descriptors stays within 32 bits;
        // once the table has grown past that, the equality check below fails and no descriptors
        // are appended for this entry.
        entry.extentsAt = static_cast<uint32_t>(
            std::min<size_t>(dataExtents_.size(), UINT32_MAX - value.dataFork.extents.size()));
        if (dataExtents_.size() == entry.extentsAt)
            for (const HfsExtent& extent : value.dataFork.extents)
                if (extent.blockCount != 0) {
                    dataExtents_.push_back(extent);
                    ++entry.extentCount;
                }
        // A resource fork gets an index into resourceForks_ only when it has a size or blocks.
        if (value.resourceFork.logicalSize != 0 || value.resourceFork.totalBlocks != 0) {
            entry.resourceFork = static_cast<fs::Index>(resourceForks_.size());
            resourceForks_.push_back(value.resourceFork);
        }
    }
    // pastNext marks a live record whose ID is at or past the header's next ID; such a record was
    // accepted because live nodes use the wide limit.
    entry.pastNext = liveNode && counted && !idsWrapped && value.id >= volumeHeader.nextCatalogID;
    entries_.push_back(entry);
    return used;
}

// Scans the unused bytes between from and to for catalog records, adding each as deleted, not live
// and not strict, so rejects never warn.
void HFSP::carveNodeSlack(std::span<const uint8_t> node, uint32_t from, uint32_t to,
                          uint64_t nodeOffset, ParseSummary& summary) {
    // A record removed from a leaf leaves its bytes behind the live ones until they are
    // overwritten. Keys start at even offsets; a leaf key is exactly 6 + 2 x name bytes.
    uint32_t at = from + (from & 1);
    // Eight bytes are needed for key length, parent ID and name length before the shape test.
    while (at + 8 < to) {
        ByteReader reader(node.subspan(at, to - at));
        const uint16_t keyLength = reader.be16();
        reader.skip(4);
        const uint16_t nameLength = reader.be16();
        // Worked example: a name of 5 UTF-16 units needs keyLength 16; any other pair is taken as
        // no record and the scan moves on by two bytes.
        if (nameLength >= 1 && nameLength <= 255 && keyLength == 6 + 2 * nameLength) {
            const size_t used = addCatalogRecord(node.subspan(at, to - at), nodeOffset, at, true,
                                                 false, false, summary);
            if (used > 0) {
                // A kept record is skipped whole, rounded up to an even length so the next
                // candidate key stays on an even offset.
                at += static_cast<uint32_t>(used + (used & 1));
                continue;
            }
        }
        at += 2;
    }
}

void HFSP::parseLeafNode(std::span<const uint8_t> node, const HfsNodeRef& ref, bool deleted,
                         bool carveSlack, ParseSummary& summary) {
    uint32_t freeSpace = 0;
    // freeSpace receives the node's free-space offset from the end of the offset table.
    const auto spans = recordSpans(node, ref.numRecords, &freeSpace);
    for (const RecordSpan& span : spans)
        (void)addCatalogRecord(node.subspan(span.offset, span.length), ref.volumeOffset,
                               span.offset, deleted, ref.live, !deleted, summary);
    if (carveSlack) {
        // The offset table holds numRecords + 1 two-byte entries at the node's end; e.g. a
        // 4096-byte node with 10 records has its table from byte 4074. The count is clamped so a
        // huge numRecords cannot push the start below the descriptor.
        const size_t tableStart =
            node.size() - 2 * (std::min<size_t>(ref.numRecords, (node.size() - 16) / 2) + 1);
        // Slack starts at whichever is later, the free-space offset or the end of the last record,
        // so live bytes are never re-carved.
        uint32_t slackFrom = freeSpace;
        for (const RecordSpan& span : spans)
            slackFrom = std::max(slackFrom, span.offset + span.length);
        if (slackFrom < tableStart)
            carveNodeSlack(node, slackFrom, static_cast<uint32_t>(tableStart), ref.volumeOffset,
                           summary);
    }
}

bool HFSP::scanCatalogNodes(ParseSummary& summary, Progress& progress) {
    // Returns false only when the catalog tree cannot be opened; a stop from progress is reported
    // through summary.stopped instead.
    auto tree = openBTree(volumeHeader.catalogFile, kCatalogFileId, "catalog");
    if (!tree) {
        summary.warn(tree.error().message);
        return false;
    }
    const BTreeFile& catalog = tree.value();
    catalogNodeSize = catalog.header.nodeSize;
    if (!catalog.clipped.empty()) summary.warn(catalog.clipped);
    // openBTree drops the fork's problem string, so the fork is resolved again here only to warn
    // about it.
    const ResolvedFork resolved = resolveFork(kCatalogFileId, kDataFork, volumeHeader.catalogFile);
    if (!resolved.problem.empty()) summary.warn("catalog " + resolved.problem);
    progress.status("Reading the catalog....");
    std::vector<std::pair<std::vector<uint8_t>, HfsNodeRef>> staleNodes;
    const bool complete = walkNodes(
        catalog, progress, [&](uint64_t nodeNumber, std::span<const uint8_t> node, uint64_t at) {
            const NodeDescriptor descriptor = decodeNodeDescriptor(node);
            // Empty leaves and all non-leaf nodes are not listed.
            if (descriptor.kind != kLeafNode || descriptor.numRecords == 0) return;
            HfsNodeRef ref{nodeNumber,
                           at,
                           descriptor.kind,
                           descriptor.height,
                           descriptor.numRecords,
                           catalog.inUse[nodeNumber]};
            // Leaves freed in the node map are listed too, with live false, but their records are
            // not parsed here.
            catalogNodes.push_back(ref);
            if (!ref.live) return;
            // liveNodeOffsets_ lets the deep scan recognise these nodes by volume offset and not
            // parse them a second time.
            liveNodeOffsets_.insert(at);
            parseLeafNode(node, ref, false, false, summary);
        });
    summary.stopped = summary.stopped || !complete;
    return true;
}

// Decides which B-tree a found leaf belongs to from its first record alone, trying catalog, then
// extents, then attributes; the first decoder that accepts it with a plausible type wins.
HFSP::LeafKind HFSP::classifyLeaf(std::span<const uint8_t> node, RecordSpan span) {
    const auto first = node.subspan(span.offset, span.length);
    if (auto key = decodeCatalogKey(first)) {
        ByteReader reader(first);
        reader.seek(size_t{key.value().keyLength} + 2);
        const uint16_t recordType = reader.be16();
        // reader.ok() rejects a key whose length runs past the record, where no type could be
        // read.
        if (reader.ok() && recordType >= kFolderRecord && recordType <= kFileThreadRecord)
            return LeafKind::Catalog;
    }
    if (auto extents = decodeExtentsRecord(first))
        if (extents.value().forkType == kDataFork || extents.value().forkType == kResourceFork)
            return LeafKind::Extents;
    if (auto attribute = decodeAttributeRecord(first)) {
        const uint32_t type = attribute.value().recordType;
        // Only the three attribute record type values listed here are accepted.
        if (type == 0x10 || type == 0x20 || type == 0x30) return LeafKind::Attributes;
    }
    return LeafKind::None;
}

// Keeps what a found non-catalog leaf holds: extents records go to scannedOverflow_ and decmpfs
// inline attributes go to scannedCompression_.
void HFSP::collectScannedLeaf(std::span<const uint8_t> node, const std::vector<RecordSpan>& spans,
                              LeafKind kind) {
    for (const RecordSpan& span : spans) {
        const auto bytes = node.subspan(span.offset, span.length);
        if (kind == LeafKind::Extents) {
            auto record = decodeExtentsRecord(bytes);
            if (!record) continue;
            const ExtentsRecord& value = record.value();
            // Every extents record is appended, so repeats from several copies of a node all
            // remain.
            scannedOverflow_.push_back(
                {value.forkType, value.fileId, value.startBlock, value.extents});
        } else {
            auto record = decodeAttributeRecord(bytes);
            // Only inline-data attributes named for decmpfs and no larger than an attribute node
            // can hold are kept.
            if (!record || record.value().recordType != kAttributeInlineData ||
                !decmpfsName(record.value().name) ||
                record.value().inlineData.size() > kMaxAttributeBytes)
                continue;
            const auto data = record.value().inlineData;
            scannedCompression_.emplace(record.value().fileId,
                                        std::vector<uint8_t>(data.begin(), data.end()));
        }
    }
}

bool HFSP::deepScanCatalogNodes(ParseSummary& summary, Progress& progress) {
    // deepScan is set before either phase, so it holds even when the slack pass is stopped.
    deepScan = true;
    const bool liveTree = !liveNodeOffsets_.empty();
    // The live tree's nodes again, this time for what is left in their slack.
    if (liveTree) {
        auto tree = openBTree(volumeHeader.catalogFile, kCatalogFileId, "catalog");
        if (tree) {
            progress.status("Reading the slack of catalog nodes....");
            if (!walkNodes(
                    tree.value(), progress,
                    [&](uint64_t, std::span<const uint8_t> node, uint64_t at) {
                        // Only nodes read as live by scanCatalogNodes are carved; freed nodes are
                        // handled by the volume scan below.
                        if (liveNodeOffsets_.count(at) == 0) return;
                        const NodeDescriptor descriptor = decodeNodeDescriptor(node);
                        HfsNodeRef ref{
                            0, at, descriptor.kind, descriptor.height, descriptor.numRecords, true};
                        uint32_t freeSpace = 0;
                        const auto spans = recordSpans(node, ref.numRecords, &freeSpace);
                        uint32_t slackFrom = freeSpace;
                        for (const RecordSpan& span : spans)
                            slackFrom = std::max(slackFrom, span.offset + span.length);
                        // The offset table's start here follows the spans decoded, not the
                        // descriptor's record count.
                        const size_t tableStart = node.size() - 2 * (spans.size() + 1);
                        if (slackFrom < tableStart)
                            carveNodeSlack(node, slackFrom, static_cast<uint32_t>(tableStart), at,
                                           summary);
                    }))
                summary.stopped = true;
        }
    }
    // A stop during the slack pass skips the volume scan but still counts as success.
    if (summary.stopped) return true;

    // Nodes start on node-size boundaries of the catalog file, whose extents start on
    // blocks: stepping by the smaller of the two finds every one. Without a header the
    // node size is unknown and each power of two is tried at every sector.
    std::vector<uint64_t> nodeSizes;
    // With a known node size only that size is tried; without one, 4096 up to kMaxNodeBytes are
    // tried, then 2048, 1024 and 512, and the first that passes is used.
    if (catalogNodeSize != 0)
        nodeSizes.push_back(catalogNodeSize);
    else
        for (uint64_t size = 4096; size <= kMaxNodeBytes; size *= 2) nodeSizes.push_back(size);
    if (catalogNodeSize == 0)
        nodeSizes.push_back(2048), nodeSizes.push_back(1024), nodeSizes.push_back(512);
    uint64_t step = 512;
    // Worked example: node size 8192 and block size 4096 give a step of 4096; with either unknown
    // every 512-byte sector is tried.
    if (catalogNodeSize != 0 && blockSize != 0) step = std::min(catalogNodeSize, blockSize);
    const uint64_t total = volumeBytes();
    if (total == 0) {
        progress.status("BlockSize not valid .Aborting..");
        return false;
    }
    progress.status("Scanning the volume for catalog nodes....");
    progress.progressRange(0, total / step);
    // The buffer holds a chunk plus one largest node, so a node that starts near a chunk's end is
    // still read whole; only starts inside the chunk are examined.
    std::vector<uint8_t> chunk(kScanChunkBytes + kMaxNodeBytes);
    uint64_t skipUntil = 0;
    for (uint64_t chunkStart = 0; chunkStart < total; chunkStart += kScanChunkBytes) {
        if (!progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        progress.progressPos(chunkStart / step);
        const uint64_t length = std::min<uint64_t>(chunk.size(), total - chunkStart);
        std::span<uint8_t> bytes(chunk.data(), length);
        // A partial read failure still scans the chunk; the unreadable parts are assumed to be
        // zeros, which fail the leaf test.
        if (!volumeView().readAt(chunkStart, bytes))
            summary.warn("volume bytes " + std::to_string(chunkStart) + ".." +
                         std::to_string(chunkStart + length) + " partly unreadable; read as zeros");
        const uint64_t scanEnd = std::min<uint64_t>(kScanChunkBytes, length);
        for (uint64_t at = 0; at < scanEnd; at += step) {
            const uint64_t position = chunkStart + at;
            // Positions inside a node already accepted are not examined again.
            if (position < skipUntil) continue;
            // A leaf of height 1 with at least one record: the cheap test first.
            if (bytes[at + 8] != 0xFF || bytes[at + 9] != 1) continue;
            // The record count is the big-endian 16-bit value at bytes 10 and 11 of the
            // descriptor.
            const uint16_t numRecords = static_cast<uint16_t>(bytes[at + 10] << 8 | bytes[at + 11]);
            if (numRecords == 0) continue;
            for (uint64_t nodeSize : nodeSizes) {
                if (at + nodeSize > length) continue;
                std::span<const uint8_t> node(bytes.data() + at, nodeSize);
                // Record 0 always starts right after the descriptor.
                if (node[nodeSize - 2] != 0 || node[nodeSize - 1] != kNodeDescriptorBytes) continue;
                // The offset table for numRecords + 1 entries plus the descriptor must fit in the
                // node.
                if (2 * (size_t{numRecords} + 1) + kNodeDescriptorBytes > nodeSize) continue;
                // Most candidates fail on their first record: the rest is worked out only
                // for a node that passes.
                const auto first = firstRecordSpan(node, numRecords);
                if (!first) continue;
                const LeafKind kind = classifyLeaf(node, *first);
                if (kind == LeafKind::None) continue;
                const auto spans = recordSpans(node, numRecords);
                // Set for every classified node, including live ones and non-catalog ones, so the
                // following positions inside it are skipped.
                skipUntil = position + nodeSize;
                if (kind != LeafKind::Catalog) {
                    collectScannedLeaf(node, spans, kind);
                    break;
                }
                // Live nodes were parsed by scanCatalogNodes; parsing them again would add their
                // records twice.
                if (liveNodeOffsets_.count(position) != 0) break;
                // Without a header, the node size of the first catalog leaf found is kept in
                // catalogNodeSize; the sizes tried in this scan stay as built above.
                if (catalogNodeSize == 0) catalogNodeSize = nodeSize;
                // Found nodes carry their volume position as node number too, since no tree
                // numbering is known for them.
                HfsNodeRef ref{position, position, kLeafNode, 1, numRecords, false};
                catalogNodes.push_back(ref);
                // Without a live tree nothing tells a stale node from a current one.
                parseLeafNode(node, ref, liveTree, true, summary);
                break;
            }
        }
    }
    return true;
}

void HFSP::loadCompressionHeaders(ParseSummary& summary, Progress& progress) {
    bool anyCompressed = false;
    for (const HfsEntry& entry : entries_)
        if (entry.kind == 2 && (entry.ownerFlags & kOwnerFlagCompressed) != 0) anyCompressed = true;
    if (!anyCompressed || !headerValid || volumeHeader.attributesFile.totalBlocks == 0) return;
    auto tree = openBTree(volumeHeader.attributesFile, kAttributesFileId, "attributes");
    if (!tree) {
        summary.warn(tree.error().message + "; compressed files cannot be read");
        return;
    }
    // attributesTreeLoaded_ is set only when the tree opens; a failed open leaves compressed files
    // without headers.
    attributesTreeLoaded_ = true;
    if (!tree.value().clipped.empty()) summary.warn(tree.value().clipped);
    progress.status("Reading the attributes file....");
    if (!walkNodes(
            tree.value(), progress,
            [&](uint64_t nodeNumber, std::span<const uint8_t> node, uint64_t) {
                const NodeDescriptor descriptor = decodeNodeDescriptor(node);
                if (descriptor.kind != kLeafNode || !tree.value().inUse[nodeNumber]) return;
                for (const RecordSpan& span : recordSpans(node, descriptor.numRecords)) {
                    auto record = decodeAttributeRecord(node.subspan(span.offset, span.length));
                    if (!record || record.value().recordType != kAttributeInlineData ||
                        !decmpfsName(record.value().name))
                        continue;
                    const auto data = record.value().inlineData;
                    if (data.size() > kMaxAttributeBytes) continue;
                    // A file with several decmpfs records keeps the last one walked, since assign
                    // replaces the earlier bytes.
                    compressionHeaders_[record.value().fileId].assign(data.begin(), data.end());
                }
            }))
        summary.stopped = true;
}

void HFSP::guessBlockSize(ParseSummary& summary) {
    // With no header, a file's size over its block count bounds the block size from below;
    // the largest such power of two over all files is the likeliest.
    uint64_t guess = 0;
    for (const HfsEntry& entry : entries_) {
        if (entry.kind != 2 || entry.totalBlocks == 0 || entry.size == 0) continue;
        // Worked example: a file of 10000 bytes in 3 blocks needs at least 3334 bytes per block,
        // which rounds up to the power of two 4096.
        const uint64_t perBlock = divideRoundingUp(entry.size, entry.totalBlocks);
        uint64_t power = 512;
        while (power < perBlock && power < (uint64_t{1} << 30)) power *= 2;
        guess = std::max(guess, power);
    }
    // With no file that has both a size and blocks, 4096 is taken.
    if (guess == 0) guess = 4096;
    blockSize = guess;
    summary.warn("no volume header: allocation blocks taken as " + std::to_string(guess) +
                 " bytes from the files' sizes");
}
