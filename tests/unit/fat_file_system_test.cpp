// The FAT walk, tree and extraction on small volumes built by hand: one sound layout per
// width, then the slots, chains and clusters a damaged or hostile volume may hold.
#include "fs/fat/fat_file_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "disk/memory_sector_source.h"
#include "support/disk_view.h"
#include "support/image_builder.h"

namespace prendle::fat {
namespace {

using fat_format::FatWidth;
using test::Bytes;
using test::putLe16;
using test::putLe32;

// 512-byte sectors and clusters, two FATs, 32 root slots (FAT12/16) or a root chain that
// starts at cluster 2 (FAT32). Cluster n's bytes begin with "cluster n".
class FatImage {
public:
    FatImage(FatWidth width, uint32_t clusters) : width_(width), clusters_(clusters) {
        // Each FAT entry's width sets the table's size: a byte and a half for FAT12 (the +1 covers
        // an odd half byte), two bytes for FAT16, four for FAT32, with two reserved entries in
        // front. For FAT12 with 100 clusters, 102 * 3 / 2 + 1 = 154 bytes, so one sector per FAT.
        // For FAT16 with 4100 clusters, 4102 * 2 = 8204 bytes, so 17 sectors.
        const uint64_t entryBytes = width == FatWidth::Fat12 ? (uint64_t{clusters} + 2) * 3 / 2 + 1
                                    : width == FatWidth::Fat16 ? (uint64_t{clusters} + 2) * 2
                                                               : (uint64_t{clusters} + 2) * 4;
        // Rounds up to whole sectors, since each FAT copy starts on a sector.
        sectorsPerFat_ = static_cast<uint32_t>((entryBytes + 511) / 512);
        reserved_ = width == FatWidth::Fat32 ? 4 : 1;
        // Two sectors hold the 32 fixed root slots of 32 bytes written at offset 17; FAT32 has no
        // fixed root, and its slots live in cluster 2.
        rootSectors_ = width == FatWidth::Fat32 ? 0 : 2;
        // Cluster 2 begins at this sector: reserved sectors, both FAT copies, then the fixed root.
        // FAT12 with 100 clusters gives 1 + 2 + 2 = 5.
        const uint64_t dataSector = reserved_ + 2 * sectorsPerFat_ + rootSectors_;
        const uint64_t total = dataSector + clusters;
        // The disk ends right after the last cluster, so 100 clusters span numbers 2 to 101, the
        // range the hostile chain test names in its message.
        disk.assign(total * 512, 0);
        // Boot sector fields at their standard offsets: jump bytes and an OEM name, then bytes per
        // sector at 11, one sector per cluster at 13, the reserved count at 14, two FATs at 16 and
        // the root slot count at 17.
        disk[0] = 0xEB;
        disk[1] = 0x3C;
        std::memcpy(&disk[3], "TESTFAT ", 8);
        putLe16(disk, 11, 512);
        disk[13] = 1;
        putLe16(disk, 14, static_cast<uint16_t>(reserved_));
        disk[16] = 2;
        putLe16(disk, 17, width == FatWidth::Fat32 ? 0 : 32);
        // FAT32 keeps its total and its FAT size in 32-bit fields at 32 and 36, with the root's
        // first cluster at 44; other code may move that root by rewriting offset 44.
        if (width == FatWidth::Fat32) {
            putLe32(disk, 32, static_cast<uint32_t>(total));
            putLe32(disk, 36, sectorsPerFat_);
            putLe32(disk, 44, 2);
        } else {
            // The 16-bit total at 19 only holds counts below 65536; FAT16 with 4100 clusters gives
            // 37 + 4100 = 4137 sectors, so it uses this field.
            if (total < 65536)
                putLe16(disk, 19, static_cast<uint16_t>(total));
            else
                putLe32(disk, 32, static_cast<uint32_t>(total));
            putLe16(disk, 22, static_cast<uint16_t>(sectorsPerFat_));
        }
        // The 0x55 0xAA signature closes the boot sector.
        disk[510] = 0x55;
        disk[511] = 0xAA;
        // Entries 0 and 1 are reserved; setFat cuts these values to the width, to 0xFF8 and 0xFFF
        // on FAT12 or 0xFFF8 and 0xFFFF on FAT16.
        setFat(0, 0xFFFFFF8);
        setFat(1, 0xFFFFFFF);
        // The FAT32 root sits at cluster 2, per offset 44, so it needs a chain one cluster long.
        if (width == FatWidth::Fat32) setFat(2, endMark());
        // The label lets tests tell which cluster's bytes landed at which offset of an extracted
        // file.
        for (uint32_t n = 2; n < clusters + 2; ++n) {
            const std::string label = "cluster " + std::to_string(n);
            std::memcpy(&disk[clusterOffset(n)], label.data(), label.size());
        }
        // Zeroes the FAT32 root's cluster, so only slots a test writes there are read.
        if (width == FatWidth::Fat32) std::fill_n(&disk[clusterOffset(2)], 512, uint8_t{0});
    }

    // chain uses this to end every chain it builds; tests that want other end values overwrite the
    // last entry afterwards.
    uint32_t endMark() const {
        return width_ == FatWidth::Fat12 ? 0xFFF : width_ == FatWidth::Fat16 ? 0xFFFF : 0x0FFFFFFF;
    }
    void setFat(uint32_t cluster, uint32_t value) {
        // Writes to the first FAT copy only; the second copy keeps the zeros set by the
        // constructor.
        const size_t fat = size_t{reserved_} * 512;
        if (width_ == FatWidth::Fat12) {
            value &= 0xFFF;
            // FAT12 entry n begins at byte n + n / 2: cluster 4 starts at byte 6, taking byte 6
            // and the low half of byte 7, while cluster 5 starts at byte 7, taking its high half
            // and all of byte 8.
            const size_t at = fat + cluster + cluster / 2;
            // An odd entry shares its first byte with the even entry before it, so the masks keep
            // the half that belongs to the neighbour.
            if (cluster & 1) {
                disk[at] = static_cast<uint8_t>((disk[at] & 0x0F) | ((value & 0x0F) << 4));
                disk[at + 1] = static_cast<uint8_t>(value >> 4);
            } else {
                disk[at] = static_cast<uint8_t>(value);
                disk[at + 1] = static_cast<uint8_t>((disk[at + 1] & 0xF0) | (value >> 8));
            }
        } else if (width_ == FatWidth::Fat16) {
            putLe16(disk, fat + 2 * size_t{cluster}, static_cast<uint16_t>(value));
        } else {
            putLe32(disk, fat + 4 * size_t{cluster}, value);
        }
    }
    // Links the clusters into a chain ending with the end mark.
    void chain(std::initializer_list<uint32_t> clusters) {
        // previous points into the initializer list's array, which lives until the call ends; each
        // cluster is linked to the next and the last gets the end mark. An empty list writes
        // nothing.
        const uint32_t* previous = nullptr;
        for (const uint32_t& cluster : clusters) {
            if (previous != nullptr) setFat(*previous, cluster);
            previous = &cluster;
        }
        if (previous != nullptr) setFat(*previous, endMark());
    }
    // Cluster 2 begins the data area; with FAT12 and 100 clusters, cluster 10 begins at (1 + 2 + 2
    // + 8) * 512 = 6656.
    size_t clusterOffset(uint32_t n) const {
        return (size_t{reserved_} + 2 * sectorsPerFat_ + rootSectors_ + (n - 2)) * 512;
    }
    // A FAT32 root at cluster 2 holds only while offset 44 says 2; the test that moves the root
    // writes through slot() on the new clusters instead.
    size_t rootSlot(size_t i) const {
        if (width_ == FatWidth::Fat32) return clusterOffset(2) + 32 * i;
        return (size_t{reserved_} + 2 * sectorsPerFat_) * 512 + 32 * i;
    }
    size_t slot(uint32_t cluster, size_t i) const { return clusterOffset(cluster) + 32 * i; }

    // Writes creation and write dates at 16 and 24, a write time at 22, and the cluster split into
    // a high word at 20 and a low word at 26; the creation time at 14, the hundredths at 13 and
    // the access date at 18 stay zero unless a test sets them.
    void shortSlot(size_t at, const char (&name)[12], uint8_t attributes, uint32_t cluster,
                   uint32_t size) {
        // Clears the whole slot first, so a cluster label or an older slot cannot leak into fields
        // this call leaves out.
        std::memset(&disk[at], 0, 32);
        std::memcpy(&disk[at], name, 11);
        disk[at + 11] = attributes;
        putLe16(disk, at + 16, 0x5821);  // 2024-01-01
        putLe16(disk, at + 20, static_cast<uint16_t>(cluster >> 16));
        putLe16(disk, at + 22, 0x6000);  // 12:00
        putLe16(disk, at + 24, 0x5821);
        putLe16(disk, at + 26, static_cast<uint16_t>(cluster));
        putLe32(disk, at + 28, size);
    }
    // A folder's first cluster with its "." and ".." slots.
    void folder(uint32_t cluster, uint32_t parent) {
        // Zeroes the cluster, so every slot after ".." begins with a zero byte. It links no chain;
        // callers add one with chain(), and a test that leaves it out gets a folder whose cluster
        // is free.
        std::fill_n(&disk[clusterOffset(cluster)], 512, uint8_t{0});
        shortSlot(slot(cluster, 0), ".          ", 0x10, cluster, 0);
        shortSlot(slot(cluster, 1), "..         ", 0x10, parent, 0);
    }
    // Long-name slots for `name` ending just before the short slot at shortAt.
    void longName(size_t shortAt, const std::u16string& name, bool deleted = false,
                  int checksumDelta = 0) {
        // The checksum is taken over the 11 bytes already at shortAt, so the short slot must be
        // written before its long name. checksumDelta bends the sum to make the pieces fail to
        // match.
        uint8_t nameBytes[11];
        std::memcpy(nameBytes, &disk[shortAt], 11);
        uint8_t sum = fat_format::shortNameChecksum(nameBytes);
        sum = static_cast<uint8_t>(sum + checksumDelta);
        // Each piece carries 13 UTF-16 units: 255 units need (255 + 12) / 13 = 20 pieces.
        const size_t pieces = (name.size() + 12) / 13;
        // Byte offsets of the 13 units within a long slot: five from 1, six from 14 and two from
        // 28, around the attribute, type and checksum bytes.
        static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t p = 0; p < pieces; ++p) {
            // Piece p sits p + 1 slots before the short slot, so the name's start is nearest it
            // and its end farthest; a short slot at index 21 with 20 pieces fills slots 20 down to
            // 1.
            const size_t at = shortAt - 32 * (p + 1);
            std::memset(&disk[at], 0, 32);
            // Only the farthest piece gets the 0x40 last mark; deleted pieces take 0xE5 in place
            // of their sequence number, so they carry neither.
            disk[at] =
                deleted ? 0xE5 : static_cast<uint8_t>((p + 1) | (p + 1 == pieces ? 0x40 : 0));
            disk[at + 11] = 0x0F;
            disk[at + 13] = sum;
            for (size_t u = 0; u < 13; ++u) {
                const size_t index = p * 13 + u;
                // After the name comes one zero unit, then 0xFFFF padding; a name of exactly 13
                // units, like "abcdefghi.txt", fills its piece and gets neither.
                uint16_t unit = index < name.size()    ? name[index]
                                : index == name.size() ? 0
                                                       : 0xFFFF;
                putLe16(disk, at + kOffsets[u], unit);
            }
        }
    }

    // FAT12 and FAT16 images both open as Fat16Class, so that class has to tell the two apart
    // itself.
    std::unique_ptr<FatVolume> open(const fs::OpenOptions& options = {}) {
        source_ = std::make_unique<MemorySectorSource>(disk);
        const VolumeView view = test::viewOf(*source_, 0);
        if (width_ == FatWidth::Fat32) return std::make_unique<Fat32Class>(view, options);
        return std::make_unique<Fat16Class>(view, options);
    }

    // Public so tests can patch bytes after the helpers have built the layout.
    Bytes disk;

private:
    FatWidth width_;
    uint32_t clusters_;
    uint32_t sectorsPerFat_ = 0, reserved_ = 0, rootSectors_ = 0;
    std::unique_ptr<MemorySectorSource> source_;
};

// Walks depth first from entry 0, descending only into folders; std::map sorts the paths, so tests
// can compare them with sorted lists.
std::map<std::string, fs::EntryId> pathsOf(const FatVolume& volume) {
    std::map<std::string, fs::EntryId> out;
    std::vector<std::pair<fs::EntryId, std::string>> stack = {{0, ""}};
    while (!stack.empty()) {
        auto [folder, prefix] = stack.back();
        stack.pop_back();
        for (fs::EntryId child : volume.children(folder)) {
            const std::string path = prefix + "/" + std::string(volume.facts(child).name);
            // emplace keeps the first entry when two share a path.
            out.emplace(path, child);
            if (volume.isFolder(child)) stack.push_back({child, path});
        }
    }
    return out;
}

// Parses in Standard mode; on failure the test is marked failed but goes on with an empty summary.
fs::ParseSummary parseOk(FatVolume& volume) {
    Progress progress;
    auto summary = volume.parse(fs::ParseMode::Standard, progress);
    EXPECT_TRUE(summary.ok()) << summary.error().message;
    return summary.ok() ? summary.value() : fs::ParseSummary{};
}

// Extracts into a file in a temporary folder and reads it back; an error from opening the file or
// from extraction is passed up as it is.
Result<Bytes> extractBytes(FatVolume& volume, fs::EntryId id) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/out";
    auto out = FileHandle::createWrite(path);
    if (!out) return out.error();
    Progress progress;
    Status status = volume.extract(id, out.value(), progress);
    out.value().close();
    if (!status) return status.error();
    return test::readWholeFile(path);
}

// Reads bytes without bounds checks; the callers assert the extracted size before calling.
std::string startOf(const Bytes& bytes, size_t offset, size_t count) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// Attributes 0x00, 0x21 and 0x27 are files, 0x30 and 0x12 are folders, and the 0x08 volume label
// is left out, so six of the seven slots appear.
TEST(FatWalk, TheFirstRootSlotAndFilesOfEveryAttributeAppear) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0), "FIRST   TXT", 0x20, 0, 0);
    image.shortSlot(image.rootSlot(1), "PLAIN      ", 0x00, 0, 0);
    image.shortSlot(image.rootSlot(2), "READONLYTXT", 0x21, 0, 0);
    image.shortSlot(image.rootSlot(3), "SYSTEM  SYS", 0x27, 0, 0);
    image.shortSlot(image.rootSlot(4), "LABEL      ", 0x08, 0, 0);
    image.shortSlot(image.rootSlot(5), "ARCHDIR    ", 0x30, 10, 0);
    image.folder(10, 0);
    image.chain({10});
    image.shortSlot(image.rootSlot(6), "HIDDIR     ", 0x12, 11, 0);
    image.folder(11, 0);
    image.chain({11});
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    std::vector<std::string> names;
    for (const auto& [path, id] : paths) names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"/ARCHDIR", "/FIRST.TXT", "/HIDDIR", "/PLAIN",
                                               "/READONLY.TXT", "/SYSTEM.SYS"}));
    EXPECT_TRUE(volume->isFolder(paths["/ARCHDIR"]));
    EXPECT_TRUE(volume->isFolder(paths["/HIDDIR"]));
    EXPECT_FALSE(volume->isFolder(paths["/SYSTEM.SYS"]));
    EXPECT_EQ(volume->topLevel().size(), 6u);
    // 0x27 sets read-only, hidden, system and archive, shown in that order.
    EXPECT_EQ(volume->displayText(paths["/SYSTEM.SYS"]).attributes, "-R-H-S-A");
}

// Keeps every status text in order, so a test can compare the walk's messages exactly.
class StatusLog : public Progress {
public:
    void status(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

TEST(FatWalk, StatusTextsTimesAndListTextsFollowTheSlot) {
    FatImage image(FatWidth::Fat32, 100);
    const size_t at = image.rootSlot(0);
    image.shortSlot(at, "NOTES   TXT", 0x21, 0, 1234);
    // Byte 13 counts hundredths, and the time's seconds count in twos, so creation is 12:00:02
    // plus 1.5 s, which is 3.5 s, or 35000000 units of 100 ns past noon.
    image.disk[at + 13] = 150;             // 1.5 s past the two-second creation time
    putLe16(image.disk, at + 14, 0x6001);  // 12:00:02
    putLe16(image.disk, at + 18, 0x5822);  // accessed 2024-01-02
    auto volume = image.open();
    StatusLog log;
    ASSERT_TRUE(volume->parse(fs::ParseMode::Standard, log).ok());
    // The texts must match exactly, including their spacing and the trailing space after the entry
    // number.
    EXPECT_EQ(log.texts,
              (std::vector<std::string>{"Finding Fat32 File And Directory entries recursively....",
                                        "maintaining tree Structure in vector...",
                                        "Creating Tree Structure....", "filling entry =1 in tree ",
                                        "Tree Structure Created."}));
    // Entry 1 is NOTES.TXT, the only slot; id 0 is the tree's root, where pathsOf also starts.
    const fs::EntryFacts facts = volume->facts(1);
    // 2024-01-01 12:00:00 UTC.
    constexpr uint64_t kNoon = (1704110400ULL + 11644473600ULL) * 10000000ULL;
    EXPECT_EQ(facts.created, kNoon + 35000000);
    EXPECT_EQ(facts.modified, kNoon);
    // The access date carries no time, so it reads as midnight of the next day, twelve hours after
    // noon.
    EXPECT_EQ(facts.accessed, kNoon + 12 * 3600 * 10000000ULL);
    EXPECT_EQ(facts.size, 1234u);
    const EntryDisplayText text = volume->displayText(1);
    EXPECT_EQ(text.created, "01/01/2024  12:00 AM");
    EXPECT_EQ(text.accessed, "01/02/2024 ");
    EXPECT_EQ(text.attributes, "-R-A");
}

// A three-cluster file on each width, its chain out of order.
TEST(FatWalk, ChainsAreFollowedAtEveryWidth) {
    for (FatWidth width : {FatWidth::Fat12, FatWidth::Fat16, FatWidth::Fat32}) {
        SCOPED_TRACE(static_cast<int>(width));
        // FAT16 needs 4100 clusters, above the 4085 below which a volume counts as FAT12; FAT12
        // and FAT32 use 100.
        FatImage image(width, width == FatWidth::Fat16 ? 4100 : 100);
        image.shortSlot(image.rootSlot(0), "DATA    BIN", 0x20, 5, 1500);
        // The chain runs 5, 9, 6, so the file's second 512 bytes come from cluster 9; 1500 bytes
        // need three clusters, with 476 bytes in the last one.
        image.chain({5, 9, 6});
        // Linux ends chains with the lowest end mark.
        if (width == FatWidth::Fat16) image.setFat(6, 0xFFF8);
        if (width == FatWidth::Fat32) image.setFat(6, 0x0FFFFFF8);
        auto volume = image.open();
        parseOk(*volume);
        auto data = extractBytes(*volume, pathsOf(*volume)["/DATA.BIN"]);
        ASSERT_TRUE(data.ok()) << data.error().message;
        ASSERT_EQ(data.value().size(), 1500u);
        EXPECT_EQ(startOf(data.value(), 0, 9), "cluster 5");
        EXPECT_EQ(startOf(data.value(), 512, 9), "cluster 9");
        EXPECT_EQ(startOf(data.value(), 1024, 9), "cluster 6");
    }
}

TEST(FatWalk, TheFat32RootFollowsItsOwnClusterAndChain) {
    FatImage image(FatWidth::Fat32, 100);
    // Once the root field says 7, cluster 2's entry is freed so it no longer chains anything.
    putLe32(image.disk, 44, 7);  // root at cluster 7, then 12
    image.setFat(2, 0);
    image.chain({7, 12});
    image.folder(7, 0);
    // Clears the "." and ".." slots folder() wrote, since a root has none, leaving only the files
    // written below.
    std::fill_n(&image.disk[image.clusterOffset(7)], 64, uint8_t{0});
    // Slots 0 to 2 of cluster 12 stay zero, and TWO.TXT behind them must still be listed.
    std::fill_n(&image.disk[image.clusterOffset(12)], 512, uint8_t{0});
    image.shortSlot(image.slot(7, 0), "ONE     TXT", 0x20, 0, 0);
    image.shortSlot(image.slot(12, 3), "TWO     TXT", 0x20, 0, 0);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_TRUE(paths.count("/ONE.TXT"));
    EXPECT_TRUE(paths.count("/TWO.TXT"));
}

// Clusters 10, 12 and 13 are free and 11 is in use, so the deleted 1300-byte file skips 11 to fill
// its three clusters.
TEST(FatWalk, DeletedFilesTakeTheFreeClustersAfterTheirFirst) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0),
                    "\xE5"
                    "ONG    BIN",
                    0x20, 10, 1300);
    image.shortSlot(image.rootSlot(1), "LIVE    BIN", 0x20, 11, 100);
    image.chain({11});
    // Its first cluster is in the live file's chain, so extraction is refused.
    image.shortSlot(image.rootSlot(2),
                    "\xE5"
                    "VERWRITBIN",
                    0x20, 11, 100);
    // Four clusters are needed from 99, but only 99 to 101 exist, and 3 * 512 = 1536.
    image.shortSlot(image.rootSlot(3),
                    "\xE5"
                    "NDS    BIN",
                    0x20, 99, 2000);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    ASSERT_TRUE(volume->isDeleted(paths["/_ONG.BIN"]));
    auto data = extractBytes(*volume, paths["/_ONG.BIN"]);
    ASSERT_TRUE(data.ok()) << data.error().message;
    ASSERT_EQ(data.value().size(), 1300u);
    EXPECT_EQ(startOf(data.value(), 0, 10), "cluster 10");
    EXPECT_EQ(startOf(data.value(), 512, 10), "cluster 12");  // 11 is the live file's
    EXPECT_EQ(startOf(data.value(), 1024, 10), "cluster 13");

    auto overwritten = extractBytes(*volume, paths["/_VERWRIT.BIN"]);
    ASSERT_FALSE(overwritten.ok());
    EXPECT_NE(overwritten.error().message.find("belongs to a live file"), std::string::npos);
    // Clusters 99, 100 and 101 are the volume's last and hold 1536 of its 2000 bytes.
    auto atTheEnd = extractBytes(*volume, paths["/_NDS.BIN"]);
    ASSERT_FALSE(atTheEnd.ok());
    EXPECT_NE(atTheEnd.error().message.find("1536 of its 2000 bytes"), std::string::npos);
}

// With this open option the chain 20, 40, 60 is ignored and the clusters following the first are
// read: 21 and 22.
TEST(FatWalk, AFormattedDriveReadsFilesAsContiguous) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0), "DATA    BIN", 0x20, 20, 1100);
    image.chain({20, 40, 60});
    auto volume = image.open(fs::OpenOptions{true});
    parseOk(*volume);
    auto data = extractBytes(*volume, pathsOf(*volume)["/DATA.BIN"]);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(startOf(data.value(), 512, 10), "cluster 21");
    EXPECT_EQ(startOf(data.value(), 1024, 10), "cluster 22");
}

// LOOP.BIN chains 5 and 6 into a loop, FAR.BIN starts past the last cluster, SHORT.BIN leaves the
// volume after cluster 7, LOOPDIR loops between 20 and 21, and FARDIR starts at 9999.
TEST(FatWalk, HostileChainsAndClustersEndCleanly) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0), "LOOP    BIN", 0x20, 5, 5000);
    image.setFat(5, 6);
    image.setFat(6, 5);
    image.shortSlot(image.rootSlot(1), "FAR     BIN", 0x20, 3000, 10);
    image.shortSlot(image.rootSlot(2), "SHORT   BIN", 0x20, 7, 2000);
    image.setFat(7, 4000);  // leaves the volume after one cluster
    image.shortSlot(image.rootSlot(3), "LOOPDIR    ", 0x10, 20, 0);
    image.folder(20, 0);
    image.setFat(20, 21);
    image.setFat(21, 20);
    // Cluster 21 gets its label cleared so it holds only INNER.TXT, which must be listed once
    // although the chain returns to 20.
    std::fill_n(&image.disk[image.clusterOffset(21)], 512, uint8_t{0});
    image.shortSlot(image.slot(21, 0), "INNER   TXT", 0x20, 0, 0);
    image.shortSlot(image.rootSlot(4), "FARDIR     ", 0x10, 9999, 0);
    auto volume = image.open();
    auto summary = parseOk(*volume);
    auto paths = pathsOf(*volume);
    EXPECT_TRUE(paths.count("/LOOPDIR/INNER.TXT"));
    // LOOP, FAR, SHORT, LOOPDIR, FARDIR and INNER.TXT: every slot is listed, even where its data
    // or chain is bad.
    EXPECT_EQ(paths.size(), 6u);
    EXPECT_EQ(summary.warnings.size(), 2u);

    auto loop = extractBytes(*volume, paths["/LOOP.BIN"]);
    ASSERT_FALSE(loop.ok());
    EXPECT_NE(loop.error().message.find("loops"), std::string::npos);
    auto far = extractBytes(*volume, paths["/FAR.BIN"]);
    ASSERT_FALSE(far.ok());
    EXPECT_NE(far.error().message.find("cluster 3000, outside 2..101"), std::string::npos);
    auto shortFile = extractBytes(*volume, paths["/SHORT.BIN"]);
    ASSERT_FALSE(shortFile.ok());
    EXPECT_NE(shortFile.error().message.find("512 of its 2000"), std::string::npos);
}

// B points back at its own folder and ROOT at cluster 2, the FAT32 root, so both are listed but
// walked no further.
TEST(FatWalk, AFolderCycleIsWalkedOnce) {
    FatImage image(FatWidth::Fat32, 100);
    image.shortSlot(image.rootSlot(0), "A          ", 0x10, 10, 0);
    image.folder(10, 0);
    image.chain({10});
    image.shortSlot(image.slot(10, 2), "B          ", 0x10, 10, 0);  // itself
    image.shortSlot(image.slot(10, 3), "ROOT       ", 0x10, 2, 0);   // the root
    image.shortSlot(image.slot(10, 4), "FILE    TXT", 0x20, 0, 0);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    std::vector<std::string> names;
    for (const auto& [path, id] : paths) names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"/A", "/A/B", "/A/FILE.TXT", "/A/ROOT"}));
}

// Slots 2 and 3 are zero, yet the deleted slot at 4 is found; slot 5 starts with a zero byte and
// slot 6 holds characters no short name may use, so neither is listed.
TEST(FatWalk, DeletedSlotsBehindTheEndMarkAreFound) {
    for (FatWidth width : {FatWidth::Fat12, FatWidth::Fat32}) {
        FatImage image(width, 100);
        image.shortSlot(image.rootSlot(0), "A          ", 0x10, 10, 0);
        image.folder(10, 0);
        image.chain({10});
        image.shortSlot(image.slot(10, 4),
                        "\xE5"
                        "EHIND  TXT",
                        0x20, 0, 0);
        image.shortSlot(image.slot(10, 5),
                        "\x00"
                        "ARBAGE TXT",
                        0x20, 0, 0);
        image.shortSlot(image.slot(10, 6), "BAD?*   TXT", 0x20, 0, 0);  // not a name
        auto volume = image.open();
        parseOk(*volume);
        auto paths = pathsOf(*volume);
        EXPECT_EQ(paths.size(), 2u);
        EXPECT_TRUE(volume->isDeleted(paths["/A/_EHIND.TXT"]));
    }
}

// Folder n holds a folder D at cluster n + 1, nesting 378 levels below the root slot, more than
// the depth bound.
TEST(FatWalk, DeepTreesStopAtTheDepthBound) {
    FatImage image(FatWidth::Fat12, 400);
    image.shortSlot(image.rootSlot(0), "D          ", 0x10, 2, 0);
    for (uint32_t n = 2; n < 380; ++n) {
        image.folder(n, n - 1);
        image.chain({n});
        image.shortSlot(image.slot(n, 2), "D          ", 0x10, n + 1, 0);
    }
    auto volume = image.open();
    auto summary = parseOk(*volume);
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_NE(summary.warnings[0].find("deeper than 256"), std::string::npos);
    EXPECT_EQ(volume->entryCount(), 1u + FatVolume::kMaxDepth);
}

// The deleted _LD shares cluster 30 with the live LIVE folder, so the live one keeps the children;
// _ONE at cluster 40 has no chain and is still walked.
TEST(FatWalk, ADeletedSlotNeverTakesALiveFoldersChildren) {
    FatImage image(FatWidth::Fat16, 4100);
    image.shortSlot(image.rootSlot(0),
                    "\xE5"
                    "LD        ",
                    0x10, 30, 0);
    image.shortSlot(image.rootSlot(1), "LIVE       ", 0x10, 30, 0);
    image.folder(30, 0);
    image.chain({30});
    image.shortSlot(image.slot(30, 2), "CHILD   TXT", 0x20, 0, 0);
    image.shortSlot(image.rootSlot(2),
                    "\xE5"
                    "ONE       ",
                    0x10, 40, 0);
    image.folder(40, 0);
    image.shortSlot(image.slot(40, 2), "INSIDE  TXT", 0x20, 0, 0);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    ASSERT_TRUE(paths.count("/LIVE/CHILD.TXT"));
    EXPECT_FALSE(volume->isDeleted(paths["/LIVE"]));
    EXPECT_FALSE(volume->isDeleted(paths["/LIVE/CHILD.TXT"]));
    EXPECT_TRUE(volume->isDeleted(paths["/_LD"]));
    EXPECT_TRUE(volume->children(paths["/_LD"]).empty());
    // Entries of a deleted folder count as deleted.
    ASSERT_TRUE(paths.count("/_ONE/INSIDE.TXT"));
    EXPECT_TRUE(volume->isDeleted(paths["/_ONE/INSIDE.TXT"]));
}

// Cluster 15 still begins with its label and has no "." slot, so it is not read as a folder and
// GHOST.TXT is left out, with one warning.
TEST(FatWalk, AFolderWhoseClusterWasReusedHasNoChildren) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0), "REUSED     ", 0x10, 15, 0);
    image.chain({15});
    image.shortSlot(image.slot(15, 1), "GHOST   TXT", 0x20, 0, 0);  // slot 0 is file data
    auto volume = image.open();
    auto summary = parseOk(*volume);
    EXPECT_TRUE(volume->children(pathsOf(*volume)["/REUSED"]).empty());
    EXPECT_EQ(summary.warnings.size(), 1u);
}

// The stale piece goes in slot 0, ahead of the 20 pieces in slots 1 to 20; its checksum is taken
// over slot 1, which holds a long piece, so it matches no short slot.
TEST(FatWalk, LongNamesKeepTheirBeginningAndNeedTheirChecksum) {
    FatImage image(FatWidth::Fat12, 100);
    std::u16string longest(255, u'x');
    longest[0] = u'B';
    longest[254] = u'E';
    // Slot 20 holds the short entry; 20 pieces before it and one stale piece before those.
    image.shortSlot(image.rootSlot(21), "LONGES~1TXT", 0x20, 0, 0);
    image.longName(image.rootSlot(21), longest);
    image.longName(image.rootSlot(1), u"stale", false, 0);
    image.disk[image.rootSlot(0)] = 0x41;
    // One is added to this checksum, so the long name is dropped and the short name WRONG.TXT
    // stays.
    image.shortSlot(image.rootSlot(24), "WRONG   TXT", 0x20, 0, 0);
    image.longName(image.rootSlot(24), u"wrong checksum.txt", false, 1);
    image.shortSlot(image.rootSlot(27),
                    "\xE5"
                    "ELETE~1TXT",
                    0x20, 0, 0);
    image.longName(image.rootSlot(27), u"deleted long name.txt", true);
    // A live entry that took the slot after a deleted one's pieces keeps its short name.
    image.shortSlot(image.rootSlot(30), "REUSED  TXT", 0x20, 0, 0);
    image.longName(image.rootSlot(30), u"older deleted.txt", true);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    std::vector<std::string> names;
    for (const auto& [path, id] : paths) names.push_back(path);
    const std::string expectedLongest = "/B" + std::string(253, 'x') + "E";
    EXPECT_EQ(names, (std::vector<std::string>{expectedLongest, "/REUSED.TXT", "/WRONG.TXT",
                                               "/deleted long name.txt"}));
    EXPECT_TRUE(volume->isDeleted(paths["/deleted long name.txt"]));
}

// The 21-unit name needs two pieces, in slots 1 and 0; NEWFILE then overwrites slot 0, which held
// the name's end, so only the first 13 units remain, followed by an ellipsis and the short
// extension.
TEST(FatWalk, ADeletedLongNameCutByReusedSlotsKeepsItsShortExtension) {
    FatImage image(FatWidth::Fat12, 100);
    // "Quarterly report.xlsx" in two pieces; a new file took the slot of the name's end.
    image.shortSlot(image.rootSlot(2),
                    "\xE5"
                    "UARTE~1XLS",
                    0x20, 0, 0);
    image.longName(image.rootSlot(2), u"Quarterly report.xlsx", true);
    image.shortSlot(image.rootSlot(0), "NEWFILE TXT", 0x20, 0, 0);
    // A whole name of exactly one piece has no terminator either, and needs no mark.
    image.shortSlot(image.rootSlot(4),
                    "\xE5"
                    "BCDEF~1TXT",
                    0x20, 0, 0);
    image.longName(image.rootSlot(4), u"abcdefghi.txt", true);
    auto volume = image.open();
    parseOk(*volume);
    auto paths = pathsOf(*volume);
    std::vector<std::string> names;
    for (const auto& [path, id] : paths) names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"/NEWFILE.TXT", "/Quarterly rep\u2026.XLS",
                                               "/abcdefghi.txt"}));
}

// Shift-JIS trail bytes include 0x5C and 0x7C: a live name holding them is a real file,
// while the same bytes in a deleted slot or behind the end mark are taken as leftovers.
TEST(FatWalk, LiveShortNamesKeepDoubleByteCharacters) {
    // Slot 0 is live with a trail byte 0x5C, slot 1 is live with 0x7C, slot 2 is deleted, and slot
    // 3 is zero, so the slot at 4 lies past the end.
    FatImage image(FatWidth::Fat16, 4100);
    image.shortSlot(image.rootSlot(0), "\x95\x5C\x8E\xA6    TXT", 0x20, 5, 10);  // 表示.TXT
    image.chain({5});
    image.shortSlot(image.rootSlot(1), "\x83\x7C\x83\x67    TXT", 0x20, 0, 0);  // ポト.TXT
    image.shortSlot(image.rootSlot(2),
                    "\xE5"
                    "\x5C\x8E\xA6    TXT",
                    0x20, 0, 0);
    image.shortSlot(image.rootSlot(4), "\x95\x5C\x8E\xA6    BIN", 0x20, 0, 0);  // past the end
    auto volume = image.open();
    parseOk(*volume);
    const auto top = volume->topLevel();
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(volume->facts(top[0]).size, 10u);
    auto data = extractBytes(*volume, top[0]);
    ASSERT_TRUE(data.ok()) << data.error().message;
    EXPECT_EQ(startOf(data.value(), 0, 9), "cluster 5");
    EXPECT_FALSE(volume->isDeleted(top[1]));
}

// The stop is asked for before parsing, so parse reports success with stopped set and keeps only
// what it found first: the folder A.
TEST(FatWalk, StopEndsTheWalkWithWhatWasFound) {
    FatImage image(FatWidth::Fat12, 100);
    image.shortSlot(image.rootSlot(0), "A          ", 0x10, 10, 0);
    image.folder(10, 0);
    image.chain({10});
    image.shortSlot(image.slot(10, 2), "INNER   TXT", 0x20, 0, 0);
    auto volume = image.open();
    Progress progress;
    progress.requestStop();
    auto summary = volume->parse(fs::ParseMode::Standard, progress);
    ASSERT_TRUE(summary.ok());
    EXPECT_TRUE(summary.value().stopped);
    EXPECT_EQ(volume->topLevel().size(), 1u);
    // Entry 1 cannot be extracted after the stopped parse.
    auto out = extractBytes(*volume, 1);
    EXPECT_FALSE(out.ok());
}

// Each class gets the other's image and fails with its own message; a VolumeView with no source
// fails as well.
TEST(FatWalk, EachClassRefusesTheOtherWidthWithItsMessage) {
    FatImage fat32(FatWidth::Fat32, 100);
    FatImage fat12(FatWidth::Fat12, 100);
    const VolumeView none;
    MemorySectorSource source32(fat32.disk), source12(fat12.disk);
    Progress progress;
    Fat16Class wrong16(test::viewOf(source32, 0), {});
    auto refused16 = wrong16.parse(fs::ParseMode::Standard, progress);
    ASSERT_FALSE(refused16.ok());
    EXPECT_EQ(refused16.error().message, "Selected Drive is not in Fat16 Format");
    Fat32Class wrong32(test::viewOf(source12, 0), {});
    auto refused32 = wrong32.parse(fs::ParseMode::Standard, progress);
    ASSERT_FALSE(refused32.ok());
    EXPECT_EQ(refused32.error().message, "Selected Drive is not in Fat32 Format");
    Fat32Class empty(none, {});
    EXPECT_FALSE(empty.parse(fs::ParseMode::Standard, progress).ok());
}

// The disk is cut at cluster 100's offset, so cluster 4000 lies past its end; parsing still
// succeeds and only the extraction fails.
TEST(FatWalk, AVolumeCutShortReadsWhatIsThere) {
    FatImage image(FatWidth::Fat16, 4100);
    image.shortSlot(image.rootSlot(0), "DATA    BIN", 0x20, 4000, 100);
    image.chain({4000});
    image.disk.resize(image.clusterOffset(100));
    auto volume = image.open();
    parseOk(*volume);
    auto data = extractBytes(*volume, pathsOf(*volume)["/DATA.BIN"]);
    ASSERT_FALSE(data.ok());
    EXPECT_NE(data.error().message.find("past the end"), std::string::npos)
        << data.error().message;
}

}  // namespace
}  // namespace prendle::fat
