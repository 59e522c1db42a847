// The FAT12/16 and FAT32 parsers: boot sector, the first FAT, a walk of every directory
// from the root (live and deleted slots, long names), the entry tree and extraction of
// file data. Tests compare with The Sleuth Kit's fls and icat on volumes made by mkfs.fat
// and mtools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "fs/fat/fat_structures.h"

// One directory slot as found by the walk, as the table keeps it: the name in the volume's
// arena, the folder it was found in in the volume's EntryTree. Index 0 of the table is the
// root placeholder.
struct FatEntry {
    prendle::fs::NameRef name;  // UTF-8
    uint32_t size = 0;
    uint16_t createTime = 0;
    uint16_t createDate = 0;
    uint16_t accessDate = 0;
    uint16_t clusterHigh = 0;
    uint16_t writeTime = 0;
    uint16_t writeDate = 0;
    uint16_t clusterLow = 0;
    uint8_t attributes = 0;
    uint8_t createTenths = 0;  // 10 ms units added to createTime (0..199)
    uint8_t deleted = 0;       // the slot itself or a folder above it is deleted

    uint32_t firstCluster() const { return uint32_t{clusterHigh} << 16 | clusterLow; }
    bool isFolder() const { return (attributes & prendle::fat_format::kDirectory) != 0; }
};

namespace prendle::fat {

// What both classes share; they differ in the widths they accept and in their texts.
class FatVolume : public fs::FileSystem {
public:
    FatVolume(const VolumeView& view, const fs::OpenOptions& options, bool fat32Class,
              VolumeInfo volume = {});

    Result<fs::ParseSummary> parse(fs::ParseMode mode, Progress& progress) override;
    std::vector<fs::EntryId> topLevel() const override { return children(0); }
    std::vector<fs::EntryId> children(fs::EntryId folder) const override;
    uint64_t entryCount() const override { return entryTable.size(); }
    // An entry's name as the volume stores it.
    std::string_view entryName(fs::EntryId id) const {
        return id < entryTable.size() ? names_.view(entryTable[id].name) : std::string_view();
    }
    bool usable(fs::EntryId id) const override { return id > 0 && id < entryTable.size(); }
    bool isFolder(fs::EntryId id) const override;
    bool isDeleted(fs::EntryId id) const override;
    fs::EntryFacts facts(fs::EntryId id) const override;
    EntryDisplayText displayText(fs::EntryId id) const override;
    Status extract(fs::EntryId id, const FileHandle& out, Progress& progress) override;
    std::optional<fs::DataLayout> layout(fs::EntryId id,
                                         std::span<const uint8_t> source) const override;
    // The data clusters whose FAT entry is 0; the boot region, FATs and root region held.
    fs::FreeSpace unallocatedRanges() const override;

    // Advanced mode, for a volume whose boot sector cannot be trusted: the search finds
    // where FAT copies begin; the parse then carves directory slots from the whole volume
    // and derives where the clusters lie from the carved "." entries (fat_advanced.cpp).
    Result<fs::CandidateSearch> searchCandidates(uint64_t limit, Progress& progress) override;
    Status useCandidate(const fs::CandidateChoice& choice) override;
    const std::vector<uint64_t>& fatCandidates() const { return fatCandidates_; }

    // The clusters extraction reads for an entry, in file order; an Error when its data
    // cannot be found. Public for tests.
    Result<std::vector<uint32_t>> dataClusters(fs::EntryId id) const;
    // Where a file's bytes lie, or why they cannot be found.
    Result<fs::DataLayout> layoutOf(fs::EntryId id) const;

    std::vector<FatEntry> entryTable;
    fat_format::BootSector boot;
    fat_format::FatTable fatTable;

    static constexpr uint32_t kMaxDepth = 256;
    // Windows and Linux stop a folder at 65 536 slots (2 MiB); twice that is read.
    static constexpr uint64_t kMaxDirectoryBytes = uint64_t{4} << 20;

private:
    struct Pending {
        uint32_t index;  // the folder's entry
        uint32_t depth;
    };
    Status loadFat();
    // Reads a run of clusters (coalescing neighbours) into one buffer; clusters that could
    // not be read (past the disk's end) are zeros and counted in unreadClusters.
    std::vector<uint8_t> readClusters(const std::vector<uint32_t>& clusters,
                                      uint64_t* unreadClusters = nullptr);
    void walkDirectory(uint32_t folderIndex, std::span<const uint8_t> bytes, bool isRoot,
                       uint32_t depth, std::vector<Pending>& work, fs::ParseSummary& summary);
    // Walks the folders queued in work and those they hold; false when stopped.
    bool walkFolders(std::vector<Pending>& work, Progress& progress, fs::ParseSummary& summary);
    void linkEntries(Progress& progress);
    // Empties the entry table, its names and its tree.
    void clearEntries();
    // Adds an entry found in the folder parent; false once the table is full.
    bool addEntry(const FatEntry& entry, std::string_view name, uint32_t parent);
    Result<fs::ParseSummary> parseAdvanced(Progress& progress);

    struct DotEntry {
        uint64_t offset;  // of the sector that starts with "." and ".."
        uint32_t cluster;
        uint32_t parent;
    };
    struct FileSample {  // a live file's slot: its chain's length tells the cluster size
        uint32_t cluster;
        uint32_t size;
    };
    struct Carved {
        std::vector<DotEntry> dots;
        std::vector<FileSample> files;  // the first kMaxFileSamples carved
        std::vector<uint64_t> slotSectors;  // sectors holding a slot that passed the tests
        uint64_t slots = 0;
        bool stopped = false;
        bool truncated = false;
    };
    void carveSector(uint64_t offset, const uint8_t* sector, uint64_t clusterLimit,
                     Carved& carved) const;
    Carved carveDirectorySlots(uint64_t end, Progress& progress);
    // For each of kSectorsPerClusterChoices, the carved files whose chain in the FAT bytes
    // is exactly as long as their size needs at that cluster size; a file that fits every
    // size alike (or none) is not counted.
    std::vector<uint64_t> chainVotes(const Carved& carved, const std::vector<uint8_t>& fatBytes,
                                     uint64_t volumeBytes) const;
    // Where cluster 2 begins, as most carved "." entries place it; 0 when none does.
    uint64_t dataOffsetFromDots(const std::vector<DotEntry>& dots, uint64_t clusterBytes,
                                uint64_t* votes) const;
    bool appendFolderEntry(const std::string& name, uint32_t cluster, uint32_t parent,
                           uint64_t dotOffset);

    fs::NameArena names_;
    fs::EntryTree tree_;
    fs::OpenOptions options_;
    bool fat32Class_;
    VolumeInfo volume_;
    std::vector<bool> walkedDirectoryCluster_;
    // Advanced mode: the last search's finds and the user's pick; a new search clears all.
    std::vector<uint64_t> fatCandidates_;
    std::vector<std::string> clusterChoices_;
    struct Chosen {
        uint64_t fatOffset = 0;
        uint64_t clusterBytes = 0;
    };
    std::optional<Chosen> chosen_;
    std::optional<Carved> carved_;  // the search's carve, kept for the parse
    bool advanced_ = false;  // the FAT is a found copy: a live file's free cluster is no chain
    bool fatUnread_ = false;  // a piece of the FAT could not be read (left as zeros)
};

class Fat16Class : public FatVolume {
public:
    Fat16Class(const VolumeView& view, const fs::OpenOptions& options, VolumeInfo volume = {})
        : FatVolume(view, options, false, std::move(volume)) {}
};

class Fat32Class : public FatVolume {
public:
    Fat32Class(const VolumeView& view, const fs::OpenOptions& options, VolumeInfo volume = {})
        : FatVolume(view, options, true, std::move(volume)) {}
};

}  // namespace prendle::fat

namespace prendle::fs {
// The two table lines: FAT12 and FAT16 volumes, and FAT32 volumes.
FileSystemType fatFileSystem16();
FileSystemType fatFileSystem32();
}  // namespace prendle::fs
