/*
 * Tests the disk export: naming a free destination, dropping zero pages from the pieces written,
 * the progress status text, and whole runs of runDiskExport over VDI images built in memory and
 * written to temporary files. The fixture's run copies a request, sets freshReader, and appends
 * the result's message and status to the listener, so each test reads one record of what a user
 * would see. RecordingProgress keeps every status, the progress range and each position, and its
 * onStatus hook lets a test act in the middle of an export.
 */
#include "disk/disk_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <unistd.h>

#include "disk/session.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

// The export's reports, and what a page shows after it: its message box and status text.
class RecordingProgress : public Progress {
public:
    void status(const std::string& text) override {
        statuses.push_back(text);
        if (onStatus) onStatus();
    }
    void progressRange(uint64_t lower, uint64_t upper) override { range = {lower, upper}; }
    void progressPos(uint64_t position) override { positions.push_back(position); }

    std::vector<std::string> messages, statuses;
    std::vector<uint64_t> positions;
    std::pair<uint64_t, uint64_t> range{};
    // Called after each status is recorded; the stop test uses it to request a stop during the
    // export.
    std::function<void()> onStatus;
};

class DiskExport : public testing::Test {
protected:
    // As the first page does: a reader of its own for the image it chose.
    ExportOutcome run(const ExportRequest& chosen, RecordingProgress& listener,
                      bool freshReader = true) {
        ExportRequest request = chosen;
        // With false the export is expected to use whatever reader the session already holds.
        request.freshReader = freshReader;
        const ExportResult result = runDiskExport(session, request, listener);
        if (!result.message.empty()) listener.messages.push_back(result.message);
        if (!result.status.empty()) listener.statuses.push_back(result.status);
        return result.outcome;
    }
    Session session;
};

TEST(ExportNaming, NumbersTakenNamesFromOne) {
    std::set<std::string> taken;
    auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
    EXPECT_EQ(exportDestinationName("/out", "/images/disk.vdi", exists), "/out/disk.vdi.img");
    taken = {"/out/disk.vdi.img", "/out/1disk.vdi.img"};
    // Both names are taken, so the numeric prefix counts on to 2; a trailing slash on the folder
    // gives the same result as none.
    EXPECT_EQ(exportDestinationName("/out/", "/images/disk.vdi", exists), "/out/2disk.vdi.img");
    // A source path with no folder part gets the fixed name Recovered_diskimg.img instead.
    EXPECT_EQ(exportDestinationName("/out", "disk.vdi", exists), "/out/Recovered_diskimg.img");
    taken = {"/out/Recovered_diskimg.img"};
    EXPECT_EQ(exportDestinationName("/out", "disk.vdi", exists), "/out/1Recovered_diskimg.img");
}

TEST(ExportZeroRuns, AlignedRunsOfZerosInsideStoredPiecesBecomeHoles) {
    // 5 pages: zeros, data, zeros, data in the last byte only, zeros; then a 100-byte tail.
    Bytes bytes(5 * 4096 + 100, 0);
    bytes[4096 + 7] = 1;
    bytes[4 * 4096 - 1] = 2;
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, size_t>> pieces, expected;
    };
    // The cases expect 4096-byte pages and drop a page's part inside a piece when all its bytes
    // there are zero: for the unaligned piece 4000..4300 the 96 bytes in page 0 go and the 204
    // from 4096 stay; for the meeting pieces 6000..8192 holds only zeros, so only 4096..6000 of
    // page 1 survives.
    const Case cases[] = {
        {"whole chunk", {{0, bytes.size()}}, {{4096, 4096}, {3 * 4096, 4096}}},
        {"unaligned piece", {{4000, 300}}, {{4096, 204}}},
        {"two pieces meeting", {{0, 6000}, {6000, 10400}}, {{4096, 1904}, {3 * 4096, 4096}}},
        {"zero tail kept out", {{5 * 4096, 100}}, {}},
        {"no pieces", {}, {}},
    };
    for (const auto& c : cases) {
        // Keeps the 100-byte tail all zeros for these cases; after the loop a nonzero byte in it
        // keeps the whole tail.
        bytes[5 * 4096 + 50] = 0;
        EXPECT_EQ(withoutZeroRuns(bytes, c.pieces), c.expected) << c.name;
    }
    bytes[5 * 4096 + 50] = 9;
    EXPECT_EQ(withoutZeroRuns(bytes, {{5 * 4096, 100}}),
              (std::vector<std::pair<size_t, size_t>>{{5 * 4096, 100}}));
}

TEST(ExportNaming, StatusTextCountsMegabytesAndGigabytes) {
    // 5 MiB of 1 GiB: 5 / 1024 = 0.004883 GB, printed with six decimals.
    EXPECT_EQ(exportStatusText(5 * 1048576, 1073741824),
              "5 MB of 1024 MB or 0.004883 GB of 1.000000 GB Saved");
}

TEST_F(DiskExport, WritesEveryByteOfTheDiskWithAShortLastChunk) {
    // 13 blocks of 1 MiB: two whole 5 MiB chunks and one of 3 MiB.
    std::vector<bool> stored{true,  false, true,  true,  false, false, true,
                             false, false, false, false, true,  false};
    auto image = test::buildVdi(1 << 20, stored);
    test::TempFile file(image.file, ".vdi");
    test::TempFolder out;
    RecordingProgress listener;
    ExportRequest request{file.path(), ImageKind::Vdi, out.path() + "/disk.img"};
    EXPECT_EQ(run(request, listener), ExportOutcome::Saved);
    EXPECT_EQ(test::readWholeFile(request.destination), image.disk);
    // The range counts 512-byte sectors, so 13 MiB is 13 * 2048; position 20480 is 10 MiB, the end
    // of the two whole chunks.
    EXPECT_EQ(listener.range, std::make_pair(uint64_t{0}, uint64_t{13 * 2048}));
    EXPECT_EQ(listener.positions, (std::vector<uint64_t>{0, 20480}));
    ASSERT_GE(listener.statuses.size(), 2u);
    EXPECT_EQ(listener.statuses[listener.statuses.size() - 2],
              "13 MB of 13 MB or 0.012695 GB of 0.012695 GB Saved");
    EXPECT_EQ(listener.statuses.back(), "Image Saved,Choose any one of the mode and click next.");
    EXPECT_TRUE(listener.messages.empty());
    // A successful export leaves no reader in the session.
    EXPECT_EQ(session.reader, nullptr);
}

TEST_F(DiskExport, StopKeepsTheChunkJustWritten) {
    auto image = test::buildVdi(1 << 20, std::vector<bool>(12, true));
    test::TempFile file(image.file, ".vdi");
    test::TempFolder out;
    RecordingProgress listener;
    // Stop is pressed while the second chunk is read.
    int statusCount = 0;
    listener.onStatus = [&] {
        if (++statusCount == 1) listener.requestStop();
    };
    ExportRequest request{file.path(), ImageKind::Vdi, out.path() + "/disk.img"};
    EXPECT_EQ(run(request, listener), ExportOutcome::Stopped);
    Bytes written = test::readWholeFile(request.destination);
    // Both chunks written before the stop takes effect stay in the file, and they match the start
    // of the disk.
    EXPECT_EQ(written.size(), 2 * kExportChunkBytes);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), image.disk.begin()));
    EXPECT_EQ(listener.statuses.back(), "Image Saved,Choose any one of the mode and click next.");
}

TEST_F(DiskExport, FailuresShowTheirMessageAndReleaseTheReader) {
    auto image = test::buildVdi(1 << 20, {true});
    test::TempFile file(image.file, ".vdi");
    test::TempFolder out;

    RecordingProgress noFolder;
    ExportRequest bad{file.path(), ImageKind::Vdi, out.path() + "/missing/disk.img"};
    EXPECT_EQ(run(bad, noFolder), ExportOutcome::Failed);
    EXPECT_EQ(noFolder.messages, std::vector<std::string>{"File cannot be Created"});
    EXPECT_EQ(session.reader, nullptr);

    // A link already under the name is never written through, even one left dangling.
    test::TempFolder elsewhere;
    const std::string target = elsewhere.path() + "/victim";
    // A dangling link is made at the destination name; the export must fail and the link's target
    // must not come into being.
    ASSERT_EQ(::symlink(target.c_str(), (out.path() + "/linked.img").c_str()), 0);
    RecordingProgress linked;
    ExportRequest throughLink{file.path(), ImageKind::Vdi, out.path() + "/linked.img"};
    EXPECT_EQ(run(throughLink, linked), ExportOutcome::Failed);
    EXPECT_EQ(linked.messages, std::vector<std::string>{"File cannot be Created"});
    EXPECT_FALSE(std::filesystem::exists(target));

    // No reader made for the image and none left from the volume list.
    RecordingProgress lost;
    ExportRequest request{file.path(), ImageKind::Vdi, out.path() + "/disk.img"};
    EXPECT_EQ(run(request, lost, false), ExportOutcome::Failed);
    EXPECT_EQ(lost.messages, std::vector<std::string>{
                                 "Information lost, please click Back button and parse again"});
}

TEST_F(DiskExport, AnUnreadableBlockEndsTheExportWithTheErrorInTheStatusLine) {
    auto image = test::buildVdi(1 << 20, std::vector<bool>(8, true));
    // Entry 6 of the block map, 4 bytes each, gets a value the test expects to be unreadable; that
    // block lies at 6 MiB, inside the second 5 MiB chunk, so only the first chunk reaches the
    // file.
    test::putLe32(image.file, test::kVdiBlockMapOffset + 6 * 4, 0x00FFFFFF);
    test::TempFile file(image.file, ".vdi");
    test::TempFolder out;
    RecordingProgress listener;
    ExportRequest request{file.path(), ImageKind::Vdi, out.path() + "/disk.img"};
    EXPECT_EQ(run(request, listener), ExportOutcome::Failed);
    EXPECT_EQ(listener.statuses.back().rfind("Exit with error number ", 0), 0u)
        << listener.statuses.back();
    EXPECT_EQ(test::readWholeFile(request.destination).size(), kExportChunkBytes);
}

}  // namespace
}  // namespace prendle
