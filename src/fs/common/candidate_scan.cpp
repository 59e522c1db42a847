#include "fs/common/candidate_scan.h"

#include <algorithm>
#include <future>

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
    const uint64_t bytes = checkedMul(leadingNumber(volume.sizeText), uint64_t{1} << 20).value_or(0);
    if (bytes == 0 || bytes > view.length) return view.length;
    return bytes;
}

ChunkScan scanInChunks(const VolumeView& view, uint64_t end, Progress& progress,
                       const std::function<bool(uint64_t, std::span<const uint8_t>)>& visit) {
    ChunkScan scan;
    end = std::min(end, view.length);
    const uint64_t chunks = divideRoundingUp(end, kCandidateChunkBytes);
    progress.progressRange(0, chunks);
    // Page-aligned, as the kernel copies into such a buffer about twice as fast; two of
    // them, so the next chunk is read while this one is searched.
    PageBuffer buffers[2] = {PageBuffer(kCandidateChunkBytes), PageBuffer(kCandidateChunkBytes)};
    auto chunkAt = [&](uint64_t start, int which) {
        const uint64_t length = std::min(kCandidateChunkBytes, end - start);
        return buffers[which].bytes().first(static_cast<size_t>(length));
    };
    // An unreadable part reads as zeros and holds nothing.
    auto readChunk = [&view, chunkAt](uint64_t start, int which) {
        (void)view.readAt(start, chunkAt(start, which));
    };
    std::future<void> next;
    if (end > 0) next = std::async(std::launch::async, readChunk, uint64_t{0}, 0);
    uint64_t number = 0;
    int current = 0;
    for (uint64_t start = 0; start < end; start += kCandidateChunkBytes, ++number) {
        next.get();
        if (!progress.checkpoint()) {
            scan.stopped = true;
            break;
        }
        progress.progressPos(number);
        const uint64_t following = start + kCandidateChunkBytes;
        if (following < end)
            next = std::async(std::launch::async, readChunk, following, 1 - current);
        std::span<uint8_t> chunk = chunkAt(start, current);
        scan.bytesScanned += chunk.size();
        const bool going = visit(start, chunk);
        current = 1 - current;
        if (!going) break;
    }
    // The read of a chunk not searched ends before its buffer goes.
    if (next.valid()) next.wait();
    progress.progressPos(chunks);
    return scan;
}

}  // namespace prendle::fs
