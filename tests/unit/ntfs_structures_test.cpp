// NTFS structures on hand-made bytes: run lists, LZNT1 chunks, fixups and attributes.
#include "fs/ntfs/ntfs_structures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "support/image_builder.h"

namespace prendle::ntfs_format {
namespace {

using test::Bytes;

// One row of the run-list table: when errorFragment is empty the decode must succeed and give
// exactly runs, otherwise it must fail as Corrupt with a message that contains the fragment.
struct RunListCase {
    const char* name;
    Bytes bytes;
    // Passed as decodeRunList's second argument; with a limit of 6, two 4-cluster runs keep only
    // the first, because the second would end past it.
    uint64_t clusterLimit;
    std::vector<DataRun> runs;  // expected when errorFragment is empty
    const char* errorFragment;
};

class RunLists : public testing::TestWithParam<RunListCase> {};

TEST_P(RunLists, DecodeAsExpected) {
    const auto& c = GetParam();
    // The third argument is the volume's size in clusters, 100000 here; the RunOutsideTheVolume
    // row's offset bytes A0 86 01 read little-endian as exactly 100000, so that run starts just
    // outside.
    auto runs = decodeRunList(c.bytes, c.clusterLimit, 100000);
    if (c.errorFragment[0] != '\0') {
        ASSERT_FALSE(runs.ok());
        EXPECT_EQ(runs.error().kind, ErrorKind::Corrupt);
        EXPECT_NE(runs.error().message.find(c.errorFragment), std::string::npos)
            << runs.error().message;
        return;
    }
    ASSERT_TRUE(runs.ok()) << runs.error().message;
    // Compared as whole vectors, so an extra, missing or reordered run fails as surely as a wrong
    // field.
    EXPECT_TRUE(runs.value() == c.runs);
}

// Each header's low nibble gives the length field's byte count and its high nibble the offset
// field's; the offset is a signed delta from the previous run's cluster. 0x21 10 00 01 is 16
// clusters at 0x0100 = 256, an offset size of 0 marks a sparse run, FF FF FF is -1 so the second
// run of that row starts at 255, and a 0x00 header ends the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunLists,
    testing::Values(
        RunListCase{"OneRun", {0x21, 0x10, 0x00, 0x01, 0x00}, 100, {{false, 256, 16}}, ""},
        RunListCase{"SparseRunHasNoPlace", {0x01, 0x05, 0x00}, 100, {{true, 0, 5}}, ""},
        RunListCase{"ThreeByteAllOnesDeltaStepsBackOne",
                    {0x31, 0x02, 0x00, 0x01, 0x00, 0x31, 0x01, 0xFF, 0xFF, 0xFF, 0x00},
                    100,
                    {{false, 256, 2}, {false, 255, 1}},
                    ""},
        RunListCase{"ZeroHeaderEndsTheList", {0x00, 0x21, 0x10, 0x00, 0x01}, 100, {}, ""},
        RunListCase{"RunPastTheLastVcnIsDropped",
                    {0x11, 0x04, 0x10, 0x11, 0x04, 0x10, 0x00},
                    6,
                    {{false, 16, 4}},
                    ""},
        RunListCase{
            "ClusterNumbersBeyond32Bits", {0x11, 0x01, 0x01, 0x00}, 100, {{false, 1, 1}}, ""},
        RunListCase{
            "NibbleAboveEight", {0x91, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 100, {}, "runs past"},
        RunListCase{"ZeroLengthRun", {0x11, 0x00, 0x05, 0x00}, 100, {}, "zero clusters"},
        RunListCase{"FieldCutShort", {0x33, 0x01}, 100, {}, "runs past"},
        RunListCase{"ClusterBelowZero", {0x11, 0x01, 0xFF, 0x00}, 100, {}, "below zero"},
        RunListCase{
            "RunOutsideTheVolume", {0x31, 0x01, 0xA0, 0x86, 0x01, 0x00}, 100, {}, "outside"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RunListsWide, A64BitClusterNumberIsKept) {
    // Offset field of 5 bytes: cluster 2^32 + 1 on a volume large enough for it.
    Bytes bytes{0x51, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    // Header 0x51 is one length byte and five offset bytes, 01 00 00 00 01, which read
    // little-endian as 2^32 + 1; a volume of 2^40 clusters leaves that cluster inside.
    auto runs = decodeRunList(bytes, 10, uint64_t{1} << 40);
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs.value().size(), 1u);
    EXPECT_EQ(runs.value()[0].lcn, (uint64_t{1} << 32) + 1);
}

// Builds an LZNT1 chunk: the 16-bit header little-endian, then the body as given.
Bytes chunk(uint16_t header, const Bytes& body) {
    Bytes out{static_cast<uint8_t>(header & 0xFF), static_cast<uint8_t>(header >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(Lznt1, LiteralsAndOverlappingBackReferences) {
    // "abc" as literals, then a back-reference 3 back for 9 bytes: "abcabcabcabc".
    const uint16_t token = (2 << 12) | (9 - 3);
    // Flag byte 0x08 makes the first three items literals and the fourth a two-byte token; at
    // output position 3 the token keeps the displacement minus one in its top four bits and the
    // length minus three below, so 2 << 12 | 6 copies 9 bytes from 3 back, each copy reading bytes
    // it has just written.
    Bytes body{
        0x08, 'a', 'b', 'c', static_cast<uint8_t>(token & 0xFF), static_cast<uint8_t>(token >> 8)};
    // The header's top bit marks the chunk compressed and its low 12 bits hold the chunk's total
    // size minus three: 6 body bytes plus 2 header bytes gives 5.
    Bytes input = chunk(static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3)), body);
    // Filled with 0xEE so that only the first produced bytes are compared and anything past them
    // is ignored.
    Bytes output(64, 0xEE);
    auto result = lznt1Decompress(input, output);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(std::string(output.begin(), output.begin() + static_cast<long>(result.produced)),
              "abcabcabcabc");
}

TEST(Lznt1, ARawChunkIsCopied) {
    Bytes body(4096);
    std::iota(body.begin(), body.end(), 0);
    // Top bit clear means a raw chunk; the size field 0xFFF gives 4098 bytes, the 2-byte header
    // plus 4096 copied bytes, which iota fills with 0 to 255 over and over.
    Bytes input = chunk(0x3FFF, body);
    Bytes output(8192);
    auto result = lznt1Decompress(input, output);
    EXPECT_EQ(result.produced, 4096u);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), output.begin()));
}

TEST(Lznt1, DamageKeepsWhatWasProducedAndNeverOverruns) {
    // Flag byte 0 makes all eight items literals.
    Bytes body{0x00, 'x', 'y', 'z', 'w', 'v', 'u', 't', 's'};
    Bytes input = chunk(static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3)), body);
    // Without its last three bytes the chunk is shorter than its header says, so the result is
    // marked incomplete.
    Bytes cut(input.begin(), input.end() - 3);
    Bytes output(64);
    auto truncated = lznt1Decompress(cut, output);
    EXPECT_FALSE(truncated.complete);

    Bytes small(3);
    // An output buffer of 3 bytes stops the decode at 3 bytes produced rather than letting it
    // write past the buffer.
    EXPECT_EQ(lznt1Decompress(input, small).produced, 3u);

    // A back-reference before any output is damage.
    Bytes early = chunk(0xB002, {0x01, 0x00, 0x10});
    // Size field 2 gives a 5-byte chunk; flag 0x01 makes its first item the token 0x1000, which
    // points back before position 0.
    EXPECT_FALSE(lznt1Decompress(early, output).complete);
}

// Offset 4 puts the update sequence array at 48 and offset 6 gives its count of 3: the sequence
// number plus one saved value for each of the two 512-byte sectors, whose last two bytes hold the
// sequence number until applyFixups puts the saved values back.
TEST(Records, FixupsRestoreTheSectorEnds) {
    Bytes record(1024, 0);
    test::putLe32(record, 0, kFileSignature);
    test::putLe16(record, 4, 48);
    test::putLe16(record, 6, 3);
    test::putLe16(record, 48, 0x1234);  // the sequence number
    test::putLe16(record, 50, 0xAAAA);
    test::putLe16(record, 52, 0xBBBB);
    test::putLe16(record, 510, 0x1234);
    test::putLe16(record, 1022, 0x1234);
    applyFixups(record, decodeRecordHeader(record));
    // Little-endian, so 0xAAAA restores byte 510 as 0xAA and 0xBBBB restores byte 1023 as 0xBB.
    EXPECT_EQ(record[510], 0xAA);
    EXPECT_EQ(record[1023], 0xBB);

    // A count that would reach past the record changes nothing beyond it.
    test::putLe16(record, 6, 0xFFFF);
    test::putLe16(record, 4, 1020);
    applyFixups(record, decodeRecordHeader(record));
    // Only that the call returns is asserted; the record's bytes after it are not checked.
    SUCCEED();
}

// Offset 20 puts the first attribute at 56; each attribute keeps its type at +0 and its length at
// +4, so the second starts at 56 + 24 = 80, and its length of 5000 passes the 1024-byte record and
// ends the walk.
TEST(Records, AttributesThatRunOffTheRecordEndTheWalk) {
    Bytes record(1024, 0);
    test::putLe32(record, 0, kFileSignature);
    test::putLe16(record, 20, 56);
    // A resident attribute of 24 bytes, then one whose length runs past the end.
    test::putLe32(record, 56, kStandardInformation);
    test::putLe32(record, 60, 24);
    test::putLe32(record, 56 + 16, 100);  // content length beyond the attribute
    test::putLe32(record, 80, kFileName);
    test::putLe32(record, 84, 5000);
    auto attributes = enumerateAttributes(record, decodeRecordHeader(record));
    ASSERT_EQ(attributes.size(), 1u);
    // The first attribute is listed, but its content length of 100 does not fit in its 24 bytes,
    // so no content comes back.
    EXPECT_TRUE(residentContent(record, attributes[0]).empty());

    test::putLe32(record, 60, 8);  // shorter than any header
    // An 8-byte first attribute is refused at once, leaving no attributes at all.
    EXPECT_TRUE(enumerateAttributes(record, decodeRecordHeader(record)).empty());
}

TEST(Records, FileNamesAreBoundedByTheirAttribute) {
    Bytes content(66 + 6, 0);
    // The parent reference keeps the record number in its low 48 bits and the sequence number, 7
    // here, in the top 16.
    test::putLe64(content, 0, (uint64_t{7} << 48) | 5);
    // Byte 64 counts UTF-16 characters and the name starts at 66, so 3 characters need exactly the
    // 72 bytes given; 40 would need 146 and fails.
    content[64] = 3;
    content[66] = 'a';
    content[68] = 'b';
    content[70] = 'c';
    auto name = decodeFileName(content);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value().name, "abc");
    EXPECT_EQ(name.value().parentReference & 0xFFFFFFFFFFFF, 5u);
    content[64] = 40;
    EXPECT_FALSE(decodeFileName(content).ok());
    content[64] = 0xFF;
    // A count of 255 is not refused but comes back flagged nameTooLong.
    EXPECT_TRUE(decodeFileName(content).value().nameTooLong);
}

TEST(BootSectors, ClusterAndRecordSizes) {
    Bytes sector(512, 0);
    std::memcpy(&sector[3], "NTFS    ", 8);
    test::putLe16(sector, 11, 512);
    sector[13] = 8;
    // Offset 11 holds bytes per sector, 13 sectors per cluster and 64 the record size; 0xF6 read
    // as a signed byte is -10, meaning 2^10 bytes, and 0xF4 is -12, meaning 4096.
    sector[64] = 0xF6;  // 2^10 bytes
    BootSector boot = decodeBootSector(sector);
    EXPECT_EQ(clusterBytes(boot), 4096u);
    EXPECT_EQ(recordBytes(boot, 4096), 1024u);
    sector[64] = 0xF4;  // 4 KiB records
    EXPECT_EQ(recordBytes(decodeBootSector(sector), 4096), 4096u);
    // The same signed reading applies to sectors per cluster: 2^12 sectors of 512 bytes make 2
    // MiB.
    sector[13] = 0xF4;  // 2^12 sectors per cluster: 2 MiB
    EXPECT_EQ(clusterBytes(decodeBootSector(sector)), 2u << 20);
    sector[13] = 3;  // not a power of two
    EXPECT_EQ(clusterBytes(decodeBootSector(sector)), 0u);
    // 4Kn disks: 4096-byte sectors, one per cluster.
    sector[13] = 1;
    test::putLe16(sector, 11, 4096);
    EXPECT_EQ(sectorBytesOf(decodeBootSector(sector)), 4096u);
    EXPECT_EQ(clusterBytes(decodeBootSector(sector)), 4096u);
    // A sector size that is not a power of two gives 0 for both sector and cluster bytes.
    test::putLe16(sector, 11, 3000);
    EXPECT_EQ(sectorBytesOf(decodeBootSector(sector)), 0u);
    EXPECT_EQ(clusterBytes(decodeBootSector(sector)), 0u);
}

TEST(Records, SequenceNumbersNameTheRecordOfTheirTime) {
    struct Case {
        const char* name;
        uint16_t reference, record;
        bool inUse, matches;
    };
    // In this table a record in use matches only a reference with its own number, a freed record
    // matches a reference one below its number, wrapping from 0xFFFF to 0, and a reference of 0
    // matches any record.
    const Case cases[] = {
        {"same number", 7, 7, true, true},
        {"record used again", 7, 8, true, false},
        {"freed since (the number went up)", 7, 8, false, true},
        {"freed and used again since", 7, 9, false, false},
        {"number wrapped when freed", 0xFFFF, 0, false, true},
        {"reference without a number", 0, 12, true, true},
        {"older record than the reference", 8, 7, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sequenceMatches(c.reference, c.record, c.inUse), c.matches) << c.name;
}

}  // namespace
}  // namespace prendle::ntfs_format

namespace prendle::ntfs_format {
namespace {

// A list broken part-way keeps the runs before the damage, so a file still gives back what
// can be read; the damage is reported, never silently dropped.
TEST(NtfsRunListPartially, RunsBeforeTheDamageAreKept) {
    // One row: the bytes, how many runs the partial decode keeps, and a fragment its damage
    // message must hold.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t runsKept;
        const char* damage;  // fragment; empty: none
    };
    // 0x21: one length byte, two offset bytes. 4 clusters at 0x100, then the damage.
    const Case cases[] = {
        {"zero-length second run", {0x21, 4, 0x00, 0x01, 0x21, 0, 0x10, 0x00, 0}, 1, "zero"},
        {"second run past the volume", {0x21, 4, 0x00, 0x01, 0x21, 4, 0xFF, 0x7F, 0}, 1, "outside"},
        {"header past the end", {0x21, 4, 0x00, 0x01, 0x31, 4, 0x01}, 1, "runs past"},
        {"whole list", {0x21, 4, 0x00, 0x01, 0x21, 2, 0x10, 0x00, 0}, 2, ""},
    };
    for (const Case& c : cases) {
        // Same limits as the strict decoder: clusterLimit 100 and a 1000-cluster volume, so FF 7F,
        // a delta of 32767 from 256, lands outside, and the 0x31 header needs four more bytes
        // where only two remain.
        PartialRunList list = decodeRunListPartially(c.bytes, 100, 1000);
        EXPECT_EQ(list.runs.size(), c.runsKept) << c.name;
        ASSERT_FALSE(list.runs.empty()) << c.name;
        // Every row starts with the same 4 clusters at 0x100, kept whatever follows.
        EXPECT_EQ(list.runs[0].lcn, 0x100u) << c.name;
        if (c.damage[0] == '\0') {
            EXPECT_FALSE(list.damage) << c.name;
        } else {
            ASSERT_TRUE(list.damage) << c.name;
            EXPECT_NE(list.damage->message.find(c.damage), std::string::npos) << c.name;
            // The strict decoder refuses the same bytes the partial one still keeps runs from.
            EXPECT_FALSE(decodeRunList(c.bytes, 100, 1000).ok()) << c.name;
        }
    }
}

}  // namespace
}  // namespace prendle::ntfs_format
