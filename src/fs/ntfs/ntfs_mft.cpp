// The MFT: its runs from the $MFT record, every record read a piece per thread into the
// entry table (index = record number), one record decoded into an MftEntry, and the names
// extension records hold given back to their base records.
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <thread>

#include "common/checked.h"
#include "common/parallel.h"
#include "common/page_buffer.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

// The MFT is loaded a piece per thread: large enough that starting threads costs little.
constexpr uint64_t kMftPieceBytes = 4 * 1048576;
constexpr uint32_t kDirectoryFlag = 0x10000000;
// NTFS allows a file 1024 names; more is damage, and must not cost a pass over them each.
constexpr size_t kMaxNamesPerFile = 1024;

}  // namespace

Result<std::vector<uint8_t>> ntfs::readRecordAt(uint64_t recordOffset) const {
    std::vector<uint8_t> record(bytesPerRecord);
    if (!view().readAt(recordOffset, record))
        return ioError("MFT record at volume byte " + std::to_string(recordOffset) + ": " +
                       view().lastError());
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature == kFileSignature) applyFixups(record, header);
    return record;
}

void ntfs::mapMftRuns() {
    mftSegments_.clear();
    // The MFT lies inside the volume: runs past that size are damage, as is a run whose
    // byte count does not fit 64 bits.
    const uint64_t limit = volumeClusters() * bytesPerCluster;
    uint64_t mftByte = 0;
    for (const DataRun& run : mftRuns) {
        if (mftByte >= limit) break;
        const uint64_t length =
            std::min(checkedMul(run.length, bytesPerCluster).value_or(limit), limit - mftByte);
        mftSegments_.push_back({mftByte, run.sparse ? 0 : run.lcn * bytesPerCluster, length,
                                run.sparse});
        mftByte += length;
    }
}

Status ntfs::readMftBytes(uint64_t mftByte, std::span<uint8_t> bytes) const {
    // The segment holding the first byte, then each following one in turn.
    auto segment = std::upper_bound(
        mftSegments_.begin(), mftSegments_.end(), mftByte,
        [](uint64_t byte, const MftSegment& s) { return byte < s.mftByte; });
    if (segment == mftSegments_.begin())
        return corruptError("MFT byte " + std::to_string(mftByte) + " lies before its runs");
    --segment;
    uint64_t done = 0;
    for (; done < bytes.size() && segment != mftSegments_.end(); ++segment) {
        const uint64_t at = mftByte + done;
        if (at >= segment->mftByte + segment->length) continue;
        const uint64_t within = at - segment->mftByte;
        const uint64_t take = std::min<uint64_t>(segment->length - within, bytes.size() - done);
        std::span<uint8_t> part = bytes.subspan(done, take);
        if (segment->sparse) {
            std::fill(part.begin(), part.end(), uint8_t{0});
        } else if (!view().readAt(segment->volumeOffset + within, part)) {
            return ioError("MFT bytes at volume byte " +
                           std::to_string(segment->volumeOffset + within) + ": " +
                           view().lastError());
        }
        done += take;
    }
    if (done < bytes.size())
        return corruptError("MFT bytes " + std::to_string(mftByte) + "+" +
                            std::to_string(bytes.size()) + " run past its runs");
    return {};
}

Result<std::vector<uint8_t>> ntfs::readMftRecord(uint64_t recordNumber) const {
    auto mftByte = checkedMul(recordNumber, bytesPerRecord);
    if (!mftByte) return corruptError("MFT record " + std::to_string(recordNumber) + " is too far");
    std::vector<uint8_t> record(bytesPerRecord);
    if (Status read = readMftBytes(*mftByte, record); !read)
        return Error{read.error().kind,
                     "MFT record " + std::to_string(recordNumber) + ": " + read.error().message};
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature == kFileSignature) applyFixups(record, header);
    return record;
}

std::optional<ntfs::RecordPlace> ntfs::placeOfMftRecord(uint64_t recordNumber) const {
    auto mftByte = checkedMul(recordNumber, bytesPerRecord);
    if (!mftByte) return std::nullopt;
    auto segment = std::upper_bound(
        mftSegments_.begin(), mftSegments_.end(), *mftByte,
        [](uint64_t byte, const MftSegment& s) { return byte < s.mftByte; });
    if (segment == mftSegments_.begin()) return std::nullopt;
    --segment;
    const uint64_t within = *mftByte - segment->mftByte;
    if (within >= segment->length || segment->sparse) return std::nullopt;
    return RecordPlace{segment->volumeOffset + within, segment->length - within < bytesPerRecord};
}

Result<std::vector<uint8_t>> ntfs::readEntryRecord(uint64_t index) const {
    const uint64_t recordIndex = recordIndexOf(index);
    if (recordIndex >= rows_.size()) return corruptError("no entry " + std::to_string(index));
    const MftRow& row = rows_[recordIndex];
    // A record in two runs is gathered by its number; every other from where it lies (which
    // for a record taken from $MFTMirr is the mirror).
    if (row.has(MftRow::kSplit)) return readMftRecord(recordIndex);
    return readRecordAt(row.recordOffset);
}

void ntfs::parseRecord(std::span<uint8_t> record, uint64_t recordOffset, MftEntry& entry) const {
    RecordHeader header = decodeRecordHeader(record);
    entry.signature = header.signature;
    entry.recordOffset = recordOffset;
    if (header.signature != kFileSignature) return;
    applyFixups(record, header);
    entry.recordFlags = header.flags;
    entry.sequenceNumber = header.sequenceNumber;
    entry.baseRecord = header.baseReference & kRecordNumberMask;
    entry.baseSequence = static_cast<uint16_t>(header.baseReference >> 48);
    entry.ownNumber = header.recordNumber;
    entry.hasOwnNumber = header.hasRecordNumber;
    // Each name keeps its own folder: a file with hard links has a FILE_NAME per link. A DOS
    // 8.3 alias repeats a long name's link and serves only a file that has no other name.
    std::optional<MftLink> dosAlias;
    auto addLink = [&](MftLink link) {
        if (!entry.hasName) {
            entry.name = std::move(link.name);
            entry.parentIndex = link.parentIndex;
            entry.parentSequence = link.parentSequence;
            entry.fileAttributes = link.fileAttributes;
            entry.hasName = true;
            return;
        }
        auto same = [&](const std::string& name, uint64_t parent) {
            return name == link.name && parent == link.parentIndex;
        };
        if (same(entry.name, entry.parentIndex) || entry.moreLinks.size() + 1 >= kMaxNamesPerFile)
            return;
        for (const MftLink& other : entry.moreLinks)
            if (same(other.name, other.parentIndex)) return;
        entry.moreLinks.push_back(std::move(link));
    };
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
            entry.changed = times.changed;
        } else if (a.type == kFileName && !a.nonResident) {
            auto decoded = decodeFileName(residentContent(record, a));
            if (!decoded) continue;
            FileName& fileName = decoded.value();
            if ((fileName.flags & kDirectoryFlag) != 0) entry.folder = true;
            if (fileName.nameTooLong) continue;
            MftLink link{std::move(fileName.name), fileName.parentReference & kRecordNumberMask,
                         static_cast<uint16_t>(fileName.parentReference >> 48), fileName.flags};
            if (fileName.nameSpace == kDosNameSpace) {
                if (!dosAlias) dosAlias = std::move(link);
            } else {
                addLink(std::move(link));
            }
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
    if (!entry.hasName && dosAlias) {
        addLink(std::move(*dosAlias));
        entry.nameIsDos = true;
    }
    if (dataAttributes == 1 && !listed) keepOneRun(record, *data, entry);
}

void ntfs::keepOneRun(std::span<const uint8_t> record, const Attribute& a, MftEntry& entry) const {
    // What layout() would leave to extract() or read in pieces is not kept.
    if (!a.nonResident || a.startVcn != 0 || (a.flags & 0x0001) != 0) return;
    auto runs = decodeRunListPartially(runListBytes(record, a), a.lastVcn - a.startVcn + 1,
                                       volumeClusters());
    if (runs.damage || runs.runs.size() != 1 || runs.runs[0].sparse) return;
    // A run shorter than the stream is damage, which extract() reports; bytes past the
    // initialized size read as zeros, which the record's own layout tells.
    if (checkedMul(runs.runs[0].length, bytesPerCluster).value_or(0) < a.realSize ||
        a.initializedSize < a.realSize)
        return;
    entry.oneRun = true;
    entry.runLcn = runs.runs[0].lcn;
}

bool ntfs::locateMftFromBoot() {
    mftRunKnown = true;
    auto offset = checkedMul(boot_.mftCluster, bytesPerCluster);
    if (!offset) return true;
    progress_->status("boot sector is fine.Getting run of mft entry...");
    locateMftAt(*offset, boot_.hasNtfsName);
    progress_->status("Got run...");
    return true;
}

namespace {

// Whether a record can serve as the MFT's own: a FILE record with its unnamed $DATA runs.
std::optional<std::string> unusableAsMftRecord(std::span<const uint8_t> record) {
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature != kFileSignature) return std::string("it is no FILE record");
    for (const Attribute& a : enumerateAttributes(record, header))
        if (a.type == kData && a.nameLength == 0 && a.nonResident && a.startVcn == 0) {
            if (runListBytes(record, a).empty() || runListBytes(record, a)[0] == 0)
                return std::string("its $DATA has no runs");
            return std::nullopt;
        }
    return std::string("it has no $DATA runs");
}

}  // namespace

void ntfs::locateMftAt(uint64_t offset, bool mirrorAllowed) {
    mftRunKnown = true;
    mirrorOffset_.reset();
    mirrorAllowed_ = mirrorAllowed;
    auto record = readRecordAt(offset);
    std::optional<std::string> unusable =
        record ? unusableAsMftRecord(record.value()) : record.error().message;
    // Record 0 has a copy in $MFTMirr for just this case.
    if (unusable && mirrorAllowed) {
        auto mirror = checkedMul(boot_.mftMirrorCluster, bytesPerCluster);
        std::optional<std::string> mirrorUnusable = std::string("the boot sector names none");
        Result<std::vector<uint8_t>> copy = corruptError("");
        if (mirror && *mirror != offset) {
            copy = readRecordAt(*mirror);
            mirrorUnusable = copy ? unusableAsMftRecord(copy.value()) : copy.error().message;
        }
        if (!mirrorUnusable) {
            warnings_.push_back("record 0 of $MFT at volume byte " + std::to_string(offset) +
                                " could not be used (" + *unusable +
                                "): its copy in $MFTMirr at volume byte " +
                                std::to_string(*mirror) + " was read instead");
            mirrorOffset_ = *mirror;
            offset = *mirror;
            record = std::move(copy);
            unusable.reset();
        } else {
            warnings_.push_back("record 0 of $MFT at volume byte " + std::to_string(offset) +
                                " could not be used (" + *unusable +
                                ") and neither could its copy in $MFTMirr (" + *mirrorUnusable +
                                ")");
        }
    }
    if (unusable) return;
    // The base record's own runs locate the extension records the rest may live in.
    RecordHeader header = decodeRecordHeader(record.value());
    for (const Attribute& a : enumerateAttributes(record.value(), header)) {
        if (a.type != kData || a.nameLength != 0 || !a.nonResident || a.startVcn != 0) continue;
        // A damaged run ends the list; the MFT's fragments before it are still read.
        auto runs = decodeRunListPartially(runListBytes(record.value(), a),
                                           a.lastVcn - a.startVcn + 1, volumeClusters());
        mftRuns = std::move(runs.runs);
        break;
    }
    mapMftRuns();
    auto stream = dataStreamOf(record.value(), 0, true);
    if (!stream) return;
    if (stream.value().damage) warnings_.push_back("$MFT: " + stream.value().damage->message);
    if (stream.value().found && !stream.value().resident &&
        stream.value().runs.size() >= mftRuns.size()) {
        mftRuns = std::move(stream.value().runs);
        mftBytes_ = stream.value().realSize;
        mapMftRuns();
    }
}

void ntfs::loadMftRecords() {
    if (!mftRunKnown || !progress_->checkpoint()) return;
    clearTable();
    mapMftRuns();
    // Runs may overlap in a damaged MFT: its size is bounded by the volume's as well.
    const uint64_t runBytesTotal =
        mftSegments_.empty() ? 0 : mftSegments_.back().mftByte + mftSegments_.back().length;
    const uint64_t mftBytes = mftBytes_ != 0 ? std::min(mftBytes_, runBytesTotal) : runBytesTotal;
    uint64_t recordCount = mftBytes / bytesPerRecord;
    // Ids are 32-bit, and ORPHAN_ENTRY needs one.
    if (recordCount >= fs::kMaxEntries) {
        warnings_.push_back("$MFT holds " + std::to_string(recordCount) + " records: the first " +
                            std::to_string(fs::kMaxEntries - 1) + " are read");
        recordCount = fs::kMaxEntries - 1;
    }
    for (const MftSegment& segment : mftSegments_)
        if (segment.sparse && segment.mftByte < mftBytes)
            warnings_.push_back("$MFT has a hole at its byte " + std::to_string(segment.mftByte) +
                                ": the records there read as empty");
    // Room for the records the MFT claims, up to a million (reserved, not yet touched);
    // past that the table grows with the records actually read.
    const uint64_t reserved = std::min<uint64_t>(recordCount, 1u << 20) + 1;
    rows_.reserve(reserved);
    parents_.reserve(reserved);
    // Most names are short: about 16 bytes each.
    names_.reserve(reserved * 16);
    progress_->progressRange(0, recordCount);

    // Pieces of the MFT, by position in it (so a record that begins in one run and ends in
    // the next is read whole), are read and decoded a few at a time, each on its own
    // thread: decoding takes as long as reading. Each files its names and lists apart,
    // which the table takes in order once the round is done.
    struct Piece {
        uint64_t first = 0;  // its first record's number, which is its index
        uint64_t records = 0;
        bool failed = false;
        std::string failure;
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<PageBuffer> buffers(threads);
    std::vector<Filing> filings(threads);
    std::vector<Piece> round;  // its records already have their places in the table
    uint64_t lastProgress = 0;
    auto load = [&](size_t i) {
        Piece& piece = round[i];
        std::span<uint8_t> bytes = buffers[i].resize(piece.records * bytesPerRecord);
        const uint64_t firstByte = piece.first * bytesPerRecord;
        if (Status read = readMftBytes(firstByte, bytes); !read) {
            piece.failed = true;
            piece.failure = read.error().message;
            // Record by record, so that what can be read is kept; the rest reads as empty.
            for (uint64_t r = 0; r < piece.records; ++r) {
                auto record = bytes.subspan(r * bytesPerRecord, bytesPerRecord);
                if (!readMftBytes(firstByte + r * bytesPerRecord, record))
                    std::fill(record.begin(), record.end(), uint8_t{0});
            }
        }
        MftEntry entry;
        for (uint64_t r = 0; r < piece.records; ++r) {
            const uint64_t number = piece.first + r;
            const std::optional<RecordPlace> place = placeOfMftRecord(number);
            entry = MftEntry{};
            entry.split = place && place->split;
            parseRecord(bytes.subspan(r * bytesPerRecord, bytesPerRecord),
                        place ? place->volumeOffset : 0, entry);
            fileRecord(entry, static_cast<fs::Index>(number), filings[i]);
        }
    };
    auto loadRound = [&] {
        if (round.empty()) return;
        prendle::runSideBySide(round.size(), load);
        for (size_t i = 0; i < round.size(); ++i) {
            const Piece& piece = round[i];
            takeFiling(filings[i], piece.first, piece.records);
            if (piece.failed)
                warnings_.push_back("MFT records " + std::to_string(piece.first) + " to " +
                                    std::to_string(piece.first + piece.records - 1) +
                                    " could not all be read: " + piece.failure);
        }
        round.clear();
        if (rows_.size() - lastProgress >= 4096) {
            lastProgress = rows_.size();
            progress_->progressPos(lastProgress);
        }
    };
    const uint64_t recordsPerPiece = std::max<uint64_t>(kMftPieceBytes / bytesPerRecord, 1);
    size_t shownSegment = mftSegments_.size();
    for (uint64_t first = 0; first < recordCount; first += recordsPerPiece) {
        if (!progress_->checkpoint()) break;
        // The run the piece begins in, as the status line has always named them.
        const uint64_t firstByte = first * bytesPerRecord;
        size_t segment = shownSegment == mftSegments_.size() ? 0 : shownSegment;
        while (segment + 1 < mftSegments_.size() && mftSegments_[segment + 1].mftByte <= firstByte)
            ++segment;
        if (segment != shownSegment && segment < mftSegments_.size()) {
            shownSegment = segment;
            progress_->status(
                "parsing " +
                std::to_string(mftSegments_[segment].volumeOffset / bytesPerCluster) +
                " cluster of MFT run.");
        }
        const uint64_t records = std::min(recordsPerPiece, recordCount - first);
        round.push_back({first, records, false, {}});
        rows_.resize(first + records);
        parents_.resize(first + records, fs::kNoIndex);
        if (round.size() == threads) loadRound();
    }
    loadRound();
    progress_->progressPos(rows_.size());
    takeRecordsFromMirror();
    mergeExtensionRecords(nullptr);
}

void ntfs::takeRecordsFromMirror() {
    // $MFTMirr holds copies of the MFT's first four records.
    constexpr uint64_t kMirroredRecords = 4;
    if (!mirrorAllowed_) return;
    auto mirror = mirrorOffset_ ? std::optional<uint64_t>(*mirrorOffset_)
                                : checkedMul(boot_.mftMirrorCluster, bytesPerCluster);
    if (!mirror) return;
    std::string taken;
    for (uint64_t n = 0; n < kMirroredRecords && n < rows_.size(); ++n) {
        // A record that is no FILE record filed no names, links or extension to replace.
        if (rows_[n].has(MftRow::kFile)) continue;
        auto at = checkedAdd(*mirror, n * bytesPerRecord);
        if (!at || *at == rows_[n].recordOffset) continue;
        std::vector<uint8_t> copy(bytesPerRecord);
        if (!view().readAt(*at, copy)) continue;
        if (decodeRecordHeader(copy).signature != kFileSignature) continue;
        MftEntry entry;
        parseRecord(copy, *at, entry);
        Filing filing;
        fileRecord(entry, static_cast<fs::Index>(n), filing);
        takeFiling(filing, n, 1);
        // Record 0's own warning said so already.
        if (n != 0 || !mirrorOffset_) taken += (taken.empty() ? "" : ", ") + std::to_string(n);
    }
    if (!taken.empty())
        warnings_.push_back("MFT records " + taken +
                            " could not be read: their copies in $MFTMirr were used");
}

void ntfs::mergeExtensionRecords(const std::unordered_map<uint64_t, uint64_t>* indexOfRecord) {
    // A record whose FILE_NAMEs or data sizes live in an extension record gets them back,
    // and the extension record itself is no entry of its own. Without an MFT (the deep
    // parse) records are matched by the numbers they carry. An extension record left from
    // a file whose base record was used again names an older sequence number: it is
    // no part of the file now there.
    const auto byRow = [](const Filing::Extension& a, const Filing::Extension& b) {
        return a.row < b.row;
    };
    std::stable_sort(extensions_.begin(), extensions_.end(), byRow);
    // Further names by record: an extension's are found by a search, and those given to a
    // base record are appended after the names it has of its own.
    std::stable_sort(links_.begin(), links_.end(),
                     [](const MftLinkRow& a, const MftLinkRow& b) { return a.record < b.record; });
    const size_t sortedLinks = links_.size();
    std::vector<bool> dropped(sortedLinks, false);  // an extension's names, merged or not
    std::unordered_map<fs::Index, uint32_t> namesOf;  // further names, for bases given some
    const auto furtherNames = [&](fs::Index base) -> uint32_t& {
        auto found = namesOf.find(base);
        if (found != namesOf.end()) return found->second;
        const auto range = std::equal_range(
            links_.begin(), links_.begin() + static_cast<std::ptrdiff_t>(sortedLinks),
            MftLinkRow{base, {}, 0, fs::kNoIndex, 0},
            [](const MftLinkRow& a, const MftLinkRow& b) { return a.record < b.record; });
        return namesOf[base] = static_cast<uint32_t>(range.second - range.first);
    };
    for (const Filing::Extension& extension : extensions_) {
        const fs::Index i = extension.row;
        if (i >= rows_.size()) continue;
        uint64_t baseIndex = extension.baseRecord;
        if (indexOfRecord != nullptr) {
            auto found = indexOfRecord->find(extension.baseRecord);
            if (found == indexOfRecord->end()) continue;
            baseIndex = found->second;
        }
        if (baseIndex == i || baseIndex >= rows_.size()) continue;
        MftRow& base = rows_[baseIndex];
        MftRow& row = rows_[i];
        const auto baseIndexRow = static_cast<fs::Index>(baseIndex);
        const bool baseIsExtension =
            std::binary_search(extensions_.begin(), extensions_.end(),
                               Filing::Extension{baseIndexRow, 0, 0}, byRow);
        const bool belongs = base.has(MftRow::kFile) && !baseIsExtension &&
                             sequenceMatches(extension.baseSequence, base.sequenceNumber,
                                             (base.recordFlags & 1) != 0);
        // The extension's own further names, in the order it gave them.
        const auto own = std::equal_range(
            links_.begin(), links_.begin() + static_cast<std::ptrdiff_t>(sortedLinks),
            MftLinkRow{i, {}, 0, fs::kNoIndex, 0},
            [](const MftLinkRow& a, const MftLinkRow& b) { return a.record < b.record; });
        const size_t ownFirst = static_cast<size_t>(own.first - links_.begin());
        const size_t ownLast = static_cast<size_t>(own.second - links_.begin());
        if (belongs) {
            // A DOS alias names the file only while no long name turns up in another record.
            auto give = [&](const MftLinkRow& link, bool dos) {
                if (!base.has(MftRow::kNamed) || (base.has(MftRow::kDosName) && !dos)) {
                    base.name = link.name;
                    base.set(MftRow::kNamed, true);
                    base.set(MftRow::kDosName, dos);
                    parents_[baseIndex] = link.parent;
                    base.parentSequence = link.parentSequence;
                    base.fileAttributes = link.fileAttributes;
                    return;
                }
                // Each FILE_NAME lives in one record, so only the base's own name can repeat.
                uint32_t& count = furtherNames(baseIndexRow);
                if (dos ||
                    (names_.view(link.name) == names_.view(base.name) &&
                     link.parent == parents_[baseIndex]) ||
                    count + 1 >= kMaxNamesPerFile)
                    return;
                ++count;
                MftLinkRow given = link;
                given.record = baseIndexRow;
                links_.push_back(given);
            };
            if (row.has(MftRow::kNamed))
                give({i, row.name, row.fileAttributes, parents_[i], row.parentSequence},
                     row.has(MftRow::kDosName));
            for (size_t k = ownFirst; k < ownLast; ++k) give(MftLinkRow(links_[k]), false);
            if (row.has(MftRow::kFolder)) base.set(MftRow::kFolder, true);
            if (row.has(MftRow::kDataStart)) {
                base.dataSize = row.dataSize;
                // The size now comes from another record than the run.
                base.set(MftRow::kOneRun, false);
            }
        }
        row.set(MftRow::kNamed, false);
        row.set(MftRow::kDosName, false);
        parents_[i] = fs::kNoIndex;
        for (size_t k = ownFirst; k < ownLast; ++k) dropped[k] = true;
    }
    size_t kept = 0;
    for (size_t k = 0; k < links_.size(); ++k)
        if (k >= sortedLinks || !dropped[k]) links_[kept++] = links_[k];
    links_.resize(kept);
    extensions_.clear();
}
