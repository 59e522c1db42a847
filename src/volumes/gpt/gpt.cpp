/*
 * Reads a GUID partition table from a byte source and turns its entries into volume rows.
 * headerSectorBytes picks the logical sector size that multiplies every LBA. decodeHeader takes
 * the entry array's position, count and size from the header in the second sector. decode reads a
 * bounded entry array, keeps the entries that lie on the disk, then reads each kept partition's
 * first bytes so the boot sector and superblock recognisers can name its file system. probe only
 * checks the header's signature, array position and entry size. Each volume goes to the optional
 * met callback, and each listed one to the rows.
 */
#include "volumes/gpt/gpt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/utf16.h"

namespace prendle::gpt {

namespace {

// Divides byte and sector counts into whole MiB (2^20 bytes) for the size texts.
constexpr uint64_t kMegabyte = 1048576;
// Entries read when the header gives no usable count, as the table of a plain disk holds.
constexpr uint32_t kDefaultGptEntries = 80;
// Header counts above this are not trusted and fall back to kDefaultGptEntries.
constexpr uint32_t kMaxGptEntries = 4096;
// Caps the array read whatever count times size gives: 4096 entries of 4096 bytes would ask for 16
// MiB and are cut to 1 MiB, so entries past that point are never seen.
constexpr uint64_t kMaxGptArrayBytes = 1048576;

// True only when all 8 bytes at offset read and equal the GPT signature; a failed read gives
// false.
bool signedAt(const ByteSource& source, uint64_t offset) {
    std::array<uint8_t, 8> signature{};
    return source.readAt(offset, signature).ok() &&
           std::memcmp(signature.data(), "EFI PART", 8) == 0;
}

// The logical sector the header lies in: the source's own, else 4096 where only that finds it.
uint32_t headerSectorBytes(const ByteSource& source) {
    // Any reported sector size other than 4096 counts as 512. A 4096 source returns at once. A 512
    // source keeps 512 when the signature is at byte 512, switches to 4096 when it is only at byte
    // 4096, and stays 512 when neither holds it.
    const uint32_t own = source.sectorBytes() == 4096 ? 4096 : 512;
    if (own != 512 || signedAt(source, 512)) return own;
    return signedAt(source, 4096) ? 4096 : 512;
}

// The header's fields from offset 72: entry array LBA, entry count, entry size.
struct GptHeader {
    // Set only when the sector starts with the signature; the other fields are decoded either way.
    bool signedHeader = false;
    uint64_t entriesLba = 0;
    uint32_t entryCount = 0;
    uint32_t entryBytes = 0;
};

// The fields are read at fixed offsets even from an unsigned sector, so callers must check
// signedHeader before they rely on them.
GptHeader decodeHeader(std::span<const uint8_t> sector) {
    ByteReader reader(sector);
    GptHeader header;
    header.signedHeader = sector.size() >= 8 && std::memcmp(sector.data(), "EFI PART", 8) == 0;
    reader.seek(72);
    header.entriesLba = reader.le64();
    header.entryCount = reader.le32();
    header.entryBytes = reader.le32();
    return header;
}

struct GptEntry {
    std::array<uint8_t, 16> typeGuid{};
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
    std::string name;
    int number = 0;  // from 1, in the array
};

// Type GUID at 0, first LBA at 32, last LBA at 40, UTF-16 name of 36 units at 56.
GptEntry decodeEntry(std::span<const uint8_t> bytes) {
    // Callers pass exactly the first 128 bytes of each slot, so any bytes a larger entry size adds
    // are never looked at.
    ByteReader reader(bytes);
    GptEntry entry;
    auto guid = reader.bytes(16);
    // The GUID is copied only when all 16 bytes came back; otherwise it stays zeroed, and the
    // decode loop passes over such a slot.
    if (!guid.empty()) std::memcpy(entry.typeGuid.data(), guid.data(), 16);
    reader.seek(32);
    entry.firstLba = reader.le64();
    entry.lastLba = reader.le64();
    reader.seek(56);
    // 72 bytes hold the name's 36 UTF-16 units.
    entry.name = utf16LeToUtf8(reader.bytes(72));
    return entry;
}

// Maps the identified kind to the listed file system name: exFAT is listed as "FAT64", and
// FatUnknown or any other kind gives "UNKNOWN".
const char* fatName(BootKind kind) {
    switch (kind) {
        case BootKind::Fat32:
            return "FAT32";
        case BootKind::Fat16:
            return "FAT16";
        case BootKind::Fat12:
            return "FAT12";
        case BootKind::ExFat:
            return "FAT64";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

// Stricter than decode: it needs the signature, an array at LBA 2 or later, and an entry size that
// is a whole multiple of 128. It sets no upper bound on the entry size.
bool probe(const ByteSource& source) {
    const uint32_t unit = headerSectorBytes(source);
    std::array<uint8_t, 512> sector{};
    if (!source.readAt(unit, sector)) return false;
    const GptHeader header = decodeHeader(sector);
    return header.signedHeader && header.entriesLba >= 2 && header.entryBytes >= 128 &&
           header.entryBytes % 128 == 0;
}

Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress) {
    // Uses the same unit as probe, so decode reads the header that probe accepted.
    const uint32_t unit = headerSectorBytes(*source);
    std::array<uint8_t, 512> sector{};
    // The box alone decides: an unsigned or unreadable header is read as it is.
    (void)source->readAt(unit, sector);
    // A failed read leaves the sector zeroed, so an unreadable header decodes to an unsigned one.
    const GptHeader header = decodeHeader(sector);

    VolumeSystemResult out;
    // The header's count and size, each bounded before their product sizes the read.
    const uint32_t entryBytes =
        header.entryBytes >= 128 && header.entryBytes <= 4096 && header.entryBytes % 128 == 0
            ? header.entryBytes
            : 128;
    // An unsigned header, or a count of 0 or above kMaxGptEntries, reads the default 80 slots.
    const uint32_t count =
        header.signedHeader && header.entryCount > 0 && header.entryCount <= kMaxGptEntries
            ? header.entryCount
            : kDefaultGptEntries;
    // 128 entries of 128 bytes give 16384 bytes; 4096 entries of 256 bytes give exactly the 1 MiB
    // cap.
    const uint64_t arrayBytes = std::min<uint64_t>(uint64_t{count} * entryBytes, kMaxGptArrayBytes);
    // Array byte offset = LBA × unit, e.g. LBA 2 × 512 = 1024. A product that overflows 64 bits is
    // a corrupt-table error.
    auto arrayOffset = checkedMul(header.entriesLba, unit);
    if (!arrayOffset)
        return corruptError("GPT entries at LBA " + std::to_string(header.entriesLba) +
                            " lie past any disk");
    std::vector<uint8_t> array(arrayBytes);
    // A failed read keeps the source's error kind and puts the array's LBA before its message.
    if (Status read = source->readAt(*arrayOffset, array); !read)
        return Error{read.error().kind, "GPT entries at LBA " + std::to_string(header.entriesLba) +
                                            ": " + read.error().message};

    // Disk length in whole logical sectors; a partial trailing sector is dropped.
    const uint64_t diskSectors = source->size() / unit;
    std::vector<GptEntry> taken;
    int number = 0;
    // Steps at the header's entry stride and decodes 128 bytes from each slot. Stops at the end of
    // the array or once kMaxGptVolumes entries are kept.
    for (uint64_t offset = 0; offset + 128 <= array.size() && taken.size() < kMaxGptVolumes;
         offset += entryBytes) {
        GptEntry entry = decodeEntry(std::span(array).subspan(offset, 128));
        // Numbers count every slot, skipped ones included, so a partition keeps its array position
        // as its number.
        entry.number = ++number;
        const bool unused = std::all_of(entry.typeGuid.begin(), entry.typeGuid.end(),
                                        [](uint8_t b) { return b == 0; });
        // An entry is skipped when any of its type GUID's first four bytes equals 0x30.
        const bool marked = std::any_of(entry.typeGuid.begin(), entry.typeGuid.begin() + 4,
                                        [](uint8_t b) { return b == 0x30; });
        // Unused slots between used ones are passed over, not taken as the end.
        if (unused || marked || entry.firstLba <= 2) continue;
        // An entry that starts past the disk's last sector, or ends before it starts, is warned
        // about and dropped. One that starts inside the disk and runs past its end is kept and cut
        // later.
        if (entry.firstLba >= diskSectors || entry.lastLba < entry.firstLba) {
            out.warnings.push_back("GPT partition " + std::to_string(entry.number) +
                                   " lies outside " + source->describe() + ": LBA " +
                                   std::to_string(entry.firstLba) + " to " +
                                   std::to_string(entry.lastLba));
            continue;
        }
        taken.push_back(std::move(entry));
    }

    // Default rules: no "NTFS" OEM name is required, and 128 sectors per FAT is not taken as
    // FAT16.
    const BootSectorRules rules{};
    uint64_t volumeNumber = 0;
    for (const GptEntry& entry : taken) {
        // Entries with exactly this name get no row, no report and no volume number.
        if (entry.name == "Microsoft reserved partition") continue;
        // firstLba lies inside the disk, so these products fit.
        const uint64_t startByte = entry.firstLba * unit;
        // Entry length clamped to the disk. An entry at 2048–10239 (8192 sectors) on a 6144-sector
        // disk gives 6144 − 2048 = 4096.
        const uint64_t sectors =
            std::min(entry.lastLba - entry.firstLba + 1, diskSectors - entry.firstLba);
        std::array<uint8_t, 512> boot{};
        // A partition whose first sector cannot be read gets no row at all.
        if (!source->readAt(startByte, boot)) continue;
        const BootSectorId id = identifyBootSector(boot, rules);
        // Boot-sector volumes are sized from their own boot sector, not from the entry's extent.
        const uint64_t megabytes = id.sizeBytes / kMegabyte;
        VolumeInfo volume;
        volume.system = "gpt";
        // startSector is always counted in 512-byte units: on a 4096 disk, LBA 256 is byte
        // 1048576, which gives 2048.
        volume.startSector = startByte / 512;
        const std::string name =
            partitionName(*source, "GPT partition " + std::to_string(entry.number));
        // The entry's own extent, cut to the disk (with a warning) where it runs past.
        giveRowSource(volume, source, startByte,
                      checkedMul(entry.lastLba - entry.firstLba + 1, unit).value_or(UINT64_MAX),
                      unit, name);
        // met sees every identified volume with its listed flag; only listed volumes become rows.
        auto report = [&](bool listed) {
            if (options.met) options.met({volume, listed, id.kind});
            if (listed) out.rows.push_back(volume);
        };
        switch (id.kind) {
            case BootKind::Ntfs: {
                // An NTFS volume too small to list still takes a number.
                volume.indexText = std::to_string(volumeNumber++);
                volume.fsName = "NTFS";
                volume.sizeText = sizeTextThreeSpaces(megabytes);
                volume.sizeBytes = id.sizeBytes;
                volume.kind = kindOfListedName(volume.fsName);
                // Listed only when the boot sector gives at least 1 MiB.
                report(megabytes > 0);
                // When progress asks to stop, the rows gathered so far are returned with stopped
                // set.
                if (!progress.checkpoint()) {
                    out.stopped = true;
                    return out;
                }
                continue;
            }
            case BootKind::Fat32:
            case BootKind::Fat16:
            case BootKind::Fat12:
            case BootKind::FatUnknown:
            case BootKind::ExFat: {
                volume.fsName = fatName(id.kind);
                volume.sizeText = sizeTextTwoSpaces(megabytes);
                volume.sizeBytes = id.sizeBytes;
                // FatUnknown rows keep the Unknown kind, so later gatherers that look only at
                // unnamed rows, such as the LVM2 search, still probe them.
                volume.kind = id.kind == BootKind::FatUnknown ? FileSystemKind::Unknown
                                                              : kindOfListedName(volume.fsName);
                // Unlike NTFS, a FAT or exFAT volume under 1 MiB takes no volume number.
                if (megabytes > 0) volume.indexText = std::to_string(volumeNumber++);
                report(megabytes > 0);
                if (!progress.checkpoint()) {
                    out.stopped = true;
                    return out;
                }
                continue;
            }
            default:
                break;
        }
        // No boot sector: an XFS superblock at the start, an HFS+ header or an ext
        // superblock 1024 bytes in, or the partition's own name.
        std::array<uint8_t, 512> third{};
        // Holds bytes 1024–1535 of the partition, where the ext superblock and the HFS+ header
        // lie.
        const bool thirdRead = source->readAt(startByte + 1024, third).ok();
        const BootSectorId ext = thirdRead ? identifyExtSuperblock(third) : BootSectorId{};
        volume.indexText = std::to_string(volumeNumber++);
        // Sized from the clamped sector count, so it never runs past the disk.
        volume.sizeBytes = sectors * unit;
        // Sizes as the table gives them, whole MiB of its sectors, whatever lies on the disk.
        const uint64_t sectorsPerMegabyte = kMegabyte / unit;
        // One less than the entry's sector count.
        const uint64_t span = entry.lastLba - entry.firstLba;
        if (identifyXfsSuperblock(boot).kind == BootKind::Xfs) {
            volume.fsName = "XFS";
            // Whole MiB of span + 1 sectors: with 512-byte sectors, entry 2048–206847 has span
            // 204799; 204799 / 2048 = 99, remainder 2047 + 1 = 2048, which adds 1, giving 100.
            volume.sizeText = sizeTextThreeSpaces(
                span / sectorsPerMegabyte + (span % sectorsPerMegabyte + 1) / sectorsPerMegabyte);
        } else if (std::array<uint8_t, 512> btrfs{};
                   source->readAt(startByte + 0x10000, btrfs).ok() &&
                   identifyBtrfsSuperblock(btrfs).kind == BootKind::Btrfs) {
            // Checked only after XFS fails; the Btrfs superblock is read 64 KiB into the
            // partition.
            volume.fsName = "Btrfs";
            volume.sizeText = sizeTextThreeSpaces(
                span / sectorsPerMegabyte + (span % sectorsPerMegabyte + 1) / sectorsPerMegabyte);
        } else if (ext.kind == BootKind::Ext) {
            volume.fsName = "extX";
            volume.sizeText = sizeTextThreeSpaces(
                span / sectorsPerMegabyte + (span % sectorsPerMegabyte + 1) / sectorsPerMegabyte);
        } else {
            // Without a recognised file system the row takes the entry's own name. Its size is the
            // plain span / sectorsPerMegabyte, so span 204799 gives 99.
            const bool hfs = thirdRead && identifyHfsPlusHeader(third).kind == BootKind::HfsPlus;
            volume.fsName = hfs ? "HFS+" : entry.name;
            volume.sizeText = std::to_string(span / sectorsPerMegabyte);
        }
        volume.kind = kindOfListedName(volume.fsName);
        // These rows are always listed and reported with BootKind::None, even when a superblock
        // named them.
        if (options.met) options.met({volume, true, BootKind::None});
        out.rows.push_back(std::move(volume));
    }
    return out;
}

}  // namespace prendle::gpt
