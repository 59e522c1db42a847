// A file's unnamed data stream: its runs, through an attribute list into extension
// records; extraction (plain, sparse, LZNT1-compressed) and the layouts a save plans by.
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cctype>

#include "common/checked.h"
#include "fs/common/recover.h"
#include "fs/common/safe_name.h"

using namespace prendle;
using namespace prendle::ntfs_format;

namespace {

constexpr uint64_t kMegabyte = 1048576;
// An attribute list larger than this is damage; real ones are a few KiB.
constexpr uint64_t kMaxAttributeListBytes = 16 * kMegabyte;
// 2^8 clusters per compression unit is far beyond any NTFS writer (they use 2^4).
constexpr uint16_t kMaxCompressionExponent = 8;
constexpr uint64_t kMaxCompressionUnitBytes = 4 * kMegabyte;

constexpr uint64_t kUnknownRecord = ~uint64_t{0};

}  // namespace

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
                uint64_t take =
                    std::min(checkedMul(run.length, bytesPerCluster).value_or(wanted),
                             wanted - listBytes.size());
                size_t at = listBytes.size();
                listBytes.resize(at + take, 0);
                if (!run.sparse && !view().readAt(run.lcn * bytesPerCluster,
                                                  std::span(listBytes).subspan(at, take)))
                    stream.damage =
                        ioError("attribute list of record " + std::to_string(recordNumber) + ": " +
                                view().lastError());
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
    // Each extension record must say it belongs to this file: a record used again since
    // (its number reused, or overwritten by another file's) would lend the file its data.
    const bool inUse = (header.flags & 1) != 0;
    auto noteDamage = [&](Error error) {
        if (!stream.damage) stream.damage = std::move(error);
    };
    for (uint64_t number : extensionRecords) {
        const std::string what = "extension record " + std::to_string(number);
        Result<std::vector<uint8_t>> extension = corruptError(what + " lies outside the MFT");
        if (!mftSegments_.empty()) {
            extension = readMftRecord(number);
        } else if (auto found = scannedRecordOffsets_.find(number);
                   deepMode() && found != scannedRecordOffsets_.end()) {
            extension = readRecordAt(found->second);
        }
        if (!extension) {
            noteDamage(Error{extension.error().kind, what + ": " + extension.error().message});
            continue;
        }
        RecordHeader extensionHeader = decodeRecordHeader(extension.value());
        if (extensionHeader.signature != kFileSignature) {
            noteDamage(corruptError(what + " is no FILE record"));
            continue;
        }
        const uint64_t base = extensionHeader.baseReference & kRecordNumberMask;
        const auto baseSequence = static_cast<uint16_t>(extensionHeader.baseReference >> 48);
        if (extensionHeader.baseReference == 0 ||
            (recordNumber != kUnknownRecord && base != recordNumber) ||
            !sequenceMatches(baseSequence, header.sequenceNumber, inUse)) {
            noteDamage(corruptError(
                what + " belongs to record " + std::to_string(base) + " (sequence " +
                std::to_string(baseSequence) + "), not to this one (sequence " +
                std::to_string(header.sequenceNumber) + ")"));
            continue;
        }
        for (const Attribute& a : enumerateAttributes(extension.value(), extensionHeader))
            if (auto taken = takeData(extension.value(), a); !taken) return taken.error();
    }
    if (stream.resident || extents.empty()) return stream;
    // Extents in VCN order. A gap between them, or runs that end before the data does,
    // is damage: those bytes are not on the volume as far as the records tell.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.startVcn < b.startVcn; });
    uint64_t vcn = 0;
    for (Extent& extent : extents) {
        if (extent.startVcn < vcn) continue;
        if (extent.startVcn > vcn) {
            noteDamage(corruptError("no run holds its clusters " + std::to_string(vcn) + " to " +
                                    std::to_string(extent.startVcn - 1)));
            stream.runs.push_back({true, 0, extent.startVcn - vcn});
        }
        vcn = extent.startVcn;
        for (const DataRun& run : extent.runs) {
            stream.runs.push_back(run);
            vcn += run.length;
        }
    }
    const uint64_t covered = checkedMul(vcn, bytesPerCluster).value_or(~uint64_t{0});
    if (covered < stream.realSize)
        noteDamage(corruptError("its runs hold " + std::to_string(covered) + " of its " +
                                std::to_string(stream.realSize) + " bytes"));
    return stream;
}

Status ntfs::extract(uint64_t index, const FileHandle& out, Progress& progress) {
    const MftRow* row = recordRow(index);
    if (row == nullptr || index >= entryCount() || index == orphanIndex)
        return corruptError("no entry " + std::to_string(index));
    if (!named(index)) return corruptError("entry " + std::to_string(index) + " has no name");
    const std::string name(entryName(index));
    if (row->has(MftRow::kFolder))
        return unsupportedError("This is  " + name + " directory .Please specify file names ");
    // In the standard mode the record is found through the MFT's runs by its number.
    auto record = readEntryRecord(index);
    if (!record) return record.error();
    auto stream =
        dataStreamOf(record.value(), deepMode() ? kUnknownRecord : recordIndexOf(index), true);
    if (!stream) return stream.error();
    const DataStream& data = stream.value();
    if (!data.found) return {};
    if (data.resident) return out.writeAt(0, data.residentBytes);

    const bool compressed = (data.flags & 0x0001) != 0 && data.compressionUnit != 0;
    if (!compressed) {
        if (Status written = fs::writeLayout(*this, layoutOf(data), out, progress); !written)
            return Error{written.error().kind, name + ": " + written.error().message};
        if (data.damage) return corruptError(name + ": " + data.damage->message);
        return {};
    }

    const uint64_t realSize = data.realSize;
    const uint64_t cluster = bytesPerCluster;
    // Where the bytes written so far end; holes at the end are made by the length alone.
    uint64_t writtenEnd = 0;
    std::optional<Error> failure;
    auto noteFailure = [&](const std::string& what) {
        if (!failure)
            failure = ioError(name + ": " + what + ": " + view().lastError());
    };
    {
        // Compression units: all sparse is zeros, all stored is raw, else LZNT1.
        const uint64_t unitClusters =
            uint64_t{1} << std::min<uint16_t>(data.compressionUnit, kMaxCompressionExponent);
        const uint64_t unitBytes = unitClusters * cluster;
        // Windows compresses 16 clusters of at most 4 KiB; a far larger unit is damage and
        // must not size two buffers.
        if (unitBytes > kMaxCompressionUnitBytes)
            return corruptError(name + ": compression unit of " + std::to_string(unitBytes) +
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
                if (!view().readAt(unit[c].second * cluster, part))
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
    if (data.damage) return corruptError(name + ": " + data.damage->message);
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
        // The pieces are the volume's bytes: an MFT copy's clusters count from its own start.
        if (stored != 0) add(copyBase_ + run.lcn * bytesPerCluster, stored);
        add(fs::kHole, length - stored);
        position += length;
    }
    return layout;
}

bool ntfs::plannedFromRecord(uint64_t index) const {
    if (!usable(index) || index == orphanIndex) return false;
    return named(index) && !recordRow(index)->has(MftRow::kFolder);
}

std::optional<fs::ByteRange> ntfs::layoutSource(uint64_t index) const {
    // A record in two runs of the MFT is not one range: extract() reads it by its number.
    if (!plannedFromRecord(index)) return std::nullopt;
    const MftRow& row = *recordRow(index);
    if (row.has(MftRow::kOneRun) || row.has(MftRow::kSplit)) return std::nullopt;
    return fs::ByteRange{copyBase_ + row.recordOffset, bytesPerRecord};
}

std::optional<fs::DataLayout> ntfs::layout(uint64_t index, std::span<const uint8_t> source) const {
    if (!plannedFromRecord(index)) return std::nullopt;
    if (const MftRow& row = *recordRow(index); row.has(MftRow::kOneRun)) {
        // The run holds every byte of the stream, all of them initialized.
        DataStream data;
        data.found = true;
        data.runs.push_back({false, row.runLcn, divideRoundingUp(row.dataSize, bytesPerCluster)});
        data.realSize = row.dataSize;
        data.initializedSize = row.dataSize;
        return layoutOf(data);
    }
    if (source.size() != bytesPerRecord) return std::nullopt;
    std::vector<uint8_t> record(source.begin(), source.end());
    RecordHeader header = decodeRecordHeader(record);
    if (header.signature != kFileSignature) return std::nullopt;
    applyFixups(record, header);
    auto stream = dataStreamOf(record, deepMode() ? kUnknownRecord : recordIndexOf(index), false);
    // Extension records, damage and compression are extract()'s to read and report.
    if (!stream || stream.value().listed || stream.value().damage) return std::nullopt;
    const DataStream& data = stream.value();
    if (!data.found) return fs::DataLayout{};
    if (!data.resident && (data.flags & 0x0001) != 0 && data.compressionUnit != 0)
        return std::nullopt;
    return layoutOf(data);
}

Status ntfs::extractMftEntry(const std::string& indexText, std::string& outputPath) {
    uint64_t index = 0;
    try {
        index = std::stoull(indexText);
    } catch (const std::exception&) {
        return corruptError("not an entry number: " + indexText);
    }
    if (index >= entryCount() || !named(index))
        return corruptError("entry " + indexText + " has no name");
    // Trimmed as the browser shows it, and never a path of its own.
    std::string name(entryName(index));
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    name.erase(name.begin(), std::find_if(name.begin(), name.end(), notSpace));
    name.erase(std::find_if(name.rbegin(), name.rend(), notSpace).base(), name.end());
    while (!outputPath.empty() && std::isspace(static_cast<unsigned char>(outputPath.back())))
        outputPath.pop_back();
    outputPath += safeFileName(name);
    if (isFolder(index))
        return unsupportedError("This is  " + name + " directory .Please specify file names ");
    // Written as every save writes a file: a failure leaves "<name>.partial", no times.
    return fs::recoverFile(*this, index, outputPath, quiet_);
}
