// Walks the wizard in real Qt windows (offscreen) on the bundled sample image, from the
// first page to the recovery mode page, and saves a screenshot of every page.
#include <gtest/gtest.h>

#include <QStandardPaths>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <deque>

#include "browser/volume_scan_dlg.h"
#include "disk/session.h"
#include "gui/page_window.h"
#include "gui/qt_platform.h"
#include "pages/about_box_dlg.h"
#include "pages/advance_options.h"
#include "pages/drive_parsing_modes.h"
#include "pages/parce_mode_ntfs_dlg.h"
#include "pages/populate_drive_dlg.h"
#include "pages/vhd_input_dialog.h"
#include "raw/raw_recovery_dialog.h"
#include "raw/raw_setting_dlg.h"

namespace prendle::gui {
namespace {

// Real windows; the choosers and message boxes answer from the test.
class ScriptedQtPlatform : public QtPlatform {
public:
    // Every text shown is recorded in order, and the reply is whatever `answer` holds at that
    // moment: No until the test switches it to Yes just before Save.
    ui::Answer messageBox(ui::Page*, const std::string& text, const std::optional<std::string>&,
                          ui::Icon, ui::Buttons) override {
        messages.push_back(text);
        return answer;
    }
    // Both the open and the save chooser return the one `file` field, which holds the decompressed
    // sample image, so Browse on the first page takes that path.
    std::optional<std::string> openFile(ui::Page*, const std::string&,
                                        const std::string&) override {
        return file;
    }
    std::optional<std::string> saveFile(ui::Page*, const std::string&,
                                        const std::string&) override {
        return file;
    }
    // Empty until the test points it at the folder that Save writes into.
    std::optional<std::string> chooseFolder(ui::Page*, const std::string&) override {
        return folder;
    }
    // Left empty so that a page asking to end the process leaves the test running.
    void exitProcess(int) override {}
    std::string file;
    std::string folder;
    ui::Answer answer = ui::Answer::No;
    std::vector<std::string> messages;
};

// mkpath also succeeds when the folder already exists, so each shot can save into it without
// checking first.
std::string screenshotFolder() {
    std::string folder = std::string(PRENDLE_BINARY_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(folder));
    return folder;
}

// The refresh copies the page's controls into the window before adjustSize fits the window to
// them. Only then is it grabbed, so each picture shows the page's current state. A failed save
// ends only this helper, not the test.
void shoot(QtPlatform& platform, ui::Page& page, const std::string& name) {
    PageWindow* window = platform.windowOf(&page);
    window->refresh();
    window->adjustSize();
    ASSERT_TRUE(window->grab().save(QString::fromStdString(screenshotFolder() + "/" + name)));
}

// Each later page is reached as child() of the one before it and cast with dynamic_cast. A null
// result means the previous Next opened some other page, or none.
TEST(WizardWindows, FromTheImageToASavedFolderWithAScreenshotOfEveryPage) {
    const std::string image = std::string(PRENDLE_BINARY_DIR) + "/sample.vdi";
    // A nonzero exit status from the shell command fails the test before any window is made.
    ASSERT_EQ(std::system(("xz -dc '" + std::string(PRENDLE_SOURCE_DIR) +
                           "/samples/sample.vdi.xz' > '" + image + "'")
                              .c_str()),
              0);
    ScriptedQtPlatform platform;
    platform.file = image;

    pages::VhdInputDialog first(platform);
    first.initialise();
    platform.showPage(&first, true);
    shoot(platform, first, "1-image-page.png");
    first.command(pages::VhdInputDialog::kBrowse);
    EXPECT_EQ(first.control(pages::VhdInputDialog::kSizeEdit).text, "64");
    shoot(platform, first, "2-image-chosen.png");

    first.command(pages::VhdInputDialog::kNext);
    auto* modes = dynamic_cast<pages::DriveParsingModes*>(first.child());
    ASSERT_NE(modes, nullptr);
    modes->command(pages::DriveParsingModes::kAdvanceScan);
    modes->command(pages::DriveParsingModes::kStandardScan);
    shoot(platform, *modes, "3-drive-parsing-modes.png");

    modes->command(pages::DriveParsingModes::kNext);
    auto* list = dynamic_cast<pages::PopulateDriveDlg*>(modes->child());
    ASSERT_NE(list, nullptr);
    // The sample gives two volumes. Row 1 is the one that Next must carry to the NTFS mode page,
    // whose volume is checked below.
    ASSERT_EQ(list->control(pages::PopulateDriveDlg::kList).rows.size(), 2u);
    list->listSelectionChanged(pages::PopulateDriveDlg::kList, 1);
    shoot(platform, *list, "4-volume-list.png");

    list->command(pages::PopulateDriveDlg::kNext);
    auto* mode = dynamic_cast<pages::ParceModeNtfsDlg*>(list->child());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->volume.fsName, "NTFS");
    mode->command(pages::ParceModeNtfsDlg::kAdvanced);
    shoot(platform, *mode, "5-recovery-mode.png");

    // Advanced: the search for MFT copies on its own page, then back.
    mode->command(pages::ParceModeNtfsDlg::kNext);
    auto* advanced = dynamic_cast<pages::advanceOptions*>(mode->child());
    ASSERT_NE(advanced, nullptr);
    // waitUntil keeps the event loop turning until the worker stops. join then ends its thread,
    // and processEvents delivers what it posted before it ended, so the candidate list is filled.
    platform.waitUntil([&] { return !advanced->worker().running(); });
    advanced->worker().join();
    QCoreApplication::processEvents();
    EXPECT_EQ(advanced->control(pages::advanceOptions::kCandidates).items.front(), "MFT_ENTRY:0");
    shoot(platform, *advanced, "5b-advanced-input.png");
    advanced->command(pages::advanceOptions::kBack);
    mode->command(pages::ParceModeNtfsDlg::kStandard);

    mode->command(pages::ParceModeNtfsDlg::kNext);
    auto* browser = dynamic_cast<browser::VolumeScanDlg*>(mode->child());
    ASSERT_NE(browser, nullptr);
    platform.waitUntil([&] { return !browser->worker().running(); });
    browser->worker().join();
    QCoreApplication::processEvents();
    // Zero stands for "not found" among the root's children, so the assertion catches a tree
    // without "Documents".
    TreeItem documents = 0;
    for (TreeItem item : browser->tree.children(browser->rootItem()))
        if (browser->tree.text(item) == "Documents") documents = item;
    ASSERT_NE(documents, 0u);
    // These calls mirror a user expanding the folder and then clicking its label, so the list
    // shows its files in the shot.
    browser->treeItemExpanding(documents);
    browser->tree.expandTreeItem(documents, ExpandCode::Expand);
    browser->treeLabelClicked(documents);
    shoot(platform, *browser, "7-browser-after-parse.png");

    browser->setText(browser::VolumeScanDlg::kPattern, "txt|pdf");
    browser->command(browser::VolumeScanDlg::kSearch);
    platform.waitUntil([&] { return !browser->worker().running(); });
    browser->worker().join();
    EXPECT_EQ(browser->list.rows.size(), 3u);  // letter.txt, numbers.txt, the deleted report.pdf
    shoot(platform, *browser, "8-browser-after-search.png");

    const std::string saved = std::string(PRENDLE_BINARY_DIR) + "/saved-sample";
    QDir(QString::fromStdString(saved)).removeRecursively();
    QDir().mkpath(QString::fromStdString(saved));
    platform.folder = saved;
    // Yes is set before Save so that any question the save asks is answered yes.
    platform.answer = ui::Answer::Yes;
    browser->tree.selectTreeItem(documents);
    browser->command(browser::VolumeScanDlg::kSave);
    platform.waitUntil([&] { return !browser->worker().running(); });
    browser->worker().join();
    // The folder's own file and the search result are checked at the paths where Save is expected
    // to put them.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(saved + "/Letters/letter.txt")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(saved + "/report.pdf")));
    shoot(platform, *browser, "9-browser-after-save.png");

    // Back to the volume list: the first volume treated as RAW leads to the raw recovery
    // page, which carves it with the default signature file beside the program.
    browser->command(browser::VolumeScanDlg::kBack);
    mode->command(pages::ParceModeNtfsDlg::kBack);
    list->listSelectionChanged(pages::PopulateDriveDlg::kList, 0);
    list->command(pages::PopulateDriveDlg::kCustomBox);
    list->control(pages::PopulateDriveDlg::kTreatAs).selection = 6;  // "RAW"
    list->command(pages::PopulateDriveDlg::kNext);
    auto* raw = dynamic_cast<raw::RawRecoveryDialog*>(list->child());
    ASSERT_NE(raw, nullptr);
    // The parse runs on a worker; it is waited for and joined like the others before the shot.
    raw->command(raw::RawRecoveryDialog::kParse);
    platform.waitUntil([&] { return !raw->worker().running(); });
    raw->worker().join();
    QCoreApplication::processEvents();
    shoot(platform, *raw, "10-raw-recovery.png");
    // The signature editor is built and shown on its own, not reached through a page's Next.
    raw::RawSettingDlg editor(platform);
    editor.initialise();
    platform.showPage(&editor, true);
    shoot(platform, editor, "11-signature-editor.png");

    // The About box is shot last, so its picture is numbered 6 though it is taken after the
    // others.
    pages::CAboutBoxDlg about(platform);
    about.initialise();
    platform.showPage(&about, true);
    shoot(platform, about, "6-about.png");
    about.command(1);  // OK closes the box; Escape does not
    EXPECT_FALSE(platform.windowOf(&about)->isVisible());
}

}  // namespace
}  // namespace prendle::gui

// The platform variable and test mode are both set before QApplication exists, since the
// application reads them as it is built.
int main(int argc, char** argv) {
    // Offscreen unless told otherwise (QT_QPA_PLATFORM=xcb under xvfb-run: real windows).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Splitter sizes and the like go to a test folder, never the user's settings.
    QStandardPaths::setTestModeEnabled(true);
    // QApplication must exist before any test makes a window. It takes the arguments first, and
    // gtest then reads its own flags from what remains.
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
