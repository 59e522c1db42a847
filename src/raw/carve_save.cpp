// Saving hits: each file is created exclusively, so nothing in the output folder is ever
// replaced, and is removed again when its bytes could not all be copied.
#include "raw/carve_save.h"

#include <cerrno>
#include <filesystem>

#include "common/sha256.h"
#include "fs/common/safe_name.h"

namespace prendle::raw {

namespace {

// Each copy step moves at most 1 MiB, so one buffer of this size serves every hit, and progress is
// asked whether to stop once per MiB.
constexpr uint64_t kCopyBytes = 1 << 20;
// The first try uses the bare name, so this allows up to 99998 numbered alternatives before the
// hit is given up as failed.
constexpr unsigned kMaxNameTries = 100000;

// Puts " (n)" before the last dot: ("12.jpg", 3) gives "12 (3).jpg". A name with no dot, or whose
// only dot is its first character, gets the suffix at its end: (".x", 3) gives ".x (3)". For n of
// 0 or 1 the name is unchanged.
std::string numbered(const std::string& name, unsigned n) {
    if (n < 2) return name;
    size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

// Creates a file that did not exist, trying numbered names while the name is taken.
Result<FileHandle> createNew(const std::filesystem::path& folder, const std::string& name,
                             std::string& taken) {
    // n starts at 1, which numbered() leaves unchanged, so the bare name is tried before " (2)".
    for (unsigned n = 1; n < kMaxNameTries; ++n) {
        const std::string candidate = safeFileName(numbered(name, n));
        auto created = FileHandle::createNew((folder / candidate).string());
        if (created) {
            taken = candidate;
            return created;
        }
        // Only a taken name leads to the next number; any other failure, such as a missing folder,
        // ends the search at once with that error.
        if (created.error().code != EEXIST) return created.error();
    }
    return ioError("no free name for " + name + " in " + folder.string());
}

}  // namespace

// Hits are looked up with at(), so an index past the end throws instead of reading out of range.
std::string hitFileName(const myJpg& engine, size_t hitIndex) {
    const CarveHit& hit = engine.hits.at(hitIndex);
    // An extension from a signature file may hold anything: no separators or dots may
    // climb out. One the structure rules chose ("tar.gz") is the program's own.
    std::string extension = engine.hitExtension(hit);
    // A non-empty hit.extension was set by a structure rule's walk, so its inner dot ("tar.gz") is
    // kept; one taken from the signature's rule has its dots replaced.
    const bool ours = !hit.extension.empty();
    for (char& c : extension) {
        if ((c == '.' && !ours) || c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    }
    std::string hint = hit.nameHint;
    // The hint loses its dots as well, so it cannot add an extension of its own.
    for (char& c : hint) {
        if (c == '/' || c == '\\' || c == '.' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    // For example, offset 1048576, hint "a.b", damaged, extension "jpg" gives
    // "1048576_a_b.damaged.jpg" before safeFileName.
    std::string name = std::to_string(hit.offset);
    if (!hint.empty()) name += "_" + hint;
    if (hit.damaged) name += ".damaged";
    if (!extension.empty()) name += "." + extension;
    return safeFileName(name);
}

namespace {

// Writes one hit's pieces under a new file named after `name`; the file is removed again
// when its bytes cannot all be copied. `stopped` is set when progress asks to stop.
SavedHit saveOne(size_t hitIndex, const std::string& name, const std::vector<VolumeRange>& pieces,
                 const VolumeView& view, const std::filesystem::path& folder,
                 std::vector<uint8_t>& buffer, Progress& progress, bool& stopped) {
    SavedHit saved;
    saved.hitIndex = hitIndex;
    std::string taken;
    auto file = createNew(folder, name, taken);
    if (!file) {
        saved.error = file.error().message;
        return saved;
    }
    uint64_t done = 0;
    Sha256 hash;
    for (const VolumeRange& range : pieces) {
        uint64_t inRange = 0;
        // A read or write error ends the copy of this range, and the outer loop runs no further
        // steps once error is set.
        while (inRange < range.length && saved.error.empty()) {
            if (!progress.checkpoint()) {
                stopped = true;
                saved.error = "stopped";
                break;
            }
            const auto piece = static_cast<size_t>(std::min(kCopyBytes, range.length - inRange));
            std::span<uint8_t> out(buffer.data(), piece);
            const uint64_t at = range.offset + inRange;
            // The hit's pieces are written one after another at `done`, so a split hit becomes one
            // contiguous file.
            if (!view.readAt(at, out)) {
                saved.error = "read failed at volume byte " + std::to_string(at);
            } else if (auto written = file.value().writeAt(done, out); !written) {
                saved.error = written.error().message;
            }
            hash.update(out);
            done += piece;
            inRange += piece;
        }
    }
    // The handle is closed before the file is removed or reported.
    file.value().close();
    if (saved.error.empty()) {
        saved.fileName = taken;
        saved.sha256 = hash.finishHex();
    } else {
        std::error_code ignored;
        std::filesystem::remove(folder / taken, ignored);
    }
    return saved;
}

// A hit counts as saved only when it got a file name; the error text plays no part in the
// counting.
void count(SaveHitsSummary& summary, SavedHit saved) {
    if (saved.fileName.empty()) {
        ++summary.failed;
    } else {
        ++summary.saved;
    }
    summary.files.push_back(std::move(saved));
}

}  // namespace

SaveHitsSummary saveHits(const myJpg& engine, const std::vector<size_t>& hitIndexes,
                         const VolumeView& view, const std::string& outFolder, Progress& progress) {
    SaveHitsSummary summary;
    const std::filesystem::path folder(outFolder);
    std::vector<uint8_t> buffer(kCopyBytes);
    progress.progressRange(0, hitIndexes.size());
    for (size_t i = 0; i < hitIndexes.size(); ++i) {
        progress.progressPos(i);
        if (!progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        const size_t index = hitIndexes[i];
        // An index with no hit is recorded as a failed entry with its own message, so the summary
        // still has one entry per index asked for.
        if (index >= engine.hits.size()) {
            SavedHit missing;
            missing.hitIndex = index;
            missing.error = "no hit " + std::to_string(index);
            count(summary, std::move(missing));
            continue;
        }
        bool stopped = false;
        count(summary, saveOne(index, hitFileName(engine, index), engine.hitPieces(engine.hits[index]),
                               view, folder, buffer, progress, stopped));
        if (stopped) {
            summary.stopped = true;
            break;
        }
    }
    // Moves progress to its end even after a stop.
    progress.progressPos(hitIndexes.size());
    return summary;
}

// worker_ is constructed last, so the thread's work() sees every other member already built.
HitSaver::HitSaver(VolumeView view, std::string outFolder)
    : view_(std::move(view)), folder_(std::move(outFolder)), worker_([this] { work(); }) {}

// Setting closed_ under the lock and then waking the worker lets it write every job still queued
// before it returns; the join then waits for that.
HitSaver::~HitSaver() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// The name and pieces are computed here, on the calling thread, so the worker never reads the
// engine, whose hit list the scan keeps growing.
void HitSaver::add(const myJpg& engine, size_t hitIndex) {
    Job job{hitIndex, hitFileName(engine, hitIndex), engine.hitPieces(engine.hits.at(hitIndex))};
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

// After the join only this thread touches summary_. A later destructor finds the thread no longer
// joinable and skips the join.
SaveHitsSummary HitSaver::finish() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    return std::move(summary_);
}

// Runs on the worker thread with its own buffer and its own Progress object, not shared with the
// scanning thread.
void HitSaver::work() {
    std::vector<uint8_t> buffer(kCopyBytes);
    Progress quiet;
    const std::filesystem::path folder(folder_);
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
            // The wait ends on closed_ or on a queued job; the thread returns only when the queue
            // is empty, so closing never drops queued jobs.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        bool stopped = false;
        count(summary_, saveOne(job.hitIndex, job.name, job.pieces, view_, folder, buffer, quiet, stopped));
    }
}

// For example, 3 saved and 1 failed in "out" gives "Saved 3 file(s) in out; 1 failed."; a stop
// adds "; stopped before the end" before the final period.
std::string saveSummaryText(const SaveHitsSummary& summary, const std::string& outFolder) {
    std::string text = "Saved " + std::to_string(summary.saved) + " file(s) in " + outFolder;
    if (summary.failed > 0) text += "; " + std::to_string(summary.failed) + " failed";
    if (summary.stopped) text += "; stopped before the end";
    return text + ".";
}

}  // namespace prendle::raw
