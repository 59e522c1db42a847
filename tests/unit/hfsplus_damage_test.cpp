// The HFS+ parser on damaged volumes: the built fixture with one structure broken per case,
// and with random bytes changed; every case ends with a result and never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/byte_reader.h"
#include "disk/memory_sector_source.h"
#include "fs/hfsplus/hfsp.h"
#include "support/disk_view.h"
#include "support/fixtures.h"

using namespace prendle;
using prendle::fs::EntryId;

namespace {

const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/hfsplus/";
using Bytes = std::vector<uint8_t>;

Bytes unpackFixture(const std::string& name) {
    return prendle::test::unpackedFixture("hfsplus/" + name);
}

uint32_t be32At(const Bytes& bytes, size_t offset) {
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}
void putBe32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The offset of a catalog key (parent, ASCII name) in the volume.
size_t findCatalogKey(const Bytes& volume, uint32_t parent, const std::string& name) {
    Bytes key(8 + 2 * name.size(), 0);
    key[1] = static_cast<uint8_t>(6 + 2 * name.size());
    putBe32(key, 2, parent);
    key[7] = static_cast<uint8_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) key[9 + 2 * i] = static_cast<uint8_t>(name[i]);
    auto found = std::search(volume.begin(), volume.end(), key.begin(), key.end());
    EXPECT_NE(found, volume.end()) << name;
    return static_cast<size_t>(found - volume.begin());
}

struct Parsed {
    std::unique_ptr<MemorySectorSource> source;
    std::unique_ptr<HFSP> hfs;
    Result<fs::ParseSummary> result = Error{};
};

Parsed parseVolume(Bytes bytes, fs::ParseMode mode, Progress* progress = nullptr) {
    Parsed parsed;
    parsed.source = std::make_unique<MemorySectorSource>(std::move(bytes));
    parsed.hfs = std::make_unique<HFSP>(test::viewOf(*parsed.source, 0), VolumeInfo{});
    Progress quiet;
    parsed.result = parsed.hfs->parse(mode, progress != nullptr ? *progress : quiet);
    return parsed;
}

std::map<std::string, EntryId> pathsOf(const HFSP& hfs) {
    std::map<std::string, EntryId> paths;
    std::set<EntryId> visited;
    std::vector<std::pair<std::string, EntryId>> pending;
    for (EntryId id : hfs.topLevel()) pending.push_back({"", id});
    while (!pending.empty()) {
        auto [parent, id] = pending.back();
        pending.pop_back();
        const std::string path = parent + "/" + std::string(hfs.name(id));
        paths.emplace(path, id);
        if (!visited.insert(id).second) continue;
        for (EntryId child : hfs.children(id)) pending.push_back({path, child});
    }
    return paths;
}

Bytes extractBytes(HFSP& hfs, EntryId id, Status* status) {
    // A file of the test's own: ctest runs the cases of this file side by side.
    const std::string path = testing::TempDir() + "hfsplus_damage_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
    {
        auto out = FileHandle::createWrite(path);
        EXPECT_TRUE(out.ok());
        Progress quiet;
        *status = hfs.extract(id, out.value(), quiet);
    }
    std::ifstream stream(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return data;
}

bool hasWarning(const fs::ParseSummary& summary, const std::string& fragment) {
    for (const std::string& warning : summary.warnings)
        if (warning.find(fragment) != std::string::npos) return true;
    return false;
}

TEST(HfsPlusDamage, BrokenExtentsTreeHeaderKeepsTheCatalog) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const uint32_t blockBytes = be32At(volume, 1024 + 40);
    const size_t extentsHeader = size_t{be32At(volume, 1024 + 192 + 16)} * blockBytes;
    volume[extentsHeader + 8] = 7;  // no such node kind

    Parsed standard = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(standard.result.ok()) << standard.result.error().message;
    EXPECT_TRUE(hasWarning(standard.result.value(), "without extents-overflow records"));
    auto paths = pathsOf(*standard.hfs);
    ASSERT_TRUE(paths.count("/docs/readme.txt"));
    Status status;
    EXPECT_EQ(extractBytes(*standard.hfs, paths["/docs/readme.txt"], &status).size(), 5000u);
    EXPECT_TRUE(status.ok());
    // The fork's blocks past its eighth extent are unknown: the file keeps its size, the rest
    // is zeros and the extraction says so.
    ASSERT_TRUE(paths.count("/docs/fragmented.bin"));
    const Bytes partial = extractBytes(*standard.hfs, paths["/docs/fragmented.bin"], &status);
    EXPECT_EQ(partial.size(), 10u * 4096 - 100);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("8 of 10 blocks"), std::string::npos)
        << status.error().message;

    // The deep scan finds the extents leaf itself and the catalog nodes past the eighth extent.
    Parsed deep = parseVolume(volume, fs::ParseMode::Deep);
    ASSERT_TRUE(deep.result.ok());
    paths = pathsOf(*deep.hfs);
    EXPECT_TRUE(paths.count("/many/file_059.txt"));
    ASSERT_TRUE(paths.count("/docs/fragmented.bin"));
    extractBytes(*deep.hfs, paths["/docs/fragmented.bin"], &status);
    EXPECT_TRUE(status.ok()) << status.error().message;
}

TEST(HfsPlusDamage, FoldersInAParentLoopStayReachableUnderOrphanEntry) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    putBe32(volume, findCatalogKey(volume, 2, "docs") + 2, 17);  // docs inside many
    putBe32(volume, findCatalogKey(volume, 2, "many") + 2, 16);  // many inside docs
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    const auto paths = pathsOf(*parsed.hfs);
    size_t underOrphans = 0;
    bool readmeFound = false, manyFileFound = false;
    for (const auto& [path, id] : paths) {
        if (path.rfind("/ORPHAN_ENTRY/", 0) == 0) ++underOrphans;
        readmeFound = readmeFound || path.find("/docs/readme.txt") != std::string::npos;
        manyFileFound = manyFileFound || path.find("/many/file_000.txt") != std::string::npos;
    }
    EXPECT_TRUE(readmeFound);
    EXPECT_TRUE(manyFileFound);
    EXPECT_GE(underOrphans, 60u);
}

// With the root folder's record lost, the records that name the root as their parent are
// still the first level, in ascending ID order as always, and nothing is an orphan.
TEST(HfsPlusDamage, EntriesOfALostRootFolderRecordStayAtTheFirstLevel) {
    const Bytes intact = unpackFixture("built-4k.raw.xz");
    Bytes volume = intact;
    const size_t root = findCatalogKey(volume, 1, "builtvol");
    putBe32(volume, root + 2 + 6 + 2 * 8 + 8, 1);  // the folder ID: below the root's, no record
    std::vector<std::vector<std::string>> tops;
    for (const Bytes& bytes : {intact, volume}) {
        Parsed parsed = parseVolume(bytes, fs::ParseMode::Standard);
        ASSERT_TRUE(parsed.result.ok()) << parsed.result.error().message;
        std::vector<std::string>& top = tops.emplace_back();
        for (EntryId id : parsed.hfs->topLevel()) top.emplace_back(parsed.hfs->name(id));
        const auto paths = pathsOf(*parsed.hfs);
        EXPECT_TRUE(paths.count("/docs/readme.txt"));
        EXPECT_FALSE(paths.count("/ORPHAN_ENTRY"));
    }
    ASSERT_EQ(tops.size(), 2u);
    EXPECT_EQ(tops[1], tops[0]);
    EXPECT_EQ(tops[0], (std::vector<std::string>{"docs", "many", "empty.txt", "zlib_inline.txt",
                                                 "zlib_rsrc.bin"}));
}

// A record of an in-use catalog node is current whatever its ID; only an ID below the
// root's is no record at all.
TEST(HfsPlusDamage, LiveRecordsKeepAnyIdFromTheRootsOn) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const size_t readme = findCatalogKey(volume, 16, "readme.txt");
    putBe32(volume, readme + 2 + 26 + 8, 0xFFFFFFF0);
    const size_t fragmented = findCatalogKey(volume, 16, "fragmented.bin");
    putBe32(volume, fragmented + 2 + 34 + 8, 1);
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    EXPECT_TRUE(hasWarning(parsed.result.value(), "has ID 1 outside 2.."));
    EXPECT_TRUE(hasWarning(parsed.result.value(), "1 catalog records of in-use nodes"));
    const auto paths = pathsOf(*parsed.hfs);
    ASSERT_TRUE(paths.count("/docs/readme.txt"));
    EXPECT_FALSE(paths.count("/docs/fragmented.bin"));
    EXPECT_FALSE(paths.count("/ORPHAN_ENTRY"));
    Status status;
    EXPECT_EQ(extractBytes(*parsed.hfs, paths.at("/docs/readme.txt"), &status).size(), 5000u);
    EXPECT_TRUE(status.ok());
}

TEST(HfsPlusDamage, ExtentOutsideTheVolumeIsWrittenAsZerosAndReported) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const size_t key = findCatalogKey(volume, 16, "readme.txt");
    putBe32(volume, key + 2 + 26 + 104, 0x00FFFFFF);
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    auto paths = pathsOf(*parsed.hfs);
    Status status;
    const Bytes data = extractBytes(*parsed.hfs, paths["/docs/readme.txt"], &status);
    EXPECT_EQ(data, Bytes(5000, 0));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Io);
}

// An extent whose block count runs past the volume keeps what lies inside it: the file's
// own bytes, reported as damage.
TEST(HfsPlusDamage, ExtentRunningPastTheVolumeIsReadUpToItsEnd) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const Bytes original = volume;
    const size_t key = findCatalogKey(volume, 16, "readme.txt");
    putBe32(volume, key + 2 + 26 + 108, 0xFFFFFFF0);  // first extent's blockCount
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    auto paths = pathsOf(*parsed.hfs);
    const EntryId readme = paths.at("/docs/readme.txt");
    EXPECT_EQ(parsed.hfs->facts(readme).size, 5000u);
    Status status;
    const Bytes data = extractBytes(*parsed.hfs, readme, &status);
    const size_t start = size_t{be32At(volume, key + 2 + 26 + 104)} * 4096;
    EXPECT_EQ(data, Bytes(original.begin() + static_cast<std::ptrdiff_t>(start),
                          original.begin() + static_cast<std::ptrdiff_t>(start + 5000)));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("cut at the volume's size"), std::string::npos)
        << status.error().message;
}

TEST(HfsPlusDamage, LogicalSizeBeyondTheForksBlocksWritesOnlyTheBlocks) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const size_t key = findCatalogKey(volume, 16, "readme.txt");
    putBe32(volume, key + 2 + 26 + 88, 0x10000000);  // logicalSize 2^60
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    auto paths = pathsOf(*parsed.hfs);
    const EntryId readme = paths["/docs/readme.txt"];
    EXPECT_EQ(parsed.hfs->facts(readme).size, 2u * 4096);
    Status status;
    EXPECT_EQ(extractBytes(*parsed.hfs, readme, &status).size(), 2u * 4096);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("exceeds its 2 blocks"), std::string::npos)
        << status.error().message;
}

TEST(HfsPlusDamage, OverflowRecordThatAddsNoBlocksEndsTheLookup) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    // fragmented.bin (file 19), data fork, from block 8: its extents made empty.
    const Bytes key = {0, 10, 0, 0, 0, 0, 0, 19, 0, 0, 0, 8};
    auto found = std::search(volume.begin(), volume.end(), key.begin(), key.end());
    ASSERT_NE(found, volume.end());
    const size_t at = static_cast<size_t>(found - volume.begin());
    for (size_t i = 0; i < 8; ++i) putBe32(volume, at + 12 + 8 * i + 4, 0);
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    auto paths = pathsOf(*parsed.hfs);
    Status status;
    const Bytes data = extractBytes(*parsed.hfs, paths["/docs/fragmented.bin"], &status);
    EXPECT_EQ(data.size(), 10u * 4096 - 100);
    EXPECT_FALSE(status.ok());
}

class StopAfter : public Progress {
public:
    explicit StopAfter(int checkpoints) : left_(checkpoints) {}
    bool checkpoint() override { return left_-- > 0; }
    void progressRange(uint64_t, uint64_t upper) override {
        largestRange = std::max(largestRange, upper);
    }
    uint64_t largestRange = 0;

private:
    int left_;
};

// A catalog whose second extent claims 2^32 blocks from block 1, whose fork claims 16 TiB
// and whose header claims 2^32 - 1 nodes: only what the volume holds is walked (470
// blocks of 4 KiB here), and the live files are all still there.
TEST(HfsPlusDamage, BTreeNodeCountsAndForkExtentsAreClippedToTheVolume) {
    Bytes volume = unpackFixture("macos-hfsplus.raw.xz");
    const size_t catalogFork = 1024 + 272;
    const size_t header = size_t{be32At(volume, catalogFork + 16)} * 4096;
    putBe32(volume, catalogFork + 24, 1);
    putBe32(volume, catalogFork + 28, 0xFFFFFF00);
    putBe32(volume, catalogFork, 0xFFF);  // logicalSize 0xFFFFFFFF000
    putBe32(volume, catalogFork + 4, 0xFFFFF000);
    putBe32(volume, header + 36, 0xFFFFFFFF);  // totalNodes
    // Enough checkpoints for the volume's own nodes; a walk of the claimed count stops.
    StopAfter bounded(50);
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard, &bounded);
    ASSERT_TRUE(parsed.result.ok()) << parsed.result.error().message;
    EXPECT_FALSE(parsed.result.value().stopped);
    EXPECT_LE(bounded.largestRange, volume.size() / 4096);
    EXPECT_TRUE(hasWarning(parsed.result.value(), "4294967295 nodes"));
    const auto paths = pathsOf(*parsed.hfs);
    for (const char* path :
         {"/testdir1/testfile1", "/testdir1/resourcefork1", "/emptyfile", "/testdir1/xattr2"})
        EXPECT_TRUE(paths.count(path)) << path;
}

// zlib_rsrc.bin (150 000 bytes in three blocks of its resource fork) with its table or
// its blocks damaged.
struct CompressedFork {
    size_t attribute;  // the decmpfs header
    size_t record;     // the file record, after its key
    size_t fork;       // the resource fork's first byte
};
CompressedFork findCompressedFork(const Bytes& volume) {
    CompressedFork at;
    const Bytes magic = {'f', 'p', 'm', 'c', 4, 0, 0, 0};
    at.attribute = static_cast<size_t>(
        std::search(volume.begin(), volume.end(), magic.begin(), magic.end()) - volume.begin());
    at.record = findCatalogKey(volume, 2, "zlib_rsrc.bin") + 2 + 32;
    at.fork = size_t{be32At(volume, at.record + 168 + 16)} * 4096;
    return at;
}
void putLe32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(HfsPlusDamage, DecmpfsTableIsBoundedByTheForkThatCanBeRead) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const CompressedFork at = findCompressedFork(volume);
    volume[at.attribute + 14] = 4;            // uncompressed size 2^50
    putBe32(volume, at.record + 168, 0x100);  // fork logicalSize 2^40
    putLe32(volume, at.fork + 260, 2000000);  // a table of 16 MB
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    const EntryId file = pathsOf(*parsed.hfs).at("/zlib_rsrc.bin");
    StopAfter bounded(100);
    Status status;
    const std::string path = testing::TempDir() + "hfsplus_decmpfs_out";
    {
        auto out = FileHandle::createWrite(path);
        ASSERT_TRUE(out.ok());
        status = parsed.hfs->extract(file, out.value(), bounded);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Corrupt) << status.error().message;
    EXPECT_NE(status.error().message.find("runs past the fork"), std::string::npos)
        << status.error().message;
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::filesystem::remove(path);
}

TEST(HfsPlusDamage, DecmpfsFileEndsAtItsFirstBadBlock) {
    Bytes volume = unpackFixture("built-4k.raw.xz");
    const CompressedFork at = findCompressedFork(volume);
    const size_t tableBase = at.fork + 260;
    const size_t second = tableBase + le32At(volume, tableBase + 4 + 8);
    std::fill(volume.begin() + static_cast<std::ptrdiff_t>(second),
              volume.begin() + static_cast<std::ptrdiff_t>(second + 16), uint8_t{0});
    Parsed parsed = parseVolume(volume, fs::ParseMode::Standard);
    ASSERT_TRUE(parsed.result.ok());
    Status status;
    const Bytes data =
        extractBytes(*parsed.hfs, pathsOf(*parsed.hfs).at("/zlib_rsrc.bin"), &status);
    EXPECT_EQ(data.size(), 65536u);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("65536 of 150000 bytes written"), std::string::npos)
        << status.error().message;
}

// A header left behind by a crash or an unreplayed journal: its next catalog ID lags the
// catalog. Live records past it are kept; with the journal saying so, a warning tells why,
// and the deep mode keeps the removed records past it too.
TEST(HfsPlusDamage, StaleNextCatalogIdKeepsEveryLiveRecord) {
    const Bytes original = unpackFixture("built-4k.raw.xz");
    const std::string manifestPath = kFixtures + "built-4k.manifest.json";
    std::ifstream stream(manifestPath);
    const auto manifest = nlohmann::json::parse(stream);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal to replay" : "clean");
        Bytes volume = original;
        putBe32(volume, 1024 + 64, 20);
        if (journal) {
            const size_t info = 1020 * 4096, log = 1021 * 4096;
            ASSERT_TRUE(std::all_of(volume.begin() + static_cast<std::ptrdiff_t>(info),
                                    volume.begin() + static_cast<std::ptrdiff_t>(log + 4096),
                                    [](uint8_t b) { return b == 0; }));
            putBe32(volume, 1024 + 4, (be32At(volume, 1024 + 4) | 0x2000) & ~0x100u);
            putBe32(volume, 1024 + 12, 1020);
            putBe32(volume, info, 1);
            putBe32(volume, info + 36 + 4, static_cast<uint32_t>(log));
            putBe32(volume, info + 44 + 4, 4096);
            putLe32(volume, log, 0x4A4E4C78);
            putLe32(volume, log + 4, 0x12345678);
            putLe32(volume, log + 8, 512);
            putLe32(volume, log + 16, 1536);
        }
        for (fs::ParseMode mode : {fs::ParseMode::Standard, fs::ParseMode::Deep}) {
            SCOPED_TRACE(fs::parseModeName(mode));
            Parsed parsed = parseVolume(volume, mode);
            ASSERT_TRUE(parsed.result.ok());
            const fs::ParseSummary& summary = parsed.result.value();
            EXPECT_TRUE(hasWarning(summary, "next catalog ID 20"));
            EXPECT_EQ(hasWarning(summary, "not cleanly unmounted: its journal"), journal);
            const auto paths = pathsOf(*parsed.hfs);
            const bool deep = mode == fs::ParseMode::Deep;
            for (const auto& want : manifest["files"]) {
                const std::string path = want["path"];
                const bool listed = paths.count(path) != 0;
                if (!want["deleted"].get<bool>())
                    EXPECT_TRUE(listed) << path;
                else
                    EXPECT_EQ(listed, deep && journal) << path;
            }
        }
    }
}

TEST(HfsPlusDamage, StopKeepsWhatWasFoundAndSaysSo) {
    for (auto [mode, checkpoints] : {std::pair{fs::ParseMode::Standard, 0},
                                     {fs::ParseMode::Standard, 1},
                                     {fs::ParseMode::Deep, 0},
                                     {fs::ParseMode::Deep, 1},
                                     {fs::ParseMode::Deep, 3}}) {
        SCOPED_TRACE(std::string(fs::parseModeName(mode)) + " after " +
                     std::to_string(checkpoints));
        StopAfter stop(checkpoints);
        Parsed parsed = parseVolume(unpackFixture("built-512.raw.xz"), mode, &stop);
        ASSERT_TRUE(parsed.result.ok());
        EXPECT_TRUE(parsed.result.value().stopped);
        // A second parse of the same object starts afresh.
        Progress quiet;
        auto again = parsed.hfs->parse(mode, quiet);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again.value().stopped);
        EXPECT_GE(again.value().entryCount, 67u);
    }
}

// Random bytes changed in the metadata of real and built volumes: every parse ends with a
// result or an error, and every file it offers extracts or reports why not.
TEST(HfsPlusDamage, RandomlyDamagedVolumesEndCleanly) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const char* name : {"macos-hfsplus.raw.xz", "built-4k.raw.xz", "built-8k.raw.xz"}) {
        const Bytes original = unpackFixture(name);
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            Bytes volume = original;
            // The first 1.2 MiB hold the headers and every B-tree of these volumes.
            const size_t span = std::min<size_t>(volume.size(), 1200 * 1024);
            for (int i = 0; i < 64; ++i) volume[next() % span] = static_cast<uint8_t>(next());
            for (fs::ParseMode mode : {fs::ParseMode::Standard, fs::ParseMode::Deep}) {
                Parsed parsed = parseVolume(volume, mode);
                if (!parsed.result.ok()) continue;
                const auto paths = pathsOf(*parsed.hfs);
                int extracted = 0;
                for (const auto& [path, id] : paths) {
                    if (parsed.hfs->isFolder(id) || ++extracted > 20) continue;
                    Status status;
                    (void)extractBytes(*parsed.hfs, id, &status);
                    (void)parsed.hfs->displayText(id);
                }
            }
        }
    }
}

}  // namespace
