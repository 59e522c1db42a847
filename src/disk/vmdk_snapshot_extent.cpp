/*
 * Reads the two sparse snapshot extent formats, COWD and seSparse, as one layer of a disk. open
 * reads the head of the file, decodes one header or the other, checks its sizes, then reads the
 * whole grain directory into directory_ and gives tables_ one empty slot per entry. mapRun asks
 * grainAt about each grain; grainAt loads grain tables on demand through table(), which caches
 * them under tableMutex_ up to a byte limit. Unallocated grains become decoded runs when a hole
 * source is set, and readDecoded then fills them from the layer below. open must succeed before
 * the other calls, since they index directory_ and tables_.
 */
#include "disk/vmdk_snapshot_extent.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"

using namespace prendle;

namespace prendle {

namespace {

// COWD grain tables always hold this many 32-bit entries; for seSparse the count comes from the
// header.
constexpr uint64_t kCowdTableEntries = 4096;
// seSparse disks reach 64 TiB: 4 Mi tables of 16 MiB each at most.
constexpr uint64_t kMaxDirectoryEntries = uint64_t{1} << 22;
// Largest grain open accepts: 65536 sectors of 512 bytes, so 32 MiB.
constexpr uint64_t kMaxGrainSectors = 1u << 16;
// table() drops every cached table at once when a new one would pass this total.
constexpr uint64_t kMaxCachedTableBytes = 64u * 1024 * 1024;
// The only seSparse version open accepts; any other is refused as unsupported.
constexpr uint64_t kSeSparseVersion = 0x0000000200000001;

}  // namespace

Result<CowdHeader> decodeCowdHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    const uint32_t magic = reader.le32();
    CowdHeader out;
    out.version = reader.le32();
    out.flags = reader.le32();
    out.capacitySectors = reader.le32();
    out.grainSectors = reader.le32();
    out.directorySector = reader.le32();
    out.directoryEntries = reader.le32();
    out.freeSector = reader.le32();
    auto name = reader.bytes(1024);
    // ByteReader errors are checked once, after all fields, so a short buffer is reported before
    // the magic is looked at.
    if (!reader.ok()) return corruptError("COWD header: " + reader.error());
    if (magic != kCowdMagic) return corruptError("no \"COWD\" header");
    // A root disk keeps its geometry here instead: binary, starting with a zero byte for any
    // real cylinder count below 2^24; a child keeps its parent's name as text.
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    const bool text = std::all_of(name.begin(), end, [](uint8_t c) { return c >= 0x20; });
    if (text && end - name.begin() >= 1) out.parentFileName.assign(name.begin(), end);
    return out;
}

// Fields sit at fixed offsets up to byte 200; seek skips the bytes between them, which are never
// read.
Result<SeSparseHeader> decodeSeSparseHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    const uint64_t magic = reader.le64();
    SeSparseHeader out;
    out.version = reader.le64();
    out.capacitySectors = reader.le64();
    out.grainSectors = reader.le64();
    out.grainTableSectors = reader.le64();
    out.flags = reader.le64();
    reader.seek(80);
    out.volatileHeaderSector = reader.le64();
    reader.seek(128);
    out.directorySector = reader.le64();
    out.directorySectors = reader.le64();
    out.tablesSector = reader.le64();
    out.tablesSectors = reader.le64();
    reader.seek(192);
    out.grainsSector = reader.le64();
    out.grainsSectors = reader.le64();
    if (!reader.ok()) return corruptError("seSparse header: " + reader.error());
    if (magic != kSeSparseMagic) return corruptError("no seSparse header (0xcafebabe)");
    return out;
}

}  // namespace prendle

// The cached directory and tables are cleared first, so a reopen never serves the previous file's
// tables, even when this open fails partway.
bool VmdkSnapshotExtent::open(const std::string& fileName) {
    directory_.clear();
    {
        std::lock_guard lock(tableMutex_);
        tables_.clear();
        cachedBytes_ = 0;
    }
    if (!openContainer(fileName)) return false;
    // 2048 bytes cover both headers: the COWD name field alone ends at byte 1056. A shorter file
    // gives a shorter span, and the decoders then fail on the reader's error.
    std::array<uint8_t, 2048> head{};
    auto got = container_.readAt(0, head);
    if (!got) return failOpen(got.error());
    std::span<const uint8_t> bytes(head.data(), got.value());
    uint64_t directoryOffset = 0, directoryEntries = 0, capacity = 0;
    size_t entryBytes = 4;
    // The COWD magic picks that format; anything else is tried as seSparse, whose decoder refuses
    // a wrong magic.
    if (bytes.size() >= 4 && le32At(bytes, 0) == kCowdMagic) {
        auto header = decodeCowdHeader(bytes);
        if (!header) return failOpen(header.error());
        cowd_ = header.value();
        seSparse_ = false;
        if (cowd_.grainSectors == 0 || cowd_.grainSectors > kMaxGrainSectors)
            return failOpen(corruptError("COWD: grains of " + std::to_string(cowd_.grainSectors) +
                                         " sectors"));
        grainBytes_ = uint64_t{cowd_.grainSectors} * kSectorBytes;
        entriesPerTable_ = kCowdTableEntries;
        capacity = cowd_.capacitySectors;
        // Widening to 64 bits before multiplying keeps a 32-bit sector number from overflowing.
        directoryOffset = uint64_t{cowd_.directorySector} * kSectorBytes;
        directoryEntries = cowd_.directoryEntries;
    } else {
        auto header = decodeSeSparseHeader(bytes);
        if (!header) return failOpen(corruptError(fileName + ": " + header.error().message));
        se_ = header.value();
        seSparse_ = true;
        if (se_.version != kSeSparseVersion)
            return failOpen(unsupportedError("seSparse version 0x" + std::to_string(se_.version)));
        // Tables are capped at 1024 sectors, so at most 512 KiB; 64-sector tables give 64*512/8 =
        // 4096 entries.
        if (se_.grainSectors == 0 || se_.grainSectors > kMaxGrainSectors ||
            se_.grainTableSectors == 0 || se_.grainTableSectors > 1024)
            return failOpen(corruptError("seSparse: grains of " + std::to_string(se_.grainSectors) +
                                         " sectors, tables of " +
                                         std::to_string(se_.grainTableSectors)));
        // The volatile header records a journal not yet replayed; its writes are not seen.
        std::array<uint8_t, 32> volatileHeader{};
        // A volatile header placed past the end of the file is skipped without a warning. The
        // warning needs the low 32 bits of the magic and a nonzero 32-bit word at byte 24.
        auto vol = checkedMul(se_.volatileHeaderSector, kSectorBytes);
        if (vol && *vol < containerLength) {
            auto v = container_.readAt(*vol, volatileHeader);
            if (v && v.value() == volatileHeader.size() &&
                le32At(volatileHeader, 0) == (kSeSparseVolatileMagic & 0xFFFFFFFF) &&
                le32At(volatileHeader, 24) != 0)
                addReadWarning("seSparse " + fileName +
                               ": its journal was not replayed; the latest writes are not shown");
        }
        // No overflow check is needed here, since grainSectors was bounded above.
        grainBytes_ = se_.grainSectors * kSectorBytes;
        entriesPerTable_ = se_.grainTableSectors * kSectorBytes / 8;
        capacity = se_.capacitySectors;
        auto offset = checkedMul(se_.directorySector, kSectorBytes);
        auto size = checkedMul(se_.directorySectors, kSectorBytes);
        if (!offset || !size) return failOpen(corruptError("seSparse: the grain directory overflows"));
        directoryOffset = *offset;
        // Entries are 8 bytes, so integer division drops any partial entry at the end.
        directoryEntries = *size / 8;
        entryBytes = 8;
    }
    auto capacityBytes = checkedMul(capacity, kSectorBytes);
    if (!capacityBytes) return failOpen(corruptError("VMDK snapshot extent: the capacity overflows"));
    // Directory entries the capacity needs. For example, 1 GiB with 64 KiB grains is 16384 grains;
    // with 4096-entry tables that makes 4 entries.
    const uint64_t needed = divideRoundingUp(divideRoundingUp(*capacityBytes, grainBytes_),
                                             entriesPerTable_);
    // The recorded count is checked before trimming, so a huge count is refused even when the
    // capacity needs fewer entries.
    if (directoryEntries > kMaxDirectoryEntries)
        return failOpen(corruptError("VMDK snapshot extent: a grain directory of " +
                                     std::to_string(directoryEntries) + " entries"));
    // Entries beyond what the capacity needs are never read.
    directoryEntries = std::min(directoryEntries, needed);
    // Comparing against the remaining length keeps offset plus size from overflowing.
    if (directoryOffset > containerLength ||
        directoryEntries * entryBytes > containerLength - directoryOffset)
        return failOpen(corruptError("VMDK snapshot extent " + fileName +
                                     ": the grain directory lies past the end of the file"),
                        "The snapshot extent's grain directory is cut off");
    std::vector<uint8_t> raw(directoryEntries * entryBytes);
    auto read = container_.readAt(directoryOffset, raw);
    if (!read) return failOpen(read.error());
    if (read.value() < raw.size())
        return failOpen(corruptError("VMDK snapshot extent: the grain directory is cut off"));
    directory_.resize(directoryEntries);
    ByteReader reader(raw);
    for (auto& entry : directory_) entry = entryBytes == 8 ? reader.le64() : reader.le32();
    {
        std::lock_guard lock(tableMutex_);
        // table() indexes tables_ without a bounds check, so callers must keep the index below
        // directory_.size(), as grainAt does.
        tables_.assign(directory_.size(), nullptr);
    }
    setMappedBytes(*capacityBytes);
    setTotalSectors(capacity);
    return true;
}

// The lock is released during the read, so two threads may read the same table; the later store
// takes the slot, and both results hold the same entries.
Result<std::shared_ptr<const std::vector<uint64_t>>> VmdkSnapshotExtent::table(
    uint64_t index) const {
    {
        std::lock_guard lock(tableMutex_);
        if (tables_[index]) return tables_[index];
    }
    const uint64_t entry = directory_[index];
    uint64_t offset = 0;
    const size_t entryBytes = seSparse_ ? 8 : 4;
    if (seSparse_) {
        // The top 32 bits mark an allocated table (0x10000000); the low ones number it.
        if ((entry >> 32) != 0x10000000)
            return corruptError("seSparse grain directory entry " + std::to_string(index) +
                                " is 0x" + std::to_string(entry) + ", neither empty nor a table");
        // For example, table number 3 with 64-sector tables and tablesSector 2048 gives sector
        // 2240, which is byte 1146880.
        auto at = checkedMul(entry & 0xFFFFFFFF, se_.grainTableSectors);
        auto sector = at ? checkedAdd(*at, se_.tablesSector) : std::nullopt;
        auto bytes = sector ? checkedMul(*sector, kSectorBytes) : std::nullopt;
        if (!bytes) return corruptError("seSparse grain table " + std::to_string(index) + " overflows");
        offset = *bytes;
    } else {
        // COWD entries are 32-bit sector numbers, so this product cannot overflow.
        offset = entry * kSectorBytes;
    }
    std::vector<uint8_t> raw(entriesPerTable_ * entryBytes);
    auto got = container_.readAt(offset, raw);
    if (!got) return got.error();
    if (got.value() < raw.size())
        return corruptError("grain table " + std::to_string(index) + " at byte " +
                            std::to_string(offset) + " lies past the end of the " +
                            std::to_string(containerLength) + "-byte file " + fileName());
    auto entries = std::make_shared<std::vector<uint64_t>>(entriesPerTable_);
    ByteReader reader(raw);
    for (auto& e : *entries) e = entryBytes == 8 ? reader.le64() : reader.le32();
    std::lock_guard lock(tableMutex_);
    // Readers that still hold a dropped table's shared_ptr keep their copy alive.
    if (cachedBytes_ + raw.size() > kMaxCachedTableBytes) {
        for (auto& cached : tables_) cached.reset();
        cachedBytes_ = 0;
    }
    tables_[index] = entries;
    cachedBytes_ += raw.size();
    return std::shared_ptr<const std::vector<uint64_t>>(entries);
}

// Yields the grain's kind and, for a stored grain, its byte offset in the file. A grain past the
// directory, or one whose entry is zero, counts as unallocated without any table being read.
Result<std::pair<VmdkSnapshotExtent::Grain, uint64_t>> VmdkSnapshotExtent::grainAt(
    uint64_t grain) const {
    // For example, with 4096 entries per table, grain 10000 lies in table 2, slot 1808.
    const uint64_t index = grain / entriesPerTable_;
    if (index >= directory_.size() || directory_[index] == 0)
        return std::pair{Grain::Unallocated, uint64_t{0}};
    auto loaded = table(index);
    if (!loaded) return loaded.error();
    const uint64_t entry = (*loaded.value())[grain % entriesPerTable_];
    if (!seSparse_) {
        if (entry == 0) return std::pair{Grain::Unallocated, uint64_t{0}};
        return std::pair{Grain::Stored, entry * kSectorBytes};
    }
    // The top 4 bits of an seSparse entry give its type.
    switch (entry >> 60) {
        case 0:
            return std::pair{Grain::Unallocated, uint64_t{0}};
        case 1:  // unmapped by the guest
        case 2:  // zero grain
            return std::pair{Grain::Zero, uint64_t{0}};
        case 3: {
            // A 60-bit grain number, its top 12 bits stored above the low 48.
            const uint64_t number = ((entry & 0x0FFF000000000000) >> 48) |
                                    ((entry & 0x0000FFFFFFFFFFFF) << 12);
            auto sector = checkedMul(number, se_.grainSectors);
            auto at = sector ? checkedAdd(*sector, se_.grainsSector) : std::nullopt;
            auto bytes = at ? checkedMul(*at, kSectorBytes) : std::nullopt;
            if (!bytes) return corruptError("seSparse grain " + std::to_string(grain) + " overflows");
            return std::pair{Grain::Stored, *bytes};
        }
        default:
            return corruptError("seSparse grain table entry of grain " + std::to_string(grain) +
                                " has the unknown type " + std::to_string(entry >> 60));
    }
}

Result<StoredRun> VmdkSnapshotExtent::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    // For example, with 64 KiB grains, position 70000 lies in grain 1 at offset 4464 within it, so
    // the run starts out 61072 bytes long.
    const uint64_t grain = diskPosition / grainBytes_;
    const uint64_t within = diskPosition % grainBytes_;
    auto first = grainAt(grain);
    if (!first) return first.error();
    const auto [kind, offset] = first.value();
    uint64_t length = grainBytes_ - within;
    // Neighbours of the same kind (and, stored, following on in the file) join the run.
    for (uint64_t next = grain + 1; length < maxLength && next * grainBytes_ < mappedBytes();
         ++next) {
        auto more = grainAt(next);
        // An error on a later grain only ends the run here; the run of the first grain is still
        // returned.
        if (!more || more.value().first != kind) break;
        // Stored grains join only when they follow on in the file: the next grain's offset must
        // equal offset plus its distance in grains times grainBytes_.
        if (kind == Grain::Stored && more.value().second != offset + (next - grain) * grainBytes_)
            break;
        length += grainBytes_;
    }
    length = std::min(length, maxLength);
    // Zero grains read as zeros and hide whatever lies in the layer below.
    if (kind == Grain::Zero) return StoredRun{false, 0, length};
    if (kind == Grain::Unallocated)
        return holeSource_ ? StoredRun{false, 0, length, true} : StoredRun{false, 0, length};
    return StoredRun{true, offset + within, length};
}

// The run is not used; the position is shifted by holeOffset_. For example, with 1000 bytes
// available below, position 900 and 200 bytes wanted, 100 bytes are read and the last 100 are
// zeroed.
bool VmdkSnapshotExtent::readDecoded(const StoredRun&, uint64_t diskPosition,
                                     std::span<uint8_t> out) const {
    const uint64_t position = holeOffset_ + diskPosition;
    const uint64_t available = holeSource_ ? holeSource_->mappedBytes() : 0;
    const size_t inside = position < available
                              ? static_cast<size_t>(std::min<uint64_t>(out.size(), available - position))
                              : 0;
    std::memset(out.data() + inside, 0, out.size() - inside);
    if (inside == 0 || holeSource_->readDiskAt(position, out.first(inside))) return true;
    // The lower layer's error is folded into this layer's own record.
    recordError(corruptError("parent " + holeSource_->fileName() + ": " + holeSource_->lastError()));
    return false;
}

ContainerInfo VmdkSnapshotExtent::info() const {
    ContainerInfo out;
    out.kind = seSparse_ ? "VMDK (seSparse extent)" : "VMDK (vmfsSparse/COWD extent)";
    out.virtualBytes = mappedBytes();
    out.blockBytes = grainBytes_;
    // The guard keeps an unopened extent from dividing by zero.
    out.blockCount = grainBytes_ ? divideRoundingUp(mappedBytes(), grainBytes_) : 0;
    // Only a COWD child shows a parent line.
    if (!seSparse_ && !cowd_.parentFileName.empty())
        out.details.emplace_back("parent", cowd_.parentFileName);
    return out;
}
