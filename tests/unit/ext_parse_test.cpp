// The ext2/3/4 parse on volumes made by mkfs.ext2/3/4 -d and debugfs (see
// tests/fixtures/make_ext.sh), against what fls, icat and debugfs read from them: every
// path, its kind, size, times and deleted state, and every live file's content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/sha256.h"
#include "disk/memory_sector_source.h"
#include "fs/ext/ext2_class.h"
#include "fs/file_systems.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

// SHA-256, to compare extracted files with the fixture's reference hashes.
std::string sha256(const std::vector<uint8_t>& data) { return sha256Hex(data); }

}  // namespace

namespace test {

// Where a fixture lies: "ext4" in tests/fixtures/ext, "ext_kernel/htree" in its own folder.
std::string extFixturePath(const std::string& name) {
    return std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/" +
           (name.find('/') == std::string::npos ? "ext/" : "") + name;
}

// The fixture volume unpacked into memory, or its first limit bytes.
std::vector<uint8_t> unpackExtFixture(const std::string& name, size_t limit = SIZE_MAX) {
    return commandOutput("xz -dc '" + extFixturePath(name) + ".img.xz'", limit);
}

// Every entry by its path from the root ("a/b.txt"); ORPHAN_ENTRY's under "ORPHAN_ENTRY/...".
std::multimap<std::string, fs::EntryId> extPaths(const ext2Class& parser) {
    std::multimap<std::string, fs::EntryId> out;
    std::vector<std::pair<fs::EntryId, std::string>> stack;
    for (fs::EntryId top : parser.topLevel()) {
        const std::string path(parser.facts(top).name);
        out.emplace(path, top);
        stack.emplace_back(top, path + "/");
    }
    std::vector<bool> seen(parser.entryCount());
    while (!stack.empty()) {
        auto [id, prefix] = stack.back();
        stack.pop_back();
        if (seen[id]) continue;
        seen[id] = true;
        for (fs::EntryId child : parser.children(id)) {
            const std::string path = prefix + std::string(parser.facts(child).name);
            out.emplace(path, child);
            stack.emplace_back(child, path + "/");
        }
    }
    return out;
}

}  // namespace test

namespace {

// The extracted file's length and SHA-256.
std::pair<uint64_t, std::string> extractedHash(ext2Class& parser, fs::EntryId id, Status& status) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/out";
    auto out = FileHandle::createWrite(path);
    EXPECT_TRUE(out.ok());
    Progress progress;
    status = parser.extract(id, out.value(), progress);
    const uint64_t length = out.value().size().ok() ? out.value().size().value() : 0;
    out.value().close();
    return {length, test::sha256OfFile(path)};
}

uint64_t unixToFileTime(int64_t seconds) {
    return static_cast<uint64_t>(seconds + 11644473600) * 10000000u;
}

class ExtFixture : public testing::TestWithParam<const char*> {};

TEST_P(ExtFixture, EveryPathSizeTimeAndContentMatchesTheSleuthKit) {
    const std::string name = GetParam();
    MemorySectorSource disk(test::unpackExtFixture(name));
    ASSERT_GT(disk.bytes().size(), 0u);
    std::ifstream referenceFile(test::extFixturePath(name) + ".json");
    const nlohmann::json reference = nlohmann::json::parse(referenceFile);

    ext2Class parser(test::viewOf(disk, 0), VolumeInfo{"extX", "", "0", "8", 0});
    Progress progress;
    auto summary = parser.parse(fs::ParseMode::Standard, progress);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_FALSE(summary.value().stopped);
    for (const auto& warning : summary.value().warnings) ADD_FAILURE() << warning;

    const auto paths = test::extPaths(parser);
    std::set<std::string> wantLive, gotLive, wantDeleted, gotDeleted;
    for (const auto& e : reference) {
        const std::string path = e["path"];
        if (path.rfind("$OrphanFiles", 0) == 0) continue;
        const bool deleted = e["deleted"];
        if (deleted) wantDeleted.insert(path);
        SCOPED_TRACE(name + ": " + path);
        fs::EntryId id = fs::kNoEntry;
        for (auto [it, end] = paths.equal_range(path); it != end; ++it)
            if (parser.isDeleted(it->second) == deleted) id = it->second;
        if (id == fs::kNoEntry) {
            ADD_FAILURE() << (deleted ? "deleted" : "live") << " entry missing";
            continue;
        }
        const fs::EntryFacts facts = parser.facts(id);
        const std::string type = e["type"];
        EXPECT_EQ(facts.folder, type == "d");
        if (deleted) continue;
        wantLive.insert(path);
        EXPECT_EQ(facts.link, type == "l");
        // fls gives whole seconds; the kernel writes nanoseconds too.
        auto seconds = [](uint64_t fileTime) { return fileTime / 10000000 * 10000000; };
        EXPECT_EQ(seconds(facts.modified), unixToFileTime(e["mtime"]));
        EXPECT_EQ(seconds(facts.accessed), unixToFileTime(e["atime"]));
        const int64_t crtime = e["crtime"];
        EXPECT_EQ(seconds(facts.created),
                  unixToFileTime(crtime != 0 ? crtime : e["ctime"].get<int64_t>()));
        if (!e.contains("sha256")) continue;
        EXPECT_EQ(facts.size, e["bytes"].get<uint64_t>());
        Status status;
        const auto [length, digest] = extractedHash(parser, id, status);
        EXPECT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(length, e["bytes"].get<uint64_t>());
        EXPECT_EQ(digest, e["sha256"].get<std::string>());
    }
    size_t orphans = 0;
    for (const auto& [path, id] : paths) {
        if (path.rfind("ORPHAN_ENTRY", 0) == 0) {
            ++orphans;
            continue;
        }
        (parser.isDeleted(id) ? gotDeleted : gotLive).insert(path);
    }
    EXPECT_EQ(gotLive, wantLive);
    // The volumes the kernel wrote are compared whole: no copy of a live record counts as
    // removed, every removed name fls reads is there, and nothing of the volume's own is
    // an orphan.
    if (name.rfind("ext_kernel/", 0) == 0) {
        EXPECT_EQ(gotDeleted, wantDeleted);
        EXPECT_EQ(orphans, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtFixture,
                         testing::Values("ext4", "ext4-1k", "ext4-inline", "ext3", "ext2",
                                         "ext_kernel/htree", "ext_kernel/ext2-removed",
                                         "ext_kernel/backup"),
                         [](const auto& param) {
                             std::string name = param.param;
                             name = name.substr(name.find('/') + 1);
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(ExtSha256, KnownDigests) {
    EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256(std::vector<uint8_t>(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace prendle
