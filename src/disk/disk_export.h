// Writes the whole virtual disk into a flat image file, in 5 MiB chunks, with progress,
// status texts and stop through Progress; the page (or prendle-cli) shows the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/file_handle.h"
#include "common/progress.h"
#include "disk/image_kind.h"
#include "disk/session.h"

namespace prendle {

inline constexpr uint64_t kExportChunkBytes = 0x500000;
inline constexpr uint64_t kExportProgressStepBytes = 0xA00000;

// "disk.vdi" in folder F gives F/disk.vdi.img, then F/1disk.vdi.img, F/2disk.vdi.img...;
// an image path without a folder gives "Recovered_diskimg.img", numbered the same way.
std::string exportDestinationName(const std::string& folder, const std::string& imagePath,
                                  const std::function<bool(const std::string&)>& exists);

// The pieces of `pieces` (offset, length into `bytes`) left after taking out every aligned
// 4 KiB run of zeros, so that the copy leaves holes there as qemu-img does.
inline constexpr size_t kZeroRunBytes = 4096;
std::vector<std::pair<size_t, size_t>> withoutZeroRuns(
    std::span<const uint8_t> bytes, const std::vector<std::pair<size_t, size_t>>& pieces);

// The status text after each chunk.
std::string exportStatusText(uint64_t doneBytes, uint64_t totalBytes);

struct ExportRequest {
    std::string imagePath;
    ImageKind kind = ImageKind::Vdi;
    std::string destination;
    // The image was just chosen (on the first page, or named to prendle-cli): a new reader
    // of `kind` is made for it. Otherwise the session's reader is used.
    bool freshReader = false;
};

enum class ExportOutcome { Saved, Stopped, Failed };

// How an export ended, and what is shown after it, in this order: the message box, then
// the status line's last text (either may be empty).
struct ExportResult {
    ExportOutcome outcome = ExportOutcome::Failed;
    std::string message;
    std::string status;
};

// Runs the export on the calling thread through the session's reader (see freshReader);
// afterwards the reader is gone. The running status texts, the range (in sectors) and the
// position go to `progress`, whose checkpoint after each chunk stops the export. The range
// comes once the copy starts, so a page can show its progress bar from then on.
ExportResult runDiskExport(Session& session, const ExportRequest& request, Progress& progress);

}  // namespace prendle
