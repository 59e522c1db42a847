// exFAT advanced mode: one scan of the volume for where a FAT begins (its first two
// entries), where the cluster heap may begin (the root's Up-case Table entry matched with
// the table on the disk, and full bitmap sectors) and the cluster size; then a parse under
// the chosen FAT, heap and cluster size that walks the root found on the disk, carves
// entry sets from the whole volume and puts those no walk reached under "ORPHAN ENTRY".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "fs/common/candidate_scan.h"
#include "fs/exfat/fat64.h"

using namespace prendle;
using namespace prendle::exfat_format;

namespace {

// 512-byte sectors, clusters up to 32 MiB.
constexpr uint32_t kMaxExponent = 16;
constexpr uint8_t kTypeUpcase = 0x82;
// What a scan keeps, so a hostile volume cannot exhaust memory.
constexpr size_t kMaxRootSectors = 64;
constexpr size_t kMaxUpcaseSectors = 64;
constexpr size_t kMaxCarvedSets = size_t{4} << 20;
constexpr size_t kMaxOwnedClusters = size_t{16} << 20;

uint64_t littleEndian(const uint8_t* s, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | s[i];
    return value;
}
uint16_t le16(const uint8_t* s) {
    return static_cast<uint16_t>(littleEndian(s, 2));
}
uint32_t le32(const uint8_t* s) {
    return static_cast<uint32_t>(littleEndian(s, 4));
}
uint64_t le64(const uint8_t* s) {
    return littleEndian(s, 8);
}

bool startsFat(const uint8_t* s) {
    return le32(s) == 0xFFFFFFF8 && le32(s + 4) == 0xFFFFFFFF;
}

bool allOnes(const uint8_t* s) {
    for (int i = 0; i < 8; ++i)
        if (s[i] != 0xFF) return false;
    return true;
}

// Every up-case table begins by mapping the first 32 code units to themselves.
bool startsUpcaseTable(const uint8_t* s) {
    for (uint8_t unit = 0; unit < 32; ++unit)
        if (s[unit * 2] != unit || s[unit * 2 + 1] != 0) return false;
    return true;
}

// A root directory sector: its Allocation Bitmap and Up-case Table entries, which no
// other directory holds.
bool rootSectorAt(const uint8_t* s, uint32_t* upcaseCluster, uint64_t* bitmapBytes) {
    bool bitmap = false, upcase = false;
    for (size_t at = 0; at < kSectorBytes; at += kSlotBytes) {
        const uint8_t* slot = s + at;
        const uint32_t cluster = le32(slot + 20);
        const uint64_t length = le64(slot + 24);
        if (slot[0] == kTypeBitmap && (slot[1] & 0xFE) == 0 && cluster >= 2 && length > 0 &&
            length <= (uint64_t{1} << 29) && !bitmap) {
            bitmap = true;
            *bitmapBytes = length;
        } else if (slot[0] == kTypeUpcase && cluster >= 2 && length > 0 && length <= 131072) {
            upcase = true;
            *upcaseCluster = cluster;
        }
    }
    return bitmap && upcase;
}

// The File entry's own fields as a writer leaves them: known attribute bits only, its
// reserved bytes zero, at least a Stream Extension and a File Name entry.
bool mayStartSet(const uint8_t* s) {
    if (s[0] != kTypeFile && s[0] != kTypeFileDeleted) return false;
    if (s[1] < 2) return false;
    const uint16_t attributes = static_cast<uint16_t>(s[4] | s[5] << 8);
    if ((attributes & ~0x37) != 0 || s[6] != 0 || s[7] != 0) return false;
    for (int i = 25; i < 32; ++i)
        if (s[i] != 0) return false;
    // The Stream Extension: flags 1 or 3, its reserved bytes zero.
    const uint8_t* stream = s + kSlotBytes;
    return (stream[0] & 0x7F) == (kTypeStream & 0x7F) && (stream[1] == 1 || stream[1] == 3) &&
           stream[2] == 0 && stream[6] == 0 && stream[7] == 0 && stream[16] == 0 &&
           stream[17] == 0 && stream[18] == 0 && stream[19] == 0;
}

}  // namespace

std::optional<Fat64Class::Layout> Fat64Class::layoutFromRoot(
    const std::vector<RootSector>& roots, const std::vector<uint64_t>& upcaseSectors,
    uint64_t end) const {
    for (const RootSector& root : roots) {
        std::optional<Layout> best;
        uint64_t bestGap = ~uint64_t{0};
        for (uint64_t upcase : upcaseSectors) {
            for (uint32_t exponent = 0; exponent <= kMaxExponent; ++exponent) {
                const uint64_t clusterBytes = kSectorBytes << exponent;
                const uint64_t before = uint64_t{root.upcaseCluster - 2} * clusterBytes;
                if (before > upcase) continue;
                const uint64_t heap = upcase - before;
                if (heap > root.offset || (root.offset - heap) % clusterBytes != 0) continue;
                // The bitmap has a bit per cluster: the heap needs at least the clusters of
                // all its bytes but the last, and fills the volume best at the true size.
                const uint64_t least = (root.bitmapBytes - 1) * 8 + 1;
                const uint64_t room = (end - heap) / clusterBytes;
                if (least > room) continue;
                const uint64_t most = root.bitmapBytes * 8;
                const uint64_t gap = most >= room ? 0 : (room - most) * clusterBytes;
                if (gap < bestGap) {
                    bestGap = gap;
                    best = Layout{heap, exponent};
                }
            }
        }
        if (best) return best;
    }
    return std::nullopt;
}

// The longest set, a File entry and 255 secondary entries: a set that starts at a chunk's
// end is read on into the next chunk's first bytes.
constexpr uint64_t kSetOverlapBytes = 256 * kSlotBytes;

void Fat64Class::carveChunk(uint64_t start, std::span<const uint8_t> chunk) {
    // Records start in the chunk's own bytes; a set may run on into the next chunk's.
    const size_t starts = fs::chunkStartBytes(chunk);
    for (size_t at = 0; at + kSectorBytes <= starts; at += kSectorBytes) {
        const uint8_t* s = chunk.data() + at;
        if (s[0] == 0 && startsUpcaseTable(s) && carve_.upcaseSectors.size() < kMaxUpcaseSectors)
            carve_.upcaseSectors.push_back(start + at);
        RootSector root;
        if (s[0] >= kTypeBitmap && s[0] <= 0x85 && carve_.roots.size() < kMaxRootSectors &&
            rootSectorAt(s, &root.upcaseCluster, &root.bitmapBytes)) {
            root.offset = start + at;
            carve_.roots.push_back(root);
        }
    }
    // Most sectors hold no File entry: one pass without branches over their slots' type
    // bytes skips them.
    for (size_t at = 0; at < starts && at + 2 * kSlotBytes <= chunk.size();) {
        if (at % kSectorBytes == 0) {
            bool maybe = false;
            for (size_t slot = at; slot < at + kSectorBytes && slot < chunk.size();
                 slot += kSlotBytes)
                maybe |= (chunk[slot] & 0x7F) == (kTypeFile & 0x7F);
            if (!maybe) {
                at += kSectorBytes;
                continue;
            }
        }
        if (!mayStartSet(chunk.data() + at)) {
            at += kSlotBytes;
            continue;
        }
        DecodedSet decoded = decodeEntrySet(chunk, at);
        if (decoded.verdict != SetVerdict::Accepted) {
            at += kSlotBytes;
            continue;
        }
        if (carve_.sets.size() < kMaxCarvedSets)
            carve_.sets.push_back(start + at);
        else
            carve_.truncated = true;
        at += decoded.slotCount * kSlotBytes;
    }
}

Result<fs::CandidateSearch> Fat64Class::searchCandidates(uint64_t limit, Progress& progress) {
    // Nothing of an earlier search survives: Back and Next again must not see old picks.
    fatCandidates_.clear();
    heapCandidates_.clear();
    exponentChoices_.clear();
    chosen_.reset();
    carve_ = Carve();
    if (limit < 1) limit = 3;
    if (!volumeView()) return ioError("no disk is open");

    // A boot sector that is left suggests the heap and the cluster size.
    std::optional<BootSector> boot;
    std::vector<uint8_t> sector(kSectorBytes);
    if (volumeView().readAt(0, sector))
        if (auto decoded = decodeBootSector(sector);
            decoded && decoded.value().bytesPerSectorShift == 9 &&
            decoded.value().sectorsPerClusterShift <= kMaxExponent)
            boot = decoded.value();

    const uint64_t end = fs::searchExtentBytes(volume_, volumeView());
    progress.status("Finding Fat64 entries....");
    std::vector<uint64_t> fullSectors;
    fs::CandidateSearch result;
    // The same pass carves the entry sets the parse needs: the volume is read once.
    carve_ = Carve();
    const fs::ChunkScan scan = fs::scanInChunks(
        volumeView(), end, progress, [&](uint64_t start, std::span<const uint8_t> chunk) {
            for (size_t at = 0; at + kSectorBytes <= fs::chunkStartBytes(chunk);
                 at += kSectorBytes) {
                const uint8_t* s = chunk.data() + at;
                if (startsFat(s)) {
                    if (fatCandidates_.size() < limit) {
                        fatCandidates_.push_back(start + at);
                        progress.status("found fat entry  " +
                                        std::to_string(fatCandidates_.size()) + " ");
                    }
                } else if (allOnes(s) && fullSectors.size() <= limit) {
                    fullSectors.push_back(start + at);
                }
            }
            carveChunk(start, chunk);
            return true;
        },
        kSetOverlapBytes);
    result.bytesScanned = scan.bytesScanned;
    result.stopped = scan.stopped;
    carve_.complete = !scan.stopped;
    const std::vector<RootSector>& roots = carve_.roots;
    const std::vector<uint64_t>& upcaseSectors = carve_.upcaseSectors;

    const std::optional<Layout> derived = layoutFromRoot(roots, upcaseSectors, end);
    auto addHeap = [&](uint64_t offset) {
        if (std::find(heapCandidates_.begin(), heapCandidates_.end(), offset) ==
            heapCandidates_.end())
            heapCandidates_.push_back(offset);
    };
    if (boot) addHeap(boot->heapOffsetBytes());
    if (derived) addHeap(derived->heapOffset);
    for (uint64_t offset : fullSectors) addHeap(offset);
    std::vector<uint32_t> exponents;
    auto addExponent = [&](uint32_t value) {
        if (std::find(exponents.begin(), exponents.end(), value) == exponents.end())
            exponents.push_back(value);
    };
    if (boot) addExponent(boot->sectorsPerClusterShift);
    if (derived) addExponent(derived->exponent);
    for (uint32_t value : {8u, 9u, 10u, 11u}) addExponent(value);
    for (uint32_t value = 0; value <= kMaxExponent; ++value) addExponent(value);
    for (uint32_t value : exponents) exponentChoices_.push_back(std::to_string(value));

    for (size_t i = 0; i < fatCandidates_.size(); ++i)
        result.candidates.push_back("FAT64_ENTRY:" + std::to_string(i));
    for (size_t i = 0; i < heapCandidates_.size(); ++i)
        result.heapOffsets.push_back("HEAP_OFFSET_ENTRY:" + std::to_string(i));
    result.clusterChoices = exponentChoices_;
    result.foundMessage = "Number of FAT64-ENTRY found = " + std::to_string(fatCandidates_.size()) +
                          " and Number of HeapOffset-ENTRY found =  " +
                          std::to_string(heapCandidates_.size()) +
                          "  . Please select the choice from ( Entry and Heap ) Combobox and "
                          "click Next button to proceed.";
    return result;
}

Status Fat64Class::useCandidate(const fs::CandidateChoice& choice) {
    chosen_.reset();
    if (fatCandidates_.empty()) return corruptError("no FAT was found to choose from");
    if (choice.candidate >= fatCandidates_.size())
        return corruptError("no FAT " + std::to_string(choice.candidate) + " (" +
                            std::to_string(fatCandidates_.size()) + " found)");
    if (heapCandidates_.empty()) return corruptError("no cluster heap was found to choose from");
    if (choice.heapOffset >= heapCandidates_.size())
        return corruptError("no heap offset " + std::to_string(choice.heapOffset) + " (" +
                            std::to_string(heapCandidates_.size()) + " found)");
    if (choice.clusterChoice >= exponentChoices_.size())
        return corruptError("no cluster-size choice " + std::to_string(choice.clusterChoice));
    const uint64_t exponent = fs::leadingNumber(exponentChoices_[choice.clusterChoice]);
    if (exponent > kMaxExponent)
        return corruptError("cluster exponent " + std::to_string(exponent) + ", above " +
                            std::to_string(kMaxExponent));
    chosen_ = Chosen{fatCandidates_[choice.candidate], heapCandidates_[choice.heapOffset],
                     static_cast<uint32_t>(exponent)};
    return {};
}

Result<fs::ParseSummary> Fat64Class::parseAdvanced(Progress& progress) {
    // Every per-run table starts empty, so a second parse never sees the first one's.
    resetRun();
    boot_ = BootSector();
    if (!chosen_) return corruptError("no FAT and heap were chosen: run the candidate search first");
    if (!volumeView()) return ioError("no disk is open");
    fs::ParseSummary summary;
    const uint64_t end = fs::searchExtentBytes(volume_, volumeView());

    // The search's pass when it ran to the end; otherwise a pass of its own over the
    // volume for the entry sets, and the root and up-case table that check the layout.
    if (!carve_.complete) {
        carve_ = Carve();
        const fs::ChunkScan scan = fs::scanInChunks(
            volumeView(), end, progress, [&](uint64_t start, std::span<const uint8_t> chunk) {
                carveChunk(start, chunk);
                progress.status("found Entry " + std::to_string(carve_.sets.size()) + " ");
                return true;
            },
            kSetOverlapBytes);
        if (scan.stopped) summary.stopped = true;
        carve_.complete = !scan.stopped;
    }
    const std::vector<uint64_t>& carved = carve_.sets;
    const std::vector<RootSector>& roots = carve_.roots;
    const std::vector<uint64_t>& upcaseSectors = carve_.upcaseSectors;
    if (carve_.truncated)
        summary.warn("the carve kept its first " + std::to_string(carved.size()) +
                     " entry sets; the rest were left");

    Chosen chosen = *chosen_;
    // The chosen heap and cluster size hold when the root found on the disk lies on a
    // cluster of theirs and its up-case entry points at the up-case table; otherwise the
    // layout those two agree on is used.
    auto holds = [&](uint64_t heap, uint64_t clusterBytes) {
        for (const RootSector& root : roots) {
            if (root.offset < heap || (root.offset - heap) % clusterBytes != 0) continue;
            auto upcase = checkedAdd(heap, uint64_t{root.upcaseCluster - 2} * clusterBytes);
            if (upcase && std::find(upcaseSectors.begin(), upcaseSectors.end(), *upcase) !=
                              upcaseSectors.end())
                return true;
        }
        return false;
    };
    if (!holds(chosen.heapOffset, kSectorBytes << chosen.exponent))
        if (auto derived = layoutFromRoot(roots, upcaseSectors, end)) {
            summary.warn("the root found at the heap offset " +
                         std::to_string(derived->heapOffset) + " with clusters of " +
                         std::to_string(kSectorBytes << derived->exponent) +
                         " bytes was used instead of the chosen heap offset " +
                         std::to_string(chosen.heapOffset) + " and clusters of " +
                         std::to_string(kSectorBytes << chosen.exponent));
            chosen.heapOffset = derived->heapOffset;
            chosen.exponent = derived->exponent;
        }
    const uint64_t clusterBytes = kSectorBytes << chosen.exponent;
    if (chosen.heapOffset >= end || chosen.fatOffset >= chosen.heapOffset)
        return corruptError("the FAT at byte " + std::to_string(chosen.fatOffset) +
                            " does not lie before the cluster heap at byte " +
                            std::to_string(chosen.heapOffset) + " inside the volume");

    // The layout the standard parse reads from the boot sector.
    boot_.bytesPerSectorShift = 9;
    boot_.sectorsPerClusterShift = static_cast<uint8_t>(chosen.exponent);
    boot_.fatCount = 1;
    boot_.volumeSectors = end / kSectorBytes;
    boot_.fatOffsetSectors = static_cast<uint32_t>(
        std::min<uint64_t>(chosen.fatOffset / kSectorBytes, UINT32_MAX));
    boot_.heapOffsetSectors = static_cast<uint32_t>(
        std::min<uint64_t>(chosen.heapOffset / kSectorBytes, UINT32_MAX));
    const uint64_t fatBytes = chosen.heapOffset - chosen.fatOffset;
    boot_.fatLengthSectors =
        static_cast<uint32_t>(std::min<uint64_t>(fatBytes / kSectorBytes, UINT32_MAX));
    uint64_t clusters = std::min<uint64_t>((end - chosen.heapOffset) / clusterBytes,
                                           kLastClusterValue - 1);
    if (fatBytes / 4 > 2) clusters = std::min(clusters, fatBytes / 4 - 2);
    const RootSector* root = nullptr;
    for (const RootSector& candidate : roots)
        if (candidate.offset >= chosen.heapOffset &&
            (candidate.offset - chosen.heapOffset) % clusterBytes == 0) {
            root = &candidate;
            break;
        }
    if (root != nullptr) clusters = std::min(clusters, root->bitmapBytes * 8);
    if (clusters == 0) return corruptError("no cluster fits after the heap offset");
    boot_.clusterCount = static_cast<uint32_t>(clusters);
    clusterBytes_ = clusterBytes;
    heapOffset_ = chosen.heapOffset;
    fatOffset_ = chosen.fatOffset;
    loadFat(summary);

    progress.status("Maintaining TreeStructure for Tree Control");
    // ORPHAN ENTRY comes first among the root's children, before the sets the root holds.
    appendFolder("", fs::kNoIndex);
    appendFolder(fs::kScanOrphanEntryName, 0);
    constexpr uint32_t kOrphans = 1;
    orphans_ = kOrphans;

    bool going = !summary.stopped;
    try {
        if (root != nullptr) {
            boot_.rootCluster = static_cast<uint32_t>((root->offset - heapOffset_) / clusterBytes + 2);
            entryTable[0].firstCluster = boot_.rootCluster;
            going = going && walkFrom(0, directoryRuns(0, true, summary), true, progress, summary);
        } else {
            summary.warn("no root directory lies on a cluster of the chosen heap; every entry "
                         "is shown under " +
                         std::string(fs::kScanOrphanEntryName));
        }
        // The clusters of every carved folder: a set lying in one of them is that folder's
        // child, reached when the folder is walked.
        std::unordered_set<uint32_t> owned;
        FatCursor cursor;
        std::vector<uint8_t> bytes(2 * kSlotBytes);
        for (uint64_t offset : carved) {
            if (owned.size() >= kMaxOwnedClusters) break;
            if (!volumeView().readAt(offset, bytes)) continue;
            if ((le16(bytes.data() + 4) & kAttributeDirectory) == 0) continue;
            const uint32_t first = le32(bytes.data() + kSlotBytes + 20);
            const uint64_t length = le64(bytes.data() + kSlotBytes + 24);
            const uint64_t count =
                std::clamp<uint64_t>(divideRoundingUp(length, clusterBytes_), 1,
                                     std::max<uint64_t>(1, kMaxDirectoryBytes / clusterBytes_));
            uint32_t cluster = first;
            for (uint64_t i = 0; i < count && validCluster(cluster); ++i) {
                owned.insert(cluster);
                if ((bytes[kSlotBytes + 1] & kFlagNoFatChain) != 0) {
                    ++cluster;
                } else {
                    const uint32_t next = fatValue(cluster, cursor);
                    if (!validCluster(next) || owned.count(next) != 0) break;
                    cluster = next;
                }
            }
        }
        // Sets no walk reached: first those in no carved folder's clusters, then the rest
        // (their folder was never reached). Each cluster of them is read as a piece of a
        // folder whose own entry is lost.
        for (int round = 0; round < 2 && going; ++round) {
            for (uint64_t offset : carved) {
                if (!going || entryLimitReached_) break;
                if (offset < heapOffset_) continue;
                const uint64_t number = (offset - heapOffset_) / clusterBytes_ + 2;
                if (!validCluster(number)) continue;
                const uint32_t cluster = static_cast<uint32_t>(number);
                if (walkedClusters_.count(cluster) != 0) continue;
                if (round == 0 && owned.count(cluster) != 0) continue;
                walkedClusters_.insert(cluster);
                // The clusters that follow it (by the FAT, or on the disk where the FAT keeps
                // no chain) and that no walk took go with it, far enough for a set that
                // starts at its end to be read whole.
                std::vector<ClusterRun> runs{ClusterRun{cluster, 1}};
                uint32_t last = cluster;
                for (uint64_t more = 0; more * clusterBytes_ < kSetOverlapBytes; ++more) {
                    const uint32_t chained = fatValue(last, cursor);
                    const uint64_t next = chained == 0 ? uint64_t{last} + 1 : chained;
                    if (!validCluster(next)) break;
                    const auto nextCluster = static_cast<uint32_t>(next);
                    if (walkedClusters_.count(nextCluster) != 0 ||
                        (round == 0 && owned.count(nextCluster) != 0))
                        break;
                    walkedClusters_.insert(nextCluster);
                    if (nextCluster == last + 1)
                        ++runs.back().count;
                    else
                        runs.push_back(ClusterRun{nextCluster, 1});
                    last = nextCluster;
                }
                going = walkFrom(kOrphans, runs, false, progress, summary);
            }
        }
    } catch (const std::bad_alloc&) {
        return ioError("error...: out of memory after " + std::to_string(entryTable.size()) +
                       " entries");
    }
    if (!going) summary.stopped = true;
    linkTree();
    finishSummary(summary, 2);
    if (summary.entryCount == 0 && !summary.stopped)
        return corruptError("the FAT at byte " + std::to_string(fatOffset_) +
                            " and the heap at byte " + std::to_string(heapOffset_) +
                            " gave no entry set");
    return summary;
}
