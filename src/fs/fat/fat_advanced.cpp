// FAT advanced mode: a search of the volume for the first sector of a FAT copy, then a
// parse that trusts no boot sector: directory slots are carved from the whole volume, the
// carved "." entries say where each cluster lies, the root and every folder reachable from
// it are walked as in the standard parse, and folders whose parent is lost (the root of a
// volume formatted again) go under "ORPHAN ENTRY".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/checked.h"
#include "fs/common/candidate_scan.h"
#include "fs/fat/fat_file_system.h"

namespace prendle::fat {

using namespace fat_format;

namespace {

constexpr uint64_t kSectorBytes = 512;
// Every legal cluster: 1 to 128 sectors of 512 bytes.
constexpr uint32_t kSectorsPerClusterChoices[] = {1, 2, 4, 8, 16, 32, 64, 128};
// Bounds on what a carve keeps, so a hostile volume of slot-like sectors cannot exhaust
// memory: 4 Mi sectors (2 GiB of directories) and 1 Mi folders.
constexpr size_t kMaxSlotSectors = size_t{4} << 20;
constexpr size_t kMaxDots = size_t{1} << 20;
// The found FAT is read up to 256 MiB (64 Mi clusters); clusters beyond read as free.
constexpr uint64_t kMaxFatBytes = uint64_t{256} << 20;
// A FAT12/16 root region of 512 slots, what every formatter writes for a hard disk.
constexpr uint64_t kRootRegionBytes = 16384;
// The cluster-size vote's inputs: carved files, each followed at most this many clusters
// in at most this much of the found FAT.
constexpr size_t kMaxFileSamples = 4096;
constexpr uint64_t kMaxVoteChain = 4096;
constexpr uint64_t kMaxVoteFatBytes = uint64_t{16} << 20;

// 0xFF is no media byte: a FAT sector that starts with two end marks is inside a FAT.
bool isMediaByte(uint8_t byte) {
    return byte == 0xF0 || (byte >= 0xF8 && byte <= 0xFE);
}

// The first sector of a FAT: entry 0 is the media byte padded with ones, entry 1 an end
// mark (FAT16 keeps its clean and error flags in the top two bits).
bool startsFat32(const uint8_t* s) {
    return isMediaByte(s[0]) && s[1] == 0xFF && s[2] == 0xFF && (s[3] & 0x0F) == 0x0F &&
           s[4] == 0xFF && s[5] == 0xFF && s[6] == 0xFF && (s[7] & 0x0F) == 0x0F;
}
bool startsFat16(const uint8_t* s) {
    return isMediaByte(s[0]) && s[1] == 0xFF && s[2] == 0xFF && (s[3] & 0x3F) == 0x3F;
}
bool startsFat12(const uint8_t* s) {
    return isMediaByte(s[0]) && s[1] == 0xFF && s[2] == 0xFF;
}

bool isZeroSector(const uint8_t* s) {
    static constexpr uint8_t kZeros[kSectorBytes] = {};
    return std::memcmp(s, kZeros, kSectorBytes) == 0;
}

// A sector whose every entry a FAT could hold: free, a cluster of the volume, or a
// reserved, bad or end mark.
bool holdsFatEntries(const uint8_t* s, bool fat32, uint64_t clusterLimit) {
    if (fat32) {
        for (size_t at = 0; at < kSectorBytes; at += 4) {
            const uint32_t value =
                (uint32_t{s[at]} | uint32_t{s[at + 1]} << 8 | uint32_t{s[at + 2]} << 16 |
                 uint32_t{s[at + 3]} << 24) & 0x0FFFFFFF;
            if (value == 1 || (value >= clusterLimit && value < 0x0FFFFFF7)) return false;
        }
        return true;
    }
    for (size_t at = 0; at < kSectorBytes; at += 2) {
        const uint32_t value = uint32_t{s[at]} | uint32_t{s[at + 1]} << 8;
        if (value == 1 || (value >= clusterLimit && value < 0xFFF7)) return false;
    }
    return true;
}

// Root folder entries of a FAT12/16 volume: what formatters write for the floppy its
// media byte names, 512 on any other disk.
uint64_t rootRegionBytesFor(uint8_t mediaByte, uint64_t volumeBytes) {
    switch (mediaByte) {
        case 0xF0:  // 1.44 MB, and 2.88 MB as mkfs.fat formats it (DOS wrote 240)
            return 224 * kSlotBytes;
        case 0xF9:  // 720 KB and 1.2 MB
            return volumeBytes > 1'000'000 ? 224 * kSlotBytes : 112 * kSlotBytes;
        case 0xFD:  // 360 KB
            return 112 * kSlotBytes;
        case 0xFC:  // 180 KB, 160 KB
        case 0xFE:
            return 64 * kSlotBytes;
        default:
            return kRootRegionBytes;
    }
}

bool dateHolds(uint16_t date) {
    const unsigned month = (date >> 5) & 0x0F;
    return (date & 0x1F) != 0 && month >= 1 && month <= 12;
}
bool timeHolds(uint16_t time) {
    return time < 0xC000 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30;
}
uint16_t le16(const uint8_t* s, size_t at) {
    return static_cast<uint16_t>(s[at] | s[at + 1] << 8);
}

// A 32-byte slot that a formatter or driver could have written: legal name bytes, no
// reserved attribute or case bits, a write date and times that are calendar values (a
// creation or access date may be 0, as older systems leave them), and for a live entry
// a first cluster inside the volume.
bool isCarvableSlot(const uint8_t* s, uint64_t clusterLimit, bool fat32) {
    // The carve runs this on every 32 bytes: first one test, without branches, that almost
    // every slot of file data fails (reserved attribute and case bits).
    const uint8_t attributes = s[11];
    const bool longName = attributes == kLongNameAttributes;
    if ((((attributes & 0xC8) | (s[12] & 0xE7)) != 0) & !longName) return false;
    if (s[0] == 0) return false;
    if (longName) {
        const uint8_t b = s[1];
        const bool first = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                           (b >= 'a' && b <= 'z') || b == ' ' || b == ')' || b == '.' ||
                           b == '~' || b >= 0x80 || (b == '_' && s[0] != kDeletedMark);
        return first && s[12] == 0 && s[26] == 0 && s[27] == 0;
    }
    if (!dateHolds(le16(s, 24))) return false;
    if (s[0] != kDeletedMark && s[0] != 0x05 && (!isShortNameByte(s[0]) || s[0] == ' '))
        return false;
    for (size_t i = 1; i < 11; ++i)
        if (!isShortNameByte(s[i])) return false;
    const uint16_t createDate = le16(s, 16), accessDate = le16(s, 18);
    if ((createDate != 0 && !dateHolds(createDate)) ||
        (accessDate != 0 && !dateHolds(accessDate)))
        return false;
    if (!timeHolds(le16(s, 14)) || !timeHolds(le16(s, 22))) return false;
    const uint32_t cluster =
        uint32_t{le16(s, 26)} | (fat32 ? uint32_t{le16(s, 20)} << 16 : uint32_t{0});
    if (cluster >= clusterLimit) return false;
    if (s[0] == kDeletedMark) return true;
    const uint32_t size = uint32_t{le16(s, 28)} | uint32_t{le16(s, 30)} << 16;
    if ((attributes & kDirectory) != 0) return size == 0 && cluster >= 2;
    return size == 0 || cluster >= 2;
}

bool isDotSlot(const uint8_t* s, bool dotDot) {
    if (s[0] != '.' || (s[11] & kDirectory) == 0 || (s[11] & 0xC8) != 0) return false;
    for (size_t i = dotDot ? 2 : 1; i < 11; ++i)
        if (s[i] != ' ') return false;
    return !dotDot || s[1] == '.';
}

uint32_t slotCluster(const uint8_t* s, bool fat32) {
    return uint32_t{le16(s, 26)} | (fat32 ? uint32_t{le16(s, 20)} << 16 : uint32_t{0});
}

}  // namespace

Result<fs::CandidateSearch> FatVolume::searchCandidates(uint64_t limit, Progress& progress) {
    // Nothing of an earlier search survives: Back and Next again must not see old picks.
    fatCandidates_.clear();
    clusterChoices_.clear();
    chosen_.reset();
    carved_.reset();
    advanced_ = false;
    if (limit < 1) limit = 3;
    if (!volumeView()) return ioError("no disk is open");

    // The boot sector, when one is left, only suggests the cluster size.
    uint32_t bootSectorsPerCluster = 0;
    std::vector<uint8_t> sector(kSectorBytes);
    if (volumeView().readAt(0, sector))
        if (auto decoded = decodeBootSector(sector);
            decoded && (decoded.value().width == FatWidth::Fat32) == fat32Class_ &&
            decoded.value().bytesPerSector == kSectorBytes)
            bootSectorsPerCluster = decoded.value().sectorsPerCluster;

    const uint64_t end = fs::searchExtentBytes(volume_, volumeView());
    // FAT12 needs fewer than 4085 clusters of at most 64 KiB: only a small volume can hold
    // one, and only there is its shorter mark looked for.
    const bool fat12Possible = volume_.kind == FileSystemKind::Fat12 ||
                               (!fat32Class_ && end < uint64_t{4085} * 65536);
    if (!fat32Class_) progress.status("Finding Fat entries....");
    fs::CandidateSearch result;
    // The same pass carves the directory slots the parse needs: the volume is read once.
    Carved carved;
    const uint64_t clusterLimit = end / kSectorBytes + 2;
    // A copy reaches on over the sectors of FAT entries that follow it. Inside it, a sector
    // that starts like a FAT (a chain's entries 0xFFF8 0xFFFF) is no copy of its own unless
    // it repeats the copy's first sector past the two entries a driver marks dirty there:
    // the next copy right behind a full FAT.
    std::vector<uint8_t> copyFirstSector;  // of the copy the scan is inside; empty: none
    constexpr size_t kMarkBytes = 8;
    const fs::ChunkScan scan = fs::scanInChunks(
        volumeView(), end, progress, [&](uint64_t start, std::span<const uint8_t> chunk) {
            if (fat32Class_) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "Parsing Disk Currently at position %f of the disk of size %f",
                              static_cast<double>(start), static_cast<double>(end));
                progress.status(text);
            }
            for (size_t at = 0; at + kSectorBytes <= chunk.size(); at += kSectorBytes) {
                const uint8_t* s = chunk.data() + at;
                carveSector(start + at, s, clusterLimit, carved);
                if (fatCandidates_.size() >= limit) continue;
                const bool found = fat32Class_ ? startsFat32(s)
                                               : startsFat16(s) || (fat12Possible && startsFat12(s));
                if (!copyFirstSector.empty()) {
                    // FAT12 entries straddle sectors: only a zero sector ends such a copy.
                    if (isZeroSector(s) ||
                        ((fat32Class_ || !fat12Possible) &&
                         !holdsFatEntries(s, fat32Class_, clusterLimit)))
                        copyFirstSector.clear();
                    else if (!found || std::memcmp(s + kMarkBytes,
                                                   copyFirstSector.data() + kMarkBytes,
                                                   kSectorBytes - kMarkBytes) != 0)
                        continue;
                }
                if (!found) continue;
                fatCandidates_.push_back(start + at);
                copyFirstSector.assign(s, s + kSectorBytes);
                progress.status("found fat entry  " + std::to_string(fatCandidates_.size()) + " ");
            }
            return true;
        });
    result.bytesScanned = scan.bytesScanned;
    result.stopped = scan.stopped;
    // The parse that follows starts from this carve instead of reading the volume again.
    if (!scan.stopped) carved_ = std::move(carved);

    const char* itemPrefix = fat32Class_ ? "FAT32_ENTRY:" : "FAT_ENTRY:";
    for (size_t i = 0; i < fatCandidates_.size(); ++i)
        result.candidates.push_back(itemPrefix + std::to_string(i));
    // The boot sector's value first, then the order the page has always offered, then
    // the legal values it left out (1 sector per cluster is common on small volumes).
    std::vector<uint32_t> order = fat32Class_ ? std::vector<uint32_t>{2, 4, 16, 32, 64, 8}
                                              : std::vector<uint32_t>{4, 8, 16, 2, 32, 64, 128};
    for (uint32_t value : kSectorsPerClusterChoices)
        if (std::find(order.begin(), order.end(), value) == order.end()) order.push_back(value);
    if (bootSectorsPerCluster != 0) {
        order.erase(std::remove(order.begin(), order.end(), bootSectorsPerCluster), order.end());
        order.insert(order.begin(), bootSectorsPerCluster);
    }
    for (uint32_t value : order) result.clusterChoices.push_back(std::to_string(value));
    clusterChoices_ = result.clusterChoices;
    const std::string count = std::to_string(fatCandidates_.size());
    if (fat32Class_)
        result.foundMessage = fatCandidates_.empty()
                                  ? "NO FAT  FAT32-ENTRY found .."
                                  : "Number of FAT32-ENTRY found = " + count +
                                        " . Please select the choice from combo box and click "
                                        "Next button to proceed.";
    else
        result.foundMessage = "Number of FAT-ENTRY found = " + count +
                              " . Please select the choice from combo box and click Next "
                              "button to proceed.";
    return result;
}

Status FatVolume::useCandidate(const fs::CandidateChoice& choice) {
    chosen_.reset();
    if (fatCandidates_.empty()) return corruptError("no FAT copy was found to choose from");
    if (choice.candidate >= fatCandidates_.size())
        return corruptError("no FAT copy " + std::to_string(choice.candidate) + " (" +
                            std::to_string(fatCandidates_.size()) + " found)");
    if (choice.clusterChoice >= clusterChoices_.size())
        return corruptError("no sectors-per-cluster choice " +
                            std::to_string(choice.clusterChoice));
    const uint64_t sectors = fs::leadingNumber(clusterChoices_[choice.clusterChoice]);
    if (sectors == 0 || sectors > 128 || (sectors & (sectors - 1)) != 0)
        return corruptError("sectors per cluster " + clusterChoices_[choice.clusterChoice] +
                            ", not a power of two in 1..128");
    chosen_ = Chosen{fatCandidates_[choice.candidate], sectors * kSectorBytes};
    return {};
}

void FatVolume::carveSector(uint64_t offset, const uint8_t* s, uint64_t clusterLimit,
                            Carved& carved) const {
    if (isDotSlot(s, false) && isDotSlot(s + kSlotBytes, true)) {
        if (carved.dots.size() >= kMaxDots)
            carved.truncated = true;
        else
            carved.dots.push_back(
                {offset, slotCluster(s, fat32Class_), slotCluster(s + kSlotBytes, fat32Class_)});
    }
    // Most sectors hold file data or zeros: one pass without branches over the slots'
    // attribute, case and first bytes rules them out before any slot is tested in full.
    bool maybe = false;
    for (size_t slot = 0; slot < kSectorBytes; slot += kSlotBytes) {
        const uint8_t* t = s + slot;
        maybe |= ((((t[11] & 0xC8) | (t[12] & 0xE7)) == 0) & (t[0] != 0)) |
                 (t[11] == kLongNameAttributes);
    }
    if (!maybe) return;
    uint64_t slots = 0;
    for (size_t slot = 0; slot < kSectorBytes; slot += kSlotBytes) {
        const uint8_t* t = s + slot;
        if (!isCarvableSlot(t, clusterLimit, fat32Class_)) continue;
        ++slots;
        if (t[0] == kDeletedMark || t[11] == kLongNameAttributes || (t[11] & kDirectory) != 0 ||
            carved.files.size() >= kMaxFileSamples)
            continue;
        const uint32_t size = uint32_t{le16(t, 28)} | uint32_t{le16(t, 30)} << 16;
        const uint32_t cluster = slotCluster(t, fat32Class_);
        if (size > 0 && cluster >= 2) carved.files.push_back({cluster, size});
    }
    if (slots == 0) return;
    carved.slots += slots;
    if (carved.slotSectors.size() >= kMaxSlotSectors)
        carved.truncated = true;
    else
        carved.slotSectors.push_back(offset);
}

FatVolume::Carved FatVolume::carveDirectorySlots(uint64_t end, Progress& progress) {
    Carved carved;
    const uint64_t totalSectors = end / kSectorBytes;
    const uint64_t clusterLimit = end / kSectorBytes + 2;
    const fs::ChunkScan scan = fs::scanInChunks(
        volumeView(), end, progress, [&](uint64_t start, std::span<const uint8_t> chunk) {
            for (size_t at = 0; at + kSectorBytes <= chunk.size(); at += kSectorBytes)
                carveSector(start + at, chunk.data() + at, clusterLimit, carved);
            char text[96];
            if (fat32Class_)
                std::snprintf(text, sizeof text, "found file or directory =  %llu ",
                              static_cast<unsigned long long>(carved.slots));
            else
                std::snprintf(text, sizeof text, "currently at sector %llu of %llu",
                              static_cast<unsigned long long>(start / kSectorBytes),
                              static_cast<unsigned long long>(totalSectors));
            progress.status(text);
            return true;
        });
    carved.stopped = scan.stopped;
    return carved;
}

uint64_t FatVolume::dataOffsetFromDots(const std::vector<DotEntry>& dots, uint64_t clusterBytes,
                                       uint64_t* votes) const {
    // Each folder's "." entry names its own cluster and lies at that cluster's start, so
    // it places cluster 2; a volume's folders agree, leftovers of other geometries do not.
    std::map<uint64_t, uint64_t> count;
    const uint64_t after = chosen_ ? chosen_->fatOffset : 0;
    for (const DotEntry& dot : dots) {
        if (dot.cluster < 2) continue;
        auto before = checkedMul(uint64_t{dot.cluster} - 2, clusterBytes);
        if (!before || *before > dot.offset) continue;
        const uint64_t start = dot.offset - *before;
        if (start <= after) continue;
        ++count[start];
    }
    uint64_t best = 0, bestVotes = 0;
    for (const auto& [start, n] : count)
        if (n > bestVotes) {
            best = start;
            bestVotes = n;
        }
    *votes = bestVotes;
    return best;
}

std::vector<uint64_t> FatVolume::chainVotes(const Carved& carved,
                                            const std::vector<uint8_t>& fatBytes,
                                            uint64_t volumeBytes) const {
    constexpr size_t kChoices = std::size(kSectorsPerClusterChoices);
    std::vector<uint64_t> votes(kChoices, 0);
    // FAT12 and FAT16 read the same bytes differently: the width follows the cluster
    // count each size gives the volume.
    const auto widthFor = [&](uint64_t clusterBytes) {
        if (fat32Class_) return FatWidth::Fat32;
        return volumeBytes / clusterBytes < 4085 ? FatWidth::Fat12 : FatWidth::Fat16;
    };
    struct Reading {
        FatWidth width;
        FatTable table;
        uint32_t endMark;
    };
    std::vector<Reading> readings;
    for (uint32_t sectors : kSectorsPerClusterChoices) {
        const FatWidth width = widthFor(sectors * kSectorBytes);
        if (std::any_of(readings.begin(), readings.end(),
                        [&](const Reading& r) { return r.width == width; }))
            continue;
        const uint64_t entries = width == FatWidth::Fat12   ? fatBytes.size() * 2 / 3
                                 : width == FatWidth::Fat16 ? fatBytes.size() / 2
                                                            : fatBytes.size() / 4;
        const uint32_t endMark = width == FatWidth::Fat12   ? 0xFF8
                                 : width == FatWidth::Fat16 ? 0xFFF8
                                                            : 0x0FFFFFF8;
        if (entries < 3) return votes;
        const uint64_t last = std::min<uint64_t>(entries - 1, endMark - 10);
        readings.push_back({width, FatTable(width, fatBytes, static_cast<uint32_t>(last)), endMark});
    }
    for (const FileSample& file : carved.files) {
        const uint64_t most = divideRoundingUp(file.size, kSectorBytes);
        if (most > kMaxVoteChain) continue;
        // The chain's length at each width; 0 when it does not end in an end mark.
        uint64_t lengths[3] = {};
        for (size_t r = 0; r < readings.size(); ++r) {
            bool looped = false;
            const auto chain = followChain(readings[r].table, file.cluster, most + 1, &looped);
            if (!looped && !chain.empty() &&
                readings[r].table.entry(chain.back()) >= readings[r].endMark)
                lengths[r] = chain.size();
        }
        bool fits[kChoices] = {};
        size_t fitting = 0;
        for (size_t i = 0; i < kChoices; ++i) {
            const uint64_t clusterBytes = kSectorsPerClusterChoices[i] * kSectorBytes;
            const FatWidth width = widthFor(clusterBytes);
            size_t r = 0;
            while (readings[r].width != width) ++r;
            fits[i] = lengths[r] != 0 && lengths[r] == divideRoundingUp(file.size, clusterBytes);
            if (fits[i]) ++fitting;
        }
        if (fitting == 0 || fitting == kChoices) continue;
        for (size_t i = 0; i < kChoices; ++i)
            if (fits[i]) ++votes[i];
    }
    return votes;
}

bool FatVolume::appendFolderEntry(const std::string& name, uint32_t cluster, uint32_t parent,
                                  uint64_t dotOffset) {
    FatEntry entry;
    entry.attributes = kDirectory;
    entry.clusterHigh = static_cast<uint16_t>(cluster >> 16);
    entry.clusterLow = static_cast<uint16_t>(cluster);
    if (dotOffset != 0) {
        // A lost folder's "." entry carries the folder's own times.
        std::vector<uint8_t> slot(kSlotBytes);
        if (volumeView().readAt(dotOffset, slot)) {
            const ShortSlot dot = decodeShortSlot(std::span<const uint8_t, kSlotBytes>(slot));
            entry.createTenths = dot.createTenths;
            entry.createTime = dot.createTime;
            entry.createDate = dot.createDate;
            entry.accessDate = dot.accessDate;
            entry.writeTime = dot.writeTime;
            entry.writeDate = dot.writeDate;
        }
    }
    return addEntry(entry, name, parent);
}

Result<fs::ParseSummary> FatVolume::parseAdvanced(Progress& progress) {
    // Every per-run table starts empty, so a second parse never sees the first one's.
    clearEntries();
    walkedDirectoryCluster_.clear();
    fatTable = FatTable();
    boot = BootSector();
    advanced_ = true;
    if (!chosen_) return corruptError("no FAT copy was chosen: run the candidate search first");
    if (!volumeView()) return ioError("no disk is open");
    const Chosen chosen = *chosen_;
    const uint64_t end = fs::searchExtentBytes(volume_, volumeView());
    if (chosen.fatOffset >= end)
        return corruptError("the FAT copy at byte " + std::to_string(chosen.fatOffset) +
                            " lies past the volume's end");
    fs::ParseSummary summary;

    // The carve keeps slots of any cluster up to the smallest cluster's count, so that a
    // wrong choice still leaves the right geometry to be found below.
    // The search's carve when it ran to the end; otherwise a carve of its own.
    Carved ownCarve;
    if (!carved_) ownCarve = carveDirectorySlots(end, progress);
    const Carved& carved = carved_ ? *carved_ : ownCarve;
    if (carved.truncated)
        summary.warn("the carve kept its first " + std::to_string(carved.slotSectors.size()) +
                     " sectors of directory slots and " + std::to_string(carved.dots.size()) +
                     " folders; the rest were left");
    if (carved.stopped) summary.stopped = true;

    // The root region begins behind the second of two copies (formatters write two): the
    // neighbour found that repeats the chosen copy's first sector past its two marks.
    // FAT32 has none, its root is cluster 2. Its size follows the media byte.
    std::vector<uint8_t> fatStart(kSectorBytes);
    (void)volumeView().readAt(chosen.fatOffset, fatStart);
    const uint64_t rootBytes = fat32Class_ ? 0 : rootRegionBytesFor(fatStart[0], end);
    const auto repeatsChosen = [&](uint64_t offset) {
        std::vector<uint8_t> other(kSectorBytes);
        return volumeView().readAt(offset, other) &&
               std::equal(other.begin() + 8, other.end(), fatStart.begin() + 8);
    };
    uint64_t copyBytes = 0;  // from one copy to the next; 0: no second copy found
    uint64_t rootStart = 0;
    const auto self = std::lower_bound(fatCandidates_.begin(), fatCandidates_.end(),
                                       chosen.fatOffset);
    if (self != fatCandidates_.end() && self + 1 != fatCandidates_.end() &&
        repeatsChosen(self[1])) {
        copyBytes = self[1] - chosen.fatOffset;
        rootStart = self[1] + copyBytes;
    } else if (self != fatCandidates_.begin() && repeatsChosen(self[-1])) {
        copyBytes = chosen.fatOffset - self[-1];
        rootStart = chosen.fatOffset + copyBytes;
    }
    if (rootStart >= end) rootStart = 0;
    const uint64_t expectedData = rootStart == 0 ? 0 : rootStart + rootBytes;

    // The FAT as far as the next copy (or as the smallest clusters would need it), for
    // the files' chains.
    uint64_t fatSpan = copyBytes != 0 ? copyBytes : (fat32Class_ ? 4 : 2) * (end / kSectorBytes + 2);
    fatSpan = std::min({fatSpan, end - chosen.fatOffset, kMaxVoteFatBytes});
    std::vector<uint8_t> fatBytes(static_cast<size_t>(fatSpan));
    (void)volumeView().readAt(chosen.fatOffset, fatBytes);
    const std::vector<uint64_t> chains = chainVotes(carved, fatBytes, end);

    // Every cluster size scored by the carved folders whose "." entries it places
    // consistently and by the files whose chains it fits; the best wins, a tie goes to the
    // size that puts cluster 2 where the copies and root region end, then to the chosen.
    struct Score {
        uint64_t clusterBytes;
        uint64_t dataOffset;
        uint64_t total;
    };
    std::vector<Score> scores;
    for (size_t i = 0; i < std::size(kSectorsPerClusterChoices); ++i) {
        const uint64_t bytes = kSectorsPerClusterChoices[i] * kSectorBytes;
        uint64_t dots = 0;
        const uint64_t offset = dataOffsetFromDots(carved.dots, bytes, &dots);
        scores.push_back({bytes, offset, dots + chains[i]});
    }
    uint64_t bestTotal = 0;
    for (const Score& score : scores) bestTotal = std::max(bestTotal, score.total);
    std::vector<const Score*> tied;
    for (const Score& score : scores)
        if (score.total == bestTotal) tied.push_back(&score);
    const Score* best = nullptr;
    for (const Score* score : tied)
        if (bestTotal > 0 && expectedData != 0 && score->dataOffset == expectedData) best = score;
    const bool decided = best != nullptr || tied.size() == 1;
    if (best == nullptr && tied.size() == 1) best = tied.front();
    for (const Score* score : tied)
        if (best == nullptr && score->clusterBytes == chosen.clusterBytes) best = score;
    if (best == nullptr) best = tied.front();
    const uint64_t clusterBytes = best->clusterBytes;
    uint64_t dataOffset = best->dataOffset;
    if (!decided) {
        std::string sizes;
        for (const Score* score : tied)
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(score->clusterBytes);
        summary.warn(bestTotal == 0
                         ? "no carved folder or file tells the cluster size; the chosen " +
                               std::to_string(clusterBytes) + " bytes are used"
                         : "the carved folders and files fit clusters of " + sizes +
                               " bytes alike; " + std::to_string(clusterBytes) +
                               " bytes are used");
    } else if (clusterBytes != chosen.clusterBytes) {
        summary.warn("the carved folders and files place their clusters at " +
                     std::to_string(clusterBytes) + " bytes each, used instead of the chosen " +
                     std::to_string(chosen.clusterBytes));
    }
    if (dataOffset == 0) {
        // No folder tells: cluster 2 follows the root region (FAT32: it is the root), which
        // starts behind the copies or else at the first sector of slots after the FAT.
        uint64_t start = rootStart;
        if (start == 0) {
            auto first = std::upper_bound(carved.slotSectors.begin(), carved.slotSectors.end(),
                                          chosen.fatOffset);
            if (first == carved.slotSectors.end())
                return corruptError("no directory slot was found after the FAT copy at byte " +
                                    std::to_string(chosen.fatOffset));
            start = *first;
        }
        dataOffset = start + rootBytes;
        summary.warn("no folder's \".\" entry places the clusters; cluster 2 is taken to start "
                     "at byte " +
                     std::to_string(dataOffset));
    }
    if (dataOffset >= end)
        return corruptError("the clusters would start at byte " + std::to_string(dataOffset) +
                            ", past the volume's end");

    // The layout the standard parse reads from a boot sector.
    boot.bytesPerSector = kSectorBytes;
    boot.sectorsPerCluster = static_cast<uint32_t>(clusterBytes / kSectorBytes);
    boot.clusterBytes = clusterBytes;
    boot.fatOffset = chosen.fatOffset;
    boot.dataOffset = dataOffset;
    boot.rootCluster = 2;
    uint64_t clusters = (end - dataOffset) / clusterBytes;
    if (fat32Class_)
        boot.width = FatWidth::Fat32;
    else
        boot.width = clusters < 4085 ? FatWidth::Fat12 : FatWidth::Fat16;
    const uint64_t widthLimit = boot.width == FatWidth::Fat12   ? 0xFF5
                                : boot.width == FatWidth::Fat16 ? 0xFFF5
                                                                : 0x0FFFFFF5;
    const uint64_t bytesPerEntryTimes2 = boot.width == FatWidth::Fat12   ? 3
                                         : boot.width == FatWidth::Fat16 ? 4
                                                                         : 8;
    clusters = std::min({clusters, widthLimit, kMaxFatBytes * 2 / bytesPerEntryTimes2 - 2});
    if (clusters == 0) return corruptError("no data clusters after byte " + std::to_string(dataOffset));
    boot.clusterCount = static_cast<uint32_t>(clusters);
    if (!fat32Class_) {
        boot.rootDirectoryOffset = dataOffset > chosen.fatOffset + rootBytes
                                       ? dataOffset - rootBytes
                                       : chosen.fatOffset + kSectorBytes;
        boot.rootDirectoryBytes = dataOffset - boot.rootDirectoryOffset;
    }
    // The FAT copy ends where the next structure begins, at the latest.
    const uint64_t fatEnd = fat32Class_ ? dataOffset : boot.rootDirectoryOffset;
    boot.fatBytes = fatEnd - chosen.fatOffset;
    if (Status loaded = loadFat(); !loaded) return loaded.error();
    walkedDirectoryCluster_.assign(size_t{boot.lastCluster()} + 1, false);

    progress.status("Maintaining directory Structure in AdvanceScanning");
    (void)appendFolderEntry("DUMMY ENTRY", 0, fs::kNoIndex, 0);
    (void)appendFolderEntry(fs::kScanOrphanEntryName, 0, 0, 0);
    constexpr uint32_t kOrphans = 1;

    // Folders by their first cluster, from the "." entries that agree with the layout.
    std::map<uint32_t, const DotEntry*> folders;
    for (const DotEntry& dot : carved.dots)
        if (fatTable.inRange(dot.cluster) && boot.clusterOffset(dot.cluster) == dot.offset)
            folders.emplace(dot.cluster, &dot);

    std::vector<Pending> work;
    const uint64_t maxDirectoryClusters =
        std::max<uint64_t>(1, kMaxDirectoryBytes / boot.clusterBytes);
    if (fat32Class_) {
        // Cluster 2 is the root unless it holds a folder of its own.
        if (folders.count(2) == 0) {
            std::vector<uint32_t> chain{2};
            if (!fatTable.isFree(2)) chain = followChain(fatTable, 2, maxDirectoryClusters);
            for (uint32_t cluster : chain) walkedDirectoryCluster_[cluster] = true;
            auto bytes = readClusters(chain);
            walkDirectory(0, bytes, true, 0, work, summary);
        }
    } else {
        std::vector<uint8_t> bytes(static_cast<size_t>(boot.rootDirectoryBytes));
        (void)volumeView().readAt(boot.rootDirectoryOffset, bytes);
        walkDirectory(0, bytes, true, 0, work, summary);
    }
    bool going = !summary.stopped && walkFolders(work, progress, summary);

    // Folders no walk reached: first those whose parent is gone (the root, or no folder
    // found), then the rest (their parent lost the slot that named them). Each goes under
    // ORPHAN ENTRY by its cluster, as its name was in the lost parent.
    for (int round = 0; round < 2 && going; ++round) {
        for (const auto& [cluster, dot] : folders) {
            if (!going) break;
            if (walkedDirectoryCluster_[cluster]) continue;
            const bool parentLost = dot->parent < 2 || dot->parent == cluster ||
                                    folders.count(dot->parent) == 0;
            if (round == 0 && !parentLost) continue;
            if (!appendFolderEntry("CLUSTER_" + std::to_string(cluster), cluster, kOrphans,
                                   dot->offset)) {
                summary.warn("the volume holds more entries than " +
                             std::to_string(fs::kMaxEntries) + ": the rest are not listed");
                going = false;
                break;
            }
            work.push_back({static_cast<uint32_t>(entryTable.size() - 1), 1});
            going = walkFolders(work, progress, summary);
        }
    }
    // Slots in clusters no walk read (a folder's later clusters whose chain is lost): their
    // entries go straight under ORPHAN ENTRY.
    uint32_t lastLoose = 0;
    for (uint64_t sectorOffset : carved.slotSectors) {
        if (!going) break;
        if (sectorOffset < dataOffset) continue;
        const uint64_t index = (sectorOffset - dataOffset) / clusterBytes + 2;
        if (index > boot.lastCluster()) break;
        const uint32_t cluster = static_cast<uint32_t>(index);
        if (cluster == lastLoose || walkedDirectoryCluster_[cluster]) continue;
        lastLoose = cluster;
        walkedDirectoryCluster_[cluster] = true;
        const std::vector<uint32_t> chain{cluster};
        auto bytes = readClusters(chain);
        walkDirectory(kOrphans, bytes, true, 1, work, summary);
        going = progress.checkpoint() && walkFolders(work, progress, summary);
    }
    if (!going) summary.stopped = true;

    progress.status(fat32Class_ ? "Maintaining TreeStructure for Tree Control"
                                : "Maintaining Tree Structure for Tree Control");
    linkEntries(progress);
    summary.entryCount = entryTable.size() - 2;
    summary.deletedCount = static_cast<uint64_t>(std::count_if(
        entryTable.begin() + 2, entryTable.end(), [](const FatEntry& e) { return e.deleted; }));
    if (summary.entryCount == 0 && !summary.stopped)
        return corruptError("the FAT copy at byte " + std::to_string(chosen.fatOffset) + " with " +
                            std::to_string(clusterBytes) +
                            "-byte clusters gave no directory entry");
    return summary;
}

}  // namespace prendle::fat
