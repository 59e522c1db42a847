#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/page_buffer.h"
#include "fs/common/candidate_scan.h"
#include "fs/common/file_time.h"
#include "fs/common/recover.h"
#include "fs/common/safe_name.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kScanChunkBytes = 10 * kMegabyte;
// The MFT is loaded a piece per thread: large enough that starting threads costs little.
constexpr uint64_t kMftPieceBytes = 4 * kMegabyte;
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;
constexpr uint32_t kDirectoryFlag = 0x10000000;
// The deep parse files at most this many directories under ORPHAN_ENTRY.
constexpr uint64_t kMaxDeepDirectories = 100001;
// An attribute list larger than this is damage; real ones are a few KiB.
constexpr uint64_t kMaxAttributeListBytes = 16 * kMegabyte;
// 2^8 clusters per compression unit is far beyond any NTFS writer (they use 2^4).
constexpr uint16_t kMaxCompressionExponent = 8;
constexpr uint64_t kMaxCompressionUnitBytes = 4 * kMegabyte;

constexpr uint64_t kUnknownRecord = ~uint64_t{0};

bool isTopBitSet(uint64_t value) {
    return (value >> 63) != 0;
}

}  // namespace

ntfs::ntfs(const VolumeView& view, VolumeInfo volumeRecord)
    : volume(std::move(volumeRecord)), view_(view), volumeView_(view) {}

uint64_t ntfs::volumeClusters() const {
    uint64_t bytes = volumeBytes;
    const uint64_t available = view_.length;
    if (bytes == 0 || bytes > available) bytes = available;
    return bytesPerCluster == 0 ? 0 : bytes / bytesPerCluster;
}

bool ntfs::readBootSector() {
    std::array<uint8_t, 512> sector{};
    if (!view_.readAt(0, sector)) return false;
    boot_ = decodeBootSector(sector);
    if (boot_.hasNtfsName) {
        volumeBytes = checkedMul(boot_.totalSectors, 512).value_or(0);
    } else {
        uint64_t megabytes = 0;
        try {
            megabytes = std::stoull(volume.sizeText);
        } catch (const std::exception&) {
        }
        volumeBytes = checkedMul(megabytes, kMegabyte).value_or(0);
    }
    bytesPerCluster = boot_.hasNtfsName ? clusterBytes(boot_) : 0;
    if (bytesPerCluster == 0) bytesPerCluster = 4096;
    bytesPerRecord = boot_.hasNtfsName ? recordBytes(boot_, bytesPerCluster) : 1024;
    return volumeBytes != 0;
}

Result<std::vector<uint8_t>> ntfs::readRecordAt(uint64_t recordOffset) const {
    std::vector<uint8_t> record(bytesPerRecord);
    if (!view_.readAt(recordOffset, record))
        return ioError("MFT record at volume byte " + std::to_string(recordOffset) + ": " +
                       view_.lastError());
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature == kFileSignature) applyFixups(record, header);
    return record;
}

std::optional<uint64_t> ntfs::mftRecordOffset(uint64_t recordNumber) const {
    auto byteInMft = checkedMul(recordNumber, bytesPerRecord);
    if (!byteInMft) return std::nullopt;
    uint64_t vcnBytes = 0;
    for (const DataRun& run : mftRuns) {
        uint64_t runBytes = run.length * bytesPerCluster;
        if (*byteInMft < vcnBytes + runBytes) {
            // A record that straddles two runs is read from where it starts; 1 KiB records
            // never straddle the 4 KiB clusters every formatter writes.
            if (run.sparse) return std::nullopt;
            return run.lcn * bytesPerCluster + (*byteInMft - vcnBytes);
        }
        vcnBytes += runBytes;
    }
    return std::nullopt;
}

void ntfs::parseRecord(std::span<uint8_t> record, uint64_t recordOffset, MftEntry& entry) {
    RecordHeader header = decodeRecordHeader(record);
    entry.signature = header.signature;
    entry.recordOffset = recordOffset;
    if (header.signature != kFileSignature) return;
    applyFixups(record, header);
    entry.recordFlags = header.flags;
    entry.baseRecord = header.baseReference & kRecordNumberMask;
    entry.ownNumber = header.recordNumber;
    entry.hasOwnNumber = header.hasRecordNumber;
    bool haveParent = false;
    bool nameIsDos = false;
    int dataAttributes = 0;
    const Attribute* data = nullptr;
    bool listed = false;
    const auto attributes = enumerateAttributes(record, header);  // data points into it
    for (const Attribute& a : attributes) {
        if (a.type == kStandardInformation && !a.nonResident) {
            StandardTimes times = decodeStandardTimes(residentContent(record, a));
            entry.created = times.created;
            entry.modified = times.modified;
            entry.accessed = times.accessed;
        } else if (a.type == kFileName && !a.nonResident) {
            auto decoded = decodeFileName(residentContent(record, a));
            if (!decoded) continue;
            const FileName& fileName = decoded.value();
            if ((fileName.flags & kDirectoryFlag) != 0) entry.kind = kDirectoryKind;
            if (fileName.nameTooLong) continue;
            // A DOS 8.3 alias never replaces the long name.
            const bool dos = fileName.nameSpace == 2;
            if (entry.hasName && dos && !nameIsDos) continue;
            entry.name = fileName.name;
            entry.size = fileName.allocatedSize;
            entry.fileAttributes = fileName.flags;
            nameIsDos = dos;
            if (!entry.hasName && !haveParent) {
                entry.parentIndex = fileName.parentReference & kRecordNumberMask;
                haveParent = true;
            }
            entry.hasName = true;
        } else if (a.type == kData && a.nameLength == 0) {
            ++dataAttributes;
            data = &a;
            if (!a.nonResident) {
                entry.dataSize = a.contentLength;
                entry.hasDataStart = true;
            } else if (a.startVcn == 0) {
                entry.dataSize = a.realSize;
                entry.hasDataStart = true;
            }
        } else if (a.type == kAttributeList) {
            listed = true;
        }
    }
    if (dataAttributes == 1 && !listed) keepOneRun(record, *data, entry);
}

void ntfs::keepOneRun(std::span<const uint8_t> record, const Attribute& a, MftEntry& entry) const {
    // What layout() would leave to extract() or read in pieces is not kept.
    if (!a.nonResident || a.startVcn != 0 || (a.flags & 0x0001) != 0) return;
    auto runs = decodeRunListPartially(runListBytes(record, a), a.lastVcn - a.startVcn + 1,
                                       volumeClusters());
    if (runs.damage || runs.runs.size() != 1 || runs.runs[0].sparse) return;
    entry.oneRun = true;
    entry.runLcn = runs.runs[0].lcn;
    entry.runClusters = runs.runs[0].length;
    entry.runRealSize = a.realSize;
    entry.runInitializedSize = std::min(a.initializedSize, a.realSize);
}

bool ntfs::locateMftFromBoot() {
    mftRunKnown = true;
    auto offset = checkedMul(boot_.mftCluster, bytesPerCluster);
    if (!offset) return true;
    progress_->status("boot sector is fine.Getting run of mft entry...");
    locateMftAt(*offset);
    progress_->status("Got run...");
    return true;
}

void ntfs::locateMftAt(uint64_t offset) {
    mftRunKnown = true;
    // The base record's own runs locate the extension records the rest may live in.
    auto record = readRecordAt(offset);
    if (!record) return;
    RecordHeader header = decodeRecordHeader(record.value());
    if (header.signature != kFileSignature) return;
    for (const Attribute& a : enumerateAttributes(record.value(), header)) {
        if (a.type != kData || a.nameLength != 0 || !a.nonResident || a.startVcn != 0) continue;
        // A damaged run ends the list; the MFT's fragments before it are still read.
        auto runs = decodeRunListPartially(runListBytes(record.value(), a),
                                           a.lastVcn - a.startVcn + 1, volumeClusters());
        if (runs.damage) warnings_.push_back("$MFT " + runs.damage->message);
        mftRuns = std::move(runs.runs);
        break;
    }
    auto stream = readDataStream(offset, 0);
    if (stream && stream.value().found && !stream.value().resident &&
        stream.value().runs.size() >= mftRuns.size()) {
        mftRuns = std::move(stream.value().runs);
        mftBytes_ = stream.value().realSize;
    }
}

void ntfs::loadMftRecords() {
    if (!mftRunKnown || !progress_->checkpoint()) return;
    entryTable.clear();
    firstChild_.clear();
    nextSibling_.clear();
    // Runs may overlap in a damaged MFT: its size is bounded by the volume's as well.
    const uint64_t volumeLimit = volumeClusters() * bytesPerCluster;
    uint64_t runBytesTotal = 0;
    for (const DataRun& run : mftRuns)
        runBytesTotal = std::min(volumeLimit, runBytesTotal + run.length * bytesPerCluster);
    uint64_t mftBytes = mftBytes_ != 0 ? std::min(mftBytes_, runBytesTotal) : runBytesTotal;
    const uint64_t recordCount = mftBytes / bytesPerRecord;
    // Room for the records the MFT claims, up to a million (reserved, not yet touched);
    // past that the table grows with the records actually read.
    entryTable.reserve(std::min<uint64_t>(recordCount, 1u << 20) + 1);
    progress_->progressRange(0, recordCount);

    // Pieces of the MFT are read and decoded a few at a time, each on its own thread:
    // decoding takes as long as reading.
    struct Piece {
        uint64_t volumeOffset = 0;
        uint64_t records = 0;
        uint64_t first = 0;  // its first record's index
        bool failed = false;
        std::string failure;
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<PageBuffer> buffers(threads);
    std::vector<Piece> round;  // its records already have their places in the table
    uint64_t lastProgress = 0;
    auto load = [&](size_t i) {
        Piece& piece = round[i];
        std::span<uint8_t> bytes = buffers[i].resize(piece.records * bytesPerRecord);
        if (!view_.readAt(piece.volumeOffset, bytes)) {
            piece.failed = true;
            piece.failure = view_.lastError();
            // Record by record, so that what can be read is kept; the rest reads as empty.
            for (uint64_t r = 0; r < piece.records; ++r) {
                auto record = bytes.subspan(r * bytesPerRecord, bytesPerRecord);
                if (!view_.readAt(piece.volumeOffset + r * bytesPerRecord, record))
                    std::fill(record.begin(), record.end(), uint8_t{0});
            }
        }
        for (uint64_t r = 0; r < piece.records; ++r) {
            MftEntry& entry = entryTable[piece.first + r];
            entry.selfIndex = piece.first + r;
            parseRecord(bytes.subspan(r * bytesPerRecord, bytesPerRecord),
                        piece.volumeOffset + r * bytesPerRecord, entry);
        }
    };
    auto loadRound = [&] {
        if (round.empty()) return;
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < round.size(); ++i) {
            // Without a thread to spare, the piece is loaded here.
            try {
                helpers.emplace_back(load, i);
            } catch (const std::system_error&) {
                load(i);
            }
        }
        load(0);
        for (std::thread& helper : helpers) helper.join();
        for (const Piece& piece : round)
            if (piece.failed)
                warnings_.push_back("MFT records at volume byte " +
                                    std::to_string(piece.volumeOffset) +
                                    " could not all be read: " + piece.failure);
        round.clear();
        if (entryTable.size() - lastProgress >= 4096) {
            lastProgress = entryTable.size();
            progress_->progressPos(lastProgress);
        }
    };
    const uint64_t pieceBytes =
        std::max<uint64_t>(kMftPieceBytes / bytesPerRecord, 1) * bytesPerRecord;
    for (const DataRun& run : mftRuns) {
        progress_->status("parsing " + std::to_string(run.lcn) + " cluster of MFT run.");
        // The MFT is never sparse; a hole means the run list is damaged from here on.
        if (!progress_->checkpoint() || run.sparse) break;
        const uint64_t runBytes = run.length * bytesPerCluster;
        for (uint64_t done = 0; done < runBytes && entryTable.size() < recordCount;) {
            if (!progress_->checkpoint()) break;
            // Whole records only; a piece of a record left at the end of a run is passed over.
            uint64_t piece = std::min<uint64_t>(pieceBytes, runBytes - done);
            piece -= piece % bytesPerRecord;
            if (piece == 0) break;
            const uint64_t records =
                std::min(piece / bytesPerRecord, recordCount - entryTable.size());
            round.push_back(
                {run.lcn * bytesPerCluster + done, records, entryTable.size(), false, {}});
            entryTable.resize(entryTable.size() + records);
            if (round.size() == threads) loadRound();
            done += piece;
        }
    }
    loadRound();
    progress_->progressPos(entryTable.size());
    mergeExtensionRecords(nullptr);
}

void ntfs::mergeExtensionRecords(const std::unordered_map<uint64_t, uint64_t>* indexOfRecord) {
    // A record whose FILE_NAME or data sizes live in an extension record gets them back,
    // and the extension record itself is no entry of its own. Without an MFT (the deep
    // parse) records are matched by the numbers they carry.
    for (uint64_t i = 0; i < entryTable.size(); ++i) {
        MftEntry& extension = entryTable[i];
        if (extension.signature != kFileSignature || extension.baseRecord == 0) continue;
        uint64_t baseIndex = extension.baseRecord;
        if (indexOfRecord != nullptr) {
            auto found = indexOfRecord->find(extension.baseRecord);
            if (found == indexOfRecord->end()) continue;
            baseIndex = found->second;
        }
        if (baseIndex == i || baseIndex >= entryTable.size()) continue;
        MftEntry& base = entryTable[baseIndex];
        if (extension.hasName && !base.hasName) {
            base.name = std::move(extension.name);
            base.hasName = true;
            base.parentIndex = extension.parentIndex;
            base.size = extension.size;
            base.fileAttributes = extension.fileAttributes;
        }
        if (extension.kind == kDirectoryKind) base.kind = kDirectoryKind;
        if (extension.hasDataStart) base.dataSize = extension.dataSize;
        extension.hasName = false;
        extension.name.clear();
    }
}

Result<ntfs::DataStream> ntfs::readDataStream(uint64_t recordOffset, uint64_t recordNumber) const {
    auto baseRecord = readRecordAt(recordOffset);
    if (!baseRecord) return baseRecord.error();
    return dataStreamOf(baseRecord.value(), recordNumber, true);
}

Result<ntfs::DataStream> ntfs::dataStreamOf(std::span<const uint8_t> record, uint64_t recordNumber,
                                            bool followLists) const {
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature != kFileSignature)
        return corruptError("not a valid entry...: record " + std::to_string(recordNumber) +
                            " does not begin with FILE");
    // A record found by the deep scan names itself; its attribute list lists it too.
    if (recordNumber == kUnknownRecord && header.hasRecordNumber)
        recordNumber = header.recordNumber;

    struct Extent {
        uint64_t startVcn = 0;
        std::vector<DataRun> runs;
    };
    std::vector<Extent> extents;
    DataStream stream;
    const uint64_t clusters = volumeClusters();
    auto takeData = [&](std::span<const uint8_t> bytes, const Attribute& a) -> Status {
        if (a.type != kData || a.nameLength != 0) return {};
        stream.found = true;
        if (!a.nonResident) {
            auto content = residentContent(bytes, a);
            stream.resident = true;
            stream.residentBytes.assign(content.begin(), content.end());
            stream.realSize = content.size();
            return {};
        }
        if (a.startVcn == 0) {
            stream.realSize = a.realSize;
            stream.initializedSize = std::min(a.initializedSize, a.realSize);
            stream.flags = a.flags;
            stream.compressionUnit = a.compressionUnit;
        }
        auto runs =
            decodeRunListPartially(runListBytes(bytes, a), a.lastVcn - a.startVcn + 1, clusters);
        if (runs.damage && !stream.damage) stream.damage = runs.damage;
        extents.push_back({a.startVcn, std::move(runs.runs)});
        return {};
    };

    std::vector<uint64_t> extensionRecords;
    const auto attributes = enumerateAttributes(record, header);
    for (const Attribute& a : attributes) {
        if (auto taken = takeData(record, a); !taken) return taken.error();
        if (a.type != kAttributeList) continue;
        if (!followLists) {
            stream.listed = true;
            return stream;
        }
        std::vector<uint8_t> listBytes;
        if (!a.nonResident) {
            auto content = residentContent(record, a);
            listBytes.assign(content.begin(), content.end());
        } else {
            auto runs = decodeRunListPartially(runListBytes(record, a), a.lastVcn - a.startVcn + 1,
                                               clusters);
            if (runs.damage && !stream.damage) stream.damage = runs.damage;
            uint64_t wanted = std::min(a.realSize, kMaxAttributeListBytes);
            for (const DataRun& run : runs.runs) {
                if (listBytes.size() >= wanted) break;
                uint64_t take = std::min(run.length * bytesPerCluster, wanted - listBytes.size());
                size_t at = listBytes.size();
                listBytes.resize(at + take, 0);
                if (!run.sparse && !view_.readAt(run.lcn * bytesPerCluster,
                                                 std::span(listBytes).subspan(at, take)))
                    stream.damage =
                        ioError("attribute list of record " + std::to_string(recordNumber) + ": " +
                                view_.lastError());
            }
        }
        for (const AttributeListEntry& entry : decodeAttributeList(listBytes)) {
            const uint64_t reference = entry.recordReference & kRecordNumberMask;
            if (entry.type == kData && entry.nameLength == 0 && reference != recordNumber &&
                std::find(extensionRecords.begin(), extensionRecords.end(), reference) ==
                    extensionRecords.end())
                extensionRecords.push_back(reference);
        }
    }
    for (uint64_t number : extensionRecords) {
        std::optional<uint64_t> offset = mftRecordOffset(number);
        if (!offset && deepMode())
            if (auto found = scannedRecordOffsets_.find(number);
                found != scannedRecordOffsets_.end())
                offset = found->second;
        if (!offset)
            return corruptError("extension record " + std::to_string(number) +
                                " lies outside the MFT");
        auto extension = readRecordAt(*offset);
        if (!extension) return extension.error();
        RecordHeader extensionHeader = decodeRecordHeader(extension.value());
        if (extensionHeader.signature != kFileSignature) continue;
        for (const Attribute& a : enumerateAttributes(extension.value(), extensionHeader))
            if (auto taken = takeData(extension.value(), a); !taken) return taken.error();
    }
    // Extents in VCN order; a gap between them reads as zeros.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.startVcn < b.startVcn; });
    uint64_t vcn = 0;
    for (Extent& extent : extents) {
        if (extent.startVcn < vcn) continue;
        if (extent.startVcn > vcn) stream.runs.push_back({true, 0, extent.startVcn - vcn});
        vcn = extent.startVcn;
        for (const DataRun& run : extent.runs) {
            stream.runs.push_back(run);
            vcn += run.length;
        }
    }
    return stream;
}

void ntfs::buildTree() {
    // ORPHAN_ENTRY comes after every record.
    MftEntry orphanEntry;
    orphanEntry.signature = kFileSignature;
    orphanEntry.name = kOrphanEntryName;
    orphanEntry.hasName = true;
    orphanEntry.kind = kDirectoryKind;
    orphanEntry.recordFlags = 1;
    const uint64_t recordCount = entryTable.size();
    orphanIndex = recordCount;
    orphanEntry.selfIndex = orphanIndex;
    entryTable.push_back(orphanEntry);
    firstChild_.assign(entryTable.size(), 0);
    nextSibling_.assign(entryTable.size(), 0);

    rootIndex = entryTable.size();
    for (uint64_t i = 1; i < recordCount; ++i) {
        if (entryTable[i].hasName && entryTable[i].name == ".") {
            rootIndex = i;
            break;
        }
    }

    if (!deepMode()) {
        // Children keep the order of the records; the last child of each parent is kept
        // so that linking stays linear in the number of entries.
        std::vector<uint64_t> lastChild(entryTable.size(), 0);
        progress_->progressRange(0, recordCount);
        for (uint64_t i = 1; i < recordCount; ++i) {
            MftEntry& entry = entryTable[i];
            if (!entry.hasName || i == rootIndex) continue;
            const uint64_t parent = entry.parentIndex;
            if (parent >= recordCount || parent == i || entryTable[parent].kind != 'D') {
                entry.orphan = 1;
                continue;
            }
            if (lastChild[parent] == 0) {
                firstChild_[parent] = i;
            } else {
                nextSibling_[lastChild[parent]] = i;
            }
            lastChild[parent] = i;
        }
        if (hasRoot()) {
            MftEntry& orphan = entryTable[orphanIndex];
            orphan.parentIndex = rootIndex;
            if (lastChild[rootIndex] == 0) {
                firstChild_[rootIndex] = orphanIndex;
            } else {
                nextSibling_[lastChild[rootIndex]] = orphanIndex;
            }
        }
    }
    placeOrphans();
}

void ntfs::placeOrphans() {
    auto pushFront = [&](uint64_t parent, uint64_t child) {
        nextSibling_[child] = firstChild_[parent] == 0 ? kNoSibling : firstChild_[parent];
        firstChild_[parent] = child;
    };
    if (!deepMode()) {
        for (uint64_t i = 0; i < orphanIndex; ++i) {
            if (entryTable[i].orphan != 1) continue;
            entryTable[i].parentIndex = orphanIndex;
            pushFront(orphanIndex, i);
        }
        return;
    }
    // Deep: files are grouped under the directory record that precedes them on the disk.
    firstChild_[orphanIndex] = 0;
    uint64_t current = orphanIndex;
    uint64_t directories = 0;
    for (uint64_t i = 0; i < orphanIndex; ++i) {
        if (i == rootIndex) continue;
        MftEntry& entry = entryTable[i];
        firstChild_[i] = 0;
        nextSibling_[i] = 0;
        entry.parentIndex = 0;
    }
    for (uint64_t i = 0; i < orphanIndex; ++i) {
        if (i == rootIndex) continue;
        MftEntry& entry = entryTable[i];
        if (entry.kind == kDirectoryKind && directories < kMaxDeepDirectories) {
            ++directories;
            entry.parentIndex = orphanIndex;
            pushFront(orphanIndex, i);
            current = i;
        } else {
            entry.parentIndex = current;
            pushFront(current, i);
        }
    }
}

std::vector<uint64_t> ntfs::childrenOf(uint64_t index) const {
    std::vector<uint64_t> out;
    if (index >= entryTable.size()) return out;
    // The links belong to the table they were built for.
    const uint64_t size = std::min<uint64_t>(nextSibling_.size(), entryTable.size());
    if (index >= size || firstChild_.size() != nextSibling_.size()) return out;
    uint64_t child = firstChild_[index];
    // A damaged chain cannot make this walk longer than the table.
    for (uint64_t steps = 0; child != 0 && !isTopBitSet(child) && child < size && steps < size;
         ++steps) {
        out.push_back(child);
        child = nextSibling_[child];
    }
    return out;
}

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
        if (!view_.readAt(start, chunk) && start + length <= view_.length)
            warnings_.push_back("volume bytes " + std::to_string(start) + "+" +
                                std::to_string(length) + ": " + view_.lastError());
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
            entry.selfIndex = entryTable.size();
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
    (void)scanVolumeForRecords(true, 1, [&](MftEntry entry, uint64_t) {
        entry.orphan = 1;
        if (entry.hasName)
            progress_->status("MFT ENTRY " + std::to_string(++named) + " Found.Parsing it ..");
        entryTable.push_back(std::move(entry));
        return false;
    });
    std::unordered_map<uint64_t, uint64_t> indexOfRecord;
    for (uint64_t i = 0; i < entryTable.size(); ++i)
        if (entryTable[i].hasOwnNumber) indexOfRecord.emplace(entryTable[i].ownNumber, i);
    mergeExtensionRecords(&indexOfRecord);
    std::erase_if(entryTable, [](const MftEntry& entry) { return !entry.hasName; });
    for (uint64_t i = 0; i < entryTable.size(); ++i) entryTable[i].selfIndex = i;
}

bool ntfs::findMftByScan() {
    bytesPerCluster = 4096;
    progress_->status("boot sector corrupt.Scanning for first mft entry...");
    mftRunKnown = false;
    return scanVolumeForRecords(false, 100, [&](MftEntry entry, uint64_t offset) {
        if (entry.hasName && entry.name.rfind("$MF", 0) == 0) {
            progress_->status("found mft entry.getting its run ...");
            mftRuns.clear();
            auto stream = readDataStream(offset, 0);
            progress_->status("got run ...");
            if (stream && !stream.value().runs.empty()) {
                mftRuns = std::move(stream.value().runs);
                mftBytes_ = stream.value().realSize;
                mftRunKnown = true;
                entryTable.clear();
                firstChild_.clear();
                nextSibling_.clear();
                return true;
            }
        }
        entryTable.push_back(std::move(entry));
        return false;
    });
}

Result<fs::ParseSummary> ntfs::parse(fs::ParseMode mode, Progress& progress) {
    // The advanced walk reads the MFT as the standard one does: index = record number.
    mode_ = mode == fs::ParseMode::Deep ? fs::ParseMode::Deep : fs::ParseMode::Standard;
    entryTable.clear();
    firstChild_.clear();
    nextSibling_.clear();
    mftRuns.clear();
    mftBytes_ = 0;
    mftRunKnown = false;
    warnings_.clear();
    scannedRecordOffsets_.clear();
    view_ = volumeView_;
    if (mode == fs::ParseMode::Advanced) return parseChosenCandidate(progress);
    if (!view_ || view_.length < 512)
        return corruptError("the volume at sector " + std::to_string(volume.startSector) +
                            " lies outside the disk");
    progress_ = &progress;
    (void)readBootSector();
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
    summary.stopped = progress.stopRequested();
    for (std::string& warning : warnings_) summary.warn(std::move(warning));
    warnings_.clear();
    if (!hasRoot() && !deepMode())
        summary.warn("no root folder record: every entry is shown under " +
                     std::string(kOrphanEntryName));
    progress_ = &quiet_;
    return summary;
}

void ntfs::countFound(fs::ParseSummary& summary) const {
    for (uint64_t i = 0; i < entryTable.size(); ++i) {
        if (i == orphanIndex || !usable(i) || !entryTable[i].hasName) continue;
        ++summary.entryCount;
        if (isDeleted(i)) ++summary.deletedCount;
    }
}

Status ntfs::extract(uint64_t index, const FileHandle& out, Progress& progress) {
    if (index >= entryTable.size() || index == orphanIndex)
        return corruptError("no entry " + std::to_string(index));
    const MftEntry& entry = entryTable[index];
    if (!entry.hasName) return corruptError("entry " + std::to_string(index) + " has no name");
    if (entry.kind == kDirectoryKind)
        return unsupportedError("This is  " + entry.name +
                                " directory .Please specify file names ");
    // In the standard mode the record is found through the MFT's runs by its number.
    uint64_t recordOffset = entry.recordOffset;
    auto stream = readDataStream(recordOffset, deepMode() ? kUnknownRecord : index);
    if (!stream) return stream.error();
    const DataStream& data = stream.value();
    if (!data.found) return {};
    if (data.resident) return out.writeAt(0, data.residentBytes);

    const bool compressed = (data.flags & 0x0001) != 0 && data.compressionUnit != 0;
    if (!compressed) {
        if (Status written = fs::writeLayout(*this, layoutOf(data), out, progress); !written)
            return Error{written.error().kind, entry.name + ": " + written.error().message};
        if (data.damage) return corruptError(entry.name + ": " + data.damage->message);
        return {};
    }

    const uint64_t realSize = data.realSize;
    const uint64_t cluster = bytesPerCluster;
    // Where the bytes written so far end; holes at the end are made by the length alone.
    uint64_t writtenEnd = 0;
    std::optional<Error> failure;
    auto noteFailure = [&](const std::string& what) {
        if (!failure) failure = ioError(entry.name + ": " + what + ": " + view_.lastError());
    };
    {
        // Compression units: all sparse is zeros, all stored is raw, else LZNT1.
        const uint64_t unitClusters =
            uint64_t{1} << std::min<uint16_t>(data.compressionUnit, kMaxCompressionExponent);
        const uint64_t unitBytes = unitClusters * cluster;
        // Windows compresses 16 clusters of at most 4 KiB; a far larger unit is damage and
        // must not size two buffers.
        if (unitBytes > kMaxCompressionUnitBytes)
            return corruptError(entry.name + ": compression unit of " + std::to_string(unitBytes) +
                                " bytes");
        std::vector<uint8_t> packed(unitBytes);
        std::vector<uint8_t> unpacked(unitBytes);
        std::vector<std::pair<bool, uint64_t>> unit;  // (stored, lcn) per cluster
        size_t runIndex = 0;
        uint64_t withinRun = 0;
        for (uint64_t position = 0; position < realSize && progress.checkpoint();
             position += unitBytes) {
            unit.clear();
            while (unit.size() < unitClusters && runIndex < data.runs.size()) {
                const DataRun& run = data.runs[runIndex];
                unit.emplace_back(!run.sparse, run.lcn + withinRun);
                if (++withinRun == run.length) {
                    ++runIndex;
                    withinRun = 0;
                }
            }
            size_t stored = 0;
            while (stored < unit.size() && unit[stored].first) ++stored;
            const uint64_t length = std::min(unitBytes, realSize - position);
            if (stored == 0) continue;  // a hole
            // Stored clusters come first in a unit; read them in runs of neighbours.
            for (size_t c = 0; c < stored;) {
                size_t end = c + 1;
                while (end < stored && unit[end].second == unit[end - 1].second + 1) ++end;
                std::span<uint8_t> part(packed.data() + c * cluster, (end - c) * cluster);
                if (!view_.readAt(unit[c].second * cluster, part))
                    noteFailure("compressed clusters at " + std::to_string(unit[c].second));
                c = end;
            }
            std::span<const uint8_t> result;
            if (stored == unitClusters) {
                result = std::span<const uint8_t>(packed.data(), unitBytes);
            } else {
                std::fill(unpacked.begin(), unpacked.end(), 0);
                auto decoded =
                    lznt1Decompress(std::span(packed.data(), stored * cluster), unpacked);
                if (!decoded.complete) noteFailure("a damaged compression unit");
                result = unpacked;
            }
            if (auto written = out.writeAt(position, result.first(length)); !written)
                return written;
            writtenEnd = position + length;
        }
    }
    // Holes at the end are not written; the length says where the file ends.
    if (writtenEnd != realSize)
        if (auto sized = out.truncate(realSize); !sized) return sized;
    if (progress.stopRequested()) return Error{ErrorKind::Stopped, "stopped"};
    if (failure) return *failure;
    if (data.damage) return corruptError(entry.name + ": " + data.damage->message);
    return {};
}

fs::DataLayout ntfs::layoutOf(const DataStream& data) const {
    fs::DataLayout layout;
    if (data.resident) {
        layout.inlineBytes = data.residentBytes;
        layout.size = data.residentBytes.size();
        return layout;
    }
    layout.size = data.realSize;
    auto add = [&](uint64_t offset, uint64_t length) {
        if (length == 0) return;
        if (!layout.pieces.empty()) {
            fs::DataPiece& last = layout.pieces.back();
            const bool bothHoles = last.volumeOffset == fs::kHole && offset == fs::kHole;
            if (bothHoles || (last.volumeOffset != fs::kHole && offset != fs::kHole &&
                              last.volumeOffset + last.length == offset)) {
                last.length += length;
                return;
            }
        }
        layout.pieces.push_back({offset, length});
    };
    uint64_t position = 0;
    for (const DataRun& run : data.runs) {
        if (position >= data.realSize) break;
        const uint64_t length = std::min(run.length * bytesPerCluster, data.realSize - position);
        // Bytes past the initialized size read as zeros whatever the clusters hold.
        const uint64_t stored = run.sparse || position >= data.initializedSize
                                    ? 0
                                    : std::min(length, data.initializedSize - position);
        if (stored != 0) add(run.lcn * bytesPerCluster, stored);
        add(fs::kHole, length - stored);
        position += length;
    }
    return layout;
}

bool ntfs::plannedFromRecord(uint64_t index) const {
    if (!usable(index) || index == orphanIndex) return false;
    const MftEntry& entry = entryTable[index];
    return entry.hasName && entry.kind != kDirectoryKind;
}

std::optional<fs::ByteRange> ntfs::layoutSource(uint64_t index) const {
    if (!plannedFromRecord(index) || entryTable[index].oneRun) return std::nullopt;
    return fs::ByteRange{entryTable[index].recordOffset, bytesPerRecord};
}

std::optional<fs::DataLayout> ntfs::layout(uint64_t index, std::span<const uint8_t> source) const {
    if (!plannedFromRecord(index)) return std::nullopt;
    if (const MftEntry& entry = entryTable[index]; entry.oneRun) {
        DataStream data;
        data.found = true;
        data.runs.push_back({false, entry.runLcn, entry.runClusters});
        data.realSize = entry.runRealSize;
        data.initializedSize = entry.runInitializedSize;
        return layoutOf(data);
    }
    if (source.size() != bytesPerRecord) return std::nullopt;
    std::vector<uint8_t> record(source.begin(), source.end());
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature != kFileSignature) return std::nullopt;
    applyFixups(record, header);
    auto stream = dataStreamOf(record, deepMode() ? kUnknownRecord : index, false);
    // Extension records, damage and compression are extract()'s to read and report.
    if (!stream || stream.value().listed || stream.value().damage) return std::nullopt;
    const DataStream& data = stream.value();
    if (!data.found) return fs::DataLayout{};
    if (!data.resident && (data.flags & 0x0001) != 0 && data.compressionUnit != 0)
        return std::nullopt;
    return layoutOf(data);
}

Status ntfs::readVolume(uint64_t offset, std::span<uint8_t> bytes) const {
    if (view_.readAt(offset, bytes)) return {};
    return ioError("volume byte " + std::to_string(offset) + ": " + view_.lastError());
}

std::vector<uint64_t> ntfs::topLevel() const {
    // Without a root record (damaged, or the deep parse) every entry hangs below
    // ORPHAN_ENTRY, which then stands alone on the first level.
    if (hasRoot() && !deepMode()) return childrenOf(rootIndex);
    if (orphanIndex < entryTable.size()) return {orphanIndex};
    return {};
}

bool ntfs::usable(uint64_t index) const {
    return index < entryTable.size() && entryTable[index].signature == kFileSignature;
}

bool ntfs::isFolder(uint64_t index) const {
    return usable(index) && entryTable[index].kind == kDirectoryKind;
}

bool ntfs::isDeleted(uint64_t index) const {
    return usable(index) && (entryTable[index].recordFlags & 1) == 0;
}

bool ntfs::skippedOnSave(uint64_t index) const {
    return index < entryTable.size() && entryTable[index].name == "$BadClus";
}

fs::EntryFacts ntfs::facts(uint64_t index) const {
    fs::EntryFacts out;
    if (index >= entryTable.size()) return out;
    const MftEntry& e = entryTable[index];
    out.name = e.name;
    out.folder = e.kind == kDirectoryKind;
    out.deleted = (e.recordFlags & 1) == 0;
    out.size = out.folder ? 0 : e.dataSize;
    out.created = e.created;
    out.modified = e.modified;
    out.accessed = e.accessed;
    out.attributes = e.fileAttributes;
    return out;
}

Status ntfs::extractMftEntry(const std::string& indexText, std::string& outputPath) {
    uint64_t index = 0;
    try {
        index = std::stoull(indexText);
    } catch (const std::exception&) {
        return corruptError("not an entry number: " + indexText);
    }
    if (index >= entryTable.size() || !entryTable[index].hasName)
        return corruptError("entry " + indexText + " has no name");
    const MftEntry& entry = entryTable[index];
    // Trimmed as the browser shows it, and never a path of its own.
    std::string name = entry.name;
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    name.erase(name.begin(), std::find_if(name.begin(), name.end(), notSpace));
    name.erase(std::find_if(name.rbegin(), name.rend(), notSpace).base(), name.end());
    while (!outputPath.empty() && std::isspace(static_cast<unsigned char>(outputPath.back())))
        outputPath.pop_back();
    outputPath += safeFileName(name);
    if (entry.kind == kDirectoryKind)
        return unsupportedError("This is  " + name + " directory .Please specify file names ");
    // Written as every save writes a file: a failure leaves "<name>.partial", no times.
    return fs::recoverFile(*this, index, outputPath, quiet_);
}

EntryDisplayText ntfs::displayText(uint64_t index) const {
    if (index >= entryTable.size()) return {};
    const MftEntry& e = entryTable[index];
    return {formatFileTime(e.created), formatFileTime(e.accessed), formatFileTime(e.modified),
            formatAttributeText(AttributeFlavour::Ntfs, e.fileAttributes)};
}

std::string ntfs::sizeText(uint64_t index) const {
    if (index >= entryTable.size()) return formatSizeText(0);
    return formatSizeText(static_cast<int64_t>(entryTable[index].dataSize));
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
    return fs::searchExtentBytes(volume, volumeView_);
}

void ntfs::considerCandidate(std::span<uint8_t> mftRecord, uint64_t recordOffset,
                             uint32_t recordBytes, uint64_t searchEnd) {
    // $Boot must lie seven records after $MFT on the disk, at this MFT's record size.
    auto bootOffset = checkedAdd(recordOffset, kBootRecordNumber * recordBytes);
    if (!bootOffset || *bootOffset + recordBytes > searchEnd) return;
    std::vector<uint8_t> boot(recordBytes);
    if (!view_.readAt(*bootOffset, boot)) return;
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
    view_ = volumeView_;
    entryTable.clear();
    firstChild_.clear();
    nextSibling_.clear();
    mftRuns.clear();
    mftRunKnown = false;
    mftBytes_ = 0;
    scannedRecordOffsets_.clear();
    if (limit < 1) limit = 3;
    if (!view_) return ioError("no disk is open");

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
        (void)view_.readAt(start, chunk);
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
    if (!volumeView_) return ioError("no disk is open");
    const ChosenCandidate& chosen = *chosen_;
    // The copy's run lists count clusters from its own volume's start, which may lie
    // elsewhere than this volume's (an older volume of another partitioning).
    auto copyView = volumeView_.slice(chosen.baseByte, UINT64_MAX);
    if (!copyView) return copyView.error();
    view_ = std::move(copyView.value());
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
    locateMftAt(chosen.candidate.mftCluster * chosen.clusterBytes);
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
                     std::string(kOrphanEntryName));
    return summary;
}

namespace prendle::fs {

FileSystemType ntfsFileSystem() {
    FileSystemType type;
    type.name = "ntfs";
    type.volumeKinds = {FileSystemKind::Ntfs};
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
