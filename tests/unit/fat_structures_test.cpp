// FAT boot sectors, FAT entries at each width, short and long names and DOS times, from
// bytes built by hand: one valid structure, one field changed per case.
#include "fs/fat/fat_structures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/utf16.h"
#include "fs/common/file_time.h"
#include "support/image_builder.h"

namespace prendle::fat_format {
namespace {

using test::Bytes;
using test::putLe16;
using test::putLe32;

// A FAT16 boot sector: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 32 sectors,
// 512 root entries, 20000 sectors.
Bytes fat16Boot() {
    // Offsets follow the standard parameter block: 11 bytes per sector, 13 sectors per cluster, 14
    // reserved sectors, 16 FAT copies, 17 root entries, 19 the 16-bit total and 22 the 16-bit
    // sectors per FAT. The FAT starts at sector 1, the root at 1 + 2 * 32 = 65, and data at 65 +
    // 512 * 32 / 512 = 97.
    Bytes sector(512, 0);
    sector[0] = 0xEB;
    sector[1] = 0x3C;
    std::memcpy(&sector[3], "mkfs.fat", 8);
    putLe16(sector, 11, 512);
    sector[13] = 4;
    putLe16(sector, 14, 1);
    sector[16] = 2;
    putLe16(sector, 17, 512);
    putLe16(sector, 19, 20000);
    putLe16(sector, 22, 32);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// A FAT32 boot sector: the 16-bit sectors-per-FAT is 0, root at cluster 2.
Bytes fat32Boot() {
    // Offsets 32, 36 and 44 hold the 32-bit total sectors, sectors per FAT and root cluster. With
    // 0 root entries, data starts at 32 + 2 * 600 = 1232, and 70000 - 1232 = 68768 one-sector
    // clusters make the volume FAT32.
    Bytes sector = fat16Boot();
    std::memcpy(&sector[3], "MSWIN4.1", 8);
    sector[13] = 1;
    putLe16(sector, 14, 32);
    putLe16(sector, 17, 0);
    putLe16(sector, 19, 0);
    putLe16(sector, 22, 0);
    putLe32(sector, 32, 70000);
    putLe32(sector, 36, 600);
    putLe32(sector, 44, 2);
    return sector;
}

TEST(FatBootSector, SoundParameterBlocksAreAcceptedWhateverTheirOemText) {
    // Only the parameter block decides the width: each OEM text is written over offset 3, and the
    // sector must still decode as FAT16.
    for (const char* oem : {"mkfs.fat", "MSDOS5.0", "MSWIN4.1", "BSD  4.4", "EOS_DIGI", "\0\0\0"}) {
        SCOPED_TRACE(oem);
        Bytes sector = fat16Boot();
        std::memcpy(&sector[3], oem, std::strlen(oem));
        auto boot = decodeBootSector(sector);
        ASSERT_TRUE(boot.ok()) << boot.error().message;
        EXPECT_EQ(boot.value().width, FatWidth::Fat16);
    }
    auto boot = decodeBootSector(fat16Boot()).value();
    // 2048 is 512 * 4, and the FAT follows the one reserved sector. (20000 - 97) / 4 rounds down
    // to 4975 clusters, which is at or above 4085, so the volume is FAT16.
    EXPECT_EQ(boot.clusterBytes, 2048u);
    EXPECT_EQ(boot.fatOffset, 512u);
    EXPECT_EQ(boot.rootDirectoryOffset, 512u * 65);
    EXPECT_EQ(boot.dataOffset, 512u * 97);
    EXPECT_EQ(boot.clusterCount, (20000u - 97) / 4);

    auto fat32 = decodeBootSector(fat32Boot());
    ASSERT_TRUE(fat32.ok()) << fat32.error().message;
    EXPECT_EQ(fat32.value().width, FatWidth::Fat32);
    EXPECT_EQ(fat32.value().dataOffset, 512u * (32 + 1200));
    EXPECT_EQ(fat32.value().rootCluster, 2u);
}

TEST(FatBootSector, FewerThan4085ClustersMakeFat12) {
    Bytes sector = fat16Boot();
    putLe16(sector, 19, 4000);
    auto boot = decodeBootSector(sector);
    ASSERT_TRUE(boot.ok());
    EXPECT_EQ(boot.value().width, FatWidth::Fat12);
}

TEST(FatBootSector, IllegalGeometryIsRefusedWithItsNumbers) {
    struct Case {
        const char* name;
        bool fat32;
        size_t offset;
        int width;
        uint32_t value;
        const char* message;
    };
    // Width is how many little-endian bytes the value fills at the offset. DataPastTheEnd leaves
    // 90 sectors, fewer than the 97 before data. The last case puts the root cluster far past the
    // 68768 clusters, and the message must give that number in decimal.
    const Case cases[] = {
        {"ZeroBytesPerSector", false, 11, 2, 0, "bytes per sector 0"},
        {"BytesPerSectorNotAPowerOfTwo", false, 11, 2, 600, "bytes per sector 600"},
        {"BytesPerSectorAbove4096", false, 11, 2, 8192, "bytes per sector 8192"},
        {"ZeroSectorsPerCluster", false, 13, 1, 0, "sectors per cluster 0"},
        {"ThreeSectorsPerCluster", false, 13, 1, 3, "sectors per cluster 3"},
        {"NoReservedSectors", false, 14, 2, 0, "no reserved sectors"},
        {"NoFats", false, 16, 1, 0, "no FAT copies"},
        {"NoRootEntries", false, 17, 2, 0, "root entry count 0"},
        {"NoSectors", false, 19, 2, 0, "total sectors 0"},
        {"DataPastTheEnd", false, 19, 2, 90, "past the volume"},
        {"Fat32WithoutFatSectors", true, 36, 4, 0, "sectors per FAT 0"},
        {"Fat32RootClusterZero", true, 44, 4, 0, "root cluster 0"},
        {"Fat32RootClusterPastTheEnd", true, 44, 4, 0x0FFFFFF0, "root cluster 268435440"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sector = c.fat32 ? fat32Boot() : fat16Boot();
        if (c.width == 1) sector[c.offset] = static_cast<uint8_t>(c.value);
        if (c.width == 2) putLe16(sector, c.offset, static_cast<uint16_t>(c.value));
        if (c.width == 4) putLe32(sector, c.offset, c.value);
        auto boot = decodeBootSector(sector);
        ASSERT_FALSE(boot.ok());
        EXPECT_EQ(boot.error().kind, ErrorKind::Corrupt);
        EXPECT_NE(boot.error().message.find(c.message), std::string::npos) << boot.error().message;
    }
    EXPECT_FALSE(decodeBootSector(Bytes(100, 0)).ok());
}

// Data starts at 1 + 2 * 1 + 32 = 35, so the sectors alone would give 60000 - 35 = 59965 clusters.
// The one FAT sector's 256 entries, less the two reserved entries 0 and 1, leave only 254.
TEST(FatBootSector, TheClusterCountStopsWhereTheFatEnds) {
    Bytes sector = fat16Boot();
    putLe16(sector, 22, 1);  // one sector: 256 FAT16 entries
    putLe16(sector, 19, 60000);
    sector[13] = 1;
    auto boot = decodeBootSector(sector);
    ASSERT_TRUE(boot.ok());
    EXPECT_EQ(boot.value().clusterCount, 254u);
}

TEST(FatTable, EntriesAreReadAtEachWidthAndEndMarksEndChains) {
    // FAT12: entries 2 -> 3 -> 4 -> end (0xFFF), 5 = 0xFF8 end, packed in 1.5 bytes each.
    Bytes fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0x8F, 0xFF, 0x00, 0x00, 0x00};
    FatTable table12(FatWidth::Fat12, fat12, 7);
    // Entries 2 and 3 share bytes 3 to 5: 0x03 | (0x40 & 0x0F) << 8 = 3, and 0x40 >> 4 | 0x00 << 4
    // = 4. Entries 4 and 5 come from 0xFF 0x8F 0xFF as 0xFFF and 0xFF8.
    EXPECT_EQ(table12.entry(2), 3u);
    EXPECT_EQ(table12.entry(3), 4u);
    EXPECT_EQ(table12.entry(4), 0xFFFu);
    EXPECT_EQ(table12.entry(5), 0xFF8u);
    // A chain lists every cluster it passes, the start included, and stops at the first end mark;
    // 100 only bounds its length.
    EXPECT_EQ(followChain(table12, 2, 100), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(followChain(table12, 5, 100), (std::vector<uint32_t>{5}));

    Bytes fat16(40, 0);
    putLe16(fat16, 4, 3);
    putLe16(fat16, 6, 0xFFF8);   // Linux's end mark
    putLe16(fat16, 10, 0xFFF7);  // bad cluster
    putLe16(fat16, 16, 500);     // past the last cluster
    FatTable table16(FatWidth::Fat16, fat16, 19);
    EXPECT_EQ(followChain(table16, 2, 100), (std::vector<uint32_t>{2, 3}));
    // Entry 5 holds the bad-cluster mark and entry 8 points to cluster 500; each ends its chain
    // right after the start.
    EXPECT_EQ(followChain(table16, 5, 100), (std::vector<uint32_t>{5}));
    EXPECT_EQ(followChain(table16, 8, 100), (std::vector<uint32_t>{8}));
    EXPECT_EQ(table16.entry(400), 0u);

    Bytes fat32(64, 0);
    putLe32(fat32, 8, 0xF0000003);  // the top four bits are not part of the entry
    putLe32(fat32, 12, 0x0FFFFFF8);
    FatTable table32(FatWidth::Fat32, fat32, 15);
    EXPECT_EQ(followChain(table32, 2, 100), (std::vector<uint32_t>{2, 3}));
}

TEST(FatTable, ALoopingChainEndsBeforeItsFirstRepeat) {
    Bytes fat16(40, 0);
    putLe16(fat16, 4, 3);
    putLe16(fat16, 6, 4);
    putLe16(fat16, 8, 3);
    FatTable table(FatWidth::Fat16, fat16, 19);
    bool looped = false;
    EXPECT_EQ(followChain(table, 2, 1000, &looped), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_TRUE(looped);
    // With a limit of two clusters the chain stops before it reaches the repeat, so no loop is
    // reported.
    EXPECT_EQ(followChain(table, 2, 2, &looped), (std::vector<uint32_t>{2, 3}));
    EXPECT_FALSE(looped);
}

// The parameter takes an 11-character literal plus its terminator, and only the 11 name bytes are
// copied. Attributes default to 0x20, the archive bit.
ShortSlot shortSlot(const char (&name)[12], uint8_t attributes = 0x20, uint8_t caseFlags = 0) {
    ShortSlot slot;
    std::memcpy(slot.nameBytes, name, 11);
    slot.attributes = attributes;
    slot.caseFlags = caseFlags;
    return slot;
}

TEST(FatShortName, NamesAreTrimmedAndDecoded) {
    struct Case {
        ShortSlot slot;
        bool deleted;
        const char* expected;
    };
    ShortSlot sigma = shortSlot("\x05IGMA   TXT");
    ShortSlot high = shortSlot("\x80\x81\xE1     TXT");
    // 0xE5 leading a deleted entry shows as '_'. 0x80, 0x81 and 0xE1 are code page 437's Ç, ü and
    // ß. Case flag 0x08 lowers the base name and 0x10 the extension, so 0x18 lowers both. A folder
    // with a blank extension gets no dot.
    const Case cases[] = {
        {shortSlot("NOTES   TXT"), false, "NOTES.TXT"},
        {shortSlot("README     "), false, "README"},
        {shortSlot("DOCS       ", 0x10), false, "DOCS"},
        {shortSlot("\xE5OTES   TXT"), true, "_OTES.TXT"},
        {sigma, false, "σIGMA.TXT"},
        {high, false, "Çüß.TXT"},
        {shortSlot("LOWER   TXT", 0x20, 0x18), false, "lower.txt"},
        {shortSlot("MIXED   TXT", 0x20, 0x08), false, "mixed.TXT"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortNameText(c.slot, c.deleted), c.expected);
}

TEST(FatLongName, PiecesLoseTheirPaddingAndJoinSurrogates) {
    // Byte 0 is 0x41, the last-piece flag 0x40 with sequence 1, and byte 11 is the long-name
    // attribute 0x0F. Thirteen UTF-16 units sit in three runs. A 0 terminator and 0xFFFF padding
    // follow 'b', so four units remain, and D83D DE00 joins into one four-byte character.
    Bytes slot(32, 0);
    slot[0] = 0x41;
    slot[11] = 0x0F;
    const uint16_t units[13] = {'a',    0xD83D, 0xDE00, 'b',    0,      0xFFFF, 0xFFFF,
                                0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) putLe16(slot, offsets[i], units[i]);
    auto piece = longNamePiece(std::span<const uint8_t, 32>(slot.data(), 32));
    EXPECT_EQ(piece.size(), 4u);
    EXPECT_EQ(prendle::utf16UnitsToUtf8(piece),
              "a\xF0\x9F\x98\x80"
              "b");
}

TEST(FatShortName, ChecksumMatchesTheLongNameRule) {
    const uint8_t name[11] = {'A', 'L', 'O', 'N', 'G', 'F', '~', '1', 'T', 'X', 'T'};
    uint8_t sum = 0;
    // Each step rotates the sum right by one bit and adds the next byte, modulo 256.
    for (uint8_t b : name) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + b);
    EXPECT_EQ(shortNameChecksum(name), sum);
}

TEST(FatTime, DosTimesBecomeUtcFileTimes) {
    struct Case {
        uint16_t date, time;
        uint8_t tenMs;
        uint64_t expected;
    };
    // 1980-01-01 00:00:00 UTC is 119600064000000000 ticks after 1601.
    constexpr uint64_t k1980 = 119600064000000000ULL;
    // A date packs years since 1980 in bits 9-15, the month in 5-8 and the day in 0-4. A time
    // packs hours in 11-15, minutes in 5-10 and two-second units in 0-4. So 0x0021 is 1 January
    // 1980, and 29 units are 58 seconds. Each 10 ms unit adds 100000 ticks.
    const Case cases[] = {
        {0x0021, 0, 0, k1980},
        {0x0021, 0x0001, 0, k1980 + 2 * 10000000ULL},
        {0x0021, 0x0001, 199, k1980 + 2 * 10000000ULL + 199 * 100000ULL},
        {0x0021, 0x0800 | (59 << 5) | 29, 0, k1980 + (3600 + 59 * 60 + 58) * 10000000ULL},
        {static_cast<uint16_t>((44 << 9) | (2 << 5) | 29), 0, 0, 0},  // 2024-02-29 is real
        {static_cast<uint16_t>((43 << 9) | (2 << 5) | 29), 0, 0, 0},  // 2023-02-29 is not
        {0, 0x1234, 0, 0},
        {0x0021 | (13 << 5), 0, 0, 0},
        {0x0021, 24 << 11, 0, 0},
        // A 10 ms byte past 1.99 s is junk: the two-second time stays.
        {0x0021, 0x0001, 200, k1980 + 2 * 10000000ULL},
        {0x0021, 0x0001, 255, k1980 + 2 * 10000000ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // The 2024 leap day has no written tick count, so it is only checked for being present.
        // value_or(0) turns every refused date into the 0 the table expects.
        if (c.date == ((44 << 9) | (2 << 5) | 29)) {
            EXPECT_NE(prendle::dosTimeToFileTime(c.date, c.time, c.tenMs).value_or(0), 0u);
            continue;
        }
        EXPECT_EQ(prendle::dosTimeToFileTime(c.date, c.time, c.tenMs).value_or(0), c.expected);
    }
}

}  // namespace
}  // namespace prendle::fat_format
