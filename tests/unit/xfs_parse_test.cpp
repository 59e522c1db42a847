// The XFS parse on the version 5 fixture (tests/fixtures/make_xfs.sh) through the API:
// the removed inodes' numbers and data, the save's plan against extraction, and the
// same volume with its superblock, inode B-trees, map B-trees and group headers damaged
// in place (a copy-free overlay on the unpacked image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "disk/file_read_seek_flat.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "fs/xfs/xfs_file_system.h"
#include "support/disk_view.h"
#include "support/image_builder.h"
#include "support/image_fixture_test.h"

namespace prendle {
namespace {

using test::wholeFile;

class XfsVolume : public test::ImageFixtureTest<XfsVolume> {
protected:
    static void SetUpTestSuite() { unpackSuite("xfs/v5.img.xz", "xfs/v5.json.xz"); }

    // Opens the image with the patches given and parses it.
    std::unique_ptr<fs::XfsFileSystem> open(const test::Patches& patches = {}, uint64_t length = 0) {
        return openAs<fs::XfsFileSystem>(fs::ParseMode::Standard, patches, length);
    }
    // Every entry by path; a removed name gets " (removed)".
    static std::map<std::string, fs::EntryId> paths(const fs::FileSystem& fileSystem) {
        std::map<std::string, fs::EntryId> out;
        fs::walkTree(fileSystem, fs::kNoEntry, "", [&](fs::EntryId id, const std::string& path, fs::EntryId) {
            out[path.substr(1) + (fileSystem.isDeleted(id) ? " (removed)" : "")] = id;
            return true;
        });
        return out;
    }
    // What one listing has that the other lacks, a few paths each way.
    static std::string difference(const std::map<std::string, fs::EntryId>& a,
                                  const std::map<std::string, fs::EntryId>& b) {
        std::string out;
        for (auto [from, to, mark] : {std::tuple{&a, &b, "only left: "}, {&b, &a, "only right: "}}) {
            size_t shown = 0;
            for (const auto& [path, id] : *from)
                if (to->count(path) == 0 && shown++ < 5) out += mark + path + "\n";
        }
        return out;
    }
    std::vector<uint8_t> sector(uint64_t offset, size_t length = 512) {
        std::vector<uint8_t> bytes(length);
        FILE* f = std::fopen(image_.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        EXPECT_EQ(std::fread(bytes.data(), 1, length, f), length);
        std::fclose(f);
        return bytes;
    }
};

TEST_F(XfsVolume, RemovedInodesKeepTheirNumbersAndOnlyFreeData) {
    auto xfs = open();
    EXPECT_TRUE(summary_.warnings.empty()) << allWarnings();
    const auto all = paths(*xfs);
    for (const auto& removed : (*truth_)["deleted"]) {
        const std::string path = removed["path"].get<std::string>() + " (removed)";
        auto found = all.find(path);
        ASSERT_NE(found, all.end()) << path;
        if (!removed.contains("inode")) continue;
        EXPECT_EQ(xfs->inodeNumber(found->second), removed["inode"].get<uint64_t>()) << path;
        // Data only where the kept extents name free blocks: never a live file's.
        EXPECT_EQ(xfs->deletedDataKnown(found->second), !removed.contains("no_data")) << path;
        Status status;
        const auto bytes = extracted(*xfs, found->second, status);
        if (removed.contains("no_data")) {
            EXPECT_FALSE(status);
            EXPECT_TRUE(bytes.empty());
        } else {
            EXPECT_TRUE(status) << status.error().message;
            EXPECT_EQ(bytes.size(), removed["size"].get<uint64_t>()) << path;
        }
    }
    // The file whose folder forgot it is an orphan, with its data.
    const auto& orphan = (*truth_)["orphans"][0];
    auto found = all.find("ORPHAN_ENTRY/inode-" + std::to_string(orphan["inode"].get<uint64_t>()));
    ASSERT_NE(found, all.end());
    Status status;
    EXPECT_EQ(extracted(*xfs, found->second, status).size(), orphan["size"].get<uint64_t>());
    EXPECT_TRUE(status);
    // Only it among the live ones: the realtime maps and the volume's other own inodes are
    // no orphans. The removed ones there are inodes whose names went with a short-form
    // folder and whose literal areas still name free blocks.
    size_t liveOrphans = 0;
    for (fs::EntryId id : xfs->children(xfs->topLevel().back())) {
        if (!xfs->isDeleted(id)) ++liveOrphans;
        else EXPECT_TRUE(xfs->deletedDataKnown(id)) << xfs->name(id);
    }
    EXPECT_EQ(liveOrphans, 1u);
}

TEST_F(XfsVolume, AClearedInodesMapWithAGapBeyondTheVolumeClaimsNoData) {
    const auto& kept = *std::find_if((*truth_)["deleted"].begin(), (*truth_)["deleted"].end(),
                                     [](const auto& d) { return d["path"] == "misc/kept-literal.txt"; });
    auto sound = open();
    const auto& sb = sound->superblock();
    uint32_t group = 0, groupInode = 0;
    ASSERT_TRUE(sb.splitInode(kept["inode"].get<uint64_t>(), group, groupInode));
    const uint64_t at = sb.inodeOffset(group, groupInode);
    EXPECT_TRUE(sound->deletedDataKnown(paths(*sound).at("misc/kept-literal.txt (removed)")));
    // The kept record's file block (bits 9..62 of its first half) moved 2^32 blocks on.
    auto inode = sector(at, sb.inodeSize);
    inode[176 + 2] |= 0x02;
    auto damaged = open({{at, inode}});
    const fs::EntryId id = paths(*damaged).at("misc/kept-literal.txt (removed)");
    EXPECT_FALSE(damaged->deletedDataKnown(id));
    EXPECT_EQ(damaged->facts(id).size, 0u);
}

TEST_F(XfsVolume, PlanOfTheSaveWritesWhatExtractionWrites) {
    auto xfs = open();
    size_t compared = 0;
    for (const auto& [path, id] : paths(*xfs)) {
        if (xfs->isFolder(id) || xfs->isDeleted(id)) continue;
        if (path.rfind("misc/", 0) != 0 && path != "btree/fragmented.bin" && path.rfind("node/node entry 01", 0) != 0)
            continue;
        auto source = xfs->layoutSource(id);
        ASSERT_TRUE(source) << path;
        std::vector<uint8_t> inode(source->length);
        ASSERT_TRUE(xfs->readVolume(source->offset, inode));
        auto layout = xfs->layout(id, inode);
        ASSERT_TRUE(layout) << path;
        test::TempFolder folder;
        auto out = FileHandle::createWrite(folder.path() + "/planned");
        ASSERT_TRUE(out.ok());
        Progress quiet;
        ASSERT_TRUE(fs::writeLayout(*xfs, *layout, out.value(), quiet));
        out.value().close();
        Status status;
        EXPECT_EQ(wholeFile(folder.path() + "/planned"), extracted(*xfs, id, status)) << path;
        EXPECT_TRUE(status) << path;
        const auto& live = (*truth_)["live"][path];
        EXPECT_EQ(layout->size, live["size"].get<uint64_t>()) << path;
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

TEST_F(XfsVolume, DamagedSuperblocksAreReplacedByACopy) {
    const auto intact = paths(*open());
    // Zeroed: the copy of group 1 (a quarter into the volume) is found by the search.
    auto zeroed = open({{0, std::vector<uint8_t>(512, 0)}});
    EXPECT_TRUE(warned("the copy at byte 83886080 was used")) << allWarnings();
    EXPECT_EQ(paths(*zeroed), intact) << difference(paths(*zeroed), intact);
    // A checksum that fails: group 1's copy serves.
    auto first = sector(0);
    first[400] ^= 0x55;
    auto checksum = open({{0, first}});
    EXPECT_TRUE(warned("checksum fails; the copy of group 1")) << allWarnings();
    EXPECT_EQ(paths(*checksum), intact) << difference(paths(*checksum), intact);
}

TEST_F(XfsVolume, DamagedTreesEndWithWarnings) {
    auto sound = open();
    const auto intact = paths(*sound);
    const uint64_t groupBytes = uint64_t{sound->superblock().agBlocks} << sound->superblock().blockLog;
    // Group 1's inode header: wrong magic. Its inodes are still reached by name.
    auto agi = sector(groupBytes + 1024);
    agi[0] = 'Y';
    auto noHeader = open({{groupBytes + 1024, agi}});
    EXPECT_TRUE(warned("group 1: no inode header")) << allWarnings();
    // Every name still leads to its inode; only an orphan of that group, which nothing
    // but the inode B-tree lists, is lost.
    const auto withoutHeader = paths(*noHeader);
    for (const auto& [path, id] : intact)
        if (path.rfind("ORPHAN_ENTRY", 0) != 0) {
            EXPECT_EQ(withoutHeader.count(path), 1u) << path;
        }
    // The inode B-tree's root of group 0 made a node that points at itself.
    const auto rootSector = sector(2 * 512);
    const uint32_t root = uint32_t{rootSector[20]} << 24 | rootSector[21] << 16 |
                          rootSector[22] << 8 | rootSector[23];
    auto node = sector(uint64_t{root} * 4096, 4096);
    node[5] = 1;  // level 1
    node[7] = 1;  // one pointer
    const size_t pointers = 56 + (4096 - 56) / 8 * 4;
    for (int i = 0; i < 4; ++i) node[pointers + i] = static_cast<uint8_t>(root >> (24 - 8 * i));
    auto agi0 = rootSector;
    agi0[27] = 2;  // two levels
    auto loop = open({{uint64_t{root} * 4096, node}, {2 * 512, agi0}});
    EXPECT_TRUE(warned("group 0: inode B-tree: B-tree block")) << allWarnings();
    // Every name still leads to its inode.
    const auto looped = paths(*loop);
    for (const auto& [path, id] : intact) EXPECT_EQ(looped.count(path), 1u) << path;
}

TEST_F(XfsVolume, MapBtreeLoopEndsExtraction) {
    auto xfs = open();
    const auto all = paths(*xfs);
    const fs::EntryId id = all.at("btree/fragmented.bin");
    auto source = xfs->layoutSource(id);
    ASSERT_TRUE(source);
    auto inode = sector(source->offset);
    // The root's first pointer (after the 4-byte header and the keys' room) names a leaf;
    // make that leaf a node of level 1 that points at itself.
    // The data fork ends where the attribute fork begins (byte 82 counts 8-byte units).
    const size_t forkBytes = inode[82] != 0 ? size_t{inode[82]} * 8 : 512 - 176;
    const size_t room = (forkBytes - 4) / 16;
    uint64_t child = 0;
    for (int i = 0; i < 8; ++i) child = child << 8 | inode[176 + 4 + room * 8 + i];
    const auto& sb = xfs->superblock();
    const uint64_t at = ((child >> sb.agBlockLog) * sb.agBlocks + (child & ((1ull << sb.agBlockLog) - 1)))
                        << sb.blockLog;
    auto leaf = sector(at, 4096);
    leaf[5] = 1;
    inode[176 + 1] = 2;  // the root one level higher
    const size_t pointers = 72 + (4096 - 72) / 16 * 8;
    for (int i = 0; i < 8; ++i) leaf[pointers + i] = static_cast<uint8_t>(child >> (56 - 8 * i));
    leaf[7] = 1;
    auto damaged = open({{source->offset, inode}, {at, leaf}});
    Status status;
    (void)extracted(*damaged, paths(*damaged).at("btree/fragmented.bin"), status);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("is used twice"), std::string::npos)
        << status.error().message;
}

TEST_F(XfsVolume, GroupsClaimedPastTheDiskAreNotWalked) {
    // The superblock, checksum and all, claims 2^32 - 1 groups: only the 4 on the disk
    // are read, at once.
    auto sb = sector(0);
    for (int i = 0; i < 4; ++i) sb[88 + i] = 0xFF;
    const uint64_t blocks = 0xFFFFFFFFull * 20480;
    for (int i = 0; i < 8; ++i) sb[8 + i] = static_cast<uint8_t>(blocks >> (56 - 8 * i));
    std::fill(sb.begin() + 224, sb.begin() + 228, 0);
    const uint32_t crc = xfs_format::crc32c(sb);
    for (int i = 0; i < 4; ++i) sb[224 + i] = static_cast<uint8_t>(crc >> (8 * i));
    auto claimed = open({{0, sb}});
    EXPECT_TRUE(warned("groups 4 to 4294967294 lie past the end of the disk")) << allWarnings();
    // Everything the sound volume shows is there (the larger claim lets a few more stale
    // maps of removed inodes pass as holes).
    const auto intact = paths(*open());
    const auto found = paths(*claimed);
    for (const auto& [path, id] : intact) EXPECT_EQ(found.count(path), 1u) << path;
}

TEST_F(XfsVolume, ShortViewIsReportedNotOverrun) {
    // The volume cut to its first group: the rest reads as past the end.
    auto cut = open({}, 20480ull * 4096);
    EXPECT_TRUE(warned("the volume claims 335544320 bytes")) << allWarnings();
    EXPECT_GT(cut->entryCount(), 1u);
}

TEST_F(XfsVolume, TableNamesAndOpensXfs) {
    const fs::FileSystemType* type = fs::findFileSystem(FileSystemKind::Xfs);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->name, "xfs");
    EXPECT_EQ(fileSystemKindFromName("XFS"), FileSystemKind::Xfs);
    EXPECT_EQ(fileSystemKindFromName(fileSystemKindName(FileSystemKind::Xfs)), FileSystemKind::Xfs);
}

}  // namespace
}  // namespace prendle
