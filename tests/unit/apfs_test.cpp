// APFS on the container macOS wrote (tests/fixtures/apfs/macos-apfs.raw.xz): the objects'
// checksums, the volume search's rows, the parse and the data against what The Sleuth Kit
// reads from it (fls, icat), and the same container damaged in place.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/sha256.h"
#include "disk/memory_sector_source.h"
#include "fs/apfs/apfs_file_system.h"
#include "fs/apfs/apfs_records.h"
#include "fs/common/decmpfs.h"
#include "fs/common/file_time.h"
#include "fs/common/tree_walk.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "volumes/apfs/apfs.h"
#include "volumes/apfs/apfs_container.h"
#include "volumes/volume_systems.h"

namespace prendle {
namespace {

constexpr uint64_t kBlock = 4096;

const std::vector<uint8_t>& sample() {
    static const std::vector<uint8_t> bytes = test::unpackedFixture("apfs/macos-apfs.raw.xz");
    return bytes;
}

// Sets the object's checksum so a patched block still reads as sound.
void reseal(std::vector<uint8_t>& disk, uint64_t block) {
    const auto object = std::span<uint8_t>(disk).subspan(block * kBlock, kBlock);
    const uint64_t sum = apfs::fletcher64(object);
    for (int i = 0; i < 8; ++i) object[i] = static_cast<uint8_t>(sum >> (8 * i));
}

struct Parsed {
    std::unique_ptr<MemorySectorSource> disk;
    std::unique_ptr<fs::ApfsFileSystem> fileSystem;
    Result<fs::ParseSummary> summary = Error{};
    std::map<std::string, fs::EntryId> paths;
};

Parsed parse(std::vector<uint8_t> bytes, fs::ParseMode mode = fs::ParseMode::Standard) {
    Parsed out;
    out.disk = std::make_unique<MemorySectorSource>(std::move(bytes));
    VolumeInfo volume;
    volume.kind = FileSystemKind::Apfs;
    volume.member = 0;
    out.fileSystem = std::make_unique<fs::ApfsFileSystem>(test::viewOf(*out.disk), volume);
    Progress quiet;
    out.summary = out.fileSystem->parse(mode, quiet);
    if (out.summary)
        fs::walkTree(*out.fileSystem, fs::kNoEntry, "",
                     [&](fs::EntryId id, const std::string& path, fs::EntryId) {
                         out.paths[path.substr(1)] = id;
                         return true;
                     });
    return out;
}

std::string contentHash(fs::FileSystem& fileSystem, fs::EntryId id) {
    const std::string path = ::testing::TempDir() + "/apfs-extract";
    auto out = FileHandle::createWrite(path);
    if (!out) return "cannot create";
    Progress quiet;
    if (!fileSystem.extract(id, out.value(), quiet)) return "failed";
    return test::sha256OfFile(path);
}

TEST(ApfsObjects, EveryObjectOfTheSampleIsSoundAndAFlippedByteIsNot) {
    const auto& disk = sample();
    ASSERT_EQ(disk.size(), 4153344u);
    for (uint64_t block : {0, 8, 107, 108}) {
        const auto object = std::span<const uint8_t>(disk).subspan(block * kBlock, kBlock);
        EXPECT_TRUE(apfs::checksumOk(object)) << block;
        std::vector<uint8_t> flipped(object.begin(), object.end());
        flipped[100] ^= 1;
        EXPECT_FALSE(apfs::checksumOk(flipped)) << block;
    }
    EXPECT_FALSE(apfs::checksumOk(std::vector<uint8_t>(kBlock, 0)));
    auto sb = apfs::decodeContainerSuperblock(std::span(disk).first(kBlock));
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb.value().blockBytes, 4096u);
    EXPECT_EQ(sb.value().blockCount, 1014u);
}

TEST(ApfsVolumes, ABareContainerListsItsVolumeByNameAndItsFilesAsTheSleuthKitDoes) {
    MemorySectorSource disk(sample());
    Progress quiet;
    auto found = findVolumes(test::diskSource(disk), VolumeSystemOptions{}, quiet);
    ASSERT_TRUE(found);
    ASSERT_EQ(found.value().rows.size(), 1u);
    const VolumeInfo& row = found.value().rows[0];
    EXPECT_EQ(row.name, "apfs_test");
    EXPECT_EQ(row.fsName, "APFS");
    EXPECT_EQ(row.kind, FileSystemKind::Apfs);
    EXPECT_EQ(row.member, 0);
    EXPECT_TRUE(row.note.empty()) << row.note;

    Parsed parsed = parse(sample());
    ASSERT_TRUE(parsed.summary) << parsed.summary.error().message;
    // fls -r -p -P apfs -B 107, with the inode numbers and icat's SHA-256 of each file.
    struct Want {
        const char* path;
        uint64_t inode;
        uint64_t size;
        const char* sha256;
    };
    const Want wanted[] = {
        {"passwords.txt", 18, 116, "02a2a6af2f1ecf4720d7d49d640f0d0a269a7ec733e41973bdd34f09dad0e252"},
        {"a_directory/a_file", 17, 53, "4a49638d0e1055fd9e4c17fef7fdf4d6ccf892b6d9c2f64164203c4bfb0ec92d"},
        {"a_directory/another_file", 19, 22, "c7fbc0e821c0871805a99584c6a384533909f68a6bbe9a2a687d28d9f3b10c16"},
        {"a_directory/a_resourcefork", 23, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {".fseventsd/fseventsd-uuid", 22, 36, "7aae48e2eb21a9a2dcbf82448bd3df97da64747d815e101e8c5fd02a098d97a6"},
        {".fseventsd/000000001714941a", 25, 164, "5be616427d4b664e6b3e93f1b8ac6fb1df72c09c9e54551590082fd5d6878d87"},
        {".fseventsd/000000001714941b", 26, 72, "f0e46637ed3f06116c086e12a08725bb150b90deb757951d9b0ce11d06c204da"},
    };
    EXPECT_EQ(parsed.paths.size(), std::size(wanted) + 3);  // two folders and the link
    for (const Want& want : wanted) {
        auto at = parsed.paths.find(want.path);
        ASSERT_NE(at, parsed.paths.end()) << want.path;
        const fs::EntryFacts facts = parsed.fileSystem->facts(at->second);
        EXPECT_EQ(facts.size, want.size) << want.path;
        EXPECT_EQ(parsed.fileSystem->inodeNumber(at->second), want.inode) << want.path;
        EXPECT_EQ(contentHash(*parsed.fileSystem, at->second), want.sha256) << want.path;
    }
    // The link saves its target; times keep their nanoseconds (istat: 07:19:41.213333494).
    ASSERT_TRUE(parsed.paths.count("a_link"));
    EXPECT_TRUE(parsed.fileSystem->facts(parsed.paths["a_link"]).link);
    EXPECT_EQ(parsed.fileSystem->facts(parsed.paths["a_link"]).size,
              std::string("a_directory/another_file").size());
    EXPECT_EQ(parsed.fileSystem->facts(parsed.paths["passwords.txt"]).created,
              unixTimeToFileTime(1642144781, 213333494));
    EXPECT_EQ(parsed.fileSystem->metadata(parsed.paths["passwords.txt"]).userId, 99u);
}

TEST(ApfsDamage, ANewestCheckpointWithABadChecksumGivesWayToTheOneBefore) {
    // Blocks 0 and 8 hold the superblock of transaction 4; block 6 that of transaction 3.
    std::vector<uint8_t> disk = sample();
    disk[0 * kBlock + 200] ^= 1;
    disk[8 * kBlock + 200] ^= 1;
    std::vector<std::string> warnings;
    MemorySectorSource source(disk);
    auto container = apfs::Container::open(test::diskSource(source), warnings);
    ASSERT_TRUE(container) << container.error().message;
    EXPECT_EQ(container.value().xid(), 3u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("transaction 4"), std::string::npos) << warnings[0];
}

// Hostile values in sealed (re-checksummed) blocks end the parse or skip a node with a
// message, never a crash or a hang.
TEST(ApfsDamage, HostileNodesEndCleanly) {
    struct Case {
        const char* what;
        uint64_t block;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Block 108 is the volume's object map, 110 its tree's root; the file-system tree's root
    // node follows the volume superblock.
    const Case cases[] = {
        {"key count past its table", 0, 36, {0xff, 0xff, 0xff, 0x7f}},
        {"level far too deep", 0, 34, {0xff, 0x00}},
        {"table of contents past the node", 0, 40, {0xf0, 0xff, 0x10, 0x00}},
        {"a key offset past the node", 0, 56, {0xf0, 0xff}},
    };
    Parsed clean = parse(sample());
    ASSERT_TRUE(clean.summary);
    // Every B-tree node of the sample in turn.
    const auto& disk = sample();
    int nodes = 0;
    for (uint64_t block = 1; block < disk.size() / kBlock; ++block) {
        const auto header = apfs::decodeObjectHeader(std::span(disk).subspan(block * kBlock, 32));
        if ((header.type & 0xffff) != 2 && (header.type & 0xffff) != 3) continue;
        if (!apfs::checksumOk(std::span(disk).subspan(block * kBlock, kBlock))) continue;
        ++nodes;
        for (const Case& c : cases) {
            std::vector<uint8_t> damaged = disk;
            std::copy(c.bytes.begin(), c.bytes.end(),
                      damaged.begin() + static_cast<std::ptrdiff_t>(block * kBlock + c.offset));
            reseal(damaged, block);
            Parsed parsed = parse(std::move(damaged));
            if (parsed.summary)
                EXPECT_LE(parsed.paths.size(), clean.paths.size()) << c.what << " at " << block;
            else
                EXPECT_FALSE(parsed.summary.error().message.empty());
        }
    }
    EXPECT_GT(nodes, 3);
}

TEST(ApfsDamage, ANodeThatNamesItselfAsItsChildIsReadOnce) {
    std::vector<uint8_t> disk = sample();
    // The container's object map tree: its root becomes an index node whose one child is
    // itself.
    const auto omap = apfs::decodeObjectMap(std::span(disk).subspan(108 * kBlock, kBlock));
    ASSERT_TRUE(omap);
    const uint64_t root = omap.value().treeOid;
    auto block = std::span<uint8_t>(disk).subspan(root * kBlock, kBlock);
    auto node = apfs::decodeBTreeNode(block, std::nullopt);
    ASSERT_TRUE(node);
    ASSERT_FALSE(node.value().records.empty());
    const size_t valueAt = node.value().records[0].value.data() - block.data();
    for (int i = 0; i < 8; ++i) block[valueAt + i] = static_cast<uint8_t>(root >> (8 * i));
    block[32] &= ~2;  // no longer a leaf
    block[34] = 1;    // but level 1
    block[36] = 1;    // with one key
    block[37] = block[38] = block[39] = 0;
    reseal(disk, root);
    MemorySectorSource source(disk);
    std::vector<std::string> warnings;
    auto container = apfs::Container::open(test::diskSource(source), warnings);
    ASSERT_TRUE(container) << container.error().message;
    auto map = apfs::ObjectMap::load(container.value(), container.value().superblock().omapOid,
                                     warnings);
    ASSERT_TRUE(map);
    EXPECT_TRUE(map.value().entries().empty());
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.back().find("met twice"), std::string::npos) << warnings.back();
    // The volume search says why the container lists nothing.
    Progress quiet;
    auto rows = apfs::decode(test::diskSource(source), VolumeSystemOptions{}, quiet);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().rows.size(), 1u);
    EXPECT_NE(rows.value().rows[0].note.find("not in the object map"), std::string::npos);
}

// built-checkpoints (tests/fixtures/apfs): an older file-system leaf at block 1055 keeps the
// records of two files deleted since (docs/gone.txt, blocks free; docs/reused.txt, blocks
// taken by a newer file).
TEST(ApfsDeleted, AFileIsSavedOnlyWhenItsFoundPiecesCoverItAndItsBlocksAreFree) {
    const std::vector<uint8_t> disk = test::unpackedFixture("apfs/built-checkpoints.raw.xz");
    ASSERT_FALSE(disk.empty());
    Parsed whole = parse(disk, fs::ParseMode::Deep);
    ASSERT_TRUE(whole.summary) << whole.summary.error().message;
    ASSERT_TRUE(whole.paths.count("docs/gone.txt") && whole.paths.count("docs/reused.txt"));
    EXPECT_TRUE(whole.fileSystem->isDeleted(whole.paths["docs/gone.txt"]));
    EXPECT_EQ(contentHash(*whole.fileSystem, whole.paths["docs/gone.txt"]),
              "35c48bf4582fa0515da273308a5e428f11b9f51b0eca5434c38b2cd9f1274fde");
    EXPECT_EQ(contentHash(*whole.fileSystem, whole.paths["docs/reused.txt"]), "failed");

    // The same leaf with the two files' extent records made unreadable: no piece is known,
    // so neither is written (as zeros, called good).
    std::vector<uint8_t> damaged = disk;
    auto block = std::span<uint8_t>(damaged).subspan(1055 * kBlock, kBlock);
    auto node = apfs::decodeBTreeNode(block, std::nullopt);
    ASSERT_TRUE(node);
    int hidden = 0;
    for (const apfs::NodeRecord& record : node.value().records) {
        const auto key = apfs::decodeRecordKey(record.key);
        if (!key || key->type != apfs::kRecordFileExtent) continue;
        const size_t at = static_cast<size_t>(record.key.data() - block.data());
        block[at + 7] = static_cast<uint8_t>(block[at + 7] | 0xF0);  // type 15: no record kind
        ++hidden;
    }
    ASSERT_GT(hidden, 0);
    reseal(damaged, 1055);
    Parsed blind = parse(std::move(damaged), fs::ParseMode::Deep);
    ASSERT_TRUE(blind.summary);
    ASSERT_TRUE(blind.paths.count("docs/gone.txt"));
    EXPECT_EQ(contentHash(*blind.fileSystem, blind.paths["docs/gone.txt"]), "failed");
}

TEST(ApfsDamage, ABlockCountFarPastTheImageIsReadOnlyAsFarAsTheImageGoes) {
    std::vector<uint8_t> disk = sample();
    // Every sound container superblock claims 2^52 blocks (2^64 bytes: the product wraps).
    for (uint64_t block = 0; block < disk.size() / kBlock; ++block) {
        auto object = std::span<uint8_t>(disk).subspan(block * kBlock, kBlock);
        if (object[32] != 'N' || object[33] != 'X' || object[34] != 'S' || object[35] != 'B') continue;
        const bool sound = apfs::checksumOk(object);
        const uint64_t count = uint64_t{1} << 52;
        for (int i = 0; i < 8; ++i) object[40 + i] = static_cast<uint8_t>(count >> (8 * i));
        if (sound) reseal(disk, block);
    }
    MemorySectorSource source(disk);
    Progress quiet;
    auto rows = apfs::decode(test::diskSource(source), VolumeSystemOptions{}, quiet);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows.value().rows.size(), 1u);
    EXPECT_EQ(rows.value().rows[0].sizeBytes, disk.size());
    Parsed deep = parse(disk, fs::ParseMode::Deep);
    ASSERT_TRUE(deep.summary) << deep.summary.error().message;
    EXPECT_TRUE(deep.paths.count("passwords.txt"));
}

TEST(ApfsRecords, DirectoryKeysOfBothFormsAndDamagedFields) {
    // Hashed: 8-byte header, length 4 with a hash above it, "abc\0".
    std::vector<uint8_t> hashed = {2, 0, 0, 0, 0, 0, 0, 0x90, 4, 0xAC, 0x12, 0x00, 'a', 'b', 'c', 0};
    std::vector<uint8_t> plain = {2, 0, 0, 0, 0, 0, 0, 0x90, 4, 0, 'a', 'b', 'c', 0};
    std::vector<uint8_t> value(18, 0);
    value[0] = 42;
    value[16] = 8;
    for (const auto& key : {hashed, plain}) {
        auto entry = apfs::decodeDirEntry(key, value);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry.value().name, "abc");
        EXPECT_EQ(entry.value().fileId, 42u);
        EXPECT_EQ(entry.value().parent, 2u);
    }
    std::vector<uint8_t> lying = plain;
    lying[8] = 40;  // a name longer than the key
    EXPECT_FALSE(apfs::decodeDirEntry(lying, value));
    EXPECT_FALSE(apfs::decodeDirEntry(plain, std::vector<uint8_t>(10, 0)));
    // An inode whose extended fields claim more than they hold.
    std::vector<uint8_t> inode(92 + 8, 0);
    inode[92] = 1;             // one field
    inode[96] = 8;             // a data stream
    inode[98] = 40;            // of 40 bytes, where none follow
    EXPECT_FALSE(apfs::decodeInode(inode));
    inode[92] = 0xff;          // more field headers than the blob can hold
    EXPECT_FALSE(apfs::decodeInode(inode));
}

// The unit decoder HFS+ and APFS share: each kind's mark for a unit kept as it is, and a
// kind with no decoder named in its error.
TEST(DecmpfsUnits, EachKindKeepsAMarkedUnitAsItIsAndNamesWhatItCannotDecode) {
    using namespace decmpfs;
    const std::vector<uint8_t> plain = {'a', 'b', 'c'};
    struct Case {
        uint32_t kind;
        uint8_t mark;
    };
    for (const Case& c : {Case{kDecmpfsZlibResource, 0xFF}, Case{kDecmpfsLzvnInline, 0x06},
                          Case{kDecmpfsLzvnResource, 0x06}, Case{kDecmpfsLzfseInline, 0xFF},
                          Case{kDecmpfsLzfseResource, 0xFF}}) {
        std::vector<uint8_t> unit = {c.mark, 'a', 'b', 'c'};
        auto decoded = decodeDecmpfsUnit(c.kind, unit, 3);
        ASSERT_TRUE(decoded) << c.kind << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), plain) << c.kind;
    }
    // An LZVN stream that is only its end mark decodes to nothing, short of the 3 expected.
    const std::vector<uint8_t> empty = {0x06, 0, 0, 0, 0, 0, 0, 0};
    auto lzfse = decodeDecmpfsUnit(kDecmpfsLzfseInline, std::vector<uint8_t>{'b', 'v', 'x', '$'}, 3);
    ASSERT_TRUE(lzfse);
    EXPECT_TRUE(lzfse.value().empty());
    auto unknown = decodeDecmpfsUnit(13, empty, 3);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::Unsupported);
    EXPECT_NE(unknown.error().message.find("LZBITMAP"), std::string::npos);
}

}  // namespace
}  // namespace prendle
