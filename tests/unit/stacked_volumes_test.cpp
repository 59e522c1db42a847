// Volumes read through their own bounded bytes, on disks made by sfdisk, sgdisk, mkfs and
// debugfs (tests/fixtures/make_stacked.sh): a damaged ext2 beside a sound one, an MBR inside
// a partition, and a GPT disk of 4096-byte sectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "disk/memory_sector_source.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "volumes/volume_systems.h"
#include "support/fixtures.h"

namespace prendle {
namespace {

const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/volumes/";

SourcePtr unpackDisk(const std::string& name, uint32_t sectorBytes = 512) {
    return std::make_shared<const ContainerSource>(
        std::make_shared<MemorySectorSource>(test::unpackedFixture("volumes/" + name), sectorBytes));
}

std::vector<VolumeInfo> rowsOf(const SourcePtr& disk, bool gpt = false) {
    VolumeSystemOptions options;
    options.gptEnabled = gpt;
    Progress quiet;
    auto found = findVolumes(disk, options, quiet);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? found.value().rows : std::vector<VolumeInfo>{};
}

// The parse of a row's file system and the names of every entry it found.
struct Parsed {
    Status status;
    std::set<std::string> names;
};

Parsed parseRow(const VolumeInfo& row) {
    Parsed out;
    const fs::FileSystemType* type = fs::findFileSystem(row.kind);
    if (type == nullptr || type->open == nullptr) {
        out.status = unsupportedError("no file system for " + row.fsName);
        return out;
    }
    auto fileSystem = type->open(VolumeView(row.source), row, fs::OpenOptions{});
    Progress quiet;
    auto parsed = fileSystem->parse(fs::ParseMode::Standard, quiet);
    if (!parsed) {
        out.status = parsed.error();
        return out;
    }
    fs::walkTree(*fileSystem, fs::kNoEntry, "",
                 [&](fs::EntryId id, const std::string&, fs::EntryId) {
                     out.names.insert(std::string(fileSystem->name(id)));
                     return true;
                 });
    return out;
}

TEST(StackedVolumes, ADamagedExtVolumeNeverReadsItsNeighboursSuperblock) {
    const auto rows = rowsOf(unpackDisk("two-ext2.raw.xz"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source->size(), 8192u * 512u);
    // The first volume's superblock is zeroed and it holds no backup of its own (one block
    // group): the damage is reported, or the volume's own files shown, never the next one's.
    const Parsed first = parseRow(rows[0]);
    if (first.status.ok()) {
        EXPECT_TRUE(first.names.count("first.txt"));
    }
    EXPECT_FALSE(first.names.count("neighbour.txt"));
    const Parsed second = parseRow(rows[1]);
    ASSERT_TRUE(second.status.ok()) << second.status.error().message;
    EXPECT_TRUE(second.names.count("neighbour.txt"));
}

TEST(StackedVolumes, AnMbrInsideAPartitionListsItsVolumesThatParse) {
    const auto rows = rowsOf(unpackDisk("nested-mbr.raw.xz"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].fsName, "Unknown");
    EXPECT_EQ(rows[1].fsName, "extX");
    EXPECT_EQ(rows[1].parent, 0);
    EXPECT_EQ(rows[1].startSector, 2048u + 64u);
    EXPECT_EQ(rows[2].fsName, "FAT16");
    EXPECT_EQ(rows[2].parent, 0);
    EXPECT_EQ(rows[2].startSector, 2048u + 8256u);
    EXPECT_EQ(rows[2].source->size(), 16320u * 512u);
    const Parsed inner = parseRow(rows[1]);
    ASSERT_TRUE(inner.status.ok()) << inner.status.error().message;
    EXPECT_TRUE(inner.names.count("inner.txt"));
}

TEST(StackedVolumes, AGptDiskOfFourKibSectorsListsEveryPartition) {
    for (uint32_t readerSectorBytes : {512u, 4096u}) {
        SCOPED_TRACE(readerSectorBytes);
        const auto rows = rowsOf(unpackDisk("gpt-4kn.raw.xz", readerSectorBytes), true);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].fsName, "extX");
        EXPECT_EQ(rows[0].startSector, 256u * 8u);
        EXPECT_EQ(rows[0].source->size(), 1024u * 4096u);
        EXPECT_EQ(rows[1].fsName, "FAT32");
        EXPECT_EQ(rows[1].startSector, 1280u * 8u);
        EXPECT_EQ(rows[1].sizeText, "6  MB");
        EXPECT_EQ(rows[2].fsName, "Scratch");
        EXPECT_EQ(rows[2].startSector, 2816u * 8u);
        const Parsed ext = parseRow(rows[0]);
        ASSERT_TRUE(ext.status.ok()) << ext.status.error().message;
        EXPECT_TRUE(ext.names.count("fourk.txt"));
    }
}

}  // namespace
}  // namespace prendle
