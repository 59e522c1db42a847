// Writing carved hits into an output folder: one new file per hit, never over an existing one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/progress.h"
#include "disk/volume_view.h"
#include "raw/my_jpg.h"

namespace prendle::raw {

struct SavedHit {
    size_t hitIndex = 0;
    std::string fileName;  // inside the output folder; empty when the hit was not written
    std::string error;     // why it was not written
    std::string sha256;    // of the bytes written, lower-case hex
};

struct SaveHitsSummary {
    uint64_t saved = 0;
    uint64_t failed = 0;
    bool stopped = false;
    std::vector<SavedHit> files;  // one per hit asked for, in order, up to a stop
};

// The name a hit is saved under before making it unique: its offset, a dot and its
// extension ("1048576.jpg"), made safe to create inside a folder.
std::string hitFileName(const myJpg& engine, size_t hitIndex);

// Writes each hit's bytes from the view into outFolder (which must exist). A name that is
// taken gets " (2)", " (3)", ... before its extension. A hit whose bytes cannot all be read
// or written is counted as failed and leaves no file behind.
SaveHitsSummary saveHits(const myJpg& engine, const std::vector<size_t>& hitIndexes,
                         const VolumeView& view, const std::string& outFolder, Progress& progress);

// Saves hits while the scan goes on: each hit is queued as it is found (its name and
// pieces copied then) and written, in order, by a thread of its own. The view it is given
// must be its own (opened for it), as a view's source is not shared between threads.
class HitSaver {
public:
    HitSaver(VolumeView view, std::string outFolder);
    ~HitSaver();
    HitSaver(const HitSaver&) = delete;
    HitSaver& operator=(const HitSaver&) = delete;

    // From the scanning thread, for each new hit (the scan's onHit).
    void add(const myJpg& engine, size_t hitIndex);
    // Waits for the queued hits to be written; what saveHits would give for them.
    SaveHitsSummary finish();

private:
    struct Job {
        size_t hitIndex = 0;
        std::string name;
        std::vector<VolumeRange> pieces;
    };
    void work();

    VolumeView view_;
    std::string folder_;
    SaveHitsSummary summary_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::thread worker_;  // last: it starts once the members above exist
};

// The closing message: how many files were saved where, and how many failed.
std::string saveSummaryText(const SaveHitsSummary& summary, const std::string& outFolder);

}  // namespace prendle::raw
