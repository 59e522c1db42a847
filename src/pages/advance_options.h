// The advanced input page: runs the file system's candidate search on a worker, lists
// what it found, and lets the user pick a candidate, a sectors-per-cluster value and (for
// exFAT) a heap offset before the browser parses from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/volume_scan_dlg.h"
#include "fs/common/file_system.h"
#include "ui/page.h"
#include "ui/worker.h"
#include "volumes/volume_info.h"

namespace prendle::pages {

class advanceOptions : public ui::Page,
                       public browser::VolumeSource,
                       public browser::CandidateSource {
public:
    static constexpr int kTemplate = 153;
    enum Id {
        kCandidateLabel = 1062,
        kCandidates = 1063,
        kClusterLabel = 1068,
        kClusters = 1069,
        kHeapLabel = 1076,
        kHeaps = 1077,
        kGroup = 1070,
        kProgress = 1055,
        kStatus = 1033,
        kPause = 1060,
        kResume = 1061,
        kStop = 1059,
        kBack = 1051,
        kNext = 1067,
    };
    explicit advanceOptions(ui::Platform& platform) : Page(platform, kTemplate), worker_(sink_) {}
    // Stops the search and waits for it before anything it reports to goes away.
    ~advanceOptions() override;

    void command(int id) override;
    VolumeInfo browsedVolume() const override { return volume; }
    fs::ParseMode browsedMode() const override { return fs::ParseMode::Advanced; }
    std::shared_ptr<fs::FileSystem> searchedFileSystem() const override { return fileSystem_; }

    ui::Worker& worker() { return worker_; }
    VolumeInfo volume;
    uint64_t maxCandidates = 3;

private:
    void onInit() override;
    void closingStep() override;
    void endWork() override;
    void stopAndWait();
    void searchEnded(const Result<fs::CandidateSearch>& search);

    std::shared_ptr<fs::FileSystem> fileSystem_;
    // Set by Back and the closing step: the search's ending then shows nothing.
    std::atomic<bool> closing_{false};
    // Every worker job reports its status and progress here.
    ui::ControlSink sink_{*this, kStatus, kProgress};
    ui::Worker worker_;
};

}  // namespace prendle::pages
