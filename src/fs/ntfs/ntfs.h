// The NTFS parser: finds the MFT from the boot sector (or by a scan of the volume), decodes
// every record into an MftEntry and files it as a compact MftRow, links entries to their
// parents, gathers orphans under ORPHAN_ENTRY and writes file data out. Tests compare with The Sleuth Kit's fls and icat
// on volumes made by mkntfs and ntfs-3g.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "fs/common/display_format.h"
#include "fs/common/entry_tree.h"
#include "fs/common/file_system.h"
#include "fs/ntfs/ntfs_structures.h"
#include "volumes/volume_info.h"

// A name of a file (one FILE_NAME): a file with hard links has one per folder it is in.
struct MftLink {
    std::string name;
    uint64_t parentIndex = 0;
    uint16_t parentSequence = 0;  // the folder record's sequence number when the name was made
    uint32_t fileAttributes = 0;
};

// One MFT record as decoded, before the parse files it into the entry table.
struct MftEntry {
    uint64_t recordOffset = 0;  // where the record's first byte lies on the volume
    std::string name;           // UTF-8; empty when the record gave none
    uint64_t parentIndex = 0;
    uint64_t dataSize = 0;  // real size of the unnamed data stream
    uint64_t created = 0, modified = 0, accessed = 0;  // FILETIMEs, UTC
    uint64_t changed = 0;                              // the record's change time
    uint64_t baseRecord = 0;  // for an extension record, the record it extends
    // The unnamed data stream when it is one run of clusters holding all its bytes, as most
    // small files are: a save plans it without reading the record again.
    uint64_t runLcn = 0;
    // The record's names beyond the first.
    std::vector<MftLink> moreLinks;
    uint32_t signature = 0;
    uint32_t fileAttributes = 0;  // FILE_NAME flags: read-only, hidden, system, ...
    uint32_t ownNumber = 0;       // the number the record carries (NTFS 3.1)
    uint16_t recordFlags = 0;     // bit 0 in use, bit 1 directory
    uint16_t parentSequence = 0;  // of the same FILE_NAME as name and parentIndex
    uint16_t sequenceNumber = 0;  // the record's own, from its header
    uint16_t baseSequence = 0;    // an extension record's: its base record's sequence number
    bool folder = false;
    bool hasName = false;
    bool nameIsDos = false;  // name is a DOS 8.3 alias, for want of any other
    // The record's bytes continue in the MFT's next run: it is read by its number, not
    // from recordOffset alone.
    bool split = false;
    bool hasDataStart = false;  // the record holds the start of the unnamed data stream
    bool hasOwnNumber = false;
    bool oneRun = false;
};

// One row of the entry table: an MFT record, or ORPHAN_ENTRY. A volume holds a million of
// these, so everything only some records need (further names, extension records' links)
// lives in side tables, the name in the parser's arena and the tree in its EntryTree.
struct MftRow {
    uint64_t recordOffset = 0;
    uint64_t dataSize = 0;
    uint64_t created = 0, modified = 0, accessed = 0, changed = 0;
    uint64_t runLcn = 0;  // with kOneRun: the data's one run starts at this cluster
    prendle::fs::NameRef name;
    uint32_t ownNumber = 0;
    uint32_t fileAttributes = 0;
    uint16_t recordFlags = 0;
    uint16_t sequenceNumber = 0;
    uint16_t parentSequence = 0;  // the name's folder's, until the tree is built
    uint8_t flags = 0;

    enum : uint8_t {
        kFile = 1,        // the record begins with "FILE"
        kFolder = 2,      // a FILE_NAME says directory
        kNamed = 4,       // name holds the record's name
        kDosName = 8,     // that name is a DOS 8.3 alias, for want of any other
        kSplit = 16,      // the record's bytes continue in the MFT's next run
        kDataStart = 32,  // the record holds the start of the unnamed data stream
        kOwnNumber = 64,  // ownNumber was read from the record
        kOneRun = 128,    // the data is one run from runLcn, as long as dataSize needs
    };
    bool has(uint8_t flag) const { return (flags & flag) != 0; }
    void set(uint8_t flag, bool on) { flags = on ? flags | flag : flags & ~flag; }
};

// A record's further name, listed as an entry of its own under its own folder.
struct MftLinkRow {
    prendle::fs::Index record = 0;
    prendle::fs::NameRef name;
    uint32_t fileAttributes = 0;
    prendle::fs::Index parent = prendle::fs::kNoIndex;  // record number, until the tree is built
    uint16_t parentSequence = 0;
};

namespace prendle::fs {
// The NTFS line of the file-system table.
FileSystemType ntfsFileSystem();
}  // namespace prendle::fs

class ntfs : public prendle::fs::FileSystem {
public:
    ntfs(const prendle::VolumeView& view, VolumeInfo volumeRecord);

    // The standard, deep or advanced parse, start to finish; ends with the tree linked.
    // The advanced parse walks the MFT copy chosen through useCandidate.
    prendle::Result<prendle::fs::ParseSummary> parse(prendle::fs::ParseMode mode,
                                                     prendle::Progress& progress) override;

    // Advanced mode: scans the volume (and nothing past it) for places where an MFT
    // begins: a "$MFT" record with the "$Boot" record seven records after it.
    prendle::Result<prendle::fs::CandidateSearch> searchCandidates(
        uint64_t limit, prendle::Progress& progress) override;
    prendle::Status useCandidate(const prendle::fs::CandidateChoice& choice) override;

    // One MFT copy found by the search. Its clusters count from its own volume's start,
    // which lies clusterBytes * mftCluster before the $MFT record.
    struct MftCandidate {
        uint64_t recordOffset = 0;  // the $MFT record, from this volume's start
        uint32_t recordBytes = 1024;
        uint64_t clusterBytes = 0;  // told by the copy's own $Boot record; 0 unknown
        uint64_t mftCluster = 0;    // the MFT's first cluster in its own volume
    };
    const std::vector<MftCandidate>& mftCandidates() const { return mftCandidates_; }

    // Writes the unnamed data stream of a file entry into `out` (created by the caller);
    // the caller restores the times.
    prendle::Status extract(uint64_t index, const prendle::FileHandle& out,
                            prendle::Progress& progress) override;

    // Writes entry `indexText` (decimal) as a file named after it in outputPath (a
    // folder ending in '/'), then restores its access and write times. On return
    // outputPath holds the file's path. The name is made safe for the folder first.
    prendle::Status extractMftEntry(const std::string& indexText, std::string& outputPath);

    std::vector<uint64_t> topLevel() const override;
    std::vector<uint64_t> children(uint64_t index) const override { return childrenOf(index); }
    uint64_t entryCount() const override { return rows_.size() + links_.size(); }
    bool usable(uint64_t index) const override;
    bool isFolder(uint64_t index) const override;
    bool isDeleted(uint64_t index) const override;
    prendle::fs::EntryFacts facts(uint64_t index) const override;
    prendle::fs::MetadataFacts metadata(uint64_t index) const override;
    // The list texts of one entry: times in local time, attributes, size.
    prendle::EntryDisplayText displayText(uint64_t index) const override;
    std::string sizeText(uint64_t index) const override;
    bool skippedOnSave(uint64_t index) const override;
    std::optional<prendle::fs::ByteRange> layoutSource(uint64_t index) const override;
    std::optional<prendle::fs::DataLayout> layout(uint64_t index,
                                                  std::span<const uint8_t> source) const override;

    // The clusters $Bitmap leaves clear (ntfs_allocation.cpp).
    prendle::fs::FreeSpace unallocatedRanges() const override;

    // Children of an entry in sibling order.
    std::vector<uint64_t> childrenOf(uint64_t index) const;
    bool hasRoot() const { return rootIndex < rows_.size(); }
    bool deepMode() const { return mode_ == prendle::fs::ParseMode::Deep; }

    // The entry table after a parse: ids below recordCount() are MFT records (in the
    // standard mode, by number), then ORPHAN_ENTRY, then records' further names.
    uint64_t recordCount() const { return orphanIndex < rows_.size() ? orphanIndex : rows_.size(); }
    // The row of the record behind an entry (a further name's: its record's); nullptr
    // past the table.
    const MftRow* recordRow(uint64_t index) const;
    // The entry's own name, as the volume stores it ("" for a record that gave none).
    std::string_view entryName(uint64_t index) const;
    // Whether the entry has a name of its own (a record may give none).
    bool named(uint64_t index) const;
    // The entry of the record behind entry index: itself, or the record a further name's is.
    uint64_t recordIndexOf(uint64_t index) const;

    uint64_t rootIndex = 5;
    uint64_t orphanIndex = ~uint64_t{0};
    uint64_t bytesPerCluster = 0;
    uint32_t bytesPerRecord = 1024;
    uint64_t volumeBytes = 0;
    bool mftRunKnown = false;
    std::vector<prendle::ntfs_format::DataRun> mftRuns;
    VolumeInfo volume;

private:
    bool readBootSector();
    bool locateMftFromBoot();
    // Reads the MFT's runs from its record 0 at offset; with mirrorAllowed, from the copy in
    // $MFTMirr the boot sector names when that record cannot be used.
    void locateMftAt(uint64_t offset, bool mirrorAllowed);
    // Where this volume ends, from the volume record's size (the disk's end when unknown).
    uint64_t volumeExtentBytes() const;
    void considerCandidate(std::span<uint8_t> mftRecord, uint64_t recordOffset,
                           uint32_t recordBytes, uint64_t searchEnd);
    prendle::Result<prendle::fs::ParseSummary> parseChosenCandidate(prendle::Progress& progress);
    bool findMftByScan();
    void loadMftRecords();
    void mergeExtensionRecords(const std::unordered_map<uint64_t, uint64_t>* indexOfRecord);
    // Empties the entry table and what the parse keeps beside it.
    void clearTable();
    // Files a decoded record as row id (already in the table), its name in names and its
    // further names and extension in the lists given (a parse thread's own, or the table's).
    struct Filing {
        prendle::fs::NameArena names;
        std::vector<MftLinkRow> links;
        struct Extension {
            prendle::fs::Index row = 0;
            uint64_t baseRecord = 0;
            uint16_t baseSequence = 0;
        };
        std::vector<Extension> extensions;
    };
    void fileRecord(const MftEntry& entry, prendle::fs::Index id, Filing& filing);
    // Moves what a parse thread filed into the table, its rows first..first+count.
    void takeFiling(Filing& filing, uint64_t first, uint64_t count);
    // Appends a decoded record as the table's next row; false once the table is full.
    bool appendRecord(const MftEntry& entry);
    void scanDeepForRecords();
    // Walks the volume in 10 MiB chunks for records; onRecord(entry, offset) returns true
    // to end the walk, which then returns true.
    template <class OnRecord>
    bool scanVolumeForRecords(bool strictHeader, uint64_t progressEvery, OnRecord onRecord);
    void buildTree();
    // The FILE_NAME flags of the entry's own name.
    uint32_t attributesOf(uint64_t index) const;

    void parseRecord(std::span<uint8_t> record, uint64_t recordOffset, MftEntry& entry) const;
    void keepOneRun(std::span<const uint8_t> record, const prendle::ntfs_format::Attribute& data,
                    MftEntry& entry) const;
    // A named file whose data a save plans by layout() rather than extract().
    bool plannedFromRecord(uint64_t index) const;
    void countFound(prendle::fs::ParseSummary& summary) const;
    // The unnamed $DATA runs of a record, following its attribute list into extension
    // records; also the stream's sizes and flags.
    struct DataStream {
        bool found = false;
        bool resident = false;
        std::vector<uint8_t> residentBytes;
        std::vector<prendle::ntfs_format::DataRun> runs;
        uint64_t realSize = 0;
        uint64_t initializedSize = 0;
        uint16_t flags = 0;
        uint16_t compressionUnit = 0;
        bool listed = false;  // the record has an attribute list (not followed)
        // Runs that do not hold the whole stream (a run list broken part-way, an extension
        // record missing or another file's): what could be read is kept.
        std::optional<prendle::Error> damage;
    };
    // The stream as one record (fixups applied) names it; without followLists a record with
    // an attribute list comes back marked listed, having read nothing.
    prendle::Result<DataStream> dataStreamOf(std::span<const uint8_t> record, uint64_t recordNumber,
                                             bool followLists) const;
    prendle::fs::DataLayout layoutOf(const DataStream& data) const;
    prendle::Result<std::vector<uint8_t>> readRecordAt(uint64_t recordOffset) const;
    // The MFT's runs laid end to end: where each begins in the MFT and on the volume.
    struct MftSegment {
        uint64_t mftByte = 0;
        uint64_t volumeOffset = 0;
        uint64_t length = 0;
        bool sparse = false;
    };
    void mapMftRuns();
    // Bytes of the MFT by their position in it, across runs (a hole reads as zeros).
    prendle::Status readMftBytes(uint64_t mftByte, std::span<uint8_t> bytes) const;
    // MFT record n through the MFT's runs, fixups applied.
    prendle::Result<std::vector<uint8_t>> readMftRecord(uint64_t recordNumber) const;
    struct RecordPlace {
        uint64_t volumeOffset = 0;
        bool split = false;  // its bytes continue in another run
    };
    // Where MFT record n begins on the volume; nullopt outside the runs or in a hole.
    std::optional<RecordPlace> placeOfMftRecord(uint64_t recordNumber) const;
    // The record an entry was parsed from (a further name's: its record's), fixups applied.
    prendle::Result<std::vector<uint8_t>> readEntryRecord(uint64_t index) const;
    // $MFTMirr's copies of records 0 to 3 stand in for those of the MFT that are no records.
    void takeRecordsFromMirror();
    uint64_t volumeClusters() const;

    // What the parse reads: the volume, or in the advanced mode the chosen MFT copy's
    // volume, whose clusters count from its own start (copyBase_ bytes into this volume).
    const prendle::VolumeView& view() const { return copyView_ ? *copyView_ : volumeView(); }
    std::optional<prendle::VolumeView> copyView_;
    uint64_t copyBase_ = 0;

    // The entry table: rows by id (records, then ORPHAN_ENTRY), further names after them,
    // names in one arena, the tree from the parents' links.
    std::vector<MftRow> rows_;
    std::vector<MftLinkRow> links_;
    prendle::fs::NameArena names_;
    prendle::fs::EntryTree tree_;
    // While the parse runs: each record's folder by number (kNoIndex: none or too far),
    // and the extension records still to merge into their base records.
    std::vector<prendle::fs::Index> parents_;
    std::vector<Filing::Extension> extensions_;
    std::vector<MftCandidate> mftCandidates_;
    std::vector<std::string> clusterChoices_;
    struct ChosenCandidate {
        MftCandidate candidate;
        uint64_t clusterBytes = 0;
        uint64_t chosenClusterBytes = 0;  // what the user picked
        uint64_t baseByte = 0;            // the copy's volume start, from this volume's start
    };
    std::optional<ChosenCandidate> chosen_;
    prendle::Progress* progress_ = &quiet_;  // the parse's, while it runs
    prendle::Progress quiet_;
    prendle::ntfs_format::BootSector boot_;
    prendle::fs::ParseMode mode_ = prendle::fs::ParseMode::Standard;
    // Deep mode has no MFT runs: records found by the scan, by their own numbers, so that
    // attribute lists can still reach their extension records.
    std::unordered_map<uint64_t, uint64_t> scannedRecordOffsets_;
    std::vector<std::string> warnings_;
    uint64_t mftBytes_ = 0;  // the MFT's real size, 0 when unknown
    std::vector<MftSegment> mftSegments_;
    // $MFTMirr's first record on the volume, when record 0 of the MFT was taken from it.
    std::optional<uint64_t> mirrorOffset_;
    bool mirrorAllowed_ = false;  // the boot sector's $MFTMirr belongs to the MFT being read
};
