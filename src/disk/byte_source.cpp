/*
 * Implements the three layer kinds: ContainerSource hands reads to the container reader,
 * SliceSource shifts offsets into a parent, and SegmentSource maps its bytes onto sorted extents
 * with zero-filled gaps. Every readAt handles a read that runs past the layer the same way:
 * insidePart reads only the inside part and zeroes the rest, then pastEndError reports it.
 * kernelSourceAt passes a range down the chain only when the whole range lies in stored bytes of
 * each layer. The make functions check nesting against kMaxSourceDepth before anything is built.
 */
#include "disk/byte_source.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"

namespace prendle {

// describe() and size() are virtual, so the message names the derived layer and its own size.
Error ByteSource::pastEndError(uint64_t offset, uint64_t length) const {
    return corruptError("read past the end of " + describe() + ": byte " + std::to_string(offset) +
                        " + " + std::to_string(length) + ", size " + std::to_string(size()));
}

namespace {

// The part of [offset, offset + out.size()) inside a layer of `size` bytes; the rest is
// zeroed.
std::span<uint8_t> insidePart(uint64_t offset, std::span<uint8_t> out, uint64_t size) {
    // Example: offset 90, 20 bytes, size 100 gives inside 10; bytes 10..19 of out are zeroed and
    // the first 10 are returned. An offset at or past size zeroes all of out.
    const uint64_t inside = offset < size ? std::min<uint64_t>(size - offset, out.size()) : 0;
    std::memset(out.data() + inside, 0, out.size() - static_cast<size_t>(inside));
    return out.first(static_cast<size_t>(inside));
}

bool runsPast(uint64_t offset, uint64_t length, uint64_t size) {
    // Testing offset first and then comparing length with size - offset avoids computing offset +
    // length, which could wrap past 2^64 and pass the check.
    return offset > size || length > size - offset;
}

}  // namespace

ContainerSource::ContainerSource(std::shared_ptr<const readWriteInterface> reader)
    : reader_(std::move(reader)) {}

Status ContainerSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    // If reading the part inside fails, the I/O error is returned instead of the past-end error.
    if (runsPast(offset, out.size(), size())) {
        std::span<uint8_t> inside = insidePart(offset, out, size());
        if (!inside.empty() && !reader_->readDiskAt(offset, inside))
            return ioError("disk byte " + std::to_string(offset) + ": " + reader_->lastError());
        return pastEndError(offset, out.size());
    }
    if (reader_->readDiskAt(offset, out)) return {};
    return ioError("disk byte " + std::to_string(offset) + " + " + std::to_string(out.size()) +
                   ": " + reader_->lastError());
}

std::optional<KernelSource> ContainerSource::kernelSourceAt(uint64_t offset,
                                                            uint64_t length) const {
    return reader_->kernelSourceAt(offset, length);
}

SliceSource::SliceSource(SourcePtr parent, uint64_t offset, uint64_t length, uint32_t sectorBytes,
                         std::string name, bool clipped)
    : ByteSource(parent->depth() + 1),
      parent_(std::move(parent)),
      offset_(offset),
      length_(length),
      sectorBytes_(sectorBytes),
      name_(std::move(name)),
      clipped_(clipped) {}

Result<std::shared_ptr<const SliceSource>> SliceSource::make(SourcePtr parent, uint64_t offset,
                                                             uint64_t length, uint32_t sectorBytes,
                                                             std::string name) {
    if (!parent) return ioError(name + ": no disk is open");
    // A slice's depth is its parent's plus one, so refusing a parent at depth 8 or more keeps
    // every slice at depth 8 or less.
    if (parent->depth() >= kMaxSourceDepth)
        return corruptError(name + ": layers nest deeper than " + std::to_string(kMaxSourceDepth));
    const uint64_t parentSize = parent->size();
    // Example: parent of 1000 bytes, offset 900, length 200 gives room 100, a 100-byte slice and
    // clipped true. An offset past the parent gives room 0 and an empty slice.
    const uint64_t room = offset < parentSize ? parentSize - offset : 0;
    const bool clipped = length > room;
    return std::make_shared<const SliceSource>(std::move(parent), offset, std::min(length, room),
                                               sectorBytes == 0 ? 512 : sectorBytes,
                                               std::move(name), clipped);
}

Status SliceSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    // A failure reading the parent is returned before the past-end error.
    if (runsPast(offset, out.size(), length_)) {
        std::span<uint8_t> inside = insidePart(offset, out, length_);
        if (!inside.empty())
            if (Status read = parent_->readAt(offset_ + offset, inside); !read) return read;
        return pastEndError(offset, out.size());
    }
    return parent_->readAt(offset_ + offset, out);
}

std::optional<KernelSource> SliceSource::kernelSourceAt(uint64_t offset, uint64_t length) const {
    // Refuses any range not wholly inside the slice, so the parent is never asked for bytes beyond
    // it.
    if (runsPast(offset, length, length_)) return std::nullopt;
    return parent_->kernelSourceAt(offset_ + offset, length);
}

SegmentSource::SegmentSource(std::vector<Segment> segments, uint64_t size, uint32_t sectorBytes,
                             std::string name, int depth)
    : ByteSource(depth),
      segments_(std::move(segments)),
      size_(size),
      sectorBytes_(sectorBytes),
      name_(std::move(name)) {}

Result<std::shared_ptr<const SegmentSource>> SegmentSource::make(std::vector<Segment> segments,
                                                                 uint64_t size,
                                                                 uint32_t sectorBytes,
                                                                 std::string name) {
    // Sorting by offset is needed for the overlap check below, which tracks the previous end, and
    // for the binary search in segmentAfter.
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.offset < b.offset; });
    int depth = 0;
    uint64_t end = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const std::string which = name + ": segment at byte " + std::to_string(s.offset);
        if (s.length == 0) return corruptError(which + " is empty");
        // Example: [0,10) followed by a segment at 5 fails; a segment at 10 is accepted.
        if (s.offset < end) return corruptError(which + " overlaps the one before");
        if (runsPast(s.offset, s.length, size))
            return corruptError(which + " of " + std::to_string(s.length) +
                                " bytes runs past the layer's " + std::to_string(size));
        end = s.offset + s.length;
        // Zero segments skip the source checks and add nothing to the depth.
        if (s.zero) continue;
        if (!s.source) return corruptError(which + " has no source");
        if (runsPast(s.sourceOffset, s.length, s.source->size()))
            return corruptError(which + " runs past the end of " + s.source->describe() +
                                " (byte " + std::to_string(s.sourceOffset) + " + " +
                                std::to_string(s.length) + ", size " +
                                std::to_string(s.source->size()) + ")");
        depth = std::max(depth, s.source->depth() + 1);
    }
    if (depth > kMaxSourceDepth)
        return corruptError(name + ": layers nest deeper than " + std::to_string(kMaxSourceDepth));
    // A layer with only zero segments, or none, still gets depth 1.
    return std::make_shared<const SegmentSource>(std::move(segments), size,
                                                 sectorBytes == 0 ? 512 : sectorBytes,
                                                 std::move(name), std::max(depth, 1));
}

std::vector<Segment>::const_iterator SegmentSource::segmentAfter(uint64_t offset) const {
    // Works because the segments are sorted and do not overlap, so their ends ascend. Example with
    // [0,10) and [20,30): offset 5 finds the first segment, and offsets 10 and 25 both find the
    // second.
    return std::upper_bound(segments_.begin(), segments_.end(), offset,
                            [](uint64_t at, const Segment& s) { return at < s.offset + s.length; });
}

Status SegmentSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    std::span<uint8_t> inside = insidePart(offset, out, size_);
    Status result;
    uint64_t at = offset;
    size_t done = 0;
    // Each pass first zero-fills the gap before s, then copies the part of s after at. When the
    // loop starts, at is either inside s or in the gap before it.
    for (auto s = segmentAfter(offset); done < inside.size(); ++s) {
        // A gap before the segment (or after the last one) reads as zeros.
        const uint64_t gapEnd = s == segments_.end() ? size_ : s->offset;
        if (at < gapEnd) {
            const auto gap =
                static_cast<size_t>(std::min<uint64_t>(gapEnd - at, inside.size() - done));
            std::memset(inside.data() + done, 0, gap);
            done += gap;
            at += gap;
            // When s is the end iterator, the gap runs to size_, and inside ends at or before
            // size_, so the gap fill has already covered the rest.
            if (done == inside.size() || s == segments_.end()) break;
        }
        // After the gap fill, at is at or past s->offset and below its end, so this difference is
        // positive.
        const auto piece = static_cast<size_t>(
            std::min<uint64_t>(s->offset + s->length - at, inside.size() - done));
        std::span<uint8_t> part = inside.subspan(done, piece);
        if (s->zero) {
            std::memset(part.data(), 0, part.size());
        } else if (Status read = s->source->readAt(s->sourceOffset + (at - s->offset), part);
                   !read && result) {
            // The rest is still read: one bad extent leaves the others whole.
            result = read;
        }
        done += piece;
        at += piece;
    }
    // A failure reading a segment is reported before the past-end error.
    if (!result) return result;
    if (inside.size() < out.size()) return pastEndError(offset, out.size());
    return {};
}

std::optional<KernelSource> SegmentSource::kernelSourceAt(uint64_t offset, uint64_t length) const {
    // Returns nullopt for an empty range.
    if (length == 0 || runsPast(offset, length, size_)) return std::nullopt;
    auto s = segmentAfter(offset);
    // The range must lie wholly inside one stored segment. Ranges in a gap, in a zero segment or
    // across two segments must be read instead.
    if (s == segments_.end() || s->zero || offset < s->offset ||
        offset + length > s->offset + s->length)
        return std::nullopt;
    return s->source->kernelSourceAt(s->sourceOffset + (offset - s->offset), length);
}

}  // namespace prendle
