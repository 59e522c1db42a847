/*
 * Identifies a filesystem from its first sector or superblock and derives its size in bytes.
 * identifyBootSector tries NTFS, then the FAT family, then exFAT, with BootSectorRules switching
 * two of its tests; the other functions each read one superblock kind. Each function returns an
 * empty BootSectorId when its signature does not match, and a matched kind with size 0 when the
 * size fields are out of range. Products go through checkedMul, so an overflowing size also
 * becomes 0.
 */
#include "volumes/boot_sector.h"

#include <cstring>
#include <optional>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle {

namespace {

// Callers check for 512 bytes first. Only the three listed second bytes are accepted after 0xEB.
bool hasJump(std::span<const uint8_t> s) {
    return s[0] == 0xEB && (s[1] == 0x3C || s[1] == 0x58 || s[1] == 0x76);
}

// Only four bytes at offset 3 are compared, so any OEM name sharing those four matches.
bool hasName(std::span<const uint8_t> s, const char* name) {
    return std::memcmp(s.data() + 3, name, 4) == 0;
}

bool isPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The FAT kind a sound BIOS parameter block describes, by its cluster count.
std::optional<BootKind> fatKindFromLayout(std::span<const uint8_t> s) {
    // Fields are read at their fixed offsets; every rejection below yields nullopt rather than an
    // error.
    ByteReader reader(s);
    reader.seek(11);
    const uint16_t bytesPerSector = reader.le16();
    const uint8_t sectorsPerCluster = reader.u8();
    const uint16_t reservedSectors = reader.le16();
    const uint8_t fatCount = reader.u8();
    const uint16_t rootEntries = reader.le16();
    const uint16_t totalSectors16 = reader.le16();
    reader.skip(1);
    const uint16_t sectorsPerFat16 = reader.le16();
    reader.seek(32);
    const uint32_t totalSectors32 = reader.le32();
    const uint32_t sectorsPerFat32 = reader.le32();
    // isPowerOfTwo rejects zero, so a cluster size of 0 fails here, before it is used as a divisor
    // below.
    if (!isPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096 ||
        !isPowerOfTwo(sectorsPerCluster) || reservedSectors == 0 || fatCount == 0 || fatCount > 2)
        return std::nullopt;
    const uint64_t totalSectors = totalSectors16 != 0 ? totalSectors16 : totalSectors32;
    const uint64_t sectorsPerFat = sectorsPerFat16 != 0 ? sectorsPerFat16 : sectorsPerFat32;
    if (totalSectors == 0 || sectorsPerFat == 0) return std::nullopt;
    // Root entries are 32 bytes, rounded up to whole sectors: 512 entries of 512-byte sectors take
    // 32 sectors.
    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint64_t metadata = reservedSectors + uint64_t{fatCount} * sectorsPerFat + rootSectors;
    if (metadata >= totalSectors) return std::nullopt;
    // Example: 20480 sectors, 4 per cluster, 1 reserved, 2 FATs of 16 and 32 root sectors give
    // metadata 65 and (20480-65)/4 = 5103 clusters, which is at least 4085, so Fat16.
    const uint64_t clusters = (totalSectors - metadata) / sectorsPerCluster;
    // An empty 16-bit FAT size means FAT32, whatever the cluster count.
    if (sectorsPerFat16 == 0) return BootKind::Fat32;
    return clusters < 4085 ? BootKind::Fat12 : BootKind::Fat16;
}

}  // namespace

// Sectors under 512 bytes match nothing. Every field is read once, up front, for all the tests
// below.
BootSectorId identifyBootSector(std::span<const uint8_t> sector, const BootSectorRules& rules) {
    if (sector.size() < 512) return {};
    ByteReader reader(sector);
    reader.seek(11);
    const uint16_t bytesPerSector = reader.le16();
    reader.seek(19);
    const uint16_t totalSectors16 = reader.le16();
    reader.seek(22);
    const uint16_t sectorsPerFat = reader.le16();
    reader.seek(32);
    const uint32_t totalSectors32 = reader.le32();
    reader.seek(40);
    const uint64_t ntfsSectors = reader.le64();
    reader.seek(72);
    const uint64_t exfatSectors = reader.le64();

    // NTFS counts its size in its own sectors: 512 bytes, or up to 4096 on 4Kn disks.
    if (sector[0] == 0xEB && sector[1] == 0x52 && isPowerOfTwo(bytesPerSector) &&
        bytesPerSector >= 256 && bytesPerSector <= 4096 &&
        (!rules.requireNtfsOemName || hasName(sector, "NTFS")))
        return {BootKind::Ntfs, checkedMul(ntfsSectors, bytesPerSector).value_or(0)};
    // Every FAT and exFAT variant needs the jump; NTFS was tested first with its own jump byte.
    if (!hasJump(sector)) return {};
    const bool windowsName = hasName(sector, "MSDO");
    const uint64_t totalSectors = totalSectors16 != 0 ? totalSectors16 : totalSectors32;
    const std::optional<BootKind> byLayout = fatKindFromLayout(sector);
    // FAT counts its own sectors: 4096 bytes on a disk of 4096-byte sectors.
    const uint64_t fatSectorBytes = byLayout ? bytesPerSector : 512;
    // Sizes that overflow come back as 0.
    auto fatBytes = [&](uint64_t sectors) {
        return checkedMul(sectors, fatSectorBytes).value_or(0);
    };
    // The order matters: a zero FAT size means FAT32, then the listed FAT sizes force Fat16 even
    // over the layout's answer, then the layout decides. A name match with an unsound layout gives
    // FatUnknown with size 0.
    if (windowsName || byLayout) {
        if (sectorsPerFat == 0 && (windowsName || byLayout == BootKind::Fat32))
            // mkfs.fat puts a small FAT32 volume's count in the 16-bit field.
            return {BootKind::Fat32, fatBytes(totalSectors)};
        if (sectorsPerFat == 200 || sectorsPerFat == 256 ||
            (rules.fat16With128SectorsPerFat && sectorsPerFat == 128))
            return {BootKind::Fat16, fatBytes(totalSectors)};
        if (byLayout) return {*byLayout, fatBytes(totalSectors)};
        return {BootKind::FatUnknown, 0};
    }
    // exFAT is tested only once the FAT paths have not matched.
    if (hasName(sector, "EXFA")) {
        // exFAT's sectors are 2^shift bytes, the shift (9 to 12) at offset 108.
        const uint8_t shift = sector[108];
        // A shift of 12 gives 4096-byte sectors; a shift out of range falls back to 512.
        const uint64_t exfatSectorBytes = shift >= 9 && shift <= 12 ? uint64_t{1} << shift : 512;
        return {BootKind::ExFat, checkedMul(exfatSectors, exfatSectorBytes).value_or(0)};
    }
    return {};
}

BootSectorId identifyHfsPlusHeader(std::span<const uint8_t> sector) {
    // HX is the case-sensitive variant (HFSX); its structures are HFS+'s.
    if (sector.size() < 512 || sector[0] != 'H' || (sector[1] != '+' && sector[1] != 'X') ||
        sector[2] != 0)
        return {};
    // Block size and block count are big-endian 32-bit values at offset 40; their product always
    // fits in 64 bits, so no checked multiply is needed.
    ByteReader reader(sector);
    reader.seek(40);
    const uint32_t blockBytes = reader.be32();
    const uint32_t totalBlocks = reader.be32();
    return {BootKind::HfsPlus, uint64_t{blockBytes} * totalBlocks};
}

// A sector lacking the magic at 56 matches nothing. Size is blocks × 2^(10+log): a log of 2 means
// 4096-byte blocks. Only with the 64-bit feature set is the high word at 0x150 added.
BootSectorId identifyExtSuperblock(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {};
    ByteReader reader(sector);
    reader.seek(4);
    const uint32_t blocksLow = reader.le32();
    reader.seek(24);
    const uint32_t logBlockSize = reader.le32();
    reader.seek(56);
    if (reader.le16() != 0xEF53) return {};
    reader.seek(0x60);
    const uint32_t incompatible = reader.le32();
    reader.seek(0x150);
    const uint32_t blocksHigh = reader.le32();
    // Block sizes run from 1 KiB to 64 KiB; a larger shift is damage.
    if (logBlockSize > 6) return {BootKind::Ext, 0};
    constexpr uint32_t kIncompat64Bit = 0x80;
    uint64_t blocks = blocksLow;
    if ((incompatible & kIncompat64Bit) != 0) blocks |= uint64_t{blocksHigh} << 32;
    return {BootKind::Ext, checkedMul(blocks, uint64_t{1} << (10 + logBlockSize)).value_or(0)};
}

// The magic, block size and block count are big-endian and lie back to back from offset 0.
BootSectorId identifyXfsSuperblock(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {};
    ByteReader reader(sector);
    if (reader.be32() != 0x58465342) return {};
    const uint32_t blockBytes = reader.be32();
    const uint64_t blocks = reader.be64();
    // Block sizes run from 512 bytes to 64 KiB; any other is damage.
    if (blockBytes < 512 || blockBytes > 65536 || (blockBytes & (blockBytes - 1)) != 0)
        return {BootKind::Xfs, 0};
    return {BootKind::Xfs, checkedMul(blocks, blockBytes).value_or(0)};
}

BootSectorId identifyBtrfsSuperblock(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return {};
    ByteReader reader(sector);
    reader.seek(64);
    if (reader.le64() != 0x4D5F53665248425FULL) return {};  // "_BHRfS_M"
    // The 64-bit value at 0x70 is returned as the size as it stands, without scaling or range
    // checks.
    reader.seek(0x70);
    return {BootKind::Btrfs, reader.le64()};
}

}  // namespace prendle
