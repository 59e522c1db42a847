// The exFAT parse of a volume made by mkfs.exfat and filled through exfat-fuse
// (tests/fixtures/make_exfat.sh), against what The Sleuth Kit's fls and icat reported
// when the fixture was made: every path, kind, deleted mark, size and time, and the
// bytes of every live file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "disk/file_read_seek_flat.h"
#include "fs/exfat/fat64.h"
#include "fs/file_systems.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

// Converts 100-ns ticks counted from 1601 into Unix seconds, with 0 kept as 0 for an unset stamp.
// For example, 116444736000000000 ticks is 11644473600 s, which gives 0. The division truncates
// toward zero.
int64_t unixSeconds(uint64_t fileTime) {
    return fileTime == 0 ? 0 : static_cast<int64_t>(fileTime / 10'000'000) - 11644473600;
}

// Saves every file of a parsed volume through its layout, as the save plans it, and through
// extract(): the same bytes. Live files all have a layout; returns how many files had one.
size_t expectLayoutsWriteWhatExtractionWrites(Fat64Class& volume) {
    // Each file of the volume is written twice: once by extract() and once by writeLayout() from
    // the plan layout() returns. Only deleted files may have no layout. Those are skipped before
    // their extract status is checked, since extraction of a deleted file can fail.
    Progress quiet;
    test::TempFolder folder;
    // Runs one writer into a named file in the temp folder and returns its status with the file's
    // SHA-256. The handle is closed before hashing, so the hash reads the finished file.
    auto writeWith = [&](const std::string& name, auto&& writer) {
        const std::string path = folder.path() + "/" + name;
        auto out = FileHandle::createWrite(path);
        EXPECT_TRUE(out.ok());
        Status status = writer(out.value());
        out.value().close();
        return std::make_pair(status, test::sha256OfFile(path));
    };
    size_t laidOut = 0;
    // Ids start at 1, so entry 0 is never saved or counted here; folders are skipped too.
    for (fs::EntryId id = 1; id < volume.entryCount(); ++id) {
        if (volume.isFolder(id)) continue;
        SCOPED_TRACE(std::string(volume.nameOf(id)));
        // The layout is taken with empty options, before any output is written.
        const auto layout = volume.layout(id, {});
        const auto [extracted, extractedSha] = writeWith(
            "extracted", [&](const FileHandle& out) { return volume.extract(id, out, quiet); });
        // A live file without a layout fails here but still falls through to the skip below.
        if (!volume.isDeleted(id)) {
            EXPECT_TRUE(layout.has_value());
        }
        if (!layout) continue;
        EXPECT_TRUE(extracted.ok()) << extracted.error().message;
        const auto [saved, savedSha] = writeWith("saved", [&](const FileHandle& out) {
            return fs::writeLayout(volume, *layout, out, quiet);
        });
        EXPECT_TRUE(saved.ok()) << saved.error().message;
        // Both routes must give identical bytes, compared by hash rather than by content.
        EXPECT_EQ(savedSha, extractedSha);
        ++laidOut;
    }
    return laidOut;
}

// The compressed fixture is unpacked once per suite into the gtest temp dir. The process id in the
// name keeps parallel runs apart. Each test then opens its own reader on it in SetUp.
class ExFatFixture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        image_ = testing::TempDir() + "prendle-exfat-" + std::to_string(::getpid()) + ".img";
        // Unpacking goes through the shell's xz. Any nonzero exit fails the suite setup.
        ASSERT_EQ(std::system(("xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                               "/tests/fixtures/exfat/exfat.img.xz' > '" + image_ + "'")
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() { std::filesystem::remove(image_); }
    void SetUp() override { ASSERT_TRUE(reader.open(image_)); }

    // Every entry by its full path, as fls -p writes it.
    std::map<std::string, fs::EntryId> pathsOf(const fs::FileSystem& volume) {
        // Walks the tree depth-first with an explicit stack. Top-level prefixes are empty, so
        // every path starts with "/", e.g. "/dir/file". A path seen twice fails the test and keeps
        // its first id.
        std::map<std::string, fs::EntryId> out;
        std::vector<std::pair<fs::EntryId, std::string>> stack;
        for (fs::EntryId id : volume.topLevel()) stack.emplace_back(id, "");
        while (!stack.empty()) {
            auto [id, prefix] = stack.back();
            stack.pop_back();
            const std::string path = prefix + "/" + std::string(volume.facts(id).name);
            EXPECT_TRUE(out.emplace(path, id).second) << "twice: " << path;
            for (fs::EntryId child : volume.children(id)) stack.emplace_back(child, path);
        }
        return out;
    }

    static inline std::string image_;
    FileReadSeekFlat reader;
    Progress quiet;
};

// Opens the volume through the file-system registry rather than the class, so the lookup for ExFat
// and its open() are tested too.
TEST_F(ExFatFixture, EveryEntryFlsListsIsFoundWithItsKindSizeAndTimes) {
    const fs::FileSystemType* type = fs::findFileSystem(FileSystemKind::ExFat);
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->offersFormattedChoice);
    auto volume = type->open(test::viewOf(reader, 0), VolumeInfo{}, {});
    auto summary = volume->parse(fs::ParseMode::Standard, quiet);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // gtest streams the message only on failure, so front() is read only when the list is
    // non-empty.
    EXPECT_TRUE(summary.value().warnings.empty()) << summary.value().warnings.front();

    std::ifstream referenceFile(std::string(PRENDLE_SOURCE_DIR) +
                                "/tests/fixtures/exfat/reference.json");
    const auto reference = nlohmann::json::parse(referenceFile);
    const auto paths = pathsOf(*volume);
    // Matching both the walked paths and the parse's own count to the reference catches extra
    // entries as well as missing ones.
    EXPECT_EQ(paths.size(), reference.size());
    EXPECT_EQ(summary.value().entryCount, reference.size());
    uint64_t deleted = 0;
    for (const auto& expected : reference) {
        const std::string path = expected["path"];
        SCOPED_TRACE(path);
        auto found = paths.find(path);
        ASSERT_NE(found, paths.end());
        const fs::EntryFacts facts = volume->facts(found->second);
        EXPECT_EQ(facts.folder, expected["kind"] == "dir");
        EXPECT_EQ(facts.deleted, expected["deleted"].get<bool>());
        // Sizes are compared for files only; folders are checked just for their kind.
        if (!facts.folder) {
            EXPECT_EQ(facts.size, expected["size"].get<uint64_t>());
        }
        // fls drops the 10 ms fields, which add up to 1.99 s to the two-second stamps.
        for (auto [ours, key] :
             {std::pair{facts.modified, "modified"}, std::pair{facts.created, "created"}}) {
            // ours must fall in [theirs, theirs + 2). A stamp of 12:34:56 with a 150 (1.5 s) 10 ms
            // field is 57.5 s, truncated to 57, and 56 ≤ 57 < 58.
            const int64_t theirs = expected[key].get<int64_t>();
            EXPECT_GE(unixSeconds(ours), theirs) << key;
            EXPECT_LT(unixSeconds(ours), theirs + 2) << key;
        }
        // The accessed time gets no slack and must match to the second.
        EXPECT_EQ(unixSeconds(facts.accessed), expected["accessed"].get<int64_t>());
        if (facts.deleted) ++deleted;
    }
    EXPECT_EQ(summary.value().deletedCount, deleted);
    // More than four deleted entries ensures the deleted-entry handling is actually exercised by
    // this fixture.
    EXPECT_GT(deleted, 4u);
}

TEST_F(ExFatFixture, EveryLiveFileIsExtractedByteForByteAsIcatReadsIt) {
    // Built as Fat64Class directly so that entryTable and its checksumHolds flag can be read.
    Fat64Class volume(test::viewOf(reader, 0), VolumeInfo{}, {});
    ASSERT_TRUE(volume.parse(fs::ParseMode::Standard, quiet).ok());
    std::ifstream referenceFile(std::string(PRENDLE_SOURCE_DIR) +
                                "/tests/fixtures/exfat/reference.json");
    const auto reference = nlohmann::json::parse(referenceFile);
    // exfat-fuse writes every set with its checksum: this checks ours against it.
    for (fs::EntryId id = 0; id < volume.entryTable.size(); ++id)
        EXPECT_TRUE(volume.entryTable[id].checksumHolds) << volume.nameOf(id);
    const auto paths = pathsOf(volume);
    test::TempFolder folder;
    size_t compared = 0;
    for (const auto& expected : reference) {
        // Only reference entries carrying a sha256 (the live files) are extracted.
        if (!expected.contains("sha256")) continue;
        const std::string path = expected["path"];
        SCOPED_TRACE(path);
        auto found = paths.find(path);
        ASSERT_NE(found, paths.end());
        // Each extraction gets its own numbered output file.
        const std::string outPath = folder.path() + "/out" + std::to_string(compared);
        auto out = FileHandle::createWrite(outPath);
        ASSERT_TRUE(out.ok());
        auto status = volume.extract(found->second, out.value(), quiet);
        ASSERT_TRUE(status.ok()) << status.error().message;
        out.value().close();
        EXPECT_EQ(test::sha256OfFile(outPath), expected["sha256"].get<std::string>());
        ++compared;
    }
    // The lower bound stops the test from passing when most reference entries lack a hash or the
    // reference is cut short.
    EXPECT_GT(compared, 200u);
}

TEST_F(ExFatFixture, EveryFileSavesByItsLayoutAsExtractionWritesIt) {
    Fat64Class volume(test::viewOf(reader, 0), VolumeInfo{}, {});
    ASSERT_TRUE(volume.parse(fs::ParseMode::Standard, quiet).ok());
    // Same layout-against-extract check, now over the whole fixture, with over 200 files required
    // to have a layout.
    EXPECT_GT(expectLayoutsWriteWhatExtractionWrites(volume), 200u);
}

// tests/fixtures/make_exfat.sh deleted: exfat-fuse gave a deleted file's clusters to the
// next file written, and cleared the FAT chain of a deleted fragmented file.
TEST(ExFatDeletedFixture, DeletedFilesGetOnlyClustersNoLiveFileTookAsTheSleuthKitListsThem) {
    // This image is unpacked into a per-test temp folder and removed with it.
    test::TempFolder folder;
    const std::string image = folder.path() + "/deleted.img";
    ASSERT_EQ(std::system(("xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                           "/tests/fixtures/exfat_deleted/deleted.img.xz' > '" + image + "'")
                              .c_str()),
              0);
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(image));
    Fat64Class volume(test::viewOf(reader, 0), VolumeInfo{}, {});
    Progress quiet;
    auto summary = volume.parse(fs::ParseMode::Standard, quiet);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_TRUE(summary.value().warnings.empty()) << summary.value().warnings.front();

    // The same names, kinds and deleted marks as fls -r -p.
    std::map<std::string, fs::EntryId> paths;
    std::vector<std::pair<fs::EntryId, std::string>> stack;
    for (fs::EntryId id : volume.topLevel()) stack.emplace_back(id, "");
    while (!stack.empty()) {
        auto [id, prefix] = stack.back();
        stack.pop_back();
        // Unlike pathsOf, top-level paths get no leading slash here, matching how reference.txt
        // lists them, e.g. "taken/v.bin".
        const std::string path = prefix + (prefix.empty() ? "" : "/") +
                                 std::string(volume.facts(id).name);
        // A duplicate path silently keeps its first id; only the count check at the end would
        // notice.
        paths.emplace(path, id);
        for (fs::EntryId child : volume.children(id)) stack.emplace_back(child, path);
    }
    std::ifstream listing(std::string(PRENDLE_SOURCE_DIR) +
                          "/tests/fixtures/exfat_deleted/reference.txt");
    size_t listed = 0;
    for (std::string line; std::getline(listing, line);) {
        // Each listing line is a kind field, a tab, then the path; a line without a tab stops the
        // test.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const std::string path = line.substr(tab + 1);
        // Lines whose kind starts with v or V, names starting with $, and the volume label entry
        // are skipped and not counted.
        if (line[0] == 'v' || line[0] == 'V' || path[0] == '$' ||
            path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        SCOPED_TRACE(path);
        auto found = paths.find(path);
        ASSERT_NE(found, paths.end());
        // A leading 'd' marks a folder and " * " in the line marks a deleted entry.
        EXPECT_EQ(volume.isFolder(found->second), line[0] == 'd');
        EXPECT_EQ(volume.isDeleted(found->second), line.find(" * ") != std::string::npos);
        ++listed;
    }
    // Every counted line matched a path, and equality here means the parse found no path beyond
    // them.
    EXPECT_EQ(listed, paths.size());

    std::ifstream expectedFile(std::string(PRENDLE_SOURCE_DIR) +
                               "/tests/fixtures/exfat_deleted/expected.json");
    const auto expected = nlohmann::json::parse(expectedFile);
    // paths.at throws if the path was not found, rather than extracting a wrong id.
    auto extractTo = [&](const std::string& path, const std::string& out) {
        auto file = FileHandle::createWrite(out);
        EXPECT_TRUE(file.ok());
        Status status = volume.extract(paths.at(path), file.value(), quiet);
        file.value().close();
        return status;
    };
    // Live files, and the deleted fragmented file over the clusters left free around the
    // live pieces (what icat reads too).
    for (const auto& [path, name] :
         std::vector<std::pair<std::string, std::string>>{
             {"taken/pad.txt", "pad.txt"},
             {"taken/a rather long name for the file that took the clusters.bin", "taker.bin"},
             {"frag/piece1", "piece1"},
             {"frag/piece5", "piece5"},
             {"frag/frag.bin", "frag.bin"}}) {
        SCOPED_TRACE(path);
        const std::string out = folder.path() + "/" + name;
        // The two deleted-file cases sit in the same list as the live files and must also hash to
        // the expected bytes.
        Status status = extractTo(path, out);
        EXPECT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(test::sha256OfFile(out), expected[name].get<std::string>());
    }
    // v.bin's clusters hold the later file's bytes: none of them is written as v.bin's.
    const std::string out = folder.path() + "/v.bin";
    Status status = extractTo("taken/v.bin", out);
    // Extraction of v.bin must fail with this message and leave the output file empty, so no byte
    // of the later file is written as v.bin's.
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("belongs to a live file now"), std::string::npos)
        << status.error().message;
    EXPECT_EQ(std::filesystem::file_size(out), 0u);

    // The save plans the same clusters: the deleted fragmented file over the free ones,
    // v.bin not at all.
    EXPECT_GE(expectLayoutsWriteWhatExtractionWrites(volume), 5u);
    // Layout presence mirrors extraction: frag.bin is planned over the free clusters, and v.bin
    // gets no plan.
    EXPECT_TRUE(volume.layout(paths.at("frag/frag.bin"), {}));
    EXPECT_FALSE(volume.layout(paths.at("taken/v.bin"), {}));
}

}  // namespace
}  // namespace prendle
