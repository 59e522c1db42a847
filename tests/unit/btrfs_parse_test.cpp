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

namespace prendle {
namespace {

class PatchedImage : public FileReadSeekFlat {
public:
    void patch(uint64_t offset, std::vector<uint8_t> bytes) {
        patches_.emplace_back(offset, std::move(bytes));
    }

protected:
    bool readStored(uint64_t fileOffset, std::span<uint8_t> out) const override {
        const bool read = FileReadSeekFlat::readStored(fileOffset, out);
        for (const auto& [at, bytes] : patches_) {
            const uint64_t from = std::max(at, fileOffset);
            const uint64_t to = std::min(at + bytes.size(), fileOffset + out.size());
            for (uint64_t i = from; i < to; ++i) out[i - fileOffset] = bytes[i - at];
        }
        return read;
    }

private:
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches_;
};

class BtrfsVolume : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TempFolder;
        image_ = folder_->path() + "/default.img";
        ASSERT_TRUE(test::unpackFixtureTo("btrfs/default.img.xz", image_));
        const auto text = test::unpackedFixture("btrfs/default.json.xz");
        truth_ = new nlohmann::json(nlohmann::json::parse(text.begin(), text.end()));
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete truth_;
    }

    std::unique_ptr<fs::BtrfsFileSystem> open(
        const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& patches = {}) {
        reader_ = std::make_unique<PatchedImage>();
        EXPECT_TRUE(reader_->open(image_));
        for (const auto& [at, bytes] : patches) reader_->patch(at, bytes);
        auto fileSystem = std::make_unique<fs::BtrfsFileSystem>(test::viewOf(*reader_), VolumeInfo{});
        Progress quiet;
        auto parsed = fileSystem->parse(fs::ParseMode::Standard, quiet);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
        if (parsed) summary_ = parsed.value();
        return fileSystem;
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
    static std::vector<uint8_t> extracted(fs::FileSystem& fileSystem, fs::EntryId id, Status& status) {
        test::TempFolder folder;
        const std::string path = folder.path() + "/out";
        auto out = FileHandle::createWrite(path);
        EXPECT_TRUE(out.ok());
        Progress quiet;
        status = fileSystem.extract(id, out.value(), quiet);
        out.value().close();
        return test::readWholeFile(path);
    }
    std::string allWarnings() const {
        std::string out;
        for (const std::string& w : summary_.warnings) out += w + "\n";
        return out.empty() ? "no warnings" : out;
    }
    bool warned(const std::string& fragment) const {
        return std::any_of(summary_.warnings.begin(), summary_.warnings.end(),
                           [&](const std::string& w) { return w.find(fragment) != std::string::npos; });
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

    static test::TempFolder* folder_;
    static std::string image_;
    static nlohmann::json* truth_;
    std::unique_ptr<PatchedImage> reader_;
    fs::ParseSummary summary_;
};
test::TempFolder* BtrfsVolume::folder_ = nullptr;
std::string BtrfsVolume::image_;
nlohmann::json* BtrfsVolume::truth_ = nullptr;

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
