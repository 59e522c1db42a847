// NTFS volumes made by mkntfs and ntfs-3g (tests/fixtures/ntfs_layouts: MFT records that
// begin in one run and end in the next, 4096-byte sectors, hard links, a folder record used
// again), and damage done by hand to records of the first fixture (tests/fixtures/ntfs), all
// against what fls and icat read when the fixtures were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "disk/memory_sector_source.h"
#include "fs/common/recover.h"
#include "fs/common/tree_walk.h"
#include "fs/ntfs/ntfs.h"
#include "support/disk_view.h"
#include "support/failing_source.h"
#include "support/fixtures.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using namespace ntfs_format;

const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/";

std::vector<uint8_t> unpack(const std::string& path) {
    return test::unpackedFixture(path);
}

nlohmann::json layoutsReference() {
    auto bytes = test::readWholeFile(kFixtures + "ntfs_layouts/reference.json");
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

uint64_t littleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// Writes bytes into a record on the image at a position of its fixed-up copy: the last two
// bytes of each 512-byte stride live in the update-sequence array on disk.
void putInRecord(std::vector<uint8_t>& image, uint64_t recordOffset, size_t at, uint64_t value,
                 size_t width) {
    const size_t updateSequence = littleEndian(image, recordOffset + 4, 2);
    for (size_t i = 0; i < width; ++i, ++at) {
        size_t target = recordOffset + at;
        if (at % 512 >= 510) target = recordOffset + updateSequence + 2 * (at / 512 + 1) + at % 512 - 510;
        image[target] = uint8_t(value >> (8 * i));
    }
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The SHA-256 of every file below a folder, by path from it, in one sha256sum run.
std::map<std::string, std::string> sha256sBelow(const std::string& folder) {
    std::map<std::string, std::string> out;
    const std::string command =
        "cd '" + folder + "' && find . -type f -print0 | xargs -0 -r sha256sum";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (text.size() < 68 || text.compare(64, 4, "  ./") != 0) continue;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out[text.substr(68)] = text.substr(0, 64);
    }
    pclose(pipe);
    return out;
}

// Every path of the tree as fls -p prints it (ORPHAN_ENTRY is fls's $OrphanFiles).
std::map<std::string, fs::EntryId> pathsOf(const ntfs& parser) {
    std::map<std::string, fs::EntryId> out;
    fs::walkTree(parser, fs::kNoEntry, "", [&](fs::EntryId id, const std::string& path, fs::EntryId) {
        std::string shown = path.substr(1);
        if (shown.rfind(fs::kOrphanEntryName, 0) == 0)
            shown = "$OrphanFiles" + shown.substr(std::string(fs::kOrphanEntryName).size());
        out.emplace(shown, id);
        return true;
    });
    return out;
}

// What fls lists and we compare: no system files, no streams, no nameless records.
bool comparable(const std::string& path) {
    if (path.find(':') != std::string::npos) return false;
    if (path.rfind("$OrphanFiles/", 0) == 0)
        return path.find("/OrphanFile-") == std::string::npos;
    return path[0] != '$';
}

class Parsed {
public:
    explicit Parsed(std::vector<uint8_t> image, uint64_t badFrom = 0, uint64_t badTo = 0)
        : source_(std::move(image), badFrom, badTo),
          parser_(test::viewOf(source_, 0),
                  VolumeInfo{"NTFS", "", "0", "64   MB", 0, FileSystemKind::Ntfs}) {}
    Result<fs::ParseSummary> parse() { return parser_.parse(fs::ParseMode::Standard, progress_); }
    ntfs& parser() { return parser_; }

private:
    test::FailingSource source_;
    ntfs parser_;
    Progress progress_;
};

class NtfsLayouts : public testing::TestWithParam<const char*> {};

// Every name fls lists is listed at the same path, live or deleted, and every live file
// saves with icat's bytes.
TEST_P(NtfsLayouts, EveryNameMatchesFlsAndEveryFileIcat) {
    const std::string volume = GetParam();
    const nlohmann::json reference = layoutsReference()[volume];
    Parsed parsed(unpack("ntfs_layouts/" + volume + ".img.xz"));
    auto summary = parsed.parse();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_TRUE(summary.value().warnings.empty()) << summary.value().warnings.front();
    ntfs& parser = parsed.parser();
    const auto paths = pathsOf(parser);
    size_t compared = 0;
    for (const auto& e : reference) {
        const std::string path = e["path"];
        if (!comparable(path)) continue;
        ++compared;
        auto found = paths.find(path);
        ASSERT_NE(found, paths.end()) << path;
        EXPECT_EQ(parser.isDeleted(found->second), e["deleted"].get<bool>()) << path;
        EXPECT_EQ(parser.isFolder(found->second), e["dir"].get<bool>()) << path;
        if (e.contains("size")) {
            EXPECT_EQ(parser.facts(found->second).size, e["size"]) << path;
        }
    }
    EXPECT_GT(compared, 10u);

    test::TempFolder out;
    Progress quiet;
    fs::RecoverReport report = fs::recoverEntries(parser, parser.topLevel(), out.path(), quiet);
    EXPECT_TRUE(report.failures.empty()) << report.failures.front().path << ": "
                                         << report.failures.front().message;
    const auto hashes = sha256sBelow(out.path());
    for (const auto& e : reference) {
        if (!e.contains("sha256") || !comparable(e["path"])) continue;
        auto found = hashes.find(e["path"].get<std::string>());
        ASSERT_NE(found, hashes.end()) << e["path"];
        EXPECT_EQ(found->second, e["sha256"].get<std::string>()) << e["path"];
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsLayouts, testing::Values("straddle", "sector4k", "links"));

// With 512-byte clusters ntfs-3g grows the MFT by runs of an odd number of clusters, so a
// record begins at the end of one run and ends at the start of the next: it is read whole,
// and every later record keeps its number.
TEST(NtfsLayout, RecordsAcrossTwoRunsAreReadWhole) {
    Parsed parsed(unpack("ntfs_layouts/straddle.img.xz"));
    ASSERT_TRUE(parsed.parse().ok());
    ntfs& parser = parsed.parser();
    uint64_t named = 0, split = 0;
    for (uint64_t i = 0; i < parser.recordCount(); ++i) {
        const MftRow& row = *parser.recordRow(i);
        if (!parser.named(i)) continue;
        if (row.has(MftRow::kSplit)) ++split;
        // mkntfs leaves its spare records numbered 0; every named one carries its number.
        if (row.has(MftRow::kOwnNumber)) {
            EXPECT_EQ(row.ownNumber, i) << "record " << i;
        }
        if (parser.entryName(i).starts_with("f0")) ++named;
    }
    EXPECT_GT(split, 0u);
    EXPECT_EQ(named, 3600u);
}

TEST(NtfsLayout, FourKiBSectorsCountTheWholeVolume) {
    Parsed parsed(unpack("ntfs_layouts/sector4k.img.xz"));
    ASSERT_TRUE(parsed.parse().ok());
    // mkntfs keeps the last sector out of the count, for the boot sector's copy.
    EXPECT_EQ(parsed.parser().volumeBytes, (64u << 20) - 4096);
    EXPECT_EQ(parsed.parser().bytesPerCluster, 4096u);
    EXPECT_EQ(parsed.parser().bytesPerRecord, 4096u);
}

// Each name of a file with hard links stands in its own folder (fls lists a/x and b/y), and
// a deleted file whose folder's record now holds another folder is an orphan, not a child
// of the newcomer.
TEST(NtfsLayout, LinksStandInTheirOwnFoldersAndReusedFoldersLoseOldChildren) {
    Parsed parsed(unpack("ntfs_layouts/links.img.xz"));
    ASSERT_TRUE(parsed.parse().ok());
    const auto paths = pathsOf(parsed.parser());
    ASSERT_TRUE(paths.count("a/x") && paths.count("b/y"));
    EXPECT_FALSE(paths.count("a/y") || paths.count("b/x"));
    EXPECT_NE(paths.at("a/x"), paths.at("b/y"));
    const auto names = paths.find("names");
    ASSERT_NE(names, paths.end());
    EXPECT_EQ(parsed.parser().children(names->second).size(), 40u);
    EXPECT_TRUE(paths.count("$OrphanFiles/left-behind.txt"));
    EXPECT_FALSE(paths.count("new/left-behind.txt"));
}

// A DOS 8.3 name repeats a long name of the file in the same folder: where one lies in an
// extension record it is no further link. (The names of one extension record of the file
// of 40 names are marked DOS.)
TEST(NtfsLayout, ADosNameInAnExtensionRecordIsNoLinkOfItsOwn) {
    std::vector<uint8_t> image = unpack("ntfs_layouts/links.img.xz");
    Parsed intact(image);
    ASSERT_TRUE(intact.parse().ok());
    const ntfs& parser = intact.parser();
    const auto paths = pathsOf(parser);
    const uint64_t base = paths.at("names/first-of-many-names-in-one-file.txt");
    // The extension record: the one whose header names the file's record as its base.
    uint64_t extension = 0;
    for (uint64_t i = 0; i < parser.recordCount() && extension == 0; ++i) {
        const MftRow& row = *parser.recordRow(i);
        if (!row.has(MftRow::kFile)) continue;
        const RecordHeader header = decodeRecordHeader(
            std::span<const uint8_t>(image).subspan(row.recordOffset, 1024));
        if ((header.baseReference & kRecordNumberMask) == base) extension = i;
    }
    ASSERT_NE(extension, 0u);
    const uint64_t offset = parser.recordRow(extension)->recordOffset;
    std::vector<uint8_t> record(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                image.begin() + static_cast<std::ptrdiff_t>(offset + 1024));
    RecordHeader header = decodeRecordHeader(record);
    applyFixups(record, header);
    size_t marked = 0;
    for (const Attribute& a : enumerateAttributes(record, header)) {
        if (a.type != kFileName) continue;
        putInRecord(image, offset, a.offset + a.contentOffset + 65, kDosNameSpace, 1);
        ++marked;
    }
    ASSERT_GT(marked, 0u);
    Parsed damaged(std::move(image));
    ASSERT_TRUE(damaged.parse().ok());
    const auto after = pathsOf(damaged.parser());
    EXPECT_EQ(damaged.parser().children(after.at("names")).size(), 40u - marked);
    EXPECT_TRUE(after.count("names/first-of-many-names-in-one-file.txt"));
}

// Damage done by hand to the first fixture's records: where a record lies, and the
// attributes of its fixed-up copy.
class DamagedNtfs : public testing::Test {
protected:
    static void SetUpTestSuite() {
        image_ = new std::vector<uint8_t>(unpack("ntfs/ntfs.img.xz"));
        intact_ = new Parsed(*image_);
        intactParsed_ = intact_->parse().ok();
    }
    static void TearDownTestSuite() {
        delete intact_;
        delete image_;
    }

    // The record of a top-level file of the intact volume, and its entry index.
    struct Record {
        uint64_t offset = 0;
        uint64_t number = 0;
        uint64_t clusterBytes = 0;
        std::vector<uint8_t> fixed;  // fixups applied
        std::vector<Attribute> attributes;
    };
    Record recordOf(const std::string& path) {
        EXPECT_TRUE(intactParsed_);
        Parsed& intact = *intact_;
        const auto paths = pathsOf(intact.parser());
        Record record;
        auto found = paths.find(path);
        if (found == paths.end()) {
            ADD_FAILURE() << "no " << path;
            return record;
        }
        record.number = found->second;
        record.offset = intact.parser().recordRow(found->second)->recordOffset;
        record.clusterBytes = intact.parser().bytesPerCluster;
        const uint32_t bytes = intact.parser().bytesPerRecord;
        record.fixed.assign(image_->begin() + static_cast<std::ptrdiff_t>(record.offset),
                            image_->begin() + static_cast<std::ptrdiff_t>(record.offset + bytes));
        RecordHeader header = decodeRecordHeader(record.fixed);
        applyFixups(record.fixed, header);
        record.attributes = enumerateAttributes(record.fixed, header);
        return record;
    }
    const Attribute* attributeOf(const Record& record, uint32_t type) {
        for (const Attribute& a : record.attributes)
            if (a.type == type && a.nameLength == 0) return &a;
        ADD_FAILURE() << "no attribute " << type;
        return nullptr;
    }
    // Saves the file at `path` of a damaged image; returns the save's outcome.
    Status save(std::vector<uint8_t> damaged, const std::string& path, const test::TempFolder& out) {
        Parsed parsed(std::move(damaged));
        EXPECT_TRUE(parsed.parse().ok());
        const auto paths = pathsOf(parsed.parser());
        auto found = paths.find(path);
        if (found == paths.end()) return corruptError("no " + path);
        Progress quiet;
        return fs::recoverFile(parsed.parser(), found->second, out.path() + "/" + path, quiet);
    }

    static std::vector<uint8_t>* image_;
    static Parsed* intact_;  // the undamaged volume, parsed once
    static bool intactParsed_;
};
std::vector<uint8_t>* DamagedNtfs::image_ = nullptr;
Parsed* DamagedNtfs::intact_ = nullptr;
bool DamagedNtfs::intactParsed_ = false;

// Runs that end before the data does leave bytes nobody can read: the file is saved as
// .partial and reported, never padded with zeros and called complete.
TEST_F(DamagedNtfs, RunsShorterThanTheFileMakeItPartial) {
    Record large = recordOf("large.bin");
    const Attribute* data = attributeOf(large, kData);
    ASSERT_TRUE(data != nullptr && data->nonResident);
    // Halve the first run's length field in place.
    const size_t runList = data->offset + data->runListOffset;
    const size_t lengthBytes = large.fixed[runList] & 0x0F;
    const uint64_t length = littleEndian(large.fixed, runList + 1, lengthBytes);
    ASSERT_GT(length, 2u);
    std::vector<uint8_t> damaged = *image_;
    putInRecord(damaged, large.offset, runList + 1, length / 2, lengthBytes);

    test::TempFolder out;
    Status saved = save(std::move(damaged), "large.bin", out);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message.find("runs hold"), std::string::npos) << saved.error().message;
    EXPECT_TRUE(exists(out.path() + "/large.bin.partial"));
    EXPECT_FALSE(exists(out.path() + "/large.bin"));
}

// An attribute list naming a record that is no part of the file (another file's record, or
// no record at all) cannot lend the file its data or its size.
TEST_F(DamagedNtfs, ExtensionRecordsMustNameTheirFile) {
    Record fragmented = recordOf("fragmented.bin");
    Record large = recordOf("large.bin");
    const Attribute* list = attributeOf(fragmented, kAttributeList);
    ASSERT_NE(list, nullptr);
    // The list lies in the record, or (this one, with a run per hole it was written into)
    // in a cluster of its own.
    std::vector<uint8_t> listBytes;
    std::function<void(std::vector<uint8_t>&, size_t, uint64_t)> putReference;
    if (!list->nonResident) {
        const size_t start = list->offset + list->contentOffset;
        listBytes.assign(fragmented.fixed.begin() + static_cast<std::ptrdiff_t>(start),
                         fragmented.fixed.begin() +
                             static_cast<std::ptrdiff_t>(start + list->contentLength));
        putReference = [&, start](std::vector<uint8_t>& image, size_t at, uint64_t value) {
            putInRecord(image, fragmented.offset, start + at, value, 8);
        };
    } else {
        auto runs = decodeRunList(runListBytes(fragmented.fixed, *list), list->lastVcn + 1,
                                  ~uint64_t{0});
        ASSERT_TRUE(runs.ok() && !runs.value().empty() && !runs.value()[0].sparse);
        ASSERT_GE(runs.value()[0].length * fragmented.clusterBytes, list->realSize);
        const size_t start = runs.value()[0].lcn * fragmented.clusterBytes;
        listBytes.assign(image_->begin() + static_cast<std::ptrdiff_t>(start),
                         image_->begin() + static_cast<std::ptrdiff_t>(start + list->realSize));
        putReference = [start](std::vector<uint8_t>& image, size_t at, uint64_t value) {
            for (size_t i = 0; i < 8; ++i) image[start + at + i] = uint8_t(value >> (8 * i));
        };
    }
    // The list's entries of the data stream that lie in other records.
    std::vector<size_t> references;  // where their references lie in the list
    uint64_t extension = 0;
    for (size_t at = 0; at + 26 <= listBytes.size();) {
        const uint64_t type = littleEndian(listBytes, at, 4);
        const uint64_t length = littleEndian(listBytes, at + 4, 2);
        const uint64_t reference = littleEndian(listBytes, at + 16, 6);
        if (length < 26) break;
        if (type == kData && reference != fragmented.number) {
            references.push_back(at + 16);
            extension = reference;
        }
        at += length;
    }
    ASSERT_FALSE(references.empty());

    struct Case {
        const char* name;
        const char* message;
        std::vector<uint8_t> image;
    };
    std::vector<Case> cases;
    {
        Case foreign{"another file's record", "belongs to record", *image_};
        for (size_t at : references) putReference(foreign.image, at, large.number);
        cases.push_back(std::move(foreign));
    }
    {
        // The extension record's number through the MFT: the first fixture's MFT is one run
        // from its first record.
        Case gone{"a record that is no record", "no FILE record", *image_};
        const uint64_t mftStart = fragmented.offset - fragmented.number * 1024;
        std::fill_n(gone.image.begin() + static_cast<std::ptrdiff_t>(mftStart + extension * 1024),
                    4, uint8_t{0});
        cases.push_back(std::move(gone));
    }
    for (Case& c : cases) {
        test::TempFolder out;
        Status saved = save(std::move(c.image), "fragmented.bin", out);
        ASSERT_FALSE(saved.ok()) << c.name;
        EXPECT_NE(saved.error().message.find(c.message), std::string::npos)
            << c.name << ": " << saved.error().message;
        EXPECT_TRUE(exists(out.path() + "/fragmented.bin.partial")) << c.name;
    }
}

// A folder no parent link reaches from the root still shows, with all it holds, under
// ORPHAN_ENTRY: whether its own folder's record gives no name or two folders name each
// other as parent. (Both subtrees were listed nowhere before.)
TEST_F(DamagedNtfs, FoldersCutOffFromTheRootShowUnderOrphanEntry) {
    const Record deep = recordOf("deep");
    const Record a = recordOf("deep/a");
    const Record b = recordOf("deep/a/b");
    const Attribute* deepName = attributeOf(deep, kFileName);
    const Attribute* aName = attributeOf(a, kFileName);
    ASSERT_TRUE(deepName != nullptr && aName != nullptr);

    std::vector<uint8_t> nameless = *image_;
    // A length of 255 UTF-16 units is no name this parser reads; the record is still a folder.
    putInRecord(nameless, deep.offset, deepName->offset + deepName->contentOffset + 64, 0xFF, 1);
    std::vector<uint8_t> loop = *image_;
    const uint64_t bSequence = littleEndian(b.fixed, 16, 2);
    putInRecord(loop, a.offset, aName->offset + aName->contentOffset, b.number | bSequence << 48, 8);

    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        std::vector<std::string> shown;  // paths below $OrphanFiles
    };
    const Case cases[] = {
        {"nameless folder", nameless, {"a", "a/b/c/d/e/f/g/bottom.txt"}},
        // The loop a -> b -> a is cut where it closes: b goes under ORPHAN_ENTRY, a below it.
        {"parent loop", loop, {"b", "b/a", "b/c/d/e/f/g/bottom.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed damaged(c.image);
        ASSERT_TRUE(damaged.parse().ok());
        const auto paths = pathsOf(damaged.parser());
        for (const std::string& path : c.shown)
            EXPECT_TRUE(paths.count("$OrphanFiles/" + path)) << path;
        EXPECT_FALSE(paths.count("deep/a/b/c/d/e/f/g/bottom.txt"));
        // Every entry is listed once.
        std::set<fs::EntryId> ids;
        for (const auto& [path, id] : paths) EXPECT_TRUE(ids.insert(id).second) << path;
    }
}

// Record 0 of the MFT holds its runs; when it cannot be used, its copy in $MFTMirr serves,
// and the parse says so.
TEST_F(DamagedNtfs, RecordZeroComesFromTheMirrorWhenItCannotBeRead) {
    ASSERT_TRUE(intactParsed_);
    Parsed& intact = *intact_;
    const auto want = pathsOf(intact.parser());
    const uint64_t mftStart = intact.parser().recordRow(0)->recordOffset;

    std::vector<uint8_t> zeroed = *image_;
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(mftStart), 1024, uint8_t{0});
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint64_t badFrom, badTo;
    };
    const Case cases[] = {{"zeroed", zeroed, 0, 0},
                          {"unreadable", *image_, mftStart, mftStart + 1024}};
    for (const Case& c : cases) {
        Parsed damaged(c.image, c.badFrom, c.badTo);
        auto summary = damaged.parse();
        ASSERT_TRUE(summary.ok()) << c.name;
        const auto& warnings = summary.value().warnings;
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
            return w.find("record 0 of $MFT") != std::string::npos &&
                   w.find("$MFTMirr") != std::string::npos;
        })) << c.name;
        const auto got = pathsOf(damaged.parser());
        for (const auto& [path, id] : want) EXPECT_TRUE(got.count(path)) << c.name << ": " << path;
        EXPECT_EQ(damaged.parser().entryName(0), "$MFT") << c.name;
    }
}

}  // namespace
}  // namespace prendle
