// The output side of a save: files created without replacing any, times set on the open
// file, files not written whole kept under a ".partial" name, output folders kept open per
// writer, and the split of work items between writers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"

namespace prendle::fs {

// What the volume no longer holds of a deleted file (its clusters freed and reused, its
// chain or runs cleared or unreadable) is that file's loss, not a failure of the save.
// Errors of the output side carry the system's errno; those of the volume's data carry none.
bool dataGoneWithTheFile(const Error& error);

// Numbered names tried for a folder before its creation counts as failed.
constexpr int kMaxFolderNameTries = 10000;

// Created exclusively: a file already in the output folder is never replaced; the
// recovered one takes the next free number instead. The name is prefix + base, relative
// to folder (an open folder, or AT_FDCWD for a path); the name taken is returned with it.
Result<std::pair<FileHandle, std::string>> createUniqueAt(int folder, const std::string& prefix,
                                                          const std::string& base);

// The same for a whole path, relative to the working folder or absolute.
Result<std::pair<FileHandle, std::string>> createUnique(const std::string& targetPath);

// Times go on the open file (no second look-up of the path) once it is whole.
Status closeFile(FileHandle& file, uint64_t accessed, uint64_t modified, Status written);

// A file not written whole is kept for what it holds under a name that says so:
// "<path>.partial", or "<path>.partial (2)" and on when that is taken (never replaced).
void keepAsPartial(const std::string& path);

// Closes the file with its times; one not written whole is kept as ".partial".
Status finishFile(FileHandle& file, const std::string& path, uint64_t accessed, uint64_t modified,
                  Status written);

// Work items in one run per writer. A writer goes through its own run in order, then
// helps with the others' runs from their far ends, away from their owners.
class Lanes {
public:
    // runs: [first, end) of each writer's items.
    explicit Lanes(const std::vector<std::pair<size_t, size_t>>& runs) : runs_(runs.size()) {
        for (size_t l = 0; l < runs.size(); ++l) {
            runs_[l].next = runs[l].first;
            runs_[l].end = runs[l].second;
        }
    }
    // Items 0 to count split evenly.
    static Lanes even(size_t count, unsigned lanes) {
        lanes = std::max(1u, lanes);
        const size_t size = (count + lanes - 1) / lanes;
        std::vector<std::pair<size_t, size_t>> runs;
        for (unsigned l = 0; l < lanes; ++l)
            runs.emplace_back(std::min(count, l * size), std::min(count, (l + 1) * size));
        return Lanes(runs);
    }
    // The next item for the writer of this lane; nullopt once all are taken.
    std::optional<size_t> take(unsigned lane) {
        for (size_t i = 0; i < runs_.size(); ++i) {
            Run& run = runs_[(lane + i) % runs_.size()];
            std::lock_guard lock(run.mutex);
            if (run.next == run.end) continue;
            return i == 0 ? run.next++ : --run.end;
        }
        return std::nullopt;
    }

private:
    struct Run {
        std::mutex mutex;
        size_t next = 0, end = 0;
    };
    std::vector<Run> runs_;
};

// Output folders a writer keeps open, so that a file is created by its name alone,
// without a path to build and walk each time; past capacity the longest open is closed.
class OpenFolders {
public:
    explicit OpenFolders(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}
    OpenFolders(const OpenFolders&) = delete;
    OpenFolders& operator=(const OpenFolders&) = delete;
    ~OpenFolders();
    // The folder's descriptor, or -1 with errno set. A folder this save made is never
    // entered through a link put in its place; the output folder (0) is the user's.
    int get(uint32_t folder, std::string_view path);

private:
    size_t capacity_;
    std::unordered_map<uint32_t, int> open_;
    std::deque<uint32_t> order_;  // by opening, the oldest first
};

// Folders each writer may keep open: a share of the descriptors the process may have.
size_t openFoldersPerWriter(unsigned writers);

}  // namespace prendle::fs
