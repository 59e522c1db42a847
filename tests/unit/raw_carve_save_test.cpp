/*
 * Tests saving carved hits as files. engineWith builds an engine whose hits are set directly
 * instead of found by a scan. The RawSave fixture gives each test a fresh folder and a 3 MiB disk
 * of position-dependent bytes. The cases check that saveHits names files by offset and extension
 * without overwriting anything, copies bytes exactly, keeps extensions inside the folder, and
 * counts unreadable hits, out-of-range indexes and missing folders as failures. They also check
 * that HitSaver, fed one hit at a time, matches saveHits.
 */
#include <gtest/gtest.h>

#include <array>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "disk/memory_sector_source.h"
#include "raw/carve_save.h"
#include "support/disk_view.h"

namespace prendle::raw {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hits as {offset, size, typeId}.
myJpg engineWith(const std::string& extension, std::vector<std::array<uint64_t, 3>> planned) {
    std::vector<CarveHit> hits;
    for (const auto& [offset, size, type] : planned) {
        CarveHit hit;
        hit.offset = offset;
        hit.size = size;
        hit.typeId = static_cast<uint8_t>(type);
        hits.push_back(hit);
    }
    // The start signature exists only so that recordFromFields accepts the row. The hits are
    // assigned afterwards, so this engine never scans.
    SignatureFields f;
    f.extension = extension;
    f.startSignature = "1,2";
    auto record = recordFromFields(f);
    EXPECT_TRUE(record);
    myJpg engine;
    EXPECT_TRUE(engine.addSignatures({loadedFromRecord(record.value())}));
    engine.hits = std::move(hits);
    return engine;
}

class RawSave : public ::testing::Test {
protected:
    // The folder is named by process id and test name, and any leftovers are cleared before it is
    // created, so files from another run cannot collide with the names the test checks.
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("prendle_raw_save_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Byte i holds the low 8 bits of i*7, so a copy taken from the wrong offset shows up as
        // different content.
        for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    std::vector<uint8_t> disk = std::vector<uint8_t>(3 << 20);
};

TEST_F(RawSave, EachHitIsWrittenByteExactUnderANewName) {
    // The hit at 512 runs 1048586 bytes, which is past 1 MiB. The two hits at 4096 share an
    // offset, so the second one needs a distinct name.
    myJpg engine = engineWith("jpg", {{4096, 1000, 0}, {512, (1 << 20) + 10, 0}, {4096, 5, 0}});
    {
        // The existing 512.jpg must stay untouched, which pushes the saver to 512 (2).jpg.
        std::ofstream taken(folder / "512.jpg");
        taken << "keep me";
    }
    MemorySectorSource source(disk);
    Progress quiet;
    auto summary = saveHits(engine, {0, 1, 2}, test::viewOf(source, 0), folder.string(), quiet);
    EXPECT_EQ(summary.saved, 3u);
    EXPECT_EQ(summary.failed, 0u);
    ASSERT_EQ(summary.files.size(), 3u);
    EXPECT_EQ(summary.files[0].fileName, "4096.jpg");
    EXPECT_EQ(summary.files[1].fileName, "512 (2).jpg");
    EXPECT_EQ(summary.files[2].fileName, "4096 (2).jpg");
    EXPECT_EQ(readAll(folder / "512.jpg"), "keep me");
    const auto expect = [&](uint64_t offset, uint64_t size) {
        return std::string(disk.begin() + static_cast<std::ptrdiff_t>(offset),
                           disk.begin() + static_cast<std::ptrdiff_t>(offset + size));
    };
    EXPECT_EQ(readAll(folder / "4096.jpg"), expect(4096, 1000));
    EXPECT_EQ(readAll(folder / "512 (2).jpg"), expect(512, (1 << 20) + 10));
    EXPECT_EQ(readAll(folder / "4096 (2).jpg"), expect(4096, 5));
    EXPECT_EQ(saveSummaryText(summary, "/out"), "Saved 3 file(s) in /out.");
}

// The saver that writes hits while the scan runs gives the same files, names, hashes and
// failures, in the order the hits were added, as saving them after the scan.
TEST_F(RawSave, HitsSavedBesideTheScanMatchASaveAfterIt) {
    // The fourth hit starts 100 bytes before the 3 MiB end and asks for 200 bytes, so its read
    // fails in both savers.
    myJpg engine = engineWith("jpg", {{4096, 1000, 0}, {512, (1 << 20) + 10, 0}, {4096, 5, 0},
                                      {(3 << 20) - 100, 200, 0}});
    MemorySectorSource source(disk);
    Progress quiet;
    const fs::path after = folder / "after";
    const fs::path beside = folder / "beside";
    fs::create_directories(after);
    fs::create_directories(beside);
    const SaveHitsSummary expected =
        saveHits(engine, {0, 1, 2, 3}, test::viewOf(source, 0), after.string(), quiet);
    SaveHitsSummary got;
    {
        HitSaver saver(test::viewOf(source, 0), beside.string());
        for (size_t i = 0; i < engine.hits.size(); ++i) saver.add(engine, i);
        got = saver.finish();
    }
    EXPECT_EQ(got.saved, 3u);
    EXPECT_EQ(got.failed, 1u);
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (size_t i = 0; i < got.files.size(); ++i) {
        EXPECT_EQ(got.files[i].hitIndex, expected.files[i].hitIndex);
        EXPECT_EQ(got.files[i].fileName, expected.files[i].fileName);
        EXPECT_EQ(got.files[i].sha256, expected.files[i].sha256);
        EXPECT_EQ(got.files[i].error, expected.files[i].error);
        // Only entries that carry a file name have a file on disk to compare.
        if (!got.files[i].fileName.empty()) {
            EXPECT_EQ(readAll(beside / got.files[i].fileName),
                      readAll(after / expected.files[i].fileName));
        }
    }
}

TEST_F(RawSave, ExtensionsFromTheSignatureFileCannotLeaveTheFolder) {
    // Each extension tries a path separator or a parent step. The resulting name must stay a plain
    // name that starts with the hit's offset 0.
    for (const char* extension : {"../x", "a/b", "..", "\\..\\"}) {
        myJpg engine = engineWith(extension, {{0, 10, 0}});
        const std::string name = hitFileName(engine, 0);
        EXPECT_EQ(name.find('/'), std::string::npos) << extension;
        EXPECT_EQ(name.find('\\'), std::string::npos) << extension;
        EXPECT_EQ(name.rfind("0.", 0), 0u) << name;
        MemorySectorSource source(disk);
        Progress quiet;
        auto summary = saveHits(engine, {0}, test::viewOf(source, 0), folder.string(), quiet);
        ASSERT_EQ(summary.saved, 1u) << extension;
        EXPECT_TRUE(fs::exists(folder / summary.files[0].fileName));
    }
    size_t count = 0;
    // Four saves into one folder must leave exactly four entries, counted recursively, so nothing
    // was created in a subfolder.
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++count;
    EXPECT_EQ(count, 4u);
}

TEST_F(RawSave, UnreadableHitsAndMissingFoldersAreCountedAsFailedAndLeaveNoFile) {
    // The hit runs past the disk: the read fails and no partial file stays.
    myJpg engine = engineWith("bin", {{(3 << 20) - 100, 200, 0}, {0, 10, 0}});
    MemorySectorSource source(disk);
    Progress quiet;
    // Index 7 is past the two hits, so it fails along with the unreadable hit 0, and only hit 1 is
    // saved.
    auto summary = saveHits(engine, {0, 1, 7}, test::viewOf(source, 0), folder.string(), quiet);
    EXPECT_EQ(summary.saved, 1u);
    EXPECT_EQ(summary.failed, 2u);
    EXPECT_FALSE(fs::exists(folder / (std::to_string((3 << 20) - 100) + ".bin")));
    EXPECT_NE(summary.files[0].error.find("read failed"), std::string::npos);
    EXPECT_EQ(saveSummaryText(summary, "/out"), "Saved 1 file(s) in /out; 2 failed.");

    // A destination folder that does not exist is not created; the save is counted as failed, with
    // a message.
    auto missing =
        saveHits(engine, {1}, test::viewOf(source, 0), (folder / "absent").string(), quiet);
    EXPECT_EQ(missing.failed, 1u);
    EXPECT_NE(missing.files[0].error.find("cannot create"), std::string::npos);
}

}  // namespace
}  // namespace prendle::raw
