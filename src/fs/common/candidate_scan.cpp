#include "fs/common/candidate_scan.h"

#include <algorithm>

#include "common/checked.h"
#include "common/page_buffer.h"

namespace prendle::fs {

uint64_t leadingNumber(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c == ' ' && value == 0) continue;
        if (c < '0' || c > '9') break;
        if (value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

uint64_t searchExtentBytes(const VolumeInfo& volume, const VolumeView& view) {
    if (volume.sizeBytes != 0) return std::min(volume.sizeBytes, view.length);
    const uint64_t bytes = checkedMul(leadingNumber(volume.sizeText), uint64_t{1} << 20).value_or(0);
    if (bytes == 0 || bytes > view.length) return view.length;
    return bytes;
}

ChunkScan scanInChunks(const VolumeView& view, uint64_t end, Progress& progress,
                       const std::function<bool(uint64_t, std::span<const uint8_t>)>& visit,
                       uint64_t overlapBytes) {
    ChunkScan scan;
    end = std::min(end, view.length);
    const uint64_t chunks = divideRoundingUp(end, kCandidateChunkBytes);
    progress.progressRange(0, chunks);
    // Page-aligned, as the kernel copies into such a buffer about twice as fast. Read on
    // this thread: the chunk is then still in this core's cache when it is searched, where
    // a read-ahead on another core left it in that core's cache and cost more than it hid.
    PageBuffer buffer(static_cast<size_t>(kCandidateChunkBytes + overlapBytes));
    uint64_t number = 0;
    for (uint64_t start = 0; start < end; start += kCandidateChunkBytes, ++number) {
        if (!progress.checkpoint()) {
            scan.stopped = true;
            break;
        }
        progress.progressPos(number);
        const uint64_t length = std::min(kCandidateChunkBytes + overlapBytes, end - start);
        std::span<uint8_t> chunk = buffer.bytes().first(static_cast<size_t>(length));
        // An unreadable part reads as zeros and holds nothing.
        (void)view.readAt(start, chunk);
        scan.bytesScanned += std::min(kCandidateChunkBytes, length);
        if (!visit(start, chunk)) break;
    }
    progress.progressPos(chunks);
    return scan;
}

}  // namespace prendle::fs
