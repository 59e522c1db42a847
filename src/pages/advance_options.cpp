/*
 * Runs the chosen volume's advanced candidate search on a background worker and shows what it
 * finds. onInit reads the candidate limit and the volume from the recovery mode page, fits labels
 * and lists to the file system kind, opens the file system over the session's disk and starts the
 * search. The worker hands its result back through fromWorker to searchEnded, which fills the
 * three lists and enables Next. closing_ is set before any stop, so a search cut short by Back,
 * closing or destruction shows nothing.
 */
#include "pages/advance_options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "disk/session.h"
#include "fs/file_systems.h"
#include "pages/parce_mode_ntfs_dlg.h"

namespace prendle::pages {

using ui::ControlKind;

namespace {

// Shown when there is no session or disk reader to search.
constexpr char kRestartText[] =
    "Please Restart the program to re begin necessary initialization...";

// The decimal number the recovery mode page holds; below 1 (or no number) means 3.
uint64_t candidateLimit(const std::string& text) {
    // Leading spaces are skipped, digits are read up to the first other character, and a digit
    // that would overflow ends the read. For example, "  12x" gives 12, while "0" and "" give 3.
    uint64_t value = 0;
    bool digits = false;
    for (char c : text) {
        if (c == ' ' && !digits) continue;
        if (c < '0' || c > '9') break;
        digits = true;
        // The bound keeps value * 10 + 9 within uint64_t.
        if (value > (UINT64_MAX - 9) / 10) break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value < 1 ? 3 : value;
}

}  // namespace

advanceOptions::~advanceOptions() {
    stopAndWait();
}

void advanceOptions::onInit() {
    add(kGroup, ControlKind::Group, "Advanced Input:");
    add(kCandidateLabel, ControlKind::Label, "TFS :");
    add(kCandidates, ControlKind::ComboBox);
    add(kClusterLabel, ControlKind::Label, "Sector Per Cluster :");
    add(kClusters, ControlKind::ComboBox);
    add(kHeapLabel, ControlKind::Label, "Heap Offset :");
    add(kHeaps, ControlKind::ComboBox);
    add(kProgress, ControlKind::ProgressBar);
    add(kStatus, ControlKind::Label);
    addImageButton(kPause, 169, "Pause");
    addImageButton(kResume, 170, "Resume");
    addImageButton(kStop, 175, "Stop");
    addImageButton(kBack, 160, "Back");
    addImageButton(kNext, 166, "Next");
    addHelpButton();
    control(kNext).enabled = false;
    control(kBack).enabled = false;
    // The cluster and heap lists start hidden; the switch below shows the ones each kind uses.
    for (int id : {kClusterLabel, kClusters, kHeapLabel, kHeaps}) control(id).visible = false;

    if (auto* modePage = dynamic_cast<ParceModeNtfsDlg*>(parent())) {
        // Taken only when the parent is the recovery mode page; otherwise maxCandidates stays 3
        // and volume keeps its value.
        maxCandidates = candidateLimit(modePage->control(ParceModeNtfsDlg::kMaxEdit).text);
        volume = modePage->volume;
    }

    // How the page shows each kind's lists; the table says which kinds have a search.
    const fs::FileSystemType* type = fs::findFileSystem(volume.kind);
    // FAT12/16 show the cluster list, exFAT shows the cluster and heap lists, and every other kind
    // shows the cluster list under the default label.
    switch (volume.kind) {
        case FileSystemKind::Fat12:
        case FileSystemKind::Fat16:
            control(kClusterLabel).visible = control(kClusters).visible = true;
            control(kCandidateLabel).text = "Total fat16 Entries Found:";
            break;
        case FileSystemKind::ExFat:
            for (int id : {kClusterLabel, kClusters, kHeapLabel, kHeaps})
                control(id).visible = true;
            control(kCandidateLabel).text = "Total fat64 Entries Found:";
            break;
        default:
            control(kClusterLabel).visible = control(kClusters).visible = true;
    }
    // A volume without a search, or a lost disk, ends in a message and a way back, not
    // in a page that waits for nothing.
    auto giveUp = [this](const std::string& text) {
        control(kStatus).text = text;
        control(kBack).enabled = true;
        // Hiding the progress bar and the run buttons leaves Back as the only way on.
        for (int id : {kProgress, kPause, kResume, kStop}) control(id).visible = false;
        message(text);
    };
    // A kind missing from the table, one with no opener, or one without Advanced among its modes
    // has no search to run.
    if (type == nullptr || type->open == nullptr ||
        std::find(type->modes.begin(), type->modes.end(), fs::ParseMode::Advanced) ==
            type->modes.end()) {
        giveUp("The advanced mode has no search for a " + volume.fsName + " volume.");
        return;
    }
    if (!hasSession() || !session().reader) {
        giveUp(kRestartText);
        return;
    }
    if (volume.kind == FileSystemKind::Ntfs) control(kStatus).text = "ntfs partition selected....";
    // open is given a copy, so whatever it does to that copy leaves volume as the page shows it.
    VolumeInfo opened = volume;
    fileSystem_ = type->open(VolumeView(volumeSource(opened, session().disk())), opened,
                             fs::OpenOptions{session().driveFormatted});
    if (!fileSystem_) {
        giveUp("The " + volume.fsName + " volume could not be opened.");
        return;
    }
    // The limit is copied into the job, so the worker never reads the member.
    const uint64_t limit = maxCandidates;
    worker_.start([this, limit](ui::JobContext& job) {
        const auto started = std::chrono::steady_clock::now();
        Result<fs::CandidateSearch> search = fileSystem_->searchCandidates(limit, job);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // search is captured by reference, so it must still be alive when this lambda runs.
        fromWorker([this, &search, seconds] {
            // What the search read and how fast stays at hand on the status line's tooltip.
            if (search) {
                const double mebibytes = static_cast<double>(search.value().bytesScanned) / 1048576;
                char text[96];
                std::snprintf(text, sizeof text, "read %.0f MiB in %.2f s (%.0f MiB/s)", mebibytes,
                              seconds, seconds > 0 ? mebibytes / seconds : 0.0);
                control(kStatus).tooltip = text;
            }
            searchEnded(search);
        });
    });
}

void advanceOptions::searchEnded(const Result<fs::CandidateSearch>& search) {
    // Back or Exit is waiting for this worker: nothing more to show.
    if (closing_) return;
    for (int id : {kProgress, kPause, kResume, kStop}) control(id).visible = false;
    control(kBack).enabled = true;
    if (!search) {
        control(kStatus).text = search.error().message;
        message(search.error().message);
        return;
    }
    const fs::CandidateSearch& found = search.value();
    auto fill = [this](int id, const std::vector<std::string>& items) {
        control(id).items = items;
        // An empty list gets selection -1, which keeps Next from going on.
        control(id).selection = items.empty() ? -1 : 0;
    };
    fill(kCandidates, found.candidates);
    fill(kClusters, found.clusterChoices);
    fill(kHeaps, found.heapOffsets);
    control(kNext).enabled = true;
    changed();
    if (!found.foundMessage.empty()) message(found.foundMessage);
    // A FAT32 search that found nothing leaves the status line as it was.
    if (volume.kind == FileSystemKind::Fat32 && found.candidates.empty()) return;
    control(kStatus).text = volume.kind == FileSystemKind::Ntfs
                                ? "Parsing done.Click next to continue."
                                : "Parsing done.Click Next to continue.";
}

void advanceOptions::stopAndWait() {
    // closing_ is raised before the stop so the search's ending skips searchEnded's display;
    // finishWorker then waits the job out.
    closing_ = true;
    worker_.stop();
    finishWorker(worker_);
}

void advanceOptions::endWork() {
    stopAndWait();
}

void advanceOptions::closingStep() {
    // Unlike stopAndWait, this does not wait: it only stops a running search and says so.
    closing_ = true;
    if (worker_.running()) {
        worker_.stop();
        control(kStatus).text = "All thread Stopped";
        changed();
    }
}

void advanceOptions::command(int id) {
    switch (id) {
        case kPause:
            worker_.pause();
            control(kStatus).text = "Pause button pressed";
            changed();
            return;
        case kResume:
            worker_.resume();
            control(kStatus).text = "Resume button pressed";
            changed();
            return;
        case kStop:
            if (!worker_.running()) return;
            worker_.stop();
            control(kStatus).text = "stop button pressed";
            // A stopped search leaves Next and Back open, though Next still needs selections in
            // the lists.
            control(kNext).enabled = true;
            control(kBack).enabled = true;
            changed();
            return;
        case kNext:
            // Next is refused while the search runs, or before both a candidate and a cluster
            // value are chosen; the heap list is not checked.
            if (!control(kNext).enabled || control(kCandidates).selection < 0 ||
                control(kClusters).selection < 0 || worker_.running())
                return;
            goNext(std::make_unique<browser::VolumeScanDlg>(platform_));
            return;
        case kBack:
            if (!control(kBack).enabled) return;
            // The search ends before the page does: nothing it reports to is destroyed
            // under it, paused or not.
            stopAndWait();
            goBack();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::pages
