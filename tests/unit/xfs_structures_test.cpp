// XFS structures from hand-made bytes: the superblock's checks and its checksum, inode
// cores of each version with both time forms, extents and inode B-tree records, B-tree
// headers, short-form folders and folder blocks with removed records in their free space.
#include "fs/xfs/xfs_structures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace prendle {
namespace {

using namespace xfs_format;
using Bytes = std::vector<uint8_t>;

void be16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void be32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void be64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
void putCrc(Bytes& b, size_t at) {
    std::fill(b.begin() + at, b.begin() + at + 4, 0);
    const uint32_t crc = crc32c(b);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// A sound version 5 superblock: 4 KiB blocks, 4 groups of 19200 blocks, 512-byte
// sectors and inodes, root inode 128, file types in folders.
Bytes validSuperblock() {
    Bytes sb(512);
    be32(sb, 0, kSuperblockMagic);
    be32(sb, 4, 4096);
    be64(sb, 8, 76800);
    be64(sb, 56, 128);
    be64(sb, 64, 129);
    be64(sb, 72, 130);
    be32(sb, 84, 19200);
    be32(sb, 88, 4);
    be16(sb, 100, 0xB4A5);  // version 5 and feature bits
    be16(sb, 102, 512);
    be16(sb, 104, 512);
    be16(sb, 106, 8);
    sb[120] = 12;  // block log
    sb[121] = 9;   // sector log
    sb[122] = 9;   // inode log
    sb[123] = 3;   // inodes per block log
    sb[124] = 15;  // group block log
    be32(sb, 216, 0x1 | 0x2);  // file types, sparse inodes
    putCrc(sb, kSuperblockCrcAt);
    return sb;
}

TEST(XfsChecksum, Crc32cOfTheStandardCheckString) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32c({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), 0xE3069283u);
    // Longer than one eight-byte step, and of an odd length.
    Bytes longer(1000);
    for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i * 7);
    uint32_t bitwise = 0xFFFFFFFF;
    for (uint8_t byte : longer) {
        bitwise ^= byte;
        for (int k = 0; k < 8; ++k) bitwise = (bitwise >> 1) ^ ((bitwise & 1) ? 0x82F63B78 : 0);
    }
    EXPECT_EQ(crc32c(longer), bitwise ^ 0xFFFFFFFF);
}

TEST(XfsChecksum, AFlippedByteOrAMovedFieldFails) {
    Bytes sb = validSuperblock();
    EXPECT_TRUE(checksumHolds(sb, kSuperblockCrcAt));
    sb[300] ^= 1;
    EXPECT_FALSE(checksumHolds(sb, kSuperblockCrcAt));
    EXPECT_FALSE(checksumHolds(sb, sb.size() - 2));  // the field would run past the end
}

TEST(XfsSuperblock, GroupsUnder16MiBAreRefused) {
    // 4095 blocks of 4 KiB, its log and the block count agreeing: one block short of the
    // smallest group mkfs.xfs and the kernel allow. 4096 blocks pass.
    for (uint32_t groupBlocks : {4095u, 4096u}) {
        Bytes sb = validSuperblock();
        be32(sb, 84, groupBlocks);
        sb[124] = 12;
        be64(sb, 8, uint64_t{groupBlocks} * 4);
        auto decoded = decodeSuperblock(sb);
        EXPECT_EQ(static_cast<bool>(decoded), groupBlocks == 4096) << groupBlocks;
        if (!decoded) {
            EXPECT_NE(decoded.error().message.find("group of 4095"), std::string::npos);
        }
    }
}

TEST(XfsSuperblock, SoundOneDecodes) {
    auto sb = decodeSuperblock(validSuperblock());
    ASSERT_TRUE(sb) << sb.error().message;
    EXPECT_EQ(sb.value().version(), 5u);
    EXPECT_TRUE(sb.value().fileTypes());
    EXPECT_TRUE(sb.value().sparseInodes());
    EXPECT_EQ(sb.value().volumeBytes(), 76800ull * 4096);
    EXPECT_EQ(sb.value().agInodeBits(), 18u);
    EXPECT_TRUE(sb.value().inodeNumbersFit32());
    uint32_t group = 0, inGroup = 0;
    ASSERT_TRUE(sb.value().splitInode((uint64_t{3} << 18) | 77, group, inGroup));
    EXPECT_EQ(group, 3u);
    EXPECT_EQ(inGroup, 77u);
    EXPECT_FALSE(sb.value().validInode(uint64_t{4} << 18));  // no group 4
    uint64_t offset = 0;
    ASSERT_TRUE(sb.value().blockOffset((uint64_t{2} << 15) | 10, offset));
    EXPECT_EQ(offset, (2ull * 19200 + 10) * 4096);
    EXPECT_FALSE(sb.value().blockOffset((uint64_t{2} << 15) | 19200, offset));  // past the group
    EXPECT_FALSE(sb.value().blockRunFits((uint64_t{3} << 15) | 19190, 11));
    EXPECT_TRUE(sb.value().blockRunFits((uint64_t{3} << 15) | 19190, 10));
}

struct SuperblockCase {
    const char* name;
    size_t offset;
    int width;
    uint64_t value;
    const char* fragment;
};

class XfsSuperblockField : public testing::TestWithParam<SuperblockCase> {};

TEST_P(XfsSuperblockField, IsCheckedBeforeUse) {
    const SuperblockCase& c = GetParam();
    Bytes sb = validSuperblock();
    if (c.width == 1) sb[c.offset] = static_cast<uint8_t>(c.value);
    if (c.width == 2) be16(sb, c.offset, static_cast<uint16_t>(c.value));
    if (c.width == 4) be32(sb, c.offset, static_cast<uint32_t>(c.value));
    if (c.width == 8) be64(sb, c.offset, c.value);
    auto decoded = decodeSuperblock(sb);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().message.find(c.fragment), std::string::npos)
        << c.name << ": " << decoded.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XfsSuperblockField,
    testing::Values(
        SuperblockCase{"MagicMissing", 0, 4, 0x58465343, "magic"},
        SuperblockCase{"VersionThree", 100, 2, 0x0003, "version 3"},
        SuperblockCase{"BlockSizeNotAPowerOfTwo", 4, 4, 4000, "block size"},
        SuperblockCase{"BlockLogDisagrees", 120, 1, 13, "block size"},
        // Logs of 32 and more shift nothing into place (damage harness, xfs-v5 copy 81).
        SuperblockCase{"BlockLogHuge", 120, 1, 200, "block size"},
        SuperblockCase{"SectorLogHuge", 121, 1, 200, "sector size"},
        SuperblockCase{"InodeLogHuge", 122, 1, 200, "inode size"},
        SuperblockCase{"InodesPerBlockLogHuge", 123, 1, 200, "inode size"},
        SuperblockCase{"SectorLargerThanBlock", 102, 2, 8192, "sector size"},
        SuperblockCase{"InodeSizeBelow256", 104, 2, 128, "inode size"},
        SuperblockCase{"InodesPerBlockDisagree", 106, 2, 16, "inode size"},
        SuperblockCase{"GroupLogDisagrees", 124, 1, 14, "group of"},
        SuperblockCase{"GroupOfNoBlocks", 84, 4, 0, "group of"},
        SuperblockCase{"NoGroups", 88, 4, 0, "groups of"},
        SuperblockCase{"BlocksBeyondTheGroups", 8, 8, 76801, "groups of"},
        SuperblockCase{"FewerBlocksThanGroups", 8, 8, 57600, "groups of"},
        SuperblockCase{"FolderBlocksAbove64KiB", 192, 1, 5, "folder blocks"},
        SuperblockCase{"RootInodeOutsideTheVolume", 56, 8, uint64_t{5} << 18, "root inode"}),
    [](const testing::TestParamInfo<SuperblockCase>& param) { return param.param.name; });

// A version 3 inode of 512 bytes: regular file, extent format.
Bytes validInode(uint64_t number) {
    Bytes b(512);
    be16(b, 0, kInodeMagic);
    be16(b, 2, 0100644);
    b[4] = 3;
    b[5] = 2;
    be32(b, 16, 1);
    be64(b, 56, 12345);
    be32(b, 76, 2);
    be64(b, 152, number);
    return b;
}

TEST(XfsInode, TimesInBothForms) {
    // 1970-01-01 00:00:00.5 as seconds and nanoseconds, then as big time.
    EXPECT_EQ(timestampToFileTime(uint64_t{500000000}, false), 116444736005000000ull);
    EXPECT_EQ(timestampToFileTime((uint64_t{1} << 31) * 1000000000 + 500000000, true),
              116444736005000000ull);
    // A second before 1970 in the old form is a negative 32-bit count.
    EXPECT_EQ(timestampToFileTime(uint64_t{0xFFFFFFFF} << 32, false), 116444735990000000ull);
    // A big time of 0 is the end of 1901, still after 1601.
    EXPECT_GT(timestampToFileTime(0, true), 0u);
    // Nanoseconds beyond a second are damage; they stay inside the second.
    EXPECT_EQ(timestampToFileTime(0xFFFFFFFFull, false) / 10000000, 11644473600ull);

    Bytes b = validInode(200);
    be64(b, 32, (uint64_t{1} << 31) * 1000000000);  // access: 1970 in big time
    be64(b, 120, kInodeFlag2BigTime);
    be64(b, 144, ((uint64_t{1} << 31) + 86400) * 1000000000);  // created a day later
    auto inode = decodeInode(b, true);
    ASSERT_TRUE(inode) << inode.error().message;
    EXPECT_EQ(inode.value().accessed, 116444736000000000ull);
    EXPECT_EQ(inode.value().created, 116444736000000000ull + 864000000000ull);
    EXPECT_EQ(inode.value().number, 200u);
    EXPECT_EQ(inode.value().dataFork.size(), 512u - kInodeCoreV3);
}

TEST(XfsInode, ForksCountsAndVersions) {
    Bytes b = validInode(7);
    b[82] = 20;  // attribute fork 160 bytes into the literal area
    auto inode = decodeInode(b, true);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode.value().dataFork.size(), 160u);
    EXPECT_EQ(inode.value().extentCount, 2u);
    // Large extent counts keep the data fork's count in 64 bits at byte 24.
    be64(b, 120, kInodeFlag2LargeExtentCounts);
    be64(b, 24, uint64_t{1} << 33);
    EXPECT_EQ(decodeInode(b, true).value().extentCount, uint64_t{1} << 33);

    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        bool v5;
        const char* fragment;
    };
    for (const Case& c : {Case{"a fork past the inode", 82, 42, true, "attribute fork"},
                          Case{"version 2 on a version 5 volume", 4, 2, true, "version 2"},
                          Case{"version 3 on a version 4 volume", 4, 3, false, "version 3"},
                          Case{"version 4", 4, 4, true, "version 4"},
                          Case{"no magic", 1, 0x00, true, "magic"}}) {
        Bytes bad = validInode(7);
        bad[c.at] = c.value;
        auto decoded = decodeInode(bad, c.v5);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_NE(decoded.error().message.find(c.fragment), std::string::npos)
            << c.name << ": " << decoded.error().message;
    }
    // Version 2: a 100-byte core and no creation time.
    Bytes v2 = validInode(0);
    v2[4] = 2;
    auto old = decodeInode(v2, false);
    ASSERT_TRUE(old);
    EXPECT_EQ(old.value().dataFork.size(), 512u - kInodeCoreV2);
    EXPECT_EQ(old.value().created, 0u);
    EXPECT_FALSE(decodeInode(std::span<const uint8_t>(v2).first(100), false));
}

TEST(XfsRecords, ExtentsAndInodeChunks) {
    Bytes record(16);
    // Unwritten, file block 5, volume block 2^40 + 3, 7 blocks.
    const uint64_t start = (uint64_t{1} << 40) + 3;
    be64(record, 0, (uint64_t{1} << 63) | (uint64_t{5} << 9) | (start >> 43));
    be64(record, 8, (start << 21) | 7);
    const Extent extent = decodeExtent(record);
    EXPECT_TRUE(extent.unwritten);
    EXPECT_EQ(extent.fileBlock, 5u);
    EXPECT_EQ(extent.startBlock, start);
    EXPECT_EQ(extent.blockCount, 7u);

    Bytes chunk(16);
    be32(chunk, 0, 640);
    be16(chunk, 4, 0x00F0);  // inodes 16 to 31 not there
    chunk[6] = 48;
    chunk[7] = 3;
    be64(chunk, 8, 0x7);
    const InodeChunk sparse = decodeInodeChunk(chunk, true);
    EXPECT_EQ(sparse.startInode, 640u);
    EXPECT_TRUE(sparse.present(15));
    EXPECT_FALSE(sparse.present(16));
    EXPECT_FALSE(sparse.present(31));
    EXPECT_TRUE(sparse.free(2));
    EXPECT_FALSE(sparse.free(3));
    // Without sparse chunks the same bytes hold a 32-bit free count: every inode is there.
    be32(chunk, 4, 5);
    const InodeChunk full = decodeInodeChunk(chunk, false);
    EXPECT_EQ(full.freeCount, 5u);
    EXPECT_TRUE(full.present(20));
}

TEST(XfsBtree, HeadersAndPointers) {
    Bytes block(4096);
    be32(block, 0, kInodeBtreeMagicV5);
    be16(block, 4, 1);
    be16(block, 6, 3);
    auto header = decodeBtreeBlock(block, false, true, kInodeBtreeMagic, kInodeBtreeMagicV5);
    ASSERT_TRUE(header);
    EXPECT_EQ(header.value().headerBytes, kShortBtreeHeaderV5);
    EXPECT_FALSE(decodeBtreeBlock(block, false, false, kInodeBtreeMagic, kInodeBtreeMagicV5));
    be16(block, 4, kMaxBtreeLevels);
    EXPECT_FALSE(decodeBtreeBlock(block, false, true, kInodeBtreeMagic, kInodeBtreeMagicV5));
    EXPECT_FALSE(decodeBtreeBlock(std::span<const uint8_t>(block).first(40), false, true,
                                  kInodeBtreeMagic, kInodeBtreeMagicV5));
    // Keys fill the room of as many records as fit; pointers follow.
    EXPECT_EQ(btreePointerOffset(4096, 56, 4, 4), 56u + (4096 - 56) / 8 * 4);
    EXPECT_EQ(btreePointerOffset(16, 56, 4, 4), 16u);
}

TEST(XfsFolders, ShortForm) {
    // Two records with 32-bit inode numbers and file types.
    Bytes fork = {2, 0, 0, 0, 0, 128};
    auto add = [&](const std::string& name, uint8_t type, uint32_t inode) {
        fork.push_back(static_cast<uint8_t>(name.size()));
        fork.push_back(0);
        fork.push_back(0x60);
        fork.insert(fork.end(), name.begin(), name.end());
        fork.push_back(type);
        for (int i = 3; i >= 0; --i) fork.push_back(static_cast<uint8_t>(inode >> (8 * i)));
    };
    add("a.txt", 1, 131);
    add("sub", 2, 132);
    std::vector<DirectoryRecord> got;
    std::vector<std::string> names;
    std::string problem;
    auto sink = [&](const DirectoryRecord& r) {
        got.push_back(r);
        names.emplace_back(r.name);
    };
    parseShortformDirectory(fork, true, sink, &problem);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(names[0], "a.txt");
    EXPECT_EQ(got[0].inode, 131u);
    EXPECT_EQ(got[1].fileType, 2);
    EXPECT_TRUE(problem.empty());
    // Cut inside the second record: the first stays, the damage is named.
    got.clear();
    parseShortformDirectory(std::span<const uint8_t>(fork).first(fork.size() - 2), true, sink,
                            &problem);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_NE(problem.find("ends inside record 1"), std::string::npos) << problem;
    // 64-bit inode numbers, no file types.
    Bytes wide = {1, 1, 0, 0, 0, 0, 0, 0, 0, 128, 1, 0, 0x60, 'x'};
    for (int i = 7; i >= 0; --i) wide.push_back(static_cast<uint8_t>((uint64_t{1} << 33) >> (8 * i)));
    got.clear();
    problem.clear();
    parseShortformDirectory(wide, false, sink, &problem);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].inode, uint64_t{1} << 33);
}

// A version 5 data block of a folder owned by inode 128: records at 64 on, each
// placed by hand; the rest one free region.
class XfsFolderBlock : public testing::Test {
protected:
    XfsFolderBlock() : block(4096) {
        be32(block, 0, kDirDataMagicV5);
        be64(block, 40, 128);
    }
    // A record: inode, name length, name, type, tag; returns its length.
    size_t record(size_t at, uint64_t inode, const std::string& name, uint8_t type) {
        be64(block, at, inode);
        block[at + 8] = static_cast<uint8_t>(name.size());
        std::memcpy(block.data() + at + 9, name.data(), name.size());
        block[at + 9 + name.size()] = type;
        const size_t length = (8 + 1 + name.size() + 1 + 2 + 7) & ~size_t{7};
        be16(block, at + length - 2, static_cast<uint16_t>(at));
        return length;
    }
    void freeRegion(size_t at, size_t length) {
        be16(block, at, 0xFFFF);
        be16(block, at + 2, static_cast<uint16_t>(length));
        be16(block, at + length - 2, static_cast<uint16_t>(at));
    }
    std::vector<std::pair<std::string, DirectoryRecord>> parse(std::string* problem = nullptr) {
        std::vector<std::pair<std::string, DirectoryRecord>> out;
        std::string own;
        parseDirectoryBlock(block, sb, 128, true,
                            [&](const DirectoryRecord& r) { out.emplace_back(std::string(r.name), r); },
                            problem ? problem : &own);
        return out;
    }
    Bytes block;
    Superblock sb = decodeSuperblock(validSuperblock()).value();
};

TEST_F(XfsFolderBlock, LiveAndRemovedRecords) {
    size_t at = 64;
    at += record(at, 128, ".", 2);
    at += record(at, 128, "..", 2);
    at += record(at, 131, "live.txt", 1);
    // Freed alone: the region's header took the inode's high half, the tag still holds.
    const size_t alone = at;
    at += record(at, 132, "removed-alone.txt", 1);
    freeRegion(alone, at - alone);
    // Freed after a neighbour: it lies whole inside the region before it.
    const size_t merged = at;
    const size_t first = record(at, 133, "first-removed.txt", 1);
    at += first;
    at += record(at, 134, "removed-second.txt", 1);
    freeRegion(merged, at - merged);
    at += record(at, 135, "after.txt", 7);
    freeRegion(at, 4096 - at);
    const auto got = parse();
    std::vector<std::string> names;
    for (const auto& [name, r] : got) names.push_back(name + (r.deleted ? " (removed)" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "live.txt", "removed-alone.txt (removed)",
                                               "first-removed.txt (removed)",
                                               "removed-second.txt (removed)", "after.txt"}));
    EXPECT_EQ(got[3].second.inode, 132u);  // the low half, as inode numbers fit in 32 bits
    EXPECT_EQ(got[5].second.inode, 134u);
    EXPECT_EQ(got[6].second.fileType, 7);
}

TEST_F(XfsFolderBlock, GarbageInFreeSpaceIsNoRecord) {
    const size_t at = 64 + record(64, 131, "live.txt", 1);
    struct Case {
        const char* name;
        uint64_t inode;
        std::string recordName;
        uint8_t type;
    };
    for (const Case& c : {Case{"an inode of no group", uint64_t{9} << 18, "x.txt", 1},
                          Case{"a name with a slash", 140, "a/b", 1},
                          Case{"an unknown file type", 140, "x.txt", 9}}) {
        const Bytes saved = block;
        freeRegion(at, 4096 - at);
        record(at + 8, c.inode, c.recordName, c.type);
        EXPECT_EQ(parse().size(), 1u) << c.name;
        block = saved;
    }
    // At a region's start the header took the record's first four bytes: without its
    // tag nothing says the rest is a record.
    record(at, 140, "x.txt", 1);
    freeRegion(at, 4096 - at);
    be16(block, at + 22, static_cast<uint16_t>(at + 8));
    EXPECT_EQ(parse().size(), 1u);
    be16(block, at + 22, static_cast<uint16_t>(at));
    EXPECT_EQ(parse().size(), 2u);
}

TEST_F(XfsFolderBlock, DamageEndsTheWalkWithAReason) {
    size_t at = 64 + record(64, 131, "live.txt", 1);
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* fragment;
    };
    for (const Case& c :
         {Case{"free region of odd length", [&] { freeRegion(at, 4096 - at); be16(block, at + 2, 13); },
               "free region of 13"},
          Case{"free region past the end", [&] { freeRegion(at, 4096 - at); be16(block, at + 2, 8192); },
               "free region of 8192"},
          Case{"another owner", [&] { freeRegion(at, 4096 - at); be64(block, 40, 999); },
               "of inode 999"},
          Case{"a wrong magic", [&] { be32(block, 0, 0x12345678); }, "magic"},
          Case{"a record running off the block",
               [&] {
                   // A free region up to the block's last 64 bytes, then a record whose
                   // name would need 216.
                   freeRegion(at, 4032 - at);
                   be64(block, 4032, 131);
                   block[4032 + 8] = 200;
               },
               "name of 200"}}) {
        Bytes saved = block;
        c.damage();
        std::string problem;
        (void)parse(&problem);
        EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.name << ": " << problem;
        block = saved;
    }
}

TEST_F(XfsFolderBlock, SingleBlockFolderStopsAtItsIndex) {
    be32(block, 0, kDirBlockMagicV5);
    size_t at = 64 + record(64, 131, "only.txt", 1);
    // Two index entries and the tail: 24 bytes at the end are no records.
    const size_t end = 4096 - 8 - 16;
    freeRegion(at, end - at);
    be32(block, 4096 - 8, 2);
    std::fill(block.begin() + end, block.end() - 8, 0xAB);
    std::string problem;
    const auto got = parse(&problem);
    EXPECT_TRUE(problem.empty()) << problem;
    ASSERT_EQ(got.size(), 1u);
    be32(block, 4096 - 8, 1000);  // more index entries than the block holds
    (void)parse(&problem);
    EXPECT_NE(problem.find("claims 1000 index entries"), std::string::npos) << problem;
}

}  // namespace
}  // namespace prendle
