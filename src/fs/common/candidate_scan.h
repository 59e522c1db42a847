// What the advanced mode's searches share: the part of the disk a volume's search covers,
// and a read of it in large page-aligned chunks (as the volume search reads), so a search
// runs at the disk's read rate and reports how much it read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/progress.h"
#include "disk/volume_view.h"
#include "volumes/volume_info.h"

namespace prendle::fs {

// The leading decimal number of a text ("512 MB" -> 512); 0 when there is none or it
// does not fit.
uint64_t leadingNumber(const std::string& text);

// The bytes a search of the volume covers: its size from the volume record, so the next
// volume's structures are never taken for this one's; the disk's end without a size.
uint64_t searchExtentBytes(const VolumeInfo& volume, const VolumeView& view);

struct ChunkScan {
    uint64_t bytesScanned = 0;
    bool stopped = false;
};

inline constexpr uint64_t kCandidateChunkBytes = uint64_t{4} << 20;

// Reads [0, end) of the view chunk by chunk (an unreadable part reads as zeros) and hands
// each to visit with its volume offset; visit returns false to end the scan. Progress
// gets the range 0..chunks and the chunk number; a stop ends the scan with stopped set.
ChunkScan scanInChunks(const VolumeView& view, uint64_t end, Progress& progress,
                       const std::function<bool(uint64_t, std::span<const uint8_t>)>& visit);

}  // namespace prendle::fs
