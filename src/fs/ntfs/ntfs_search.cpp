// Scans of the volume for MFT records: the deep parse, the search for the MFT when the
// boot sector is damaged, and the advanced mode's search for MFT copies.
#include "fs/ntfs/ntfs.h"

#include <algorithm>

#include "common/checked.h"
#include "common/page_buffer.h"
#include "fs/common/candidate_scan.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kScanChunkBytes = 10 * kMegabyte;

}  // namespace

template <class OnRecord>
bool ntfs::scanVolumeForRecords(bool strictHeader, uint64_t progressEvery, OnRecord onRecord) {
    const uint64_t limit = volumeClusters() * bytesPerCluster;
    const uint64_t chunks = limit / kScanChunkBytes;
    progress_->progressRange(0, chunks);
    // Each chunk is read with a record's worth of overlap so no record is cut in two.
    std::vector<uint8_t> buffer(kScanChunkBytes + bytesPerRecord);
    uint64_t chunkNumber = 0;
    for (uint64_t start = 0; start < limit; start += kScanChunkBytes, ++chunkNumber) {
        if (!progress_->checkpoint()) return false;
        if (chunkNumber % progressEvery == 0) progress_->progressPos(chunkNumber);
        const uint64_t length = std::min<uint64_t>(buffer.size(), limit - start);
        std::span<uint8_t> chunk(buffer.data(), length);
        // A chunk that cannot be read is scanned as what was read (zeros elsewhere).
        if (!view().readAt(start, chunk) && start + length <= view().length)
            warnings_.push_back("volume bytes " + std::to_string(start) + "+" +
                                std::to_string(length) + ": " + view().lastError());
        const uint64_t stepEnd = std::min<uint64_t>(kScanChunkBytes, length);
        for (uint64_t at = 0; at < stepEnd && at + bytesPerRecord <= length;) {
            std::span<uint8_t> record = chunk.subspan(at, bytesPerRecord);
            RecordHeader header = decodeRecordHeader(record);
            const bool plausible = !strictHeader || (header.updateSequenceOffset < 512 &&
                                                     header.updateSequenceCount < 512 &&
                                                     header.firstAttributeOffset < 512);
            if (header.signature != kFileSignature || !plausible) {
                at += 512;
                continue;
            }
            if (deepMode() && header.hasRecordNumber)
                scannedRecordOffsets_.emplace(header.recordNumber, start + at);
            std::vector<uint8_t> copy(record.begin(), record.end());
            MftEntry entry;
            parseRecord(copy, start + at, entry);
            if (onRecord(std::move(entry), start + at)) return true;
            at += bytesPerRecord;
        }
    }
    progress_->progressPos(chunks);
    return false;
}

void ntfs::scanDeepForRecords() {
    mftRunKnown = false;
    // Every record is kept until names in extension records have gone back to their
    // base records; then the nameless ones are dropped.
    uint64_t named = 0;
    bool full = false;
    (void)scanVolumeForRecords(true, 1, [&](MftEntry entry, uint64_t) {
        if (entry.hasName)
            progress_->status("MFT ENTRY " + std::to_string(++named) + " Found.Parsing it ..");
        // ORPHAN_ENTRY needs an id too.
        full = rows_.size() + 1 >= fs::kMaxEntries || !appendRecord(entry);
        return full;
    });
    if (full)
        warnings_.push_back("the scan found more records than " +
                            std::to_string(fs::kMaxEntries - 1) + ": the rest are not listed");
    std::unordered_map<uint64_t, uint64_t> indexOfRecord;
    for (uint64_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].has(MftRow::kOwnNumber)) indexOfRecord.emplace(rows_[i].ownNumber, i);
    mergeExtensionRecords(&indexOfRecord);
    // The nameless records go; further names are no entries of the deep parse.
    size_t kept = 0;
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].has(MftRow::kNamed)) rows_[kept++] = rows_[i];
    rows_.resize(kept);
    parents_.assign(kept, fs::kNoIndex);
    links_.clear();
}

bool ntfs::findMftByScan() {
    bytesPerCluster = 4096;
    progress_->status("boot sector corrupt.Scanning for first mft entry...");
    mftRunKnown = false;
    return scanVolumeForRecords(false, 100, [&](MftEntry entry, uint64_t offset) {
        if (entry.hasName && entry.name.rfind("$MF", 0) == 0) {
            progress_->status("found mft entry.getting its run ...");
            mftRuns.clear();
            mftBytes_ = 0;
            locateMftAt(offset, false);
            progress_->status("got run ...");
            if (!mftRuns.empty()) {
                clearTable();
                return true;
            }
            mftRunKnown = false;
        }
        // Without an MFT the records found stand as the table; ORPHAN_ENTRY needs an id too.
        return rows_.size() + 1 >= fs::kMaxEntries || !appendRecord(entry);
    });
}

// ---- Advanced mode: the search for MFT copies -------------------------------------------

namespace {

// Read in large pieces, as the volume search does; a record's worth of overlap keeps a
// record at a piece's end whole.
constexpr uint64_t kSearchChunkBytes = 8 * kMegabyte;
constexpr uint32_t kMaxRecordBytes = 4096;
// NTFS clusters run from 512 bytes to 2 MiB, always a power of two.
constexpr uint64_t kMinClusterBytes = 512;
constexpr uint64_t kMaxClusterBytes = 2 * kMegabyte;
// $Boot is record 7 of every MFT.
constexpr uint64_t kBootRecordNumber = 7;

bool isPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The record's own size when it is one NTFS writes (1 KiB, or 4 KiB on 4K-sector disks).
uint32_t recordBytesOf(const RecordHeader& header) {
    const uint32_t bytes = header.allocatedBytes;
    return isPowerOfTwo(bytes) && bytes >= 512 && bytes <= kMaxRecordBytes ? bytes : 1024;
}

// The first unnamed $DATA attribute of a fixed-up record.
std::optional<Attribute> unnamedData(std::span<const uint8_t> record) {
    RecordHeader header = decodeRecordHeader(record);
    for (const Attribute& a : enumerateAttributes(record, header))
        if (a.type == kData && a.nameLength == 0) return a;
    return std::nullopt;
}

// Cluster bytes from a non-resident stream's allocated size over its cluster count; 0 when
// that gives no legal cluster size.
uint64_t clusterBytesOf(const Attribute& a) {
    if (!a.nonResident || a.startVcn != 0 || a.lastVcn == ~uint64_t{0}) return 0;
    const uint64_t clusters = a.lastVcn + 1;
    if (a.allocatedSize == 0 || a.allocatedSize % clusters != 0) return 0;
    const uint64_t bytes = a.allocatedSize / clusters;
    return isPowerOfTwo(bytes) && bytes >= kMinClusterBytes && bytes <= kMaxClusterBytes ? bytes
                                                                                         : 0;
}

}  // namespace

uint64_t ntfs::volumeExtentBytes() const {
    return fs::searchExtentBytes(volume, volumeView());
}

void ntfs::considerCandidate(std::span<uint8_t> mftRecord, uint64_t recordOffset,
                             uint32_t recordBytes, uint64_t searchEnd) {
    // $Boot must lie seven records after $MFT on the disk, at this MFT's record size.
    auto bootOffset = checkedAdd(recordOffset, kBootRecordNumber * recordBytes);
    if (!bootOffset || *bootOffset + recordBytes > searchEnd) return;
    std::vector<uint8_t> boot(recordBytes);
    if (!view().readAt(*bootOffset, boot)) return;
    MftEntry bootEntry;
    parseRecord(boot, *bootOffset, bootEntry);
    if (!bootEntry.hasName || bootEntry.name != "$Boot") return;

    MftCandidate candidate;
    candidate.recordOffset = recordOffset;
    candidate.recordBytes = recordBytes;
    // The copy says its own cluster size: $Boot's clusters hold its allocated bytes.
    if (auto data = unnamedData(boot)) candidate.clusterBytes = clusterBytesOf(*data);
    if (candidate.clusterBytes == 0)
        if (auto data = unnamedData(mftRecord)) candidate.clusterBytes = clusterBytesOf(*data);
    // Where the MFT begins in its own volume: the first run of its own run list.
    auto data = unnamedData(mftRecord);
    if (!data || !data->nonResident) return;
    auto runs = decodeRunListPartially(runListBytes(mftRecord, *data), ~uint64_t{0}, ~uint64_t{0});
    if (runs.runs.empty() || runs.runs.front().sparse) return;
    candidate.mftCluster = runs.runs.front().lcn;
    // A copy whose volume would begin before this one does cannot be read as one.
    if (candidate.clusterBytes != 0) {
        auto before = checkedMul(candidate.mftCluster, candidate.clusterBytes);
        if (!before || *before > recordOffset) return;
    }
    mftCandidates_.push_back(candidate);
}

Result<fs::CandidateSearch> ntfs::searchCandidates(uint64_t limit, Progress& progress) {
    // Nothing of an earlier search survives: Back and Next again must not see old picks.
    mftCandidates_.clear();
    chosen_.reset();
    copyView_.reset();
    copyBase_ = 0;
    clearTable();
    mftRuns.clear();
    mftRunKnown = false;
    mftBytes_ = 0;
    mftSegments_.clear();
    scannedRecordOffsets_.clear();
    if (limit < 1) limit = 3;
    if (!view()) return ioError("no disk is open");

    fs::CandidateSearch result;
    const uint64_t end = volumeExtentBytes();
    const uint64_t chunks = divideRoundingUp(end, kSearchChunkBytes);
    progress.progressRange(0, chunks);
    // Page-aligned (measured with bench/advanced.sh: sys time 0.78 s against 0.40 s for dd
    // over 4 GiB in a vector).
    PageBuffer storage(kSearchChunkBytes + kMaxRecordBytes);
    std::span<uint8_t> buffer = storage.bytes();
    std::vector<uint8_t> copy;
    uint64_t recordsMet = 0;
    uint64_t skipInChunk = 0;  // a record that ran over the last chunk's end
    uint64_t chunkNumber = 0;
    for (uint64_t start = 0; start < end && mftCandidates_.size() < limit;
         start += kSearchChunkBytes, ++chunkNumber) {
        if (!progress.checkpoint()) {
            result.stopped = true;
            break;
        }
        progress.progressPos(chunkNumber);
        const uint64_t length = std::min<uint64_t>(buffer.size(), end - start);
        std::span<uint8_t> chunk(buffer.data(), length);
        // An unreadable piece reads as zeros and holds no record.
        (void)view().readAt(start, chunk);
        const uint64_t stepEnd = std::min<uint64_t>(kSearchChunkBytes, length);
        result.bytesScanned += stepEnd;
        uint64_t at = skipInChunk;
        skipInChunk = 0;
        while (at + 512 <= stepEnd && mftCandidates_.size() < limit) {
            const uint8_t* step = chunk.data() + at;
            if (step[0] != 'F' || step[1] != 'I' || step[2] != 'L' || step[3] != 'E') {
                at += 512;
                continue;
            }
            RecordHeader header = decodeRecordHeader(chunk.subspan(at, 512));
            const uint32_t recordBytes = recordBytesOf(header);
            if (header.updateSequenceOffset >= 512 || header.updateSequenceCount >= 512 ||
                header.firstAttributeOffset >= 512 || at + recordBytes > length) {
                at += 512;
                continue;
            }
            ++recordsMet;
            copy.assign(step, step + recordBytes);
            MftEntry entry;
            parseRecord(copy, start + at, entry);
            if (entry.hasName && entry.name == "$MFT") {
                const size_t before = mftCandidates_.size();
                considerCandidate(copy, start + at, recordBytes, end);
                if (mftCandidates_.size() != before)
                    progress.status("MFT ENTRY " + std::to_string(recordsMet) +
                                    " Found.Parsing it ...");
            }
            at += recordBytes;
        }
        if (at > kSearchChunkBytes) skipInChunk = at - kSearchChunkBytes;
    }
    progress.progressPos(chunks);

    for (size_t i = 0; i < mftCandidates_.size(); ++i)
        result.candidates.push_back("MFT_ENTRY:" + std::to_string(i));
    // Every legal NTFS cluster from 512 bytes to 64 KiB, in the order the page has always
    // offered them.
    result.clusterChoices = {"8", "4", "2", "16", "32", "64", "1", "128"};
    clusterChoices_ = result.clusterChoices;
    result.foundMessage = "Number of MFT-ENTRY found = " + std::to_string(mftCandidates_.size()) +
                          " . Please select the choice from combo box and click Next button "
                          "to proceed.";
    return result;
}

Status ntfs::useCandidate(const fs::CandidateChoice& choice) {
    chosen_.reset();
    if (mftCandidates_.empty()) return corruptError("no MFT copy was found to choose from");
    if (choice.candidate >= mftCandidates_.size())
        return corruptError("no MFT copy " + std::to_string(choice.candidate) + " (" +
                            std::to_string(mftCandidates_.size()) + " found)");
    if (choice.clusterChoice >= clusterChoices_.size())
        return corruptError("no sectors-per-cluster choice " +
                            std::to_string(choice.clusterChoice));
    ChosenCandidate chosen;
    chosen.candidate = mftCandidates_[choice.candidate];
    chosen.chosenClusterBytes = fs::leadingNumber(clusterChoices_[choice.clusterChoice]) * 512;
    // The copy's own cluster size wins over a guess; the choice serves copies that do not
    // tell theirs.
    chosen.clusterBytes = chosen.candidate.clusterBytes != 0 ? chosen.candidate.clusterBytes
                                                             : chosen.chosenClusterBytes;
    const MftCandidate& c = chosen.candidate;
    auto mftByte = checkedMul(c.mftCluster, chosen.clusterBytes);
    const uint64_t recordByte = c.recordOffset;
    if (!mftByte || *mftByte > recordByte)
        return corruptError("the MFT copy at volume byte " + std::to_string(c.recordOffset) +
                            " starts at cluster " + std::to_string(c.mftCluster) + " of " +
                            std::to_string(chosen.clusterBytes) +
                            " bytes, before the volume begins");
    chosen.baseByte = recordByte - *mftByte;
    chosen_ = chosen;
    return {};
}

Result<fs::ParseSummary> ntfs::parseChosenCandidate(Progress& progress) {
    if (!chosen_) return corruptError("no MFT copy was chosen: run the candidate search first");
    if (!volumeView()) return ioError("no disk is open");
    const ChosenCandidate& chosen = *chosen_;
    // The copy's run lists count clusters from its own volume's start, which may lie
    // elsewhere than this volume's (an older volume of another partitioning).
    auto copyView = volumeView().slice(chosen.baseByte, UINT64_MAX);
    if (!copyView) return copyView.error();
    copyView_ = std::move(copyView.value());
    copyBase_ = chosen.baseByte;
    progress_ = &progress;
    bytesPerCluster = chosen.clusterBytes;
    bytesPerRecord = chosen.candidate.recordBytes;
    volumeBytes = 0;
    if (chosen.chosenClusterBytes != chosen.clusterBytes)
        warnings_.push_back("the MFT copy at volume byte " +
                            std::to_string(chosen.candidate.recordOffset) + " was written with " +
                            std::to_string(chosen.clusterBytes) +
                            "-byte clusters, used instead "
                            "of the chosen " +
                            std::to_string(chosen.chosenClusterBytes));
    locateMftAt(chosen.candidate.mftCluster * chosen.clusterBytes, false);
    loadMftRecords();
    buildTree();
    fs::ParseSummary summary;
    countFound(summary);
    summary.stopped = progress.stopRequested();
    progress_ = &quiet_;
    if (summary.entryCount == 0 && !summary.stopped)
        return corruptError("the MFT copy at volume byte " +
                            std::to_string(chosen.candidate.recordOffset) +
                            " gave no named record");
    for (std::string& warning : warnings_) summary.warn(std::move(warning));
    warnings_.clear();
    if (!hasRoot())
        summary.warn("no root folder record: every entry is shown under " +
                     std::string(fs::kOrphanEntryName));
    return summary;
}
