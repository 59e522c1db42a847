// The registries tell what a volume holds: each file-system line's probe, asked in table
// order, and the names, the "Treat file system as:" items and the volume systems' search
// all come from the tables, so a file system or volume system of the tests' own, plugged in
// with one line each, is found, listed and read like the built-in ones.
#include "fs/file_systems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/file_handle.h"
#include "disk/memory_sector_source.h"
#include "plugins/testfs/test_file_system.h"
#include "plugins/testvs/test_volume_system.h"
#include "support/disk_view.h"
#include "support/image_builder.h"
#include "volumes/volume_systems.h"

namespace prendle {
namespace {

// The starts of fixture volumes made by mkntfs, mkfs.fat, mkfs.exfat, mke2fs and the HFS+ builder.
TEST(FileSystemProbes, EachFixtureVolumeIsToldByItsOwnLine) {
    const std::pair<const char*, FileSystemKind> cases[] = {
        {"ntfs/ntfs.img.xz", FileSystemKind::Ntfs},
        {"fat/fat12.img.xz", FileSystemKind::Fat12},
        {"fat/fat16.img.xz", FileSystemKind::Fat16},
        {"fat/fat32.img.xz", FileSystemKind::Fat32},
        {"exfat/exfat.img.xz", FileSystemKind::ExFat},
        {"ext/ext4.img.xz", FileSystemKind::Ext},
        {"hfsplus/built-512.raw.xz", FileSystemKind::HfsPlus},
    };
    test::TempFolder folder;
    for (const auto& [fixture, kind] : cases) {
        const std::string image = folder.path() + "/volume";
        const std::string command = "xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                                    "/tests/fixtures/" + fixture + "' | head -c 65536 > '" + image +
                                    "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        MemorySectorSource reader(test::readWholeFile(image));
        const SourcePtr volume = test::diskSource(reader);
        const auto found = fs::identifyFileSystem(*volume);
        ASSERT_TRUE(found) << fixture;
        EXPECT_EQ(found->kind, kind) << fixture;
        // The size its header gives (the probe sees only the volume's start).
        EXPECT_GE(found->sizeBytes, 1u << 20) << fixture;
    }
    // Zeros and a volume shorter than a probe's bytes are nothing.
    MemorySectorSource zeros(std::vector<uint8_t>(8192));
    EXPECT_FALSE(fs::identifyFileSystem(*test::diskSource(zeros)));
    MemorySectorSource tiny(std::vector<uint8_t>(512, 0xEB));
    EXPECT_FALSE(fs::identifyFileSystem(*test::diskSource(tiny)));
}

TEST(FileSystemNames, TheTreatAsBoxListsTheTableInItsOrderWithRawLast) {
    EXPECT_EQ(fs::treatAsItems(),
              (std::vector<std::string>{"EXTX", "FAT16", "FAT32", "FAT64", "HFS+", "NTFS", "RAW",
                                        "XFS", "Btrfs", "APFS"}));
    const std::pair<const char*, const char*> names[] = {
        {"extx", "extX"}, {"FAT64", "fat64"}, {"hfs+", "HFS+"}, {"raw", "RAW"}, {"BTRFS", "Btrfs"}, {"apfs", "APFS"}, {"zfs", ""}};
    for (const auto& [item, name] : names) EXPECT_EQ(fs::treatAsVolumeName(item), name) << item;
}

class RegisteredTypes : public testing::Test {
protected:
    // One line each, as a new file system or volume system adds itself to the tables.
    void SetUp() override {
        fs::registerFileSystem(test::testFileSystem());
        registerVolumeSystem(test::testVolumeSystem());
    }
    void TearDown() override {
        fs::unregisterFileSystem("testfs");
        unregisterVolumeSystem("testvs");
    }
};

// An MBR disk: partition 1 (type 0xDA, no known kind) holds a test volume-system table whose
// one row holds a test file system; partition 2 (also 0xDA) holds a test file system itself.
std::vector<uint8_t> stackedDisk() {
    std::vector<uint8_t> disk(1024 * 512);
    auto entry = [&](int slot, uint32_t first, uint32_t count) {
        const size_t at = 446 + 16 * static_cast<size_t>(slot);
        disk[at + 4] = 0xDA;
        test::putLe32(disk, at + 8, first);
        test::putLe32(disk, at + 12, count);
    };
    entry(0, 64, 256);
    entry(1, 512, 128);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    test::writeTestTable(disk, 64 * 512, {{16, 64, "TESTFS"}});
    const auto inner = test::buildTestFsVolume(64 * 512, {{"inner.txt", "inside a table"}});
    std::copy(inner.begin(), inner.end(), disk.begin() + (64 + 16) * 512);
    const auto direct = test::buildTestFsVolume(
        128 * 512, {{"a.txt", "first file"}, {"b.bin", std::string(700, 'b')}});
    std::copy(direct.begin(), direct.end(), disk.begin() + 512 * 512);
    return disk;
}

std::string readEntry(fs::FileSystem& fileSystem, fs::EntryId id, Status& status) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/out";
    auto file = FileHandle::createWrite(path);
    if (!file.ok()) return {};
    Progress quiet;
    status = fileSystem.extract(id, file.value(), quiet);
    const auto bytes = test::readWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(RegisteredTypes, AreFoundListedAndRead) {
    // Listed: the names, --fs's list and the "Treat file system as:" box take it.
    EXPECT_STREQ(fileSystemKindName(test::kTestFsKind), "testfs");
    EXPECT_EQ(fileSystemKindFromName(" TESTFS "), test::kTestFsKind);
    const auto items = fs::treatAsItems();
    // In name order with RAW among them, then the ones offered after the rest.
    std::ptrdiff_t appended = 0;
    for (const fs::FileSystemType& type : fs::fileSystemTypes())
        if (type.treatAsAppended && *type.treatAsItem != 0) ++appended;
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end() - appended));
    EXPECT_NE(std::find(items.begin(), items.end(), "RAW"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "TESTFS"), items.end());
    EXPECT_EQ(fs::treatAsVolumeName("testfs"), "testfs");

    // Found: the table inside the unknown partition, and the file system in its row and in
    // the other partition, by their probes.
    MemorySectorSource reader(stackedDisk());
    VolumeSystemOptions options;
    options.identify = fs::identifyFileSystem;
    Progress quiet;
    auto found = findVolumes(test::diskSource(reader), options, quiet);
    ASSERT_TRUE(found) << found.error().message;
    const auto& rows = found.value().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].system, "mbr");
    EXPECT_EQ(rows[0].kind, FileSystemKind::Unknown);
    EXPECT_EQ(rows[1].system, "testvs");
    EXPECT_EQ(rows[1].parent, 0);
    EXPECT_EQ(rows[1].startSector, 64u + 16u);
    EXPECT_EQ(rows[1].kind, test::kTestFsKind);
    EXPECT_EQ(rows[2].system, "mbr");
    EXPECT_EQ(rows[2].kind, test::kTestFsKind);
    // Without the probes the rows stay of no known kind.
    EXPECT_EQ(
        findVolumes(test::diskSource(reader), VolumeSystemOptions{}, quiet).value().rows[2].kind,
        FileSystemKind::Unknown);

    // Read: the table opens each row by its kind, through the row's own bytes.
    const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
        {{"inner.txt", "inside a table"}},
        {{"a.txt", "first file"}, {"b.bin", std::string(700, 'b')}}};
    for (size_t r : {1u, 2u}) {
        const fs::FileSystemType* type = fs::findFileSystem(rows[r].kind);
        ASSERT_NE(type, nullptr);
        EXPECT_STREQ(type->name, "testfs");
        auto fileSystem = type->open(VolumeView(rows[r].source), rows[r], fs::OpenOptions{});
        ASSERT_TRUE(fileSystem->parse(fs::ParseMode::Standard, quiet));
        const auto& files = expected[r - 1];
        ASSERT_EQ(fileSystem->topLevel().size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(fileSystem->name(i), files[i].first);
            Status status;
            EXPECT_EQ(readEntry(*fileSystem, i, status), files[i].second);
            EXPECT_TRUE(status.ok());
        }
    }
}

// A file system's reads stay inside its row: a record that points past the row's end is
// an error, never the next volume's bytes.
TEST_F(RegisteredTypes, ARowsFileSystemNeverReadsPastItsRow) {
    auto disk = stackedDisk();
    // The inner volume's one file now starts 32 KiB in: past its 64 sectors.
    test::putLe64(disk, (64 + 16) * 512 + 64 + 40, 64 * 512);
    MemorySectorSource reader(std::move(disk));
    VolumeSystemOptions options;
    options.identify = fs::identifyFileSystem;
    Progress quiet;
    auto found = findVolumes(test::diskSource(reader), options, quiet);
    ASSERT_TRUE(found);
    const VolumeInfo& row = found.value().rows.at(1);
    auto fileSystem = fs::findFileSystem(row.kind)->open(VolumeView(row.source), row, {});
    ASSERT_TRUE(fileSystem->parse(fs::ParseMode::Standard, quiet));
    Status status;
    (void)readEntry(*fileSystem, 0, status);
    EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace prendle
