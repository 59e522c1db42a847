// Btrfs decoders from hand-made bytes: the four checksum kinds against known values (b2sum
// -l 256 for BLAKE2b), the chunk map of each profile, leaves whose items point outside
// them, and LZO segments whose length would straddle a sector's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/btrfs/btrfs_structures.h"

namespace prendle {
namespace {

namespace format = btrfs_format;

// Views the string's own bytes without copying, so the string must outlive the span; the temporary
// from substr at 469 lasts to the end of that full expression.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Two lowercase hex digits per byte, in byte order: {0xE3, 0x06} gives "e306". This lets stored
// checksum bytes be compared as text.
std::string hexOf(std::span<const uint8_t> bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Writes the low width bytes of value little-endian at at, first growing the vector with zeros if
// it is too short. For example, putLe(v, 44, 1, 2) sets bytes 44 and 45 to 01 00.
void putLe(std::vector<uint8_t>& out, size_t at, uint64_t value, int width) {
    if (out.size() < at + static_cast<size_t>(width)) out.resize(at + static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(BtrfsChecksum, EachKindMatchesItsReference) {
    // 0xE3069283 is the well-known CRC-32C check value for "123456789".
    EXPECT_EQ(format::crc32c(bytesOf("123456789")), 0xE3069283u);
    // Longer than one eight-byte step and not a multiple of it.
    std::string long_(1000, 'x');
    // Bit-at-a-time reference: start from all ones, use the reflected Castagnoli polynomial
    // 0x82F63B78, and invert at the end. Any faster path inside crc32c must agree with it.
    uint32_t bitwise = 0xFFFFFFFF;
    for (char c : long_) {
        bitwise ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) bitwise = (bitwise >> 1) ^ ((bitwise & 1) ? 0x82F63B78 : 0);
    }
    // The 997-byte prefix leaves 5 bytes after 124 eight-byte steps. The full 1000 bytes at 478
    // divide evenly into 125 steps, so both the tail path and the no-tail path are checked.
    EXPECT_EQ(format::crc32c(bytesOf(long_.substr(0, 997))),
              [&] {
                  uint32_t crc = 0xFFFFFFFF;
                  for (char c : long_.substr(0, 997)) {
                      crc ^= static_cast<uint8_t>(c);
                      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
                  }
                  return crc ^ 0xFFFFFFFF;
              }());
    EXPECT_EQ(format::crc32c(bytesOf(long_)), bitwise ^ 0xFFFFFFFF);

    struct Case {
        format::ChecksumType type;
        std::string input;
        std::string hex;  // the stored bytes, the rest of the 32 being zero
    };
    const Case cases[] = {
        {format::ChecksumType::Crc32c, "123456789", "839206e3"},
        {format::ChecksumType::XxHash64, "", "99e9d85137db46ef"},
        {format::ChecksumType::Sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {format::ChecksumType::Blake2b, "abc",
         "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    };
    // CRC32C is stored little-endian, so 0xE3069283 appears as "839206e3". Padding want to 64 hex
    // digits requires every byte past the algorithm's output to be zero.
    for (const Case& c : cases) {
        const auto sum = format::checksum(c.type, bytesOf(c.input));
        std::string want = c.hex;
        want.resize(64, '0');
        EXPECT_EQ(hexOf(sum), want) << format::checksumName(c.type);
    }
}

// Builds a chunk with a fixed 64 KiB stripe length from (device, offset) pairs. sub sets
// subStripes, which only the RAID10 case uses.
format::Chunk chunk(uint64_t logical, uint64_t length, uint64_t type,
                    std::vector<std::pair<uint64_t, uint64_t>> stripes, uint16_t sub = 0) {
    format::Chunk out;
    out.logical = logical;
    out.length = length;
    out.type = type;
    out.stripeLength = 65536;
    out.subStripes = sub;
    for (auto [device, offset] : stripes) out.stripes.push_back({device, offset, {}});
    return out;
}

TEST(BtrfsChunkMap, EachProfileMapsToTheCopiesThisDeviceHolds) {
    constexpr uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        format::Chunk chunk;
        uint64_t logical;
        std::vector<std::pair<uint64_t, uint64_t>> copies;  // offset, length
        std::vector<uint64_t> missing;
    };
    const uint64_t data = format::kGroupData;
    // Each copy is (device offset, bytes to the end of that stripe). In the RAID1 case, 102 MiB is
    // 2 MiB into the chunk, so device 1's copy is at 30 + 2 = 32 MiB with 6 MiB left. In the first
    // RAID0 case, 2*65536+7 is stripe number 2, which is row 1 of stripe 0 on device 1, at
    // 65536+7. The second RAID0 case, 65536, falls on device 2, so no copy is returned and device
    // 2 is listed as missing.
    const Case cases[] = {
        {"single", chunk(100 * MiB, 8 * MiB, data, {{1, 20 * MiB}}), 101 * MiB,
         {{21 * MiB, 7 * MiB}}, {}},
        {"DUP", chunk(100 * MiB, 8 * MiB, data | format::kDup, {{1, 20 * MiB}, {1, 40 * MiB}}),
         100 * MiB + 5, {{20 * MiB + 5, 8 * MiB - 5}, {40 * MiB + 5, 8 * MiB - 5}}, {}},
        {"RAID1 read from this device's copy",
         chunk(100 * MiB, 8 * MiB, data | format::kRaid1, {{2, 20 * MiB}, {1, 30 * MiB}}),
         102 * MiB, {{32 * MiB, 6 * MiB}}, {2}},
        {"RAID1C3 with two copies elsewhere",
         chunk(0, 8 * MiB, data | format::kRaid1C3, {{3, 0}, {1, MiB}, {2, 0}}), 0,
         {{MiB, 8 * MiB}}, {3, 2}},
        {"RAID1 whose copies are all elsewhere",
         chunk(0, 8 * MiB, data | format::kRaid1, {{2, 0}, {3, 0}}), 0, {}, {2, 3}},
        // Four stripes in mirrored pairs: stripe 3 of the chunk is the second of pair 1,
        // row 1 of devices 3 and 1.
        {"RAID10", chunk(0, 8 * MiB, data | format::kRaid10,
                         {{1, 0}, {2, 0}, {3, 10 * MiB}, {1, 20 * MiB}}, 2),
         3 * 65536 + 100, {{20 * MiB + 65536 + 100, 65536 - 100}}, {3}},
        {"RAID0", chunk(0, 8 * MiB, data | format::kRaid0, {{1, 0}, {2, 0}}), 2 * 65536 + 7,
         {{65536 + 7, 65536 - 7}}, {}},
        {"RAID0 on the other device", chunk(0, 8 * MiB, data | format::kRaid0, {{1, 0}, {2, 0}}),
         65536, {}, {2}},
    };
    for (const Case& c : cases) {
        // A fresh map whose own device is 1. Stripes on any other device appear in missingDevices
        // instead of copies.
        format::ChunkMap map(1);
        ASSERT_TRUE(map.add(c.chunk)) << c.what;
        auto mapped = map.map(c.logical);
        ASSERT_TRUE(mapped) << c.what << ": " << mapped.error().message;
        std::vector<std::pair<uint64_t, uint64_t>> copies;
        for (const auto& copy : mapped.value().copies) copies.emplace_back(copy.offset, copy.length);
        EXPECT_EQ(copies, c.copies) << c.what;
        EXPECT_EQ(mapped.value().missingDevices, c.missing) << c.what;
    }
}

TEST(BtrfsChunkMap, RefusesOverlapsGapsAndBadStripes) {
    format::ChunkMap map(1);
    ASSERT_TRUE(map.add(chunk(1 << 20, 1 << 20, format::kGroupData, {{1, 0}})));
    EXPECT_TRUE(map.add(chunk(1 << 20, 1 << 20, format::kGroupData, {{1, 0}})));  // repeated
    EXPECT_FALSE(map.add(chunk((1 << 20) + 4096, 1 << 20, format::kGroupData, {{1, 0}})));
    // This chunk ends one byte past 1 MiB and so overlaps the first chunk.
    EXPECT_FALSE(map.add(chunk(0, (1 << 20) + 1, format::kGroupData, {{1, 0}})));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_FALSE(map.map(0));
    // 2 MiB is the first chunk's exclusive end. With both later chunks refused, neither 0 nor 2
    // MiB is covered.
    EXPECT_FALSE(map.map(2 << 20));
    // A RAID10 chunk whose stripes do not split into its groups, and RAID5.
    format::ChunkMap odd(1);
    // Three stripes cannot form pairs of two. add still accepts the chunk; only map fails.
    ASSERT_TRUE(odd.add(chunk(0, 1 << 20, format::kRaid10, {{1, 0}, {1, 0}, {1, 0}}, 2)));
    EXPECT_FALSE(odd.map(0));
    ASSERT_TRUE(odd.add(chunk(1 << 20, 1 << 20, format::kRaid5, {{1, 0}, {1, 0}})));
    auto raid5 = odd.map(1 << 20);
    ASSERT_FALSE(raid5);
    EXPECT_EQ(raid5.error().kind, ErrorKind::Unsupported);
}

TEST(BtrfsChunk, StripeCountIsBoundedByTheBytesThatHoldThem) {
    // A chunk item is 48 fixed bytes plus 32 bytes per stripe, with the stripe count at byte 44.
    std::vector<uint8_t> item(48 + 32, 0);
    putLe(item, 0, 1 << 20, 8);  // length
    putLe(item, 16, 65536, 8);   // stripe length
    putLe(item, 44, 1, 2);       // one stripe
    EXPECT_TRUE(format::decodeChunk(0, item));
    // Two stripes would need 48 + 64 bytes, but only 80 are present.
    putLe(item, 44, 2, 2);  // two claimed, one stored
    EXPECT_FALSE(format::decodeChunk(0, item));
    putLe(item, 44, 0, 2);
    EXPECT_FALSE(format::decodeChunk(0, item));
    // A length that runs past 2^64.
    putLe(item, 44, 1, 2);
    // A logical start 10 below 2^64 plus a 1 MiB length wraps, and is refused.
    EXPECT_FALSE(format::decodeChunk(~uint64_t{0} - 10, item));
}

// A leaf of 4096 bytes with items (key objectid, data offset, data size).
std::vector<uint8_t> leaf(std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> items) {
    // Header fields sit at their on-disk places: bytenr at 0x30, item count at 0x60, level at
    // 0x64. Each item is a 17-byte key, then a 4-byte data offset and a 4-byte size, where offsets
    // count from the end of the header.
    std::vector<uint8_t> node(4096, 0);
    putLe(node, 0x30, 12345, 8);
    putLe(node, 0x60, items.size(), 4);
    size_t at = format::kHeaderBytes;
    for (auto [objectId, offset, size] : items) {
        putLe(node, at, objectId, 8);
        node[at + 8] = format::kInodeItem;
        putLe(node, at + 17, offset, 4);
        putLe(node, at + 21, size, 4);
        at += format::kItemBytes;
    }
    return node;
}

TEST(BtrfsNode, ItemsMustLieInsideTheLeafAfterItsTable) {
    const uint32_t room = 4096 - format::kHeaderBytes;
    // The first item's data ends exactly at the leaf's end; the second sits 160 bytes before it.
    auto good = format::decodeNode(leaf({{256, room - 160, 160}, {257, room - 320, 160}}));
    ASSERT_TRUE(good) << good.error().message;
    ASSERT_EQ(good.value().items.size(), 2u);
    EXPECT_EQ(good.value().items[1].key.objectId, 257u);
    EXPECT_EQ(good.value().items[1].data.size(), 160u);
    struct Case {
        const char* what;
        std::vector<uint8_t> node;
    };
    std::vector<uint8_t> tooMany = leaf({});
    putLe(tooMany, 0x60, 1000, 4);
    std::vector<uint8_t> deep = leaf({});
    deep[0x64] = 8;
    // The cases break the leaf in different ways. room-100 plus 160 runs 60 bytes past the end.
    // Offset 10 lies inside the first item's table entry. 0xFFFFFFF0 would wrap a 32-bit end. 1000
    // table entries exceed the room. Level byte 8 is refused as too deep.
    const Case cases[] = {
        {"past the end", leaf({{256, room - 100, 160}})},
        {"offset past the end", leaf({{256, room + 1, 0}})},
        {"inside the item table", leaf({{256, 10, 16}})},
        {"size near 2^32", leaf({{256, 200, 0xFFFFFFF0}})},
        {"more items than fit", tooMany},
        {"too deep", deep},
    };
    for (const Case& c : cases) EXPECT_FALSE(format::decodeNode(c.node)) << c.what;
}

TEST(BtrfsItems, NamesAndReferencesStayInsideTheirItems) {
    // A folder entry: location key, transid, data_len, name_len, type, name.
    std::vector<uint8_t> entry(30, 0);
    putLe(entry, 0, 257, 8);
    entry[8] = format::kInodeItem;
    putLe(entry, 27, 5, 2);
    entry[29] = format::kTypeRegular;
    for (char c : std::string("a.txt")) entry.push_back(static_cast<uint8_t>(c));
    auto two = entry;
    two.insert(two.end(), entry.begin(), entry.end());
    auto decoded = format::decodeDirEntries(two);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded.value().size(), 2u);
    EXPECT_EQ(decoded.value()[1].name, "a.txt");
    EXPECT_EQ(decoded.value()[1].location.objectId, 257u);
    auto cut = entry;
    cut.pop_back();
    // Dropping the last name byte leaves name_len 5 with only 4 bytes behind it.
    EXPECT_FALSE(format::decodeDirEntries(cut));
    auto bigData = entry;
    // A data_len of 60000 runs past the item's end.
    putLe(bigData, 25, 60000, 2);
    EXPECT_FALSE(format::decodeDirEntries(bigData));

    std::vector<uint8_t> ref(10, 0);
    // A name length of 300 with no name bytes present; both the inode-ref and root-ref decoders
    // refuse it.
    putLe(ref, 8, 300, 2);
    EXPECT_FALSE(format::decodeInodeRefs(256, ref));
    EXPECT_FALSE(format::decodeRootRef(ref));
    // A file extent cut inside its regular part.
    std::vector<uint8_t> extent(40, 0);
    // Byte 20 is the extent type. Type 1, regular, needs 53 bytes, so 40 is too short.
    extent[20] = 1;
    EXPECT_FALSE(format::decodeFileExtent(extent));
    // Type 3 is refused even at the full regular length of 53 bytes.
    extent[20] = 3;
    extent.resize(53);
    EXPECT_FALSE(format::decodeFileExtent(extent));
}

// An LZO1X stream of literals only: a long-run header, the bytes, the end marker.
std::vector<uint8_t> lzoLiterals(const std::vector<uint8_t>& literals) {
    std::vector<uint8_t> out;
    // A first byte of 17+n encodes n literals, for n up to 238. Longer runs use a 0 byte, then one
    // 0 per 255, then the remainder, over a base of 18. For example, 300 literals gives 0, 0, 27,
    // because 18 + 255 + 27 = 300.
    if (literals.size() <= 238) {
        out.push_back(static_cast<uint8_t>(17 + literals.size()));
    } else {
        size_t rest = literals.size() - 18;
        out.push_back(0);
        while (rest > 255) {
            out.push_back(0);
            rest -= 255;
        }
        out.push_back(static_cast<uint8_t>(rest));
    }
    out.insert(out.end(), literals.begin(), literals.end());
    // This is the LZO1X end-of-stream marker.
    out.insert(out.end(), {0x11, 0, 0});
    return out;
}

TEST(BtrfsLzo, ALengthThatWouldStraddleASectorStartsAtTheNext) {
    // Sectors of 512 bytes: the segments end at byte 510, so the fourth length starts at
    // 512, past two bytes of padding.
    std::vector<std::vector<uint8_t>> parts = {std::vector<uint8_t>(200, 'a'),
                                               std::vector<uint8_t>(200, 'b'),
                                               std::vector<uint8_t>(82, 'c'),
                                               std::vector<uint8_t>(100, 'd')};
    std::vector<uint8_t> stored(4, 0);
    std::vector<uint8_t> want;
    for (const auto& part : parts) {
        // A 4-byte segment length never crosses a sector boundary. The segment sizes are 204, 208
        // and 86 bytes, each with its own 4-byte length, which brings the total to 510. The fourth
        // length then finds only 2 bytes left, so padding moves it to 512. Its 104-byte segment
        // ends at 620.
        if (512 - stored.size() % 512 < 4) stored.resize(stored.size() + 512 - stored.size() % 512, 0);
        const auto segment = lzoLiterals(part);
        const size_t at = stored.size();
        putLe(stored, at, segment.size(), 4);
        stored.insert(stored.end(), segment.begin(), segment.end());
        want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_EQ(stored.size(), 512u + 4 + 104);
    // The leading word holds the whole stored size, 620 in this case.
    putLe(stored, 0, stored.size(), 4);
    // The 0xEE fill, 50 bytes past the data, shows whether the decoder clears what it does not
    // produce.
    std::vector<uint8_t> out(want.size() + 50, 0xEE);
    auto produced = format::decompressExtent(format::kCompressLzo, stored, out, 512);
    ASSERT_TRUE(produced) << produced.error().message;
    EXPECT_EQ(produced.value(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    EXPECT_EQ(out.back(), 0);  // past the data: zeros

    // A segment longer than the stored bytes, and a total beyond them.
    auto longSegment = stored;
    // The first segment claims 5000 bytes, but only 620 are stored.
    putLe(longSegment, 4, 5000, 4);
    EXPECT_FALSE(format::decompressExtent(format::kCompressLzo, longSegment, out, 512));
    auto longTotal = stored;
    putLe(longTotal, 0, 100000, 4);
    EXPECT_FALSE(format::decompressExtent(format::kCompressLzo, longTotal, out, 512));
    // 9 is not a known compression kind.
    EXPECT_FALSE(format::decompressExtent(9, stored, out, 512));
}

}  // namespace
}  // namespace prendle
