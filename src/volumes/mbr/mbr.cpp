/*
 * Lists the volumes of an MBR partition table. probe decides whether sector 0 of a source holds a
 * table that fits inside it, and decode lists the primary entries, then walks the extended boot
 * record chain. Both read slots with decodeEntry. decode passes each non-extended entry to a
 * Decoder, whose addVolume names the file system from the type byte, sometimes reading the
 * volume's first sectors. It reports each row through options.met and appends it to the result.
 * The volumeNumber field numbers rows in the order they are added, across primary and logical
 * entries.
 */
#include "volumes/mbr/mbr.h"

#include <array>
#include <cstring>
#include <set>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::mbr {

namespace {

// Used to turn a byte size into whole mebibytes for the size text; the division truncates.
constexpr uint64_t kMegabyte = 1048576;

// A 16-byte entry at 446 + 16 × index: boot flag at 0, type at 4, first LBA at 8, count at 12.
struct MbrEntry {
    uint8_t bootFlag = 0;
    uint8_t type = 0;
    uint32_t firstLba = 0;
    uint32_t sectorCount = 0;
};

MbrEntry decodeEntry(std::span<const uint8_t> sector, int index) {
    ByteReader reader(sector);
    MbrEntry entry;
    reader.seek(446 + 16 * static_cast<size_t>(index));
    entry.bootFlag = reader.u8();
    reader.skip(3);
    entry.type = reader.u8();
    reader.skip(3);
    entry.firstLba = reader.le32();
    entry.sectorCount = reader.le32();
    return entry;
}

// Only these two type bytes link to a further boot record. Every other non-zero type is listed as
// a volume.
bool isExtended(uint8_t type) {
    return type == 0x05 || type == 0x0F;
}

// Checks a jump opcode, then the first four letters of the OEM name at offset 3.
bool isExFatBootSector(std::span<const uint8_t> s) {
    return s.size() >= 7 && s[0] == 0xEB && (s[1] == 0x3C || s[1] == 0x58 || s[1] == 0x76) &&
           std::memcmp(s.data() + 3, "EXFA", 4) == 0;
}

// Holds references to the caller's source and options, so it must not outlive decode's arguments.
// out collects rows and warnings across every addVolume call.
struct Decoder {
    const SourcePtr& source;
    const VolumeSystemOptions& options;
    uint32_t sectorBytes;
    VolumeSystemResult out;
    uint64_t volumeNumber = 0;

    void addVolume(const MbrEntry& entry, uint64_t startLba, bool logical, int slot);
};

void Decoder::addVolume(const MbrEntry& entry, uint64_t startLba, bool logical, int slot) {
    VolumeInfo volume;
    volume.system = "mbr";
    volume.mbrType = entry.type;
    volume.logical = logical;
    // An overflowing start becomes UINT64_MAX instead of wrapping. startSector is always in
    // 512-byte units: with 4096-byte sectors and LBA 256, startByte is 1048576 and startSector is
    // 2048.
    const uint64_t startByte = checkedMul(startLba, sectorBytes).value_or(UINT64_MAX);
    volume.startSector = startByte / 512;
    // Both factors are at most 32 bits, so the 64-bit product cannot overflow.
    volume.sizeBytes = uint64_t{entry.sectorCount} * sectorBytes;
    volume.sizeText = sizeTextThreeSpaces(volume.sizeBytes / kMegabyte);
    BootKind boot = BootKind::None;
    switch (entry.type) {
        case 0x01:
            volume.fsName = "FAT12";
            break;
        case 0x04:
        case 0x06:
        case 0x0E:
            volume.fsName = "FAT16";
            break;
        case 0x07: {
            std::array<uint8_t, 512> bootSector{};
            // If the boot sector cannot be read, type 0x07 falls back to NTFS.
            const bool read = source->readAt(startByte, bootSector).ok();
            if (read && isExFatBootSector(bootSector)) {
                volume.fsName = "FAT64";
                boot = BootKind::ExFat;
            } else {
                volume.fsName = "NTFS";
            }
            break;
        }
        case 0x0B:
        case 0x0C:
            volume.fsName = "FAT32";
            break;
        case 0x42:
            // Dynamic-disk NTFS is recognised only in the MBR itself.
            volume.fsName = logical ? "Unknown" : "NTFS";
            break;
        case 0x83: {
            // Linux's type: ext unless the volume starts with an XFS superblock or holds
            // a Btrfs one at 64 KiB.
            std::array<uint8_t, 512> first{};
            const bool read = source->readAt(startByte, first).ok();
            std::array<uint8_t, 512> btrfs{};
            const bool btrfsRead = source->readAt(startByte + 0x10000, btrfs).ok();
            volume.fsName = read && identifyXfsSuperblock(first).kind == BootKind::Xfs ? "XFS"
                            : btrfsRead && identifyBtrfsSuperblock(btrfs).kind == BootKind::Btrfs
                                ? "Btrfs"
                                : "extX";
            break;
        }
        default:
            volume.fsName = "Unknown";
            break;
    }
    volume.indexText = std::to_string(volumeNumber++);
    volume.kind = kindOfListedName(volume.fsName);
    // Linux's numbering: the four primary slots, then the logical volumes from 5.
    const std::string name = partitionName(*source, "MBR partition " + std::to_string(slot));
    // An entry without a size is read as far as the table's own disk goes.
    giveRowSource(volume, source, startByte,
                  entry.sectorCount == 0 ? std::nullopt : std::optional(volume.sizeBytes),
                  sectorBytes, name);
    if (options.met) options.met({volume, true, boot});
    out.rows.push_back(std::move(volume));
}

}  // namespace

bool probe(const ByteSource& source) {
    std::array<uint8_t, 512> sector{};
    // Sector 0 must be readable and end with the 0x55AA mark. A file system boot sector carries
    // the same mark, so one that identifies as such is not taken as a table.
    if (!source.readAt(0, sector)) return false;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
    if (identifyBootSector(sector, BootSectorRules{}).kind != BootKind::None) return false;
    const uint64_t sectors = source.size() / source.sectorBytes();
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry entry = decodeEntry(sector, i);
        if (entry.bootFlag != 0 && entry.bootFlag != 0x80) return false;
        if (entry.type == 0) continue;
        // The sum is taken in 64 bits, so firstLba plus sectorCount cannot wrap. The table must
        // end within the source's sector count.
        const uint64_t end = uint64_t{entry.firstLba} + entry.sectorCount;
        if (entry.firstLba == 0 || entry.sectorCount == 0 || end > sectors) return false;
        for (const auto& [first, last] : used)
            if (entry.firstLba < last && first < end) return false;
        used.emplace_back(entry.firstLba, end);
    }
    // A table with no used entry is not taken as an MBR.
    return !used.empty();
}

Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress&) {
    std::array<uint8_t, 512> table{};
    if (Status read = source->readAt(0, table); !read)
        return Error{read.error().kind, "MBR: " + read.error().message};
    Decoder decoder{source, options, source->sectorBytes(), {}};

    // Every used primary entry is listed, also those after an empty or extended one.
    bool hasExtended = false;
    uint64_t extendedBase = 0;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry entry = decodeEntry(table, i);
        if (entry.type == 0) continue;
        if (isExtended(entry.type)) {
            // Only the first extended entry sets the chain's base; later extended entries in the
            // MBR are skipped.
            if (!hasExtended) extendedBase = entry.firstLba;
            hasExtended = true;
            continue;
        }
        // Slot numbers follow the table position, 1 to 4, even when earlier slots are empty or
        // extended.
        decoder.addVolume(entry, entry.firstLba, false, i + 1);
    }
    if (!hasExtended) return std::move(decoder.out);

    // The chain of extended boot records, each linked from the one before; a record seen
    // before ends it, as does the 50th.
    std::set<uint64_t> visited;
    // Offsets in the chain are relative to the extended base, and the first record sits at the
    // base itself.
    uint64_t recordOffset = 0;
    int logicalNumber = 5;
    for (size_t k = 0; k < kMaxExtendedBootRecords; ++k) {
        if (!visited.insert(recordOffset).second) {
            decoder.out.warnings.push_back("the extended chain of " + source->describe() +
                                           " returns to a record seen before");
            break;
        }
        std::array<uint8_t, 512> record{};
        const uint64_t recordLba = extendedBase + recordOffset;
        auto recordByte = checkedMul(recordLba, decoder.sectorBytes);
        // An overflowing position or a failed read ends the chain with a warning; the volumes
        // found so far are kept.
        if (!recordByte || !source->readAt(*recordByte, record)) {
            decoder.out.warnings.push_back("the extended boot record at sector " +
                                           std::to_string(recordLba) + " cannot be read");
            break;
        }
        bool linked = false;
        uint64_t nextOffset = 0;
        for (int i = 0; i < 4; ++i) {
            const MbrEntry entry = decodeEntry(record, i);
            if (entry.type == 0) continue;
            if (isExtended(entry.type)) {
                // Like the MBR, only the first extended entry of a record is followed.
                if (!linked) nextOffset = entry.firstLba;
                linked = true;
                continue;
            }
            // A logical entry's LBA is relative to its own record. For a base of 10000, an entry
            // at 63 starts at 10063, and a link at 5000 puts the next record at 15000, whose entry
            // at 63 starts at 15063.
            decoder.addVolume(entry, recordLba + entry.firstLba, true, logicalNumber++);
        }
        if (!linked) break;
        recordOffset = nextOffset;
    }
    return std::move(decoder.out);
}

}  // namespace prendle::mbr
