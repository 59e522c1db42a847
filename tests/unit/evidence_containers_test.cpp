// Split raw, Parallels, UDIF and ESX snapshot-extent fixtures (tests/fixtures/containers/
// evidence) read against their oracles' sums, and the damage each can carry named clearly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "disk/file_read_seek_parallels.h"
#include "disk/file_read_seek_split.h"
#include "disk/file_read_seek_udif.h"
#include "disk/file_read_seek_vmdk.h"
#include "disk/image_kind.h"
#include "support/evidence_fixtures.h"

namespace prendle {
namespace {

using test::TempFolder;

// PRENDLE_SOURCE_DIR comes from the build, so the fixtures are found wherever the test runs from.
const std::string kEvidence = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/containers/evidence";

// Unpacks every fixture whose name starts with `prefix` (bundles are tar archives).
void unpackAll(const TempFolder& folder, const std::string& prefix) {
    // Every fixture name is checked against prefix; names ending in .tar.xz go through the system
    // tar, other .xz files through unpackEvidence with the suffix removed, and the rest are
    // skipped.
    for (const auto& entry : std::filesystem::directory_iterator(kEvidence)) {
        const std::string packed = entry.path().filename().string();
        if (packed.rfind(prefix, 0) != 0) continue;
        if (packed.size() > 7 && packed.compare(packed.size() - 7, 7, ".tar.xz") == 0) {
            const std::string command =
                "tar -xJf '" + entry.path().string() + "' -C '" + folder.path() + "'";
            // An ASSERT in this void helper only returns from it; the calling test keeps running,
            // and its own checks then fail on the missing files.
            ASSERT_EQ(std::system(command.c_str()), 0);
        } else if (packed.size() > 3 && packed.compare(packed.size() - 3, 3, ".xz") == 0) {
            test::unpackEvidence(folder, packed.substr(0, packed.size() - 3));
        }
    }
}

TEST(EvidenceContainers, FixturesReadAsTheirOracles) {
    struct Kind {
        const char* prefix;
        ImageKind kind;
    };
    const Kind kinds[] = {{"split-", ImageKind::Split},
                          {"parallels-", ImageKind::Parallels},
                          {"udif-", ImageKind::Udif},
                          {"vmdk-", ImageKind::Vmdk}};
    // Each kind gets a fresh folder with only its own fixtures unpacked, then every manifest entry
    // with the same prefix must be detected as that kind, open, and give the manifest's sector
    // count and SHA-256 with no warnings.
    const auto manifest = test::evidenceManifest();
    for (const auto& k : kinds) {
        TempFolder folder;
        unpackAll(folder, k.prefix);
        int checked = 0;
        for (const auto& [name, sum] : manifest) {
            if (name.rfind(k.prefix, 0) != 0) continue;
            const std::string path = folder.path() + "/" + name;
            auto kind = detectImageKind(path);
            ASSERT_TRUE(kind.ok()) << name;
            EXPECT_EQ(kind.value(), k.kind) << name;
            auto opened = openImage(path);
            ASSERT_TRUE(opened.ok()) << name << ": " << opened.error().message;
            EXPECT_EQ(opened.value()->totalSectors(), sum.sectors) << name;
            EXPECT_EQ(test::sha256Of(test::readWholeDisk(*opened.value(), 300001)), sum.sha256)
                << name;
            EXPECT_TRUE(opened.value()->readWarnings().empty()) << name;
            ++checked;
        }
        // At least two fixtures per kind, so an empty or mistyped prefix cannot pass by checking
        // nothing.
        EXPECT_GE(checked, 2) << k.prefix;
    }
}

TEST(SplitImage, PiecesAreNamedInTheirSeries) {
    // Numeric extensions count up with a carry, 009 to 010, and 999 has no successor, giving an
    // empty name.
    EXPECT_EQ(splitPieceName("/d/disk.001", 1), "/d/disk.002");
    EXPECT_EQ(splitPieceName("/d/disk.009", 1), "/d/disk.010");
    EXPECT_EQ(splitPieceName("/d/disk.999", 1), "");
    EXPECT_EQ(splitPieceName("/d/disk.aa", 1), "/d/disk.ab");
    // Letter extensions carry the same way, az to ba, keep their case, and end at zz.
    EXPECT_EQ(splitPieceName("/d/disk.az", 1), "/d/disk.ba");
    EXPECT_EQ(splitPieceName("/d/disk.AZ", 1), "/d/disk.BA");
    EXPECT_EQ(splitPieceName("/d/disk.zz", 1), "");
    // A dot in a folder name is no extension, so disk here has no series.
    EXPECT_EQ(splitPieceName("/d.1/disk", 1), "");
    // The first piece is named from the pattern alone; /nowhere does not exist.
    EXPECT_EQ(splitFirstPiece("/nowhere/disk.005"), "/nowhere/disk.001");
    EXPECT_EQ(splitFirstPiece("/nowhere/disk.ac"), "/nowhere/disk.aa");
}

TEST(SplitImage, IsChosenByNameOnlyWhenASecondPieceIsBeside) {
    TempFolder folder;
    test::writeWholeFile(folder.path() + "/alone.001", test::Bytes(4096, 1));
    // A .001 with no .002 beside it is a plain image.
    EXPECT_EQ(detectImageKind(folder.path() + "/alone.001").value(), ImageKind::Flat);
    // Three letters are a series only from its first piece: disk.img is no piece of disk.aaa.
    test::writeWholeFile(folder.path() + "/disk.img", test::Bytes(4096, 1));
    test::writeWholeFile(folder.path() + "/disk.imh", test::Bytes(4096, 1));
    EXPECT_EQ(detectImageKind(folder.path() + "/disk.img").value(), ImageKind::Flat);
    test::writeWholeFile(folder.path() + "/pair.001", test::Bytes(4096, 1));
    test::writeWholeFile(folder.path() + "/pair.002", test::Bytes(512, 2));
    // Either piece of a real pair is detected as split.
    EXPECT_EQ(detectImageKind(folder.path() + "/pair.001").value(), ImageKind::Split);
    EXPECT_EQ(detectImageKind(folder.path() + "/pair.002").value(), ImageKind::Split);
    FileReadSeekSplit reader;
    ASSERT_TRUE(reader.open(folder.path() + "/pair.002"));  // read from its first piece
    // 4096 + 512 = 4608 bytes are mapped, even though the piece opened was the second.
    EXPECT_EQ(reader.mappedBytes(), 4608u);
    std::vector<uint8_t> across(1024);
    // Bytes 3584..4608 straddle the join: the first 512 come from pair.001 with value 1 and the
    // last 512 from pair.002 with value 2.
    ASSERT_TRUE(reader.readDiskAt(3584, across));
    EXPECT_EQ(across[0], 1);
    EXPECT_EQ(across[1023], 2);
}

TEST(SplitImage, AMissingPieceIsNamed) {
    TempFolder folder;
    unpackAll(folder, "split-num.raw.");
    std::filesystem::remove(folder.path() + "/split-num.raw.002");
    // Still a split image by its name: the pieces after the gap say so.
    EXPECT_EQ(detectImageKind(folder.path() + "/split-num.raw.001").value(), ImageKind::Split);
    FileReadSeekSplit reader;
    // Opening fails, and lastError names the first absent piece.
    EXPECT_FALSE(reader.open(folder.path() + "/split-num.raw.001"));
    EXPECT_NE(reader.lastError().find("split-num.raw.002 is missing"), std::string::npos)
        << reader.lastError();
}

TEST(SplitImage, AShortPieceBeforeTheLastIsWarnedOf) {
    TempFolder folder;
    test::writeWholeFile(folder.path() + "/d.001", test::Bytes(4096, 1));
    test::writeWholeFile(folder.path() + "/d.002", test::Bytes(1000, 2));
    test::writeWholeFile(folder.path() + "/d.003", test::Bytes(4096, 3));
    FileReadSeekSplit reader;
    ASSERT_TRUE(reader.open(folder.path() + "/d.001"));
    // The 1000-byte middle piece gives the one warning; the full-size last piece gives none.
    ASSERT_EQ(reader.readWarnings().size(), 1u);
    EXPECT_NE(reader.readWarnings()[0].find("d.002 is 1000 bytes"), std::string::npos);
}

TEST(UdifImage, EncryptedImagesAreRefusedClearly) {
    for (bool atEnd : {false, true}) {
        test::Bytes bytes(8192, 0);
        // The mark is tried at both ends: at the file start in one order and in the last 8 bytes
        // in the other.
        const std::string mark = atEnd ? "cdsaencr" : "encrcdsa";
        std::copy(mark.begin(), mark.end(), bytes.begin() + (atEnd ? 8192 - 8 : 0));
        test::TempFile file(bytes, ".dmg");
        EXPECT_EQ(detectImageKind(file.path()).value(), ImageKind::Udif);
        FileReadSeekUdif reader;
        // Detection still returns Udif; the refusal comes from open, with the message below.
        EXPECT_FALSE(reader.open(file.path()));
        EXPECT_EQ(reader.userMessage(), "Encrypted disk images are not supported");
    }
}

TEST(UdifImage, DamageIsNamed) {
    TempFolder folder;
    unpackAll(folder, "udif-");
    // A missing segment.
    std::filesystem::rename(folder.path() + "/udif-segments.002.dmgpart",
                            folder.path() + "/elsewhere");
    FileReadSeekUdif segmented;
    // With a segment renamed away the image cannot open, and the error names the segment's file.
    EXPECT_FALSE(segmented.open(folder.path() + "/udif-segments.dmg"));
    EXPECT_NE(segmented.lastError().find("udif-segments.002.dmgpart is missing"),
              std::string::npos)
        << segmented.lastError();
    // A damaged compressed chunk: zeros and a warning naming its sectors.
    const std::string path = folder.path() + "/udif-zlib.dmg";
    auto bytes = test::readWholeFile(path);
    bytes[100] ^= 0xFF;  // inside the first chunk's deflate stream
    test::writeWholeFile(path, bytes);
    FileReadSeekUdif reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    // The damaged chunk does not stop the read: the disk comes back non-empty and the first
    // warning names the chunk's sector range.
    const auto disk = test::readWholeDisk(reader);
    ASSERT_FALSE(disk.empty());
    ASSERT_FALSE(reader.readWarnings().empty());
    EXPECT_NE(reader.readWarnings()[0].find("zlib chunk at sectors 0-2047"), std::string::npos)
        << reader.readWarnings()[0];
    // A trailer whose plist lies past the end of the file.
    auto cut = test::readWholeFile(folder.path() + "/udif-mixed.dmg");
    cut[cut.size() - 512 + 216] = 0x7F;
    test::writeWholeFile(folder.path() + "/udif-mixed.dmg", cut);
    FileReadSeekUdif damaged;
    EXPECT_FALSE(damaged.open(folder.path() + "/udif-mixed.dmg"));
    EXPECT_NE(damaged.lastError().find("lies outside the file"), std::string::npos)
        << damaged.lastError();
}

// The resource fork's one block table (tests/fixtures/make_evidence_containers.py): where
// its header and first chunk lie in udif-rsrc.dmg.
uint64_t mishAt(const test::Bytes& bytes) {
    const std::string mark = "mish";
    auto at = std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end());
    // Returns the offset of the first "mish", or 0 when none is found; the test asserts a nonzero
    // result.
    return at == bytes.end() ? 0 : static_cast<uint64_t>(at - bytes.begin());
}

void putBe64(test::Bytes& bytes, uint64_t at, uint64_t value) {
    // Writes value most significant byte first; at() throws std::out_of_range rather than writing
    // past the buffer if an offset is wrong.
    for (int i = 0; i < 8; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// A damaged count, in the trailer or in a chunk, made a disk of terabytes of zeros that
// took hours to read; the disk now ends where the trailer and the tables agree it may.
TEST(UdifImage, ADamagedSectorCountCannotGrowTheDisk) {
    TempFolder folder;
    unpackAll(folder, "udif-rsrc");
    const std::string path = folder.path() + "/udif-rsrc.dmg";
    const auto original = test::readWholeFile(path);
    const uint64_t mish = mishAt(original);
    ASSERT_NE(mish, 0u);
    const auto sum = test::evidenceManifest().at("udif-rsrc.dmg");
    struct Case {
        const char* what;
        uint64_t at;
        uint64_t value;
        const char* warning;
    };
    const Case cases[] = {
        // The sixth chunk (an ignore chunk at sector 10240): its sector count, its start.
        {"chunk count", mish + 204 + 5 * 40 + 16, uint64_t{1} << 40,
         "block table \"1\": a chunk at sector 10240 runs past the table's 12288 sectors"},
        {"chunk start", mish + 204 + 5 * 40 + 8, uint64_t{1} << 30,
         "a chunk at sector 1073741824 runs past the table's 12288 sectors"},
        {"trailer count", original.size() - 512 + 492, uint64_t{1} << 40,
         "the trailer gives 1099511627776 sectors, the block tables 12288"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the original bytes, so only one value is damaged at a time.
        auto bytes = original;
        putBe64(bytes, c.at, c.value);
        test::writeWholeFile(path, bytes);
        FileReadSeekUdif reader;
        ASSERT_TRUE(reader.open(path)) << reader.lastError();
        // Whatever the damaged value says, the sector count must stay the manifest's.
        EXPECT_EQ(reader.totalSectors(), sum.sectors);
        const auto warnings = reader.readWarnings();
        ASSERT_FALSE(warnings.empty());
        // The first warning must name what was damaged: the chunk against the table's 12288
        // sectors, or the trailer's count against the tables'.
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        // An ignore chunk holds nothing: every stored byte is still read.
        EXPECT_EQ(test::sha256Of(test::readWholeDisk(reader)), sum.sha256);
    }
}

TEST(ParallelsImage, ABundlesBrokenChainIsNamed) {
    TempFolder folder;
    unpackAll(folder, "parallels-snap");
    const std::string bundle = folder.path() + "/parallels-snap.hdd";
    const std::string xmlPath = bundle + "/DiskDescriptor.xml";
    const auto original = test::readWholeFile(xmlPath);
    // Every edit works on the original text and rewrites the whole file, so edits never build on
    // each other: the zero-GUID edit replaces the first one rather than adding to it.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string text(original.begin(), original.end());
        const size_t at = text.rfind(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        test::writeWholeFile(xmlPath, test::Bytes(text.begin(), text.end()));
    };
    // The folder opens as well as its descriptor.
    FileReadSeekParallels whole;
    ASSERT_TRUE(whole.open(bundle)) << whole.lastError();
    // A bundle folder is opened directly and reported under its own kind name.
    EXPECT_EQ(whole.info().kind, "Parallels (bundle)");

    edit("<ParentGUID>{5fbaabe3", "<ParentGUID>{6fbaabe3");  // the top's parent, unlisted
    FileReadSeekParallels orphan;
    EXPECT_FALSE(orphan.open(bundle));
    EXPECT_NE(orphan.lastError().find("parent not found"), std::string::npos) << orphan.lastError();

    // A top snapshot of the zero GUID named no layer, and the first read took the front of
    // an empty layer list (fuzz_parallels).
    edit("<Snapshots>", "<Snapshots><TopGUID>{00000000-0000-0000-0000-000000000000}</TopGUID>");
    FileReadSeekParallels noLayer;
    EXPECT_FALSE(noLayer.open(bundle));
    EXPECT_NE(noLayer.lastError().find("the top snapshot is the zero GUID"), std::string::npos)
        << noLayer.lastError();

    // Restores the descriptor so the next failure comes only from the removed snapshot file.
    test::writeWholeFile(xmlPath, original);
    std::filesystem::remove(bundle + "/parallels-snap.hdd.1.snap.hds");
    FileReadSeekParallels missing;
    EXPECT_FALSE(missing.open(bundle));
    EXPECT_NE(missing.lastError().find("parallels-snap.hdd.1.snap.hds of snapshot"),
              std::string::npos)
        << missing.lastError();
}

TEST(ParallelsImage, ACutOffTableIsRefused) {
    TempFolder folder;
    unpackAll(folder, "parallels-64k");
    const std::string path = folder.path() + "/parallels-64k.hdd";
    auto bytes = test::readWholeFile(path);
    bytes.resize(100);
    test::writeWholeFile(path, bytes);
    FileReadSeekParallels reader;
    EXPECT_FALSE(reader.open(path));
    EXPECT_EQ(reader.userMessage(), "The Parallels image's block table is cut off");
}

// A header whose disk size outgrows its table made a 2 TiB disk of zeros (damage harness,
// parallels-disk copy 505); the disk now ends with the table.
TEST(ParallelsImage, ADiskLargerThanItsTableEndsWithTheTable) {
    TempFolder folder;
    unpackAll(folder, "parallels-disk");
    const std::string path = folder.path() + "/parallels-disk.hdd";
    auto bytes = test::readWholeFile(path);
    for (int i = 0; i < 8; ++i) bytes.at(36 + i) = i < 4 ? 0xFE : 0;  // 2 TiB
    test::writeWholeFile(path, bytes);
    FileReadSeekParallels reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    const auto sum = test::evidenceManifest().at("parallels-disk.hdd");
    // After the disk size is grown, the sector count and hash must still match the manifest, and
    // the first warning must say how much of the disk the table maps.
    EXPECT_EQ(reader.totalSectors(), sum.sectors);
    EXPECT_EQ(test::sha256Of(test::readWholeDisk(reader)), sum.sha256);
    ASSERT_FALSE(reader.readWarnings().empty());
    EXPECT_NE(reader.readWarnings()[0].find("the table maps 24 of 2088928 clusters; the disk ends"),
              std::string::npos)
        << reader.readWarnings()[0];
}

TEST(VmdkSnapshotExtents, AMissingParentOrExtentIsNamed) {
    TempFolder folder;
    unpackAll(folder, "vmdk-");
    // Removing the base leaves the sesparse descriptor with no parent, and the error must name the
    // base and call it missing.
    std::filesystem::remove(folder.path() + "/vmdk-base.vmdk");
    FileReadSeekVmdk orphan;
    EXPECT_FALSE(orphan.open(folder.path() + "/vmdk-sesparse.vmdk"));
    EXPECT_NE(orphan.lastError().find("vmdk-base.vmdk"), std::string::npos) << orphan.lastError();
    EXPECT_NE(orphan.lastError().find("missing"), std::string::npos) << orphan.lastError();
    // Removing the delta extent makes open of its descriptor fail with a user message naming that
    // file.
    std::filesystem::remove(folder.path() + "/vmdk-vmfssparse-delta.vmdk");
    FileReadSeekVmdk noExtent;
    EXPECT_FALSE(noExtent.open(folder.path() + "/vmdk-vmfssparse.vmdk"));
    EXPECT_NE(noExtent.userMessage().find("vmdk-vmfssparse-delta.vmdk"), std::string::npos)
        << noExtent.userMessage();
}

TEST(VmdkSnapshotExtents, HostileGrainEntriesEndInErrors) {
    TempFolder folder;
    unpackAll(folder, "vmdk-");
    const std::string extent = folder.path() + "/vmdk-sesparse-sesparse.vmdk";
    auto bytes = test::readWholeFile(extent);
    // The first grain directory entry (sector 8) of an unknown kind.
    bytes[8 * 512 + 7] = 0x70;
    test::writeWholeFile(extent, bytes);
    FileReadSeekVmdk reader;
    // Open still succeeds with the damaged entry; the error shows on the 1 MiB read at byte 1 MiB.
    ASSERT_TRUE(reader.open(folder.path() + "/vmdk-sesparse.vmdk")) << reader.lastError();
    std::vector<uint8_t> out(1 << 20);
    EXPECT_FALSE(reader.readDiskAt(1 << 20, out));
    EXPECT_NE(reader.lastError().find("neither empty nor a table"), std::string::npos)
        << reader.lastError();
}

}  // namespace
}  // namespace prendle
