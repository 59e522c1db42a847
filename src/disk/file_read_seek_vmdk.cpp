/*
 * Reads VMDK disks in three shapes. A file with the sparse magic is one sparse extent: mapRun
 * walks the grain directory, a cached grain table and a slot to find the grain's sector. readGrain
 * inflates the compressed grains of stream-optimized images, whose header may sit in a footer. A
 * descriptor file lists extents laid end to end (flat, zero, nested sparse or snapshot), and
 * mapExtentRun passes readDecoded the extent index. A COWD or seSparse file on its own becomes a
 * one-extent disk. Unwritten grains read from holeSource_ at holeSourceOffset_ plus the position,
 * or as zeros.
 */
#include "disk/file_read_seek_vmdk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/text.h"
#include "disk/decompress.h"

using namespace prendle;

namespace prendle {

namespace {

// VMware writes 512; anything far larger is damage, and it sizes a buffer.
constexpr uint32_t kMaxEntriesPerGrainTable = 65536;
// 4 Mi directory entries of 512 tables of 64 KiB grains map 128 TiB: any real disk, while
// a damaged capacity field cannot size a directory and cache of gigabytes.
constexpr uint64_t kMaxGrainDirectoryEntries = uint64_t{1} << 22;
// A grain of more than 2^20 sectors (512 MiB) is no image any tool writes.
constexpr uint64_t kMaxGrainSectors = uint64_t{1} << 20;
// The descriptor is a few lines of text; a bound keeps a hostile size from a huge read.
constexpr uint64_t kMaxDescriptorBytes = 16 * 1024 * 1024;
// A descriptor file is a page of text; anything far larger is not one.
constexpr uint64_t kMaxDescriptorFileBytes = 1024 * 1024;
// Compressed grains are decoded whole; VMware writes 64 KiB grains.
constexpr uint64_t kMaxCompressedGrainSectors = 32768;
// Grain tables kept at once; a 2 TiB disk of 64 KiB grains needs 64 MiB of them.
constexpr uint64_t kMaxCachedTableBytes = 64 * 1024 * 1024;

// Strips whitespace from both ends; the cast keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The text strictly between the end of `key` and the start of `next`, both searched
// from the start of the descriptor.
std::string valueBetween(std::string_view text, std::string_view key, std::string_view next) {
    // For the lines version=1, CID=abc and parentCID=ffffffff, the value between CID= and
    // parentCID= is abc with its newline trimmed. If next comes before key, or either is absent,
    // the result is empty.
    size_t start = text.find(key);
    size_t end = text.find(next);
    if (start == std::string_view::npos || end == std::string_view::npos) return {};
    start += key.size();
    if (end <= start) return {};
    return std::string(trim(text.substr(start, end - start)));
}

// The value of a line `key = "value"`, up to the closing quote.
std::string quotedValue(std::string_view text, std::string_view key) {
    // Empty if the key is absent or no closing quote follows; only the first occurrence of the key
    // counts.
    size_t start = text.find(key);
    if (start == std::string_view::npos) return {};
    start += key.size();
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

// One extent line: access, sectors, type and a quoted file name (an offset may follow).
bool parseExtentLine(std::string_view line, VmdkExtent& extent) {
    // For RW 2048 FLAT "disk-flat.vmdk" 0, the access word ends at the first space, 2048 is the
    // sector count, FLAT the type and the quoted text the name; the trailing offset is left to the
    // caller. A count that does not parse becomes 0.
    size_t quote = line.find('"');
    // A line with no quoted name, such as a ZERO line, fails the parse.
    if (quote == std::string_view::npos) return false;
    size_t closing = line.find('"', quote + 1);
    if (closing == std::string_view::npos) return false;
    std::string_view head = line.substr(0, quote);
    size_t accessEnd = head.find(' ');
    if (accessEnd == std::string_view::npos) return false;
    head = trim(head.substr(accessEnd));
    size_t sectorsEnd = head.find(' ');
    if (sectorsEnd == std::string_view::npos) return false;
    std::string_view number = head.substr(0, sectorsEnd);
    uint64_t sectors = 0;
    auto parsed = std::from_chars(number.data(), number.data() + number.size(), sectors);
    if (parsed.ec != std::errc()) sectors = 0;
    extent.sectors = sectors;
    extent.type = std::string(trim(head.substr(sectorsEnd)));
    extent.fileName = std::string(line.substr(quote + 1, closing - quote - 1));
    return true;
}

}  // namespace

// Reads the fields in order from byte 0, up to the directory sector ending at byte 64, then the
// compression algorithm at 77; a span shorter than 79 bytes fails. The magic is not checked here.
Result<VmdkSparseHeader> decodeVmdkSparseHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    VmdkSparseHeader header;
    header.magic = reader.le32();
    header.version = reader.le32();
    header.flags = reader.le32();
    header.capacitySectors = reader.le64();
    header.grainSectors = reader.le64();
    header.descriptorSector = reader.le64();
    header.descriptorSectors = reader.le64();
    header.entriesPerGrainTable = reader.le32();
    header.redundantDirectorySector = reader.le64();
    header.directorySector = reader.le64();
    reader.seek(77);
    header.compressAlgorithm = reader.le16();
    if (!reader.ok()) return corruptError("VMDK sparse header: " + reader.error());
    return header;
}

Result<VmdkDescriptor> parseVmdkDescriptor(std::string_view text) {
    // Everything from the first NUL on is ignored, so zero padding after the text never reaches
    // the parser.
    text = text.substr(0, text.find('\0'));
    VmdkDescriptor out;
    const std::string_view createKey = "createType=\"";
    size_t createAt = text.find(createKey);
    // createType=" must be present, must not start at offset 0, and must be followed by at least
    // one character.
    if (createAt == std::string_view::npos || createAt == 0 ||
        createAt + createKey.size() == text.size())
        return corruptError("VMDK descriptor: no createType entry");
    out.version = valueBetween(text, "version=", "CID=");
    out.cid = valueBetween(text, "CID=", "parentCID=");
    // These three values are the text between successive keys, read in the order version, CID,
    // parentCID, createType; another order can leave them empty.
    out.parentCid = valueBetween(text, "parentCID=", createKey);
    out.parentFileNameHint = quotedValue(text, "parentFileNameHint=\"");
    std::string_view rest = text.substr(createAt + createKey.size());
    out.createType = std::string(rest.substr(0, rest.find('"')));

    const std::string_view extentKey = "# Extent description";
    // The extent section is searched for only after createType, and it ends at the disk database
    // heading or at the end of the text.
    size_t section = rest.find(extentKey);
    if (section != std::string_view::npos) {
        std::string_view extents = rest.substr(section + extentKey.size());
        extents = extents.substr(0, extents.find("# The Disk Data Base"));
        while (!extents.empty()) {
            size_t lineEnd = extents.find('\n');
            std::string_view line = trim(extents.substr(0, lineEnd));
            extents = lineEnd == std::string_view::npos ? std::string_view{}
                                                        : extents.substr(lineEnd + 1);
            // Blank lines and comment lines inside the section are skipped.
            if (line.empty() || line.front() == '#') continue;
            VmdkExtent extent;
            // A line without a quoted name ends the section; the extents before it stay.
            if (!parseExtentLine(line, extent)) break;
            out.extents.push_back(std::move(extent));
        }
    }
    // The geometry values are kept as text and are empty when absent.
    out.cylinders = quotedValue(text, "ddb.geometry.cylinders = \"");
    out.heads = quotedValue(text, "ddb.geometry.heads = \"");
    out.sectors = quotedValue(text, "ddb.geometry.sectors = \"");
    return out;
}

}  // namespace prendle

// openSparse sizes vectors from header fields; an allocation failure there becomes a failed open
// rather than an escaping exception.
bool FileReadSeekVmdk::open(const std::string& fileName) {
    try {
        return openSparse(fileName);
    } catch (const std::bad_alloc&) {
        return failOpen(
            corruptError(fileName + ": the VMDK grain directory does not fit in memory"));
    }
}

bool FileReadSeekVmdk::openSparse(const std::string& fileName) {
    // Resets every piece of state, so a reused object keeps no extents, caches or parent source
    // from an earlier image.
    grainDirectory_.clear();
    tableCache_.clear();
    cachedBytes_ = 0;
    descriptor_ = {};
    flatExtent_ = false;
    compressed_ = false;
    grainMarkers_ = false;
    holeSource_ = nullptr;
    holeSourceOffset_ = 0;
    extents_.clear();
    lastGrain_.reset();
    if (!openContainer(fileName)) {
        userMessage_.clear();
        return false;
    }
    // Only the first 512 bytes decide the format.
    std::array<uint8_t, kSectorBytes> first{};
    auto got = container_.readAt(0, first);
    if (!got) return failOpen(got.error());
    // Decoded from what was read; a file shorter than the header fails to decode and is then
    // tested as text or as a snapshot.
    auto decoded = decodeVmdkSparseHeader(std::span<const uint8_t>(first).first(got.value()));
    if (!decoded || decoded.value().magic != kVmdkSparseMagic) {
        std::string_view head(reinterpret_cast<const char*>(first.data()), got.value());
        // A descriptor file is recognised by a createType entry in its first sector, or by
        // starting with the descriptor heading.
        if (head.find("createType") != std::string_view::npos ||
            head.rfind("# Disk DescriptorFile", 0) == 0)
            return openDescriptorFile();
        // The seSparse magic is 64 bits wide: its low 32 bits must match and the next 32 bits must
        // be zero.
        if (got.value() >= 8 && (le32At(first, 0) == kCowdMagic ||
                                 (le32At(first, 0) == (kSeSparseMagic & 0xFFFFFFFF) &&
                                  le32At(first, 4) == 0)))
            return openSnapshotFile();
        return failOpen(unsupportedError(
            "VMDK: no sparse extent header (KDMV) and no descriptor at the start of the file"));
    }
    header_ = decoded.value();
    // Stream-optimized images written in one pass keep the real header in a footer, in the
    // sector before the end-of-stream marker.
    if (header_.directorySector == kVmdkDirectoryAtEnd) {
        std::array<uint8_t, kSectorBytes> footer{};
        // A file under 1024 bytes has no room for a footer; it is treated as a 0-byte read, which
        // fails to decode.
        auto footerGot = containerLength >= 1024 ? container_.readAt(containerLength - 1024, footer)
                                                 : Result<size_t>(size_t{0});
        if (!footerGot) return failOpen(footerGot.error());
        auto footerHeader =
            decodeVmdkSparseHeader(std::span<const uint8_t>(footer).first(footerGot.value()));
        // A footer that itself defers to the end would give no directory, so it is refused.
        if (!footerHeader || footerHeader.value().magic != kVmdkSparseMagic ||
            footerHeader.value().directorySector == kVmdkDirectoryAtEnd)
            return failOpen(
                corruptError("VMDK: the grain directory is at the end, but no footer "
                             "header is 1024 bytes before the end of the file"));
        header_ = footerHeader.value();
        // Zeroed so that the directory choice below uses the footer's own directorySector.
        header_.redundantDirectorySector = 0;
    }
    if (header_.compressAlgorithm > 1)
        return failOpen(unsupportedError("VMDK: compression algorithm " +
                                         std::to_string(header_.compressAlgorithm) +
                                         ", only deflate (1) is known"));
    // Either the algorithm field or the header flag marks grains as compressed. grainMarkers_
    // means each compressed grain begins with a 12-byte marker, which readGrain skips.
    compressed_ = header_.compressAlgorithm == 1 || (header_.flags & kVmdkCompressedFlag) != 0;
    grainMarkers_ = (header_.flags & kVmdkMarkerFlag) != 0;

    // The embedded descriptor, bounded by the capacity as well as by the file.
    uint64_t capacityBytes = checkedMul(header_.capacitySectors, kSectorBytes).value_or(UINT64_MAX);
    auto descriptorOffset = checkedMul(header_.descriptorSector, kSectorBytes);
    auto descriptorBytes = checkedMul(header_.descriptorSectors, kSectorBytes);
    // The offset and size must both be non-zero and below the capacity in bytes, and the offset
    // must lie inside the file. An overflowing product fails the test, and an overflowing capacity
    // saturates rather than wrapping.
    bool hasDescriptor = descriptorOffset && descriptorBytes && *descriptorOffset > 0 &&
                         *descriptorOffset<capacityBytes&& * descriptorBytes> 0 &&
                         *descriptorBytes < capacityBytes && *descriptorOffset < containerLength;
    // The extents of a descriptor file carry an empty descriptor area; the top file's counts.
    hasDescriptor = hasDescriptor && !extentOfDescriptor_;
    std::string descriptorText;
    if (hasDescriptor) {
        // Reads the smallest of the stated size, the rest of the file and 16 MiB.
        uint64_t length =
            std::min({*descriptorBytes, containerLength - *descriptorOffset, kMaxDescriptorBytes});
        descriptorText.resize(length);
        auto text = container_.readAt(
            *descriptorOffset,
            std::span(reinterpret_cast<uint8_t*>(descriptorText.data()), descriptorText.size()));
        if (!text) return failOpen(text.error());
        // Shrinks to the bytes actually read, so a file that ends early gives a shorter text
        // rather than zero padding.
        descriptorText.resize(text.value());
    }

    // Checked before use because both grainSectors and entriesPerGrainTable act as divisors below.
    if (header_.grainSectors == 0 || header_.grainSectors > kMaxGrainSectors)
        return failOpen(corruptError("VMDK: grain size of " + std::to_string(header_.grainSectors) +
                                     " sectors, expected 1 to " +
                                     std::to_string(kMaxGrainSectors)));
    if (header_.entriesPerGrainTable == 0 ||
        header_.entriesPerGrainTable > kMaxEntriesPerGrainTable)
        return failOpen(corruptError("VMDK: " + std::to_string(header_.entriesPerGrainTable) +
                                     " entries per grain table, expected 1 to " +
                                     std::to_string(kMaxEntriesPerGrainTable)));
    if (compressed_ && header_.grainSectors > kMaxCompressedGrainSectors)
        return failOpen(corruptError("VMDK: compressed grains of " +
                                     std::to_string(header_.grainSectors) + " sectors, limit " +
                                     std::to_string(kMaxCompressedGrainSectors)));
    // At most 2^20 * 65536 = 2^36 sectors, so the product cannot overflow. With 128-sector grains
    // and 512 entries, a table spans 65536 sectors, or 32 MiB.
    sectorsPerGrainTable_ = header_.grainSectors * header_.entriesPerGrainTable;
    // Rounded up: a 10 GiB disk of 20971520 sectors needs 20971520 / 65536 = 320 directory
    // entries.
    uint64_t directoryCount = divideRoundingUp(header_.capacitySectors, sectorsPerGrainTable_);
    // The redundant directory is preferred whenever its sector is non-zero.
    uint64_t directorySector = header_.redundantDirectorySector != 0
                                   ? header_.redundantDirectorySector
                                   : header_.directorySector;
    // The directory and its table cache are sized by the capacity field: bounded first.
    if (directoryCount > kMaxGrainDirectoryEntries)
        return failOpen(corruptError("VMDK capacity of " + std::to_string(header_.capacitySectors) +
                                     " sectors needs " + std::to_string(directoryCount) +
                                     " grain directory entries, limit " +
                                     std::to_string(kMaxGrainDirectoryEntries)));
    auto directoryOffset = checkedMul(directorySector, kSectorBytes);
    // 4 bytes per directory entry; with at most 2^22 entries this is at most 16 MiB.
    auto directoryBytes = checkedMul(directoryCount, 4);
    // Compared by subtraction so that offset + size cannot wrap.
    if (!directoryOffset || !directoryBytes || *directoryOffset > containerLength ||
        *directoryBytes > containerLength - *directoryOffset)
        return failOpen(corruptError(
            "VMDK grain directory at sector " + std::to_string(directorySector) + " with " +
            std::to_string(directoryCount) + " entries runs past the end of the " +
            std::to_string(containerLength) + "-byte file"));
    std::vector<uint8_t> raw(*directoryBytes);
    auto directoryGot = container_.readAt(*directoryOffset, raw);
    if (!directoryGot) return failOpen(directoryGot.error());
    if (directoryGot.value() < raw.size())
        return failOpen(corruptError("VMDK grain directory: the file ended while it was read"));
    grainDirectory_.resize(directoryCount);
    for (size_t i = 0; i < grainDirectory_.size(); ++i) grainDirectory_[i] = le32At(raw, i * 4);
    // One empty slot per directory entry; grainTable fills the slots on demand.
    tableCache_.assign(directoryCount, nullptr);

    uint64_t totalSectors = header_.capacitySectors;
    if (hasDescriptor) {
        auto parsed = parseVmdkDescriptor(descriptorText);
        if (!parsed) return failOpen(parsed.error());
        descriptor_ = std::move(parsed.value());
        uint64_t sum = 0;
        bool fits = true;
        // Extent sizes are summed with overflow checks; an overflowing or zero sum keeps the
        // header's capacity.
        for (const auto& extent : descriptor_.extents) {
            auto next = checkedAdd(sum, extent.sectors);
            fits = fits && next.has_value();
            sum = next.value_or(sum);
        }
        if (fits && sum != 0) totalSectors = sum;
        // Only the first and last extents are looked at, ignoring case.
        auto isType = [&](std::string_view type) {
            return !descriptor_.extents.empty() &&
                   (equalsIgnoringCase(descriptor_.extents.front().type, type) ||
                    equalsIgnoringCase(descriptor_.extents.back().type, type));
        };
        // When a FLAT extent and no SPARSE one appears at either end, mapRun maps each disk
        // position to the same offset in this file.
        flatExtent_ = !isType("SPARSE") && isType("FLAT");
    }
    // A flat image never reads holes, so no parent is attached for it.
    if (!flatExtent_ && hasParentHint(descriptor_)) {
        if (!attachParent(descriptor_.parentFileNameHint)) return false;
        holeSource_ = parent_.get();
    }
    setTotalSectors(totalSectors);
    if (flatExtent_) {
        setMappedBytes(containerLength);
    } else {
        // Sectors past the grain directory read as zeros, up to the size the image declares.
        uint64_t sectors = std::max(totalSectors, header_.capacitySectors);
        // Saturates instead of wrapping if the sector count times 512 overflows.
        setMappedBytes(checkedMul(sectors, kSectorBytes).value_or(UINT64_MAX));
    }
    return true;
}

// Returns the grain table for one directory entry, reading it on a miss. Callers must pass an
// index inside the directory whose entry is non-zero, as mapRun and info check.
Result<std::shared_ptr<const FileReadSeekVmdk::GrainTable>> FileReadSeekVmdk::grainTable(
    uint64_t index) const {
    {
        std::lock_guard lock(tableMutex_);
        if (tableCache_[index]) return tableCache_[index];
    }
    uint64_t tableSector = grainDirectory_[index];
    // entriesPerGrainTable is at most 65536, so a table is at most 256 KiB.
    std::vector<uint8_t> raw(size_t{header_.entriesPerGrainTable} * 4);
    // The sector comes from a 32-bit entry, so the byte offset stays below 2^41.
    auto got = container_.readAt(tableSector * kSectorBytes, raw);
    if (!got) return got.error();
    if (got.value() < raw.size())
        return corruptError("VMDK grain table " + std::to_string(index) + " at sector " +
                            std::to_string(tableSector) + " lies past the end of the " +
                            std::to_string(containerLength) + "-byte file");
    auto table = std::make_shared<GrainTable>(header_.entriesPerGrainTable);
    for (size_t i = 0; i < table->size(); ++i) (*table)[i] = le32At(raw, i * 4);
    // The file was read without the lock; if another thread stored the same table meanwhile, its
    // copy is kept and this one is dropped.
    std::lock_guard lock(tableMutex_);
    if (!tableCache_[index]) {
        // Many directory entries may name tables of the same sector: the cache is bounded
        // so that such an image cannot make it grow without end.
        const uint64_t bytes = table->size() * 4;
        // Past 64 MiB every table is released at once; 2 KiB tables of 512 entries allow 32768 of
        // them first. Tables already handed out stay alive through their shared_ptr.
        if (cachedBytes_ + bytes > kMaxCachedTableBytes) {
            for (auto& cached : tableCache_) cached.reset();
            cachedBytes_ = 0;
        }
        cachedBytes_ += bytes;
        tableCache_[index] = std::move(table);
    }
    return tableCache_[index];
}

// Returns the run at diskPosition; in a sparse image it never crosses a grain boundary.
Result<StoredRun> FileReadSeekVmdk::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    if (!extents_.empty()) return mapExtentRun(diskPosition, maxLength);
    // A flat image maps each disk byte to the same file byte, with no length limit of its own.
    if (flatExtent_) return StoredRun{true, diskPosition, maxLength};
    const uint64_t grainBytes = header_.grainSectors * kSectorBytes;
    const uint64_t tableSpanBytes = sectorsPerGrainTable_ * kSectorBytes;
    // With 64 KiB grains and 32 MiB per table, position 33 MiB + 100 falls in directory entry 1,
    // slot (1 MiB + 100) / 64 KiB = 16, 100 bytes into the grain.
    uint64_t withinGrain = diskPosition % grainBytes;
    uint64_t length = std::min(maxLength, grainBytes - withinGrain);
    uint64_t index = diskPosition / tableSpanBytes;
    // A directory entry of 0 means the whole span of that table is unwritten.
    if (index >= grainDirectory_.size() || grainDirectory_[index] == 0) return holeRun(length);
    auto table = grainTable(index);
    if (!table) return table.error();
    uint64_t slot = (diskPosition % tableSpanBytes) / grainBytes;
    uint32_t grainSector = (*table.value())[slot];
    // 0: never written (the parent's, if any); 1: a grain of zeros.
    if (grainSector == 0) return holeRun(length);
    if (grainSector == 1) return StoredRun{false, 0, length};
    // A compressed grain is decoded whole, so the run carries the grain's start offset. That
    // offset is at least 1024 because entries 0 and 1 are handled above, and readDecoded uses this
    // to tell it from a hole run, whose offset is 0.
    if (compressed_) return StoredRun{false, uint64_t{grainSector} * kSectorBytes, length, true};
    // Otherwise the byte lies withinGrain bytes past the grain's start in the file.
    return StoredRun{true, uint64_t{grainSector} * kSectorBytes + withinGrain, length};
}

ContainerInfo FileReadSeekVmdk::info() const {
    ContainerInfo out;
    // An image built from a descriptor file reports through extentInfo.
    if (!extents_.empty()) return extentInfo();
    out.kind = flatExtent_ ? "VMDK (flat extent)"
                           : (compressed_ ? "VMDK (stream-optimized)" : "VMDK (sparse)");
    out.virtualBytes = header_.capacitySectors * kSectorBytes;
    out.blockBytes = header_.grainSectors * kSectorBytes;
    out.blockCount = divideRoundingUp(header_.capacitySectors, header_.grainSectors);
    // Counts entries of 2 and above, the grains actually stored. Unreadable tables are skipped,
    // and tables read here enter the cache.
    for (uint64_t i = 0; i < grainDirectory_.size(); ++i) {
        if (grainDirectory_[i] == 0) continue;
        auto table = grainTable(i);
        if (!table) continue;
        out.allocatedBlocks += static_cast<uint64_t>(std::count_if(
            table.value()->begin(), table.value()->end(), [](uint32_t e) { return e >= 2; }));
    }
    out.details = {{"createType", descriptor_.createType},
                   {"version", descriptor_.version},
                   {"CID", descriptor_.cid},
                   {"parentCID", descriptor_.parentCid},
                   {"cylinders", descriptor_.cylinders},
                   {"heads", descriptor_.heads},
                   {"sectors", descriptor_.sectors},
                   {"extents", std::to_string(descriptor_.extents.size())},
                   {"parent", descriptor_.parentFileNameHint}};
    return out;
}

namespace prendle {

// Takes every line in the text that starts with an access word, unlike parseVmdkDescriptor, which
// stays inside the extent section. Lines with a quoted name also take their trailing start sector.
std::vector<VmdkExtent> parseVmdkExtentLines(std::string_view text) {
    std::vector<VmdkExtent> out;
    while (!text.empty()) {
        size_t lineEnd = text.find('\n');
        std::string_view line = trim(text.substr(0, lineEnd));
        text = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 1);
        bool extentLine = line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0 ||
                          line.rfind("NOACCESS ", 0) == 0;
        if (!extentLine) continue;
        VmdkExtent extent;
        if (parseExtentLine(line, extent)) {
            // The offset follows the closing quote: for RW 4096 FLAT "d-flat.vmdk" 128,
            // startSector is 128, and without a number it keeps its default.
            std::string_view after = trim(line.substr(line.rfind('"') + 1));
            uint64_t start = 0;
            auto parsed = std::from_chars(after.data(), after.data() + after.size(), start);
            if (parsed.ec == std::errc()) extent.startSector = start;
        } else {
            // ZERO extents carry no file: "RW 2048 ZERO".
            std::string_view rest = trim(line.substr(line.find(' ')));
            // The count and type follow the access word; a line with nothing after the count is
            // dropped.
            size_t space = rest.find(' ');
            if (space == std::string_view::npos) continue;
            std::string_view number = rest.substr(0, space);
            auto parsed =
                std::from_chars(number.data(), number.data() + number.size(), extent.sectors);
            // A count that does not parse drops the line.
            if (parsed.ec != std::errc()) continue;
            extent.type = std::string(trim(rest.substr(space)));
        }
        out.push_back(std::move(extent));
    }
    return out;
}

// A hint counts only when parentCID is not ffffffff, compared ignoring case; that value means no
// parent here.
bool hasParentHint(const VmdkDescriptor& descriptor) {
    return !descriptor.parentFileNameHint.empty() &&
           !equalsIgnoringCase(descriptor.parentCid, "ffffffff");
}

}  // namespace prendle

// Opens the extents listed in a descriptor file and places them end to end on the disk in the
// order listed.
bool FileReadSeekVmdk::openDescriptorFile() {
    // The file is read whole into memory, so its size is capped first.
    if (containerLength > kMaxDescriptorFileBytes)
        return failOpen(corruptError("VMDK: a " + std::to_string(containerLength) +
                                     "-byte file without a sparse header is no descriptor"));
    std::string text(containerLength, '\0');
    auto got =
        container_.readAt(0, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (!got) return failOpen(got.error());
    text.resize(got.value());
    auto parsed = parseVmdkDescriptor(text);
    if (!parsed) return failOpen(parsed.error());
    descriptor_ = std::move(parsed.value());
    // The extent lines are parsed again with parseVmdkExtentLines, which also keeps ZERO extents
    // and start sectors.
    descriptor_.extents = parseVmdkExtentLines(text);
    if (descriptor_.extents.empty())
        return failOpen(corruptError("VMDK descriptor: no extent lines"),
                        "The VMDK descriptor lists no extent files");

    // Extent names are taken relative to the folder of the descriptor file.
    const size_t slash = fileName_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : fileName_.substr(0, slash + 1);
    uint64_t diskStart = 0;
    for (const auto& line : descriptor_.extents) {
        Extent extent;
        extent.diskStart = diskStart;
        auto bytes = checkedMul(line.sectors, kSectorBytes);
        // end stays empty if sectors * 512 or diskStart plus that size overflows.
        auto end = bytes ? checkedAdd(diskStart, *bytes) : std::nullopt;
        if (!end)
            return failOpen(corruptError("VMDK descriptor: the extents add up past 2^64 bytes"));
        extent.diskBytes = *bytes;
        const std::string type = toLowerAscii(line.type);
        const std::string path = folder + line.fileName;
        std::error_code statError;
        // If the status call itself fails, the check below is skipped, and the open attempt
        // further on reports the missing file.
        auto status = std::filesystem::status(path, statError);
        // An extent name is untrusted: a pipe or a terminal would block the open for ever.
        if (type != "zero" && !statError && !std::filesystem::is_regular_file(status) &&
            !std::filesystem::is_block_file(status))
            return failOpen(corruptError("VMDK extent " + path + " is not a regular file"),
                            "The VMDK extent \"" + line.fileName + "\" is not a regular file");
        auto missing = [&](const Error& error) {
            return failOpen(error, "The VMDK extent file \"" + line.fileName +
                                       "\" is missing or unreadable (looked for " + path + ")");
        };
        if (type == "zero") {
            extent.kind = Extent::Kind::Zero;
        } else if (type == "flat" || type == "vmfs") {
            auto file = FileHandle::openRead(path);
            if (!file) return missing(file.error());
            extent.kind = Extent::Kind::Flat;
            extent.file = std::move(file.value());
            // The start sector from the extent line, converted to bytes into the flat file.
            auto start = checkedMul(line.startSector, kSectorBytes);
            if (!start)
                return failOpen(corruptError("VMDK extent " + line.fileName + ": offset of " +
                                             std::to_string(line.startSector) + " sectors"));
            extent.fileStart = *start;
        } else if (type == "sparse") {
            auto file = FileHandle::openRead(path);
            if (!file) return missing(file.error());
            // The magic is checked before the nested open, so a file that is not sparse gets this
            // message.
            std::array<uint8_t, 4> magic{};
            auto magicGot = file.value().readAt(0, magic);
            if (!magicGot || magicGot.value() < 4 || le32At(magic, 0) != kVmdkSparseMagic)
                return failOpen(
                    corruptError("VMDK extent " + path + " has no sparse extent header (KDMV)"));
            extent.kind = Extent::Kind::Sparse;
            extent.sparse = std::make_unique<FileReadSeekVmdk>();
            // Set before open so the nested reader ignores its own descriptor area and uses its
            // header's capacity.
            extent.sparse->extentOfDescriptor_ = true;
            if (!extent.sparse->open(path))
                return failOpen(
                    corruptError("VMDK extent " + path + ": " + extent.sparse->lastError()));
        } else if (type == "sesparse" || type == "vmfssparse") {
            if (!pathExists(path)) return missing(ioError(path + " does not exist"));
            extent.kind = Extent::Kind::Sparse;
            extent.snapshot = std::make_unique<VmdkSnapshotExtent>();
            if (!extent.snapshot->open(path))
                return failOpen(corruptError("VMDK extent " + path + ": " +
                                             extent.snapshot->lastError()),
                                "The VMDK extent \"" + line.fileName +
                                    "\" cannot be read: " + extent.snapshot->lastError());
            // The type named in the descriptor must agree with the header found in the file.
            if (extent.snapshot->isSeSparse() != (type == "sesparse"))
                return failOpen(corruptError("VMDK extent " + path + " is listed as " + line.type +
                                             " but holds a " +
                                             (extent.snapshot->isSeSparse() ? "seSparse"
                                                                            : "COWD") +
                                             " header"));
        } else {
            return failOpen(
                unsupportedError("VMDK extent type " + line.type + " (" + line.fileName + ")"),
                "VMDK extents of type " + line.type + " are not supported");
        }
        extents_.push_back(std::move(extent));
        // The next extent starts where this one ends.
        diskStart = *end;
    }
    setMappedBytes(diskStart);
    // The parent is attached only after all extents open. Each sparse or snapshot extent then
    // reads its holes from the parent offset by its own disk start, so holes land at the same disk
    // position.
    if (hasParentHint(descriptor_)) {
        if (!attachParent(descriptor_.parentFileNameHint)) return false;
        for (auto& extent : extents_) {
            if (extent.snapshot) extent.snapshot->setHoleSource(parent_.get(), extent.diskStart);
            if (!extent.sparse) continue;
            extent.sparse->holeSource_ = parent_.get();
            extent.sparse->holeSourceOffset_ = extent.diskStart;
        }
    }
    // Bytes past the last whole sector are dropped.
    setTotalSectors(diskStart / kSectorBytes);
    return true;
}

// Opens a COWD or seSparse file on its own as a one-extent disk and builds a descriptor from its
// header.
bool FileReadSeekVmdk::openSnapshotFile() {
    Extent extent;
    extent.kind = Extent::Kind::Sparse;
    extent.snapshot = std::make_unique<VmdkSnapshotExtent>();
    if (!extent.snapshot->open(fileName_))
        return failOpen(corruptError(extent.snapshot->lastError()));
    extent.diskBytes = extent.snapshot->mappedBytes();
    descriptor_.createType = extent.snapshot->isSeSparse() ? "seSparse" : "vmfsSparse";
    descriptor_.parentFileNameHint = extent.snapshot->cowdHeader().parentFileName;
    // A descriptor line built from the snapshot, so info reports one extent of its size.
    descriptor_.extents.push_back({extent.diskBytes / kSectorBytes, descriptor_.createType,
                                   fileName_, 0});
    // Read before extent is moved into extents_.
    const uint64_t bytes = extent.diskBytes;
    extents_.push_back(std::move(extent));
    setMappedBytes(bytes);
    if (!descriptor_.parentFileNameHint.empty()) {
        if (!attachParent(descriptor_.parentFileNameHint)) return false;
        // The only extent starts at disk byte 0, so the parent is read at the same positions.
        extents_.front().snapshot->setHoleSource(parent_.get(), 0);
    }
    setTotalSectors(bytes / kSectorBytes);
    return true;
}

// With a parent, the hole is flagged for readDecoded with file offset 0, which it reads from
// holeSource_; without one, it reads as zeros.
StoredRun FileReadSeekVmdk::holeRun(uint64_t length) const {
    if (holeSource_) return StoredRun{false, 0, length, true};
    return StoredRun{false, 0, length};
}

Result<StoredRun> FileReadSeekVmdk::mapExtentRun(uint64_t diskPosition, uint64_t maxLength) const {
    // Finds the first extent that starts after diskPosition; the one before it holds the position.
    // With extents at 0 (1 MiB) and 1 MiB (2 MiB), position 1.5 MiB gives index 1, 0.5 MiB inside.
    auto after = std::upper_bound(
        extents_.begin(), extents_.end(), diskPosition,
        [](uint64_t position, const Extent& extent) { return position < extent.diskStart; });
    if (after == extents_.begin())
        return corruptError("disk byte " + std::to_string(diskPosition) + " precedes the extents");
    const auto index = static_cast<uint64_t>(after - extents_.begin() - 1);
    const Extent& extent = extents_[index];
    const uint64_t within = diskPosition - extent.diskStart;
    // Only the last extent can be overshot, because the extents are contiguous.
    if (within >= extent.diskBytes)
        return corruptError("disk byte " + std::to_string(diskPosition) + " lies past the extents");
    // A run never crosses into the next extent.
    const uint64_t length = std::min(maxLength, extent.diskBytes - within);
    if (extent.kind == Extent::Kind::Zero) return StoredRun{false, 0, length};
    // The run's file offset carries the extent index for readDecoded.
    return StoredRun{false, index, length, true};
}

// Decodes the compressed grain at grainOffset and copies out.size() bytes from within. mapRun caps
// runs at the grain's end, so the copy stays inside the grain buffer.
bool FileReadSeekVmdk::readGrain(uint64_t grainOffset, uint64_t within,
                                 std::span<uint8_t> out) const {
    const uint64_t grainBytes = header_.grainSectors * kSectorBytes;
    std::shared_ptr<const std::vector<uint8_t>> grain;
    {
        std::lock_guard lock(tableMutex_);
        // Only the last decoded grain is kept, so consecutive runs inside one grain decode it
        // once.
        if (lastGrain_ && lastGrainOffset_ == grainOffset) grain = lastGrain_;
    }
    if (!grain) {
        // Every failure zeroes the output and records the error.
        auto fail = [&](Error error) {
            std::memset(out.data(), 0, out.size());
            recordError(error);
            return false;
        };
        // This check also keeps containerLength - grainOffset positive for the read size below.
        if (grainOffset >= containerLength)
            return fail(corruptError("VMDK compressed grain at offset " +
                                     std::to_string(grainOffset) + " lies past the end of the " +
                                     std::to_string(containerLength) + "-byte file"));
        // Deflate never grows data by more than a little; twice the grain bounds the read.
        std::vector<uint8_t> in(std::min(grainBytes * 2 + 1024, containerLength - grainOffset));
        auto got = container_.readAt(grainOffset, in);
        if (!got) return fail(got.error());
        std::span<const uint8_t> data(in.data(), got.value());
        if (grainMarkers_) {
            // A grain marker: the grain's sector (8 bytes), then the compressed size (4).
            if (data.size() < 12)
                return fail(corruptError("VMDK grain marker at offset " +
                                         std::to_string(grainOffset) + " is cut off"));
            // A size of 0, or one larger than the bytes read after the marker, is refused before
            // the subspan.
            const uint32_t size = le32At(data, 8);
            if (size == 0 || size > data.size() - 12)
                return fail(corruptError("VMDK compressed grain at offset " +
                                         std::to_string(grainOffset) + ": compressed size " +
                                         std::to_string(size) + " does not fit the file"));
            data = data.subspan(12, size);
        }
        // Zero-filled to a whole grain, so a grain that decodes to fewer bytes reads as zeros
        // after its data.
        auto decoded = std::make_shared<std::vector<uint8_t>>(grainBytes, 0);
        auto produced = decompressInto(Compression::Zlib, data, *decoded);
        if (!produced)
            return fail(Error{produced.error().kind, "VMDK compressed grain at offset " +
                                                         std::to_string(grainOffset) + ": " +
                                                         produced.error().message});
        // The last grain of a disk may hold less than a whole grain; the rest reads as zeros.
        grain = decoded;
        // Stored under the lock; a reader still holding the previous grain keeps it through its
        // shared_ptr.
        std::lock_guard lock(tableMutex_);
        lastGrainOffset_ = grainOffset;
        lastGrain_ = grain;
    }
    std::memcpy(out.data(), grain->data() + within, out.size());
    return true;
}

// Fills the runs that mapRun flagged for decoding. In a descriptor image the run's offset is an
// extent index; otherwise it is a compressed grain's offset, or 0 for a hole.
bool FileReadSeekVmdk::readDecoded(const StoredRun& run, uint64_t diskPosition,
                                   std::span<uint8_t> out) const {
    if (!extents_.empty()) {
        const Extent& extent = extents_[run.fileOffset];
        const uint64_t within = diskPosition - extent.diskStart;
        if (extent.kind == Extent::Kind::Flat) {
            auto got = extent.file.readAt(extent.fileStart + within, out);
            const size_t filled = got ? got.value() : 0;
            // Whatever the file did not supply is zeroed before any error is recorded.
            std::memset(out.data() + filled, 0, out.size() - filled);
            if (!got) {
                recordError(got.error());
                return false;
            }
            // A flat file shorter than its descriptor line is an error, though the output is
            // already zero-filled.
            if (filled < out.size()) {
                recordError(corruptError("VMDK extent " + extent.file.path() + " ends at byte " +
                                         std::to_string(extent.fileStart + within + filled) +
                                         ", before the " + std::to_string(extent.diskBytes) +
                                         " bytes the descriptor gives it"));
                return false;
            }
            return true;
        }
        // A sparse extent smaller than its descriptor line reads as zeros past its end.
        const readWriteInterface* sparse = extent.reader();
        const uint64_t available = sparse->mappedBytes();
        // Only bytes below the reader's mapped size are read. For a 1 MiB extent reader read at
        // within 1 MiB - 100 for 512 bytes, 100 come from the reader and 412 are zeros.
        size_t inside =
            within < available
                ? static_cast<size_t>(std::min<uint64_t>(out.size(), available - within))
                : 0;
        std::memset(out.data() + inside, 0, out.size() - inside);
        if (inside == 0 || sparse->readDiskAt(within, out.first(inside))) return true;
        recordError(corruptError(sparse->lastError()));
        return false;
    }
    // Compressed grain runs carry a non-zero offset, and hole runs carry 0.
    if (run.fileOffset != 0) {
        const uint64_t grainBytes = header_.grainSectors * kSectorBytes;
        return readGrain(run.fileOffset, diskPosition % grainBytes, out);
    }
    // An unwritten grain of a child: the parent's bytes at the same place of the disk.
    const uint64_t position = holeSourceOffset_ + diskPosition;
    // Without a hole source nothing is available and the output is all zeros; holeSource_ is
    // dereferenced only when inside is non-zero.
    const uint64_t available = holeSource_ ? holeSource_->mappedBytes() : 0;
    size_t inside = position < available
                        ? static_cast<size_t>(std::min<uint64_t>(out.size(), available - position))
                        : 0;
    std::memset(out.data() + inside, 0, out.size() - inside);
    if (inside == 0 || holeSource_->readDiskAt(position, out.first(inside))) return true;
    recordError(
        corruptError("parent " + holeSource_->fileName() + ": " + holeSource_->lastError()));
    return false;
}

// Sums the block counts of every extent that has a reader; blockBytes ends up as that of the last
// such extent.
ContainerInfo FileReadSeekVmdk::extentInfo() const {
    ContainerInfo out;
    out.kind = "VMDK (" + descriptor_.createType + ")";
    out.virtualBytes = mappedBytes();
    for (const auto& extent : extents_) {
        if (!extent.reader()) continue;
        auto part = extent.reader()->info();
        out.blockBytes = part.blockBytes;
        out.blockCount += part.blockCount;
        out.allocatedBlocks += part.allocatedBlocks;
    }
    out.details = {{"createType", descriptor_.createType},
                   {"version", descriptor_.version},
                   {"CID", descriptor_.cid},
                   {"parentCID", descriptor_.parentCid},
                   {"extents", std::to_string(extents_.size())},
                   {"parent", descriptor_.parentFileNameHint}};
    return out;
}
