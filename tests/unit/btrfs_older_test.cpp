// Btrfs Deep mode on the deleted-data fixture (tests/fixtures/make_btrfs.sh deleted): older
// versions of live files beside them, a removed file found through a backup root when the
// search cannot read its leaves, and backup roots that no longer check out. Damage is an
// overlay on the unpacked image, never a write to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/crc32c.h"
#include "common/sha256.h"
#include "disk/file_read_seek_flat.h"
#include "fs/btrfs/btrfs_file_system.h"
#include "fs/common/tree_walk.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"
#include "support/image_fixture_test.h"

namespace prendle {
namespace {

namespace format = btrfs_format;

using test::Patches;

class BtrfsOlderTrees : public test::ImageFixtureTest<BtrfsOlderTrees> {
protected:
    static void SetUpTestSuite() { unpackSuite("btrfs/deleted.img.xz", "btrfs/deleted.json.xz"); }
    // Bytes of the unpacked image (never the whole 128 MiB: the sanitizers make that slow).
    static std::vector<uint8_t> imageBytes(uint64_t offset, size_t length) {
        std::vector<uint8_t> out(length);
        std::ifstream in(image_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
        out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        return out;
    }

    std::unique_ptr<fs::BtrfsFileSystem> open(fs::ParseMode mode, const Patches& patches = {}) {
        return openAs<fs::BtrfsFileSystem>(mode, patches);
    }
    // Every entry under its path (several for one path: a live file and its versions).
    static std::multimap<std::string, fs::EntryId> paths(const fs::FileSystem& fileSystem) {
        std::multimap<std::string, fs::EntryId> out;
        fs::walkTree(fileSystem, fs::kNoEntry, "", [&](fs::EntryId id, const std::string& path, fs::EntryId) {
            out.emplace(path.substr(1), id);
            return true;
        });
        return out;
    }
    const std::string* warning(const std::string& fragment) const {
        for (const std::string& w : summary_.warnings)
            if (w.find(fragment) != std::string::npos) return &w;
        return nullptr;
    }
    // The superblock with a change made by edit, its checksum made good again.
    static Patches superblockWith(const std::function<void(std::vector<uint8_t>&)>& edit) {
        std::vector<uint8_t> sb = imageBytes(format::kSuperblockOffset, format::kSuperblockBytes);
        edit(sb);
        const uint32_t sum = crc32c(std::span<const uint8_t>(sb).subspan(format::kChecksumBytes));
        for (int i = 0; i < 4; ++i) sb[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
        return {{format::kSuperblockOffset, sb}};
    }
    static void putLe64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
};

TEST_F(BtrfsOlderTrees, AnOlderVersionStandsBesideTheLiveFileWithWhatWasFirstWritten) {
    ASSERT_FALSE((*truth_)["versions"].empty());
    auto standard = open(fs::ParseMode::Standard);
    const auto plain = paths(*standard);
    auto deep = open(fs::ParseMode::Deep);
    const auto all = paths(*deep);
    for (const auto& version : (*truth_)["versions"]) {
        const std::string path = version["path"];
        SCOPED_TRACE(path);
        EXPECT_EQ(plain.count(path), 1u);  // Standard mode shows only the live file
        std::vector<fs::EntryId> live, older;
        auto [first, last] = all.equal_range(path);
        for (auto it = first; it != last; ++it)
            (deep->isDeleted(it->second) ? older : live).push_back(it->second);
        ASSERT_EQ(live.size(), 1u);
        ASSERT_FALSE(older.empty());
        // Listed right after the live entry, in the same folder.
        EXPECT_EQ(older.front(), live.front() + 1);
        Status status;
        EXPECT_EQ(sha256Hex(extracted(*deep, live.front(), status)), version["live_sha256"]);
        EXPECT_TRUE(status);
        // Where the older version's blocks are the live file's now or a later write's (the
        // kernel's FIEMAP), those bytes are not taken: zeros, and the file is not whole.
        const bool cut = version.contains("not_offered");
        const bool none = cut && version["offered_sha256"].is_null();
        bool first_written = false;
        for (fs::EntryId id : older) {
            EXPECT_TRUE(deep->isOlderVersion(id));
            EXPECT_EQ(deep->inodeNumber(id), deep->inodeNumber(live.front()));
            const auto bytes = extracted(*deep, id, status);
            // Never the live file's current data offered as an older version.
            EXPECT_NE(sha256Hex(bytes), version["live_sha256"]);
            if (deep->facts(id).size != version["size"].get<uint64_t>()) continue;
            if (!cut) {
                first_written = first_written || (status && sha256Hex(bytes) == version["sha256"]);
                continue;
            }
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().kind, ErrorKind::Corrupt);
            EXPECT_NE(status.error().message.find("a live file"), std::string::npos)
                << status.error().message;
            first_written = first_written ||
                            (none ? bytes.empty() : sha256Hex(bytes) == version["offered_sha256"]);
        }
        EXPECT_TRUE(first_written);
    }
    // Files that never changed have no older version.
    EXPECT_EQ(all.count("docs/kept.txt"), 1u);
}

// A removed file whose blocks a later file took, though that file is gone too now (the
// kernel's FIEMAP says so in the truth): no data is claimed, rather than the later
// file's bytes under the removed file's name.
TEST_F(BtrfsOlderTrees, ARemovedFileWhoseBlocksALaterFileTookGivesNoData) {
    auto deep = open(fs::ParseMode::Deep);
    const auto all = paths(*deep);
    size_t checked = 0, goneSince = 0;
    for (const auto& removed : (*truth_)["deleted"]) {
        const std::string path = removed["path"];
        SCOPED_TRACE(path);
        ASSERT_EQ(all.count(path), 1u);
        const fs::EntryId id = all.find(path)->second;
        EXPECT_TRUE(deep->isDeleted(id));
        EXPECT_EQ(deep->facts(id).size, removed["size"].get<uint64_t>());
        Status status;
        const auto bytes = extracted(*deep, id, status);
        if (removed.value("no_data", false)) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().kind, ErrorKind::Corrupt);
            EXPECT_NE(status.error().message.find("its data is not taken"), std::string::npos)
                << status.error().message;
            ++checked;
            goneSince += status.error().message.find("gone since too") != std::string::npos;
        } else {
            EXPECT_TRUE(status) << status.error().message;
            EXPECT_EQ(sha256Hex(bytes), removed["sha256"]);
        }
    }
    EXPECT_GE(checked, 2u);
    EXPECT_GE(goneSince, 1u);  // taken by a file that is not live either
}

// The search reads each metadata block once, from its first copy; the backup roots' trees
// are read through readNode, which falls back on the DUP copy. With every first copy of
// the leaves that hold the removed file damaged, only a backup root still finds it.
TEST_F(BtrfsOlderTrees, AFileABackupRootStillNamesIsFoundWhenTheSearchCannotReadItsLeaves) {
    const std::string path = "docs/backup-named.txt";
    const nlohmann::json* removed = nullptr;
    for (const auto& d : (*truth_)["deleted"])
        if (d["path"] == path) removed = &d;
    ASSERT_NE(removed, nullptr);
    auto sound = open(fs::ParseMode::Deep);
    const auto before = paths(*sound);
    ASSERT_EQ(before.count(path), 1u);
    const uint64_t number = sound->inodeNumber(before.find(path)->second);
    ASSERT_NE(warning("read for older files"), nullptr) << allWarnings();

    Patches damage;
    const uint32_t node = sound->superblock().nodeSize;
    for (const format::Chunk& chunk : sound->chunkMap().chunks()) {
        if ((chunk.type & format::kGroupMetadata) == 0) continue;
        for (uint64_t at = chunk.logical; at + node <= chunk.logical + chunk.length; at += node) {
            auto mapped = sound->chunkMap().map(at);
            ASSERT_TRUE(mapped);
            ASSERT_EQ(mapped.value().copies.size(), 2u);  // DUP metadata
            const uint64_t physical = mapped.value().copies[0].offset;
            const auto bytes = imageBytes(physical, node);
            if (bytes.size() != node) continue;
            auto leaf = format::decodeNode(bytes);
            if (!leaf || leaf.value().header.bytenr != at || leaf.value().header.level != 0) continue;
            const bool holds = std::any_of(
                leaf.value().items.begin(), leaf.value().items.end(), [&](const format::LeafItem& item) {
                    return item.key.objectId == number ||
                           (item.key.type == format::kDirIndex &&
                            std::search(item.data.begin(), item.data.end(), path.begin() + 5,
                                        path.end()) != item.data.end());
                });
            if (holds) damage.push_back({physical + 0x200, {0x5A, 0xA5}});
        }
    }
    ASSERT_FALSE(damage.empty());
    auto damaged = open(fs::ParseMode::Deep, damage);
    const auto after = paths(*damaged);
    ASSERT_EQ(after.count(path), 1u) << allWarnings();
    const fs::EntryId id = after.find(path)->second;
    EXPECT_TRUE(damaged->isDeleted(id));
    EXPECT_FALSE(damaged->isOlderVersion(id));
    Status status;
    const auto bytes = extracted(*damaged, id, status);
    EXPECT_TRUE(status) << status.error().message;
    EXPECT_EQ(sha256Hex(bytes), (*removed)["sha256"]);
}

TEST_F(BtrfsOlderTrees, BackupRootsThatNoLongerCheckOutAreNamedAndPassedOver) {
    auto sound = open(fs::ParseMode::Deep);
    const format::Superblock& sb = sound->superblock();
    const std::string* used = warning("read for older files");
    ASSERT_NE(used, nullptr) << allWarnings();
    // Three older roots (the fourth is the live tree's).
    size_t older = 0;
    for (const format::BackupRoot& backup : sb.backups)
        if (backup.treeRootGeneration < sb.generation) {
            ++older;
            EXPECT_NE(used->find(std::to_string(backup.treeRootGeneration)), std::string::npos) << *used;
        }
    EXPECT_EQ(older, 3u);
    EXPECT_EQ(used->find("no longer"), std::string::npos) << *used;
    const size_t deletedCount = summary_.deletedCount;

    // One names a generation its node is not of (written again since), one an address no
    // chunk maps, one a level deeper than any tree: each is named, none stops the rest.
    size_t slots[3];
    size_t found = 0;
    for (size_t i = 0; i < 4 && found < 3; ++i)
        if (sb.backups[i].treeRootGeneration < sb.generation) slots[found++] = i;
    ASSERT_EQ(found, 3u);
    auto patches = superblockWith([&](std::vector<uint8_t>& bytes) {
        const size_t a = 0xb2b + slots[0] * 168, b = 0xb2b + slots[1] * 168, c = 0xb2b + slots[2] * 168;
        putLe64(bytes, a + 8, sb.backups[slots[0]].treeRootGeneration - 1);
        putLe64(bytes, b, uint64_t{1} << 60);
        bytes[c + 152] = 7;
    });
    auto damaged = open(fs::ParseMode::Deep, patches);
    const std::string* line = warning("Btrfs backup roots");
    ASSERT_NE(line, nullptr) << allWarnings();
    EXPECT_NE(line->find("no longer check out"), std::string::npos) << *line;
    EXPECT_NE(line->find(std::to_string(sb.backups[slots[0]].treeRootGeneration - 1) + " ("),
              std::string::npos) << *line;
    EXPECT_NE(line->find(std::to_string(sb.backups[slots[1]].treeRootGeneration) + " ("),
              std::string::npos) << *line;
    EXPECT_NE(line->find(std::to_string(sb.backups[slots[2]].treeRootGeneration) + " ("),
              std::string::npos) << *line;
    EXPECT_EQ(line->find("read for older files"), std::string::npos) << *line;
    // The search still finds what the older leaves hold.
    const auto all = paths(*damaged);
    EXPECT_EQ(all.count("docs/report-old.txt"), 1u);
    EXPECT_LE(summary_.deletedCount, deletedCount);
}

// Each backup root's levels follow its sizes and four spare fields (byte 152 on).
TEST_F(BtrfsOlderTrees, BackupRootLevelsAreReadWhereTheSuperblockKeepsThem) {
    auto patched = superblockWith([&](std::vector<uint8_t>& bytes) {
        bytes[0xb2b + 136] = 5;  // spare
        bytes[0xb2b + 152] = 2;  // tree root level
        bytes[0xb2b + 155] = 3;  // fs root level
        bytes[0xb2b + 157] = 1;  // csum root level
    });
    auto decoded = format::decodeSuperblock(patched.front().second);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded.value().checksumOk);
    EXPECT_EQ(decoded.value().backups[0].treeRootLevel, 2);
    EXPECT_EQ(decoded.value().backups[0].fsRootLevel, 3);
    EXPECT_EQ(decoded.value().backups[0].csumRootLevel, 1);
}

}  // namespace
}  // namespace prendle
