// The free-space query of every file system against what the tools say is free in the
// project's fixtures (tests/fixtures/make_allocation.sh: blkls, dumpe2fs, xfs_db), and the
// same fixtures with their allocation record damaged: the answer is then "cannot tell",
// never "all free".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "disk/file_read_seek_flat.h"
#include "disk/memory_sector_source.h"
#include "fs/file_systems.h"
#include "support/disk_view.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/";

std::string readText(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::vector<uint8_t> unpack(const std::string& fixture) {
    std::vector<uint8_t> out;
    FILE* pipe = ::popen(("xz -dc '" + kFixtures + fixture + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.insert(out.end(), buffer, buffer + got);
    ::pclose(pipe);
    return out;
}

// Opens the volume by the table's probe and parses it in the standard mode.
std::unique_ptr<fs::FileSystem> openParsed(const readWriteInterface& reader) {
    VolumeView view = test::viewOf(reader);
    auto probe = fs::identifyFileSystem(*view.source);
    if (!probe) return nullptr;
    const fs::FileSystemType* type = fs::findFileSystem(probe->kind);
    if (type == nullptr) return nullptr;
    auto fileSystem = type->open(view, VolumeInfo{}, fs::OpenOptions{});
    Progress quiet;
    if (!fileSystem || !fileSystem->parse(fs::ParseMode::Standard, quiet)) return nullptr;
    return fileSystem;
}

std::string describe(const std::vector<fs::ByteRange>& ranges, size_t from) {
    std::string out;
    for (size_t i = from; i < ranges.size() && i < from + 3; ++i)
        out += "[" + std::to_string(ranges[i].offset) + ", +" + std::to_string(ranges[i].length) + "] ";
    return out.empty() ? "(none)" : out;
}

class FreeRangesOfFixture : public testing::TestWithParam<std::string> {};

TEST_P(FreeRangesOfFixture, MatchWhatTheToolsCallFree) {
    const auto reference = nlohmann::json::parse(readText(kFixtures + "allocation/free_ranges.json"));
    ASSERT_TRUE(reference.contains(GetParam()));
    std::vector<fs::ByteRange> expected;
    for (const auto& range : reference[GetParam()])
        expected.push_back({range[0].get<uint64_t>(), range[1].get<uint64_t>()});

    // Large volumes are read from a file rather than memory.
    test::TempFolder folder;
    const std::string image = folder.path() + "/volume.img";
    ASSERT_EQ(std::system(("xz -dc '" + kFixtures + GetParam() + "' > '" + image + "'").c_str()), 0);
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(image));
    auto fileSystem = openParsed(reader);
    ASSERT_NE(fileSystem, nullptr);
    const fs::FreeSpace free = fileSystem->unallocatedRanges();
    ASSERT_TRUE(free.ranges.has_value()) << free.why;
    const std::vector<fs::ByteRange>& got = *free.ranges;
    size_t differs = 0;
    while (differs < got.size() && differs < expected.size() &&
           got[differs].offset == expected[differs].offset &&
           got[differs].length == expected[differs].length)
        ++differs;
    EXPECT_TRUE(differs == got.size() && differs == expected.size())
        << got.size() << " ranges, the tools list " << expected.size() << "; from range " << differs
        << ": got " << describe(got, differs) << ", the tools " << describe(expected, differs);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FreeRangesOfFixture,
    testing::Values("fat/fat12.img.xz", "fat/fat16.img.xz", "fat/fat32.img.xz",
                    "allocation/fat-jpegs.img.xz", "exfat/exfat.img.xz", "ntfs/ntfs.img.xz",
                    "hfsplus/built-512.raw.xz", "hfsplus/built-4k.raw.xz",
                    "hfsplus/built-8k.raw.xz", "hfsplus/macos-hfsplus.raw.xz", "ext/ext2.img.xz",
                    "ext/ext3.img.xz", "ext/ext4.img.xz", "ext/ext4-1k.img.xz",
                    "ext/ext4-inline.img.xz", "allocation/ext4-uninit.img.xz", "xfs/v4.img.xz",
                    "xfs/v5.img.xz", "xfs/v5-large.img.xz"),
    [](const testing::TestParamInfo<std::string>& param) {
        std::string name;
        for (char c : param.param.substr(0, param.param.find('.')))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// An allocation record overwritten with zeros (or with ones where a structure is held)
// reads as "cannot tell": a zeroed bitmap would otherwise call every live file free.
struct Damage {
    const char* name;
    const char* fixture;
    uint64_t offset;  // where the record lies, as the tools place it
    size_t length;
    uint8_t fill;
    const char* why;  // a piece of the reason given
};

class DamagedAllocationRecord : public testing::TestWithParam<Damage> {};

TEST_P(DamagedAllocationRecord, IsNeverReadAsFreeSpace) {
    const Damage& damage = GetParam();
    std::vector<uint8_t> bytes = unpack(damage.fixture);
    ASSERT_GE(bytes.size(), damage.offset + damage.length);
    {
        MemorySectorSource sound(bytes);
        auto fileSystem = openParsed(sound);
        ASSERT_NE(fileSystem, nullptr);
        ASSERT_TRUE(fileSystem->unallocatedRanges().ranges.has_value());
    }
    std::memset(bytes.data() + damage.offset, damage.fill, damage.length);
    MemorySectorSource damaged(std::move(bytes));
    auto fileSystem = openParsed(damaged);
    ASSERT_NE(fileSystem, nullptr);
    const fs::FreeSpace free = fileSystem->unallocatedRanges();
    ASSERT_FALSE(free.ranges.has_value()) << describe(*free.ranges, 0);
    EXPECT_NE(free.why.find(damage.why), std::string::npos) << free.why;
}

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedAllocationRecord,
    testing::Values(
        // FAT16: the first FAT, sectors 2-25 (fsstat), all of it zeros.
        Damage{"FatZeroed", "fat/fat16.img.xz", 2 * 512, 24 * 512, 0, "media byte"},
        // exFAT: the Allocation Bitmap in cluster 2, the heap's first (sector 4096).
        Damage{"ExfatBitmapZeroed", "exfat/exfat.img.xz", 4096 * 512, 192, 0, "root folder"},
        // ext4 with 1 KiB blocks: group 0's block bitmap at block 259 (dumpe2fs).
        Damage{"ExtBitmapZeroed", "allocation/ext4-uninit.img.xz", 259 * 1024, 1024, 0,
               "superblock's block free"},
        // NTFS: $Bitmap at cluster 2055 of 4 KiB (istat 6).
        Damage{"NtfsBitmapZeroed", "ntfs/ntfs.img.xz", 2055 * 4096, 2048, 0, "cluster 0"},
        // HFS+ with 512-byte blocks: the allocation file from block 3 (the header's fork).
        Damage{"HfsAllocationZeroed", "hfsplus/built-512.raw.xz", 3 * 512, 1024, 0,
               "volume header's block free"},
        // XFS version 4: group 0's free-space B-tree root at block 1 of 4 KiB (xfs_db
        // "agf 0" bnoroot), its magic overwritten.
        Damage{"XfsFreeTreeBroken", "xfs/v4.img.xz", 1 * 4096, 4, 0, "group 0"}),
    [](const testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST(FreeRangesOfFixture, UnknownBeforeTheParse) {
    MemorySectorSource source(unpack("fat/fat16.img.xz"));
    VolumeView view = test::viewOf(source);
    auto probe = fs::identifyFileSystem(*view.source);
    ASSERT_TRUE(probe);
    auto fileSystem = fs::findFileSystem(probe->kind)->open(view, VolumeInfo{}, fs::OpenOptions{});
    EXPECT_FALSE(fileSystem->unallocatedRanges().ranges.has_value());
}

TEST(FreeRanges, MergesNeighboursAndReadsBitsInEitherOrder) {
    fs::FreeRanges lsb;
    // Read from bit 0, 0xB1 leaves bits 1-3 and 6 clear, 0xFE bit 0 (unit 8).
    const uint8_t bits[] = {0xB1, 0xFE};
    lsb.addClearBits(bits, 16, false, 10, 1000, 4);
    auto ranges = lsb.take();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].offset, 1000u + 11 * 4);
    EXPECT_EQ(ranges[0].length, 3u * 4);
    EXPECT_EQ(ranges[1].offset, 1000u + 16 * 4);
    EXPECT_EQ(ranges[1].length, 1u * 4);
    EXPECT_EQ(ranges[2].offset, 1000u + 18 * 4);

    fs::FreeRanges msb;
    msb.addClearBits(bits, 12, true, 0, 0, 1);  // 1011 0001 1111: clear are 1, 4, 5, 6
    ranges = msb.take();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].offset, 1u);
    EXPECT_EQ(ranges[1].offset, 4u);
    EXPECT_EQ(ranges[1].length, 3u);

    // Out of order and overlapping, as a damaged record may give them: sorted and merged.
    fs::FreeRanges any;
    any.add(100, 10);
    any.add(0, 10);
    any.add(5, 10);
    any.add(110, 5);
    ranges = any.take();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].length, 15u);
    EXPECT_EQ(ranges[1].offset, 100u);
    EXPECT_EQ(ranges[1].length, 15u);
}

TEST(FreeRanges, TooManyRangesAreUnknownNotAHugeList) {
    // Every other unit free: more separate ranges than the bound allows.
    std::vector<uint8_t> bits(fs::FreeRanges::kMaxRanges / 4 + 1, 0x55);
    fs::FreeRanges free;
    EXPECT_FALSE(free.addClearBits(bits, uint64_t{bits.size()} * 8, false, 0, 0, 4096));
    const fs::FreeSpace space = fs::FreeSpace::from(free, "the test bitmap", UINT64_MAX);
    EXPECT_FALSE(space.ranges.has_value());
    EXPECT_NE(space.why.find("the test bitmap"), std::string::npos);
}

}  // namespace
}  // namespace prendle
