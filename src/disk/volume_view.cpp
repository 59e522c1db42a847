/*
 * Reads a volume's bytes through its own source and keeps every read inside the view's length. A
 * read that runs past the end returns what lies inside, zeros for the rest and an error. readAt
 * reports the same result as a bool and keeps the message per thread for lastError, while slice
 * and kernelSourceAt apply the same bounds before handing off to the source.
 */
#include "disk/volume_view.h"

#include <algorithm>
#include <cstring>

namespace prendle {

namespace {
// Each thread asks about its own last failure; a save on another thread cannot overwrite it.
thread_local std::string tLastError;
}  // namespace

Status VolumeView::read(uint64_t offset, std::span<uint8_t> out) const {
    if (!source) {
        // With no source the caller still gets a fully zeroed buffer, so a failed read never
        // leaves stale bytes behind.
        std::memset(out.data(), 0, out.size());
        return ioError("no disk is open");
    }
    // The check runs only when the view is shorter than its source; a view covering the whole
    // source leaves the end to the source's own readAt. For example, with length 1000, offset 900
    // and 200 bytes, inside is 100: the last 100 bytes are zeroed, the first 100 are read, and the
    // corrupt error is returned.
    if (length < source->size() && (offset > length || out.size() > length - offset)) {
        const uint64_t inside =
            offset < length ? std::min<uint64_t>(length - offset, out.size()) : 0;
        std::memset(out.data() + inside, 0, out.size() - static_cast<size_t>(inside));
        if (inside > 0)
            if (Status got = source->readAt(offset, out.first(static_cast<size_t>(inside))); !got)
                return got;
        return corruptError("read past the end of " + source->describe() + ": byte " +
                            std::to_string(offset) + " + " + std::to_string(out.size()) +
                            ", size " + std::to_string(length));
    }
    return source->readAt(offset, out);
}

bool VolumeView::readAt(uint64_t offset, std::span<uint8_t> out) const {
    Status got = read(offset, out);
    if (got) return true;
    // The message goes into the thread-local slot, so only a lastError call on this same thread
    // sees it.
    tLastError = got.error().message;
    return false;
}

std::string VolumeView::lastError() const {
    return tLastError;
}

std::optional<KernelSource> VolumeView::kernelSourceAt(uint64_t offset, uint64_t count) const {
    // Testing offset > length first keeps length - offset from wrapping below zero.
    if (!source || offset > length || count > length - offset) return std::nullopt;
    return source->kernelSourceAt(offset, count);
}

Result<VolumeView> VolumeView::slice(uint64_t offset, uint64_t count) const {
    if (!source) return ioError("no disk is open");
    // An offset at or past the end gives room 0, so the slice is empty rather than wrapping. For
    // example, length 100, offset 40 and count 500 give 60 bytes.
    const uint64_t room = offset < length ? length - offset : 0;
    auto part = SliceSource::make(source, offset, std::min(count, room), source->sectorBytes(),
                                  source->describe() + " from byte " + std::to_string(offset));
    if (!part) return part.error();
    return VolumeView(part.value());
}

}  // namespace prendle
