/*
 * Reads an exFAT volume into an entry table and a tree, and copies files out of it. parse decodes
 * the boot sector and loads the FAT whole, or leaves it to be read in windows. It walks the root's
 * clusters for entry sets and Allocation Bitmap entries, loads the bitmap, and then walks live
 * folders before deleted ones, so that walkedClusters_ gives each cluster to the first folder that
 * reaches it. extract and layout turn an entry into cluster runs through dataClusters: a
 * contiguous run, a FAT chain, or for deleted entries a guess that steps over clusters the bitmap
 * marks live. Both need a finished parse, which sets clusterBytes_.
 */
#include "fs/exfat/fat64.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "volumes/boot_sector.h"

using namespace prendle;
using namespace prendle::exfat_format;
using prendle::fs::EntryId;

namespace {

// Digits are prepended from the low nibble up, so 255 gives "0xFF" and 0 gives "0x0".
std::string hexText(uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

// A stamp that is no calendar time shows as 0 instead of failing facts().
uint64_t fileTimeOrZero(uint32_t stamp, uint8_t tenMilliseconds, uint8_t utcOffset) {
    return timestampToFileTime(stamp, tenMilliseconds, utcOffset).value_or(0);
}

std::string dosDateTimeText(uint32_t stamp) {
    return formatDosDateTime(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp));
}

}  // namespace

Fat64Class::Fat64Class(const VolumeView& view, VolumeInfo volume, fs::OpenOptions options)
    : FileSystem(view), volume_(std::move(volume)), options_(options) {}

std::unique_ptr<fs::FileSystem> Fat64Class::open(const VolumeView& view, const VolumeInfo& volume,
                                                 const fs::OpenOptions& options) {
    return std::make_unique<Fat64Class>(view, volume, options);
}

namespace prendle::fs {
FileSystemType exFatFileSystem() {
    FileSystemType type;
    type.name = "exfat";
    type.volumeKinds = {FileSystemKind::ExFat};
    type.kindNames = {{FileSystemKind::ExFat, {"exfat", "fat64"}}};
    // The probe looks only at the first 512 bytes and passes on the size identifyBootSector found.
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        const BootSectorId id = identifyBootSector(head.first(512), BootSectorRules{});
        if (id.kind != BootKind::ExFat) return std::nullopt;
        return FileSystemProbe{FileSystemKind::ExFat, id.sizeBytes};
    };
    type.treatAsItem = "FAT64";
    type.treatAsName = "fat64";
    type.modes = {ParseMode::Standard, ParseMode::Advanced};
    type.offersFormattedChoice = true;
    // extract() and layout() only read the view and the tables the parse left behind.
    type.parallelExtract = true;
    type.open = &Fat64Class::open;
    return type;
}
}  // namespace prendle::fs

uint32_t Fat64Class::fatValue(uint32_t cluster, FatCursor& cursor) const {
    // Entries past those the image holds read as 0, the value of a free cluster.
    if (cluster >= fatEntriesOnDisk_) return 0;
    if (!fat_.empty()) return cluster < fat_.size() ? fat_[cluster] : 0;
    // A FAT too large to keep: read the 64 KiB around the entry and keep it for the
    // caller's next lookups, which mostly fall close by.
    constexpr uint64_t kWindowEntries = 16384;
    // The window is 16384 entries, 64 KiB, aligned to a multiple of that size: cluster 20000 falls
    // in the window starting at entry 16384, at byte 14464 of it.
    const uint64_t first = cluster / kWindowEntries * kWindowEntries;
    if (cursor.firstEntry != first) {
        // The window lives in the caller's cursor, not in the object, so this const lookup changes
        // no shared state. It is zeroed before each read.
        cursor.bytes.assign(kWindowEntries * 4, 0);
        (void)volumeView().readAt(fatOffset_ + first * 4, cursor.bytes);
        cursor.firstEntry = first;
    }
    return le32At(cursor.bytes, (cluster - first) * 4);
}

void Fat64Class::loadFat(fs::ParseSummary& summary) {
    // Entries 0 and 1 are reserved, so clusters 2 to count + 1 need count + 2 entries. A FAT of 8
    // sectors of 512 bytes holds 1024 entries.
    const uint64_t entries = uint64_t{boot_.clusterCount} + 2;
    const uint64_t lengthEntries =
        (uint64_t{boot_.fatLengthSectors} << boot_.bytesPerSectorShift) / 4;
    fatEntriesOnDisk_ = std::min(entries, lengthEntries);
    if (fatEntriesOnDisk_ < entries)
        summary.warn("the FAT holds " + std::to_string(fatEntriesOnDisk_) + " entries for " +
                     std::to_string(entries) + " clusters; the rest read as free");
    // Nothing is kept for entries the image does not hold: a cut or hostile volume may
    // claim a FAT far larger than the image.
    const uint64_t inImage = fatOffset_ < volumeView().length ? (volumeView().length - fatOffset_) / 4 : 0;
    // Only entries between the FAT's start and the image's end can be read; the rest read as free
    // through fatValue.
    if (inImage < fatEntriesOnDisk_) {
        summary.warn("the FAT at byte " + std::to_string(fatOffset_) +
                     " runs past the image; its missing entries read as free");
        fatEntriesOnDisk_ = inImage;
    }
    fat_.clear();
    // Above maxLoadedFatBytes, fat_ stays empty and fatValue reads windows from the image instead.
    if (fatEntriesOnDisk_ * 4 > maxLoadedFatBytes) return;
    fat_.assign(fatEntriesOnDisk_, 0);
    std::vector<uint8_t> piece;
    bool complete = true;
    for (uint64_t entry = 0; entry < fatEntriesOnDisk_;) {
        // The FAT is read kPieceBytes at a time, and each entry is assembled from four
        // little-endian bytes.
        const uint64_t count = std::min(kPieceBytes / 4, fatEntriesOnDisk_ - entry);
        piece.assign(count * 4, 0);
        if (!volumeView().readAt(fatOffset_ + entry * 4, piece)) complete = false;
        for (uint64_t i = 0; i < count; ++i)
            fat_[entry + i] = uint32_t{piece[i * 4]} | uint32_t{piece[i * 4 + 1]} << 8 |
                              uint32_t{piece[i * 4 + 2]} << 16 | uint32_t{piece[i * 4 + 3]} << 24;
        entry += count;
    }
    if (!complete)
        summary.warn("the FAT at byte " + std::to_string(fatOffset_) +
                     " runs past the image; its missing entries read as free");
}

// Lists the cluster runs a directory's entries lie in, taking each cluster only once across the
// whole parse.
std::vector<Fat64Class::ClusterRun> Fat64Class::directoryRuns(uint32_t index, bool isRoot,
                                                              fs::ParseSummary& summary) {
    const ExFatEntry& folder = entryTable[index];
    std::vector<ClusterRun> runs;
    // The root has no entry of its own on disk, so its start comes from the boot sector and its
    // length is bounded only by maxClusters.
    const uint32_t start = isRoot ? boot_.rootCluster : folder.firstCluster;
    if (!isRoot && start == 0) return runs;  // an empty folder has no clusters
    const bool quiet = folder.deleted;       // a deleted folder's clusters are often reused
    const std::string where = isRoot ? std::string("root directory") : "folder " + entryPath(index);
    if (!validCluster(start)) {
        if (!quiet)
            summary.warn(where + ": first cluster " + std::to_string(start) +
                         " outside the cluster heap");
        return runs;
    }
    const uint64_t maxClusters = std::max<uint64_t>(1, kMaxDirectoryBytes / clusterBytes_);
    // For a folder, the data length sets the count, rounded up: 10000 bytes in 4096-byte clusters
    // is 3, kept between 1 and maxClusters. At least one cluster is read even when a cluster
    // exceeds kMaxDirectoryBytes.
    uint64_t wanted = maxClusters;
    if (!isRoot)
        wanted = std::clamp<uint64_t>(divideRoundingUp(folder.dataLength, clusterBytes_), 1,
                                      maxClusters);
    auto take = [&](uint32_t cluster) {
        if (clusterOffset(cluster) >= volumeView().length) {
            if (!quiet)
                summary.warn(where + ": cluster " + std::to_string(cluster) +
                             " lies beyond the image");
            return false;
        }
        // walkedClusters_ is shared by every directory of the parse, so a cluster already read for
        // one folder, or met again through a loop in a chain, is never decoded twice.
        if (!walkedClusters_.insert(cluster).second) {
            if (!quiet)
                summary.warn(where + ": cluster " + std::to_string(cluster) +
                             " was walked before; the rest of the directory is skipped");
            return false;
        }
        // Adjacent clusters extend the last run, so 7, 8 and 9 become one run of three.
        if (!runs.empty() && runs.back().first + runs.back().count == cluster)
            ++runs.back().count;
        else
            runs.push_back({cluster, 1});
        return true;
    };

    if (!isRoot && folder.deleted) {
        // Clusters a live file holds now are not this folder's any more.
        for (const ClusterRun& run : deletedClusters(folder, wanted).runs)
            for (uint32_t i = 0; i < run.count; ++i)
                if (!take(run.first + i)) return runs;
        return runs;
    }
    // The drive-formatted option treats every non-root folder as contiguous.
    const bool contiguous =
        !isRoot && ((folder.streamFlags & kFlagNoFatChain) != 0 || options_.driveFormatted);
    if (contiguous) {
        // Windows writes folders this way: the clusters follow one another and the FAT
        // holds nothing for them, so the data length says how far the folder runs.
        for (uint64_t i = 0; i < wanted; ++i) {
            const uint64_t cluster = uint64_t{start} + i;
            if (!validCluster(cluster)) {
                if (!quiet) summary.warn(where + ": runs past the end of the cluster heap");
                break;
            }
            if (!take(static_cast<uint32_t>(cluster))) break;
        }
        return runs;
    }
    // Only the root reaches this line with the drive-formatted option, since every other folder
    // took the contiguous path above.
    if (options_.driveFormatted) {
        (void)take(start);  // a formatted drive's FAT says nothing of the old folders
        return runs;
    }
    FatCursor cursor;
    uint32_t cluster = start;
    for (uint64_t taken = 0; taken < wanted; ++taken) {
        if (!take(cluster)) break;
        const uint32_t next = fatValue(cluster, cursor);
        // Values above the bad-cluster mark end the chain quietly. Any other value validCluster
        // refuses ends it with a warning, unless the wanted length was reached at this cluster
        // anyway.
        if (next > kBadCluster) break;  // end of chain
        if (!validCluster(next)) {
            if (!quiet && taken + 1 < wanted)
                summary.warn(where + ": FAT entry of cluster " + std::to_string(cluster) + " is " +
                             hexText(next) + "; the directory ends there");
            break;
        }
        cluster = next;
    }
    return runs;
}

// Reads the Allocation Bitmap named by an entry the root walk collected, so it can run only after
// that walk.
void Fat64Class::loadBitmap(fs::ParseSummary& summary) {
    bitmap_.clear();
    bitmapClusters_ = 0;
    if (bitmapEntries_.empty()) {
        summary.warn("the root holds no Allocation Bitmap: deleted files are read without "
                     "knowing which clusters live files took since");
        return;
    }
    // With two FATs each has its own bitmap; the active FAT's tells.
    const uint8_t active = boot_.fatCount == 2 && (boot_.volumeFlags & 0x0001) != 0 ? 1 : 0;
    BitmapEntry entry = bitmapEntries_.front();
    for (const BitmapEntry& candidate : bitmapEntries_)
        if ((candidate.flags & 0x01) == active) {
            entry = candidate;
            break;
        }
    if (!validCluster(entry.firstCluster)) {
        summary.warn("the Allocation Bitmap starts at cluster " +
                     std::to_string(entry.firstCluster) + ", outside the cluster heap");
        return;
    }
    // One bit per cluster, rounded up: 1000 clusters need 125 bytes, whatever larger length the
    // entry claims.
    const uint64_t wanted =
        std::min(entry.dataLength, divideRoundingUp(uint64_t{boot_.clusterCount}, 8));
    // Its clusters: the FAT's chain where it keeps one, else the ones that follow; only
    // what the image holds is read, so a hostile length allocates nothing.
    std::vector<ClusterRun> runs;
    FatCursor cursor;
    uint64_t covered = 0;
    uint32_t cluster = entry.firstCluster;
    while (covered < wanted && clusterOffset(cluster) < volumeView().length) {
        if (!runs.empty() && runs.back().first + runs.back().count == cluster)
            ++runs.back().count;
        else
            runs.push_back({cluster, 1});
        covered += clusterBytes_;
        const uint32_t next = fatValue(cluster, cursor);
        // A FAT entry that names no valid cluster, as for a bitmap stored without a chain, is
        // taken to mean the next cluster in order.
        const uint64_t following = validCluster(next) ? next : uint64_t{cluster} + 1;
        if (!validCluster(following)) break;
        cluster = static_cast<uint32_t>(following);
    }
    std::vector<uint8_t> bytes;
    bool reading = true;
    for (size_t r = 0; r < runs.size() && reading; ++r) {
        const ClusterRun& run = runs[r];
        for (uint64_t done = 0; done < run.count && bytes.size() < wanted;) {
            const uint64_t count = std::min<uint64_t>(
                run.count - done, std::max<uint64_t>(1, kPieceBytes / clusterBytes_));
            const size_t at = bytes.size();
            const uint64_t piece = std::min(count * clusterBytes_, wanted - at);
            bytes.resize(at + piece);
            if (!volumeView().readAt(clusterOffset(static_cast<uint32_t>(run.first + done)),
                              std::span<uint8_t>(bytes).subspan(at))) {
                bytes.resize(at);  // the image ends inside it: what follows is unknown
                reading = false;
                break;
            }
            done += count;
        }
    }
    // A bitmap cut short by the image covers fewer clusters, and clusterInUse calls the rest free.
    bitmapClusters_ = std::min<uint64_t>(bytes.size() * 8, boot_.clusterCount);
    bitmap_ = std::move(bytes);
    if (bitmapClusters_ < boot_.clusterCount)
        summary.warn("the Allocation Bitmap covers " + std::to_string(bitmapClusters_) + " of " +
                     std::to_string(boot_.clusterCount) +
                     " clusters; deleted files beyond them are read as if no live file took "
                     "their clusters");
}

fs::FreeSpace Fat64Class::unallocatedRanges() const {
    using fs::FreeSpace;
    if (clusterBytes_ == 0 || entryTable.empty()) return FreeSpace::unknown("the volume was not parsed");
    if (advancedParse_)
        return FreeSpace::unknown("the layout was found by the search, not read from the boot sector");
    if (bitmap_.empty()) return FreeSpace::unknown("no Allocation Bitmap was read");
    if (bitmapClusters_ < boot_.clusterCount)
        return FreeSpace::unknown("the Allocation Bitmap covers " + std::to_string(bitmapClusters_) +
                                  " of " + std::to_string(boot_.clusterCount) + " clusters");
    // A bitmap of zeros would call every cluster free; the root's own cluster is always held.
    if (!clusterInUse(boot_.rootCluster))
        return FreeSpace::unknown("the Allocation Bitmap marks the root folder's cluster " +
                                  std::to_string(boot_.rootCluster) + " free");
    fs::FreeRanges free;
    free.addClearBits(bitmap_, bitmapClusters_, false, 0, heapOffset_, clusterBytes_);
    return FreeSpace::from(free, "the Allocation Bitmap", volumeView().length);
}

bool Fat64Class::clusterInUse(uint32_t cluster) const {
    // Clusters 0 and 1 and clusters outside the bitmap count as free. Bits go low bit first:
    // cluster 11 is bit 9, which is bit 1 of byte 1.
    if (cluster < 2 || cluster - 2 >= bitmapClusters_) return false;
    const uint64_t bit = cluster - 2;
    return ((bitmap_[bit / 8] >> (bit % 8)) & 1) != 0;
}

// Collects up to needed clusters for a deleted entry and, when it stops short, puts the reason in
// cut.
Fat64Class::DeletedClusters Fat64Class::deletedClusters(const ExFatEntry& entry,
                                                        uint64_t needed) const {
    // Live clusters a guessed run may step over before the guess gives up.
    constexpr uint64_t kMaxSkipped = 65536;
    DeletedClusters out;
    auto add = [&](uint32_t cluster) {
        if (!out.runs.empty() && out.runs.back().first + out.runs.back().count == cluster)
            ++out.runs.back().count;
        else
            out.runs.push_back({cluster, 1});
        ++out.count;
    };
    if (needed == 0) return out;
    uint32_t cluster = entry.firstCluster;
    if (!validCluster(cluster)) {
        out.cut = "its first cluster " + std::to_string(cluster) + " lies outside the heap";
        return out;
    }
    // When the first cluster is live, no cluster is returned at all, so the caller writes none of
    // the file.
    if (clusterInUse(cluster)) {
        out.cut = "its first cluster " + std::to_string(cluster) + " belongs to a live file now";
        return out;
    }
    add(cluster);
    // A file without a chain lies in the clusters that follow its first, whatever took
    // some of them since; a chained one keeps its chain where the driver left it (Linux
    // does) and else, cleared (as exfat-fuse does), is guessed as the free clusters from
    // its first on.
    const bool contiguous = (entry.streamFlags & kFlagNoFatChain) != 0 || options_.driveFormatted;
    // Contiguous files are guessed from their first cluster on. Chained files follow the FAT until
    // an entry of 0 shows the chain was cleared, and are then guessed from the last cluster
    // reached.
    bool guessing = contiguous;
    FatCursor cursor;
    uint64_t skipped = 0;
    std::unordered_set<uint32_t> chained{cluster};  // so that a loop ends the chain
    while (out.count < needed) {
        if (!guessing) {
            const uint32_t next = fatValue(cluster, cursor);
            if (next == 0) {
                guessing = true;
                continue;
            }
            if (!validCluster(next)) {
                out.cut = "its FAT chain ends at cluster " + std::to_string(cluster) +
                          " (entry " + hexText(next) + ")";
                break;
            }
            if (clusterInUse(next)) {
                out.cut = "cluster " + std::to_string(next) +
                          " of its chain belongs to a live file now";
                break;
            }
            if (!chained.insert(next).second) {
                out.cut = "its FAT chain loops back to cluster " + std::to_string(next);
                break;
            }
            add(next);
            cluster = next;
            continue;
        }
        // For a chained file, live clusters are stepped over, at most kMaxSkipped over the whole
        // file because skipped is never reset. A contiguous file steps over none, so a live
        // cluster cuts it. Example: from free cluster 100, with 101 live and 102 free, the file
        // gets runs {100,1} and {102,1}.
        uint64_t candidate = uint64_t{cluster} + 1;
        while (validCluster(candidate) && clusterInUse(static_cast<uint32_t>(candidate)) &&
               !contiguous && skipped <= kMaxSkipped) {
            ++candidate;
            ++skipped;
        }
        if (!validCluster(candidate)) {
            out.cut = "it runs past the end of the cluster heap";
            break;
        }
        if (clusterOffset(static_cast<uint32_t>(candidate)) >= volumeView().length) {
            out.cut = "cluster " + std::to_string(candidate) + " lies beyond the image";
            break;
        }
        if (clusterInUse(static_cast<uint32_t>(candidate))) {
            out.cut = contiguous ? "cluster " + std::to_string(candidate) +
                                       " of its run belongs to a live file now"
                                 : "no free cluster within " + std::to_string(kMaxSkipped) +
                                       " clusters after cluster " + std::to_string(cluster);
            break;
        }
        cluster = static_cast<uint32_t>(candidate);
        add(cluster);
    }
    return out;
}

void Fat64Class::appendEntry(const EntrySet& set, uint32_t parent) {
    // When the tree refuses the entry, nothing is added, so the table and the tree stay in step.
    if (tree_.add(parent, (set.attributes & kAttributeDirectory) != 0) == fs::kNoIndex) return;
    ExFatEntry entry;
    entry.name = names_.add(set.name);
    entry.validDataLength = set.validDataLength;
    entry.dataLength = set.dataLength;
    entry.createStamp = set.createStamp;
    entry.modifyStamp = set.modifyStamp;
    entry.accessStamp = set.accessStamp;
    entry.firstCluster = set.firstCluster;
    entry.attributes = set.attributes;
    entry.create10ms = set.create10ms;
    entry.modify10ms = set.modify10ms;
    entry.createUtcOffset = set.createUtcOffset;
    entry.modifyUtcOffset = set.modifyUtcOffset;
    entry.accessUtcOffset = set.accessUtcOffset;
    entry.streamFlags = set.streamFlags;
    entry.checksumHolds = set.checksumHolds;
    // A set found in a deleted folder counts as deleted even when its own type says live.
    entry.deleted = set.entryType == kTypeFileDeleted || entryTable[parent].deleted;
    entryTable.push_back(entry);
}

// Used by parse for the root, which takes index 0 with an empty name and no parent.
void Fat64Class::appendFolder(std::string_view name, fs::Index parent) {
    (void)tree_.add(parent, true);
    ExFatEntry folder;
    folder.name = names_.add(name);
    folder.attributes = kAttributeDirectory;
    entryTable.push_back(folder);
}

void Fat64Class::linkTree() {
    // Every set's folder came before it in the table, so the links hold no loop and each
    // folder lists its sets in the order the walk found them.
    // No shrinking after: the table's unused capacity was never touched and costs no
    // memory, while a copy to the exact size would double it for a moment.
    tree_.link(0, orphans_);
}

bool Fat64Class::walkDirectory(uint32_t index, bool isRoot, std::vector<uint32_t>& liveFolders,
                               std::vector<uint32_t>& deletedFolders, Progress& progress,
                               fs::ParseSummary& summary) {
    return walkRuns(index, directoryRuns(index, isRoot, summary), isRoot, liveFolders,
                    deletedFolders, progress, summary);
}

// Decodes the entry sets in the given runs, queuing subfolders for walkFrom; returns false only
// when the progress checkpoint asks to stop.
bool Fat64Class::walkRuns(uint32_t index, const std::vector<ClusterRun>& runs, bool isRoot,
                          std::vector<uint32_t>& liveFolders, std::vector<uint32_t>& deletedFolders,
                          Progress& progress, fs::ParseSummary& summary) {
    // An empty run list means the root's first cluster was refused, which parse turns into an
    // error.
    if (isRoot && runs.empty()) rootUnreadable_ = true;
    const uint64_t clustersPerPiece = std::max<uint64_t>(1, kPieceBytes / clusterBytes_);
    std::vector<uint8_t> buffer;      // a set cut by the previous piece, then this piece
    uint64_t bufferVolumeOffset = 0;  // of buffer[0], for messages; exact within a run
    for (size_t runIndex = 0; runIndex < runs.size(); ++runIndex) {
        const ClusterRun& run = runs[runIndex];
        for (uint64_t done = 0; done < run.count;) {
            if (!progress.checkpoint()) return false;
            const uint64_t count = std::min<uint64_t>(clustersPerPiece, run.count - done);
            const uint32_t cluster = static_cast<uint32_t>(run.first + done);
            // Bytes kept from the last piece hold a set cut at that piece's end. The new piece is
            // read after them, so decodeEntrySet sees the whole set.
            const size_t kept = buffer.size();
            if (kept == 0) bufferVolumeOffset = clusterOffset(cluster);
            buffer.resize(kept + count * clusterBytes_);
            // A piece that runs past the image is decoded as far as it was read (the
            // rest reads as zeros, which end nothing) and the directory ends with it.
            const bool readWhole =
                volumeView().readAt(clusterOffset(cluster), std::span<uint8_t>(buffer).subspan(kept));
            if (!readWhole) {
                if (isRoot && runIndex == 0 && done == 0) rootUnreadable_ = true;
                summary.warn(
                    (isRoot ? std::string("root directory") : "folder " + entryPath(index)) +
                    ": cluster " + std::to_string(cluster) + " lies beyond the image");
            }
            done += count;
            // On the last piece, a set still wanting bytes can get none, so it is rejected with an
            // empty reason and reported as cut off.
            const bool last = !readWhole || (runIndex + 1 == runs.size() && done == run.count);
            size_t position = 0;
            while (buffer.size() - position >= kSlotBytes) {
                const uint8_t type = buffer[position];
                if (type != kTypeFile && type != kTypeFileDeleted) {
                    // Two at most (one per FAT); more are damage and change nothing.
                    if (isRoot && type == kTypeBitmap && bitmapEntries_.size() < 2)
                        if (auto bitmap = decodeBitmapEntry(
                                std::span<const uint8_t>(buffer).subspan(position, kSlotBytes)))
                            bitmapEntries_.push_back(*bitmap);
                    // Slots of any other type, unused ones included, are stepped over one at a
                    // time.
                    position += kSlotBytes;
                    continue;
                }
                DecodedSet decoded = decodeEntrySet(buffer, position);
                if (decoded.verdict == SetVerdict::NeedMoreBytes && !last) break;
                if (decoded.verdict != SetVerdict::Accepted) {
                    if (type == kTypeFile) {
                        // Only the first 20 rejected live sets are named; finishSummary reports
                        // how many more there were. Rejected deleted sets are only counted.
                        if (rejectedLiveSets_++ < 20)
                            summary.warn("set at byte " +
                                         std::to_string(bufferVolumeOffset + position) +
                                         " skipped: " +
                                         (decoded.reason.empty() ? "cut off by the directory's end"
                                                                 : decoded.reason));
                    } else {
                        ++rejectedDeletedSets_;
                    }
                    position += kSlotBytes;
                    continue;
                }
                if (entryTable.size() >= kMaxEntries) {
                    if (!entryLimitReached_)
                        summary.warn("more than " + std::to_string(kMaxEntries) +
                                     " entries; the walk stops here");
                    entryLimitReached_ = true;
                    // The limit ends the walk without counting as stopped: returning true lets
                    // parse go on to link what was read.
                    return true;
                }
                appendEntry(decoded.set, index);
                const ExFatEntry& added = entryTable.back();
                // Folders are queued by state, and a folder found under a deleted one goes with
                // the deleted.
                if (added.isFolder())
                    (added.deleted ? deletedFolders : liveFolders)
                        .push_back(static_cast<uint32_t>(entryTable.size() - 1));
                position += decoded.slotCount * kSlotBytes;
            }
            // A piece the image cut ends the directory, and the rest of its runs is not read.
            if (!readWhole) return true;
            // Consumed bytes are dropped, leaving only the start of a set that the next piece
            // completes.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
            // When a kept set continues in the next run, the offset is set so that the kept bytes
            // sit just before that run's first cluster, and later positions point into that run.
            bufferVolumeOffset += position;
            // The next run starts elsewhere on the disk; a kept set still continues there.
            if (done == run.count && runIndex + 1 < runs.size() && !buffer.empty())
                bufferVolumeOffset = clusterOffset(runs[runIndex + 1].first) - buffer.size();
        }
    }
    return true;
}

std::string Fat64Class::entryPath(uint32_t index) const {
    std::vector<uint32_t> chain;
    // Walks up the parents to the root, at most 256 levels, so that a parent loop cannot run
    // forever. The root alone gives "/".
    for (uint32_t at = index; at != 0 && at < entryTable.size() && chain.size() < 256;
         at = tree_.parent(at))
        chain.push_back(at);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += "/";
        path += nameOf(*it);
    }
    return path.empty() ? "/" : path;
}

// Clears everything a previous parse left, so parse can run again on the same object; the boot
// fields are read anew by parse.
void Fat64Class::resetRun() {
    entryTable.clear();
    tree_ = {};
    names_.clear();
    orphans_ = fs::kNoIndex;
    walkedClusters_.clear();
    bitmapEntries_.clear();
    bitmap_.clear();
    bitmapClusters_ = 0;
    fat_.clear();
    fatEntriesOnDisk_ = 0;
    rejectedLiveSets_ = 0;
    rejectedDeletedSets_ = 0;
    entryLimitReached_ = false;
    rootUnreadable_ = false;
}

Result<fs::ParseSummary> Fat64Class::parse(fs::ParseMode mode, Progress& progress) {
    // Advanced mode returns parseAdvanced's result before anything below is reset or read.
    advancedParse_ = mode == fs::ParseMode::Advanced;
    if (advancedParse_) return parseAdvanced(progress);
    resetRun();
    fs::ParseSummary summary;

    std::vector<uint8_t> sector(512);
    if (!volumeView().readAt(0, sector))
        return ioError("cant read file: the volume's boot sector lies beyond the image");
    auto boot = decodeBootSector(sector);
    if (!boot) return boot.error();
    boot_ = boot.value();
    clusterBytes_ = boot_.clusterBytes();
    heapOffset_ = boot_.heapOffsetBytes();
    fatOffset_ = boot_.activeFatOffsetBytes();

    progress.status("processing file and directory entries...");
    // The FAT is loaded before any walk, since directoryRuns follows chains through fatValue. The
    // root entry then takes index 0 and the boot sector's root cluster.
    loadFat(summary);
    appendFolder("", fs::kNoIndex);
    entryTable[0].firstCluster = boot_.rootCluster;
    try {
        progress.status("Finding Fat64 File And Directory entries recursively....");
        bool going = walkFrom(0, directoryRuns(0, true, summary), true, progress, summary);
        if (rootUnreadable_)
            return corruptError("error...: the root directory at cluster " +
                                std::to_string(boot_.rootCluster) + " lies beyond the image");
        progress.status("creating tree Structure...");
        summary.stopped = !going;
    } catch (const std::bad_alloc&) {
        return ioError("error...: out of memory after " + std::to_string(entryTable.size()) +
                       " entries");
    }
    // finishSummary starts at 1, so the root entry is not counted among the volume's entries.
    linkTree();
    finishSummary(summary, 1);
    return summary;
}

bool Fat64Class::walkFrom(uint32_t index, const std::vector<ClusterRun>& runs, bool isRoot,
                          Progress& progress, fs::ParseSummary& summary) {
    std::vector<uint32_t> liveFolders;
    std::vector<uint32_t> deletedFolders;
    bool going = walkRuns(index, runs, isRoot, liveFolders, deletedFolders, progress, summary);
    // An unreadable root ends the walk before the bitmap is loaded; parse reports it.
    if (isRoot && rootUnreadable_) return going;
    // Deleted folders are walked over the clusters the bitmap leaves them.
    if (isRoot) loadBitmap(summary);
    progress.progressRange(0, 1000);
    // Live folders first, so that a deleted folder whose clusters were reused never
    // takes them from the live folder that owns them now.
    for (int phase = 0; phase < 2 && going; ++phase) {
        // Each queue is taken from its back, so folders are walked depth first. Walking a live
        // folder may add to both queues. A deleted folder adds only to the deleted queue, because
        // its sets inherit the deletion.
        std::vector<uint32_t>& queue = phase == 0 ? liveFolders : deletedFolders;
        while (!queue.empty() && going && !entryLimitReached_) {
            const uint32_t folder = queue.back();
            queue.pop_back();
            going = walkDirectory(folder, false, liveFolders, deletedFolders, progress, summary);
            // Progress is the share of the heap's clusters walked, scaled to 0..999: 500 walked of
            // 999 clusters shows 500.
            progress.progressPos(std::min<uint64_t>(
                999, walkedClusters_.size() * 1000 / (uint64_t{boot_.clusterCount} + 1)));
        }
    }
    return going;
}

void Fat64Class::finishSummary(fs::ParseSummary& summary, size_t firstEntry) const {
    if (rejectedDeletedSets_ > 0)
        summary.warn(std::to_string(rejectedDeletedSets_) +
                     " deleted entry sets failed their checksum or structure and were skipped");
    uint64_t badChecksums = 0;
    for (size_t i = firstEntry; i < entryTable.size(); ++i)
        if (!entryTable[i].checksumHolds) ++badChecksums;
    if (badChecksums > 0)
        summary.warn(std::to_string(badChecksums) +
                     " live entry sets were kept although their checksum fails");
    if (rejectedLiveSets_ > 20)
        summary.warn(std::to_string(rejectedLiveSets_ - 20) + " further sets were skipped");
    summary.entryCount = entryTable.size() - std::min(entryTable.size(), firstEntry);
    for (size_t i = firstEntry; i < entryTable.size(); ++i)
        if (entryTable[i].deleted) ++summary.deletedCount;
}

std::vector<EntryId> Fat64Class::topLevel() const {
    return children(0);
}

std::vector<EntryId> Fat64Class::children(EntryId folder) const {
    return fs::childrenOf(tree_, folder);
}

bool Fat64Class::usable(EntryId id) const {
    // Index 0, the root, is never usable, so extract and the recycle-bin pass skip it.
    return id != 0 && id < entryTable.size();
}

bool Fat64Class::isFolder(EntryId id) const {
    return id < entryTable.size() && entryTable[id].isFolder();
}

bool Fat64Class::isDeleted(EntryId id) const {
    return id < entryTable.size() && entryTable[id].deleted;
}

fs::EntryFacts Fat64Class::facts(EntryId id) const {
    fs::EntryFacts out;
    if (id >= entryTable.size()) return out;
    const ExFatEntry& entry = entryTable[id];
    out.name = names_.view(entry.name);
    out.folder = entry.isFolder();
    out.deleted = entry.deleted;
    // Folders report size 0 whatever their data length. The access stamp has no 10 ms field, so 0
    // is passed for it.
    out.size = out.folder ? 0 : entry.dataLength;
    out.created = fileTimeOrZero(entry.createStamp, entry.create10ms, entry.createUtcOffset);
    out.modified = fileTimeOrZero(entry.modifyStamp, entry.modify10ms, entry.modifyUtcOffset);
    out.accessed = fileTimeOrZero(entry.accessStamp, 0, entry.accessUtcOffset);
    out.attributes = entry.attributes;
    return out;
}

EntryDisplayText Fat64Class::displayText(EntryId id) const {
    EntryDisplayText out;
    if (id >= entryTable.size()) return out;
    const ExFatEntry& entry = entryTable[id];
    out.created = dosDateTimeText(entry.createStamp);
    out.accessed = dosDateTimeText(entry.accessStamp);
    out.modified = dosDateTimeText(entry.modifyStamp);
    out.attributes = formatAttributeText(AttributeFlavour::Fat, entry.attributes & 0xFF);
    return out;
}

std::string Fat64Class::sizeText(EntryId id) const {
    // The list shows the valid data length, the bytes the file really holds.
    if (id >= entryTable.size()) return formatSizeText(0);
    const ExFatEntry& entry = entryTable[id];
    // The smaller of the two lengths is shown, masked so it cannot turn negative as an int64.
    return formatSizeText(
        static_cast<int64_t>(std::min(entry.validDataLength, entry.dataLength) & INT64_MAX));
}

// Turns a file's entry into the cluster runs holding its first needed clusters, with problem set
// when fewer were found.
Fat64Class::DataClusters Fat64Class::dataClusters(const ExFatEntry& entry,
                                                  uint64_t needed) const {
    DataClusters out;
    if (needed == 0) return out;
    if (entry.deleted) {
        // A deleted file's clusters are free for any later file: only those the bitmap
        // still shows free are its own, and a file cut short by one is no whole file.
        DeletedClusters found = deletedClusters(entry, needed);
        out.runs = std::move(found.runs);
        // A count short of needed means deletedClusters stopped early; its reason and the count go
        // into the problem text.
        if (found.count < needed)
            out.problem = " (deleted): " + found.cut + "; " + std::to_string(found.count) +
                          " of its " + std::to_string(needed) + " clusters were written";
        return out;
    }
    if (contiguousData(entry)) {
        // A run cannot pass cluster count + 1: with 100 clusters, a file starting at 95 and
        // needing 10 gets 7 clusters (95 to 101) and a problem.
        const uint64_t inHeap =
            std::min<uint64_t>(needed, uint64_t{boot_.clusterCount} + 2 - entry.firstCluster);
        // At most the heap's cluster count, which 32 bits hold.
        out.runs.push_back({entry.firstCluster, static_cast<uint32_t>(inHeap)});
        if (inHeap < needed)
            out.problem = ": runs past the end of the cluster heap after " +
                          std::to_string(inHeap) + " of " + std::to_string(needed) + " clusters";
        return out;
    }
    FatCursor cursor;
    // The chain starts at the first cluster, which extract and layout have already checked with
    // validCluster.
    out.runs.push_back({entry.firstCluster, 1});
    uint64_t chained = 1;
    uint32_t cluster = entry.firstCluster;
    // The chain is followed for as many clusters as the data needs and no further; a
    // cluster met twice ends it, or a loop under a length claimed beyond the image would
    // be written over and over.
    std::unordered_set<uint32_t> seen{cluster};
    bool looped = false;
    while (chained < needed) {
        const uint32_t next = fatValue(cluster, cursor);
        // A value validCluster refuses ends the chain; whether the chain is too short is decided
        // after the loop.
        if (!validCluster(next)) break;
        if (!seen.insert(next).second) {
            looped = true;
            break;
        }
        ++chained;
        ClusterRun& last = out.runs.back();
        if (next == last.first + last.count)
            ++last.count;
        else
            out.runs.push_back({next, 1});
        cluster = next;
    }
    if (chained < needed)
        out.problem = std::string(looped ? ": FAT chain loops back after " : ": FAT chain ends after ") +
                      std::to_string(chained) + " of " + std::to_string(needed) +
                      " clusters (entry of cluster " + std::to_string(cluster) + " is " +
                      hexText(fatValue(cluster, cursor)) + ")";
    return out;
}

Status Fat64Class::extract(EntryId id, const FileHandle& out, Progress& progress) {
    if (!usable(id)) return corruptError("no entry " + std::to_string(id));
    const ExFatEntry& entry = entryTable[id];
    if (entry.isFolder()) return unsupportedError(std::string(nameOf(id)) + " is a folder");
    if (clusterBytes_ == 0) return unsupportedError("the volume has not been parsed");
    const uint64_t size = entry.dataLength;
    // Bytes past the valid data length were never written: they read as zeros.
    const uint64_t valid = std::min(entry.validDataLength, size);
    // Only clusters holding valid data are read: 5000 valid bytes in 4096-byte clusters need 2.
    const uint64_t needed = divideRoundingUp(valid, clusterBytes_);
    const std::string what = entryPath(static_cast<uint32_t>(id));
    // No file outgrows the cluster heap, zeros past the valid length included.
    if (divideRoundingUp(size, clusterBytes_) > boot_.clusterCount)
        return corruptError(what + ": data length " + std::to_string(size) +
                            " is larger than the cluster heap");
    if (needed > 0 && !validCluster(entry.firstCluster))
        return corruptError(what + ": first cluster " + std::to_string(entry.firstCluster) +
                            " outside clusters 2 to " +
                            std::to_string(uint64_t{boot_.clusterCount} + 1));

    const uint64_t clustersPerPiece = std::max<uint64_t>(1, kPieceBytes / clusterBytes_);
    std::vector<uint8_t> buffer;
    uint64_t written = 0;
    // What the clusters found hold is written, and then why the rest is missing.
    const DataClusters found = dataClusters(entry, needed);
    for (const ClusterRun& run : found.runs) {
        for (uint64_t done = 0; done < run.count;) {
            if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
            // Each write is capped by the piece size, by what is left of the run and by what is
            // left of the valid data. With 5000 valid bytes and 4096-byte clusters, one 5000-byte
            // piece covers both clusters.
            const uint64_t bytes = std::min({clustersPerPiece * clusterBytes_,
                                             (run.count - done) * clusterBytes_, valid - written});
            if (bytes == 0) break;
            buffer.resize(bytes);
            const uint64_t offset = clusterOffset(static_cast<uint32_t>(run.first + done));
            if (!volumeView().readAt(offset, buffer))
                return ioError(what + ": cluster " + std::to_string(run.first + done) +
                               " at byte " + std::to_string(offset) + " lies beyond the image");
            if (auto status = out.writeAt(written, buffer); !status) return status;
            written += bytes;
            // done advances by whole clusters, rounding a partial last cluster up.
            done += divideRoundingUp(bytes, clusterBytes_);
        }
    }
    // The problem is returned only after the clusters found were written, so out holds the partial
    // file along with the error.
    if (!found.problem.empty()) return corruptError(what + found.problem);
    // When the valid data falls short of the data length, the output is set to the full length
    // after the last write.
    if (size > written)
        if (auto status = out.truncate(size); !status) return status;
    return {};
}

// Gives the image byte ranges that hold a file's valid data. It returns nullopt wherever extract()
// would report a problem or would have to read the FAT from the image.
std::optional<fs::DataLayout> Fat64Class::layout(EntryId id, std::span<const uint8_t>) const {
    if (!usable(id) || clusterBytes_ == 0) return std::nullopt;
    const ExFatEntry& entry = entryTable[id];
    if (entry.isFolder()) return std::nullopt;
    const uint64_t size = entry.dataLength;
    const uint64_t valid = std::min(entry.validDataLength, size);
    const uint64_t needed = divideRoundingUp(valid, clusterBytes_);
    if (divideRoundingUp(size, clusterBytes_) > boot_.clusterCount) return std::nullopt;
    if (needed > 0 && !validCluster(entry.firstCluster)) return std::nullopt;
    // A chain in a FAT too large to keep would be read here, file by file and out of the
    // save's disk order: extract() follows it instead.
    if (needed > 0 && !contiguousData(entry) && fat_.empty() && fatEntriesOnDisk_ != 0)
        return std::nullopt;
    const DataClusters found = dataClusters(entry, needed);
    if (!found.problem.empty()) return std::nullopt;
    fs::DataLayout layout;
    layout.size = size;  // the zeros past the valid length are the length's to give
    const uint64_t imageEnd = volumeView().length;
    uint64_t placed = 0;
    for (const ClusterRun& run : found.runs) {
        const uint64_t bytes = std::min(uint64_t{run.count} * clusterBytes_, valid - placed);
        if (bytes == 0) break;
        const uint64_t at = clusterOffset(run.first);
        // Clusters past the image's end: extract() writes what precedes them and says so.
        if (at > imageEnd || bytes > imageEnd - at) return std::nullopt;
        layout.pieces.push_back({at, bytes});
        placed += bytes;
    }
    // Every valid byte must be placed in a piece, or no layout is given.
    if (placed != valid) return std::nullopt;
    return layout;
}
