// The NTFS search for MFT copies on a disk made by mkntfs and ntfs-3g (tests/fixtures/
// ntfs_advanced): a newer volume with a zeroed boot sector, quick-formatted over an older
// one with 512-byte clusters at another base. Compared with what fls and icat read from
// both volumes when the fixture was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/file_handle.h"
#include "disk/memory_sector_source.h"
#include "fs/common/recover.h"
#include "fs/common/tree_walk.h"
#include "fs/ntfs/ntfs.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/ntfs_advanced/";
constexpr uint64_t kVolumeStartSector = 2048;

std::vector<uint8_t> unpackDisk(const std::string& name = "disk.img.xz") {
    return test::unpackedFixture("ntfs_advanced/" + name);
}

nlohmann::json reference() {
    auto bytes = test::readWholeFile(kFixtures + "reference.json");
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

// Where a volume of the reference has its MFT, from the newer volume's start.
uint64_t mftOffsetOf(const nlohmann::json& volume) {
    return (volume["start_sector"].get<uint64_t>() - kVolumeStartSector) * 512 +
           volume["mft_byte"].get<uint64_t>();
}

std::map<std::string, nlohmann::json> liveFilesOf(const nlohmann::json& volume) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& e : volume["entries"])
        if (e.contains("sha256")) out[e["path"].get<std::string>()] = e;
    return out;
}

using test::sha256OfFile;

class NtfsCandidates : public testing::Test {
protected:
    static void SetUpTestSuite() {
        disk_ = new std::vector<uint8_t>(unpackDisk());
        reference_ = new nlohmann::json(reference());
    }
    static void TearDownTestSuite() {
        delete disk_;
        delete reference_;
    }
    // The newer volume as the MBR lists it (36 MiB), or as large as `sizeText` says.
    std::unique_ptr<ntfs> open(std::vector<uint8_t> disk, const std::string& sizeText = "36   MB") {
        source_ = std::make_unique<MemorySectorSource>(std::move(disk));
        VolumeInfo info{"NTFS", "", "0", sizeText, kVolumeStartSector, FileSystemKind::Ntfs};
        return std::make_unique<ntfs>(test::viewOf(*source_, kVolumeStartSector), info);
    }
    // Every live file of the parse, recovered and hashed, against the reference volume.
    void expectFilesOf(ntfs& parser, const nlohmann::json& volume) {
        test::TempFolder out;
        std::map<std::string, fs::EntryId> found;
        fs::walkTree(parser, fs::kNoEntry, "",
                     [&](fs::EntryId id, const std::string& path, fs::EntryId) {
                         if (!parser.isFolder(id) && !parser.isDeleted(id))
                             found[path.substr(1)] = id;
                         return true;
                     });
        for (const auto& [path, entry] : liveFilesOf(volume)) {
            if (path.rfind("$", 0) == 0) continue;
            ASSERT_TRUE(found.count(path)) << path;
            const std::string target = out.path() + "/file" + std::to_string(found[path]);
            Progress quiet;
            ASSERT_TRUE(fs::recoverFile(parser, found[path], target, quiet).ok()) << path;
            EXPECT_EQ(sha256OfFile(target), entry["sha256"].get<std::string>()) << path;
        }
    }

    static std::vector<uint8_t>* disk_;
    static nlohmann::json* reference_;
    std::unique_ptr<MemorySectorSource> source_;
    Progress progress_;
};
std::vector<uint8_t>* NtfsCandidates::disk_ = nullptr;
nlohmann::json* NtfsCandidates::reference_ = nullptr;

TEST_F(NtfsCandidates, TheSearchFindsTheVolumesMftAndTheOlderOneBehindIt) {
    auto parser = open(*disk_);
    auto search = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok()) << search.error().message;
    const fs::CandidateSearch& found = search.value();
    EXPECT_EQ(found.candidates, (std::vector<std::string>{"MFT_ENTRY:0", "MFT_ENTRY:1"}));
    ASSERT_EQ(parser->mftCandidates().size(), 2u);
    const auto& current = (*reference_)["current"];
    const auto& older = (*reference_)["older"];
    EXPECT_EQ(parser->mftCandidates()[0].recordOffset, mftOffsetOf(current));
    EXPECT_EQ(parser->mftCandidates()[0].clusterBytes, current["cluster_bytes"].get<uint64_t>());
    EXPECT_EQ(parser->mftCandidates()[1].recordOffset, mftOffsetOf(older));
    EXPECT_EQ(parser->mftCandidates()[1].clusterBytes, older["cluster_bytes"].get<uint64_t>());
    // Legal NTFS clusters only, 512 bytes and 64 KiB included; the page's list starts at 8.
    EXPECT_EQ(found.clusterChoices,
              (std::vector<std::string>{"8", "4", "2", "16", "32", "64", "1", "128"}));
    EXPECT_EQ(found.foundMessage,
              "Number of MFT-ENTRY found = 2 . Please select the choice from combo box and click "
              "Next button to proceed.");
    EXPECT_EQ(found.bytesScanned, 36u * 1048576u);
    EXPECT_FALSE(found.stopped);
}

TEST_F(NtfsCandidates, EachCandidateIsParsedAgainstItsOwnBaseAndClusterSize) {
    // The older volume has 512-byte clusters and begins 24 MiB into this one; the choice of
    // "8" sectors per cluster must not decode it as this volume's 4 KiB clusters.
    for (const auto& [index, name] : {std::pair{size_t{0}, "current"}, {size_t{1}, "older"}}) {
        SCOPED_TRACE(name);
        auto parser = open(*disk_);
        ASSERT_TRUE(parser->searchCandidates(3, progress_).ok());
        ASSERT_TRUE(parser->useCandidate({index, 0, 0}).ok());
        auto parsed = parser->parse(fs::ParseMode::Advanced, progress_);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_TRUE(parser->hasRoot());
        expectFilesOf(*parser, (*reference_)[name]);
    }
}

TEST_F(NtfsCandidates, TheSearchStaysInsideTheVolume) {
    // A volume of 21 MiB ends before the older volume's MFT (24 MiB in), which then lies
    // behind this volume, not in it: a read of whole 10 MiB pieces would reach it.
    auto parser = open(*disk_, "21   MB");
    auto search = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search.value().candidates.size(), 1u);
    EXPECT_EQ(search.value().bytesScanned, 21u * 1048576u);
}

TEST_F(NtfsCandidates, PairingFollowsPlacesOnDiskNotCountsOfRecordsMet) {
    // $Volume (record 3) wiped: $Boot is still seven records after $MFT on the disk, though
    // only six records lie between them that the search could count.
    std::vector<uint8_t> disk = *disk_;
    const uint64_t mft = kVolumeStartSector * 512 + mftOffsetOf((*reference_)["current"]);
    std::memset(disk.data() + mft + 3 * 1024, 0, 1024);
    auto parser = open(std::move(disk));
    auto search = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search.value().candidates.size(), 2u);
}

TEST_F(NtfsCandidates, WithTheFirstRecordsZeroedOnlyTheOlderCopyRemains) {
    std::vector<uint8_t> disk = *disk_;
    const uint64_t mft = kVolumeStartSector * 512 + mftOffsetOf((*reference_)["current"]);
    std::memset(disk.data() + mft, 0, 16 * 1024);
    auto parser = open(std::move(disk));
    auto search = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok());
    ASSERT_EQ(search.value().candidates.size(), 1u);
    ASSERT_TRUE(parser->useCandidate({0, 0, 0}).ok());
    auto parsed = parser->parse(fs::ParseMode::Advanced, progress_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    expectFilesOf(*parser, (*reference_)["older"]);
}

// Overwrites the allocated size of the unnamed $DATA attribute of the record at `offset`.
void spoilAllocatedSize(std::vector<uint8_t>& disk, uint64_t offset) {
    std::vector<uint8_t> record(disk.begin() + static_cast<std::ptrdiff_t>(offset),
                                disk.begin() + static_cast<std::ptrdiff_t>(offset + 1024));
    auto header = ntfs_format::decodeRecordHeader(record);
    ntfs_format::applyFixups(record, header);
    for (const auto& a : ntfs_format::enumerateAttributes(record, header)) {
        if (a.type != ntfs_format::kData || a.nameLength != 0) continue;
        const size_t field = a.offset + 40;
        ASSERT_LT(field + 8, 510u);  // clear of the update-sequence bytes
        disk[offset + field] = 3;    // no cluster count divides 3 bytes
        for (size_t i = 1; i < 8; ++i) disk[offset + field + i] = 0;
    }
}

TEST_F(NtfsCandidates, ACopyThatDoesNotTellItsClusterSizeUsesTheChosenOne) {
    // The older volume's $MFT and $Boot records no longer say their cluster size: the
    // choice decides, and 512-byte clusters ("1") must be among the choices.
    std::vector<uint8_t> disk = *disk_;
    const uint64_t mft = kVolumeStartSector * 512 + mftOffsetOf((*reference_)["older"]);
    spoilAllocatedSize(disk, mft);
    spoilAllocatedSize(disk, mft + 7 * 1024);
    auto parser = open(std::move(disk));
    auto search = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok());
    ASSERT_EQ(parser->mftCandidates().size(), 2u);
    EXPECT_EQ(parser->mftCandidates()[1].clusterBytes, 0u);
    const auto& choices = search.value().clusterChoices;
    const auto one = std::find(choices.begin(), choices.end(), "1");
    ASSERT_NE(one, choices.end());
    ASSERT_TRUE(parser->useCandidate({1, static_cast<size_t>(one - choices.begin()), 0}).ok());
    auto parsed = parser->parse(fs::ParseMode::Advanced, progress_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_TRUE(parsed.value().warnings.empty());
    expectFilesOf(*parser, (*reference_)["older"]);
}

TEST_F(NtfsCandidates, FourKibRecordsPairBootSevenRecordsOfTheirOwnSizeLater) {
    // A volume of 4096-byte sectors: $Boot is 28 KiB after $MFT, where 1 KiB records would
    // put record 7 inside record 1. The volume record gives no size: the disk's end bounds.
    source_ = std::make_unique<MemorySectorSource>(unpackDisk("records4k.img.xz"));
    VolumeInfo info{"NTFS", "", "0", "", 0, FileSystemKind::Ntfs};
    ntfs parser(test::viewOf(*source_, 0), info);
    auto search = parser.searchCandidates(3, progress_);
    ASSERT_TRUE(search.ok());
    ASSERT_EQ(parser.mftCandidates().size(), 1u);
    const auto& volume = (*reference_)["records_4k"];
    EXPECT_EQ(parser.mftCandidates()[0].recordBytes, 4096u);
    EXPECT_EQ(parser.mftCandidates()[0].recordOffset, volume["mft_byte"].get<uint64_t>());
    EXPECT_EQ(search.value().bytesScanned, 8u * 1048576u);
    ASSERT_TRUE(parser.useCandidate({0, 0, 0}).ok());
    auto parsed = parser.parse(fs::ParseMode::Advanced, progress_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    expectFilesOf(parser, volume);
}

TEST_F(NtfsCandidates, TheLimitCapsTheCandidatesFound) {
    auto parser = open(*disk_);
    auto search = parser->searchCandidates(1, progress_);
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search.value().candidates, std::vector<std::string>{"MFT_ENTRY:0"});
    // Below 1 means 3.
    auto again = parser->searchCandidates(0, progress_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().candidates.size(), 2u);
}

TEST_F(NtfsCandidates, ASearchRunAgainKeepsNothingOfTheLastOne) {
    auto parser = open(*disk_);
    ASSERT_TRUE(parser->searchCandidates(3, progress_).ok());
    ASSERT_TRUE(parser->useCandidate({1, 0, 0}).ok());
    ASSERT_TRUE(parser->parse(fs::ParseMode::Advanced, progress_).ok());
    // Back, then Next: the same candidates again, not twice as many, and no old choice.
    auto again = parser->searchCandidates(3, progress_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().candidates.size(), 2u);
    EXPECT_EQ(parser->entryCount(), 0u);
    auto unchosen = parser->parse(fs::ParseMode::Advanced, progress_);
    ASSERT_FALSE(unchosen.ok());
    EXPECT_NE(unchosen.error().message.find("no MFT copy was chosen"), std::string::npos);
    ASSERT_TRUE(parser->useCandidate({0, 0, 0}).ok());
    auto parsed = parser->parse(fs::ParseMode::Advanced, progress_);
    ASSERT_TRUE(parsed.ok());
    expectFilesOf(*parser, (*reference_)["current"]);
}

TEST_F(NtfsCandidates, ChoicesOutsideTheListsAndEmptySearchesAreRefused) {
    struct Case {
        const char* name;
        bool blank;  // a disk of zeros: nothing to find
        fs::CandidateChoice choice;
        const char* fragment;
    };
    const Case cases[] = {
        {"NothingFound", true, {0, 0, 0}, "no MFT copy was found"},
        {"CandidatePastTheList", false, {2, 0, 0}, "no MFT copy 2 (2 found)"},
        {"ClusterChoicePastTheList", false, {0, 8, 0}, "no sectors-per-cluster choice 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = open(c.blank ? std::vector<uint8_t>(disk_->size()) : *disk_);
        ASSERT_TRUE(parser->searchCandidates(3, progress_).ok());
        auto used = parser->useCandidate(c.choice);
        ASSERT_FALSE(used.ok());
        EXPECT_NE(used.error().message.find(c.fragment), std::string::npos) << used.error().message;
        EXPECT_FALSE(parser->parse(fs::ParseMode::Advanced, progress_).ok());
    }
}

TEST_F(NtfsCandidates, AStoppedSearchSaysSoAndKeepsWhatItFound) {
    auto parser = open(*disk_);
    Progress stopped;
    stopped.requestStop();
    auto search = parser->searchCandidates(3, stopped);
    ASSERT_TRUE(search.ok());
    EXPECT_TRUE(search.value().stopped);
    EXPECT_TRUE(search.value().candidates.empty());
}

}  // namespace
}  // namespace prendle
