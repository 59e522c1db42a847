// Partition tables and the sector search on small hand-made disks.
#include "volumes/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "disk/file_read_seek_flat.h"
#include "disk/session.h"
#include "support/disk_view.h"
#include "support/image_builder.h"
#include "volumes/boot_sector.h"

namespace prendle {
namespace {

using test::Bytes;

// One found volume as the page lists it: filesystem name, index text, size text and start sector.
// The defaulted equality lets EXPECT_EQ compare whole row lists field by field.
struct Row {
    std::string fs, index, size;
    uint64_t start;
    bool operator==(const Row&) const = default;
};

// Lets gtest print a mismatched Row readably; the size text is quoted so that its exact spacing
// shows in a failure message.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.fs << ", " << row.index << ", '" << row.size << "', " << row.start
               << "}";
}

// Keeps only the four fields the tests compare, so every expectation is written against these
// values alone.
Row rowOf(const VolumeInfo& v) {
    return {v.fsName, v.indexText, v.sizeText, v.startSector};
}

// What the volume list page shows of the searches: its rows, status texts and progress.
struct Recorder {
    std::vector<Row> rows;
    std::vector<std::string> statuses;
    std::vector<uint64_t> positions;
    // Only the upper bound is kept, because the tests check just where the progress scale ends.
    uint64_t rangeUpper = 0;
};

// Sends each status text, range and position the search reports into the shared Recorder, in the
// order the search reports them.
class RecordingProgress : public Progress {
public:
    explicit RecordingProgress(Recorder& recorder) : recorder_(recorder) {}
    void status(const std::string& text) override { recorder_.statuses.push_back(text); }
    void progressRange(uint64_t, uint64_t upper) override { recorder_.rangeUpper = upper; }
    void progressPos(uint64_t position) override { recorder_.positions.push_back(position); }

private:
    Recorder& recorder_;
};

// A flat disk of whole sectors with helpers to write tables and boot sectors into it.
struct Disk {
    // Zero-filled, so any sector a test does not write reads as empty and matches no table entry
    // or boot sector. Helpers index the buffer directly, so callers keep every sector they write
    // inside the disk.
    explicit Disk(uint64_t sectors) : bytes(sectors * 512, 0) {}
    // Writes one of the four 16-byte MBR entries that start at offset 446 of `tableSector`: type
    // at +4, first sector at +8 and sector count at +12, little-endian. The same helper fills
    // extended boot records, whose sector numbers are relative.
    void mbrEntry(uint64_t tableSector, int index, uint8_t type, uint32_t first, uint32_t count) {
        size_t at = tableSector * 512 + 446 + 16 * index;
        bytes[at + 4] = type;
        test::putLe32(bytes, at + 8, first);
        test::putLe32(bytes, at + 12, count);
    }
    // Writes the "NTFS    " identifier after a jump, the bytes per sector at 11 and a 64-bit total
    // sector count at 40. The size shown is the total count times `sectorBytes`, not times 512.
    void ntfs(uint64_t sector, uint64_t totalSectors, uint16_t sectorBytes = 512) {
        size_t at = sector * 512;
        std::memcpy(&bytes[at], "\xEB\x52\x90NTFS    ", 11);
        test::putLe16(bytes, at + 11, sectorBytes);
        test::putLe64(bytes, at + 40, totalSectors);
    }
    // Fills a FAT boot parameter block: 512 bytes per sector, 4 sectors per cluster, 1 reserved
    // sector, 2 FATs, 512 root entries, a 16-bit FAT size at 22 and a 32-bit total sector count at
    // 32.
    void fat(uint64_t sector, const char* oem, uint16_t sectorsPerFat, uint32_t totalSectors) {
        size_t at = sector * 512;
        std::memcpy(&bytes[at], "\xEB\x3C\x90", 3);
        std::memcpy(&bytes[at + 3], oem, 8);
        test::putLe16(bytes, at + 11, 512);
        bytes[at + 13] = 4;
        test::putLe16(bytes, at + 14, 1);
        bytes[at + 16] = 2;
        test::putLe16(bytes, at + 17, 512);
        test::putLe16(bytes, at + 22, sectorsPerFat);
        test::putLe32(bytes, at + 32, totalSectors);
        // A zero 16-bit FAT size together with a 32-bit FAT size at 36 is the FAT32 layout, so
        // passing 0 yields a FAT32 boot sector.
        if (sectorsPerFat == 0) test::putLe32(bytes, at + 36, 1000);
    }
    // The HFS+ volume header sits 1024 bytes into the volume, with big-endian block size (4096) at
    // 40 and block count at 44, so the volume spans `blocks` × 8 sectors. The default signature is
    // the plain HFS+ one.
    void hfsPlus(uint64_t volumeSector, uint32_t blocks, const char* signature = "H+\0\4") {
        size_t at = volumeSector * 512 + 1024;
        std::memcpy(&bytes[at], signature, 4);
        test::putBe32(bytes, at + 40, 4096);
        test::putBe32(bytes, at + 44, blocks);
    }
    // A 1 KiB-block ext superblock of `blocks` blocks, copy of group `group`.
    void ext(uint64_t superblockSector, uint32_t blocks, uint16_t group = 0) {
        // Fields are written little-endian: inode count, block count, first data block 1 (as 1 KiB
        // blocks need), 8192 blocks per group, 128 inodes per group, the 0xEF53 magic at 56, and
        // the group number at 0x5A that tells a primary superblock from a backup.
        size_t at = superblockSector * 512;
        test::putLe32(bytes, at, 128);
        test::putLe32(bytes, at + 4, blocks);
        test::putLe32(bytes, at + 20, 1);
        test::putLe32(bytes, at + 32, 8192);
        test::putLe32(bytes, at + 40, 128);
        test::putLe16(bytes, at + 56, 0xEF53);
        test::putLe16(bytes, at + 0x5A, group);
    }
    // A 4 KiB-block XFS superblock (and, for a copy, the same one at a group's start).
    void xfs(uint64_t sector, uint64_t blocks, uint32_t groupBlocks, uint32_t groups) {
        // Block size, total blocks, blocks per group and group count are big-endian. Group blocks
        // × groups must cover `blocks` for the superblock to be listed.
        size_t at = sector * 512;
        std::memcpy(&bytes[at], "XFSB", 4);
        test::putBe32(bytes, at + 4, 4096);
        test::putBe64(bytes, at + 8, blocks);
        std::memcpy(&bytes[at + 32], "0123456789abcdef", 16);
        test::putBe32(bytes, at + 84, groupBlocks);
        test::putBe32(bytes, at + 88, groups);
        bytes[at + 102] = 0x02;  // 512-byte sectors
    }
    // Raw image; the harness writes it to a temporary file and reads it as a disk of `bytes.size()
    // / 512` sectors.
    Bytes bytes;
};

// Each helper builds a fresh Partition over a new temporary file. The Recorder persists across
// calls in one test, so tests clear it before a second search.
class VolumeSearch : public testing::Test {
protected:
    std::vector<Row> standard(const Disk& disk, bool gpt = false) {
        // Kept in a member so the file outlives this call while `reader_` still has it open.
        file_ = std::make_unique<test::TempFile>(disk.bytes);
        EXPECT_TRUE(reader_.open(file_->path()));
        Partition partition(test::diskSource(reader_));
        partition.gptEnabled = gpt;
        RecordingProgress progress(recorder);
        for (const VolumeInfo& v : partition.standardSearch(progress).rows)
            recorder.rows.push_back(rowOf(v));
        return recorder.rows;
    }
    // `start` and `end` set the custom sector range; `skip` says whether the search jumps past a
    // volume it has sized or keeps scanning inside it.
    std::vector<Row> advanced(const Disk& disk, uint64_t start = 0, uint64_t end = 0,
                              bool skip = true) {
        file_ = std::make_unique<test::TempFile>(disk.bytes);
        EXPECT_TRUE(reader_.open(file_->path()));
        Partition partition(test::diskSource(reader_));
        partition.customStart = start;
        partition.customEnd = end;
        partition.skipVolumeSize = skip;
        RecordingProgress progress(recorder);
        // Each row as found, newest at the top as the page shows them.
        std::vector<Row> found;
        // Each row is inserted at the front as the callback reports it, giving newest-first order.
        auto result = partition.advancedSearch(
            disk.bytes.size() / 512, progress,
            [&](const VolumeInfo& v) { found.insert(found.begin(), rowOf(v)); });
        std::vector<Row> listed;
        for (const VolumeInfo& v : result.rows) listed.push_back(rowOf(v));
        // The returned rows must match the callback's newest-first order exactly, so result rows
        // are also newest first.
        EXPECT_EQ(listed, found);
        // Prepended so that rows from successive calls stay newest first, as on the page.
        recorder.rows.insert(recorder.rows.begin(), listed.begin(), listed.end());
        return recorder.rows;
    }

    Recorder recorder;
    FileReadSeekFlat reader_;
    std::unique_ptr<test::TempFile> file_;
};

// Sizes are sector counts × 512, truncated to whole MiB: 4096 sectors are 2 MiB, 2047 are 1 048
// 064 bytes and so 0, 1u << 31 sectors are 2^40 bytes or 1 048 576 MiB, and 6144 are 3 MiB.
TEST_F(VolumeSearch, MbrTypesGiveTheirNamesSizesAndStatusTexts) {
    Disk disk(64);
    disk.mbrEntry(0, 0, 0x01, 2, 4096);
    disk.mbrEntry(0, 1, 0x0E, 3, 2047);
    disk.mbrEntry(0, 2, 0x0C, 4, 1u << 31);
    disk.mbrEntry(0, 3, 0x42, 5, 6144);
    EXPECT_EQ(standard(disk), (std::vector<Row>{{"FAT12", "0", "2   MB", 2},
                                                {"FAT16", "1", "0   MB", 3},
                                                {"FAT32", "2", "1048576   MB", 4},
                                                {"NTFS", "3", "3   MB", 5}}));
    // Only three statuses for four entries: the FAT12 entry posts no status text of its own.
    EXPECT_EQ(recorder.statuses,
              (std::vector<std::string>{"found FAT 16...", "found FAT 32...", "NTFS..."}));
}

// Both type 0x07 entries give the same status-independent size. The one at 8 has an all-zero boot
// sector and is listed as NTFS, while the one at 16 carries the exFAT identifier and becomes
// FAT64.
TEST_F(VolumeSearch, Type7IsExFatOrNtfsByItsBootSector) {
    Disk disk(64);
    disk.mbrEntry(0, 0, 0x07, 8, 2048);
    disk.mbrEntry(0, 1, 0x07, 16, 2048);
    disk.mbrEntry(0, 2, 0x83, 24, 2048);
    disk.mbrEntry(0, 3, 0x99, 32, 2048);
    std::memcpy(&disk.bytes[16 * 512],
                "\xEB\x76\x90"
                "EXFAT   ",
                11);
    // Type 0x83 is named extX from its type alone, and an unrecognized type 0x99 still gets a row
    // named Unknown.
    EXPECT_EQ(standard(disk), (std::vector<Row>{{"NTFS", "0", "1   MB", 8},
                                                {"FAT64", "1", "1   MB", 16},
                                                {"extX", "2", "1   MB", 24},
                                                {"Unknown", "3", "1   MB", 32}}));
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"found NTFS 1...", "found FAT64...",
                                                           "found ext2...", "found UNKNOWN..."}));
}

// Slots 0 and 1 are empty (type 0), yet the search goes on to read slots 2 and 3.
TEST_F(VolumeSearch, EmptyEntriesBeforeUsedOnesDoNotHideThem) {
    Disk disk(64);
    disk.mbrEntry(0, 2, 0x06, 40, 4096);
    disk.mbrEntry(0, 3, 0x83, 50, 4096);
    auto rows = standard(disk);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start, 40u);
    EXPECT_EQ(rows[1].start, 50u);
}

// Rows come out primaries first, in slot order (2, then 20 from slot 2 after the extended slot),
// then the logical volumes. The extended entry itself gives no row.
TEST_F(VolumeSearch, LogicalVolumesStartFromTheExtendedBaseAndPrimariesAfterItStay) {
    Disk disk(256);
    disk.mbrEntry(0, 0, 0x07, 2, 10);
    disk.mbrEntry(0, 1, 0x0F, 100, 150);
    disk.mbrEntry(0, 2, 0x0B, 20, 10);
    // EBR at 100: logical at 100+2, link to 100+40; EBR at 140: logical at 140+3.
    disk.mbrEntry(100, 0, 0x0B, 2, 30);
    disk.mbrEntry(100, 1, 0x05, 40, 50);
    disk.mbrEntry(140, 0, 0x07, 3, 30);
    auto rows = standard(disk);
    std::vector<uint64_t> starts;
    for (const auto& row : rows) starts.push_back(row.start);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2, 20, 102, 143}));
    // The last status comes from the final logical volume, the type 0x07 one at 143.
    EXPECT_EQ(recorder.statuses.back(), "found NTFS...");
}

TEST_F(VolumeSearch, ExtendedChainsEndAtALoopOrAfterFiftyRecords) {
    Disk loop(256);
    loop.mbrEntry(0, 0, 0x05, 100, 150);
    loop.mbrEntry(100, 0, 0x06, 2, 30);
    loop.mbrEntry(100, 1, 0x05, 0, 50);  // links back to itself
    // The link back to sector 100 is met once and then stops the chain, leaving just the one
    // logical volume.
    EXPECT_EQ(standard(loop).size(), 1u);

    recorder.rows.clear();
    Disk chain(200);
    // Extended base 1; EBR k sits at 1 + 2k, its logical volume at 2 + 2k, and its link (relative
    // to the base) points to the next EBR at 3 + 2k. Sixty records are written but the walk is
    // capped.
    chain.mbrEntry(0, 0, 0x05, 1, 199);
    for (uint32_t k = 0; k < 60; ++k) {
        chain.mbrEntry(1 + 2 * k, 0, 0x06, 1, 1);
        chain.mbrEntry(1 + 2 * k, 1, 0x05, 2 * (k + 1), 2);
    }
    // One row per EBR read, so the row count equals the cap rather than the 60 records written.
    EXPECT_EQ(standard(chain).size(), kMaxExtendedBootRecords);
}

TEST_F(VolumeSearch, AnExtendedBaseBeyondTheDiskEndsQuietly) {
    Disk disk(16);
    disk.mbrEntry(0, 0, 0x06, 2, 10);
    // This base sector lies far past the 16-sector disk; reading it ends the chain, and the
    // primary at 2 still gets its row.
    disk.mbrEntry(0, 1, 0x05, 0xFFFFFFF0, 10);
    EXPECT_EQ(standard(disk).size(), 1u);
}

// GPT: a header at sector 1 and 128-byte entries from the sector it names.
struct GptDisk : Disk {
    // The header claims entries from LBA 2 (byte 1024), `entryCount` of them, each 128 bytes,
    // matching where entry() writes.
    explicit GptDisk(uint64_t sectors, uint32_t entryCount = 128) : Disk(sectors) {
        std::memcpy(&bytes[512], "EFI PART", 8);
        test::putLe64(bytes, 512 + 72, 2);
        test::putLe32(bytes, 512 + 80, entryCount);
        test::putLe32(bytes, 512 + 84, 128);
    }
    // Writes the first four bytes of the type GUID, the first and last LBA at 32 and 40, and the
    // name as UTF-16LE at 56, truncated to 36 characters.
    void entry(int index, uint32_t guidStart, uint64_t first, uint64_t last,
               const std::string& name) {
        size_t at = 1024 + 128 * index;
        test::putLe32(bytes, at, guidStart);
        bytes[at + 8] = 0x11;
        test::putLe64(bytes, at + 32, first);
        test::putLe64(bytes, at + 40, last);
        for (size_t i = 0; i < name.size() && i < 36; ++i) bytes[at + 56 + 2 * i] = name[i];
    }
};

TEST_F(VolumeSearch, GptEntriesAreIdentifiedByTheirVolumes) {
    GptDisk disk(9000);
    disk.entry(0, 0xC12A7328, 64, 4159, "EFI");
    // A zero FAT size takes the FAT32 path; 4096 total sectors give "2  MB", spaced differently
    // from the NTFS rows' "1   MB".
    disk.fat(64, "mkfs.fat", 0, 4096);
    // This entry has a valid NTFS boot sector, yet the expected rows leave it out. Row index text
    // therefore counts listed rows, so entry 3 appears as index "1".
    disk.entry(1, 0xE3C9E316, 4160, 4200, "Microsoft reserved partition");
    disk.ntfs(4160, 4000);
    // Entry 2 is unused: the entries after it are still read.
    disk.entry(3, 0xEBD0A0A2, 4300, 6400, "Basic data partition");
    disk.ntfs(4300, 2100);
    disk.entry(4, 0x48465300, 6500, 7500, "Apple");
    disk.hfsPlus(6500, 200);
    disk.entry(5, 0x0FC63DAF, 7600, 8647, "Linux filesystem");
    // Only the ext magic, 1024 bytes into the volume; with a zero block count the row reads "0
    // MB".
    test::putLe16(disk.bytes, (7600 + 2) * 512 + 56, 0xEF53);
    // An unidentified GPT volume is listed under its entry name, with size "0".
    disk.entry(6, 0x12345678, 8700, 8900, "Mystery");
    // A FAT16 boot sector whose FAT size is no known layout and whose BPB is unsound.
    disk.entry(7, 0x12345679, 8901, 8950, "Odd");
    std::memcpy(&disk.bytes[8901 * 512], "\xEB\x3C\x90MSDOS5.0", 11);
    test::putLe16(disk.bytes, 8901 * 512 + 22, 77);
    // Outside the disk: passed over.
    disk.entry(8, 0x12345670, 100000, 100100, "Beyond");

    // Entry 7 ("Odd") and entry 8 ("Beyond") produce no row.
    EXPECT_EQ(standard(disk, true), (std::vector<Row>{{"FAT32", "0", "2  MB", 64},
                                                      {"NTFS", "1", "1   MB", 4300},
                                                      {"HFS+", "2", "0", 6500},
                                                      {"extX", "3", "0   MB", 7600},
                                                      {"Mystery", "4", "0", 8700}}));
    // The unknown Mystery volume, being the last one listed, posts the final status.
    EXPECT_EQ(recorder.statuses.back(), "found unknown...");
}

TEST_F(VolumeSearch, LinuxPartitionsStartingWithAnXfsSuperblockAreNamedXfs) {
    Disk disk(8192);
    disk.mbrEntry(0, 0, 0x83, 64, 2048);
    std::memcpy(&disk.bytes[64 * 512], "XFSB", 4);
    disk.mbrEntry(0, 1, 0x83, 4096, 2048);
    // The same type 0x83 is named from its content: "XFSB" at the partition's first sector gives
    // XFS. Without it the partition stays extX with the "found ext2..." status.
    EXPECT_EQ(standard(disk), (std::vector<Row>{{"XFS", "0", "1   MB", 64},
                                                {"extX", "1", "1   MB", 4096}}));
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"found XFS...", "found ext2..."}));

    GptDisk gpt(9000);
    gpt.entry(0, 0x0FC63DAF, 2048, 6143, "Linux filesystem");
    std::memcpy(&gpt.bytes[2048 * 512], "XFSB", 4);
    recorder.rows.clear();
    EXPECT_EQ(standard(gpt, true), (std::vector<Row>{{"XFS", "0", "2   MB", 2048}}));
}

TEST_F(VolumeSearch, LinuxPartitionsHoldingABtrfsSuperblockAt64KiBAreNamedBtrfs) {
    Disk disk(8192);
    disk.mbrEntry(0, 0, 0x83, 64, 2048);
    // The Btrfs superblock lies 64 KiB into the volume with its magic 0x40 bytes in, so the magic
    // sits at byte 0x10040 from the partition start.
    std::memcpy(&disk.bytes[64 * 512 + 0x10040], "_BHRfS_M", 8);
    disk.mbrEntry(0, 1, 0x83, 4096, 2048);
    // The magic one sector off is no superblock.
    std::memcpy(&disk.bytes[4096 * 512 + 0x10040 + 512], "_BHRfS_M", 8);
    EXPECT_EQ(standard(disk), (std::vector<Row>{{"Btrfs", "0", "1   MB", 64},
                                                {"extX", "1", "1   MB", 4096}}));
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"found Btrfs...", "found ext2..."}));

    GptDisk gpt(9000);
    gpt.entry(0, 0x0FC63DAF, 2048, 6143, "Linux filesystem");
    std::memcpy(&gpt.bytes[2048 * 512 + 0x10040], "_BHRfS_M", 8);
    recorder.rows.clear();
    EXPECT_EQ(standard(gpt, true), (std::vector<Row>{{"Btrfs", "0", "2   MB", 2048}}));
}

// A 4Kn disk's NTFS counts its size in 4096-byte sectors; a sector size NTFS never has is
// no NTFS boot sector.
TEST_F(VolumeSearch, NtfsSizesAreCountedInTheBootSectorsOwnSectors) {
    // Three 32-sector entries whose NTFS boot sectors claim 4096-, 1024- and 3000-byte sectors.
    GptDisk disk(200);
    disk.entry(0, 0xEBD0A0A2, 64, 95, "four k");
    // 512 sectors × 4096 bytes = 2 MiB, though the entry spans only 32 disk sectors: the size
    // comes from the boot sector.
    disk.ntfs(64, 512, 4096);
    disk.entry(1, 0xEBD0A0A2, 96, 127, "one k");
    // 4096 × 1024 bytes = 4 MiB.
    disk.ntfs(96, 4096, 1024);
    disk.entry(2, 0xEBD0A0A2, 128, 159, "odd");
    disk.ntfs(128, 512, 3000);
    auto rows = standard(disk, true);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{"NTFS", "0", "2   MB", 64}));
    EXPECT_EQ(rows[1], (Row{"NTFS", "1", "4   MB", 96}));
    EXPECT_NE(rows[2].fs, "NTFS");

    Disk bare(16);
    bare.ntfs(4, 1024, 4096);
    recorder = {};
    // The sector search applies the same rule: 1024 × 4096 bytes = 4 MiB, even on a 16-sector
    // disk.
    EXPECT_EQ(advanced(bare, 0, 0, false), (std::vector<Row>{{"NTFS", "0", "4   MB", 4}}));
}

TEST_F(VolumeSearch, GptListsAtMostSeventyTwoVolumes) {
    GptDisk disk(400);
    for (int i = 0; i < 100; ++i) disk.entry(i, 0x12345678, 300 + i, 300 + i, "p");
    // A hundred one-sector entries, of which only the cap's worth are listed.
    EXPECT_EQ(standard(disk, true).size(), kMaxGptVolumes);
}

TEST_F(VolumeSearch, AHostileGptHeaderIsBoundedAndAnArrayOutsideTheDiskEndsQuietly) {
    // An entry count of 0xFFFFFFFF and an entry size of 0x7FFFFFFF still leave exactly the one
    // real entry listed.
    GptDisk disk(64, 0xFFFFFFFF);
    test::putLe32(disk.bytes, 512 + 84, 0x7FFFFFFF);
    disk.entry(0, 0x12345678, 40, 50, "one");
    EXPECT_EQ(standard(disk, true).size(), 1u);
    recorder.rows.clear();
    // 2^56 sectors × 512 bytes does not fit in 64 bits; the search returns no rows instead of
    // reading a wrapped offset.
    test::putLe64(disk.bytes, 512 + 72, UINT64_MAX / 256);
    EXPECT_TRUE(standard(disk, true).empty());
}

TEST_F(VolumeSearch, TheSectorSearchJumpsOverVolumesUnlessToldNotTo) {
    Disk disk(12288);
    disk.ntfs(2048, 4095);
    // Sector 2048 + 4095 is the backup copy of the first boot sector, so with skipping it is
    // jumped over and not listed.
    disk.ntfs(2048 + 4095, 4095);  // the backup boot sector at the volume's end
    disk.hfsPlus(8192, 256, "HX\0\5");  // case-sensitive HFSX reads as HFS+
    // Newest first: the HFS+ volume at 8192 (256 × 4096 bytes = 1 MiB) is found after the NTFS
    // one.
    EXPECT_EQ(advanced(disk),
              (std::vector<Row>{{"HFS+", "1", "1  MB", 8192}, {"NTFS", "0", "1   MB", 2048}}));
    recorder.rows.clear();
    // Without skipping, the backup boot sector is found as a third volume, in the middle of the
    // newest-first list.
    auto rows = advanced(disk, 0, 0, false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].start, 2048u + 4095u);
    // Progress is reported on a 0–1000 scale, and its last position reaches the top.
    EXPECT_EQ(recorder.rangeUpper, 1000u);
    EXPECT_EQ(recorder.positions.back(), 1000u);
}

// A volume that begins where an HFS+ volume ends is found after the jump over it.
TEST_F(VolumeSearch, TheJumpOverAnHfsPlusVolumeLandsOnItsEnd) {
    Disk disk(12288);
    // 512 blocks × 4096 bytes = 4096 sectors, so the jump lands exactly on 6144, where the next
    // volume begins.
    disk.hfsPlus(2048, 512);  // 2 MiB: sectors 2048 to 6143
    disk.ntfs(6144, 4095);
    EXPECT_EQ(advanced(disk),
              (std::vector<Row>{{"NTFS", "1", "1   MB", 6144}, {"HFS+", "0", "2  MB", 2048}}));
}

TEST_F(VolumeSearch, TheSectorSearchFindsFatKindsWhateverTheirName) {
    Disk disk(8192);
    disk.fat(100, "MSDOS5.0", 128, 4096);  // 128 sectors per FAT: this search only
    disk.fat(5000, "mkfs.fat", 12, 3000);  // sound BPB, few clusters: FAT12
    auto rows = advanced(disk);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (Row{"FAT16", "0", "2  MB", 100}));
    EXPECT_EQ(rows[0], (Row{"FAT12", "1", "1  MB", 5000}));
}

// Linux volumes with no table left: the primary superblocks list their volumes, while ext's
// backup superblocks and XFS's copies at its group starts list none, skipping or not.
TEST_F(VolumeSearch, TheSectorSearchFindsExtAndXfsButNotTheirCopies) {
    // Both passes must find the same two primaries and none of the copies; the rows are sorted by
    // start because their order is not what is checked.
    Disk disk(16384);
    // The superblock sits 2 sectors (1024 bytes) into the volume, so the volume starts at 2048;
    // 2048 blocks of 1 KiB = 2 MiB.
    disk.ext(2048 + 2, 2048);             // 2 MiB ext at sector 2048
    disk.ext(2048 + 1000, 2048, 1);       // a backup superblock (group 1) inside it
    // 1024 blocks × 4096 bytes = 4 MiB, and 256 × 4 groups cover all 1024 blocks.
    disk.xfs(8192, 1024, 256, 4);         // 4 MiB XFS of four groups
    // Group 1 starts 256 blocks × 4096 bytes = 2048 sectors in, where this copy sits.
    disk.xfs(8192 + 2048, 1024, 256, 4);  // group 1's copy
    // 100 × 4 = 400 group blocks fall short of 1024, so this superblock is not listed.
    disk.xfs(14000, 1024, 100, 4);        // groups that do not cover the blocks
    for (bool skip : {true, false}) {
        recorder = {};
        std::vector<std::pair<std::string, uint64_t>> found;
        for (const Row& row : advanced(disk, 0, 0, skip))
            found.emplace_back(row.fs + " " + row.size, row.start);
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_EQ(found, (std::vector<std::pair<std::string, uint64_t>>{{"extX 2   MB", 2048},
                                                                         {"XFS 4   MB", 8192}}))
            << "skip " << skip;
        // The XFS status text is posted in both the skipping and the non-skipping pass.
        EXPECT_NE(std::find(recorder.statuses.begin(), recorder.statuses.end(), "found XFS..."),
                  recorder.statuses.end());
    }
}

TEST_F(VolumeSearch, TheSectorSearchRespectsItsRange) {
    Disk disk(8192);
    disk.ntfs(3000, 4000);
    disk.ntfs(7000, 1000);
    // A start past the disk finds nothing; an end inside a chunk still lets the chunk be
    // examined; an end before a chunk stops there.
    EXPECT_TRUE(advanced(disk, 9000).empty());
    // Only the NTFS at 3000 is found; the one at 7000 lies beyond the end.
    EXPECT_EQ(advanced(disk, 2500, 2600, false).size(), 1u);
    recorder.rows.clear();
    EXPECT_TRUE(advanced(disk, 0, 100).empty());
}

TEST_F(VolumeSearch, AVolumeInTheLastPartialChunkIsFound) {
    Disk disk(2048 + 700);
    // The volume starts 100 sectors before the disk's end and claims 4000 sectors, far past it,
    // yet it is still listed.
    disk.ntfs(2048 + 600, 4000);
    auto rows = advanced(disk);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].start, 2648u);
}

TEST_F(VolumeSearch, StopEndsTheSectorSearch) {
    Disk disk(8192);
    disk.ntfs(10, 3000);
    disk.ntfs(5000, 3000);
    file_ = std::make_unique<test::TempFile>(disk.bytes);
    ASSERT_TRUE(reader_.open(file_->path()));
    Partition partition(test::diskSource(reader_));
    RecordingProgress progress(recorder);
    // Asking to stop from inside the first callback ends the scan, so the NTFS at 5000 is never
    // reached.
    auto result = partition.advancedSearch(8192, progress,
                                           [&](const VolumeInfo&) { progress.requestStop(); });
    for (const VolumeInfo& v : result.rows) recorder.rows.push_back(rowOf(v));
    EXPECT_EQ(recorder.rows.size(), 1u);
    // The last status is the one posted for the first NTFS found.
    EXPECT_EQ(recorder.statuses.back(), "found NTFS 1...");
}

TEST(BootSectors, FatAndExFatSizesCountTheirOwnSectors) {
    // mkfs.fat -S 4096 on a 4Kn disk: 4096-byte sectors, a small FAT32 whose count sits in
    // the 16-bit field; mkfs.exfat there: a sector shift of 12.
    Bytes fat(512, 0);
    std::memcpy(&fat[0], "\xEB\x58\x90mkfs.fat", 11);
    test::putLe16(fat, 11, 4096);
    fat[13] = 1;
    test::putLe16(fat, 14, 32);
    fat[16] = 2;
    // The 16-bit total sector field (19) holds the count: 1536 sectors of 4096 bytes. There are no
    // root entries, and the FAT32 FAT size at 36 is 2.
    test::putLe16(fat, 19, 1536);
    test::putLe32(fat, 36, 2);
    const BootSectorId fat32 = identifyBootSector(fat, BootSectorRules{});
    EXPECT_EQ(fat32.kind, BootKind::Fat32);
    EXPECT_EQ(fat32.sizeBytes, 1536u * 4096u);

    Bytes exfat(512, 0);
    std::memcpy(&exfat[0], "\xEB\x76\x90" "EXFAT   ", 11);
    test::putLe64(exfat, 72, 1536);
    // exFAT's bytes-per-sector shift at 108 scales the sector count at 72: shift 12 gives 1536 ×
    // 4096. Shift 9 and a zero shift both give 1536 × 512.
    for (auto [shift, bytes] : {std::pair{12, 4096u}, {9, 512u}, {0, 512u}}) {
        exfat[108] = static_cast<uint8_t>(shift);
        const BootSectorId id = identifyBootSector(exfat, BootSectorRules{});
        EXPECT_EQ(id.kind, BootKind::ExFat);
        EXPECT_EQ(id.sizeBytes, 1536u * bytes) << shift;
    }
}

}  // namespace
}  // namespace prendle
