// EWF images made by ewfacquire (tests/fixtures/containers/evidence), read against
// ewfexport's sums, and copies damaged the ways evidence files are met damaged.
#include "disk/file_read_seek_ewf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/byte_reader.h"
#include "common/file_handle.h"
#include "disk/byte_source.h"
#include "disk/image_kind.h"
#include "support/evidence_fixtures.h"
#include "volumes/volume_systems.h"

namespace prendle {
namespace {

using test::TempFolder;

// Flips one byte of a file in place.
void flip(const std::string& path, uint64_t offset, uint8_t mask = 0x5A) {
    // Reads the whole file, XORs the byte at offset with the mask and writes everything back; at()
    // throws on an offset past the end, so a bad offset fails the test instead of writing out of
    // range.
    auto bytes = test::readWholeFile(path);
    bytes.at(offset) ^= mask;
    test::writeWholeFile(path, bytes);
}

// Where a section of the given type starts in a segment file (its descriptor).
uint64_t sectionAt(const std::string& path, const std::string& type) {
    auto bytes = test::readWholeFile(path);
    // Descriptors chain from offset 13, just past the file header. Each is 76 bytes, with a
    // NUL-padded 16-byte type name first and a 64-bit little-endian next-section offset at 16.
    // Zero is returned when nothing matches, and no descriptor can start there.
    uint64_t at = 13;
    // At most 100 descriptors are walked, and a next offset that does not move forward ends the
    // walk, so a looping or backward chain cannot hang the test.
    for (int guard = 0; guard < 100 && at + 76 <= bytes.size(); ++guard) {
        std::string name(reinterpret_cast<const char*>(bytes.data() + at), 16);
        name = name.substr(0, name.find('\0'));
        if (name == type) return at;
        // The next offset is rebuilt from two 32-bit halves: the low word at 16 and the high word
        // at 20.
        const uint64_t next = le32At(bytes, at + 16) | (uint64_t{le32At(bytes, at + 20)} << 32);
        if (next <= at) break;
        at = next;
    }
    return 0;
}

// Numbers 1 to 99 give two digits. From 100 the last two characters become letters counting from
// AA, carrying into the letter before them. For example, 100 gives EAA, 125 EAZ and 126 EBA. 775
// gives EZZ, and 776 gives FAA, because 776 − 100 = 676 = 26 × 26 carries once into the first
// letter.
TEST(EwfSegmentNames, FollowTheNumberingPastNinetyNine) {
    struct Case {
        const char* first;
        uint32_t number;
        const char* expected;
    };
    const Case cases[] = {
        {"/e/disk.E01", 1, "/e/disk.E01"},   {"/e/disk.E01", 2, "/e/disk.E02"},
        {"/e/disk.E01", 99, "/e/disk.E99"},  {"/e/disk.E01", 100, "/e/disk.EAA"},
        {"/e/disk.E01", 125, "/e/disk.EAZ"}, {"/e/disk.E01", 126, "/e/disk.EBA"},
        {"/e/disk.E01", 775, "/e/disk.EZZ"}, {"/e/disk.E01", 776, "/e/disk.FAA"},
        {"/e/disk.e01", 100, "/e/disk.eaa"}, {"/e/disk.s01", 3, "/e/disk.s03"},
        {"/e/disk.E05", 1, "/e/disk.E01"},   {"/e/disk.E01", 99 + 22 * 676 + 1, ""},
        {"/e/disk", 2, ""},
    };
    // The case of the first name is kept, so e01 gives eaa. The number replaces whatever number
    // the given name had, so E05 with 1 gives E01. The empty results come from a number one past
    // the last letter combination (99 + 22 × 676) and from a name with no extension.
    for (const auto& c : cases)
        EXPECT_EQ(ewfSegmentName(c.first, c.number), c.expected) << c.first << " " << c.number;
}

TEST(EwfHeader, MainCategoryValuesAreFoundByTheirIdentifiers) {
    // The first line counts categories. Each category then gives its name, a tab-separated line of
    // identifiers and a matching line of values. Lookup is by identifier, not column position, so
    // c, e, av and m are found wherever they sit.
    const auto values = parseEwfHeaderText(
        "3\nmain\na\tc\tn\te\tt\tmd\tsn\tav\tov\tm\tu\tp\tdc\ndesc\tc1\tev1\texam\tnotes\t\t\t"
        "20140813\tLinux\t1797179875\t1797179875\t0\t\n\nsrce\n0\t1\np\tn\n");
    EXPECT_EQ(values.at("c"), "c1");
    EXPECT_EQ(values.at("e"), "exam");
    EXPECT_EQ(values.at("av"), "20140813");
    EXPECT_EQ(values.at("m"), "1797179875");
    // An older header with CRLF line ends and only two columns still parses. Text without the
    // category structure gives an empty map.
    const auto old = parseEwfHeaderText("1\r\nmain\r\nc\tn\r\ncase 7\tE-1\r\n\r\n");
    EXPECT_EQ(old.at("c"), "case 7");
    EXPECT_EQ(old.at("n"), "E-1");
    EXPECT_TRUE(parseEwfHeaderText("garbage\tonly").empty());
}

// Every EWF fixture reads byte for byte as ewfexport wrote it, in whatever pieces it is read.
TEST(FileReadSeekEwf, FixturesReadAsEwfexportWritesThem) {
    TempFolder folder;
    const auto manifest = test::evidenceManifest();
    int checked = 0;
    // Each packed ewf- fixture is unpacked under its file name minus the last three characters,
    // and those names must match the ones the manifest lists.
    for (const auto& entry : std::filesystem::directory_iterator(
             std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/containers/evidence")) {
        const std::string packed = entry.path().filename().string();
        if (packed.rfind("ewf-", 0) == 0) test::unpackEvidence(folder, packed.substr(0, packed.size() - 3));
    }
    // Only the manifest's ewf- entries are checked. Each must open through openImage as a
    // FileReadSeekEwf, report the manifest's sector count and hash to its SHA-256.
    for (const auto& [name, sum] : manifest) {
        if (name.rfind("ewf-", 0) != 0) continue;
        auto opened = openImage(folder.path() + "/" + name);
        ASSERT_TRUE(opened.ok()) << name << ": " << opened.error().message;
        EXPECT_EQ(dynamic_cast<FileReadSeekEwf*>(opened.value().get()) != nullptr, true) << name;
        EXPECT_EQ(opened.value()->totalSectors(), sum.sectors) << name;
        // Odd piece sizes cut chunks at both ends of a read.
        const auto bytes = test::readWholeDisk(*opened.value(), name == "ewf-damaged.E01" ? 1 << 20 : 77777);
        EXPECT_EQ(test::sha256Of(bytes), sum.sha256) << name;
        ++checked;
    }
    // At least twelve images must have been checked, so a fixture folder or manifest that lost
    // entries fails here instead of passing on fewer.
    EXPECT_GE(checked, 12);
}

TEST(FileReadSeekEwf, ShowsTheAcquisitionFactsAndStoredHashes) {
    TempFolder folder;
    const std::string path = test::unpackEvidence(folder, "ewf-best-256.E01");
    FileReadSeekEwf reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    // The fixture was made with chunks of 256 sectors of 512 bytes. The stored MD5 and SHA-1 come
    // back as hex text of 32 and 40 characters.
    EXPECT_EQ(reader.chunkBytes(), 256u * 512);
    EXPECT_EQ(reader.storedMd5().size(), 32u);
    EXPECT_EQ(reader.storedSha1().size(), 40u);
    const auto info = reader.info();
    auto detail = [&](const std::string& key) {
        for (const auto& [k, v] : info.details)
            if (k == key) return v;
        return std::string("<none>");
    };
    EXPECT_EQ(detail("case number"), "case 31");
    EXPECT_EQ(detail("examiner"), "prendle tests");
    EXPECT_EQ(detail("evidence number"), "E-ewf-best-256");
    EXPECT_EQ(detail("compression"), "best");
    // The MD5 listed among the details must be the same text storedMd5 returns.
    EXPECT_EQ(detail("MD5 stored"), reader.storedMd5());
}

// The volume section's bytes per sector is the disk's sector, so a 4Kn disk's partition
// tables are read in 4096-byte units.
TEST(FileReadSeekEwf, TellsTheSectorSizeItsVolumeSectionGives) {
    TempFolder folder;
    FileReadSeekEwf fourK, plain;
    ASSERT_TRUE(fourK.open(test::unpackEvidence(folder, "ewf-4kn.E01"))) << fourK.lastError();
    ASSERT_TRUE(plain.open(test::unpackEvidence(folder, "ewf-encase6.E01")));
    EXPECT_EQ(fourK.logicalSectorBytes(), 4096u);
    EXPECT_EQ(plain.logicalSectorBytes(), 512u);
    // The source built over the borrowed reader must also report 4096-byte sectors, since
    // findVolumes reads partition tables in the source's sector units.
    const SourcePtr disk = std::make_shared<const ContainerSource>(borrowReader(fourK));
    EXPECT_EQ(disk->sectorBytes(), 4096u);
    VolumeSystemOptions options;
    options.gptEnabled = true;
    Progress quiet;
    auto found = findVolumes(disk, options, quiet);
    ASSERT_TRUE(found.ok()) << found.error().message;
    const auto& rows = found.value().rows;
    ASSERT_EQ(rows.size(), 3u);
    // Expected starts are written as counts of 4096-byte sectors times eight: 256 × 8 = 2048 and
    // 2816 × 8 = 22528. The first volume spans 1024 sectors of 4096 bytes, which is 4 MiB.
    EXPECT_EQ(rows[0].startSector, 256u * 8u);
    EXPECT_EQ(rows[0].source->size(), 1024u * 4096u);
    EXPECT_EQ(rows[0].source->sectorBytes(), 4096u);
    EXPECT_EQ(rows[1].fsName, "FAT32");
    EXPECT_EQ(rows[2].startSector, 2816u * 8u);
}

TEST(FileReadSeekEwf, DecodesTheSameOnOneThreadAndOnMany) {
    TempFolder folder;
    const std::string path = test::unpackEvidence(folder, "ewf-encase6.E01");
    FileReadSeekEwf one, many;
    ASSERT_TRUE(one.open(path));
    ASSERT_TRUE(many.open(path));
    // Both readers open the same file, one decoding on one thread and one on four, and they are
    // read in 1 MiB and 3 MiB pieces. The bytes must match however chunks are split among threads
    // and reads.
    one.setDecodeThreads(1);
    many.setDecodeThreads(4);
    EXPECT_EQ(test::readWholeDisk(one, 1 << 20), test::readWholeDisk(many, 3 << 20));
}

TEST(FileReadSeekEwf, ABadChunkReadsAsZerosWithAWarningNamingItsSectors) {
    TempFolder folder;
    const std::string good = test::unpackEvidence(folder, "ewf-encase6.E01");
    FileReadSeekEwf reference;
    ASSERT_TRUE(reference.open(good));
    // The undamaged fixture, read through a separate reader, supplies the bytes each good chunk of
    // the damaged copy is compared with.
    const auto expected = test::readWholeDisk(reference);
    // The fixture's damaged copy has one byte of its first chunks flipped.
    const std::string damaged = test::unpackEvidence(folder, "ewf-damaged.E01");
    FileReadSeekEwf reader;
    ASSERT_TRUE(reader.open(damaged)) << reader.lastError();
    const auto bytes = test::readWholeDisk(reader);
    ASSERT_EQ(bytes.size(), expected.size());
    const auto bad = reader.badChunks();
    // Exactly one chunk must be reported bad; its index picks the chunk below that must be all
    // zeros.
    ASSERT_EQ(bad.size(), 1u);
    const uint64_t chunk = reader.chunkBytes();
    for (uint64_t c = 0; c * chunk < bytes.size(); ++c) {
        const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(c * chunk);
        // The last chunk may be short, so its length is clipped to the bytes that remain.
        const auto length = static_cast<std::ptrdiff_t>(std::min<uint64_t>(chunk, bytes.size() - c * chunk));
        if (c == bad[0]) {
            EXPECT_TRUE(std::all_of(start, start + length, [](uint8_t b) { return b == 0; }));
        } else {
            EXPECT_TRUE(std::equal(start, start + length,
                                   expected.begin() + static_cast<std::ptrdiff_t>(c * chunk)))
                << "chunk " << c;
        }
    }
    const auto warnings = reader.readWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Chunks here hold 64 sectors, so chunk c covers sectors 64c to 64c + 63. For a bad chunk 2,
    // the warning must contain "sectors 128-191".
    const std::string sectors = "sectors " + std::to_string(bad[0] * 64) + "-" +
                                std::to_string(bad[0] * 64 + 63);
    EXPECT_NE(warnings[0].find(sectors), std::string::npos) << warnings[0];
}

TEST(FileReadSeekEwf, ADamagedTableIsReadFromItsCopyInTable2) {
    TempFolder folder;
    const std::string path = test::unpackEvidence(folder, "ewf-encase5.E01");
    FileReadSeekEwf reference;
    ASSERT_TRUE(reference.open(path));
    const auto expected = test::readWholeDisk(reference);
    // The 76-byte descriptor is followed by a 24-byte table header and then four-byte entries,
    // which is where the +76, +24 and +8 come from.
    const uint64_t table = sectionAt(path, "table");
    ASSERT_NE(table, 0u);
    flip(path, table + 76 + 24 + 8);  // the third entry's offset
    FileReadSeekEwf reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    // Despite the flipped entry, the disk reads identically with no bad chunks, so the entry must
    // have come from its copy. The first open warning says that copy was in table2.
    EXPECT_EQ(test::readWholeDisk(reader), expected);
    EXPECT_TRUE(reader.badChunks().empty());
    ASSERT_FALSE(reader.openWarnings().empty());
    EXPECT_NE(reader.openWarnings()[0].find("table2"), std::string::npos)
        << reader.openWarnings()[0];
}

TEST(FileReadSeekEwf, AMissingSegmentIsNamed) {
    TempFolder folder;
    // Segments E01 to E09 are unpacked except E03, leaving a gap inside the set.
    for (int n = 1; n <= 9; ++n) {
        char name[40];
        std::snprintf(name, sizeof name, "ewf-segments-none.E%02d", n);
        if (n != 3) test::unpackEvidence(folder, name);
    }
    FileReadSeekEwf reader;
    EXPECT_FALSE(reader.open(folder.path() + "/ewf-segments-none.E01"));
    // The technical error names the missing file in full, while the user message only has to
    // mention its extension.
    EXPECT_NE(reader.lastError().find("ewf-segments-none.E03 is missing"), std::string::npos)
        << reader.lastError();
    EXPECT_NE(reader.userMessage().find("E03"), std::string::npos);
    // Opened from a later segment, the set is read from its first.
    FileReadSeekEwf fromLater;
    // Opening from E05 still reports E03, which it can only reach by walking the set from E01.
    EXPECT_FALSE(fromLater.open(folder.path() + "/ewf-segments-none.E05"));
    EXPECT_NE(fromLater.lastError().find("E03 is missing"), std::string::npos);
}

TEST(FileReadSeekEwf, ACutOffSegmentOpensWithAWarningAndItsLostChunksReadAsZeros) {
    TempFolder folder;
    const std::string path = test::unpackEvidence(folder, "ewf-encase6.E01");
    auto bytes = test::readWholeFile(path);
    // Only the first half of the single segment is kept, losing part of its chunks and the
    // sections after them. Open must still succeed, with a "cut off" warning.
    bytes.resize(bytes.size() / 2);
    test::writeWholeFile(path, bytes);
    FileReadSeekEwf reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    ASSERT_FALSE(reader.openWarnings().empty());
    EXPECT_NE(reader.openWarnings()[0].find("cut off"), std::string::npos);
    const auto disk = test::readWholeDisk(reader);
    // The disk keeps its full 4 MiB from the header; reading it yields zeros where chunks were
    // lost and produces read warnings.
    EXPECT_EQ(disk.size(), 4u << 20);
    EXPECT_FALSE(reader.readWarnings().empty());
}

TEST(FileReadSeekEwf, HostileHeadersEndInClearErrors) {
    struct Case {
        const char* name;
        uint64_t (*where)(const std::string&);
        uint64_t offset;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Each case writes its bytes at where(path) + offset. Zeroing the volume descriptor's next
    // offset points it back to 0, before itself. The signature's first byte becomes X. Byte 9 of
    // the file header claims segment 2 for the first file.
    const Case cases[] = {
        {"a descriptor pointing back",
         [](const std::string& p) { return sectionAt(p, "volume"); }, 16,
         {0, 0, 0, 0, 0, 0, 0, 0}, "damaged descriptor"},
        {"no signature", [](const std::string&) { return uint64_t{0}; }, 0, {'X'}, "signature"},
        {"a second segment number", [](const std::string&) { return uint64_t{0}; }, 9, {2},
         "segment"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string path = test::unpackEvidence(folder, "ewf-encase6.E01");
        auto bytes = test::readWholeFile(path);
        const uint64_t at = c.where(path) + c.offset;
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        test::writeWholeFile(path, bytes);
        FileReadSeekEwf reader;
        const bool opened = reader.open(path);
        std::string said = reader.lastError();
        // Some damage may be reported as an open warning instead of a failure, so the error and
        // all warnings are searched together.
        for (const auto& w : reader.openWarnings()) said += " | " + w;
        EXPECT_NE(said.find(c.message), std::string::npos) << c.name << ": " << said;
        // When the damaged file still opens, reading the whole disk must also complete.
        if (opened) (void)test::readWholeDisk(reader);
    }
}

TEST(FileReadSeekEwf, Ex01AndLogicalEvidenceAreRefusedByName) {
    // Eight-byte signatures of the EWF2 format and of logical evidence are written at the start of
    // a 4 KiB zero-filled file.
    for (const auto& [head, message] : {std::pair<std::string, std::string>{
                                            std::string("EVF2\r\n\x81\0", 8), "EWF2"},
                                        {std::string("LVF\x09\r\n\xff\0", 8), "logical"}}) {
        test::Bytes bytes(4096, 0);
        std::copy(head.begin(), head.end(), bytes.begin());
        test::TempFile file(bytes, ".E01");
        // Detection still classes both files as EWF; it is open that refuses them, with an error
        // naming which format each one is.
        EXPECT_EQ(detectImageKind(file.path()).value(), ImageKind::Ewf);
        FileReadSeekEwf reader;
        EXPECT_FALSE(reader.open(file.path()));
        EXPECT_NE(reader.lastError().find(message), std::string::npos) << reader.lastError();
    }
}

}  // namespace
}  // namespace prendle
