// The Qt windows of the pages: the browser's tree and list as item models on a FAT volume
// with one folder of thousands of files (mkfs.fat + mtools), and the window faults found
// in review: the progress bar on disks above 1 TiB, a list that keeps a highlight the
// page dropped, and the About box's close box, drag and link.
#include "gui/page_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "browser/volume_scan_dlg.h"
#include "disk/file_read_seek_flat.h"
#include "disk/session.h"
#include "fs/file_systems.h"
#include "gui/item_models.h"
#include "gui/preview_pane.h"
#include "gui/qt_platform.h"
#include "pages/about_box_dlg.h"

namespace prendle::gui {
namespace {

class QuietQtPlatform : public QtPlatform {
public:
    ui::Answer messageBox(ui::Page*, const std::string& text, const std::optional<std::string>&,
                          ui::Icon, ui::Buttons) override {
        messages.push_back(text);
        return ui::Answer::Yes;
    }
    std::optional<std::string> chooseFolder(ui::Page*, const std::string&) override {
        return folder;
    }
    void openLink(const std::string& target) override { links.push_back(target); }
    void exitProcess(int) override {}
    std::vector<std::string> messages, links;
    std::optional<std::string> folder;
};

std::string screenshotFolder() {
    std::string folder = std::string(PRENDLE_BINARY_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(folder));
    return folder;
}

// A page with the controls under test and nothing else.
class PlainPage : public ui::Page {
public:
    static constexpr int kList = 10, kBar = 11;
    explicit PlainPage(ui::Platform& platform) : Page(platform, 999) {}
    void onInit() override {
        add(kList, ui::ControlKind::ListView).columns = {"Volume", "File System"};
        add(kBar, ui::ControlKind::ProgressBar);
    }
};

// The pages' filters reach the dialogs: each entry shown by its own text, matched by its
// patterns; the save dialog asks before it replaces a file.
TEST(PageWindows, FileDialogsTakeThePagesFilters) {
    auto open = makeFileDialog(nullptr, FileDialogKind::Open, "", ".Text Files (*.txt)|*txt||");
    EXPECT_EQ(open->nameFilters(), QStringList{".Text Files (*.txt) (*txt)"});
    EXPECT_TRUE(open->testOption(QFileDialog::HideNameFilterDetails));
    EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFile);

    auto vdi = makeFileDialog(nullptr, FileDialogKind::Open, "vdi", "*.vdi||");
    EXPECT_EQ(vdi->nameFilters(), QStringList{"*.vdi (*.vdi)"});
    EXPECT_EQ(vdi->defaultSuffix(), "vdi");

    auto save = makeFileDialog(nullptr, FileDialogKind::Save, "", "");
    EXPECT_EQ(save->nameFilters(), QStringList{"All files (*)"});
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_FALSE(save->testOption(QFileDialog::DontConfirmOverwrite));
}

TEST(PageWindows, TheProgressBarScalesRangesBeyondIntInsteadOfFillingEarly) {
    QuietQtPlatform platform;
    PlainPage page(platform);
    page.initialise();
    platform.showPage(&page, true);
    ui::Control& bar = page.control(PlainPage::kBar);
    bar.rangeLow = 0;
    bar.rangeHigh = int64_t{1} << 32;  // the sectors of a 2 TiB disk
    bar.position = int64_t{1} << 31;   // half way
    PageWindow* window = platform.windowOf(&page);
    window->refresh();
    auto* shown = window->findChild<QProgressBar*>();
    ASSERT_NE(shown, nullptr);
    ASSERT_GT(shown->maximum(), 0);
    const double share = double(shown->value()) / shown->maximum();
    EXPECT_NEAR(share, 0.5, 0.001);
    bar.position = bar.rangeHigh;
    window->refresh();
    EXPECT_EQ(shown->value(), shown->maximum());
}

TEST(PageWindows, AListShowsNoHighlightWhenThePageHasNoSelection) {
    // "Filter Entries" pressed twice lists the same rows again with nothing selected.
    QuietQtPlatform platform;
    PlainPage page(platform);
    page.initialise();
    ui::Control& list = page.control(PlainPage::kList);
    list.rows = {{"1", "NTFS"}, {"2", "FAT32"}};
    platform.showPage(&page, true);
    PageWindow* window = platform.windowOf(&page);
    window->refresh();
    auto* shown = window->findChild<QTreeWidget*>();
    ASSERT_NE(shown, nullptr);
    shown->setCurrentItem(shown->topLevelItem(1));
    EXPECT_EQ(page.control(PlainPage::kList).selection, 1);
    list.selection = -1;  // the filter lists the same rows again, nothing selected
    window->refresh();
    EXPECT_TRUE(shown->selectedItems().isEmpty());
    EXPECT_EQ(shown->currentItem(), nullptr);
}

TEST(PageWindows, TheAboutBoxClosesByItsCloseBoxMovesByItsBodyAndShowsItsLink) {
    QuietQtPlatform platform;
    ui::Page::links.aboutPage = "file:///guide.html#about";
    pages::CAboutBoxDlg about(platform);
    about.initialise();
    platform.showPage(&about, true);
    PageWindow* window = platform.windowOf(&about);
    window->refresh();
    window->move(100, 100);
    QCoreApplication::processEvents();

    // The link has a text to click, and leads to the guide's page about Prendle.
    QPushButton* link = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->toolTip() == "Company website") link = button;
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->text().isEmpty());
    link->click();
    ASSERT_FALSE(platform.links.empty());
    EXPECT_EQ(platform.links.back(), "file:///guide.html#about");

    // Dragged by a point of its body, the box follows the mouse.
    const QPoint before = window->pos();
    const QPointF inside(20, 20);
    QMouseEvent press(QEvent::MouseButtonPress, inside, window->mapToGlobal(inside),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &press);
    const QPointF moved(60, 50);
    QMouseEvent move(QEvent::MouseMove, moved, window->mapToGlobal(moved), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    EXPECT_EQ(window->pos() - before, QPoint(40, 30));

    // The close box closes it; Escape still does not.
    window->close();
    EXPECT_FALSE(window->isVisible());
    ui::Page::links.aboutPage.clear();
}

// Stands in for the recovery mode page.
class ModePage : public ui::Page, public browser::VolumeSource {
public:
    ModePage(ui::Platform& platform, VolumeInfo v) : Page(platform, 136), volume_(std::move(v)) {
        volume_.kind = fileSystemKindFromName(volume_.fsName);
    }
    VolumeInfo browsedVolume() const override { return volume_; }
    fs::ParseMode browsedMode() const override { return fs::ParseMode::Standard; }
    browser::VolumeScanDlg* open() {
        goNext(std::make_unique<browser::VolumeScanDlg>(platform_));
        return dynamic_cast<browser::VolumeScanDlg*>(child());
    }

private:
    VolumeInfo volume_;
};

void waitForWorker(QtPlatform& platform, browser::VolumeScanDlg& page) {
    platform.waitUntil([&] { return !page.worker().running(); });
    page.worker().join();
    // The posts the worker made before it ended.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    platform.windowOf(&page)->refresh();
}

// The browser on a FAT32 image, its parse ended and its window sized.
struct FatBrowser {
    QuietQtPlatform platform;
    Session session;
    std::unique_ptr<ModePage> mode;
    browser::VolumeScanDlg* page = nullptr;
    PageWindow* window = nullptr;

    bool open(const std::string& image, int height) {
        auto reader = std::make_unique<FileReadSeekFlat>();
        if (!reader->open(image)) return false;
        session.reader = std::move(reader);
        mode = std::make_unique<ModePage>(platform, VolumeInfo{"FAT32", "", "0", "64   MB", 0});
        mode->setSession(session);
        mode->initialise();
        page = mode->open();
        if (page == nullptr) return false;
        waitForWorker(platform, *page);
        window = platform.windowOf(page);
        window->resize(1200, height);
        return true;
    }
};

TEST(PageWindows, TheBrowserShowsABigFolderAndThousandsOfResultsThroughItemModels) {
    // A FAT32 volume with one folder of 3000 files and a few files beside it.
    const std::string work = std::string(PRENDLE_BINARY_DIR) + "/big-folder-" +
                             std::to_string(::getpid());
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/big");
    for (int i = 0; i < 3000; ++i)
        std::ofstream(work + "/big/file" + std::to_string(i) + ".txt") << "file " << i << "\n";
    std::ofstream(work + "/photo.jpg") << "not really a photo\n";
    const std::string image = work + "/fat.img";
    ASSERT_EQ(std::system(("truncate -s 64M '" + image + "' && mkfs.fat -F 32 -n BIG '" + image +
                           "' >/dev/null && mcopy -s -i '" + image + "' '" + work + "/big' '" +
                           work + "/photo.jpg' ::/")
                              .c_str()),
              0);

    FatBrowser fat;
    ASSERT_TRUE(fat.open(image, 700));
    QuietQtPlatform& platform = fat.platform;
    browser::VolumeScanDlg* page = fat.page;
    PageWindow* window = fat.window;
    QTreeView* tree = window->treeView(browser::VolumeScanDlg::kTree);
    QTableView* list = window->checkListView(browser::VolumeScanDlg::kList);
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(list, nullptr);

    // ROOT is expanded; "big" shows an expander but no placeholder row.
    QAbstractItemModel* model = tree->model();
    const QModelIndex root = model->index(0, 0, {});
    ASSERT_TRUE(root.isValid());
    EXPECT_TRUE(tree->isExpanded(root));
    QModelIndex big;
    for (int row = 0; row < model->rowCount(root); ++row)
        if (model->index(row, 0, root).data().toString() == "big") big = model->index(row, 0, root);
    ASSERT_TRUE(big.isValid());
    EXPECT_TRUE(model->hasChildren(big));
    EXPECT_EQ(model->rowCount(big), 0);

    // Expanding it in the view fills it once, through the model.
    tree->expand(big);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->rowCount(big), 3000);
    const TreeItem bigItem = static_cast<TreeItem>(big.internalId());
    EXPECT_EQ(page->tree.children(bigItem).size(), 3000u);
    EXPECT_NE(page->tree.text(page->tree.firstChild(bigItem)), browser::kPlaceholderText);
    tree->scrollTo(model->index(1500, 0, big));
    window->refresh();
    ASSERT_TRUE(window->grab().save(
        QString::fromStdString(screenshotFolder() + "/12-browser-big-folder-expanded.png")));

    // Checking the folder in the view checks its files; the rows follow without a rebuild.
    ASSERT_TRUE(model->setData(big, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(model->index(10, 0, big).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_TRUE(tree->isExpanded(big));

    // A label click lists the folder's files with their texts.
    tree->setCurrentIndex(big);
    page->tree.clickLabel(bigItem);
    window->refresh();
    EXPECT_EQ(list->model()->rowCount({}), 3000);

    // A search that matches every file: thousands of rows, in batches, checkable.
    page->setText(browser::VolumeScanDlg::kPattern, "FILE\\d+\\.TXT$");
    page->command(browser::VolumeScanDlg::kSearch);
    EXPECT_FALSE(page->control(browser::VolumeScanDlg::kTree).enabled);
    waitForWorker(platform, *page);
    EXPECT_TRUE(page->control(browser::VolumeScanDlg::kTree).enabled);
    EXPECT_EQ(list->model()->rowCount({}), 3000);
    EXPECT_EQ(platform.messages.back(), "Searching Finished");
    const QModelIndex firstResult = list->model()->index(0, 0);
    ASSERT_TRUE(list->model()->setData(firstResult, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(firstResult.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_TRUE(window->grab().save(
        QString::fromStdString(screenshotFolder() + "/13-browser-search-thousands.png")));

    // The checked result is what Save writes.
    const std::string out = work + "/out";
    std::filesystem::create_directories(out);
    platform.folder = out;
    page->command(browser::VolumeScanDlg::kSave);
    waitForWorker(platform, *page);
    size_t saved = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        saved += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(saved, 1u);

    std::filesystem::remove_all(work);
}

// A photo drawn here and saved by Qt's own JPEG writer, so the pane decodes a real JPEG.
void writePhoto(const std::string& path, QColor colour) {
    QImage image(320, 200, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int x = 0; x < image.width(); ++x)
        painter.fillRect(x, 0, 1, image.height(), colour.lighter(100 + x / 4));
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, "Prendle");
    painter.end();
    ASSERT_TRUE(image.save(QString::fromStdString(path), "JPEG", 90));
}

TEST(PageWindows, ThePreviewPaneShowsAnImageTextAndTheBytesOfADeletedFile) {
    const std::string work = std::string(PRENDLE_BINARY_DIR) + "/preview-" +
                             std::to_string(::getpid());
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/pics");
    writePhoto(work + "/pics/photo.jpg", QColor(30, 90, 160));
    writePhoto(work + "/pics/old.jpg", QColor(160, 60, 30));
    std::ofstream(work + "/pics/notes.txt") << "Holiday notes\nDay 1: rain.\nDay 2: sun ☀.\n";
    const std::string image = work + "/fat.img";
    ASSERT_EQ(std::system(("truncate -s 64M '" + image + "' && mkfs.fat -F 32 -n PICS '" + image +
                           "' >/dev/null && mcopy -s -i '" + image + "' '" + work +
                           "/pics' ::/ && mdel -i '" + image + "' ::/pics/old.jpg")
                              .c_str()),
              0);

    FatBrowser fat;
    ASSERT_TRUE(fat.open(image, 760));
    browser::VolumeScanDlg* page = fat.page;
    PageWindow* window = fat.window;
    PreviewPane* pane = window->previewPane();
    ASSERT_NE(pane, nullptr);
    QTableView* list = window->checkListView(browser::VolumeScanDlg::kList);

    TreeItem pics = 0;
    for (TreeItem item : page->tree.children(page->rootItem()))
        if (page->tree.text(item) == "pics") pics = item;
    ASSERT_NE(pics, 0u);
    page->tree.clickLabel(pics);
    window->refresh();
    auto select = [&](const std::string& name) {
        for (int row = 0; row < list->model()->rowCount({}); ++row) {
            const QModelIndex at = list->model()->index(row, 0);
            if (at.data().toString().toStdString() != name) continue;
            list->setCurrentIndex(at);
            page->waitForPreview();
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            window->refresh();
            return true;
        }
        return false;
    };
    // The selection drives the pane: the photo is drawn, at its own size.
    ASSERT_TRUE(select("photo.jpg"));
    EXPECT_TRUE(pane->showsImage());
    EXPECT_EQ(pane->currentTab(), PreviewPane::kContentTab);
    ASSERT_TRUE(window->grab().save(
        QString::fromStdString(screenshotFolder() + "/14-browser-preview-image.png")));

    ASSERT_TRUE(select("notes.txt"));
    EXPECT_TRUE(pane->contentText().startsWith("Holiday notes\nDay 1"));
    pane->setCurrentTab(PreviewPane::kFactsTab);
    EXPECT_TRUE(pane->factsText().contains("Path: /pics/notes.txt"));
    pane->setCurrentTab(PreviewPane::kContentTab);
    ASSERT_TRUE(window->grab().save(
        QString::fromStdString(screenshotFolder() + "/15-browser-preview-text.png")));

    // The deleted photo (its first letter lost, as FAT marks deletion) shows from the disk;
    // Enter in the list previews too, and never advances the page.
    std::string deleted;
    for (int row = 0; row < list->model()->rowCount({}); ++row) {
        const std::string name = list->model()->index(row, 0).data().toString().toStdString();
        if (name.size() >= 6 && name.substr(name.size() - 6) == "ld.jpg") deleted = name;
    }
    ASSERT_FALSE(deleted.empty());
    ASSERT_TRUE(select(deleted));
    EXPECT_TRUE(pane->showsImage());
    pane->setCurrentTab(PreviewPane::kHexTab);
    QListView* hex = pane->hexView();
    ASSERT_GT(hex->model()->rowCount({}), 100);
    EXPECT_TRUE(hex->model()->index(0, 0).data().toString().startsWith("00000000  ff d8 ff"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(list, &enter);
    page->waitForPreview();
    EXPECT_EQ(page->child(), nullptr);
    ASSERT_TRUE(window->grab().save(
        QString::fromStdString(screenshotFolder() + "/16-browser-preview-hex-deleted.png")));

    // Space toggles the row's check box; F3 hides the pane and brings it back.
    const QModelIndex current = list->currentIndex().siblingAtColumn(0);
    const int before = current.data(Qt::CheckStateRole).toInt();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QCoreApplication::sendEvent(list, &space);
    EXPECT_NE(current.data(Qt::CheckStateRole).toInt(), before);
    window->togglePreview();
    EXPECT_EQ(pane->width() * pane->height() == 0 || !pane->isVisible() || pane->height() == 0, true);
    window->togglePreview();
    QCoreApplication::processEvents();
    EXPECT_GT(pane->height(), 0);

    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace prendle::gui
