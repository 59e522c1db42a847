// What every file-system parser offers the browser, prendle-cli and the recovery walk:
// a parse in a mode, the tree of entries by id, each entry's facts and display texts,
// and extraction of an entry's data into an open output file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "fs/common/display_format.h"
#include "fs/common/entry_tree.h"
#include "volumes/volume_info.h"

namespace prendle::fs {

// An index into the parser's own entry table, below entryCount().
using EntryId = uint64_t;
inline constexpr EntryId kNoEntry = ~EntryId{0};

enum class ParseMode { Standard, Advanced, Deep };
const char* parseModeName(ParseMode mode);

// What a parse found; a parse never ends silently.
struct ParseSummary {
    uint64_t entryCount = 0;
    uint64_t deletedCount = 0;
    bool stopped = false;
    std::vector<std::string> warnings;  // at most kMaxWarnings; the rest are counted
    uint64_t moreWarnings = 0;
    // "812 entries (3 deleted), stopped, 2 warnings"
    std::string text() const;
    void warn(std::string warning);
    static constexpr size_t kMaxWarnings = 100;
};

// One entry's facts; name is owned by the file system and valid while it lives.
struct EntryFacts {
    std::string_view name;
    bool folder = false;
    bool deleted = false;
    bool link = false;  // a symbolic link: extraction writes its target as the file's text
    uint64_t size = 0;  // the bytes extraction writes
    // 100 ns ticks since 1601 UTC (FILETIME); 0 when the file system has no such time.
    uint64_t created = 0, modified = 0, accessed = 0;
    uint32_t attributes = 0;  // the file system's own flags, as formatAttributeText reads them
};

// What timelines and reports add to an entry's facts: the file system's own number for
// it, its POSIX mode and owner, and its metadata change time. Not every file system keeps
// them (FAT and exFAT keep none), so each has a flag or is 0 when unknown.
struct MetadataFacts {
    uint64_t fileNumber = 0;  // MFT record, inode, catalog node id
    bool hasFileNumber = false;
    uint32_t mode = 0;  // type and permission bits as st_mode holds them; 0: none kept
    uint32_t userId = 0, groupId = 0;
    bool hasOwner = false;
    uint64_t changed = 0;  // FILETIME of the last metadata change; 0: none
    // Set where facts().created shows another time for want of a creation time (ext2 and
    // ext3 show the change time there): the true one, 0 when the file system has none.
    std::optional<uint64_t> created;
};

// Advanced mode: where the file system's own structures may begin, found by a scan of the
// volume that trusts no boot sector. The texts are the advanced input page's list items.
struct CandidateSearch {
    std::vector<std::string> candidates;      // "MFT_ENTRY:0", "FAT32_ENTRY:0", ...
    std::vector<std::string> clusterChoices;  // sectors per cluster (exFAT: its exponents)
    std::vector<std::string> heapOffsets;     // exFAT only: "HEAP_OFFSET_ENTRY:0", ...
    std::string foundMessage;                 // the message box once the search ends
    bool stopped = false;
    uint64_t bytesScanned = 0;  // how much of the volume the search read, for its rate
};

// The user's picks from a CandidateSearch, by index into its lists.
struct CandidateChoice {
    size_t candidate = 0;
    size_t clusterChoice = 0;
    size_t heapOffset = 0;
};

// Where a file's bytes lie on the volume, so a save can read many files in disk order
// and in large runs instead of one extraction at a time.
inline constexpr uint64_t kHole = ~uint64_t{0};
struct DataPiece {
    uint64_t volumeOffset = 0;  // kHole: zeros, nothing to read
    uint64_t length = 0;
};
struct DataLayout {
    uint64_t size = 0;                 // the file's length; past the pieces it reads as zeros
    std::vector<uint8_t> inlineBytes;  // the whole content, when the metadata holds it
    std::vector<DataPiece> pieces;     // in file order, after inlineBytes
};
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Gathers the free ranges an allocation record names, in offset order, merging neighbours.
// Bounded: a record that frees every other cluster of a large volume would otherwise ask
// for gigabytes of ranges; past the bound the answer is "cannot tell".
class FreeRanges {
public:
    static constexpr size_t kMaxRanges = size_t{4} << 20;
    // False once the bound is passed; later calls are ignored.
    bool add(uint64_t offset, uint64_t length);
    // Adds the units whose bit is clear: bit j of bits (least significant first, or most
    // significant first as HFS+ keeps them) is unit firstUnit + j, which lies at
    // base + unit * unitBytes; bitCount bits are read.
    bool addClearBits(std::span<const uint8_t> bits, uint64_t bitCount, bool mostSignificantFirst,
                      uint64_t firstUnit, uint64_t base, uint64_t unitBytes);
    bool overflowed() const { return overflowed_; }
    // The ranges sorted and merged (an overlap in a damaged record is merged too).
    std::vector<ByteRange> take();

private:
    std::vector<ByteRange> ranges_;
    bool sorted_ = true;
    bool overflowed_ = false;
};

// What a file system knows of its free space: the ranges, or why it cannot tell.
struct FreeSpace {
    std::optional<std::vector<ByteRange>> ranges;
    std::string why;  // set when ranges is nullopt
    static FreeSpace unknown(std::string why) { return {std::nullopt, std::move(why)}; }
    // The collected ranges, cut at the volume's end; unknown when they overflowed.
    static FreeSpace from(FreeRanges& collected, std::string_view record, uint64_t volumeEnd);
};

// Options from the pages that a parser may read.
struct OpenOptions {
    bool driveFormatted = false;  // "Is Drive Formated..?" on the recovery mode page
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Runs the parse start to finish, reporting through progress; a stop ends it early
    // with summary.stopped set and what was found kept.
    virtual Result<ParseSummary> parse(ParseMode mode, Progress& progress) = 0;

    // The first level the browser shows under the volume's item (the root's children,
    // ORPHAN_ENTRY and the like).
    virtual std::vector<EntryId> topLevel() const = 0;
    // A folder's children in the order the browser lists them.
    virtual std::vector<EntryId> children(EntryId folder) const = 0;
    // Ids are below this; the walk sizes its visited set by it.
    virtual uint64_t entryCount() const = 0;
    // Whether id names an entry the browser may show and open.
    virtual bool usable(EntryId id) const = 0;
    virtual bool isFolder(EntryId id) const = 0;
    virtual bool isDeleted(EntryId id) const = 0;
    virtual EntryFacts facts(EntryId id) const = 0;
    // Numbers, mode, owner and change time for bodyfiles, reports and the mount.
    virtual MetadataFacts metadata(EntryId) const { return {}; }
    // The list row's time and attribute texts.
    virtual EntryDisplayText displayText(EntryId id) const = 0;
    virtual std::string sizeText(EntryId id) const {
        return formatSizeText(static_cast<int64_t>(facts(id).size));
    }
    // Writes the entry's data into out (already created and empty). Progress is polled
    // at each large piece; a stop returns an Error of kind Stopped.
    virtual Status extract(EntryId id, const FileHandle& out, Progress& progress) = 0;
    // Advanced mode, before parse(ParseMode::Advanced): scans for at most limit candidates,
    // then takes the user's choice. File systems without a search refuse.
    virtual Result<CandidateSearch> searchCandidates(uint64_t /*limit*/, Progress&) {
        return Error{ErrorKind::Unsupported, "this file system has no candidate search"};
    }
    virtual Status useCandidate(const CandidateChoice&) {
        return Error{ErrorKind::Unsupported, "this file system has no candidate search"};
    }
    // The save's plan, an alternative to extract(): layoutSource names the metadata that
    // layout() decodes (nullopt: none is needed); a layout of nullopt leaves the entry to
    // extract() (compressed, spread over extension records, damaged). Both run on
    // several threads at once; readVolume reads the pieces the layouts name.
    virtual std::optional<ByteRange> layoutSource(EntryId) const { return std::nullopt; }
    virtual std::optional<DataLayout> layout(EntryId, std::span<const uint8_t> /*source*/) const {
        return std::nullopt;
    }
    // Reads the volume's bytes through the view the file system was opened on.
    Status readVolume(uint64_t offset, std::span<uint8_t> bytes) const;
    // The volume's bytes for a write to take straight from the image's file, with no
    // copy into a buffer first (VolumeView::kernelSourceAt); nullopt: readVolume them.
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const {
        return volumeView_.kernelSourceAt(offset, length);
    }

    // The volume's bytes that no live file and no structure of the file system holds, from
    // the file system's own allocation record, after parse(): what a carve of free space
    // reads. Unknown (with why) when the record is damaged, was not read, or the parse
    // guessed the layout: a wrong "free" would carve live files as junk, a wrong "held"
    // would hide deleted ones.
    virtual FreeSpace unallocatedRanges() const {
        return FreeSpace::unknown("this file system does not tell which clusters are free");
    }

    // Entries counted but never written ("$BadClus" on NTFS).
    virtual bool skippedOnSave(EntryId) const { return false; }
    // The name a save gives the entry's file: the name shown, unless the file system writes
    // the entry in a form of its own (an HFS+ resource fork as an AppleDouble "._name").
    virtual std::string saveName(EntryId id) const { return std::string(name(id)); }

    // The entry's name as shown: a name restored by the recycle-bin pass, or the disk's.
    std::string_view name(EntryId id) const {
        if (!renamed_.empty())
            if (auto found = renamed_.find(id); found != renamed_.end()) return found->second.name;
        return facts(id).name;
    }
    // The name as the volume stores it, whatever a rename says.
    std::string_view diskName(EntryId id) const { return facts(id).name; }
    // formerPath: where the entry was before it went to the recycle bin, as its index
    // file stores it (empty when not known).
    void rename(EntryId id, std::string name, std::string formerPath = {}) {
        renamed_[id] = {std::move(name), std::move(formerPath)};
    }
    bool renamed(EntryId id) const { return renamed_.count(id) != 0; }
    bool anyRenamed() const { return !renamed_.empty(); }
    std::string_view formerPath(EntryId id) const {
        auto found = renamed_.find(id);
        return found == renamed_.end() ? std::string_view() : found->second.formerPath;
    }

protected:
    FileSystem() = default;
    // The file system reads its volume through this view; the save and the entry reader
    // read layouts' pieces through it too.
    explicit FileSystem(VolumeView view) : volumeView_(std::move(view)) {}
    const VolumeView& volumeView() const { return volumeView_; }

private:
    VolumeView volumeView_;
    struct Renamed {
        std::string name;
        std::string formerPath;
    };
    std::unordered_map<EntryId, Renamed> renamed_;
};

// A folder's children kept as one run of ids in the entry table: first and the count after
// it, cut at the table's end (a damaged count never reaches past it).
std::vector<EntryId> consecutiveIds(uint64_t first, uint64_t count, uint64_t tableSize);

// A folder's children as the tree links them; none for an id past the tree.
inline std::vector<EntryId> childrenOf(const EntryTree& tree, EntryId folder) {
    if (folder >= tree.size()) return {};
    const auto ids = tree.children(static_cast<Index>(folder));
    return {ids.begin(), ids.end()};
}

// A Linux file system's name as stored (bytes, not always UTF-8) put into the arena as
// text; nullopt once the arena is full, which the summary warns of once.
std::optional<NameRef> addStoredName(NameArena& names, std::string_view raw,
                                     ParseSummary& summary);

// Writes an entry by its layout into out (created and empty), reading through
// fileSystem.readVolume: extract() of a file system that gives layouts.
Status writeLayout(const FileSystem& fileSystem, const DataLayout& layout, const FileHandle& out,
                   Progress& progress);

// The bytes a probe is given: the start of the volume, zeros past its end (Btrfs keeps
// its superblock at 64 KiB).
inline constexpr size_t kProbeBytes = 0x11000;

// A kind a type opens and its names: first the short one listings and messages give
// ("fat16"), then every other spelling the volume list, the custom settings and --fs take.
struct KindNames {
    FileSystemKind kind;
    std::vector<const char*> names;
};

// One line of the file-system table: which volumes it opens and how the pages offer it.
struct FileSystemType {
    const char* name;  // "ntfs": listings and messages
    std::vector<FileSystemKind> volumeKinds;
    std::vector<KindNames> kindNames;  // for each of volumeKinds
    // Tells its volumes by their first kProbeBytes: kind and size, or nullopt.
    std::optional<FileSystemProbe> (*probe)(std::span<const uint8_t> head) = nullptr;
    // The "Treat file system as:" item that picks it and the volume name the item gives;
    // empty: not offered there.
    const char* treatAsItem = "";
    const char* treatAsName = "";
    // Offered after the items in name order (RAW among them), so the places of the
    // choices offered before it stay as they were.
    bool treatAsAppended = false;
    std::vector<ParseMode> modes;        // offered on the recovery mode page
    bool childrenInheritCheck = false;   // a child takes its folder's check when inserted
    bool offersFormattedChoice = false;  // "Is Drive Formated..?" beside the advanced mode
    bool parallelExtract = false;        // extract() may run on several threads at once
    bool recycleBin = false;             // the recycle-bin pass restores names after a parse
    const char* startStatus = "";        // the browser's status line as the parse starts
    std::unique_ptr<FileSystem> (*open)(const VolumeView& view, const VolumeInfo& volume,
                                        const OpenOptions& options) = nullptr;
};

}  // namespace prendle::fs
