// The volume-system table: a system of the test's own registered with one line, tables
// inside partitions with their parents, the bounds on nesting, and GPT and MBR on disks of
// 4096-byte sectors. Disks are built by hand in memory.
#include "volumes/volume_systems.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>

#include "disk/memory_sector_source.h"
#include "plugins/testvs/test_volume_system.h"
#include "support/image_builder.h"
#include "volumes/gpt/gpt.h"
#include "volumes/mbr/mbr.h"

namespace prendle {
namespace {

using test::Bytes;

// Byte i holds i % 251, so the value at any offset can be computed, and neighbouring sectors
// differ because 512 % 251 is 10.
Bytes patternDisk(size_t bytes) {
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 251);
    return out;
}

// The sector size given to the memory source is the one the disk reports; the default of 512
// stands for a flat image.
SourcePtr diskOf(Bytes bytes, uint32_t sectorBytes = 512) {
    return std::make_shared<const ContainerSource>(
        std::make_shared<MemorySectorSource>(std::move(bytes), sectorBytes));
}

// Fills entry index of the table sector at tableByte (entry 1 of table 0 starts at byte 462): boot
// flag and CHS bytes zero, type at +4, first sector and count little-endian at +8 and +12. Each
// call also writes the 0x55 0xAA mark, so one entry makes the sector a signed table.
void mbrEntry(Bytes& disk, uint64_t tableByte, int index, uint8_t type, uint32_t first,
              uint32_t count) {
    const size_t at = tableByte + 446 + 16 * static_cast<size_t>(index);
    disk[at] = 0;
    disk[at + 1] = disk[at + 2] = disk[at + 3] = 0;
    disk[at + 4] = type;
    test::putLe32(disk, at + 8, first);
    test::putLe32(disk, at + 12, count);
    disk[tableByte + 510] = 0x55;
    disk[tableByte + 511] = 0xAA;
}

// Boot code and the mark outside the table: zeros, so a pattern disk does not look like one.
void blankTable(Bytes& disk, uint64_t tableByte) {
    // Clears the whole sector, mark included, so it has to run before mbrEntry and not after.
    std::memset(disk.data() + tableByte, 0, 512);
}

// GPT is off and the nesting bound is 4 unless a test asks otherwise; progress goes to a reporter
// nobody reads.
Result<VolumeSystemResult> find(const SourcePtr& disk, bool gpt = false, int maxDepth = 4) {
    VolumeSystemOptions options;
    options.gptEnabled = gpt;
    options.maxDepth = maxDepth;
    Progress quiet;
    return findVolumes(disk, options, quiet);
}

// Registration lasts for one test only, and unregistering by the name "testvs" keeps the test
// system out of the other tests.
class TestVolumeSystem : public testing::Test {
protected:
    void SetUp() override { registerVolumeSystem(test::testVolumeSystem()); }
    void TearDown() override { unregisterVolumeSystem("testvs"); }
};

TEST_F(TestVolumeSystem, OneTableLineBringsItsRowsInsideAnUnknownPartition) {
    Bytes disk = patternDisk(4096 * 512);
    blankTable(disk, 0);
    mbrEntry(disk, 0, 0, 0x99, 64, 1024);  // unknown type: tried by every nesting system
    mbrEntry(disk, 0, 1, 0x83, 2000, 100);
    // Test rows count from the partition's start: row 0 at 8 lands on disk sector 64 + 8 = 72.
    test::writeTestTable(disk, 64 * 512, {{8, 100, "extX"}, {200, 50, "NTFS"}});
    auto found = find(diskOf(disk));
    ASSERT_TRUE(found.ok()) << found.error().message;
    const auto& rows = found.value().rows;
    // The MBR partition, its two test rows, and after them the second MBR partition.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].system, "mbr");
    EXPECT_EQ(rows[0].parent, -1);
    // The rows found inside follow their partition, with their place on the disk.
    EXPECT_EQ(rows[1].system, "testvs");
    EXPECT_EQ(rows[1].parent, 0);
    EXPECT_EQ(rows[1].startSector, 64u + 8u);
    EXPECT_EQ(rows[1].kind, FileSystemKind::Ext);
    EXPECT_EQ(rows[2].parent, 0);
    EXPECT_EQ(rows[2].startSector, 64u + 200u);
    // Test rows are counted from 0 and MBR partitions from 1, so the table's second row is "test
    // row 1" in "MBR partition 1".
    EXPECT_EQ(rows[2].source->describe(), "test row 1 in MBR partition 1");
    EXPECT_EQ(rows[3].fsName, "extX");
    EXPECT_EQ(rows[3].parent, -1);
    // Each row reads its own bytes and no further.
    std::array<uint8_t, 4> first{};
    ASSERT_TRUE(rows[2].source->readAt(0, first).ok());
    // The row starts at disk byte 264 * 512 = 135168, and 135168 % 251 is 130.
    EXPECT_EQ(first[0], static_cast<uint8_t>((264 * 512) % 251));
    EXPECT_EQ(rows[2].source->size(), 50u * 512u);
    // Reading at exactly the row's size fails, so the source ends at 50 sectors and does not run
    // on into the disk.
    EXPECT_FALSE(rows[2].source->readAt(50 * 512, first).ok());
}

TEST_F(TestVolumeSystem, ATableThatHoldsItselfNestsNoDeeperThanTheBound) {
    Bytes disk = patternDisk(2048 * 512);
    blankTable(disk, 0);
    mbrEntry(disk, 0, 0, 0x99, 64, 1024);
    // Its one row is the whole partition again, of no known file system: each decode
    // finds the same table.
    test::writeTestTable(disk, 64 * 512, {{0, 1024, "Unknown"}});
    for (int maxDepth : {1, 4}) {
        auto found = find(diskOf(disk), false, maxDepth);
        ASSERT_TRUE(found.ok());
        const auto& rows = found.value().rows;
        // Each decode adds one row until the table's bound: with a bound of 4 that is the MBR row
        // plus four test rows.
        ASSERT_EQ(rows.size(), 1u + static_cast<size_t>(maxDepth)) << maxDepth;
        // The rows form a chain, each the child of the row before it.
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].parent, static_cast<int>(i) - 1);
        ASSERT_FALSE(rows.back().warnings.empty());
        EXPECT_NE(rows.back().warnings.back().find("nest deeper than"), std::string::npos);
    }
    // Past the table's own bound, the layers' bound stops it: the deepest row cannot be read.
    auto found = find(diskOf(disk), false, 100);
    ASSERT_TRUE(found.ok());
    const auto& rows = found.value().rows;
    // With a bound of 100 the table never stops itself; the limit on stacked sources ends the
    // chain at kMaxSourceDepth + 1 rows.
    EXPECT_EQ(rows.size(), static_cast<size_t>(kMaxSourceDepth) + 1);
    EXPECT_EQ(rows.back().source, nullptr);
    EXPECT_NE(rows.back().note.find("nest deeper than"), std::string::npos);
}

TEST(NestedTables, AnMbrInsideAPartitionAddsItsRowsAfterIt) {
    // A zeroed disk, not a pattern, so only the tables written here can be found.
    Bytes disk(4096 * 512, 0);
    mbrEntry(disk, 0, 0, 0x99, 100, 3000);
    mbrEntry(disk, 0, 1, 0x0C, 3200, 800);
    // The partition holds an MBR of its own: an ext volume and an NTFS one.
    mbrEntry(disk, 100 * 512, 0, 0x83, 10, 100);
    mbrEntry(disk, 100 * 512, 1, 0x07, 200, 2800);
    // The boot sector's start goes where the inner second partition begins, sector 100 + 200 =
    // 300.
    std::memcpy(&disk[300 * 512], "\xEB\x52\x90NTFS    ", 11);
    auto found = find(diskOf(disk));
    ASSERT_TRUE(found.ok());
    const auto& rows = found.value().rows;
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        const char* fs;
        uint64_t start;
        int parent;
    };
    // The inner rows follow the unknown outer partition with parent 0; the FAT32 partition (type
    // 0x0C) comes last with parent -1.
    const Want want[] = {
        {"Unknown", 100, -1}, {"extX", 110, 0}, {"NTFS", 300, 0}, {"FAT32", 3200, -1}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].fsName, want[i].fs) << i;
        EXPECT_EQ(rows[i].startSector, want[i].start) << i;
        EXPECT_EQ(rows[i].parent, want[i].parent) << i;
    }
    EXPECT_EQ(rows[2].source->describe(), "MBR partition 2 in MBR partition 1");
}

// Each case writes a sector at the start of an unknown partition that must not pass as a nested
// table, so only the outer row remains.
TEST(NestedTables, BootSectorsAndUnsoundEntriesAreNotTakenForTables) {
    struct Case {
        const char* name;
        void (*inside)(Bytes& disk, uint64_t at);
    };
    const Case cases[] = {
        {"AFatBootSector",
         [](Bytes& d, uint64_t at) {
             // A sound entry and mark, with FAT boot-sector fields laid over the start: 512 bytes
             // per sector, 4 sectors per cluster, 1 reserved sector, 2 FATs, 512 root entries,
             // 2000 sectors, 200 sectors per FAT.
             mbrEntry(d, at, 0, 0x83, 10, 100);
             std::memcpy(&d[at], "\xEB\x3C\x90MSDOS5.0", 11);
             test::putLe16(d, at + 11, 512);
             d[at + 13] = 4;
             test::putLe16(d, at + 14, 1);
             d[at + 16] = 2;
             test::putLe16(d, at + 17, 512);
             test::putLe16(d, at + 19, 2000);
             test::putLe16(d, at + 22, 200);
         }},
        {"NoMark",
         [](Bytes& d, uint64_t at) {
             mbrEntry(d, at, 0, 0x83, 10, 100);
             // Only the 0x55 of the mark is cleared; the entry stays sound.
             d[at + 510] = 0;
         }},
        {"AnEntryPastThePartition",
         [](Bytes& d, uint64_t at) { mbrEntry(d, at, 0, 0x83, 10, 5000); }},
        {"OverlappingEntries",
         [](Bytes& d, uint64_t at) {
             mbrEntry(d, at, 0, 0x83, 10, 100);
             // Sectors 10 to 109 and 50 to 149 overlap.
             mbrEntry(d, at, 1, 0x83, 50, 100);
         }},
        {"AnOddBootFlag",
         [](Bytes& d, uint64_t at) {
             mbrEntry(d, at, 0, 0x83, 10, 100);
             // The entry's first byte is the boot flag, which mbrEntry leaves at 0.
             d[at + 446] = 0x17;
         }},
        {"AnEntryAtTheTableItself",
         [](Bytes& d, uint64_t at) { mbrEntry(d, at, 0, 0x83, 0, 100); }},
    };
    for (const Case& c : cases) {
        Bytes disk(4096 * 512, 0);
        // The outer partition is 3000 sectors long, so the 5000-sector case runs past it, and the
        // case with a first sector of 0 points back at the table's own sector.
        mbrEntry(disk, 0, 0, 0x99, 100, 3000);
        c.inside(disk, 100 * 512);
        auto found = find(diskOf(disk));
        ASSERT_TRUE(found.ok()) << c.name;
        EXPECT_EQ(found.value().rows.size(), 1u) << c.name;
    }
}

TEST(NestedTables, AKnownFileSystemIsNeverSearchedForTables) {
    Bytes disk(4096 * 512, 0);
    mbrEntry(disk, 0, 0, 0x83, 100, 3000);
    // This table is sound, but its partition has type 0x83, a known file system, so nothing inside
    // it is searched.
    mbrEntry(disk, 100 * 512, 0, 0x83, 10, 100);
    auto found = find(diskOf(disk));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().rows.size(), 1u);
}

// GPT on a disk of 4096-byte sectors: header at byte 4096, LBAs in 4096-byte units.
Bytes gpt4kDisk() {
    Bytes disk(4096 * 600, 0);
    std::memcpy(&disk[4096], "EFI PART", 8);
    // Entries start at LBA 2, with 128 entries of 128 bytes each.
    test::putLe64(disk, 4096 + 72, 2);
    test::putLe32(disk, 4096 + 80, 128);
    test::putLe32(disk, 4096 + 84, 128);
    auto entry = [&](int index, uint32_t guid, uint64_t first, uint64_t last, const char* name) {
        // LBA 2 in this disk's unit is byte 2 * 4096.
        const size_t at = 2 * 4096 + 128 * static_cast<size_t>(index);
        test::putLe32(disk, at, guid);
        disk[at + 8] = 0x11;
        test::putLe64(disk, at + 32, first);
        test::putLe64(disk, at + 40, last);
        // The name goes in as UTF-16LE; the high bytes stay zero from the blank disk.
        for (size_t i = 0; name[i] != 0; ++i) disk[at + 56 + 2 * i] = static_cast<uint8_t>(name[i]);
    };
    // Sectors 256 to 511 inclusive: 256 * 4096 bytes, the 1 MB the row's size text shows.
    entry(0, 0x0FC63DAF, 256, 511, "Linux filesystem");
    test::putLe16(disk, 256 * 4096 + 1024 + 56, 0xEF53);  // an ext superblock 1024 bytes in
    // Sectors 512 to 599 inclusive: 88 sectors, which the last row's size checks.
    entry(1, 0x12345678, 512, 599, "Scratch");
    // The protective MBR, as sgdisk writes it.
    mbrEntry(disk, 0, 0, 0xEE, 1, 599);
    return disk;
}

TEST(SectorSizes, GptOfFourKibSectorsIsReadInItsOwnUnit) {
    // A flat image does not say its sector size; a VHDX (here a reader that says 4096) does.
    for (uint32_t readerSectorBytes : {512u, 4096u}) {
        SCOPED_TRACE(readerSectorBytes);
        SourcePtr disk = diskOf(gpt4kDisk(), readerSectorBytes);
        EXPECT_TRUE(hasGptHeader(*disk));
        auto found = find(disk, true);
        ASSERT_TRUE(found.ok()) << found.error().message;
        const auto& rows = found.value().rows;
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].fsName, "extX");
        // Start sectors count 512 bytes, as the page's arithmetic does.
        EXPECT_EQ(rows[0].startSector, 256u * 8u);
        EXPECT_EQ(rows[0].source->size(), 256u * 4096u);
        EXPECT_EQ(rows[0].source->sectorBytes(), 4096u);
        EXPECT_EQ(rows[0].sizeText, "1   MB");
        EXPECT_EQ(rows[1].fsName, "Scratch");
        EXPECT_EQ(rows[1].startSector, 512u * 8u);
        EXPECT_EQ(rows[1].sizeText, "0");
        EXPECT_EQ(rows[1].source->size(), 88u * 4096u);
    }
}

TEST(GptDetection, TheHeaderCountsOnlyBehindAProtectiveMbrOrABlankMark) {
    struct Case {
        const char* what;
        uint8_t firstType;  // of the MBR's first entry; 0 leaves sector 0 blank
        bool header;
        bool gpt;
    };
    const Case cases[] = {
        {"protective MBR and header", 0xEE, true, true},
        {"MBR written over an old GPT disk", 0x83, true, false},
        {"sector 0 wiped, header kept", 0, true, true},
        {"protective MBR, header gone", 0xEE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes disk(512 * 64, 0);
        // A first type of 0 leaves sector 0 all zeros, mark included.
        if (c.firstType != 0) mbrEntry(disk, 0, 0, c.firstType, 1, 63);
        if (c.header) std::memcpy(&disk[512], "EFI PART", 8);
        // The header counts after a 0xEE entry or behind a blank sector 0, but not behind an MBR
        // of another type.
        EXPECT_EQ(hasGptHeader(*diskOf(disk, 512)), c.gpt);
    }
}

TEST(SectorSizes, MbrEntriesCountTheDisksOwnSectors) {
    Bytes disk(4096 * 64, 0);
    // On a 4096-byte disk, entry 8 and 16 mean 4096-byte sectors: start 8 * 8 = 64 in 512-byte
    // units, size 16 * 4096 bytes.
    mbrEntry(disk, 0, 0, 0x83, 8, 16);
    auto found = find(diskOf(disk, 4096));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found.value().rows.size(), 1u);
    const VolumeInfo& row = found.value().rows[0];
    EXPECT_EQ(row.startSector, 8u * 8u);
    EXPECT_EQ(row.sizeBytes, 16u * 4096u);
    EXPECT_EQ(row.source->size(), 16u * 4096u);
}

TEST(RowSources, AnEntryPastTheDiskIsCutWithAWarningAndOneWithoutSizeRunsToTheEnd) {
    Bytes disk(256 * 512, 0);
    // 200 + 100 passes the disk's 256 sectors, so the source is cut to 256 - 200 = 56.
    mbrEntry(disk, 0, 0, 0x83, 200, 100);
    // A count of 0 runs from 100 to the disk's end: 156 sectors.
    mbrEntry(disk, 0, 1, 0x06, 100, 0);
    auto found = find(diskOf(disk));
    ASSERT_TRUE(found.ok());
    const auto& rows = found.value().rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source->size(), 56u * 512u);
    ASSERT_EQ(rows[0].warnings.size(), 1u);
    EXPECT_NE(rows[0].warnings[0].find("runs past the end of disk"), std::string::npos);
    EXPECT_EQ(rows[1].source->size(), 156u * 512u);
    ASSERT_EQ(rows[1].warnings.size(), 1u);
    EXPECT_NE(rows[1].warnings[0].find("no size given"), std::string::npos);
}

TEST(RowSources, AVolumeAddedByHandIsBoundedByItsEndOrRunsToTheDisksEnd) {
    SourcePtr disk = diskOf(Bytes(1000 * 512, 0));
    VolumeInfo bounded;
    // The end sector is inclusive: 100 to 299 is 200 sectors.
    ASSERT_NE(manualVolumeSource(bounded, disk, 100, 299), nullptr);
    EXPECT_EQ(bounded.source->size(), 200u * 512u);
    EXPECT_EQ(bounded.sizeBytes, 200u * 512u);
    EXPECT_TRUE(bounded.warnings.empty());
    VolumeInfo open;
    // An end of 0 runs to the disk's end, 1000 - 100 = 900 sectors, with a warning.
    ASSERT_NE(manualVolumeSource(open, disk, 100, 0), nullptr);
    EXPECT_EQ(open.source->size(), 900u * 512u);
    ASSERT_EQ(open.warnings.size(), 1u);
    EXPECT_EQ(open.warnings[0], "no end given: the volume runs to the end of the disk");
    // A record made elsewhere without bytes gets them from its start sector and size.
    VolumeInfo record;
    // Only the start sector and size are set; volumeSource builds the source from them.
    record.startSector = 10;
    record.sizeBytes = 4096;
    ASSERT_NE(volumeSource(record, disk), nullptr);
    EXPECT_EQ(record.source->size(), 4096u);
}

}  // namespace
}  // namespace prendle
