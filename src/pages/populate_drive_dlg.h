// The volume list: runs the chosen volume search, lists what it finds, and lets the user
// correct a volume or add one before choosing the recovery mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/page.h"
#include "ui/worker.h"
#include "volumes/partition.h"

namespace prendle::pages {

class PopulateDriveDlg : public ui::Page {
public:
    static constexpr int kTemplate = 134;
    enum Id {
        kList = 1031,
        kFilter = 1229,
        kAddCustom = 1160,
        kCustomBox = 1131,
        kSelectedLabel = 1142,
        kSelectedValue = 1143,
        kStartLabel = 1147,
        kStartEdit = 1146,
        kStartSpin = 1145,
        kEndLabel = 1148,
        kEndEdit = 1149,
        kEndSpin = 1151,
        kTreatLabel = 1134,
        kTreatAs = 1152,
        kProgress = 1254,
        kStatus = 1316,
        kStop = 1034,
        kBack = 1036,
        kNext = 1046,
    };
    explicit PopulateDriveDlg(ui::Platform& platform) : Page(platform, kTemplate), worker_(sink_) {}
    ~PopulateDriveDlg() override;

    void command(int id) override;
    void listSelectionChanged(int id, int row) override;
    void spin(int id, int delta) override;
    ui::Worker& searchWorker() { return worker_; }

    // Handed over by the drive parsing modes page.
    std::string imagePath;
    int scanMode = 1;
    bool gptEnabled = false;
    bool doNotSkip = false;
    bool hasCustomRange = false;
    uint64_t customStart = 0, customEnd = 0;

    std::vector<VolumeInfo> records;
    VolumeInfo selectedVolume;
    bool customApplied = false;

private:
    std::string notOpenedText() const;
    void onInit() override;
    void closingStep() override { stopSearch(); }
    void endWork() override {
        stopSearch();
        finishWorker(worker_);
    }
    bool createReader();
    void standardSearch();
    void advancedSearch();
    void showRows();
    void insertRow(const VolumeInfo& volume, bool atTop);
    void addCustomVolume();
    void filterEntries();
    void stopSearch();
    void next();

    std::vector<VolumeInfo> rowVolumes_;  // the volume of each list row
    // The advanced search's status and progress.
    ui::ControlSink sink_{*this, kStatus, kProgress};
    ui::Worker worker_;
};

}  // namespace prendle::pages
