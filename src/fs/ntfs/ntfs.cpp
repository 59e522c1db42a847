// The NTFS parser's driver: the boot sector, the parse in each mode, and what the browser
// and prendle-cli ask of each entry. The MFT, the tree, file data and the searches live in
// ntfs_mft.cpp, ntfs_tree.cpp, ntfs_data.cpp and ntfs_search.cpp.
#include "fs/ntfs/ntfs.h"

#include <array>

#include "common/checked.h"
#include "fs/common/file_time.h"
#include "volumes/boot_sector.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

// The volume record's size text is read as a count of megabytes, which is the size used when the
// boot sector carries no NTFS name.
constexpr uint64_t kMegabyte = 1048576;

}  // namespace

ntfs::ntfs(const VolumeView& view, VolumeInfo volumeRecord)
    : FileSystem(view), volume(std::move(volumeRecord)) {}

// A volumeBytes of zero, or one larger than the view, falls back to the view's length. For
// example, volumeBytes 0 over an 8 GiB view with 4096-byte clusters gives 2097152 clusters. A zero
// cluster size gives 0 rather than dividing.
uint64_t ntfs::volumeClusters() const {
    uint64_t bytes = volumeBytes;
    const uint64_t available = view().length;
    if (bytes == 0 || bytes > available) bytes = available;
    return bytesPerCluster == 0 ? 0 : bytes / bytesPerCluster;
}

// Returns false only when the first sector cannot be read or no volume size could be found;
// cluster and record sizes get defaults either way.
bool ntfs::readBootSector() {
    std::array<uint8_t, 512> sector{};
    if (!view().readAt(0, sector)) return false;
    boot_ = decodeBootSector(sector);
    if (boot_.hasNtfsName) {
        // Sectors of the size the boot sector gives (4096 bytes on 4Kn disks).
        const uint64_t sectorBytes = sectorBytesOf(boot_);
        // An overflowing product becomes 0, so the function then reports failure.
        volumeBytes = checkedMul(boot_.totalSectors, sectorBytes != 0 ? sectorBytes : 512)
                          .value_or(0);
    } else {
        uint64_t megabytes = 0;
        try {
            // std::stoull takes leading digits ("500 MB" gives 500) and throws on text that starts
            // with none; the throw is swallowed and megabytes stays 0.
            megabytes = std::stoull(volume.sizeText);
        } catch (const std::exception&) {
        }
        volumeBytes = checkedMul(megabytes, kMegabyte).value_or(0);
    }
    bytesPerCluster = boot_.hasNtfsName ? clusterBytes(boot_) : 0;
    // An unknown or zero cluster size falls back to 4096 bytes, so later divisions by
    // bytesPerCluster never see zero.
    if (bytesPerCluster == 0) bytesPerCluster = 4096;
    bytesPerRecord = boot_.hasNtfsName ? recordBytes(boot_, bytesPerCluster) : 1024;
    return volumeBytes != 0;
}

Result<fs::ParseSummary> ntfs::parse(fs::ParseMode mode, Progress& progress) {
    // The advanced walk reads the MFT as the standard one does: index = record number.
    mode_ = mode == fs::ParseMode::Deep ? fs::ParseMode::Deep : fs::ParseMode::Standard;
    // The previous parse's table, MFT runs, mirror state, warnings and copy view are all reset
    // first, so a second parse starts empty. The advanced branch returns right after this reset,
    // before the size check and boot sector read.
    clearTable();
    mftRuns.clear();
    mftBytes_ = 0;
    mftSegments_.clear();
    mirrorOffset_.reset();
    mirrorAllowed_ = false;
    mftRunKnown = false;
    warnings_.clear();
    scannedRecordOffsets_.clear();
    copyView_.reset();
    copyBase_ = 0;
    if (mode == fs::ParseMode::Advanced) return parseChosenCandidate(progress);
    if (!view() || view().length < 512)
        return corruptError("the volume at sector " + std::to_string(volume.startSector) +
                            " lies outside the disk");
    // Progress is reported through progress_ until the parse ends, when it goes back to quiet_.
    // readBootSector's failure is not checked: the defaults it sets carry the parse on.
    progress_ = &progress;
    (void)readBootSector();
    // Deep mode finds records by scanning the volume and loads no MFT runs; the other modes locate
    // the MFT (from the boot sector, or by a scan when it has no NTFS name) and then load its
    // records.
    if (deepMode()) {
        progress.status(" scanning for mft entries in deep mode ....");
        scanDeepForRecords();
    } else {
        progress.status(" ParsingBasedOnMFT is going on....");
        if (boot_.hasNtfsName) {
            locateMftFromBoot();
        } else {
            findMftByScan();
        }
        loadMftRecords();
    }
    buildTree();
    fs::ParseSummary summary;
    countFound(summary);
    // A stopped parse still returns a summary of what it found.
    summary.stopped = progress.stopRequested();
    for (std::string& warning : warnings_) summary.warn(std::move(warning));
    warnings_.clear();
    // Deep mode skips this warning.
    if (!hasRoot() && !deepMode())
        summary.warn("no root folder record: every entry is shown under " +
                     std::string(fs::kOrphanEntryName));
    progress_ = &quiet_;
    return summary;
}

void ntfs::countFound(fs::ParseSummary& summary) const {
    for (uint64_t i = 0; i < entryCount(); ++i) {
        // The orphan entry, rows not starting with "FILE" and entries without a name of their own
        // are not counted.
        if (i == orphanIndex || !usable(i) || !named(i)) continue;
        ++summary.entryCount;
        if (isDeleted(i)) ++summary.deletedCount;
    }
}

bool ntfs::usable(uint64_t index) const {
    const MftRow* row = recordRow(index);
    // recordRow runs before the index check and returns nullptr past the table, so the dereference
    // is only reached for rows that exist.
    return row != nullptr && index < entryCount() && row->has(MftRow::kFile);
}

bool ntfs::isFolder(uint64_t index) const {
    return usable(index) && recordRow(index)->has(MftRow::kFolder);
}

bool ntfs::isDeleted(uint64_t index) const {
    // Bit 0 of the record flags is "in use"; a clear bit means deleted.
    return usable(index) && (recordRow(index)->recordFlags & 1) == 0;
}

bool ntfs::skippedOnSave(uint64_t index) const {
    return entryName(index) == "$BadClus";
}

fs::EntryFacts ntfs::facts(uint64_t index) const {
    fs::EntryFacts out;
    const MftRow* e = recordRow(index);
    if (e == nullptr || index >= entryCount()) return out;
    out.name = entryName(index);
    out.folder = e->has(MftRow::kFolder);
    out.deleted = (e->recordFlags & 1) == 0;
    // Folders always report a size of 0 whatever dataSize holds.
    out.size = out.folder ? 0 : e->dataSize;
    out.created = e->created;
    out.modified = e->modified;
    out.accessed = e->accessed;
    out.attributes = attributesOf(index);
    return out;
}

fs::MetadataFacts ntfs::metadata(uint64_t index) const {
    fs::MetadataFacts out;
    if (index >= entryCount() || index == orphanIndex) return out;
    // A further name of a record answers with the record's number.
    const uint64_t base = recordIndexOf(index);
    if (base >= rows_.size()) return out;
    const MftRow& e = rows_[base];
    if (e.has(MftRow::kOwnNumber)) {
        out.fileNumber = e.ownNumber;
        out.hasFileNumber = true;
    } else if (!deepMode()) {
        // In deep mode rows follow scan order rather than record numbers, so a record without its
        // own number gets none.
        out.fileNumber = base;  // read from the MFT in order: the index is the number
        out.hasFileNumber = true;
    }
    out.changed = e.changed;
    return out;
}

EntryDisplayText ntfs::displayText(uint64_t index) const {
    const MftRow* e = recordRow(index);
    if (e == nullptr || index >= entryCount()) return {};
    return {formatFileTime(e->created), formatFileTime(e->accessed), formatFileTime(e->modified),
            formatAttributeText(AttributeFlavour::Ntfs, attributesOf(index))};
}

std::string ntfs::sizeText(uint64_t index) const {
    const MftRow* e = recordRow(index);
    // A missing entry shows as a size of 0.
    if (e == nullptr || index >= entryCount()) return formatSizeText(0);
    return formatSizeText(static_cast<int64_t>(e->dataSize));
}

namespace prendle::fs {

FileSystemType ntfsFileSystem() {
    FileSystemType type;
    type.name = "ntfs";
    type.volumeKinds = {FileSystemKind::Ntfs};
    type.kindNames = {{FileSystemKind::Ntfs, {"ntfs"}}};
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        // Only the first 512 bytes are checked, and the probe keeps the size the boot sector
        // identification gives.
        const BootSectorId id = identifyBootSector(head.first(512), BootSectorRules{});
        if (id.kind != BootKind::Ntfs) return std::nullopt;
        return FileSystemProbe{FileSystemKind::Ntfs, id.sizeBytes};
    };
    type.treatAsItem = "NTFS";
    type.treatAsName = "ntfs";
    type.modes = {ParseMode::Standard, ParseMode::Advanced, ParseMode::Deep};
    type.childrenInheritCheck = true;
    // Extraction only reads, positionally: saves write files on every core.
    type.parallelExtract = true;
    type.startStatus = "ntfs partition selected....";
    type.open = [](const VolumeView& view, const VolumeInfo& volume,
                   const OpenOptions&) -> std::unique_ptr<FileSystem> {
        return std::make_unique<ntfs>(view, volume);
    };
    return type;
}

}  // namespace prendle::fs
