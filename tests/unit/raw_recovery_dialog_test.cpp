/*
 * Tests the raw recovery page and the signature editor against a scripted platform, plus the file
 * filter parser both pages use. The scripted platform records every message and answers file and
 * folder dialogs from queues the tests fill. Each test gets a fresh fixture: an in-memory 4 MiB
 * disk with planted signature bytes, a volume description, and a temporary folder of its own.
 * Parse and Save run their work on the page's worker thread, so tests join that worker before
 * reading the tree, the list or the messages. Signature files the editor writes are read back
 * through readSignatureFile to check what was stored.
 */
#include "raw/raw_recovery_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "disk/file_read_seek_flat.h"
#include "disk/memory_sector_source.h"
#include "raw/default_signatures.h"
#include "raw/raw_setting_dlg.h"
#include "raw/structure_rule.h"
#include "support/disk_view.h"
#include "support/scripted_platform.h"
#include "ui/file_filter.h"

namespace prendle::raw {
namespace {

namespace fs = std::filesystem;
// Status text left by a refused parse. It ends in a period, while the status after a finished scan
// does not, so each status assertion pins which path set it.
constexpr char kDone[] = "Scanning processing done.Select save button to save the data.";

class RawPages : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and separate tests from sharing one
        // folder.
        folder = fs::temp_directory_path() /
                 ("prendle_raw_page_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first drops anything an earlier run left behind if it stopped before TearDown.
        fs::remove_all(folder);
        fs::create_directories(folder / "out");
        // A 4 MiB disk whose volume starts at sector 2048 and holds two JPEGs and a PNG.
        disk.assign(4 << 20, 0);
        // Offsets inside the volume count from 1 MiB, which is sector 2048 at 512 bytes per
        // sector. The page lists each hit by its offset from there, so this JPEG appears as "4096
        // .jpg".
        plantAt((1 << 20) + 4096, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
        // The end marker sits 700 bytes after the start, so the carved file runs through its two
        // marker bytes: 702 bytes, as the save test checks.
        plantAt((1 << 20) + 4096 + 700, {0xFF, 0xD9});
        plantAt((1 << 20) + 65536, {0xFF, 0xD8, 0xFF, 0xE1, 4, 5, 6});
        plantAt((1 << 20) + 65536 + 1000, {0xFF, 0xD9});
        // PNG start bytes, with the end bytes of signatureFile's png record 300 bytes further on.
        plantAt((1 << 20) + 131072, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A});
        plantAt((1 << 20) + 131072 + 300, {0x49, 0x45, 0x4E, 0x44});
        // Outside the volume: never a hit.
        plantAt(4096, {0xFF, 0xD8, 0xFF, 0xE0});
        // Byte 4096 of the disk lies before the volume's first sector, so this pair never adds to
        // the count of Pictures hits.
        plantAt(4196, {0xFF, 0xD9});
        source = std::make_unique<MemorySectorSource>(disk);
        volume.fsName = "RAW";
        // Parse checks this text for the volume size; the refusal cases swap in "0   MB".
        volume.sizeText = "3   MB";
        volume.startSector = 2048;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Copies the bytes in place with memcpy, which checks no bounds, so callers keep at + size
    // within the 4 MiB vector.
    void plantAt(size_t at, std::vector<uint8_t> bytes) {
        std::memcpy(disk.data() + at, bytes.data(), bytes.size());
    }
    // Writes a two-record signature file, jpg and png, both under Pictures, matching the bytes
    // SetUp plants, and returns its path. It uses EXPECT rather than ASSERT because gtest's ASSERT
    // macros only work in functions that return void.
    std::string signatureFile() {
        const std::string path = (folder / "mine.txt").string();
        auto out = FileHandle::createWrite(path);
        SignatureFields jpg;
        jpg.extension = "jpg";
        jpg.startSignature = "ff,d8,ff";
        jpg.endSignature = "ff,d9";
        jpg.category = "Pictures";
        SignatureFields png;
        png.extension = "png";
        png.startSignature = "89,50,4e,47";
        png.endSignature = "49,45,4e,44";
        png.category = "Pictures";
        EXPECT_TRUE(saveSignatureRecord(jpg, out.value()));
        EXPECT_TRUE(saveSignatureRecord(png, out.value()));
        return path;
    }
    // Builds a page over the fixture's platform and volume, with a null disk source when the
    // fixture has none. defaultSignaturePath is set only after initialise, so the path shown at
    // start comes from initialise itself. Later parses with Load default checked use the test
    // folder's FileSetting.txt.
    std::unique_ptr<RawRecoveryDialog> openPage() {
        auto page = std::make_unique<RawRecoveryDialog>(
            platform, volume, source ? test::diskSource(*source) : nullptr);
        page->initialise();
        page->defaultSignaturePath = (folder / "FileSetting.txt").string();
        return page;
    }

    fs::path folder;
    std::vector<uint8_t> disk;
    std::unique_ptr<MemorySectorSource> source;
    VolumeInfo volume;
    test::ScriptedPlatform platform;
};

// A new page has Load default checked, progress and Stop hidden, and a one-column list.
TEST_F(RawPages, TheRecoveryPageStartsIdleWithTheDefaultFile) {
    auto page = openPage();
    EXPECT_EQ(page->caption(), "Prendle v22.0");
    EXPECT_TRUE(page->control(RawRecoveryDialog::kLoadDefault).checked);
    EXPECT_FALSE(page->control(RawRecoveryDialog::kProgress).visible);
    EXPECT_FALSE(page->control(RawRecoveryDialog::kStop).visible);
    EXPECT_EQ(page->control(RawRecoveryDialog::kStatus).text,
              "Please select parse button to scan the default file.");
    EXPECT_EQ(page->control(RawRecoveryDialog::kList).columns,
              (std::vector<std::string>{"File(s) List"}));
    const std::string shown = page->control(RawRecoveryDialog::kSignaturePath).text;
    // Only the tail is compared, because the folder part of the shown path comes from initialise.
    EXPECT_EQ(shown.substr(shown.size() - 15), "FileSetting.txt");
}

// Each refused parse shows exactly one message, hides progress, leaves Back enabled and records no
// scan.
TEST_F(RawPages, RefusedParsesSayWhyAndLeaveThePageIdle) {
    struct Case {
        const char* name;
        bool loadDefault;
        std::string path;
        std::string sizeText;
        std::string message;
    };
    const std::string broken = (folder / "broken.txt").string();
    // 100 zero bytes are shorter than one 173-byte record, so this file is refused as invalid.
    std::ofstream(broken, std::ios::binary) << std::string(100, '\0');
    // The second case checks Load default, but the folder holds no FileSetting.txt, so it falls
    // through to the same message as loading nothing. signatureFile() runs while the array is
    // built, so the last case has a valid file and fails only on the zero size.
    const Case cases[] = {
        {"nothing to load", false, "", "3   MB", "Enter the info file first.."},
        {"a missing default file is passed over", true, "", "3   MB",
         "Enter the info file first.."},
        {"a missing named file", true, (folder / "absent.txt").string(), "3   MB",
         "Cannot open the selected file"},
        {"a 100-byte file", false, broken, "3   MB", "Please select a valid file.."},
        {"a zero size volume", false, signatureFile(), "0   MB", "zero size volume.."},
    };
    for (const Case& c : cases) {
        // Set before openPage, which hands volume to the new page.
        volume.sizeText = c.sizeText;
        auto page = openPage();
        page->control(RawRecoveryDialog::kLoadDefault).checked = c.loadDefault;
        page->control(RawRecoveryDialog::kSignaturePath).text = c.path;
        // Cleared after openPage so that only the message from this Parse is counted.
        platform.messages.clear();
        page->command(RawRecoveryDialog::kParse);
        ASSERT_EQ(platform.messages.size(), 1u) << c.name;
        // rfind at position 0 checks that the message starts with the expected text; longer
        // messages still pass.
        EXPECT_EQ(platform.messages[0].text.rfind(c.message, 0), 0u)
            << c.name << ": " << platform.messages[0].text;
        EXPECT_EQ(page->control(RawRecoveryDialog::kStatus).text, kDone) << c.name;
        EXPECT_FALSE(page->control(RawRecoveryDialog::kProgress).visible) << c.name;
        EXPECT_TRUE(page->control(RawRecoveryDialog::kBack).enabled) << c.name;
        EXPECT_TRUE(page->scans().empty()) << c.name;
    }
}

TEST_F(RawPages, AScanListsHitsOfTheChosenVolumeByCategoryAndSavesTheCheckedOnes) {
    auto page = openPage();
    page->control(RawRecoveryDialog::kLoadDefault).checked = false;
    page->control(RawRecoveryDialog::kSignaturePath).text = signatureFile();
    // Parse starts the scan on the worker thread; the join waits for it to finish before anything
    // is checked.
    page->command(RawRecoveryDialog::kParse);
    page->worker().join();
    EXPECT_EQ(platform.texts().back(), "done..");
    EXPECT_TRUE(page->control(RawRecoveryDialog::kParse).enabled);
    EXPECT_TRUE(page->control(RawRecoveryDialog::kBack).enabled);
    // Once a scan finishes, Parse and Back work again, but the signature chooser stays disabled.
    EXPECT_FALSE(page->control(RawRecoveryDialog::kChooseSignatures).enabled);
    EXPECT_EQ(page->control(RawRecoveryDialog::kStatus).text,
              "Scanning processing done.Select save button to save the data");

    CXHtmlTree& tree = page->tree;
    const auto roots = tree.children(kTreeRoot);
    ASSERT_EQ(roots.size(), 1u);
    // Each scan adds one root; its label keeps the trailing space.
    EXPECT_EQ(tree.text(roots[0]), "RAW RECOVERY ");
    const auto categories = tree.children(roots[0]);
    ASSERT_EQ(categories.size(), 1u);
    // Three hits: both in-volume JPEGs and the PNG. The JPEG planted before the volume is not
    // counted.
    EXPECT_EQ(tree.text(categories[0]), "Pictures (3)");

    // Clicking a category fills the list with its hits; clicking the root below clears the list
    // again.
    tree.clickLabel(categories[0]);
    ASSERT_EQ(page->control(RawRecoveryDialog::kList).rows.size(), 3u);
    // 4096 is (1 << 20) + 4096 minus the volume's 1 MiB start.
    EXPECT_EQ(page->control(RawRecoveryDialog::kList).rows[0][0], "4096 .jpg");
    EXPECT_EQ(page->control(RawRecoveryDialog::kList).rows[2][0], "131072 .png");
    tree.clickLabel(roots[0]);
    EXPECT_TRUE(page->control(RawRecoveryDialog::kList).rows.empty());

    // With nothing checked, Save only shows this message and starts no worker.
    platform.messages.clear();
    page->command(RawRecoveryDialog::kSave);
    EXPECT_EQ(platform.texts(), (std::vector<std::string>{"Please Select item from tree to save"}));

    // The tree children follow list order, so hits[0] is the JPEG at 4096 and hits[2] the PNG at
    // 131072.
    const auto hits = tree.children(categories[0]);
    tree.setItemCheck(hits[0], true);
    tree.setItemCheck(hits[2], true);
    // Queued answer for the folder dialog that Save opens.
    platform.folders.push_back((folder / "out").string());
    page->command(RawRecoveryDialog::kSave);
    page->worker().join();
    EXPECT_EQ(platform.lastFolderTitle, "Please choose a folder.");
    EXPECT_EQ(page->lastSave().saved, 2u);
    EXPECT_EQ(platform.texts().back(), "Saved 2 file(s) in " + (folder / "out").string() + ".");
    // Saved files are named by their in-volume offset and extension.
    std::ifstream jpg(folder / "out" / "4096.jpg", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(jpg), {}};
    // 700 bytes up to the end marker plus the marker's own 2 bytes.
    ASSERT_EQ(bytes.size(), 702u);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_TRUE(fs::exists(folder / "out" / "131072.png"));

    // A Stop left over from before does not empty the next scan; a second Parse adds a
    // second root and its own hits.
    page->command(RawRecoveryDialog::kStop);
    // The page still holds the same signature path, so the second scan loads 2 entries and finds
    // the same 3 hits.
    page->command(RawRecoveryDialog::kParse);
    page->worker().join();
    EXPECT_EQ(tree.children(kTreeRoot).size(), 2u);
    EXPECT_EQ(page->scans().size(), 2u);
    EXPECT_EQ(page->scans()[1].engine->signatureEntries.size(), 2u);
    EXPECT_EQ(page->scans()[1].engine->hits.size(), 3u);
}

// With the shipped signatures the page lists every category they file families under, and
// with "Keep damaged files" hits whose structure breaks (the planted JPEGs have no marker
// segments) come under "Damaged" of their own; without it they are dropped.
TEST_F(RawPages, TheShippedFamiliesAreListedByCategoryWithDamagedHitsApart) {
    {
        // Writes the shipped table to the page's defaultSignaturePath. The braces end out's scope
        // before any page reads the file.
        auto out = FileHandle::createWrite((folder / "FileSetting.txt").string());
        ASSERT_TRUE(out);
        for (const SignatureFields& row : defaultSignatureTable())
            ASSERT_TRUE(saveSignatureRecord(row, out.value()));
    }
    std::set<std::string> shipped;
    for (const SignatureFields& row : defaultSignatureTable()) shipped.insert(row.category);
    // Requiring at least eight categories makes the comparison cover many families.
    ASSERT_GE(shipped.size(), 8u);

    for (bool keep : {false, true}) {
        auto page = openPage();
        ASSERT_TRUE(page->control(RawRecoveryDialog::kLoadDefault).checked);
        // Keep damaged files decides whether broken hits are listed under the damaged category or
        // dropped.
        page->control(RawRecoveryDialog::kKeepDamaged).checked = keep;
        page->command(RawRecoveryDialog::kParse);
        page->worker().join();
        CXHtmlTree& tree = page->tree;
        const auto roots = tree.children(kTreeRoot);
        ASSERT_EQ(roots.size(), 1u);
        std::set<std::string> listed;
        std::string damaged;
        for (TreeItem category : tree.children(roots[0])) {
            const std::string text(tree.text(category));
            // Category labels read "name (count)"; the name is everything before " (".
            const std::string name = text.substr(0, text.find(" ("));
            if (name == kDamagedCategory) damaged = text;
            else listed.insert(name);
        }
        EXPECT_EQ(listed, shipped);
        if (keep) {
            // A count of 2 matches the two planted in-volume JPEGs.
            EXPECT_EQ(damaged, std::string(kDamagedCategory) + " (2)");
        } else {
            EXPECT_TRUE(damaged.empty()) << damaged;
        }
    }
}

// The editor offers every structure rule once, grouped by the category the shipped
// signatures give its family, and saves the one picked into the record.
TEST_F(RawPages, TheEditorOffersTheStructureRulesByCategory) {
    RawSettingDlg editor(platform);
    editor.initialise();
    const auto& items = editor.control(RawSettingDlg::kStructureRule).items;
    // One item for each structure rule, plus the leading "(none)".
    ASSERT_EQ(items.size(), structureRules().size() + 1);
    EXPECT_EQ(items[0], "(none)");
    std::string previous;
    std::set<std::string> codes;
    size_t png = 0;
    for (size_t i = 1; i < items.size(); ++i) {
        // Items read "Category: code - …". Comparing each category with the previous one proves
        // the list is sorted by category.
        const std::string category = items[i].substr(0, items[i].find(": "));
        EXPECT_LE(previous, category) << items[i];
        previous = category;
        const std::string rest = items[i].substr(category.size() + 2);
        codes.insert(rest.substr(0, rest.find(" - ")));
        // Item 0 is "(none)", so png left at 0 later means no png rule was found.
        if (rest.rfind("png - ", 0) == 0) png = i;
    }
    EXPECT_EQ(codes.size(), structureRules().size());
    ASSERT_NE(png, 0u);
    EXPECT_EQ(items[png].rfind("Pictures: png - ", 0), 0u);

    const std::string path = (folder / "ruled.txt").string();
    // Queued answer for the file dialog that kChoose opens.
    platform.files.push_back(path);
    editor.command(RawSettingDlg::kChoose);
    editor.control(RawSettingDlg::kExtension).text = "png";
    editor.control(RawSettingDlg::kStartSignature).text = "0x89,0x50,0x4E,0x47";
    // selection is the item's index in the list, so the png rule found above is the one saved.
    editor.control(RawSettingDlg::kStructureRule).selection = static_cast<int>(png);
    editor.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "everything initialized well.....");
    auto loaded = readSignatureFile(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded.value().size(), 1u);
    // The picked item's rule comes back from the file as code "png".
    EXPECT_EQ(structureCodeText(loaded.value()[0].rule.structureRule), "png");
}

// The editor's "..." is a save dialog: the chosen file is created, or emptied once the
// dialog has asked before replacing it, and then takes the records saved one by one.
TEST_F(RawPages, TheEditorWritesTheChosenFileAfreshAndAppendsRecords) {
    const std::string path = signatureFile();  // two records already
    RawSettingDlg editor(platform);
    editor.initialise();
    EXPECT_EQ(editor.caption(), "Prendle v22.0");
    EXPECT_EQ(editor.control(1307).tooltip.rfind("here enter the file signature", 0), 0u);
    // Before a file is chosen, Save refuses.
    editor.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "Select valid file to save the entries.");

    platform.files.push_back(path);
    editor.command(RawSettingDlg::kChoose);
    EXPECT_EQ(platform.lastFileDialog, "save");
    EXPECT_EQ(platform.lastFilter, "|");  // no filter
    EXPECT_EQ(editor.control(RawSettingDlg::kPath).text, path);
    EXPECT_EQ(fs::file_size(path), 0u);  // an existing file loses its records
    editor.command(RawSettingDlg::kSave);
    // Empty required fields are refused one at a time: the extension first, then the start
    // signature.
    EXPECT_EQ(platform.texts().back(), "extention length is zero..");
    editor.control(RawSettingDlg::kExtension).text = "gif";
    editor.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "signature length is zero..");
    editor.control(RawSettingDlg::kStartSignature).text = "47,49,46,38";
    editor.control(RawSettingDlg::kEndSignature).text = "00,3b";
    // Category is free text; a name outside the shipped table is accepted.
    editor.control(RawSettingDlg::kCategory).text = "Drawings";
    editor.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "everything initialized well.....");
    // Only the extension changes and the other fields are reused, so this Save appends a second
    // record.
    editor.control(RawSettingDlg::kExtension).text = "gif2";
    editor.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "everything initialized well.....");
    editor.command(RawSettingDlg::kOk);
    EXPECT_TRUE(editor.closeRequested());

    auto loaded = readSignatureFile(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded.value().size(), 2u);
    EXPECT_EQ(loaded.value()[0].rule.categoryText(), "Drawings");
    EXPECT_EQ(loaded.value()[1].rule.extensionText(), "gif2");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Byte 35 of each record holds its running index. The second record starts at 173 and holds 1,
    // so the index restarted from 0 in the emptied file.
    EXPECT_EQ(static_cast<uint8_t>(bytes[173 + 35]), 1u);

    // A new signature file can be made from the window.
    const std::string fresh = (folder / "new signatures.txt").string();
    RawSettingDlg second(platform);
    second.initialise();
    platform.files.push_back(fresh);
    second.command(RawSettingDlg::kChoose);
    second.control(RawSettingDlg::kExtension).text = "png";
    second.control(RawSettingDlg::kStartSignature).text = "0x89,0x50,0x4E,0x47";
    second.command(RawSettingDlg::kSave);
    EXPECT_EQ(platform.texts().back(), "everything initialized well.....");
    // One record is 173 bytes; the file did not exist before kChoose created it.
    EXPECT_EQ(fs::file_size(fresh), 173u);

    // Cancelled, and the image the run reads: nothing is opened, nothing emptied.
    const std::string image = (folder / "disk.img").string();
    std::ofstream(image, std::ios::binary) << std::string(4096, 'i');
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(image));
    // Two runs: an empty optional acts as a cancelled dialog, then the path of the image reader
    // has open.
    for (std::optional<std::string> chosen : {std::optional<std::string>(), std::optional(image)}) {
        RawSettingDlg third(platform);
        third.image = &reader;
        third.initialise();
        platform.files.push_back(chosen);
        third.command(RawSettingDlg::kChoose);
        EXPECT_EQ(platform.texts().back(), "File can not be created");
        // Neither run leaves an output file open, and the image keeps all 4096 bytes.
        EXPECT_FALSE(third.outputFile().isOpen());
    }
    EXPECT_EQ(fs::file_size(image), 4096u);
}

// The page's "..." offers signature files by its filter, shown as ".Text Files (*.txt)".
TEST_F(RawPages, TheSignatureFileChooserHasItsFilter) {
    auto page = openPage();
    const std::string path = signatureFile();
    platform.files.push_back(path);
    page->command(RawRecoveryDialog::kChooseSignatures);
    EXPECT_EQ(platform.lastFileDialog, "open");
    // The page adds a leading '|' to the filter it passes; the parse below reads the text without
    // it.
    EXPECT_EQ(platform.lastFilter, "|.Text Files (*.txt)|*txt||");
    EXPECT_EQ(page->control(RawRecoveryDialog::kSignaturePath).text, path);
    const auto filters = ui::parseFileFilter(".Text Files (*.txt)|*txt||");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].shown, ".Text Files (*.txt)");
    EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*txt"}));
}

// Filters as the pages give them: entries up to "||", patterns split at ';', and an entry
// without patterns matched by its own text when that is a pattern.
TEST(FileFilters, TheFilterTextsOfThePagesAreRead) {
    struct Case {
        const char* filter;
        std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    };
    // An empty filter gives "All files" matching "*". An entry with no patterns uses its own text
    // when that is a pattern, otherwise "*". Spaces after ';' are dropped, and a missing "||"
    // still yields the last entry.
    const Case cases[] = {
        {".Text Files (*.txt)|*txt||", {{".Text Files (*.txt)", {"*txt"}}}},
        {"*.vdi||", {{"*.vdi", {"*.vdi"}}}},
        {"", {{"All files", {"*"}}}},
        {"Images|*.vdi; *.vhd|All|*.*||", {{"Images", {"*.vdi", "*.vhd"}}, {"All", {"*.*"}}}},
        {"Plain text||", {{"Plain text", {"*"}}}},
        {"Unterminated|*.a", {{"Unterminated", {"*.a"}}}},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE names the filter in any failure inside this pass.
        SCOPED_TRACE(c.filter);
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const ui::FileFilter& entry : ui::parseFileFilter(c.filter))
            got.emplace_back(entry.shown, entry.patterns);
        EXPECT_EQ(got, c.entries);
    }
}

}  // namespace
}  // namespace prendle::raw
