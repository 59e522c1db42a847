// The FAT advanced mode on volumes built byte by byte: which sectors the search takes for
// the start of a FAT, and which loose directory slots the carve keeps. The fixtures of
// volumes formatted again over old folders are compared with fls and icat in
// tests/e2e/fat_advanced.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>

#include "disk/file_read_seek_flat.h"
#include "disk/memory_sector_source.h"
#include "fs/fat/fat_file_system.h"
#include "support/disk_view.h"
#include "support/image_builder.h"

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

// Inside a FAT, a sector may start with a chain's entries 0xFFF8 0xFFFF, or with two end
// marks (0xFF is no media byte); neither begins a copy. The second copy begins after the
// first one's free tail, or right behind a full first copy whose dirty flag differs.
TEST(FatAdvancedSearch, SectorsInsideAFoundCopyAreNoCopiesOfTheirOwn) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full FAT" : "FAT with a free tail");
        std::vector<uint8_t> disk(kVolumeBytes);
        const size_t first = kFatOffset;
        const size_t fatSectors = full ? 4 : 8;
        for (size_t at = first; at < first + 4 * 512; at += 2) {
            const uint16_t next = static_cast<uint16_t>((at - first) / 2 + 1);
            put(disk, at, {uint8_t(next), uint8_t(next >> 8)});
        }
        put(disk, first, {0xF8, 0xFF, 0xFF, 0x7F});           // dirty flag of entry 1
        put(disk, first + 2 * 512, {0xF8, 0xFF, 0xFF, 0xFF});  // a chain of end marks
        put(disk, first + 3 * 512, {0xFF, 0xFF, 0xFF, 0xFF});
        const size_t second = first + fatSectors * 512;
        std::copy_n(disk.begin() + first, 4 * 512, disk.begin() + second);
        disk[second + 3] = 0xFF;
        MemorySectorSource source(disk);
        Fat16Class volume(test::viewOf(source, 0), {});
        Progress progress;
        ASSERT_TRUE(volume.searchCandidates(3, progress).ok());
        EXPECT_EQ(volume.fatCandidates(), (std::vector<uint64_t>{first, second}));
    }
}

TEST(FatAdvancedParse, SaysSoWhenNothingTellsTheClusterSize) {
    std::vector<uint8_t> disk(kVolumeBytes);
    put(disk, kFatOffset, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF,
                           0x0F, 0xFF, 0xFF, 0xFF, 0x0F});
    std::copy_n(disk.begin() + kFatOffset, 512, disk.begin() + (kFatOffset + kDataOffset) / 2);
    // A root with one file of one cluster at any size: no "." entry, no telling chain.
    slot(disk, clusterAt(2), "SMALL   TXT", 0x20, 3, 5);
    put(disk, clusterAt(3), {'s', 'm', 'a', 'l', 'l'});
    MemorySectorSource source(disk);
    Fat32Class volume(test::viewOf(source, 0), {});
    Progress progress;
    ASSERT_TRUE(volume.searchCandidates(3, progress).ok());
    ASSERT_TRUE(volume.useCandidate({0, 0, 0}).ok());  // "2" sectors
    auto parsed = volume.parse(fs::ParseMode::Advanced, progress);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const auto& warnings = parsed.value().warnings;
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w == "no carved folder or file tells the cluster size; the chosen 1024 bytes are "
                    "used";
    }));
}

std::string fnv1a64(const std::vector<uint8_t>& data) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t byte : data) hash = (hash ^ byte) * 0x100000001b3ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A fixture of tests/fixtures/fat/make_fat_search.sh, unpacked, with sectors zeroed.
class FatSearchFixture : public testing::Test {
protected:
    void open(const std::string& name, std::initializer_list<uint64_t> zeroedSectors) {
        image = folder.path() + "/" + name + ".img";
        ASSERT_EQ(std::system(("xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                               "/tests/fixtures/fat_search/" + name + ".img.xz' > '" + image +
                               "'")
                                  .c_str()),
                  0);
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        const std::vector<char> zeros(512, 0);
        for (uint64_t sector : zeroedSectors) {
            file.seekp(static_cast<std::streamoff>(sector * 512));
            file.write(zeros.data(), 512);
        }
        file.close();
        ASSERT_TRUE(reader.open(image));
        std::ifstream referenceFile(std::string(PRENDLE_SOURCE_DIR) +
                                    "/tests/fixtures/fat_search/" + name + ".json");
        reference = nlohmann::json::parse(referenceFile);
    }
    // Every entry the tree holds, by path.
    std::map<std::string, fs::EntryId> pathsOf(const FatVolume& volume) const {
        std::map<std::string, fs::EntryId> out;
        std::vector<std::pair<fs::EntryId, std::string>> stack = {{0, ""}};
        while (!stack.empty()) {
            auto [id, prefix] = stack.back();
            stack.pop_back();
            for (fs::EntryId child : volume.children(id)) {
                const std::string path = prefix + "/" + std::string(volume.facts(child).name);
                out.emplace(path, child);
                stack.emplace_back(child, path);
            }
        }
        return out;
    }
    // The tree holds what fls listed, no more, and every live file reads as icat read it.
    void compareWithReference(FatVolume& volume) {
        const auto paths = pathsOf(volume);
        size_t files = 0;
        for (const auto& expected : reference) {
            const std::string path = expected["path"];
            SCOPED_TRACE(path);
            auto found = paths.find(path);
            ASSERT_NE(found, paths.end());
            EXPECT_EQ(volume.isDeleted(found->second), expected["deleted"].get<bool>());
            if (expected["folder"].get<bool>() || expected["deleted"].get<bool>()) continue;
            const std::string out = folder.path() + "/out";
            auto file = FileHandle::createWrite(out);
            ASSERT_TRUE(file.ok());
            Progress progress;
            Status status = volume.extract(found->second, file.value(), progress);
            file.value().close();
            ASSERT_TRUE(status.ok()) << status.error().message;
            const auto data = test::readWholeFile(out);
            EXPECT_EQ(data.size(), expected["length"].get<size_t>());
            EXPECT_EQ(fnv1a64(data), expected["fnv"].get<std::string>());
            ++files;
        }
        EXPECT_GT(files, 0u);
        // The advanced tree adds only its ORPHAN ENTRY, which stays empty.
        EXPECT_EQ(paths.size(), reference.size() + 1);
        EXPECT_TRUE(paths.count("/ORPHAN ENTRY"));
    }

    test::TempFolder folder;
    std::string image;
    FileReadSeekFlat reader;
    nlohmann::json reference;
};

// FAT16 of 700 one-cluster files: four reserved sectors, then two FATs of 32 sectors.
TEST_F(FatSearchFixture, TheSearchOffersTheTwoCopiesOfTheFat) {
    open("many", {});
    Fat16Class volume(test::viewOf(reader, 0), {});
    Progress progress;
    ASSERT_TRUE(volume.searchCandidates(3, progress).ok());
    EXPECT_EQ(volume.fatCandidates(), (std::vector<uint64_t>{4 * 512, 36 * 512}));
}

TEST_F(FatSearchFixture, TheSecondCopyServesWhenTheFirstIsGone) {
    open("many", {0, 4});  // the boot sector and the first FAT's first sector
    Fat16Class volume(test::viewOf(reader, 0), {});
    Progress progress;
    auto found = volume.searchCandidates(3, progress);
    ASSERT_TRUE(found.ok());
    ASSERT_FALSE(volume.fatCandidates().empty());
    EXPECT_EQ(volume.fatCandidates().front(), 36u * 512);
    EXPECT_EQ(found.value().clusterChoices.front(), "4");
    ASSERT_TRUE(volume.useCandidate({0, 0, 0}).ok());
    auto parsed = volume.parse(fs::ParseMode::Advanced, progress);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    compareWithReference(volume);
}

// A 1.44 MB floppy with files in its root only, its boot sector zeroed: nothing but the
// files' chains tells that its clusters are one sector, not the four offered first.
TEST_F(FatSearchFixture, TheFilesChainsTellTheClusterSizeWhereNoFolderDoes) {
    open("floppy", {0});
    Fat16Class volume(test::viewOf(reader, 0), {});
    Progress progress;
    auto found = volume.searchCandidates(3, progress);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(volume.fatCandidates(), (std::vector<uint64_t>{512, 10 * 512}));
    EXPECT_EQ(found.value().clusterChoices.front(), "4");
    ASSERT_TRUE(volume.useCandidate({0, 0, 0}).ok());
    auto parsed = volume.parse(fs::ParseMode::Advanced, progress);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(volume.boot.clusterBytes, 512u);
    EXPECT_EQ(volume.boot.dataOffset, (1 + 2 * 9 + 14) * 512u);
    const auto& warnings = parsed.value().warnings;
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.find("used instead of the chosen 2048") != std::string::npos;
    }));
    compareWithReference(volume);
}

}  // namespace
}  // namespace prendle::fat
