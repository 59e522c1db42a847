// The advanced input page on the NTFS search fixture (tests/fixtures/ntfs_advanced):
// reached from the recovery mode page, its lists and texts after the search, Next into
// the browser's Advanced parse, and the ways back (a paused search, a volume without a
// search, a lost disk).
#include "pages/advance_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "browser/volume_scan_dlg.h"
#include "disk/file_read_seek_flat.h"
#include "disk/session.h"
#include "fs/file_systems.h"
#include "fs/ntfs/ntfs.h"
#include "pages/parce_mode_ntfs_dlg.h"
#include "support/scripted_platform.h"

namespace prendle::pages {
namespace {

// Each test opens the shared unpacked image through a new file reader, then drives a recovery mode
// page into the advanced page with openAdvanced. The pages, their workers and any browser all hang
// below the mode member, so resetting mode tears down the whole chain.
class AdvancedPage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run side by side from writing the
        // same temporary image.
        image_ = testing::TempDir() + "prendle-advanced-" + std::to_string(::getpid()) + ".img";
        // The fixture is unpacked once per suite with the xz tool. A non-zero shell exit status
        // fails the suite set-up before any test opens the image.
        ASSERT_EQ(std::system(("xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                               "/tests/fixtures/ntfs_advanced/disk.img.xz' > '" + image_ + "'")
                                  .c_str()),
                  0);
    }
    // Removes the one image that every test of the suite shared.
    static void TearDownTestSuite() { std::filesystem::remove(image_); }
    void SetUp() override {
        auto reader = std::make_unique<FileReadSeekFlat>();
        // A failed open stops the test here, so later steps never run with an empty session
        // reader.
        ASSERT_TRUE(reader->open(image_));
        session.reader = std::move(reader);
    }
    // The recovery mode page for the volume, in Advanced mode, and Next.
    advanceOptions* openAdvanced(const std::string& fsName = "NTFS",
                                 const std::string& maximum = "3",
                                 const std::string& sizeText = "36   MB",
                                 uint64_t startSector = 2048) {
        // Replacing mode destroys any earlier dialog and the pages it opened, so each call starts
        // from a new recovery mode page.
        mode = std::make_unique<ParceModeNtfsDlg>(platform, -1);
        mode->setSession(session);
        // The default is a 36 MB volume at sector 2048. The kind comes from the name, so "extX" or
        // "FAT64" choose their own search.
        mode->volume = VolumeInfo{fsName, "", "0", sizeText, startSector,
                                  fileSystemKindFromName(fsName)};
        mode->initialise();
        // Advanced is chosen before Next, and the maximum is set between the two, so the advanced
        // page can read it when it opens.
        mode->command(ParceModeNtfsDlg::kAdvanced);
        mode->setText(ParceModeNtfsDlg::kMaxEdit, maximum);
        mode->command(ParceModeNtfsDlg::kNext);
        // The cast gives null when Next opened no page, or a page of another type. Callers check
        // this with ASSERT_NE.
        return dynamic_cast<advanceOptions*>(mode->child());
    }

    // Path of the unpacked image, set once in SetUpTestSuite and defined outside the class below.
    static std::string image_;
    // Records each message text shown (texts) and supplies answers queued by a test to the
    // questions asked.
    test::ScriptedPlatform platform;
    Session session;
    std::unique_ptr<ParceModeNtfsDlg> mode;
};
// The static member needs this one definition outside the class.
std::string AdvancedPage::image_;

TEST_F(AdvancedPage, TheSearchFillsTheListsAndNextParsesTheChosenCandidate) {
    advanceOptions* page = openAdvanced();
    ASSERT_NE(page, nullptr);
    // Joining the search worker makes the lists and texts final before they are read.
    page->worker().join();
    EXPECT_EQ(page->control(advanceOptions::kCandidates).items,
              (std::vector<std::string>{"MFT_ENTRY:0", "MFT_ENTRY:1"}));
    EXPECT_EQ(page->control(advanceOptions::kCandidates).selection, 0);
    EXPECT_EQ(page->control(advanceOptions::kClusters).items.front(), "8");
    EXPECT_EQ(page->control(advanceOptions::kClusters).selection, 0);
    EXPECT_TRUE(page->control(advanceOptions::kClusters).visible);
    // The heap list is shown only for an exFAT search, as the FAT64 case of the next test checks.
    EXPECT_FALSE(page->control(advanceOptions::kHeaps).visible);
    EXPECT_EQ(page->control(advanceOptions::kCandidateLabel).text, "TFS :");
    EXPECT_EQ(platform.texts().back(),
              "Number of MFT-ENTRY found = 2 . Please select the choice from combo box and click "
              "Next button to proceed.");
    EXPECT_EQ(page->control(advanceOptions::kStatus).text, "Parsing done.Click next to continue.");
    // rfind at position 0 can only match at the start, so this checks that the tooltip begins with
    // the amount read. The time that follows varies from run to run.
    EXPECT_EQ(page->control(advanceOptions::kStatus).tooltip.rfind("read 36 MiB in ", 0), 0u);
    EXPECT_TRUE(page->control(advanceOptions::kNext).enabled);
    EXPECT_TRUE(page->control(advanceOptions::kBack).enabled);
    // Stop is hidden once the search has ended.
    EXPECT_FALSE(page->control(advanceOptions::kStop).visible);

    // The older volume, behind this one.
    page->listSelectionChanged(advanceOptions::kCandidates, 1);
    // Next hands the chosen index, 1, to a new browser, which runs its Advanced parse on its own
    // worker.
    page->command(advanceOptions::kNext);
    auto* browser = dynamic_cast<browser::VolumeScanDlg*>(page->child());
    ASSERT_NE(browser, nullptr);
    browser->worker().join();
    // The browser gets the same candidate and cluster lists as the page and keeps the selection
    // made on it.
    EXPECT_EQ(browser->control(browser::VolumeScanDlg::kCandidates).items,
              page->control(advanceOptions::kCandidates).items);
    EXPECT_EQ(browser->control(browser::VolumeScanDlg::kCandidates).selection, 1);
    EXPECT_EQ(browser->control(browser::VolumeScanDlg::kClusters).items,
              page->control(advanceOptions::kClusters).items);
    // The browser parses with the very file system object the page searched, not a newly opened
    // one.
    EXPECT_EQ(browser->currentParser(), page->searchedFileSystem().get());
    std::vector<std::string> top;
    // Collects the names on the tree's first level, to look for folders of the older volume.
    for (TreeItem item : browser->tree.children(browser->rootItem()))
        top.emplace_back(browser->tree.text(item));
    EXPECT_NE(std::find(top.begin(), top.end(), "old"), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), "report.txt"), top.end());
    EXPECT_EQ(platform.texts().back(),
              "Scanning processing done.Select save button to save the data.");

    // Back to the advanced page, Back to the recovery mode page, and Next again: a fresh
    // search with the same lists.
    browser->command(browser::VolumeScanDlg::kBack);
    // With the browser closed, Back from the advanced page leaves the mode page with no child.
    page->command(advanceOptions::kBack);
    EXPECT_EQ(mode->child(), nullptr);
    // A second Next builds a new advanced page, so the count of two below comes from a fresh
    // search.
    mode->command(ParceModeNtfsDlg::kNext);
    auto* again = dynamic_cast<advanceOptions*>(mode->child());
    ASSERT_NE(again, nullptr);
    again->worker().join();
    EXPECT_EQ(again->control(advanceOptions::kCandidates).items.size(), 2u);
}

// The FAT32 and exFAT searches through the page: the FAT32 volume formatted again over
// old folders (tests/fixtures/fat_advanced) and the exFAT fixture with its boot regions
// zeroed; a volume of zeros, where the FAT32 search finds nothing.
TEST_F(AdvancedPage, FatAndExFatSearchesFillTheListsAndNextParsesTheChoice) {
    // Expectations for one image; candidates, top and the Next branch all depend on whether the
    // search finds anything.
    struct Case {
        const char* name;
        std::string fixture;  // "" : a volume of zeros
        std::string fsName;
        std::string label;
        std::vector<std::string> candidates;
        std::string message;
        std::string status;
        std::vector<std::string> top;  // some of the browser's first level
    };
    const std::string fat32Message =
        "Number of FAT32-ENTRY found = 2 . Please select the choice from combo box and click "
        "Next button to proceed.";
    const std::string exFatMessage =
        "Number of FAT64-ENTRY found = 1 and Number of HeapOffset-ENTRY found =  1  . Please "
        "select the choice from ( Entry and Heap ) Combobox and click Next button to proceed.";
    // The NTFS page's status reads "Click next" and these read "Click Next". In the zero case,
    // 4194304 − 262144 = 3932160, the start of the sixteenth 256 KiB chunk.
    const Case cases[] = {
        {"Fat32", "fat_advanced/fat32.img.xz", "FAT32", "TFS :",
         {"FAT32_ENTRY:0", "FAT32_ENTRY:1"}, fat32Message, "Parsing done.Click Next to continue.",
         {"ORPHAN ENTRY", "NEW"}},
        {"ExFat", "exfat/exfat.img.xz", "FAT64", "Total fat64 Entries Found:", {"FAT64_ENTRY:0"},
         exFatMessage, "Parsing done.Click Next to continue.", {"ORPHAN ENTRY", "frag", "trash"}},
        // The status line keeps the search's last text: the last 256 KiB chunk of 4 MiB.
        {"Fat32NothingFound", "", "FAT32", "TFS :", {}, "NO FAT  FAT32-ENTRY found ..",
         "Parsing Disk Currently at position 3932160.000000 of the disk of size 4194304.000000", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own image, named after the case and removed at the end of the loop.
        const std::string image = testing::TempDir() + "prendle-advanced-" + c.name + ".img";
        // A case without a fixture is a 4 MiB (4194304-byte) file of zeros made by truncate. The
        // others are unpacked, then their first 24 sectors of 512 bytes (12288 bytes) are zeroed;
        // conv=notrunc keeps the image's size.
        const std::string make =
            c.fixture.empty()
                ? "truncate -s 4M '" + image + "'"
                : "xz -dc '" + std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/" + c.fixture +
                      "' > '" + image + "' && dd if=/dev/zero of='" + image +
                      "' bs=512 count=24 conv=notrunc status=none";
        ASSERT_EQ(std::system(make.c_str()), 0);
        auto reader = std::make_unique<FileReadSeekFlat>();
        ASSERT_TRUE(reader->open(image));
        // Replaces the suite image's reader, so the pages that openAdvanced makes read this case's
        // image.
        session.reader = std::move(reader);
        // The volume is given no size text and starts at sector 0 of this image.
        advanceOptions* page = openAdvanced(c.fsName, "3", "", 0);
        ASSERT_NE(page, nullptr);
        page->worker().join();
        EXPECT_EQ(page->control(advanceOptions::kCandidateLabel).text, c.label);
        EXPECT_EQ(page->control(advanceOptions::kCandidates).items, c.candidates);
        EXPECT_EQ(platform.texts().back(), c.message);
        EXPECT_EQ(page->control(advanceOptions::kStatus).text, c.status);
        // FAT64 is the name given to the exFAT case, and only that case expects the heap list to
        // be shown and filled.
        const bool exFat = c.fsName == "FAT64";
        EXPECT_EQ(page->control(advanceOptions::kHeaps).visible, exFat);
        if (exFat) {
            EXPECT_EQ(page->control(advanceOptions::kHeaps).items,
                      std::vector<std::string>{"HEAP_OFFSET_ENTRY:0"});
        }
        page->command(advanceOptions::kNext);
        auto* browser = dynamic_cast<browser::VolumeScanDlg*>(page->child());
        // The zero case has an empty candidate list, so Next must open no browser.
        if (c.candidates.empty()) {
            EXPECT_EQ(browser, nullptr);  // nothing to choose: Next does nothing
        } else {
            ASSERT_NE(browser, nullptr);
            browser->worker().join();
            std::vector<std::string> top;
            for (TreeItem item : browser->tree.children(browser->rootItem()))
                top.emplace_back(browser->tree.text(item));
            for (const std::string& name : c.top)
                EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;
            EXPECT_EQ(platform.texts().back(),
                      "Scanning processing done.Select save button to save the data.");
            // The browser is closed before the page's Back, in the same order as the first test.
            browser->command(browser::VolumeScanDlg::kBack);
        }
        page->command(advanceOptions::kBack);
        EXPECT_EQ(mode->child(), nullptr);
        // The mode page and its pages are destroyed before their image is removed; the next case
        // makes new ones.
        mode.reset();
        std::filesystem::remove(image);
    }
}

TEST_F(AdvancedPage, NextBeforeTheListsAreFilledDoesNothing) {
    advanceOptions* page = openAdvanced();
    page->command(advanceOptions::kNext);  // at once: Next is disabled, the lists empty
    // Next leaves no child while the lists are still empty.
    EXPECT_EQ(page->child(), nullptr);
    // Joining lets the running search end before the fixture tears the page down.
    page->worker().join();
}

TEST_F(AdvancedPage, AMaximumBelowOneSearchesForThree) {
    // "0" is below one, and the page stores 3 in its place.
    advanceOptions* page = openAdvanced("NTFS", "0");
    page->worker().join();
    EXPECT_EQ(page->maxCandidates, 3u);
    advanceOptions* one = nullptr;
    // Back closes this page, and openAdvanced then replaces the mode page with a new one.
    page->command(advanceOptions::kBack);
    one = openAdvanced("NTFS", "1");
    one->worker().join();
    // With a maximum of 1, the search keeps a single candidate out of the two the fixture yields.
    EXPECT_EQ(one->control(advanceOptions::kCandidates).items.size(), 1u);
}

TEST_F(AdvancedPage, VolumesWithoutASearchOrADiskGiveAMessageAndAWayBack) {
    struct Case {
        const char* name;
        std::string fsName;
        bool withReader;
        const char* text;
    };
    // ExtHasNoSearch keeps the reader, while NoDisk removes it before the page opens.
    const Case cases[] = {
        {"ExtHasNoSearch", "extX", true, "The advanced mode has no search for a extX volume."},
        {"NoDisk", "NTFS", false,
         "Please Restart the program to re begin necessary initialization..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader is not put back. NoDisk is the last case, and SetUp gives the next test a new
        // reader.
        if (!c.withReader) session.reader.reset();
        advanceOptions* page = openAdvanced(c.fsName);
        ASSERT_NE(page, nullptr);
        page->worker().join();
        // In both cases the page ends with a message, Next disabled and Back enabled, so the user
        // can only go back.
        EXPECT_EQ(platform.texts().back(), c.text);
        EXPECT_TRUE(page->control(advanceOptions::kBack).enabled);
        EXPECT_FALSE(page->control(advanceOptions::kNext).enabled);
        page->command(advanceOptions::kBack);
        EXPECT_EQ(mode->child(), nullptr);
    }
}

// A search that holds at a latch until the test opens it, then polls for a stop.
class HeldFileSystem : public fs::FileSystem {
public:
    // Every parse fails with this message, which the last test expects to see in the browser.
    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override {
        return corruptError("the MFT copy gave no named record");
    }
    std::vector<fs::EntryId> topLevel() const override { return {}; }
    std::vector<fs::EntryId> children(fs::EntryId) const override { return {}; }
    uint64_t entryCount() const override { return 0; }
    bool usable(fs::EntryId) const override { return false; }
    bool isFolder(fs::EntryId) const override { return false; }
    bool isDeleted(fs::EntryId) const override { return false; }
    fs::EntryFacts facts(fs::EntryId) const override { return {}; }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    Status extract(fs::EntryId, const FileHandle&, Progress&) override { return {}; }
    Status useCandidate(const fs::CandidateChoice&) override { return {}; }
    // With hold false, it returns one candidate at once. Otherwise it signals that it has entered,
    // waits for the test to open the latch, loops on checkpoint, and reports a stopped search.
    Result<fs::CandidateSearch> searchCandidates(uint64_t, Progress& progress) override {
        if (!hold) {
            fs::CandidateSearch out;
            out.candidates = {"MFT_ENTRY:0"};
            out.clusterChoices = {"8"};
            return out;
        }
        {
            // entered is set and announced under the mutex, so the test's wait cannot miss it. The
            // same wait then sleeps until the test sets opened.
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [] { return opened; });
        }
        fs::CandidateSearch out;
        // Each pass calls checkpoint, and the loop ends only when checkpoint returns false. A
        // search that never gets false never returns.
        while (progress.checkpoint()) {
        }
        // stopped is set because reaching this line means checkpoint returned false.
        out.stopped = true;
        out.candidates = {"MFT_ENTRY:0"};
        out.clusterChoices = {"8"};
        out.foundMessage = "found";
        return out;
    }
    // These members are static because the registry's open lambda creates the instance out of the
    // test's reach. The test and the search thread meet only through these shared members.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool entered = false, opened = false;
    static inline bool hold = true;  // false: the search ends at once
};

TEST_F(AdvancedPage, APausedSearchIsStoppedAndAwaitedBeforeThePageGoes) {
    // The NTFS line is swapped for one whose search the test holds.
    fs::unregisterFileSystem("ntfs");
    // The copy keeps every field of the NTFS type but open, which now returns the held search.
    fs::FileSystemType held = fs::ntfsFileSystem();
    held.open = [](const VolumeView&, const VolumeInfo&,
                   const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        return std::make_unique<HeldFileSystem>();
    };
    fs::registerFileSystem(held);
    enum class Way { StopThenBack, Exit, Destroyed };
    // Each of the three ways of leaving a paused search runs in turn, each on a new page.
    for (Way way : {Way::StopThenBack, Way::Exit, Way::Destroyed}) {
        SCOPED_TRACE(static_cast<int>(way));
        // The flags are shared statics, so each round clears them before its search starts.
        HeldFileSystem::entered = HeldFileSystem::opened = false;
        advanceOptions* page = openAdvanced();
        {
            std::unique_lock lock(HeldFileSystem::mutex);
            // Waits until the search thread is inside searchCandidates, so the page is known to be
            // mid-search when Back is checked.
            HeldFileSystem::changed.wait(lock, [] { return HeldFileSystem::entered; });
        }
        EXPECT_FALSE(page->control(advanceOptions::kBack).enabled);
        // Pause is pressed while the search is still held at the latch.
        page->command(advanceOptions::kPause);
        EXPECT_EQ(page->control(advanceOptions::kStatus).text, "Pause button pressed");
        {
            std::lock_guard lock(HeldFileSystem::mutex);
            // opened is set under the mutex, and the notify follows the unlock, so the search's
            // wait sees the change when it wakes.
            HeldFileSystem::opened = true;
        }
        HeldFileSystem::changed.notify_all();
        // The released search now reaches checkpoint. This waits until the worker is parked by the
        // pause, so every way starts from the same state.
        page->worker().waitUntilParked();
        if (way == Way::StopThenBack) {
            page->command(advanceOptions::kStop);  // Stop enables Back, as on every page
            EXPECT_EQ(page->control(advanceOptions::kStatus).text, "stop button pressed");
            EXPECT_TRUE(page->control(advanceOptions::kBack).enabled);
            page->command(advanceOptions::kBack);
            EXPECT_EQ(mode->child(), nullptr);
        } else if (way == Way::Exit) {
            // The queued Yes answers the exit question that Cancel asks.
            platform.answers.push_back(ui::Answer::Yes);
            page->command(ui::Page::kCancel);
            EXPECT_EQ(platform.exitCode, 0);
            // Exit stops the parked worker and has waited for it by the time command returns.
            EXPECT_EQ(page->control(advanceOptions::kStatus).text, "All thread Stopped");
            EXPECT_FALSE(page->worker().running());
            mode.reset();
        } else {
            // This way leaves stopping and awaiting the parked worker to the destructors alone.
            mode.reset();  // the sanitizers see any use of the page after this
        }
    }
    // Restores the real NTFS type for the tests that follow.
    fs::unregisterFileSystem("ntfs");
    fs::registerFileSystem(fs::ntfsFileSystem());
}

TEST_F(AdvancedPage, AFailedAdvancedParseIsReportedNotCalledDone) {
    // Same swap as the paused test, but hold is cleared so the search returns at once and Next
    // reaches the failing parse.
    fs::unregisterFileSystem("ntfs");
    fs::FileSystemType failing = fs::ntfsFileSystem();
    failing.open = [](const VolumeView&, const VolumeInfo&,
                      const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        return std::make_unique<HeldFileSystem>();
    };
    fs::registerFileSystem(failing);
    HeldFileSystem::hold = false;
    advanceOptions* page = openAdvanced();
    page->worker().join();
    page->command(advanceOptions::kNext);
    auto* browser = dynamic_cast<browser::VolumeScanDlg*>(page->child());
    ASSERT_NE(browser, nullptr);
    browser->worker().join();
    // The parse error is the last text shown, and no text ever claims the scan is done.
    EXPECT_EQ(platform.texts().back(), "the MFT copy gave no named record");
    for (const std::string& text : platform.texts())
        EXPECT_NE(text, "Scanning processing done.Select save button to save the data.");
    EXPECT_EQ(browser->control(browser::VolumeScanDlg::kStatus).text,
              "the MFT copy gave no named record");
    // Back stays enabled, so the user can leave a failed parse.
    EXPECT_TRUE(browser->control(browser::VolumeScanDlg::kBack).enabled);
    // hold and the real NTFS type are put back for the tests that follow.
    HeldFileSystem::hold = true;
    fs::unregisterFileSystem("ntfs");
    fs::registerFileSystem(fs::ntfsFileSystem());
}

}  // namespace
}  // namespace prendle::pages
