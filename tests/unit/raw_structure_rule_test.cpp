#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/sha256.h"
#include "disk/memory_sector_source.h"
#include "support/disk_view.h"
#include "raw/default_signatures.h"
#include "raw/my_jpg.h"
#include "raw/structure_rule.h"

namespace prendle::raw {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    const std::string path = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/carve_formats/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each file made by a real tool, walked from its first byte with junk after it: the rule
// must give its exact length, its type and its own name where it has one.
struct WalkCase {
    const char* file;
    const char* rule;
    const char* extension;  // "" when the record's extension stands
    const char* hint;       // "" when the file holds none
};

class RawStructureRules : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RawStructureRules, GiveTheExactLengthOfAWholeFile) {
    const WalkCase& c = GetParam();
    std::vector<uint8_t> bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty());
    const size_t length = bytes.size();
    // What follows a file on a disk: another file's bytes, here random ones.
    std::mt19937 random(7);
    for (int i = 0; i < 8192; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    const StructureRule* rule = findStructureRule(c.rule);
    ASSERT_NE(rule, nullptr);
    const WalkResult result = walkBytes(*rule, bytes);
    EXPECT_EQ(result.verdict, Verdict::Valid) << result.problem;
    EXPECT_EQ(result.length, length);
    EXPECT_EQ(result.extension, c.extension);
    EXPECT_EQ(result.nameHint, c.hint);
    EXPECT_TRUE(result.pieces.empty());
}

TEST_P(RawStructureRules, NeverCallATruncatedFileWhole) {
    const WalkCase& c = GetParam();
    const std::vector<uint8_t> whole = fixture(c.file);
    const StructureRule* rule = findStructureRule(c.rule);
    ASSERT_NE(rule, nullptr);
    for (size_t cut : {whole.size() / 2, whole.size() - 1}) {
        // The cut file followed by zeros (free space) and by random bytes.
        for (bool zeros : {true, false}) {
            std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
            std::mt19937 random(9);
            for (int i = 0; i < 8192; ++i) bytes.push_back(zeros ? 0 : static_cast<uint8_t>(random()));
            // A cut byte the filler puts back (a file ending in 0 followed by zeros) leaves
            // the file whole: nothing was lost.
            if (bytes.size() >= whole.size() && std::equal(whole.begin(), whole.end(), bytes.begin()))
                continue;
            const WalkResult result = walkBytes(*rule, bytes);
            const std::string type = c.rule;
            // A file cut inside its last media box cannot be told from a whole one by its
            // boxes: the box's size is all there is.
            if (type == "bmff") continue;
            // Formats sized by a header field with nothing that checks their tail (WAV, SQLite,
            // ELF, OLE2, tar, MP3 frames) cannot tell a cut file from a whole one when other
            // bytes follow; they may call it whole, but never longer than the header says.
            // Text ends where the bytes stop being text, which random bytes may prolong.
            static const std::set<std::string> sizedByHeader = {"riff", "sqlt", "elf", "ole2",
                                                                 "tar", "mp3"};
            if (type == "text" || type == "txt*") continue;
            if (sizedByHeader.count(type) != 0) {
                if (result.verdict == Verdict::Valid) {
                    EXPECT_LE(result.length, whole.size()) << c.file << " cut at " << cut;
                }
                continue;
            }
            if (result.verdict == Verdict::Valid) {
                // Only formats without an end of their own may stop early (a PDF without
                // the line break after its last %%EOF), and never past the cut.
                EXPECT_LE(result.length, cut) << c.file << " cut at " << cut;
                const bool lastByte = cut == whole.size() - 1 && type == "pdf";
                EXPECT_TRUE(type == "text" || type == "txt*" || type == "mp3" || lastByte)
                    << c.file << " cut at " << cut << " was called whole";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RawStructureRules,
    ::testing::Values(WalkCase{"exif_thumbnail.jpg", "jpeg", "", "2021-06-15_10-20-30"},
                      WalkCase{"progressive.jpg", "jpeg", "", ""},
                      WalkCase{"restart.jpg", "jpeg", "", ""},
                      WalkCase{"animated.gif", "gif", "", ""},
                      WalkCase{"picture.png", "png", "", ""},
                      WalkCase{"linearized.pdf", "pdf", "", "Carving Fixture"},
                      WalkCase{"plain.pdf", "pdf", "", ""},
                      WalkCase{"updated.pdf", "pdf", "", ""},
                      WalkCase{"clip.mp4", "bmff", "mp4", ""},
                      WalkCase{"tone.wav", "riff", "wav", ""},
                      WalkCase{"tone.mp3", "mp3", "", "Fixture Tone"},
                      WalkCase{"bare.mp3", "mp3", "", ""},
                      WalkCase{"tone.flac", "flac", "", ""},
                      WalkCase{"tone.ogg", "ogg", "ogg", ""},
                      WalkCase{"notes.sqlite", "sqlt", "sqlite", ""},
                      WalkCase{"archive.zip", "zip", "zip", "lines.txt"},
                      WalkCase{"report.docx", "zip", "docx", "Quarterly Report"},
                      WalkCase{"table.xlsx", "zip", "xlsx", ""},
                      WalkCase{"note.odt", "zip", "odt", ""},
                      WalkCase{"note.doc", "ole2", "doc", ""},
                      WalkCase{"lines.doc", "ole2", "doc", ""},
                      WalkCase{"lines.txt.gz", "gzip", "", ""},
                      WalkCase{"named.gz", "gzip", "", "lines.txt"},
                      WalkCase{"lines.txt.bz2", "bz2", "", ""},
                      WalkCase{"lines.txt.xz", "xz", "", ""},
                      WalkCase{"archive.7z", "7z", "", ""},
                      WalkCase{"archive.tar", "tar", "", "lines.txt"},
                      WalkCase{"libz.so", "elf", "so", ""},
                      WalkCase{"page.html", "text", "html", "Fixture Page"},
                      WalkCase{"data.json", "text", "json", ""},
                      WalkCase{"table.csv", "txt*", "csv", ""}),
    [](const auto& testCase) {
        std::string name = testCase.param.file;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(RawStructureRules, ABadChecksumMakesAFileDamaged) {
    struct Case {
        const char* file;
        const char* rule;
        size_t at;  // a byte inside the checked data
    };
    // xz and bzip2 are checked by their indexes and stream CRCs, not by decompressing, so
    // their bytes are changed there (counted from the end).
    const Case cases[] = {{"picture.png", "png", 200}, {"tone.ogg", "ogg", 1000},
                          {"archive.7z", "7z", 1000},   {"lines.txt.gz", "gzip", 3000},
                          {"tone.flac", "flac", 10000}, {"lines.txt.xz", "xz", ~size_t{0} - 15},
                          {"lines.txt.bz2", "bz2", ~size_t{0} - 2}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = fixture(c.file);
        const size_t at = c.at > (~size_t{0} >> 1) ? bytes.size() - (~size_t{0} - c.at) - 1 : c.at;
        ASSERT_GT(bytes.size(), at) << c.file;
        bytes[at] ^= 0x5A;
        const WalkResult result = walkBytes(*findStructureRule(c.rule), bytes);
        EXPECT_NE(result.verdict, Verdict::Valid) << c.file;
    }
}

// A rule that calls a file whole past the bytes there are (a size field pointing beyond the
// volume) gives a damaged hit cut at the bound, never a whole one.
TEST(RawStructureRules, AWholeFilePastTheBoundIsDamaged) {
    const StructureRule overclaiming{"test", "test",
                                     [](HitSource& source) { return valid(source.limit() + 100); },
                                     1 << 20};
    const std::vector<uint8_t> bytes(512, 0x41);
    const WalkResult result = walkBytes(overclaiming, bytes);
    EXPECT_EQ(result.verdict, Verdict::Damaged);
    EXPECT_EQ(result.length, bytes.size());
}

// A JPEG Huffman table that lists more codes of a length than the length's bits hold
// (255 one-bit codes) is damaged, and is refused before its codes index the look-up tables.
TEST(RawStructureRules, AnOverfullJpegHuffmanTableIsDamaged) {
    std::vector<uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xC4};
    const size_t length = 2 + 1 + 16 + 255;
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes.push_back(0x13);  // an AC table, number 3
    bytes.push_back(255);
    bytes.insert(bytes.end(), 15, 0);
    for (int i = 0; i < 255; ++i) bytes.push_back(static_cast<uint8_t>(i));
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    bytes.resize(4096, 0);
    const WalkResult result = walkBytes(*findStructureRule("jpeg"), bytes);
    EXPECT_EQ(result.verdict, Verdict::Damaged);
    EXPECT_EQ(result.problem, "a Huffman table with too many codes");
}

TEST(RawStructureRules, RandomBytesAreNoFormat) {
    std::mt19937 random(3);
    std::vector<uint8_t> bytes(65536);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (const StructureRule& rule : structureRules()) {
        const WalkResult result = walkBytes(rule, bytes);
        EXPECT_NE(result.verdict, Verdict::Valid) << rule.code;
    }
}

TEST(RawStructureRules, EveryShippedFamilyHasItsRule) {
    std::set<std::string> families;
    for (const SignatureFields& row : defaultSignatureTable()) {
        ASSERT_FALSE(row.structureRule.empty()) << row.extension;
        EXPECT_NE(findStructureRule(row.structureRule), nullptr) << row.structureRule;
        families.insert(row.structureRule);
    }
    EXPECT_GE(families.size(), 40u);
}

TEST(RawSha256, MatchesTheStandardsExamples) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256Hex(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256Hex(std::span(reinterpret_cast<const uint8_t*>(two.data()), two.size())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million 'a' fed in odd pieces.
    Sha256 hash;
    std::vector<uint8_t> piece(977, 'a');
    size_t left = 1000000;
    while (left > 0) {
        const size_t n = std::min(left, piece.size());
        hash.update(std::span(piece.data(), n));
        left -= n;
    }
    EXPECT_EQ(hash.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // An empty file: its span has no data pointer.
    EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The engine over a volume of files made by real tools, as they lie on a disk.
class CarvedVolume {
public:
    void place(const std::vector<uint8_t>& bytes) {
        offsets.push_back(disk.size());
        disk.insert(disk.end(), bytes.begin(), bytes.end());
        disk.resize((disk.size() + 511) / 512 * 512, 0);
    }
    void gap(size_t sectors, uint32_t seed) {
        std::mt19937 random(seed);
        for (size_t i = 0; i < sectors * 512; ++i) disk.push_back(static_cast<uint8_t>(random() & 0x7F));
    }
    myJpg carve(bool keepDamaged = false) {
        myJpg engine;
        std::vector<LoadedSignature> loaded;
        for (const SignatureFields& row : defaultSignatureTable())
            loaded.push_back(loadedFromRecord(recordFromFields(row).value()));
        EXPECT_TRUE(engine.addSignatures(loaded));
        engine.keepDamaged = keepDamaged;
        engine.windowBytes = 64 * 1024;
        disk.resize(disk.size() + (1 << 16), 0);
        MemorySectorSource source(disk);
        Progress quiet;
        auto result = engine.carveVolume(test::viewOf(source), quiet);
        EXPECT_TRUE(result) << result.error().message;
        return engine;
    }
    std::vector<uint8_t> bytesOf(const myJpg& engine, const CarveHit& hit) const {
        std::vector<uint8_t> out;
        for (const VolumeRange& piece : engine.hitPieces(hit))
            out.insert(out.end(), disk.begin() + static_cast<long>(piece.offset),
                       disk.begin() + static_cast<long>(piece.offset + piece.length));
        return out;
    }
    const CarveHit* hitAt(const myJpg& engine, uint64_t offset) const {
        for (const CarveHit& hit : engine.hits)
            if (hit.offset == offset) return &hit;
        return nullptr;
    }
    std::vector<uint8_t> disk;
    std::vector<uint64_t> offsets;
};

TEST(RawStructureCarving, TheIssuesFilesComeBackByteForByte) {
    // A camera JPEG with its thumbnail, a linearized PDF, an animated GIF, and an MP4
    // followed at once by another file.
    const char* files[] = {"exif_thumbnail.jpg", "linearized.pdf", "animated.gif", "clip.mp4",
                           "picture.png", "report.docx", "tone.flac"};
    CarvedVolume volume;
    std::vector<std::vector<uint8_t>> contents;
    for (const char* name : files) {
        contents.push_back(fixture(name));
        volume.place(contents.back());
    }
    const myJpg engine = volume.carve();
    for (size_t i = 0; i < contents.size(); ++i) {
        const CarveHit* hit = volume.hitAt(engine, volume.offsets[i]);
        ASSERT_NE(hit, nullptr) << files[i];
        EXPECT_FALSE(hit->damaged) << files[i];
        EXPECT_EQ(volume.bytesOf(engine, *hit), contents[i]) << files[i];
    }
    // Nothing is found inside them (the thumbnail, the PNG after the MP4 only once).
    EXPECT_EQ(engine.hits.size(), contents.size());
    EXPECT_EQ(engine.hitText(0), std::to_string(volume.offsets[0]) + " .jpg 2021-06-15_10-20-30");
}

TEST(RawStructureCarving, ASplitJpegIsJoinedAcrossAnotherFilesClusters) {
    const std::vector<uint8_t> photo = fixture("exif_thumbnail.jpg");
    CarvedVolume volume;
    volume.gap(4, 1);
    const uint64_t start = volume.disk.size();
    // The first 40 KiB, then 8 KiB of another file, then the rest.
    const size_t split = 40 * 1024;
    volume.disk.insert(volume.disk.end(), photo.begin(), photo.begin() + split);
    volume.gap(16, 2);
    volume.place(std::vector<uint8_t>(photo.begin() + split, photo.end()));
    const myJpg engine = volume.carve();
    const CarveHit* hit = volume.hitAt(engine, start);
    ASSERT_NE(hit, nullptr);
    EXPECT_FALSE(hit->damaged) << hit->problem;
    ASSERT_EQ(hit->pieces.size(), 2u);
    EXPECT_EQ(volume.bytesOf(engine, *hit), photo);
}

// Split far into its scan (the join decodes near the break, not from the scan's start), and
// with restart markers: each comes back whole, and cut short it is not called whole.
TEST(RawStructureCarving, LongAndRestartJpegsAreJoinedAcrossAGap) {
    struct Case {
        const char* file;
        size_t split;
    };
    for (const Case& c : {Case{"large.jpg", 160 * 1024}, Case{"restart.jpg", 20 * 1024}}) {
        const std::vector<uint8_t> photo = fixture(c.file);
        ASSERT_GT(photo.size(), c.split);
        CarvedVolume volume;
        volume.gap(2, 3);
        const uint64_t start = volume.disk.size();
        volume.disk.insert(volume.disk.end(), photo.begin(), photo.begin() + static_cast<long>(c.split));
        volume.gap(32, 4);
        volume.place(std::vector<uint8_t>(photo.begin() + static_cast<long>(c.split), photo.end()));
        const myJpg engine = volume.carve();
        const CarveHit* hit = volume.hitAt(engine, start);
        ASSERT_NE(hit, nullptr) << c.file;
        EXPECT_FALSE(hit->damaged) << c.file << ": " << hit->problem;
        EXPECT_EQ(hit->pieces.size(), 2u) << c.file;
        EXPECT_EQ(volume.bytesOf(engine, *hit), photo) << c.file;

        CarvedVolume cut;
        cut.place(std::vector<uint8_t>(photo.begin(), photo.begin() + static_cast<long>(c.split)));
        cut.gap(64, 5);
        EXPECT_TRUE(cut.carve().hits.empty()) << c.file;
    }
}

TEST(RawStructureCarving, ATruncatedFileIsDroppedOrKeptAsDamaged) {
    const std::vector<uint8_t> photo = fixture("progressive.jpg");
    const std::vector<uint8_t> archive = fixture("archive.zip");
    CarvedVolume volume;
    volume.place(std::vector<uint8_t>(photo.begin(), photo.begin() + 10000));
    volume.place(std::vector<uint8_t>(archive.begin(), archive.begin() + 3000));
    volume.gap(8, 5);
    const myJpg dropped = volume.carve(false);
    EXPECT_TRUE(dropped.hits.empty());
    const myJpg kept = volume.carve(true);
    ASSERT_EQ(kept.hits.size(), 2u);
    for (const CarveHit& hit : kept.hits) {
        EXPECT_TRUE(hit.damaged);
        EXPECT_EQ(kept.hitCategory(hit), "Damaged");
    }
}

// A file cut short whose header still gives its whole size (a DOC by its FAT, PCM audio
// by its RIFF size, a shared object by its section table) does not take in the file that
// follows it on the disk: that file comes back whole and the cut one is not called good.
TEST(RawStructureCarving, AFileCutShortDoesNotSwallowTheFileAfterIt) {
    struct Case {
        const char* cut;
        const char* next;
        size_t gap;
    };
    const Case cases[] = {{"lines.doc", "report.docx", 2},
                          {"tone.wav", "notes.sqlite", 2},
                          {"libz.so", "notes.sqlite", 2}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> first = fixture(c.cut);
        const std::vector<uint8_t> next = fixture(c.next);
        CarvedVolume volume;
        volume.place(std::vector<uint8_t>(first.begin(), first.begin() + static_cast<long>(first.size() * 6 / 10)));
        volume.gap(c.gap, 7);
        volume.place(next);
        const myJpg engine = volume.carve();
        const CarveHit* hit = volume.hitAt(engine, volume.offsets[1]);
        EXPECT_EQ(volume.hitAt(engine, volume.offsets[0]), nullptr) << c.cut << " was called whole";
        EXPECT_NE(hit, nullptr) << c.next << " after " << c.cut << " is lost";
        if (hit == nullptr) continue;
        EXPECT_FALSE(hit->damaged) << c.next;
        EXPECT_EQ(volume.bytesOf(engine, *hit), next) << c.next;
    }
}

// A DOC cut before its second FAT sector: that sector is read from whatever follows, and
// its entries then name sectors the file cannot have, even where the bytes at its
// directory sector happen to hold a root entry.
TEST(RawStructureRules, ADocWhoseFatComesFromOtherBytesIsDamaged) {
    const std::vector<uint8_t> doc = fixture("lines.doc");
    std::vector<uint8_t> bytes(doc.begin(), doc.begin() + static_cast<long>(doc.size() * 6 / 10));
    std::mt19937 random(1);
    while (bytes.size() < 160 * 1024) bytes.push_back(static_cast<uint8_t>(random()));
    const uint32_t directory = static_cast<uint32_t>(doc[48] | doc[49] << 8 | doc[50] << 16 | doc[51] << 24);
    ASSERT_LT((directory + 1) * 512 + 128, bytes.size());
    ASSERT_GT((directory + 1) * 512, doc.size() * 6 / 10);
    bytes[(directory + 1) * 512 + 66] = 5;  // a root entry's type
    const WalkResult result = walkBytes(*findStructureRule("ole2"), bytes);
    EXPECT_EQ(result.verdict, Verdict::Damaged);
}

// The scan skips the text probe's walk at a sector whose first byte cannot begin text:
// the walk must find no file at any such sector, whatever follows the byte.
TEST(RawStructureRules, TheTextProbeIsSkippedOnlyWhereItsWalkFindsNothing) {
    const StructureRule* probe = findStructureRule("txt*");
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(probe->mayBegin, nullptr);
    const std::string line = "A line of words that any text probe would keep as a file.\n";
    for (int first = 0; first < 256; ++first) {
        for (const char* rest : {"", "\x80", "\x80\x80", "\x80\x80\x80"}) {
            std::vector<uint8_t> sector{static_cast<uint8_t>(first)};
            sector.insert(sector.end(), rest, rest + std::strlen(rest));
            while (sector.size() < 512) sector.insert(sector.end(), line.begin(), line.end());
            sector.resize(512);
            if (probe->mayBegin(sector)) continue;
            EXPECT_EQ(walkBytes(*probe, sector).verdict, Verdict::NotThisFormat) << first;
        }
    }
    std::vector<uint8_t> text(line.begin(), line.end());
    while (text.size() < 512) text.insert(text.end(), line.begin(), line.end());
    EXPECT_TRUE(probe->mayBegin(text));
    EXPECT_EQ(walkBytes(*probe, text).verdict, Verdict::Valid);
}

// HitSource::find gives the first place a needle begins, as a plain search does: over
// bytes where its first byte is common and rare, with the needle at the very end, across
// the pieces it reads, and not where it would run past `to`.
TEST(RawHitSource, FindGivesTheFirstPlaceANeedleBegins) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        const size_t size = 1 + random() % (round < 150 ? 2000 : 200000);
        const uint32_t alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 256;
        std::vector<uint8_t> bytes(size);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>('P' + random() % alphabet);
        const size_t length = 1 + random() % 6;
        std::string needle;
        if (round % 2 == 0 && size >= length) {
            const size_t at = round % 4 == 0 ? size - length : random() % (size - length + 1);
            needle.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        } else {
            for (size_t i = 0; i < length; ++i) needle += static_cast<char>('P' + random() % alphabet);
        }
        const uint64_t from = random() % (size + 1);
        const uint64_t to = from + random() % (size + 1 - from);
        std::optional<uint64_t> expected;
        for (uint64_t i = from; i + needle.size() <= to; ++i) {
            if (std::memcmp(bytes.data() + i, needle.data(), needle.size()) == 0) {
                expected = i;
                break;
            }
        }
        HitSource source(bytes);
        EXPECT_EQ(source.find(from, to, needle), expected) << "round " << round;
    }
}

// A ZIP cut before its central directory searches on for an end record, but not past the
// first sector (beyond its first 16 MiB) where another file begins: not even one at the
// border of the pieces the search reads, where a directory and end record lie after it.
TEST(RawStructureRules, AZipsEndSearchStopsAtEveryOtherFilesStart) {
    const std::vector<uint8_t> zip = fixture("report.docx");
    ASSERT_GT(zip.size(), 22u);
    const size_t endRecord = zip.size() - 22;
    ASSERT_EQ(std::memcmp(zip.data() + endRecord, "PK\x05\x06", 4), 0);
    const uint32_t directory = static_cast<uint32_t>(zip[endRecord + 16] | zip[endRecord + 17] << 8 |
                                                     zip[endRecord + 18] << 16 | zip[endRecord + 19] << 24);
    std::vector<uint8_t> bytes(zip.begin(), zip.begin() + directory);
    // Where the search used to read its pieces: every one began a sector after the last.
    const uint64_t trusted = (uint64_t{directory} + (16 << 20)) / 512 * 512;
    uint64_t border = (directory / 512 + 1) * 512 + 65536;
    while (border <= trusted) border += 512 + 65536;
    std::mt19937 random(3);
    while (bytes.size() < border) bytes.push_back(static_cast<uint8_t>(random() & 0x7F));
    const std::string other = "another file begins here";
    bytes.insert(bytes.end(), other.begin(), other.end());
    bytes.resize(border + 512, 0);
    // The cut file's own directory and end record after it, pointing at where they now lie.
    const auto moved = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), zip.begin() + directory, zip.end());
    for (int i = 0; i < 4; ++i) bytes[moved + (endRecord - directory) + 16 + i] = static_cast<uint8_t>(moved >> (8 * i));
    HitSource source(bytes, [&](std::span<const uint8_t> sector) {
        return std::memcmp(sector.data(), other.data(), other.size()) == 0;
    });
    const WalkResult result = runWalk(*findStructureRule("zip"), source);
    EXPECT_EQ(result.verdict, Verdict::Damaged);
    EXPECT_LE(result.length, border);
}

TEST(RawStructureCarving, CarveRangesReadFreeSpaceAsOneRun) {
    // A PNG whose second half lies after a stretch a live file owns.
    const std::vector<uint8_t> png = fixture("picture.png");
    std::vector<uint8_t> disk(4096, 0);
    const size_t half = (png.size() / 2) / 512 * 512;
    disk.insert(disk.end(), png.begin(), png.begin() + static_cast<long>(half));
    const uint64_t liveStart = disk.size();
    disk.resize(disk.size() + 8192, 0x55);
    const uint64_t secondHalf = disk.size();
    disk.insert(disk.end(), png.begin() + static_cast<long>(half), png.end());
    disk.resize(disk.size() + 65536, 0);
    myJpg engine;
    std::vector<LoadedSignature> loaded;
    for (const SignatureFields& row : defaultSignatureTable())
        loaded.push_back(loadedFromRecord(recordFromFields(row).value()));
    ASSERT_TRUE(engine.addSignatures(loaded));
    engine.carveRanges = {{0, liveStart}, {secondHalf, disk.size() - secondHalf}};
    MemorySectorSource source(disk);
    Progress quiet;
    ASSERT_TRUE(engine.carveVolume(test::viewOf(source), quiet));
    ASSERT_EQ(engine.hits.size(), 1u);
    const CarveHit& hit = engine.hits[0];
    EXPECT_EQ(hit.offset, 4096u);
    ASSERT_EQ(hit.pieces.size(), 2u);
    EXPECT_EQ(hit.pieces[1].offset, secondHalf);
    std::vector<uint8_t> got;
    for (const VolumeRange& piece : engine.hitPieces(hit))
        got.insert(got.end(), disk.begin() + static_cast<long>(piece.offset),
                   disk.begin() + static_cast<long>(piece.offset + piece.length));
    EXPECT_EQ(got, png);
}

TEST(RawSignatureCompatibility, TheNineteenSignatureFileOfEarlierReleasesLoadsUnchanged) {
    // FileSetting.txt as shipped before structure rules: its reserved field is 0, so no
    // rule applies and every field keeps its meaning.
    auto loaded = readSignatureFile(std::string(PRENDLE_SOURCE_DIR) +
                                    "/tests/fixtures/raw/FileSetting-19.txt");
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded.value().size(), 19u);
    for (const LoadedSignature& one : loaded.value()) EXPECT_EQ(one.rule.structureRule, 0u);
    EXPECT_EQ(loaded.value()[0].rule.extensionText(), "jpg");
    EXPECT_EQ(loaded.value()[0].rule.approxSize, 20971520);
    // A record whose rule this build does not know carves as an older reader would.
    SignatureRecord record = recordFromFields(defaultSignatureTable()[0]).value();
    record.structureRule = structureCode("zzzz");
    EXPECT_EQ(loadedFromRecord(record).rule.structureRule, 0u);
    // The shipped record keeps its classic fields for readers without the rule.
    const SignatureRecord jpeg = recordFromFields(defaultSignatureTable()[0]).value();
    EXPECT_EQ(jpeg.structureRule, structureCode("jpeg"));
    EXPECT_EQ(jpeg.endLength, 2);
    const auto bytes = encodeSignatureRecord(jpeg);
    EXPECT_EQ(std::memcmp(&bytes[169], "jpeg", 4), 0);
}

}  // namespace
}  // namespace prendle::raw
