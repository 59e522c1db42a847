// Drives the Qt front end offscreen on a volume image (NTFS, ext, XFS, ...), as a user
// would after Next on the recovery mode page: the first level shown, the biggest
// first-level folder expanded, a search that matches every file, 1 000 of its rows
// selected one after another without and with the preview pane, and a Save of that
// folder. Prints each step's wall and CPU seconds, and the peak memory per entry found.
// Usage: prendle_bench_gui IMAGE OUT_FOLDER
#include <sys/resource.h>

#include <QApplication>
#include <QTableView>
#include <QTreeView>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "browser/volume_scan_dlg.h"
#include "image_source.h"
#include "gui/page_window.h"
#include "gui/qt_platform.h"

namespace {

using prendle::browser::VolumeScanDlg;

class Answering : public prendle::gui::QtPlatform {
public:
    explicit Answering(std::string folder) : folder_(std::move(folder)) {}
    prendle::ui::Answer messageBox(prendle::ui::Page*, const std::string&,
                                   const std::optional<std::string>&, prendle::ui::Icon,
                                   prendle::ui::Buttons) override {
        return prendle::ui::Answer::Yes;
    }
    std::optional<std::string> chooseFolder(prendle::ui::Page*, const std::string&) override {
        return folder_;
    }
    void exitProcess(int) override {}

private:
    std::string folder_;
};

// The resident and peak resident KiB of this process now.
std::pair<long, long> residentKib() {
    long rss = 0, peak = 0;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        std::sscanf(line, "VmRSS: %ld", &rss);
        std::sscanf(line, "VmHWM: %ld", &peak);
    }
    if (status != nullptr) std::fclose(status);
    return {rss, peak};
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Step {
public:
    explicit Step(const char* name) : name_(name) {}
    void done(const std::string& detail) {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        const auto [rss, peak] = residentKib();
        std::printf("%-12s %8.3f s wall %8.3f s cpu  %8ld KiB now %8ld KiB peak  %s\n", name_,
                    wall, cpuSeconds() - cpu_, rss, peak, detail.c_str());
        std::fflush(stdout);
    }

private:
    const char* name_;
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpuSeconds();
};

// Until the worker has ended, its posts are taken and the window has drawn them.
void settle(Answering& platform, VolumeScanDlg& page) {
    platform.waitUntil([&] { return !page.worker().running(); });
    page.worker().join();
    QCoreApplication::processEvents();
    prendle::gui::PageWindow* window = platform.windowOf(&page);
    window->refresh();
    window->repaint();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: prendle_bench_gui IMAGE OUT_FOLDER\n";
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    auto session = prendle::bench::openSession(argv[1]);
    if (!session) return 1;
    Answering platform(argv[2]);
    prendle::bench::ImageSource source(platform, *session);
    source.setSession(*session);
    source.initialise();
    // What the window costs before any entry: Qt, its fonts and the session.
    {
        QWidget probe;
        probe.resize(200, 100);
        probe.show();
        probe.repaint();
    }
    const long baseKib = residentKib().first;

    Step first("first-level");
    VolumeScanDlg* page = source.open();
    settle(platform, *page);
    prendle::gui::PageWindow* window = platform.windowOf(page);
    window->resize(1200, 700);
    QTreeView* tree = window->treeView(VolumeScanDlg::kTree);
    QTableView* list = window->checkListView(VolumeScanDlg::kList);
    QAbstractItemModel* model = tree->model();
    const QModelIndex root = model->index(0, 0, {});
    first.done(std::to_string(model->rowCount(root)) + " rows under ROOT");

    // The first-level folder with the most entries.
    TreeItem biggest = 0;
    size_t most = 0;
    for (TreeItem item : page->tree.children(page->rootItem())) {
        const size_t count = page->currentParser()->children(page->tree.itemData(item)).size();
        if (count > most && page->currentParser()->isFolder(page->tree.itemData(item))) {
            most = count;
            biggest = item;
        }
    }
    QModelIndex folder;
    for (int row = 0; row < model->rowCount(root); ++row)
        if (model->index(row, 0, root).internalId() == biggest) folder = model->index(row, 0, root);
    if (!folder.isValid()) {
        std::cerr << "no folder to expand\n";
        return 1;
    }
    Step expand("expand");
    tree->expand(folder);
    QCoreApplication::processEvents();
    tree->scrollTo(model->index(model->rowCount(folder) / 2, 0, folder));
    window->repaint();
    expand.done(std::string(page->tree.text(biggest)) + ": " + std::to_string(model->rowCount(folder)) +
                " rows");

    // The walk and the matching alone, without rows.
    Step none("search-none");
    page->setText(VolumeScanDlg::kPattern, "^no such name$");
    page->command(VolumeScanDlg::kSearch);
    settle(platform, *page);
    none.done(std::to_string(list->model()->rowCount({})) + " rows");

    Step search("search");
    page->setText(VolumeScanDlg::kPattern, ".");
    page->command(VolumeScanDlg::kSearch);
    settle(platform, *page);
    list->scrollToBottom();
    window->repaint();
    search.done(std::to_string(list->model()->rowCount({})) + " rows");

    // One file after another in the search's rows, as a user steps down the list: first
    // with the preview pane hidden, then with it open (each file read and drawn).
    constexpr int kSelections = 1000;
    auto stepDown = [&](const char* name, bool pane) {
        if (window->previewShown() != pane) window->togglePreview();
        const int rows = list->model()->rowCount({});
        const int start = pane ? rows / 2 : 0;
        Step step(name);
        int shown = 0;
        for (int row = start; row < rows && shown < kSelections; ++row, ++shown) {
            list->setCurrentIndex(list->model()->index(row, 0));
            if (pane) page->waitForPreview();
            QCoreApplication::processEvents();
            window->refresh();
            window->repaint();
        }
        step.done(std::to_string(shown) + " files selected");
    };
    stepDown("select-bare", false);
    stepDown("select-pane", true);

    Step save("save");
    page->tree.selectTreeItem(biggest);
    page->command(VolumeScanDlg::kSave);
    settle(platform, *page);
    save.done(std::string(page->tree.text(biggest)));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const uint64_t entries = page->currentParser()->entryCount();
    const double perEntry =
        entries ? double(usage.ru_maxrss - baseKib) * 1024.0 / double(entries) : 0.0;
    std::printf("peak         %ld KiB  %llu entries  base %ld KiB  %.0f bytes per entry beyond it\n",
                usage.ru_maxrss, static_cast<unsigned long long>(entries), baseKib, perEntry);
    return 0;
}
