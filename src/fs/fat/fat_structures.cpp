/*
 * Decodes the FAT on-disk structures. decodeBootSector checks the parameter block and derives the
 * offsets, the width and the cluster count. FatTable reads raw entries at 12, 16 or 32 bits, and
 * followChain walks them through FatTable::inRange and next, cutting any loop. The slot functions
 * turn 32-byte directory slots into short-entry fields, display names, the long-name checksum and
 * the UTF-16 units of long-name pieces. The width and last cluster a FatTable is built with are
 * the kind the decoded boot sector supplies.
 */
#include "fs/fat/fat_structures.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/utf16.h"

namespace prendle::fat_format {

namespace {

// Clearing the lowest set bit leaves zero only for a single bit: 8 & 7 is 0, but 12 & 11 is 8.
// Zero is excluded explicitly because 0 & anything is also 0.
bool isPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Cluster numbers at or above these are reserved, bad or end marks at each width.
uint32_t firstReservedValue(FatWidth width) {
    switch (width) {
        case FatWidth::Fat12:
            return 0xFF7;
        case FatWidth::Fat16:
            return 0xFFF7;
        case FatWidth::Fat32:
            return 0x0FFFFFF7;
    }
    return 0;
}

// Code page 437, the OEM page short names are written in by default, bytes 0x80..0xFF.
constexpr uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// High bytes become one to three UTF-8 bytes through the table. The lower flag touches only ASCII
// A..Z, so code page letters keep the case they were stored in.
void appendShortNameByte(std::string& out, uint8_t byte, bool lower) {
    if (byte >= 0x80) {
        appendUtf8(out, kCodePage437High[byte - 0x80]);
    } else if (byte < 0x20) {
        out += '_';  // control bytes are never part of a valid short name
    } else {
        char c = static_cast<char>(byte);
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
}

}  // namespace

Result<BootSector> decodeBootSector(std::span<const uint8_t> sector) {
    ByteReader reader(sector);
    BootSector boot;
    reader.seek(3);
    auto oem = reader.bytes(8);
    boot.oemText.assign(oem.begin(), oem.end());
    reader.seek(11);
    boot.bytesPerSector = reader.le16();
    boot.sectorsPerCluster = reader.u8();
    boot.reservedSectors = reader.le16();
    boot.fatCount = reader.u8();
    boot.rootEntryCount = reader.le16();
    const uint32_t totalSectors16 = reader.le16();
    reader.skip(1);  // media descriptor
    const uint32_t sectorsPerFat16 = reader.le16();
    reader.seek(32);
    const uint32_t totalSectors32 = reader.le32();
    const uint32_t sectorsPerFat32 = reader.le32();
    reader.seek(44);
    boot.rootCluster = reader.le32();
    // All the reads above are checked once here. A failed read is reported as corrupt, for example
    // a sector shorter than the 48 bytes the root-cluster field ends at.
    if (!reader.ok()) return corruptError("FAT boot sector: " + reader.error());

    const auto fail = [](const std::string& what) {
        return corruptError("FAT boot sector: " + what);
    };
    if (boot.bytesPerSector < 512 || boot.bytesPerSector > 4096 ||
        !isPowerOfTwo(boot.bytesPerSector))
        return fail("bytes per sector " + std::to_string(boot.bytesPerSector) +
                    ", not a power of two in 512..4096");
    // The field is a single byte, so passing the power-of-two test already confines it to 1..128.
    if (!isPowerOfTwo(boot.sectorsPerCluster))
        return fail("sectors per cluster " + std::to_string(boot.sectorsPerCluster) +
                    ", not a power of two in 1..128");
    if (boot.reservedSectors == 0) return fail("no reserved sectors");
    if (boot.fatCount == 0) return fail("no FAT copies");
    // The 16-bit count wins whenever it is non-zero; the 32-bit field is read only when it is 0.
    boot.totalSectors = totalSectors16 != 0 ? totalSectors16 : totalSectors32;
    if (boot.totalSectors == 0) return fail("total sectors 0");

    // FAT32 is chosen by the zero 16-bit FAT size alone, not by the cluster count.
    const bool fat32 = sectorsPerFat16 == 0;
    boot.sectorsPerFat = fat32 ? sectorsPerFat32 : sectorsPerFat16;
    if (boot.sectorsPerFat == 0) return fail("sectors per FAT 0");
    if (fat32) {
        if (boot.rootCluster < 2) return fail("root cluster " + std::to_string(boot.rootCluster));
        // Zeroing the count gives rootBytes 0, so for FAT32 the data area starts directly after
        // the FAT copies.
        boot.rootEntryCount = 0;
    } else if (boot.rootEntryCount == 0) {
        return fail("root entry count 0");
    }

    // Every factor is at most 32 bits, so these products fit in 64.
    const uint64_t sectorBytes = boot.bytesPerSector;
    boot.clusterBytes = uint64_t{boot.sectorsPerCluster} * sectorBytes;
    boot.fatOffset = uint64_t{boot.reservedSectors} * sectorBytes;
    boot.fatBytes = uint64_t{boot.sectorsPerFat} * sectorBytes;
    const uint64_t fatSectors = uint64_t{boot.fatCount} * boot.sectorsPerFat;
    const uint64_t rootBytes = uint64_t{boot.rootEntryCount} * kSlotBytes;
    // Rounded up to whole sectors: 512 entries at 512-byte sectors give 16384 bytes, which is 32
    // sectors, and 10 entries give 320 bytes, which is 1 sector.
    const uint64_t rootSectors = divideRoundingUp(rootBytes, sectorBytes);
    const uint64_t rootStartSector = boot.reservedSectors + fatSectors;
    const uint64_t dataStartSector = rootStartSector + rootSectors;
    if (dataStartSector >= boot.totalSectors)
        return fail("data area starts at sector " + std::to_string(dataStartSector) +
                    ", past the volume's " + std::to_string(boot.totalSectors) + " sectors");
    boot.rootDirectoryOffset = rootStartSector * sectorBytes;
    boot.rootDirectoryBytes = rootBytes;
    boot.dataOffset = dataStartSector * sectorBytes;
    // Sectors left over after the last whole cluster are dropped.
    uint64_t clusters = (boot.totalSectors - dataStartSector) / boot.sectorsPerCluster;
    if (clusters == 0) return fail("no data clusters");

    if (fat32)
        boot.width = FatWidth::Fat32;
    else
        boot.width = clusters < 4085 ? FatWidth::Fat12 : FatWidth::Fat16;
    // Cluster numbers stop below the width's reserved values, and at the FAT's own end.
    const uint64_t widthLimit = firstReservedValue(boot.width) - 2;
    // A FAT12 entry takes 1.5 bytes, so a 512-byte FAT holds 341 entries, against 256 for FAT16
    // and 128 for FAT32. Entries 0 and 1 hold no cluster, hence the subtraction of 2 below.
    const uint64_t fatEntries = boot.width == FatWidth::Fat12   ? boot.fatBytes * 2 / 3
                                : boot.width == FatWidth::Fat16 ? boot.fatBytes / 2
                                                                : boot.fatBytes / 4;
    if (fatEntries <= 2) return fail("a FAT of " + std::to_string(boot.fatBytes) + " bytes");
    // For FAT12 the width limit is 0xFF7 - 2 = 4085 clusters, so the last cluster is 0xFF6, just
    // below the first reserved value.
    clusters = std::min({clusters, widthLimit, fatEntries - 2});
    boot.clusterCount = static_cast<uint32_t>(clusters);
    // Tested after the clamp, so the root cluster must lie inside the clusters that are actually
    // addressable.
    if (fat32 && boot.rootCluster > boot.lastCluster())
        return fail("root cluster " + std::to_string(boot.rootCluster) + " past the last " +
                    std::to_string(boot.lastCluster()));
    return boot;
}

FatTable::FatTable(FatWidth width, std::vector<uint8_t> bytes, uint32_t lastCluster)
    : width_(width), bytes_(std::move(bytes)), lastCluster_(lastCluster) {}

// Numbers past the last cluster, and entries whose bytes lie past the read FAT, read as 0, which
// callers see as free.
uint32_t FatTable::entry(uint32_t cluster) const {
    if (cluster > lastCluster_) return 0;
    switch (width_) {
        case FatWidth::Fat12: {
            // FAT12 packs two entries into three bytes. Cluster 2 reads bytes 3..4 and keeps the
            // low 12 bits. Cluster 3 reads bytes 4..5 and keeps the top 12 bits (pair >> 4).
            const size_t at = size_t{cluster} + cluster / 2;
            if (at + 1 >= bytes_.size()) return 0;
            const uint32_t pair = bytes_[at] | (uint32_t{bytes_[at + 1]} << 8);
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        case FatWidth::Fat16: {
            const size_t at = size_t{cluster} * 2;
            if (at + 1 >= bytes_.size()) return 0;
            return bytes_[at] | (uint32_t{bytes_[at + 1]} << 8);
        }
        case FatWidth::Fat32: {
            const size_t at = size_t{cluster} * 4;
            if (at + 3 >= bytes_.size()) return 0;
            // The top 4 bits of a FAT32 entry are not part of the cluster number.
            return le32At(bytes_, at) & 0x0FFFFFFF;
        }
    }
    return 0;
}

uint32_t FatTable::next(uint32_t cluster) const {
    const uint32_t value = entry(cluster);
    return inRange(value) ? value : 0;
}

std::vector<uint32_t> followChain(const FatTable& fat, uint32_t first, uint64_t maxClusters,
                                  bool* looped) {
    std::vector<uint32_t> chain;
    if (looped != nullptr) *looped = false;
    // A chain cannot hold more distinct clusters than the volume has.
    const uint64_t budget = std::min<uint64_t>(maxClusters, fat.lastCluster() - 1);
    for (uint32_t cluster = first; fat.inRange(cluster) && chain.size() < budget;
         cluster = fat.next(cluster))
        chain.push_back(cluster);
    // A loop repeats a cluster; the chain ends before the first repeat.
    std::vector<uint32_t> sorted = chain;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        std::unordered_set<uint32_t> seen;
        size_t keep = 0;
        while (keep < chain.size() && seen.insert(chain[keep]).second) ++keep;
        chain.resize(keep);
        if (looped != nullptr) *looped = true;
    }
    return chain;
}

// Bytes of 0x80 and above, and the space, are accepted. The string_view stops at the literal's
// NUL, and NUL is already refused by the control-byte test.
bool isShortNameByte(uint8_t byte) {
    if (byte < 0x20) return false;
    static constexpr char kForbidden[] = "\"*+,/:;<=>?[\\]|";
    for (const char c : std::string_view(kForbidden))
        if (byte == static_cast<uint8_t>(c)) return false;
    return true;
}

ShortSlot decodeShortSlot(std::span<const uint8_t, kSlotBytes> slot) {
    ByteReader reader(slot);
    ShortSlot out;
    // The name bytes are copied raw; the reader then starts at offset 11. The fixed 32-byte span
    // lets the last read, the size, end exactly at byte 32.
    std::memcpy(out.nameBytes, slot.data(), sizeof out.nameBytes);
    reader.seek(11);
    out.attributes = reader.u8();
    out.caseFlags = reader.u8();
    out.createTenths = reader.u8();
    out.createTime = reader.le16();
    out.createDate = reader.le16();
    out.accessDate = reader.le16();
    out.clusterHigh = reader.le16();
    out.writeTime = reader.le16();
    out.writeDate = reader.le16();
    out.clusterLow = reader.le16();
    out.size = reader.le32();
    return out;
}

std::string shortNameText(const ShortSlot& slot, bool deleted) {
    // Windows NT and Linux store all-lower-case 8.3 names in upper case with these flags.
    const bool lowerBase = (slot.caseFlags & 0x08) != 0;
    const bool lowerExtension = (slot.caseFlags & 0x10) != 0;
    int baseEnd = 8;
    while (baseEnd > 0 && slot.nameBytes[baseEnd - 1] == ' ') --baseEnd;
    int extensionEnd = 11;
    while (extensionEnd > 8 && slot.nameBytes[extensionEnd - 1] == ' ') --extensionEnd;
    std::string out;
    for (int i = 0; i < baseEnd; ++i) {
        uint8_t byte = slot.nameBytes[i];
        // A deleted slot's first byte is the deletion mark, not a letter, so it shows as '_'.
        if (i == 0 && deleted) {
            out += '_';
            continue;
        }
        if (i == 0 && byte == 0x05) byte = kDeletedMark;  // a real leading 0xE5
        appendShortNameByte(out, byte, lowerBase);
    }
    if (extensionEnd > 8) {
        out += '.';
        for (int i = 8; i < extensionEnd; ++i)
            appendShortNameByte(out, slot.nameBytes[i], lowerExtension);
    }
    return out;
}

uint8_t shortNameChecksum(const uint8_t (&nameBytes)[11]) {
    uint8_t sum = 0;
    // The sum is rotated right one bit, then the byte is added modulo 256. For example, a sum of
    // 0x03 becomes 0x81 before the next byte is added.
    for (uint8_t byte : nameBytes) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte);
    return sum;
}

std::vector<uint16_t> longNamePiece(std::span<const uint8_t, kSlotBytes> slot) {
    // The 13 units lie as 5 at bytes 1..10, 6 at 14..25 and 2 at 28..31. Bytes 0, 11..13 and
    // 26..27 hold other fields.
    static constexpr size_t kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint16_t> units;
    for (size_t offset : kUnitOffsets) {
        const uint16_t unit = static_cast<uint16_t>(slot[offset] | (slot[offset + 1] << 8));
        // A 0 unit ends the name, so the last piece can return fewer than 13 units.
        if (unit == 0) break;
        if (unit == 0xFFFF) continue;
        units.push_back(unit);
    }
    return units;
}

}  // namespace prendle::fat_format
