// The exFAT walk and extraction on small volumes built by hand in memory: directories
// over several clusters, sets across cluster boundaries, deleted sets, loops and values
// from the disk that point outside the volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "disk/memory_sector_source.h"
#include "exfat_builder.h"
#include "fs/common/recycle_bin.h"
#include "fs/common/file_system.h"
#include "fs/exfat/fat64.h"
#include "support/disk_view.h"

namespace prendle {
namespace {

using test::Bytes;
using test::exfat::EntrySetLayout;
using test::exfat::kEndOfChain;
using test::exfat::makeSet;
using test::exfat::VolumeBuilder;

// Returns a set layout for a plain file. By default it has no first cluster and a zero data
// length, and flags 3, which is one contiguous run with no FAT chain. Every other field keeps
// EntrySetLayout's defaults.
EntrySetLayout fileSpec(std::u16string name, uint32_t firstCluster = 0, uint64_t dataLength = 0,
                        uint8_t flags = 3) {
    EntrySetLayout layout;
    layout.name = std::move(name);
    layout.firstCluster = firstCluster;
    layout.dataLength = dataLength;
    layout.flags = flags;
    return layout;
}

// Same as fileSpec with attribute 0x10 added. That is the exFAT directory bit, which alone makes
// the parser treat the set as a folder.
EntrySetLayout folderSpec(std::u16string name, uint32_t firstCluster, uint64_t dataLength,
                          uint8_t flags = 3) {
    EntrySetLayout layout = fileSpec(std::move(name), firstCluster, dataLength, flags);
    layout.attributes = 0x10;
    return layout;
}

// A Progress that answers true for the first `checkpoints` calls and false after that. With 1, the
// first call tests 1 > 0 and goes on; the second tests 0 > 0 and stops. With 0, the very first
// checkpoint stops.
class StopAfter : public Progress {
public:
    // left_ counts down on every call and keeps going below zero, so once it has run out each
    // later call answers false.
    explicit StopAfter(int checkpoints) : left_(checkpoints) {}
    bool checkpoint() override { return left_-- > 0; }

private:
    int left_;
};

// The helpers read `paths` and `summary`, so each test calls parse() before has(), extract() or
// warned(). `volume` is declared after `source`, so it is destroyed first, while the source it was
// built over still exists.
class ExFatVolume : public testing::Test {
protected:
    // Parses the built volume; the names of every entry by path.
    void parse(const VolumeBuilder& built, fs::OpenOptions options = {},
               uint64_t maxLoadedFatBytes = Fat64Class::kMaxLoadedFatBytes) {
        // A second parse() in one test replaces both the source and the volume, so ids from an
        // earlier parse stop meaning anything.
        source = std::make_unique<MemorySectorSource>(built.bytes);
        volume = std::make_unique<Fat64Class>(test::viewOf(*source, 0), VolumeInfo{}, options);
        // Setting this to 0 before parsing makes the volume read its FAT in pieces rather than
        // keep it in memory, as the extraction tests check.
        volume->maxLoadedFatBytes = maxLoadedFatBytes;
        auto result = volume->parse(fs::ParseMode::Standard, quiet);
        // A fatal assertion inside a helper only returns from the helper. The test goes on, with
        // `summary` and `paths` left from any earlier parse.
        ASSERT_TRUE(result.ok()) << result.error().message;
        summary = result.value();
        // Cleared so that names from a previous parse in the same test cannot pass has().
        paths.clear();
        // Entry id 0 is the root. The empty prefix makes every path start with "/", as in
        // "/dir/in0".
        collect(0, "");
    }
    // Depth-first walk that records each child under prefix + "/" + name. A duplicate path keeps
    // the id found last. There is no visited set here, so the walk relies on children() never
    // forming a cycle, which the loop tests check.
    void collect(fs::EntryId folder, const std::string& prefix) {
        for (fs::EntryId id : volume->children(folder)) {
            const std::string path = prefix + "/" + std::string(volume->facts(id).name);
            paths[path] = id;
            collect(id, path);
        }
    }
    bool has(const std::string& path) const { return paths.count(path) != 0; }
    // Writes the entry to a fresh temporary file and returns its bytes, or the error from opening
    // or extracting. paths.at throws if the path was never collected.
    Result<Bytes> extract(const std::string& path) {
        test::TempFolder folder;
        const std::string outPath = folder.path() + "/out";
        auto out = FileHandle::createWrite(outPath);
        if (!out) return out.error();
        auto status = volume->extract(paths.at(path), out.value(), quiet);
        // Closed before the status is checked, so the handle is released on the error path as
        // well.
        out.value().close();
        if (!status) return status.error();
        return test::readWholeFile(outPath);
    }
    // Matches by substring, so a test can name one distinctive fragment of a longer warning.
    bool warned(const std::string& fragment) const {
        return std::any_of(
            summary.warnings.begin(), summary.warnings.end(),
            [&](const std::string& w) { return w.find(fragment) != std::string::npos; });
    }

    std::unique_ptr<MemorySectorSource> source;
    std::unique_ptr<Fat64Class> volume;
    fs::ParseSummary summary;
    std::map<std::string, fs::EntryId> paths;
    // A plain Progress, used wherever a test does not want a stop.
    Progress quiet;
};

TEST_F(ExFatVolume, TheRootIsReadOverItsWholeFatChainWithASetAcrossTheClusterBoundary) {
    VolumeBuilder built;  // 512-byte clusters: 16 slots each
    // The root's FAT chain is 2, 5, 3. A walk that followed cluster numbers instead of the chain
    // would read cluster 3 before cluster 5.
    built.chain({2, 5, 3});
    built.put(2, 0, makeSet(fileSpec(u"first")));
    EntrySetLayout across = fileSpec(u"a name long enough for two name entries");  // 5 slots
    const Bytes set = makeSet(across);
    // 64 bytes is two 32-byte slots. Putting them at 512 - 64 = 448 makes them fill cluster 2
    // exactly, so the set's last three slots (96 bytes) open cluster 5.
    const size_t split = 64;  // two slots in cluster 2, three in cluster 5
    built.put(2, 512 - split, Bytes(set.begin(), set.begin() + split));
    built.put(5, 0, Bytes(set.begin() + split, set.end()));
    // Offset 128 lies past the 96 bytes that the split set's tail fills at the start of cluster 5.
    built.put(5, 128, makeSet(fileSpec(u"second")));
    built.put(3, 0, makeSet(fileSpec(u"third")));
    // Marks clusters 5 and 3 as taken. Without an Allocation Bitmap the parse warns, and the check
    // that the warnings list is empty would fail.
    built.bitmap(10, 4, {5, 3});
    parse(built);
    EXPECT_TRUE(has("/first"));
    EXPECT_TRUE(has("/a name long enough for two name entries"));
    EXPECT_TRUE(has("/second"));
    EXPECT_TRUE(has("/third"));
    EXPECT_EQ(summary.entryCount, 4u);
    // The streamed message only runs when the check fails, so front() is only reached when the
    // vector is not empty.
    EXPECT_TRUE(summary.warnings.empty()) << summary.warnings.front();
}

// Two cases share one expectation: a folder is read for 3 * 512 bytes, once as a contiguous run
// (flags 3) and once through its FAT chain (flags 1).
TEST_F(ExFatVolume, FoldersAreReadOverEveryClusterOfTheirDataLength) {
    struct Case {
        const char* name;
        uint8_t flags;
        std::vector<uint32_t> clusters;
    };
    const Case cases[] = {
        {"NoFatChainOverThreeClusters", 3, {10, 11, 12}},
        {"FatChainOverThreeClusters", 1, {20, 30, 25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeBuilder built;
        built.put(2, 0, makeSet(folderSpec(u"dir", c.clusters[0], 3 * 512, c.flags)));
        // Only the chained case gets FAT entries. The contiguous case must be read as 10, 11, 12
        // from its first cluster and length alone.
        if (c.flags == 1) built.chain(c.clusters);
        // Each cluster gets a set at offset 256, named in0, in1 and in2 in chain order.
        for (size_t i = 0; i < c.clusters.size(); ++i)
            built.put(c.clusters[i], 256,
                      makeSet(fileSpec(u"in" + std::u16string(1, char16_t(u'0' + i)))));
        // One cluster past the data length is not part of the folder.
        built.put(c.clusters.back() + 1, 0, makeSet(fileSpec(u"beyond")));
        parse(built);
        EXPECT_TRUE(has("/dir/in0"));
        EXPECT_TRUE(has("/dir/in1"));
        EXPECT_TRUE(has("/dir/in2"));
        EXPECT_FALSE(has("/dir/beyond"));
        EXPECT_TRUE(volume->isFolder(paths.at("/dir")));
    }
}

TEST_F(ExFatVolume, AFileEntryWithoutItsStreamNeverTakesAnotherSetsData) {
    VolumeBuilder built;
    built.fillCluster(20);
    // "real" takes slots 0 to 2: a file entry, a stream entry and one name entry.
    built.put(2, 0, makeSet(fileSpec(u"real", 20, 100)));
    EntrySetLayout orphan = fileSpec(u"nostream");
    // With no stream entry the set is only the file entry and one name entry, slots 3 and 4. Its
    // count of 2 secondaries reaches slot 5, where "after" begins at byte 160.
    orphan.stream = false;
    orphan.secondaryCount = 2;
    built.put(2, 96, makeSet(orphan));
    built.put(2, 160, makeSet(fileSpec(u"after", 0, 0)));
    parse(built);
    EXPECT_TRUE(has("/real"));
    EXPECT_TRUE(has("/after"));
    EXPECT_FALSE(has("/nostream"));
    // Two entries means the orphan is dropped whole, and "after" is not taken in as the orphan's
    // missing secondary.
    EXPECT_EQ(summary.entryCount, 2u);
    EXPECT_TRUE(warned("no Stream Extension"));
}

TEST_F(ExFatVolume, TheDirectoryBitMakesAFolderWhateverTheOtherBits) {
    VolumeBuilder built;
    EntrySetLayout folder = folderSpec(u"system folder", 10, 512);
    folder.attributes = 0x17;  // read-only, hidden, system, directory
    built.put(2, 0, makeSet(folder));
    EntrySetLayout file = fileSpec(u"plain");
    // 0x27 sets read-only, hidden, system and archive but not 0x10, so this is a file that shows
    // all four letters.
    file.attributes = 0x27;
    built.put(2, 96, makeSet(file));
    built.put(10, 0, makeSet(fileSpec(u"inside")));
    parse(built);
    EXPECT_TRUE(volume->isFolder(paths.at("/system folder")));
    EXPECT_TRUE(has("/system folder/inside"));
    EXPECT_FALSE(volume->isFolder(paths.at("/plain")));
    EXPECT_EQ(volume->displayText(paths.at("/plain")).attributes, "-R-H-S-A");
}

// A deleted set is kept only when its checksum holds. A live set is kept even when it fails, with
// a warning. Anything found inside a deleted folder counts as deleted.
TEST_F(ExFatVolume, DeletedSetsAppearWhenTheirChecksumHolds) {
    VolumeBuilder built;
    EntrySetLayout deletedFolder = folderSpec(u"olddir", 10, 512);
    deletedFolder.deleted = true;
    built.put(2, 0, makeSet(deletedFolder));
    EntrySetLayout broken = fileSpec(u"broken");
    broken.deleted = true;
    broken.breakChecksum = true;
    // Each set here is three slots, so sets sit 96 bytes apart.
    built.put(2, 96, makeSet(broken));
    EntrySetLayout liveBadChecksum = fileSpec(u"live");
    liveBadChecksum.breakChecksum = true;
    built.put(2, 192, makeSet(liveBadChecksum));
    built.put(10, 0, makeSet(fileSpec(u"inner")));  // live set inside a deleted folder
    parse(built);
    ASSERT_TRUE(has("/olddir"));
    EXPECT_TRUE(volume->isDeleted(paths.at("/olddir")));
    ASSERT_TRUE(has("/olddir/inner"));
    EXPECT_TRUE(volume->isDeleted(paths.at("/olddir/inner")));
    EXPECT_FALSE(has("/broken"));
    ASSERT_TRUE(has("/live"));
    EXPECT_FALSE(volume->isDeleted(paths.at("/live")));
    // Two deleted entries: olddir, and the live-marked inner that sits inside it. The broken set
    // is not counted.
    EXPECT_EQ(summary.deletedCount, 2u);
    EXPECT_TRUE(warned("1 deleted entry sets failed"));
    EXPECT_TRUE(warned("1 live entry sets were kept although their checksum fails"));
}

// Both folders claim cluster 10. The deleted one comes first on the disk, but the child must go to
// the live one.
TEST_F(ExFatVolume, ADeletedFolderNeverTakesTheClustersOfALiveOne) {
    VolumeBuilder built;
    EntrySetLayout deletedFolder = folderSpec(u"old", 10, 512);
    deletedFolder.deleted = true;
    built.put(2, 0, makeSet(deletedFolder));                 // found first on the disk
    built.put(2, 96, makeSet(folderSpec(u"new", 10, 512)));  // owns cluster 10 now
    built.put(10, 0, makeSet(fileSpec(u"child")));
    parse(built);
    EXPECT_TRUE(has("/new/child"));
    EXPECT_FALSE(has("/old/child"));
}

// Every case must end the walk with a warning and keep the anchor. At most three entries shows
// that nothing was listed again from a cluster already walked.
TEST_F(ExFatVolume, LoopsInChainsAndFoldersEndTheWalk) {
    struct Case {
        const char* name;
        void (*build)(VolumeBuilder&);
        const char* warning;
    };
    const Case cases[] = {
        {"RootChainLoopsBack",
         [](VolumeBuilder& b) {
             // Root chain 2 -> 3 -> 2. Cluster 3 is read once, and then cluster 2 would be read a
             // second time.
             b.setFat(2, 3);
             b.setFat(3, 2);
         },
         "was walked before"},
        {"RootChainPointsToItself", [](VolumeBuilder& b) { b.setFat(2, 2); }, "was walked before"},
        {"FolderIsTheRoot",
         [](VolumeBuilder& b) { b.put(2, 96, makeSet(folderSpec(u"loop", 2, 512))); },
         "was walked before"},
        {"FolderHoldsItself",
         [](VolumeBuilder& b) {
             b.put(2, 96, makeSet(folderSpec(u"outer", 10, 512)));
             b.put(10, 0, makeSet(folderSpec(u"self", 10, 512)));
         },
         "was walked before"},
        {"RootChainRunsOutOfTheHeap", [](VolumeBuilder& b) { b.setFat(2, 0xFFFFFF00); },
         "FAT entry of cluster 2 is 0xFFFFFF00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeBuilder built;
        built.put(2, 0, makeSet(fileSpec(u"anchor")));
        c.build(built);
        parse(built);
        EXPECT_TRUE(has("/anchor"));
        // Anchor plus the one or two folder sets a case adds. A walk that re-entered a cluster
        // would list them again and go past 3.
        EXPECT_LE(summary.entryCount, 3u);
        EXPECT_TRUE(warned(c.warning)) << (summary.warnings.empty() ? "" : summary.warnings[0]);
    }
}

// A heap claimed far beyond the image lets a file claim a terabyte; a loop in its chain
// must not write the same two clusters until it gets there.
TEST_F(ExFatVolume, ALoopInALiveFilesChainEndsItsExtraction) {
    VolumeBuilder built;
    // Offset 92 of the boot sector is the cluster count. A heap this large keeps the 2^40-byte
    // length from being refused up front, so only the loop check can end the extraction.
    test::putLe32(built.bytes, 92, 0xFFFFFFF0);  // cluster count
    built.fillCluster(10);
    built.fillCluster(11);
    // Flags 1, so the data follows the FAT chain set just below: 10 -> 11 -> 10.
    built.put(2, 0, makeSet(fileSpec(u"looping", 10, uint64_t{1} << 40, 1)));
    built.setFat(10, 11);
    built.setFat(11, 10);
    parse(built);
    test::TempFolder folder;
    const std::string outPath = folder.path() + "/out";
    auto out = FileHandle::createWrite(outPath);
    ASSERT_TRUE(out.ok());
    const Status status = volume->extract(paths.at("/looping"), out.value(), quiet);
    out.value().close();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("FAT chain loops back after 2 of"), std::string::npos)
        << status.error().message;
    // 1024 bytes is the two 512-byte clusters written before the chain returns to cluster 10.
    EXPECT_EQ(test::readWholeFile(outPath).size(), 1024u);
}

TEST_F(ExFatVolume, NumbersFromTheDiskThatPointOutsideTheVolumeAreBounded) {
    VolumeBuilder built;
    // ~0 >> 1 is 2^63 - 1 bytes from cluster 60. The walk stops at the heap's end, clusters 2 to
    // 65, and warns, yet it still reads cluster 60.
    built.put(2, 0, makeSet(folderSpec(u"huge dir", 60, ~uint64_t{0} >> 1)));  // to the heap end
    built.put(2, 96, makeSet(folderSpec(u"far dir", 0xFFFFFFF0, 512)));
    built.put(2, 192, makeSet(fileSpec(u"huge file", 40, ~uint64_t{0} >> 1)));
    built.put(2, 288, makeSet(fileSpec(u"far file", 0xFFFFFF00, 100)));
    // 5000 bytes needs ceil(5000 / 512) = 10 clusters, but the chain is 60 -> 61 and then stops,
    // hence "after 2 of 10".
    built.put(2, 384, makeSet(fileSpec(u"chained far", 60, 5000, 1)));
    // 40000 / 512 = 78.1, so 79 clusters against 64 in the heap. It is refused even though no byte
    // of it is valid.
    EntrySetLayout hugeZeros = fileSpec(u"huge zeros", 40, 40000);  // 79 clusters, 64 in the heap
    hugeZeros.validDataLength = 0;
    // Five three-slot sets fill 480 of cluster 2's 512 bytes, so this sixth set goes to cluster 3,
    // which setFat(2, 3) joins to the root.
    built.put(3, 0, makeSet(hugeZeros));
    built.setFat(2, 3);
    built.setFat(60, 61);
    // Cluster 60 is "huge dir"'s first cluster, so its child is listed even though the folder's
    // length runs far past the heap.
    built.put(60, 0, makeSet(fileSpec(u"in huge")));
    parse(built);
    EXPECT_TRUE(has("/huge dir/in huge"));
    EXPECT_TRUE(warned("runs past the end of the cluster heap"));
    EXPECT_TRUE(warned("first cluster 4294967280 outside the cluster heap"));
    struct Case {
        const char* path;
        const char* fragment;
    };
    const Case cases[] = {
        {"/huge file", "data length 9223372036854775807 is larger than the cluster heap"},
        {"/huge zeros", "data length 40000 is larger than the cluster heap"},
        {"/far file", "first cluster 4294967040 outside clusters 2 to 65"},
        {"/chained far", "FAT chain ends after 2 of 10 clusters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto data = extract(c.path);
        ASSERT_FALSE(data.ok());
        // Each of these comes from values on the disk, so each fails as Corrupt rather than as an
        // I/O error.
        EXPECT_EQ(data.error().kind, ErrorKind::Corrupt);
        EXPECT_NE(data.error().message.find(c.fragment), std::string::npos) << data.error().message;
    }
}

TEST_F(ExFatVolume, AVolumeClaimingMoreThanTheImageReadsOnlyWhatTheImageHolds) {
    VolumeBuilder built;
    // 16 million clusters and a FAT of 64 MiB claimed by a volume of 33 KiB.
    test::putLe32(built.bytes, 92, 0x00FFFFFF);
    test::putLe32(built.bytes, 84, 0x20000);
    // The folder claims 256 MiB. Its walk reads what the image holds and warns at cluster 66, the
    // first one past the end.
    built.put(2, 0, makeSet(folderSpec(u"long dir", 60, 256ull << 20)));
    built.put(60, 0, makeSet(fileSpec(u"inside")));
    parse(built);
    EXPECT_TRUE(has("/long dir/inside"));
    EXPECT_TRUE(warned("the FAT at byte 512 runs past the image"));
    EXPECT_TRUE(warned("cluster 66 lies beyond the image"));
}

TEST_F(ExFatVolume, FilesAreWrittenFromTheirClustersToTheirDataLength) {
    // Once with the FAT in memory, once read in pieces as for a FAT too large to keep.
    for (uint64_t keepFat : {Fat64Class::kMaxLoadedFatBytes, uint64_t{0}}) {
        SCOPED_TRACE(keepFat);
        // Clusters 3 to 19 are filled with data that concat() can read back through clusterData.
        VolumeBuilder built(3, 32);  // 4096-byte clusters
        for (uint32_t cluster = 3; cluster < 20; ++cluster) built.fillCluster(cluster);
        // 10000 bytes from cluster 4 is ceil(10000 / 4096) = 3 clusters, 4 to 6, and the last one
        // is cut to 10000 - 8192 = 1808 bytes.
        built.put(2, 0, makeSet(fileSpec(u"contiguous", 4, 10000)));
        built.put(2, 96, makeSet(fileSpec(u"fragmented", 10, 9000, 1)));
        built.chain({10, 15, 12});
        // 6000 bytes over clusters 16 and 17, of which only the first 5000 are valid. The last
        // 1000 must be written as zeros, not read from the cluster.
        EntrySetLayout tail = fileSpec(u"valid tail", 16, 6000);
        tail.validDataLength = 5000;
        built.put(2, 192, makeSet(tail));
        built.put(2, 288, makeSet(fileSpec(u"empty")));
        // 9000 bytes needs 3 clusters, but the FAT ends the chain at 18, so extraction fails with
        // "1 of 3".
        built.put(2, 384, makeSet(fileSpec(u"short chain", 18, 9000, 1)));
        built.setFat(18, kEndOfChain);
        parse(built, {}, keepFat);

        // Builds the expected output: the clusters' contents joined in order, then cut to the
        // file's length.
        auto concat = [&](std::vector<uint32_t> clusters, size_t length) {
            Bytes out;
            for (uint32_t c : clusters) {
                Bytes data = built.clusterData(c);
                out.insert(out.end(), data.begin(), data.end());
            }
            out.resize(length);
            return out;
        };
        auto contiguous = extract("/contiguous");
        ASSERT_TRUE(contiguous.ok()) << contiguous.error().message;
        EXPECT_EQ(contiguous.value(), concat({4, 5, 6}, 10000));
        auto fragmented = extract("/fragmented");
        ASSERT_TRUE(fragmented.ok()) << fragmented.error().message;
        EXPECT_EQ(fragmented.value(), concat({10, 15, 12}, 9000));
        auto validTail = extract("/valid tail");
        ASSERT_TRUE(validTail.ok()) << validTail.error().message;
        Bytes expected = concat({16, 17}, 5000);
        expected.resize(6000, 0);
        EXPECT_EQ(validTail.value(), expected);
        EXPECT_EQ(volume->facts(paths.at("/valid tail")).size, 6000u);
        // The size text shows the valid length: 5000 / 1024 = 4.88. The facts keep the full data
        // length of 6000.
        EXPECT_EQ(volume->sizeText(paths.at("/valid tail")), "4.88 KB");
        auto empty = extract("/empty");
        ASSERT_TRUE(empty.ok());
        EXPECT_TRUE(empty.value().empty());
        auto shortChain = extract("/short chain");
        ASSERT_FALSE(shortChain.ok());
        EXPECT_NE(shortChain.error().message.find("FAT chain ends after 1 of 3 clusters"),
                  std::string::npos)
            << shortChain.error().message;
    }
}

// The save reads files by their layouts: byte for byte what extract() writes, or no
// layout where extract() fails or would read a FAT too large to keep from the disk.
TEST_F(ExFatVolume, TheSavePlanWritesWhatExtractionWrites) {
    // Where `valid` is kWhole, the valid data length equals the data length.
    constexpr uint64_t kWhole = ~uint64_t{0};
    struct Case {
        const char* name;
        uint8_t flags;  // 3: one run, 1: a FAT chain
        uint32_t first;
        uint64_t length;
        uint64_t valid;  // kWhole: the length
        bool deleted;
        std::vector<uint32_t> chain;  // as left on the disk
        bool laidOut;                 // with the FAT in memory
    };
    // Rows marked false must fail extraction. "looping chain" is 27 -> 28 -> 27. "past the heap"
    // needs 64, 65, 66 but the heap ends at 65. For the deleted rows, see the bitmap below.
    const std::vector<Case> cases = {
        {"contiguous", 3, 4, 10000, kWhole, false, {}, true},
        {"one byte", 3, 7, 1, kWhole, false, {}, true},
        {"fragmented", 1, 10, 9000, kWhole, false, {10, 15, 12}, true},
        {"valid tail", 3, 16, 6000, 5000, false, {}, true},
        {"chained valid tail", 1, 20, 3 * 4096, 4096 + 10, false, {20, 23, 21}, true},
        {"nothing valid", 3, 25, 8000, 0, false, {}, true},
        {"empty", 3, 0, 0, kWhole, false, {}, true},
        {"short chain", 1, 26, 9000, kWhole, false, {26}, false},
        {"looping chain", 1, 27, 3 * 4096, kWhole, false, {27, 28, 27}, false},
        {"first cluster outside", 3, 0xFFFFFF00, 100, kWhole, false, {}, false},
        {"past the heap", 3, 64, 3 * 4096, kWhole, false, {}, false},
        {"deleted run", 3, 30, 2 * 4096 - 5, kWhole, true, {}, true},
        {"deleted chain cleared", 1, 33, 3 * 4096, kWhole, true, {}, true},
        {"deleted into a live file", 3, 38, 2 * 4096, kWhole, true, {}, false},
    };
    VolumeBuilder built(3, 64);  // 4096-byte clusters, so the root holds every set
    // Cluster 60 is left unfilled for the Allocation Bitmap placed there below.
    for (uint32_t cluster = 3; cluster < 66; ++cluster)
        if (cluster != 60) built.fillCluster(cluster);
    // Counted in 32-byte slots and advanced by each set's size, so the sets sit back to back in
    // the root's single 4096-byte cluster.
    size_t slot = 1;
    for (const Case& c : cases) {
        EntrySetLayout layout = fileSpec(std::u16string(c.name, c.name + std::strlen(c.name)),
                                         c.first, c.length, c.flags);
        layout.validDataLength = c.valid;
        layout.deleted = c.deleted;
        const Bytes set = makeSet(layout);
        built.put(2, slot * 32, set);
        slot += set.size() / 32;
        // Links each listed cluster to the next. An end mark is written only when the chain does
        // not return to its first cluster, so "looping chain" is left as 27 -> 28 -> 27.
        for (size_t i = 0; i + 1 < c.chain.size(); ++i) built.setFat(c.chain[i], c.chain[i + 1]);
        if (!c.chain.empty() && c.chain.back() != c.chain.front())
            built.setFat(c.chain.back(), kEndOfChain);
    }
    // Live files took cluster 34 in the cleared chain's way and 39 of the deleted run.
    built.bitmap(60, 0, {34, 39});

    // Runs one writer into a fresh temporary file and returns its status together with the bytes
    // it left there.
    auto write = [&](auto&& writer) {
        test::TempFolder folder;
        auto out = FileHandle::createWrite(folder.path() + "/out");
        EXPECT_TRUE(out.ok());
        Status status = writer(out.value());
        out.value().close();
        return std::make_pair(status, test::readWholeFile(folder.path() + "/out"));
    };
    // The whole table runs twice: with the FAT kept in memory, and with a limit of 0 so it is read
    // in pieces.
    for (uint64_t keepFat : {Fat64Class::kMaxLoadedFatBytes, uint64_t{0}}) {
        parse(built, {}, keepFat);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (keepFat == 0 ? ", FAT read in pieces" : ""));
            ASSERT_TRUE(has(std::string("/") + c.name));
            const fs::EntryId id = paths.at(std::string("/") + c.name);
            const auto layout = volume->layout(id, {});
            const auto [extracted, bytes] =
                write([&](const FileHandle& out) { return volume->extract(id, out, quiet); });
            // A chain is only planned from a FAT kept in memory.
            EXPECT_EQ(layout.has_value(), c.laidOut && (keepFat != 0 || c.flags == 3));
            if (!c.laidOut) {
                EXPECT_FALSE(extracted.ok());
            }
            if (!layout) continue;
            EXPECT_TRUE(extracted.ok()) << extracted.error().message;
            // The layout's size is the data length even where only part of it is valid, so the
            // zeros past the valid length are part of the plan.
            EXPECT_EQ(layout->size, c.length);
            const auto [saved, savedBytes] = write([&](const FileHandle& out) {
                return fs::writeLayout(*volume, *layout, out, quiet);
            });
            EXPECT_TRUE(saved.ok()) << saved.error().message;
            // The saved bytes must match extraction byte for byte, including zero padding and cuts
            // at the last cluster.
            EXPECT_EQ(savedBytes, bytes);
        }
        if (keepFat != 0) {
            const auto fragmented = volume->layout(paths.at("/fragmented"), {});
            ASSERT_TRUE(fragmented);
            // 10, 15 and 12 are not adjacent, so the plan has one piece per cluster.
            EXPECT_EQ(fragmented->pieces.size(), 3u);
        }
    }

    // Clusters past the image's end: extract() writes what precedes them and says so.
    VolumeBuilder cut(3, 64);
    // 4096 clusters of 4096 bytes claim 16 MiB, so clusters 64 and 65 lie inside the heap and
    // cluster 66 lies past the image's end.
    test::putLe32(cut.bytes, 92, 4096);  // cluster count: the heap claims 16 MiB
    cut.fillCluster(64);
    cut.fillCluster(65);
    cut.put(2, 0, makeSet(fileSpec(u"past the image", 64, 3 * 4096)));
    parse(cut);
    const fs::EntryId id = paths.at("/past the image");
    // Clusters 64, 65 and 66 are needed, and 66 is not in the image, so no plan is made.
    EXPECT_FALSE(volume->layout(id, {}));
    const auto [extracted, bytes] =
        write([&](const FileHandle& out) { return volume->extract(id, out, quiet); });
    ASSERT_FALSE(extracted.ok());
    EXPECT_NE(extracted.error().message.find("lies beyond the image"), std::string::npos)
        << extracted.error().message;
}

// A deleted file's clusters belong to whichever file the bitmap gives them to now.
TEST_F(ExFatVolume, DeletedFilesAreReadFromTheClustersTheBitmapLeavesThem) {
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t first;
        // Data length is clusters * 4096 - 100, so the last cluster is only partly used.
        uint32_t clusters;                  // its length in clusters
        std::vector<uint32_t> chain;        // FAT chain as left on the disk
        std::vector<uint32_t> inUse;        // clusters live files hold now
        std::vector<uint32_t> written;      // what extraction writes, in order
        const char* error;                  // nullptr: written whole
    };
    // "chain cleared on delete" has no FAT chain and 27 and 29 taken, so it reads the next free
    // clusters 26, 28, 30, 31. "contiguous with a taken tail" stops before cluster 16 and writes
    // only 14 and 15.
    const std::vector<Case> cases = {
        {"contiguous and free", 3, 10, 3, {}, {}, {10, 11, 12}, nullptr},
        {"contiguous with a taken tail", 3, 14, 3, {}, {16}, {14, 15},
         "cluster 16 of its run belongs to a live file now; 2 of its 3 clusters"},
        {"first cluster taken", 3, 18, 1, {}, {18}, {},
         "its first cluster 18 belongs to a live file now"},
        {"chain kept by the driver", 1, 20, 3, {20, 25, 22}, {}, {20, 25, 22}, nullptr},
        {"chain cleared on delete", 1, 26, 4, {}, {27, 29}, {26, 28, 30, 31}, nullptr},
        {"chain into a live file", 1, 32, 3, {32, 33, 34}, {33}, {32},
         "cluster 33 of its chain belongs to a live file now"},
        {"chain that loops", 1, 35, 3, {35, 36, 35}, {}, {35, 36}, "loops back to cluster 35"},
    };
    VolumeBuilder built(3, 64);  // 4096-byte clusters, so the root holds every set
    for (uint32_t cluster = 3; cluster < 60; ++cluster) built.fillCluster(cluster);
    std::vector<uint32_t> inUse;
    size_t slot = 1;
    for (const Case& c : cases) {
        EntrySetLayout layout = fileSpec(std::u16string(c.name, c.name + std::strlen(c.name)),
                                         c.first, uint64_t{c.clusters} * 4096 - 100, c.flags);
        layout.deleted = true;
        const Bytes set = makeSet(layout);
        built.put(2, slot * 32, set);
        slot += set.size() / 32;
        for (size_t i = 0; i + 1 < c.chain.size(); ++i) built.setFat(c.chain[i], c.chain[i + 1]);
        if (!c.chain.empty() && c.chain.back() != c.chain.front())
            built.setFat(c.chain.back(), kEndOfChain);
        // Every case's taken clusters go into one shared bitmap. The cases use separate clusters,
        // so none affects another.
        inUse.insert(inUse.end(), c.inUse.begin(), c.inUse.end());
    }
    built.bitmap(60, 0, inUse);
    parse(built);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const std::string outPath = folder.path() + "/out";
        auto out = FileHandle::createWrite(outPath);
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(has(std::string("/") + c.name));
        const Status status = volume->extract(paths.at(std::string("/") + c.name), out.value(), quiet);
        out.value().close();
        Bytes expected;
        for (uint32_t cluster : c.written) {
            const Bytes data = built.clusterData(cluster);
            expected.insert(expected.end(), data.begin(), data.end());
        }
        // Cut to the smaller of what the written clusters hold and the data length. A complete
        // case such as 3 * 4096 becomes 12188, while a short one keeps its 8192.
        expected.resize(std::min<size_t>(expected.size(), c.clusters * 4096 - 100));
        EXPECT_EQ(test::readWholeFile(outPath), expected);
        if (c.error == nullptr) {
            EXPECT_TRUE(status.ok()) << status.error().message;
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.error().message.find(c.error), std::string::npos)
                << status.error().message;
            // Every failure on a deleted file names it as deleted in the message.
            EXPECT_NE(status.error().message.find("(deleted)"), std::string::npos);
        }
    }
    // The bitmap was found, so no warning about a missing one may appear.
    EXPECT_FALSE(warned("Allocation Bitmap"));
}

TEST_F(ExFatVolume, ADeletedFolderIsWalkedOverItsFreeClustersOnly) {
    VolumeBuilder built;  // 512-byte clusters
    // "reused": its cluster holds a live file's data now, which looks like a set.
    EntrySetLayout reused = folderSpec(u"reused", 10, 512);
    reused.deleted = true;
    built.put(2, 32, makeSet(reused));
    // The live "data" file owns cluster 10, which the bitmap below marks as taken. The deleted
    // folder must not be walked there.
    built.put(2, 128, makeSet(fileSpec(u"data", 10, 512)));
    built.put(10, 0, makeSet(fileSpec(u"not a child")));
    // "cleared": two clusters whose chain exfat-fuse cleared; the second is found free.
    EntrySetLayout cleared = folderSpec(u"cleared", 20, 1024, 1);
    cleared.deleted = true;
    built.put(2, 224, makeSet(cleared));
    EntrySetLayout inner = fileSpec(u"inner");
    inner.deleted = true;
    built.put(21, 0, makeSet(inner));
    built.bitmap(40, 0, {10});
    parse(built);
    EXPECT_TRUE(has("/reused"));
    EXPECT_FALSE(has("/reused/not a child"));
    EXPECT_TRUE(has("/cleared/inner"));
    EXPECT_TRUE(volume->isDeleted(paths.at("/cleared/inner")));

    // Without a bitmap nothing tells which clusters are taken: the parse says so.
    VolumeBuilder bare;
    bare.put(2, 0, makeSet(fileSpec(u"file")));
    parse(bare);
    // Without a bitmap the parse cannot tell taken clusters from free ones, so it warns instead of
    // failing.
    EXPECT_TRUE(warned("the root holds no Allocation Bitmap"));
}

TEST_F(ExFatVolume, AFormattedDriveReadsChainedFilesAsContiguous) {
    VolumeBuilder built;
    for (uint32_t cluster = 3; cluster < 20; ++cluster) built.fillCluster(cluster);
    // Flags 1 with no chain in the FAT. With the open option set, the file is read as the run 10,
    // 11, 12, and 1500 bytes cut from 1536.
    built.put(2, 0, makeSet(fileSpec(u"was chained", 10, 1500, 1)));
    // The FAT of a formatted drive holds nothing for the old file.
    parse(built, fs::OpenOptions{true});
    auto data = extract("/was chained");
    ASSERT_TRUE(data.ok()) << data.error().message;
    Bytes expected;
    for (uint32_t c : {10u, 11u, 12u}) {
        Bytes part = built.clusterData(c);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.resize(1500);
    EXPECT_EQ(data.value(), expected);
}

TEST_F(ExFatVolume, AStopEndsTheParseAndTheExtractionEarly) {
    VolumeBuilder built;
    built.put(2, 0, makeSet(folderSpec(u"a", 10, 512)));
    built.put(10, 0, makeSet(folderSpec(u"b", 11, 512)));
    built.put(11, 0, makeSet(fileSpec(u"c", 20, 2000)));
    // Built by hand because parse() passes `quiet` and fails the test on error, while this parse
    // is meant to stop.
    source = std::make_unique<MemorySectorSource>(built.bytes);
    volume =
        std::make_unique<Fat64Class>(test::viewOf(*source, 0), VolumeInfo{}, fs::OpenOptions{});
    // The first checkpoint goes on and the second stops, so only "a" is counted.
    StopAfter stopAtOnce(1);
    auto stopped = volume->parse(fs::ParseMode::Standard, stopAtOnce);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped.value().stopped);
    EXPECT_EQ(stopped.value().entryCount, 1u);

    parse(built);
    EXPECT_FALSE(summary.stopped);
    ASSERT_TRUE(has("/a/b/c"));
    test::TempFolder folder;
    auto out = FileHandle::createWrite(folder.path() + "/c");
    ASSERT_TRUE(out.ok());
    // Stops at the very first checkpoint, and the extraction reports it as ErrorKind::Stopped, not
    // as a failure to read.
    StopAfter stopNow(0);
    auto status = volume->extract(paths.at("/a/b/c"), out.value(), stopNow);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Stopped);
}

TEST_F(ExFatVolume, BrokenVolumesGiveAClearError) {
    struct Case {
        const char* name;
        // The nonzero keepBytes values cut the image before the boot sector ends (300), or right
        // after its first 1024 bytes, before the root.
        size_t keepBytes;  // 0: all
        size_t offset;
        std::vector<uint8_t> value;
        ErrorKind kind;
        const char* fragment;
    };
    const Case cases[] = {
        {"NotExFat",
         0,
         3,
         {'M', 'S', 'D', 'O', 'S'},
         ErrorKind::Unsupported,
         "Selected Drive is not in exFat Format"},
        {"ImageShorterThanTheBootSector", 300, 0, {}, ErrorKind::Io, "cant read file"},
        {"RootPastTheImage", 512 * 2, 0, {}, ErrorKind::Corrupt, "root directory at cluster 2"},
        {"SectorShiftThirteen", 0, 108, {13}, ErrorKind::Corrupt, "bytes-per-sector shift 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeBuilder built;
        built.put(2, 0, makeSet(fileSpec(u"x")));
        // The bytes are changed before the image is cut, so every offset still refers to the full
        // image.
        std::copy(c.value.begin(), c.value.end(),
                  built.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        if (c.keepBytes != 0) built.bytes.resize(c.keepBytes);
        source = std::make_unique<MemorySectorSource>(built.bytes);
        // A local volume rather than the fixture's, because parse() would assert success.
        Fat64Class broken(test::viewOf(*source, 0), VolumeInfo{}, fs::OpenOptions{});
        auto result = broken.parse(fs::ParseMode::Standard, quiet);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_NE(result.error().message.find(c.fragment), std::string::npos)
            << result.error().message;
    }
}

TEST_F(ExFatVolume, RecycleBinContentTakesTheNameItsIndexFileHolds) {
    VolumeBuilder built;
    built.put(2, 0, makeSet(folderSpec(u"$RECYCLE.BIN", 10, 512)));
    built.put(10, 0, makeSet(folderSpec(u"S-1-5-21-1001", 11, 512)));
    const std::u16string former = u"C:\\Users\\me\\report.txt";
    // A version 2 index file: a 28-byte header, then the former path in UTF-16 with a terminating
    // zero, whose count at offset 24 includes that zero.
    Bytes index(28 + (former.size() + 1) * 2, 0);
    test::putLe64(index, 0, 2);     // version 2
    test::putLe64(index, 8, 1234);  // former size
    test::putLe32(index, 24, static_cast<uint32_t>(former.size() + 1));
    for (size_t i = 0; i < former.size(); ++i)
        test::putLe16(index, 28 + i * 2, static_cast<uint16_t>(former[i]));
    built.put(20, 0, index);
    built.put(11, 0, makeSet(fileSpec(u"$IAB12CD.txt", 20, index.size())));
    built.put(11, 96, makeSet(fileSpec(u"$RAB12CD.txt", 21, 1234)));
    parse(built);
    ASSERT_TRUE(has("/$RECYCLE.BIN/S-1-5-21-1001/$RAB12CD.txt"));
    // One $R file has a matching $I, so one name is restored. It takes the last part of the former
    // path.
    EXPECT_EQ(fs::restoreRecycleBinNames(*volume, quiet), 1u);
    EXPECT_EQ(volume->name(paths.at("/$RECYCLE.BIN/S-1-5-21-1001/$RAB12CD.txt")), "report.txt");
}

TEST_F(ExFatVolume, TheListShowsTheStampsAsWrittenAndTheValidLength) {
    VolumeBuilder built;
    built.put(2, 0, makeSet(fileSpec(u"f", 10, 1536)));
    parse(built);
    const auto text = volume->displayText(paths.at("/f"));
    EXPECT_EQ(text.created, "03/01/2024  12:34 AM");
    EXPECT_EQ(text.accessed, "03/01/2024  12:34 AM");
    EXPECT_EQ(text.modified, "03/01/2024  12:34 AM");
    // 1536 bytes is 1.5 * 1024, shown as "1.50 KB".
    EXPECT_EQ(volume->sizeText(paths.at("/f")), "1.50 KB");
    // Id 0 is the root and entryCount() is one past the last id, and neither is usable.
    EXPECT_FALSE(volume->usable(0));
    EXPECT_FALSE(volume->usable(volume->entryCount()));
}

}  // namespace
}  // namespace prendle
