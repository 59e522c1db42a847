// The Btrfs parse on the default fixture (tests/fixtures/make_btrfs.sh) through the API:
// the table's probe, and the same volume with its primary superblock, one or both copies
// of the root tree's node, and a file's data damaged in place (an overlay on the unpacked
// image, no copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "disk/file_read_seek_flat.h"
#include "fs/btrfs/btrfs_file_system.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"
#include "support/image_fixture_test.h"

namespace prendle {
namespace {

class BtrfsVolume : public test::ImageFixtureTest<BtrfsVolume> {
protected:
    static void SetUpTestSuite() { unpackSuite("btrfs/default.img.xz", "btrfs/default.json.xz"); }

    std::unique_ptr<fs::BtrfsFileSystem> open(const test::Patches& patches = {}) {
        return openAs<fs::BtrfsFileSystem>(fs::ParseMode::Standard, patches);
    }
    static std::map<std::string, fs::EntryId> paths(const fs::FileSystem& fileSystem) {
        std::map<std::string, fs::EntryId> out;
        fs::walkTree(fileSystem, fs::kNoEntry, "", [&](fs::EntryId id, const std::string& path, fs::EntryId) {
            out[path.substr(1)] = id;
            return true;
        });
        return out;
    }
    static std::set<std::string> truthPaths() {
        std::set<std::string> out;
        for (const auto& [path, facts] : (*truth_)["live"].items()) out.insert(path);
        return out;
    }
    static std::set<std::string> keys(const std::map<std::string, fs::EntryId>& all) {
        std::set<std::string> out;
        for (const auto& [path, id] : all) out.insert(path);
        return out;
    }
    // Where text first lies in the image, read a piece at a time (the whole 128 MiB at once
    // is slow under the sanitizers).
    static uint64_t find(const std::string& text) {
        std::ifstream in(image_, std::ios::binary);
        std::vector<char> piece;
        uint64_t base = 0;  // image offset of piece[0]
        constexpr size_t kPiece = 1 << 20;
        while (in) {
            const size_t kept = piece.size();
            piece.resize(kept + kPiece);
            in.read(piece.data() + kept, kPiece);
            piece.resize(kept + static_cast<size_t>(in.gcount()));
            auto it = std::search(piece.begin(), piece.end(), text.begin(), text.end());
            if (it != piece.end()) return base + static_cast<uint64_t>(it - piece.begin());
            // Keep the tail a match may start in.
            const size_t keep = std::min(piece.size(), text.size() - 1);
            base += piece.size() - keep;
            piece.erase(piece.begin(), piece.end() - static_cast<std::ptrdiff_t>(keep));
        }
        ADD_FAILURE() << text << " is not in the image";
        return 0;
    }
};

TEST_F(BtrfsVolume, TheTableTellsItBySuperblockAt64KiB) {
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(image_));
    auto found = fs::identifyFileSystem(*test::diskSource(reader));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, FileSystemKind::Btrfs);
    EXPECT_EQ(found->sizeBytes, 128u << 20);
    EXPECT_EQ(fileSystemKindFromName("BTRFS"), FileSystemKind::Btrfs);
    EXPECT_EQ(kindOfListedName("Btrfs"), FileSystemKind::Btrfs);
}

TEST_F(BtrfsVolume, SubvolumesAndTheSnapshotHangWhereTheyAre) {
    auto btrfs = open();
    EXPECT_TRUE(summary_.warnings.empty()) << allWarnings();
    const auto all = paths(*btrfs);
    EXPECT_EQ(keys(all), truthPaths());
    // The snapshot keeps what root held before it changed.
    ASSERT_TRUE(all.count(".snapshots/1/snapshot/etc/os-release"));
    EXPECT_NE(btrfs->treeOf(all.at(".snapshots/1/snapshot/etc/os-release")),
              btrfs->treeOf(all.at("root/etc/os-release")));
    EXPECT_NE(btrfs->facts(all.at(".snapshots/1/snapshot/etc/os-release")).size,
              btrfs->facts(all.at("root/etc/os-release")).size);
    EXPECT_EQ(all.count("root/etc/new-after-snapshot.txt"), 1u);
    EXPECT_EQ(all.count(".snapshots/1/snapshot/etc/new-after-snapshot.txt"), 0u);
}

TEST_F(BtrfsVolume, ADamagedPrimarySuperblockGivesWayToItsCopy) {
    auto btrfs = open({{0x10000 + 0x200, {0xFF, 0xFF}}});
    EXPECT_TRUE(warned("checksum does not match")) << allWarnings();
    EXPECT_TRUE(warned("byte 67108864")) << allWarnings();
    EXPECT_EQ(keys(paths(*btrfs)), truthPaths());
}

TEST_F(BtrfsVolume, ANodeIsReadFromItsOtherCopyOrSkipped) {
    auto sound = open();
    auto mapped = sound->chunkMap().map(sound->superblock().root);
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped.value().copies.size(), 2u);  // DUP metadata
    const uint64_t first = mapped.value().copies[0].offset;
    const uint64_t second = mapped.value().copies[1].offset;
    // One copy damaged: the other serves, nothing is lost.
    auto oneBad = open({{first + 0x200, {0x5A, 0xA5, 0x5A}}});
    EXPECT_TRUE(summary_.warnings.empty()) << allWarnings();
    EXPECT_EQ(keys(paths(*oneBad)), truthPaths());
    // Both damaged: the root tree is gone; a clear warning and no entries, no crash.
    auto bothBad = open({{first + 0x200, {0x5A, 0xA5, 0x5A}}, {second + 0x200, {0x5A, 0xA5, 0x5A}}});
    EXPECT_TRUE(warned("root tree")) << allWarnings();
    EXPECT_TRUE(warned("checksum does not match")) << allWarnings();
    EXPECT_TRUE(paths(*bothBad).empty());
}

TEST_F(BtrfsVolume, DataThatFailsItsChecksumIsWrittenAndNamed) {
    const std::string path = "root/var/lib/fragmented.bin";
    const uint64_t at = find("a0 line 00000000\n") + 3;
    auto sound = open();
    auto all = paths(*sound);
    Status status;
    const auto good = extracted(*sound, all.at(path), status);
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(good.size(), (*truth_)["live"][path]["size"].get<uint64_t>());

    auto damaged = open({{at, {'X'}}});
    all = paths(*damaged);
    const auto bytes = extracted(*damaged, all.at(path), status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Corrupt);
    EXPECT_NE(status.error().message.find("fragmented.bin"), std::string::npos);
    EXPECT_NE(status.error().message.find("checksum"), std::string::npos);
    // Offered as read: only the damaged byte differs.
    ASSERT_EQ(bytes.size(), good.size());
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != good[i];
    EXPECT_EQ(differing, 1u);
}

}  // namespace
}  // namespace prendle
