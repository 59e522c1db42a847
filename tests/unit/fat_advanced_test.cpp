// The FAT advanced mode on volumes built byte by byte: which sectors the search takes for
// the start of a FAT, and which loose directory slots the carve keeps. The fixtures of
// volumes formatted again over old folders are compared with fls and icat in
// tests/e2e/fat_advanced.py.
#include <gtest/gtest.h>

#include <cstring>

#include "disk/memory_sector_source.h"
#include "fs/fat/fat_file_system.h"
#include "support/disk_view.h"

namespace prendle::fat {
namespace {

constexpr size_t kVolumeBytes = 1 << 20;
constexpr size_t kFatOffset = 32 * 512;
constexpr size_t kDataOffset = 64 * 1024;  // cluster 2, clusters of one sector

void put(std::vector<uint8_t>& disk, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(at));
}

// A short slot: name, attributes, first cluster, size, and a write date of 2023-11-14
// (month given) with valid times.
void slot(std::vector<uint8_t>& disk, size_t at, const char* name11, uint8_t attributes,
          uint16_t cluster, uint32_t size, unsigned month = 11) {
    std::memcpy(disk.data() + at, name11, 11);
    disk[at + 11] = attributes;
    const uint16_t date = static_cast<uint16_t>((43 << 9) | (month << 5) | 14);
    const uint16_t time = static_cast<uint16_t>((12 << 11) | (30 << 5));
    for (size_t field : {16u, 18u, 24u}) put(disk, at + field, {uint8_t(date), uint8_t(date >> 8)});
    for (size_t field : {14u, 22u}) put(disk, at + field, {uint8_t(time), uint8_t(time >> 8)});
    put(disk, at + 26, {uint8_t(cluster), uint8_t(cluster >> 8)});
    put(disk, at + 28, {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)});
}

size_t clusterAt(uint32_t cluster) {
    return kDataOffset + (cluster - 2) * 512;
}

TEST(FatAdvancedSearch, TakesOnlySectorsThatBeginAFatOfItsWidth) {
    std::vector<uint8_t> disk(kVolumeBytes);
    put(disk, kFatOffset, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF});        // FAT32
    put(disk, kFatOffset + 4096, {0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});  // FAT16
    put(disk, kFatOffset + 8192, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F});  // FAT32
    MemorySectorSource source(disk);
    const VolumeView view = test::viewOf(source, 0);
    Progress progress;

    Fat32Class fat32(view, {});
    auto found = fat32.searchCandidates(3, progress);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(fat32.fatCandidates(),
              (std::vector<uint64_t>{kFatOffset, kFatOffset + 8192}));
    EXPECT_EQ(found.value().candidates,
              (std::vector<std::string>{"FAT32_ENTRY:0", "FAT32_ENTRY:1"}));
    EXPECT_EQ(found.value().bytesScanned, kVolumeBytes);
    // No boot sector: the order the page has always offered, then 1 and 128.
    EXPECT_EQ(found.value().clusterChoices,
              (std::vector<std::string>{"2", "4", "16", "32", "64", "8", "1", "128"}));
    ASSERT_TRUE(fat32.searchCandidates(1, progress).ok());
    EXPECT_EQ(fat32.fatCandidates(), std::vector<uint64_t>{kFatOffset});

    Fat16Class fat16(view, {}, VolumeInfo{"FAT16", "", "", "", 0, FileSystemKind::Fat16});
    ASSERT_TRUE(fat16.searchCandidates(3, progress).ok());
    // A 1 MiB volume may hold FAT12, whose mark is three bytes: the FAT32 starts match it.
    EXPECT_EQ(fat16.fatCandidates(),
              (std::vector<uint64_t>{kFatOffset, kFatOffset + 4096, kFatOffset + 8192}));
}

TEST(FatAdvancedParse, CarvesLooseSlotsThatPassAndPlacesClustersByTheDotEntries) {
    std::vector<uint8_t> disk(kVolumeBytes);
    // Two FAT copies, cluster 2 right behind the second.
    put(disk, kFatOffset, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F});
    put(disk, (kFatOffset + kDataOffset) / 2, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F});
    // A lost folder at cluster 10 (its parent, the root, is gone), holding one file.
    slot(disk, clusterAt(10), ".          ", 0x10, 10, 0);
    slot(disk, clusterAt(10) + 32, "..         ", 0x10, 0, 0);
    slot(disk, clusterAt(10) + 64, "INSIDE  TXT", 0x20, 40, 5);
    put(disk, clusterAt(40), {'h', 'e', 'l', 'l', 'o'});
    // Loose clusters: a good file slot, a live folder slot with a size, a deleted slot of
    // month 13.
    slot(disk, clusterAt(20), "LOOSE   TXT", 0x20, 41, 3);
    put(disk, clusterAt(41), {'a', 'b', 'c'});
    slot(disk, clusterAt(21), "BADDIR     ", 0x10, 30, 100);
    slot(disk, clusterAt(22), "\xE5" "ADDATE TXT", 0x20, 31, 10, 13);
    MemorySectorSource source(disk);
    Fat32Class volume(test::viewOf(source, 0), {});
    Progress progress;
    ASSERT_TRUE(volume.searchCandidates(3, progress).ok());
    // "2" is not this volume's cluster. One "." entry fits any size; the FAT copies say
    // which.
    ASSERT_TRUE(volume.useCandidate({0, 0, 0}).ok());
    auto parsed = volume.parse(fs::ParseMode::Advanced, progress);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(volume.boot.dataOffset, kDataOffset);
    EXPECT_EQ(volume.boot.clusterBytes, 512u);

    std::vector<std::string> orphans;
    const auto top = volume.topLevel();
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(volume.facts(top.front()).name, "ORPHAN ENTRY");
    for (fs::EntryId id : volume.children(top.front())) {
        std::string name(volume.facts(id).name);
        for (fs::EntryId child : volume.children(id)) name += "/" + std::string(volume.facts(child).name);
        orphans.push_back(name);
    }
    EXPECT_EQ(orphans, (std::vector<std::string>{"CLUSTER_10/INSIDE.TXT", "LOOSE.TXT"}));

    // A second parse starts from nothing: the same tree, not twice as much.
    const uint64_t entries = volume.entryCount();
    ASSERT_TRUE(volume.parse(fs::ParseMode::Advanced, progress).ok());
    EXPECT_EQ(volume.entryCount(), entries);

    // Without a search, or with a choice beyond the lists, nothing is parsed.
    Fat32Class fresh(test::viewOf(source, 0), {});
    EXPECT_FALSE(fresh.parse(fs::ParseMode::Advanced, progress).ok());
    ASSERT_TRUE(fresh.searchCandidates(3, progress).ok());
    EXPECT_FALSE(fresh.useCandidate({2, 0, 0}).ok());
    EXPECT_FALSE(fresh.useCandidate({0, 8, 0}).ok());
}

}  // namespace
}  // namespace prendle::fat
