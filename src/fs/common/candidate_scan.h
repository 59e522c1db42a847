// What the advanced mode's searches share: the part of the disk a volume's search covers,
// and a read of it in large page-aligned chunks (as the volume search reads), so a search
// runs at the disk's read rate and reports how much it read.
#pragma once

#include <algorithm>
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

// Small enough that a chunk is still in the core's cache when it is searched: 4 MiB
// chunks made the searches a third slower than the read alone.
inline constexpr uint64_t kCandidateChunkBytes = uint64_t{256} << 10;

// Reads [0, end) of the view chunk by chunk (an unreadable part reads as zeros) and hands
// each to visit with its volume offset; visit returns false to end the scan. Progress
// gets the range 0..chunks and the chunk number; a stop ends the scan with stopped set.
// With overlapBytes, a chunk comes with up to that many bytes of the next after its first
// kCandidateChunkBytes, so a record starting there is seen whole; visitors start records
// only in those first kCandidateChunkBytes (chunkStartBytes).
ChunkScan scanInChunks(const VolumeView& view, uint64_t end, Progress& progress,
                       const std::function<bool(uint64_t, std::span<const uint8_t>)>& visit,
                       uint64_t overlapBytes = 0);

// Where records may start in a chunk handed over by scanInChunks.
inline size_t chunkStartBytes(std::span<const uint8_t> chunk) {
    return static_cast<size_t>(std::min<uint64_t>(chunk.size(), kCandidateChunkBytes));
}

}  // namespace prendle::fs
