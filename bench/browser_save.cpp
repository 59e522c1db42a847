// Saves the top item of a volume image through the browser page model, headless:
// what a user's Save of the whole volume does, for timing against tsk_recover.
// Usage: prendle_bench_save IMAGE OUT_FOLDER
#include <iostream>
#include <mutex>
#include <thread>

#include "browser/volume_scan_dlg.h"
#include "image_source.h"

namespace {

// Stands in for the user with no windows: every message box answers Yes, a folder prompt always
// gets OUT_FOLDER, file prompts are cancelled, and page and process calls do nothing, so the Save
// runs to its end unattended.
class Headless : public prendle::ui::Platform {
public:
    explicit Headless(std::string folder) : folder_(std::move(folder)) {}
    prendle::ui::Answer messageBox(prendle::ui::Page*, const std::string&,
                                   const std::optional<std::string>&, prendle::ui::Icon,
                                   prendle::ui::Buttons) override {
        return prendle::ui::Answer::Yes;
    }
    std::optional<std::string> openFile(prendle::ui::Page*, const std::string&,
                                        const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> saveFile(prendle::ui::Page*, const std::string&,
                                        const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> chooseFolder(prendle::ui::Page*, const std::string&) override {
        return folder_;
    }
    void openLink(const std::string&) override {}
    void pageChanged(prendle::ui::Page*) override {}
    void showPage(prendle::ui::Page*, bool) override {}
    void runModal(prendle::ui::Page*) override {}
    void exitProcess(int) override {}
    // Work posted for the interface thread runs at once on the caller's thread, under the mutex,
    // so posts from the worker and from main never run together.
    void runOnInterfaceThread(const std::function<void()>& work) override {
        std::lock_guard lock(mutex_);
        work();
    }
    // With no event loop to pump, waiting is a yield loop that polls the condition.
    void waitUntil(const std::function<bool()>& done) override {
        while (!done()) std::this_thread::yield();
    }

private:
    std::string folder_;
    std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: prendle_bench_save IMAGE OUT_FOLDER\n";
        return 2;
    }
    auto session = prendle::bench::openSession(argv[1]);
    // openSession has already said why on stderr.
    if (!session) return 1;
    Headless platform(argv[2]);
    prendle::bench::ImageSource source(platform, *session);
    source.setSession(*session);
    source.initialise();
    auto* page = source.open();
    // open starts the parse on the page's worker; joining it first means the tree has its root
    // item before it is selected.
    page->worker().join();
    // With the root selected, the Save covers the whole volume.
    page->tree.selectTreeItem(page->rootItem());
    page->command(prendle::browser::VolumeScanDlg::kSave);
    // The Save also runs on the worker, so main returns only once every file is written.
    page->worker().join();
    return 0;
}
