// The exFAT parser: reads the boot sector and the FAT, walks the directory tree from the
// root over every cluster of each directory, turns live and deleted entry sets into
// ExFatEntry records and writes file data out in bounded pieces. Tests compare volumes
// made by mkfs.exfat and exfat-fuse with The Sleuth Kit's fls and icat.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "fs/exfat/exfat_structures.h"

namespace prendle::fs {
// The exFAT line of the file-system table.
FileSystemType exFatFileSystem();
}  // namespace prendle::fs

// One entry set as the tree shows it, kept small for volumes of millions of files: the name
// lies in the parser's arena, the parent and children in its entry tree.
struct ExFatEntry {
    prendle::fs::NameRef name;
    uint64_t validDataLength = 0;
    uint64_t dataLength = 0;
    uint32_t createStamp = 0;
    uint32_t modifyStamp = 0;
    uint32_t accessStamp = 0;
    uint32_t firstCluster = 0;
    uint16_t attributes = 0;
    uint8_t create10ms = 0;
    uint8_t modify10ms = 0;
    uint8_t createUtcOffset = 0;
    uint8_t modifyUtcOffset = 0;
    uint8_t accessUtcOffset = 0;
    uint8_t streamFlags = 0;
    bool deleted = false;  // the set is deleted, or a folder above it is
    bool checksumHolds = true;

    bool isFolder() const { return (attributes & prendle::exfat_format::kAttributeDirectory) != 0; }
};

class Fat64Class : public prendle::fs::FileSystem {
public:
    Fat64Class(const prendle::VolumeView& view, VolumeInfo volume,
               prendle::fs::OpenOptions options);

    static std::unique_ptr<prendle::fs::FileSystem> open(const prendle::VolumeView& view,
                                                         const VolumeInfo& volume,
                                                         const prendle::fs::OpenOptions& options);

    prendle::Result<prendle::fs::ParseSummary> parse(prendle::fs::ParseMode mode,
                                                     prendle::Progress& progress) override;
    std::vector<prendle::fs::EntryId> topLevel() const override;
    std::vector<prendle::fs::EntryId> children(prendle::fs::EntryId folder) const override;
    uint64_t entryCount() const override { return entryTable.size(); }
    bool usable(prendle::fs::EntryId id) const override;
    bool isFolder(prendle::fs::EntryId id) const override;
    bool isDeleted(prendle::fs::EntryId id) const override;
    prendle::fs::EntryFacts facts(prendle::fs::EntryId id) const override;
    prendle::EntryDisplayText displayText(prendle::fs::EntryId id) const override;
    std::string sizeText(prendle::fs::EntryId id) const override;
    prendle::Status extract(prendle::fs::EntryId id, const prendle::FileHandle& out,
                            prendle::Progress& progress) override;
    // The clusters extract() would write, for the save to read in disk order; nullopt
    // where extract() would fail or needs the FAT read from the disk (one too large to
    // keep), so that it writes and reports those files itself.
    std::optional<prendle::fs::DataLayout> layout(prendle::fs::EntryId id,
                                                  std::span<const uint8_t> source) const override;
    // The clusters the Allocation Bitmap leaves clear; everything before the heap held.
    prendle::fs::FreeSpace unallocatedRanges() const override;

    // Advanced mode, for a volume whose boot region cannot be trusted: one scan finds where
    // FAT copies and the cluster heap may begin; the parse then carves entry sets from the
    // whole volume (fat64_advanced.cpp).
    prendle::Result<prendle::fs::CandidateSearch> searchCandidates(
        uint64_t limit, prendle::Progress& progress) override;
    prendle::Status useCandidate(const prendle::fs::CandidateChoice& choice) override;
    const std::vector<uint64_t>& fatCandidates() const { return fatCandidates_; }
    const std::vector<uint64_t>& heapCandidates() const { return heapCandidates_; }

    const prendle::exfat_format::BootSector& bootSector() const { return boot_; }
    uint64_t clusterBytes() const { return clusterBytes_; }

    // Index 0 is the root folder, never shown; the rest in the order the walk found them.
    std::vector<ExFatEntry> entryTable;
    std::string_view nameOf(prendle::fs::EntryId id) const {
        return id < entryTable.size() ? names_.view(entryTable[id].name) : std::string_view();
    }

    // Directories are read over at most this much: exFAT's own limit for a directory.
    static constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;
    // The FAT is kept in memory up to this size; larger ones are read in pieces per lookup.
    static constexpr uint64_t kMaxLoadedFatBytes = 64ull << 20;
    uint64_t maxLoadedFatBytes = kMaxLoadedFatBytes;  // tests lower it to read in pieces
    // Data and directories are read in pieces of at most this size.
    static constexpr uint64_t kPieceBytes = 1ull << 20;
    // Beyond this many entries the walk stops with a warning, so memory stays bounded.
    static constexpr uint32_t kMaxEntries = 20'000'000;

private:
    struct FatCursor {  // one caller's window onto a FAT too large to keep
        uint64_t firstEntry = ~uint64_t{0};
        std::vector<uint8_t> bytes;
    };
    struct ClusterRun {
        uint32_t first = 0;
        uint32_t count = 0;
    };
    // The FAT entry of a cluster; 0 (free) when it lies outside the FAT.
    uint32_t fatValue(uint32_t cluster, FatCursor& cursor) const;
    bool validCluster(uint64_t cluster) const {
        return cluster >= 2 && cluster - 2 < boot_.clusterCount;
    }
    uint64_t clusterOffset(uint32_t cluster) const {
        return heapOffset_ + (uint64_t{cluster} - 2) * clusterBytes_;
    }
    void loadFat(prendle::fs::ParseSummary& summary);
    // The clusters of a directory, each not walked before, at most maxClusters.
    std::vector<ClusterRun> directoryRuns(uint32_t index, bool isRoot,
                                          prendle::fs::ParseSummary& summary);
    // Decodes every set of one directory and appends its entries; false when stopped.
    bool walkDirectory(uint32_t index, bool isRoot, std::vector<uint32_t>& liveFolders,
                       std::vector<uint32_t>& deletedFolders, prendle::Progress& progress,
                       prendle::fs::ParseSummary& summary);
    bool walkRuns(uint32_t index, const std::vector<ClusterRun>& runs, bool isRoot,
                  std::vector<uint32_t>& liveFolders, std::vector<uint32_t>& deletedFolders,
                  prendle::Progress& progress, prendle::fs::ParseSummary& summary);
    // Walks a directory's runs and every folder below it; false when stopped.
    bool walkFrom(uint32_t index, const std::vector<ClusterRun>& runs, bool isRoot,
                  prendle::Progress& progress, prendle::fs::ParseSummary& summary);
    // The Allocation Bitmap the root names, read once the root is walked.
    void loadBitmap(prendle::fs::ParseSummary& summary);
    // Whether the bitmap marks the cluster as held by a live file or folder; clusters it
    // does not cover (no bitmap, or one cut short) count as free.
    bool clusterInUse(uint32_t cluster) const;
    // Where a deleted entry's first `needed` clusters most likely lie: its FAT chain while
    // the chain runs over free clusters, else (a chain cleared on delete, or none) the free
    // clusters from its first on. Fewer when a cluster it needs is a live file's now;
    // `cut` then says why.
    struct DeletedClusters {
        std::vector<ClusterRun> runs;
        uint64_t count = 0;
        std::string cut;
    };
    DeletedClusters deletedClusters(const ExFatEntry& entry, uint64_t needed) const;
    // A file's first `needed` clusters in file order: its run, its FAT chain or, deleted,
    // what deletedClusters finds. When fewer are found, problem is the end of extract()'s
    // message, after the file's path.
    struct DataClusters {
        std::vector<ClusterRun> runs;
        std::string problem;
    };
    DataClusters dataClusters(const ExFatEntry& entry, uint64_t needed) const;
    // Whether extract() reads the file's clusters from a run, not from the FAT.
    bool contiguousData(const ExFatEntry& entry) const {
        return (entry.streamFlags & prendle::exfat_format::kFlagNoFatChain) != 0 ||
               options_.driveFormatted;
    }
    void resetRun();
    void finishSummary(prendle::fs::ParseSummary& summary, size_t firstEntry) const;
    void appendEntry(const prendle::exfat_format::EntrySet& set, uint32_t parent);
    // A folder no set names: the root, or advanced mode's ORPHAN ENTRY.
    void appendFolder(std::string_view name, prendle::fs::Index parent);
    // Builds the folders' child lists once the walk is done.
    void linkTree();
    prendle::Result<prendle::fs::ParseSummary> parseAdvanced(prendle::Progress& progress);

    // What a scan of the volume found of the root and the up-case table.
    struct RootSector {
        uint64_t offset = 0;        // a sector holding the Allocation Bitmap and Up-case entries
        uint32_t upcaseCluster = 0;
        uint64_t bitmapBytes = 0;   // one bit per cluster
    };
    struct Layout {
        uint64_t heapOffset = 0;
        uint32_t exponent = 0;  // sectors of 512 bytes per cluster, as a power of two
    };
    // The heap and cluster size under which a root's up-case entry points at an up-case
    // table found on the disk and the heap fits the volume.
    // What one pass over the volume found, kept from the search for the parse.
    struct Carve {
        std::vector<uint64_t> sets;  // File entries of sets that decode
        std::vector<RootSector> roots;
        std::vector<uint64_t> upcaseSectors;
        bool truncated = false;
        bool complete = false;  // the pass ran to the volume's end
    };
    void carveChunk(uint64_t start, std::span<const uint8_t> chunk);
    std::optional<Layout> layoutFromRoot(const std::vector<RootSector>& roots,
                                         const std::vector<uint64_t>& upcaseSectors,
                                         uint64_t end) const;
    std::string entryPath(uint32_t index) const;

    prendle::fs::EntryTree tree_;
    prendle::fs::NameArena names_;
    prendle::fs::Index orphans_ = prendle::fs::kNoIndex;  // advanced mode's ORPHAN ENTRY
    VolumeInfo volume_;
    prendle::fs::OpenOptions options_;
    prendle::exfat_format::BootSector boot_;
    uint64_t clusterBytes_ = 0;
    uint64_t heapOffset_ = 0;
    uint64_t fatOffset_ = 0;
    uint64_t fatEntriesOnDisk_ = 0;  // entries the FAT's length holds
    std::vector<uint32_t> fat_;      // the whole FAT when it is small enough
    std::unordered_set<uint32_t> walkedClusters_;
    std::vector<prendle::exfat_format::BitmapEntry> bitmapEntries_;  // as the root lists them
    std::vector<uint8_t> bitmap_;  // bit n: cluster n + 2
    uint64_t bitmapClusters_ = 0;  // clusters the bitmap read covers
    uint64_t rejectedLiveSets_ = 0;
    uint64_t rejectedDeletedSets_ = 0;
    bool entryLimitReached_ = false;
    bool rootUnreadable_ = false;
    bool advancedParse_ = false;  // the layout was guessed by the search

    // Advanced mode: the last search's finds and the user's pick; a new search clears all.
    std::vector<uint64_t> fatCandidates_;
    std::vector<uint64_t> heapCandidates_;
    std::vector<std::string> exponentChoices_;
    struct Chosen {
        uint64_t fatOffset = 0;
        uint64_t heapOffset = 0;
        uint32_t exponent = 0;
    };
    std::optional<Chosen> chosen_;
    Carve carve_;
};
