// HFS+ structure decoders on hand-made bytes: one valid structure per decoder, then one
// damaged field per case.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "fs/common/file_time.h"
#include "fs/common/decmpfs.h"
#include "fs/hfsplus/hfs_structures.h"

using namespace prendle;
using namespace prendle::hfs_format;
using namespace prendle::decmpfs;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes value most significant byte first, the order HFS+ uses on disk; offset + 1 must lie
// inside bytes, since operator[] does no bounds check.
void putBe16(Bytes& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value);
}
// Same big-endian order over four bytes: byte i takes bits 31 - 8i down to 24 - 8i, so 4096
// written at offset 40 becomes 00 00 10 00.
void putBe32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
// Least significant byte first, for the decmpfs structures and for journal headers written in
// little-endian order.
void putLe32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds a 512-byte volume header that decodeVolumeHeader accepts: signature and version at 0 and
// 2, block size 4096 at 40, 1000 blocks at 44, and the catalog fork data from 272. The first
// catalog extent starts at block 242 and runs 20 blocks, ending at block 261, inside the 1000.
Bytes validVolumeHeader() {
    Bytes header(512, 0);
    putBe16(header, 0, kSignatureHfsPlus);
    putBe16(header, 2, 4);
    putBe32(header, 40, 4096);
    putBe32(header, 44, 1000);
    putBe32(header, 64, 100);
    putBe32(header, 272 + 12, 20);  // catalog totalBlocks
    putBe32(header, 272 + 16, 242);
    putBe32(header, 272 + 20, 20);
    return header;
}

// One named damage applied to a fresh valid structure. An empty fragment means the decoder must
// succeed, and then kind is never checked; otherwise the error must carry kind and its message
// must contain fragment.
struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    ErrorKind kind;
    const char* fragment;  // empty: the structure is accepted
};

TEST(HfsPlusStructures, VolumeHeaderFieldsAreCheckedBeforeUse) {
    // Each bad value appears in its expected message, so a case passes only when the decoder names
    // that field. 256 is a power of two, which tests the lower bound apart from the power-of-two
    // rule that 3000 breaks.
    const std::vector<Case> cases = {
        {"ValidHeaderIsRead", [](Bytes&) {}, ErrorKind::Corrupt, ""},
        {"HfsxSignatureIsRead", [](Bytes& b) { putBe16(b, 0, kSignatureHfsX); }, ErrorKind::Corrupt,
         ""},
        {"ZeroedHeaderIsRejected", [](Bytes& b) { std::fill(b.begin(), b.end(), 0); },
         ErrorKind::Corrupt, "signature"},
        {"BlockSizeZeroIsRejected", [](Bytes& b) { putBe32(b, 40, 0); }, ErrorKind::Corrupt,
         "block size 0"},
        {"BlockSizeNotPowerOfTwoIsRejected", [](Bytes& b) { putBe32(b, 40, 3000); },
         ErrorKind::Corrupt, "block size 3000"},
        {"BlockSizeBelowASectorIsRejected", [](Bytes& b) { putBe32(b, 40, 256); },
         ErrorKind::Corrupt, "block size 256"},
        {"NoBlocksIsRejected", [](Bytes& b) { putBe32(b, 44, 0); }, ErrorKind::Corrupt, "0 blocks"},
        {"TruncatedHeaderIsRejected", [](Bytes& b) { b.resize(100); }, ErrorKind::Corrupt,
         "need 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one damage from leaking into the next.
        Bytes bytes = validVolumeHeader();
        c.damage(bytes);
        auto header = decodeVolumeHeader(bytes);
        // Success cases also compare fields against what validVolumeHeader wrote, which catches a
        // decoder that reads the wrong offsets.
        if (std::string(c.fragment).empty()) {
            ASSERT_TRUE(header.ok()) << header.error().message;
            EXPECT_EQ(header.value().blockSize, 4096u);
            EXPECT_EQ(header.value().catalogFile.extents[0].startBlock, 242u);
            EXPECT_EQ(header.value().catalogFile.totalBlocks, 20u);
            continue;
        }
        // ASSERT rather than EXPECT, so error() is read only from a failed result.
        ASSERT_FALSE(header.ok());
        EXPECT_EQ(header.error().kind, c.kind);
        EXPECT_NE(header.error().message.find(c.fragment), std::string::npos)
            << header.error().message;
    }
}

// A header node: the 14-byte node descriptor has kind 1 at byte 8 and 3 records at 10, and the
// header record follows at 14. So depth sits at 14, root at 16, node size at 32 and total nodes at
// 36. The buffer holds only 512 bytes though it states 4096-byte nodes.
Bytes validHeaderNode() {
    Bytes node(512, 0);
    node[8] = 1;  // header node
    putBe16(node, 10, 3);
    putBe16(node, 14, 2);     // depth
    putBe32(node, 16, 1);     // root
    putBe16(node, 32, 4096);  // node size
    putBe32(node, 36, 10);    // total nodes
    return node;
}

TEST(HfsPlusStructures, BTreeHeaderNodeSizeAndCountAreBounded) {
    // 0xFF in the kind byte is reported as -1, so the decoder reads that byte as signed. A 30-byte
    // node ends before the node size at 32, which gives "runs past".
    const std::vector<Case> cases = {
        {"ValidHeaderNodeIsRead", [](Bytes&) {}, ErrorKind::Corrupt, ""},
        {"NodeSizeZeroIsRejected", [](Bytes& b) { putBe16(b, 32, 0); }, ErrorKind::Corrupt,
         "node size 0"},
        {"NodeSizeBelow512IsRejected", [](Bytes& b) { putBe16(b, 32, 256); }, ErrorKind::Corrupt,
         "node size 256"},
        {"NodeSizeNotPowerOfTwoIsRejected", [](Bytes& b) { putBe16(b, 32, 5000); },
         ErrorKind::Corrupt, "node size 5000"},
        {"NoNodesIsRejected", [](Bytes& b) { putBe32(b, 36, 0); }, ErrorKind::Corrupt, "0 nodes"},
        {"LeafInPlaceOfHeaderIsRejected", [](Bytes& b) { b[8] = 0xFF; }, ErrorKind::Corrupt,
         "kind -1"},
        {"TruncatedNodeIsRejected", [](Bytes& b) { b.resize(30); }, ErrorKind::Corrupt,
         "runs past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = validHeaderNode();
        c.damage(bytes);
        auto header = decodeBTreeHeader(bytes);
        if (std::string(c.fragment).empty()) {
            ASSERT_TRUE(header.ok()) << header.error().message;
            EXPECT_EQ(header.value().nodeSize, 4096u);
            EXPECT_EQ(header.value().totalNodes, 10u);
            continue;
        }
        ASSERT_FALSE(header.ok());
        EXPECT_EQ(header.error().kind, c.kind);
        EXPECT_NE(header.error().message.find(c.fragment), std::string::npos)
            << header.error().message;
    }
}

// A 512-byte leaf with records at the given offsets and the free space after them.
Bytes leafWithOffsets(const std::vector<uint16_t>& offsets, uint16_t numRecords) {
    Bytes node(512, 0);
    // Kind 0xFF marks a leaf, and byte 9 is its height.
    node[8] = 0xFF;
    node[9] = 1;
    putBe16(node, 10, numRecords);
    // The offset table grows down from the node's end: entry 0 sits at bytes 510-511 and entry 1
    // at 508-509. A table of n entries therefore starts at 512 - 2n.
    for (size_t i = 0; i < offsets.size(); ++i) putBe16(node, 512 - 2 * (i + 1), offsets[i]);
    return node;
}

TEST(HfsPlusStructures, RecordSpansStayInsideTheirNodeAndNeverOverlap) {
    struct SpanCase {
        const char* name;
        std::vector<uint16_t> offsets;  // numRecords + 1 entries (the last is the free space)
        uint16_t numRecords;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
    };
    // In the first case each record ends where the next begins, and the last ends at the
    // free-space offset 400: lengths 106, 180 and 100. Offset 10 lies in the 14-byte descriptor
    // and 508 in a three-entry table starting at 506, so both are dropped. With 300 and 14, each
    // record ends at the nearest offset above it. A free offset of 60000 leaves the one record
    // ending at the two-entry table at 508: 508 - 14 = 494.
    const std::vector<SpanCase> cases = {
        {"RecordsEndWhereTheNextBegins",
         {14, 120, 300, 400},
         3,
         {{14, 106}, {120, 180}, {300, 100}}},
        {"OffsetInsideTheDescriptorIsSkipped", {10, 120, 200}, 2, {{120, 80}}},
        {"OffsetInsideTheTableIsSkipped", {14, 508, 200}, 2, {{14, 186}}},
        {"OutOfOrderOffsetsEndAtTheNearestLaterOne", {300, 14, 400}, 2, {{300, 100}, {14, 286}}},
        {"LastRecordEndsAtTheTableWhenTheFreeOffsetIsWild", {14, 60000}, 1, {{14, 494}}},
        // 0xFFFF records cannot fit: the count is cut to the table that fits in the node.
        {"HugeRecordCountIsCutToTheNode", {14}, 0xFFFF, {}},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes node = leafWithOffsets(c.offsets, c.numRecords);
        const auto spans = recordSpans(node, c.numRecords);
        // The cut count is checked only against bounds. The table must leave the 14-byte
        // descriptor, so at most (512 - 14) / 2 = 249 entries fit, and every span must end inside
        // the node.
        if (c.numRecords == 0xFFFF) {
            EXPECT_LE(spans.size(), (512u - 14u) / 2u);
            for (const RecordSpan& span : spans) EXPECT_LE(span.offset + span.length, 512u);
            continue;
        }
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const RecordSpan& span : spans) got.push_back({span.offset, span.length});
        EXPECT_EQ(got, c.expected);
        // The volume scan's look at record 0 alone agrees wherever record 0 is usable.
        const auto first = firstRecordSpan(node, c.numRecords);
        // firstRecordSpan must yield a span exactly when record 0 starts past the descriptor and
        // the full scan kept it as its first span. Both must then agree, as in the out-of-order
        // case, where record 0 at 300 has length 100 in both.
        if (c.offsets[0] >= 14 && !c.expected.empty() && c.expected[0].first == c.offsets[0]) {
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->offset, c.expected[0].first);
            EXPECT_EQ(first->length, c.expected[0].second);
        } else {
            EXPECT_FALSE(first.has_value());
        }
    }

    // A 32 KiB node with a full table: 8 187 records of two bytes, listed backwards (the
    // last listed ends at the table).
    Bytes full(32768, 0);
    full[8] = 0xFF;
    // (32768 - 14) / 4 - 1 = 8188 - 1 = 8187 records. With the free-space entry the table has 8188
    // entries, 16376 bytes, starting at 16392.
    const uint16_t count = (32768 - 14) / 4 - 1;
    putBe16(full, 10, count);
    // Entry i gets 14 + 2 * (count - i). Record 0 sits highest at 16388, and the last entry, the
    // free-space offset, is 14. Each record then ends where the record listed just before it
    // starts.
    for (uint16_t i = 0; i <= count; ++i)
        putBe16(full, 32768 - 2 * (size_t{i} + 1), static_cast<uint16_t>(14 + 2 * (count - i)));
    const auto spans = recordSpans(full, count);
    ASSERT_EQ(spans.size(), count);
    // Record 0 has no higher offset, so it ends at the table start 16392, four bytes on. The last
    // record, at 16, ends at 18, where the one before it begins.
    EXPECT_EQ(spans.front().offset, 14u + 2 * count);
    EXPECT_EQ(spans.back().offset, 16u);
    EXPECT_EQ(spans.front().length, 4u);
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].length, 2u);
}

// Builds a catalog key: key length at 0, parent ID at 2, name length at 6 and UTF-16 units from 8.
// The key length counts the bytes after its own field, so the valid key of 12 is 6 fixed bytes
// plus three 2-byte units. The loop stops short of total, so a name claiming more units than the
// buffer holds is only partly written.
Bytes catalogKeyBytes(uint16_t keyLength, uint32_t parent, uint16_t nameLength, size_t total) {
    Bytes record(total, 0);
    putBe16(record, 0, keyLength);
    putBe32(record, 2, parent);
    putBe16(record, 6, nameLength);
    for (size_t i = 0; i < nameLength && 8 + 2 * i + 1 < total; ++i)
        putBe16(record, 8 + 2 * i, 'a');
    return record;
}

TEST(HfsPlusStructures, CatalogKeyMustFitItsRecordAndItsName) {
    struct KeyCase {
        const char* name;
        Bytes record;
        const char* fragment;
    };
    // A key length of 4 is under the 6 fixed bytes. 256 units fit exactly in a key of 518 (6 +
    // 512) yet are refused, so the unit limit is checked on its own. 10 units need 26 bytes, but
    // the key says 12.
    const std::vector<KeyCase> cases = {
        {"ValidKeyIsRead", catalogKeyBytes(12, 16, 3, 300), ""},
        {"KeyLongerThanTheRecordIsRefused", catalogKeyBytes(400, 16, 3, 300), "length 400"},
        {"KeyShorterThanItsFixedPartIsRefused", catalogKeyBytes(4, 16, 0, 300), "length 4"},
        {"NameOf256UnitsIsRefused", catalogKeyBytes(518, 16, 256, 600), "256 units"},
        {"NameLongerThanTheKeyIsRefused", catalogKeyBytes(12, 16, 10, 300), "10 units"},
        {"RecordOfFiveBytesIsRefused", Bytes(5, 0), "runs past"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = decodeCatalogKey(c.record);
        if (std::string(c.fragment).empty()) {
            ASSERT_TRUE(key.ok()) << key.error().message;
            EXPECT_EQ(key.value().parentId, 16u);
            EXPECT_EQ(key.value().name.size(), 3u);
            continue;
        }
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().kind, ErrorKind::Corrupt);
        EXPECT_NE(key.error().message.find(c.fragment), std::string::npos) << key.error().message;
    }
}

TEST(HfsPlusStructures, CatalogRecordsNeedTheirWholeFixedPart) {
    // A file record of kFileRecordBytes, which the truncation message below shows is 248: record
    // type at 0, ID 77 at 8, content date at 16, file mode at 42, and the data fork from 88.
    Bytes file(kFileRecordBytes, 0);
    putBe16(file, 0, kFileRecord);
    putBe32(file, 8, 77);
    // 3000000000 is above the largest signed 32-bit value, so a date read as signed would fail
    // this check.
    putBe32(file, 16, 3000000000u);
    putBe16(file, 42, 0100644);
    // The logical size is 64 bits at 88. Its high word stays zero and only its lowest byte, at 95,
    // is set to 200. Total blocks 1 follow at 100, then the first extent's start block 55 and
    // count 1 at 104 and 108.
    putBe32(file, 88 + 4, 0);
    file[88 + 7] = 200;  // logicalSize 200
    putBe32(file, 88 + 12, 1);
    putBe32(file, 88 + 16, 55);
    putBe32(file, 88 + 20, 1);
    auto decoded = decodeCatalogRecord(file);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().id, 77u);
    EXPECT_EQ(decoded.value().contentModDate, 3000000000u);
    EXPECT_EQ(decoded.value().fileMode, 0100644);
    EXPECT_EQ(decoded.value().dataFork.logicalSize, 200u);
    EXPECT_EQ(decoded.value().dataFork.extents[0].startBlock, 55u);

    // One byte short must fail, and the message states both the size found and the size needed.
    Bytes truncated(file.begin(), file.end() - 1);
    auto cut = decodeCatalogRecord(truncated);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().message.find("247 bytes, need 248"), std::string::npos);

    // A thread record is a known type that decodeCatalogRecord does not handle, so it is
    // Unsupported rather than Corrupt. Type 9 is unknown and counts as damage.
    Bytes thread(20, 0);
    putBe16(thread, 0, kFileThreadRecord);
    EXPECT_EQ(decodeCatalogRecord(thread).error().kind, ErrorKind::Unsupported);
    Bytes unknown(300, 0);
    putBe16(unknown, 0, 9);
    EXPECT_EQ(decodeCatalogRecord(unknown).error().kind, ErrorKind::Corrupt);
}

TEST(HfsPlusStructures, ExtentsAndAttributeRecordsAreBounded) {
    // A 76-byte extents record: a 12-byte key (length 10 at 0, fork type at 2, file ID at 4, start
    // block at 8) then eight 8-byte extents. The first extent starts at block 100 and runs 3
    // blocks.
    Bytes extents(76, 0);
    putBe16(extents, 0, 10);
    extents[2] = kResourceFork;
    putBe32(extents, 4, 19);
    putBe32(extents, 8, 8);
    putBe32(extents, 12, 100);
    putBe32(extents, 16, 3);
    auto record = decodeExtentsRecord(extents);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.value().forkType, kResourceFork);
    EXPECT_EQ(record.value().extents[0].blockCount, 3u);
    // A key length other than 10 is refused by value, and 40 bytes cannot hold the 76-byte record.
    putBe16(extents, 0, 12);
    EXPECT_NE(decodeExtentsRecord(extents).error().message.find("key length 12"),
              std::string::npos);
    EXPECT_FALSE(decodeExtentsRecord(Bytes(40, 0)).ok());

    // An inline attribute whose stated size runs past its record.
    Bytes attribute(60, 0);
    // Attribute key: length 14 at 0, file ID at 4, a one-unit name 'x' at 12 and 14. The record
    // starts at 16 with its type, and the data size sits at 16 + 12.
    putBe16(attribute, 0, 14);
    putBe32(attribute, 4, 19);
    putBe16(attribute, 12, 1);
    putBe16(attribute, 14, 'x');
    putBe32(attribute, 16, kAttributeInlineData);
    putBe32(attribute, 16 + 12, 40);
    EXPECT_NE(decodeAttributeRecord(attribute).error().message.find("40 bytes runs past"),
              std::string::npos);
    // Four bytes fit inside the 60-byte buffer, and the inline data holds exactly those four.
    putBe32(attribute, 16 + 12, 4);
    auto inlineRecord = decodeAttributeRecord(attribute);
    ASSERT_TRUE(inlineRecord.ok());
    EXPECT_EQ(inlineRecord.value().inlineData.size(), 4u);
}

TEST(HfsPlusStructures, DatesAndNamesConvert) {
    // Zero maps to zero instead of being shifted. Other values gain 9561628800 seconds and are
    // scaled by 10^7: 2082844800 + 9561628800 = 11644473600, times 10^7 is the second expectation.
    // The top input checks the product still fits in 64 bits, at about 1.39e17.
    EXPECT_EQ(prendle::hfsTimeToFileTime(0), 0u);
    EXPECT_EQ(prendle::hfsTimeToFileTime(2082844800u), 116444736000000000ull);  // 1970-01-01 UTC
    EXPECT_EQ(prendle::hfsTimeToFileTime(0xFFFFFFFFu), (9561628800ull + 0xFFFFFFFFull) * 10000000ull);
    // NUL units come out as '^', so the name stays printable.
    const std::vector<uint16_t> privateFolder = {0, 0, 0, 0, 'H', 'F', 'S', '+'};
    EXPECT_EQ(hfsNameToUtf8(privateFolder), "^^^^HFS+");
    // '/' is turned into ':' so the name cannot split as a path. A decomposed sequence is kept as
    // stored, not normalised.
    EXPECT_EQ(hfsNameToUtf8(std::vector<uint16_t>{'a', '/', 'b'}), "a:b");
    EXPECT_EQ(hfsNameToUtf8(std::vector<uint16_t>{'e', 0x0301}), "e\xCC\x81");  // kept NFD
    // A surrogate pair becomes one four-byte UTF-8 sequence. A high surrogate with no low one
    // becomes the replacement character, and the next unit is still decoded.
    EXPECT_EQ(hfsNameToUtf8(std::vector<uint16_t>{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    // The literal is split so that 'a' is not read as part of the \xBD hex escape.
    EXPECT_EQ(hfsNameToUtf8(std::vector<uint16_t>{0xD83D, 'a'}),
              "\xEF\xBF\xBD"
              "a");
}

// compressBound gives the largest size compress can produce, and compress lowers length to the
// bytes it wrote, so the resize trims the spare room.
Bytes zlibBytes(const Bytes& plain) {
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(length);
    compress(out.data(), &length, plain.data(), static_cast<uLong>(plain.size()));
    out.resize(length);
    return out;
}

TEST(HfsPlusStructures, DecmpfsUnitsAndBlockTablesAreBounded) {
    const Bytes plain(1000, 'q');
    // The stated size equals the input's, and the output must match it byte for byte.
    auto inflated = inflateDecmpfsUnit(zlibBytes(plain), plain.size());
    ASSERT_TRUE(inflated.ok());
    EXPECT_EQ(inflated.value(), plain);
    // A stream longer than the file says is cut at the stated size.
    auto cut = inflateDecmpfsUnit(zlibBytes(plain), 10);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut.value().size(), 10u);
    // A leading 0xFF marks a unit kept without compression; the marker is dropped and the rest
    // returned.
    const Bytes stored = {0xFF, 'a', 'b', 'c'};
    EXPECT_EQ(inflateDecmpfsUnit(stored, 3).value(), (Bytes{'a', 'b', 'c'}));
    // A stream that starts like zlib but does not inflate must be Corrupt, not a short success.
    EXPECT_EQ(inflateDecmpfsUnit(Bytes{0x78, 0x9C, 1, 2, 3}, 100).error().kind, ErrorKind::Corrupt);

    // A little-endian decmpfs header: magic at 0, compression type 4 at 4, and a 64-bit
    // uncompressed size at 8, whose low byte 0x10 gives 16.
    Bytes header(16, 0);
    putLe32(header, 0, kDecmpfsMagic);
    putLe32(header, 4, 4);
    header[8] = 0x10;
    auto decoded = decodeDecmpfsHeader(header);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().uncompressedSize, 16u);
    // Type 4 keeps its data in the resource fork, not inline.
    EXPECT_TRUE(decmpfsUsesResourceFork(decoded.value().compressionType));
    putLe32(header, 0, 0x12345678);
    // A wrong magic, and a 10-byte buffer shorter than the 16-byte header, are both refused.
    EXPECT_FALSE(decodeDecmpfsHeader(header).ok());
    EXPECT_FALSE(decodeDecmpfsHeader(Bytes(10, 0)).ok());
}

// Resource fork tables: a resource map with (offset, length) pairs (zlib) or an array of
// offsets from byte 0 (the newer kinds), each bounded by the fork that can be read.
TEST(HfsPlusStructures, DecmpfsBlockTablesAreBoundedByTheFork) {
    // Resource map: data at 256, then length, count and (offset, length) pairs.
    Bytes fork(400, 0);
    // The data offset is big-endian, unlike the table after it. The count 2 sits at 260, then
    // pairs (offset 20, length 100) and (120, 16) from 264, so entry 1 is at 264 + 8 = 272.
    putBe32(fork, 0, 256);
    putLe32(fork, 260, 2);
    putLe32(fork, 264, 20);
    putLe32(fork, 268, 100);
    putLe32(fork, 272, 120);
    putLe32(fork, 276, 16);
    // The third argument is the fork bytes that can be read and the fourth the file's uncompressed
    // size, as in the TableCase loop below.
    auto table = decodeDecmpfsTable(kDecmpfsZlibResource, fork, fork.size(), 70000);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_FALSE(table.value().offsetArray);
    EXPECT_EQ(table.value().count, 2u);
    EXPECT_EQ(table.value().entriesAt(1), 272u);
    const auto entries = std::span<const uint8_t>(fork).subspan(264, 16);
    // Block offsets count from 260: 260 + 20 = 280 and 260 + 120 = 380. The second block ends at
    // 396, inside the 400-byte fork.
    DecmpfsBlocks blocks = decodeDecmpfsBlocks(table.value(), entries, 0, fork.size(), 0);
    ASSERT_EQ(blocks.blocks.size(), 2u);
    EXPECT_EQ(blocks.blocks[0].forkOffset, 280u);
    EXPECT_EQ(blocks.blocks[1].forkOffset, 380u);
    EXPECT_TRUE(blocks.problem.empty());
    // The second block runs past the fork: the first stays and the problem names the second.
    putLe32(fork, 276, 1000);
    // 380 + 1000 passes 400, so block 1 is dropped and reported while block 0 stays.
    blocks = decodeDecmpfsBlocks(table.value(), entries, 0, fork.size(), 0);
    ASSERT_EQ(blocks.blocks.size(), 1u);
    EXPECT_NE(blocks.problem.find("block 1 "), std::string::npos) << blocks.problem;
    // Blocks never share bytes: one starting inside the block before it ends them, so a
    // table cannot inflate one block again and again.
    putLe32(fork, 272, 70);
    putLe32(fork, 276, 16);
    // Block 1 now starts at 260 + 70 = 330, inside block 0's 280 to 380.
    blocks = decodeDecmpfsBlocks(table.value(), entries, 0, fork.size(), 0);
    ASSERT_EQ(blocks.blocks.size(), 1u);
    EXPECT_NE(blocks.problem.find("starts inside the block before it"), std::string::npos)
        << blocks.problem;
    // ... also across the reads of a long table.
    blocks = decodeDecmpfsBlocks(table.value(), entries.subspan(8), 1, fork.size(), 380);
    EXPECT_TRUE(blocks.blocks.empty());
    // Restores block 1's offset so the table cases start from the valid fork.
    putLe32(fork, 272, 120);

    struct TableCase {
        const char* name;
        std::function<void(Bytes&)> damage;
        uint64_t size;
        uint64_t forkBytes;
        const char* fragment;
    };
    // 0x7FFFFFFF blocks are more than a 5000-byte file can need. 0xFFFFFFF0 lies past the 400
    // bytes read, and two bytes cannot even hold the data offset.
    const std::vector<TableCase> cases = {
        {"MoreBlocksThanTheSizeNeedsAreRefused", [](Bytes& b) { putLe32(b, 260, 0x7FFFFFFF); },
         5000, 400, "blocks for"},
        // 190 million blocks for a file claiming 2^50 bytes: the fork that can be read holds
        // no such table, whatever its logical size says.
        {"TableLargerThanTheReadableForkIsRefused", [](Bytes& b) { putLe32(b, 260, 190000000); },
         uint64_t{1} << 50, 400, "runs past"},
        {"DataOffsetPastTheBytesReadIsRefused", [](Bytes& b) { putBe32(b, 0, 0xFFFFFFF0); }, 5000,
         400, "data offset"},
        {"ForkOfTwoBytesIsRefused", [](Bytes& b) { b.resize(2); }, 5000, 2, "no block table"},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = fork;
        c.damage(bytes);
        auto refused = decodeDecmpfsTable(kDecmpfsZlibResource, bytes, c.forkBytes, c.size);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::Corrupt);
        EXPECT_NE(refused.error().message.find(c.fragment), std::string::npos)
            << refused.error().message;
    }

    // Offset array of a stored fork of 70000 bytes: two blocks, three offsets.
    Bytes array(12 + 70000, 0);
    // Three little-endian offsets from byte 0. The first is 12 because the table itself takes 12
    // bytes, so the two blocks are 65536 and 4464 bytes.
    putLe32(array, 0, 12);
    putLe32(array, 4, 12 + 65536);
    putLe32(array, 8, 12 + 70000);
    table = decodeDecmpfsTable(kDecmpfsStoredResource, array, array.size(), 70000);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_TRUE(table.value().offsetArray);
    EXPECT_EQ(table.value().count, 2u);
    // Two blocks need three offsets: (2 + 1) × 4 = 12 bytes.
    EXPECT_EQ(table.value().entriesBytes(2), 12u);
    blocks = decodeDecmpfsBlocks(table.value(), std::span<const uint8_t>(array).first(12), 0,
                                 array.size(), 0);
    ASSERT_EQ(blocks.blocks.size(), 2u);
    EXPECT_EQ(blocks.blocks[1].forkOffset, 12u + 65536);
    EXPECT_EQ(blocks.blocks[1].length, 70000u - 65536);
    // Offsets that go backwards end the blocks there.
    putLe32(array, 8, 5);
    // The third offset, 5, is below the second, so block 1 would end before it starts, and only
    // block 0 is kept.
    blocks = decodeDecmpfsBlocks(table.value(), std::span<const uint8_t>(array).first(12), 0,
                                 array.size(), 0);
    EXPECT_EQ(blocks.blocks.size(), 1u);
    EXPECT_NE(blocks.problem.find("ends before it starts"), std::string::npos) << blocks.problem;
    // The same fork cut short cannot hold its table.
    EXPECT_FALSE(decodeDecmpfsTable(kDecmpfsStoredResource, array, 8, 70000).ok());

    // A stored unit: as it is, or behind one marker byte; a short one is Corrupt.
    EXPECT_EQ(storedDecmpfsUnit(Bytes{'a', 'b', 'c'}, 3).value(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(storedDecmpfsUnit(Bytes{0xFF, 'a', 'b', 'c'}, 3).value(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(storedDecmpfsUnit(Bytes{'a', 'b'}, 3).error().kind, ErrorKind::Corrupt);
}

// The journal header is written in the byte order of the Mac that wrote it.
TEST(HfsPlusStructures, JournalHeaderIsReadInEitherByteOrder) {
    // Journal info: flags at 0, then a 64-bit offset at 36 and size at 44, each with a zero high
    // word and the value in the low word at +4.
    Bytes info(512, 0);
    putBe32(info, 0, kJournalInVolume);
    putBe32(info, 36 + 4, 0x8000);
    putBe32(info, 44 + 4, 0x100000);
    auto decodedInfo = decodeJournalInfo(info);
    ASSERT_TRUE(decodedInfo.ok());
    EXPECT_EQ(decodedInfo.value().offset, 0x8000u);
    EXPECT_EQ(decodedInfo.value().size, 0x100000u);
    // 40 bytes end before the size field at 44.
    EXPECT_FALSE(decodeJournalInfo(Bytes(40, 0)).ok());

    // Big-endian header: magic and endian mark, then the 64-bit start at 8 and end at 16, with
    // values in the low words at 12 and 20. The little-endian copy puts the same values at 8 and
    // 16, low bytes first.
    Bytes big(512, 0);
    putBe32(big, 0, kJournalMagic);
    putBe32(big, 4, kJournalEndianMark);
    putBe32(big, 8 + 4, 0x200);
    putBe32(big, 16 + 4, 0x1200);
    Bytes little(512, 0);
    putLe32(little, 0, kJournalMagic);
    putLe32(little, 4, kJournalEndianMark);
    putLe32(little, 8, 0x200);
    putLe32(little, 16, 0x1200);
    // Both byte orders must decode to the same start and end.
    for (const Bytes* bytes : {&big, &little}) {
        auto header = decodeJournalHeader(*bytes);
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header.value().start, 0x200u);
        EXPECT_EQ(header.value().end, 0x1200u);
    }
    // A zeroed header has no magic, and the message must name the expected one. Six bytes are too
    // short for any header.
    EXPECT_NE(decodeJournalHeader(Bytes(512, 0)).error().message.find("JNLx"), std::string::npos);
    EXPECT_FALSE(decodeJournalHeader(Bytes(6, 0)).ok());
}

}  // namespace
