// The HFS+ parser: reads the volume header (or its alternate copy), the extents-overflow,
// catalog and attributes B-trees through all their extents, links folders and files to
// their parents and writes data forks out, resolving hard links and decmpfs compression.
// The deep mode also scans the volume for catalog leaf nodes and node slack. Tests compare
// with The Sleuth Kit's fls, istat and icat on a macOS volume and on built ones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "fs/hfsplus/hfs_structures.h"

// One folder or file record of the catalog, kept small for volumes of millions of files:
// the name lies in the parser's arena, the data fork's extents in its extent table, a
// resource fork (few files have one) in its own table, parent and children in its tree.
struct HfsEntry {
    uint64_t size = 0;          // the data fork's logicalSize
    prendle::fs::NameRef name;  // UTF-8 as stored (decomposed, NFD); control characters as '^'
    uint32_t parentId = 0;
    uint32_t cnid = 0;         // folderID or fileID
    uint32_t totalBlocks = 0;  // the data fork's
    uint32_t createDate = 0, contentModDate = 0, attributeModDate = 0, accessDate = 0;
    uint32_t ownerId = 0, groupId = 0;
    uint32_t fileType = 0, creator = 0, special = 0;
    // The data fork's extents from the record: extentCount rows of the extent table from
    // extentsAt on.
    uint32_t extentsAt = 0;
    // The resource fork's row in its table; kNoIndex when the file has none.
    prendle::fs::Index resourceFork = prendle::fs::kNoIndex;
    // A hard link's target (the iNode file or dir_ folder), or kNoIndex.
    prendle::fs::Index linkTarget = prendle::fs::kNoIndex;
    // For the entry that lists a file's resource fork as its stream ("name:rsrc"), the
    // file's entry id; kNoIndex for every other entry. A save writes the fork beside its
    // file as "._name", an AppleDouble file as macOS writes it to foreign file systems.
    prendle::fs::Index resourceForkOf = prendle::fs::kNoIndex;
    uint16_t fileMode = 0;
    uint8_t kind = 0;  // 1 folder, 2 file
    uint8_t ownerFlags = 0;
    uint8_t extentCount = 0;
    bool deleted = false;    // found outside the live tree: free nodes or node slack
    bool pastNext = false;   // a record of an in-use node with an ID at or past the header's count
};

// The stream name of a resource fork, after its file's name.
inline constexpr char kHfsResourceForkSuffix[] = ":rsrc";

// AppleDouble: header 26 bytes, two entry descriptors, Finder info (32) and the fork.
inline constexpr uint64_t kAppleDoubleHeaderBytes = 82;

// A B-tree node the walks used.
struct HfsNodeRef {
    uint64_t nodeNumber = 0;    // in its tree, or for the volume scan its byte offset
    uint64_t volumeOffset = 0;  // where the node begins in the volume
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
    bool live = false;  // in use in its tree
};

// One extents-overflow record: up to eight more extents of a fork from startBlock on.
struct HfsOverflowRef {
    uint8_t forkType = 0;  // 0x00 data, 0xFF resource
    uint32_t fileId = 0;
    uint32_t startBlock = 0;
    std::array<HfsExtent, 8> extents{};
};

class HFSP : public prendle::fs::FileSystem {
public:
    HFSP(const prendle::VolumeView& view, VolumeInfo volumeRecord);

    prendle::Result<prendle::fs::ParseSummary> parse(prendle::fs::ParseMode mode,
                                                     prendle::Progress& progress) override;
    std::vector<prendle::fs::EntryId> topLevel() const override { return children(rootIndex_); }
    std::vector<prendle::fs::EntryId> children(prendle::fs::EntryId folder) const override;
    uint64_t entryCount() const override { return entries_.size(); }
    bool usable(prendle::fs::EntryId id) const override { return id < entries_.size(); }
    bool isFolder(prendle::fs::EntryId id) const override;
    bool isDeleted(prendle::fs::EntryId id) const override;
    prendle::fs::EntryFacts facts(prendle::fs::EntryId id) const override;
    prendle::fs::MetadataFacts metadata(prendle::fs::EntryId id) const override;
    prendle::EntryDisplayText displayText(prendle::fs::EntryId id) const override {
        return describeHfsEntry(id);
    }
    prendle::Status extract(prendle::fs::EntryId id, const prendle::FileHandle& out,
                            prendle::Progress& progress) override {
        return extractHfsEntry(id, out, progress);
    }
    // A data fork's extents as extract() reads them, for the save to read in disk order;
    // nullopt for compressed files, resource forks (AppleDouble) and forks whose blocks
    // are not all known, which extract() writes and reports itself.
    std::optional<prendle::fs::DataLayout> layout(prendle::fs::EntryId id,
                                                  std::span<const uint8_t> source) const override;
    // The blocks the allocation file leaves clear (hfsp_allocation.cpp).
    prendle::fs::FreeSpace unallocatedRanges() const override;
    // A resource fork is saved as its file's AppleDouble companion, "._name".
    std::string saveName(prendle::fs::EntryId id) const override;

    // The list texts: creation, access and content-modification times, the mode's tokens.
    prendle::EntryDisplayText describeHfsEntry(prendle::fs::EntryId id) const;
    // Writes the file's data fork (its hard link's target's, decompressed when macOS
    // compressed it) into out. Unreadable or missing blocks are written as zeros and
    // reported as an error after the rest is written.
    prendle::Status extractHfsEntry(prendle::fs::EntryId id, const prendle::FileHandle& out,
                                    prendle::Progress& progress) const;

    const HfsEntry& entry(prendle::fs::EntryId id) const { return entries_.at(id); }
    std::string_view nameOf(const HfsEntry& entry) const { return names_.view(entry.name); }
    uint64_t allocationBlockBytes() const { return blockSize; }

    VolumeInfo volume;

private:
    // Forks and B-trees are read in pieces of this size.
    static constexpr size_t kReadPieceBytes = size_t{1} << 20;

    struct BTreeFile {
        std::vector<HfsExtent> extents;
        uint64_t logicalSize = 0;
        std::string clipped;  // why fewer nodes are walked than the header counts, if so
        prendle::hfs_format::BTreeHeader header;
        std::vector<bool> inUse;  // from the map records; nodes past them count as in use
    };
    struct ResolvedFork {
        std::vector<HfsExtent> extents;
        std::string problem;  // empty when every block of the fork is known
    };

    bool readVolumeHeader(prendle::fs::ParseSummary& summary);
    prendle::Result<BTreeFile> openBTree(const prendle::hfs_format::ForkData& fork, uint32_t fileId,
                                         const char* what) const;
    // Calls onNode(nodeNumber, node bytes, volume offset) for every node of the tree,
    // reading ~1 MiB at a time. False when stopped.
    template <class OnNode>
    bool walkNodes(const BTreeFile& tree, prendle::Progress& progress, OnNode onNode) const;
    void loadOverflowExtents(prendle::fs::ParseSummary& summary, prendle::Progress& progress);
    bool scanCatalogNodes(prendle::fs::ParseSummary& summary, prendle::Progress& progress);
    enum class LeafKind { None, Catalog, Extents, Attributes };
    // What a leaf holds, told from its first record.
    static LeafKind classifyLeaf(std::span<const uint8_t> node,
                                 prendle::hfs_format::RecordSpan first);
    // Keeps extents-overflow and decmpfs records of leaves the volume scan found.
    void collectScannedLeaf(std::span<const uint8_t> node,
                            const std::vector<prendle::hfs_format::RecordSpan>& spans,
                            LeafKind kind);
    bool deepScanCatalogNodes(prendle::fs::ParseSummary& summary, prendle::Progress& progress);
    void loadCompressionHeaders(prendle::fs::ParseSummary& summary, prendle::Progress& progress);
    // The records of one leaf node; deleted marks records from outside the live tree.
    void parseLeafNode(std::span<const uint8_t> node, const HfsNodeRef& ref, bool deleted,
                       bool carveSlack, prendle::fs::ParseSummary& summary);
    // Returns the bytes the record used, 0 when it was not a folder or file record.
    // liveNode: the record lies in an in-use node of the catalog, so it is current whatever
    // its ID; strict: a record that does not decode is worth a warning.
    size_t addCatalogRecord(std::span<const uint8_t> record, uint64_t nodeOffset,
                            uint32_t offsetInNode, bool deleted, bool liveNode, bool strict,
                            prendle::fs::ParseSummary& summary);
    void carveNodeSlack(std::span<const uint8_t> node, uint32_t from, uint32_t to,
                        uint64_t nodeOffset, prendle::fs::ParseSummary& summary);
    void guessBlockSize(prendle::fs::ParseSummary& summary);
    // Keeps the first record found for each CNID (the live tree is read before anything
    // else) and builds the CNID index.
    void dropRepeatedIds(prendle::fs::ParseSummary& summary);
    // The entry of a CNID; kNoIndex when the catalog has none.
    prendle::fs::Index findCnid(uint32_t cnid) const;
    void resolveHardLinks();
    void linkEntries(prendle::Progress& progress);
    // The forks as the record stored them.
    prendle::hfs_format::ForkData dataForkOf(const HfsEntry& entry) const;
    prendle::hfs_format::ForkData resourceForkOf(const HfsEntry& entry) const;

    // A fork's extents from its record and the extents-overflow file.
    ResolvedFork resolveFork(uint32_t fileId, uint8_t forkType,
                             const prendle::hfs_format::ForkData& fork) const;
    // Reads fork bytes; parts no extent covers or that fail to read are zeros and make the
    // result false.
    bool readFork(const std::vector<HfsExtent>& extents, uint64_t offset,
                  std::span<uint8_t> out) const;
    std::optional<uint64_t> forkOffsetToVolume(const std::vector<HfsExtent>& extents,
                                               uint64_t offset) const;
    void addResourceForkStreams();
    // Warns when the header or the journal says the volume was not cleanly unmounted.
    void checkJournal(prendle::fs::ParseSummary& summary);
    prendle::Status writeAppleDouble(const HfsEntry& file, const prendle::FileHandle& out,
                                     prendle::Progress& progress) const;
    // Writes the fork at outOffset on in out.
    prendle::Status writeFork(const HfsEntry& file, uint8_t forkType,
                              const prendle::hfs_format::ForkData& fork, uint64_t outOffset,
                              const prendle::FileHandle& out, prendle::Progress& progress) const;
    prendle::Status writeCompressed(const HfsEntry& file, std::span<const uint8_t> attribute,
                                    const prendle::FileHandle& out,
                                    prendle::Progress& progress) const;
    const HfsEntry& dataSource(prendle::fs::EntryId id) const;
    uint64_t volumeBytes() const;
    // What of a fork can be written: its logical size, but never more than its blocks and
    // never more than the volume holds.
    uint64_t forkReadableBytes(uint64_t logicalSize, uint32_t totalBlocks) const;

    prendle::hfs_format::VolumeHeader volumeHeader;
    bool headerValid = false;
    // False when the header or the journal says the volume was not cleanly unmounted: the
    // header's counters (next catalog ID) may then be older than the catalog.
    bool cleanlyUnmounted_ = true;
    uint64_t liveIdsPastNext_ = 0;
    uint64_t blockSize = 0;
    uint64_t catalogNodeSize = 0;
    uint64_t extentsNodeSize = 0;
    bool deepScan = false;
    std::vector<HfsEntry> entries_;
    prendle::fs::NameArena names_;
    std::vector<HfsExtent> dataExtents_;
    std::vector<prendle::hfs_format::ForkData> resourceForks_;
    // (CNID, entry) in CNID order, one per CNID, once the catalog is read.
    std::vector<std::pair<uint32_t, prendle::fs::Index>> cnidIndex_;
    prendle::fs::EntryTree tree_;
    prendle::fs::Index rootIndex_ = prendle::fs::kNoIndex;
    std::vector<HfsNodeRef> catalogNodes;
    std::vector<HfsNodeRef> extentNodes;
    std::map<std::tuple<uint32_t, uint8_t, uint32_t>, HfsOverflowRef> overflowMap;
    std::unordered_map<uint32_t, std::vector<uint8_t>> compressionHeaders_;
    std::unordered_set<uint64_t> liveNodeOffsets_;
    std::vector<HfsOverflowRef> scannedOverflow_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> scannedCompression_;
    bool overflowTreeLoaded_ = false;
    bool attributesTreeLoaded_ = false;
};

namespace prendle::fs {
// The table line: HFS+ volumes, Standard and Deep modes.
FileSystemType hfsPlusFileSystem();
}  // namespace prendle::fs
