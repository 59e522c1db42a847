// The MFT: its runs from the $MFT record, every record read a piece per thread into the
// entry table (index = record number), and one record decoded into an MftEntry.
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/checked.h"
#include "common/page_buffer.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

// The MFT is loaded a piece per thread: large enough that starting threads costs little.
constexpr uint64_t kMftPieceBytes = 4 * 1048576;
constexpr uint32_t kDirectoryFlag = 0x10000000;

}  // namespace

Result<std::vector<uint8_t>> ntfs::readRecordAt(uint64_t recordOffset) const {
    std::vector<uint8_t> record(bytesPerRecord);
    if (!view_.readAt(recordOffset, record))
        return ioError("MFT record at volume byte " + std::to_string(recordOffset) + ": " +
                       view_.reader->lastError());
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
            piece.failure = view_.reader->lastError();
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
