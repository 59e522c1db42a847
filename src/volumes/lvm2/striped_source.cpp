/*
 * Maps a striped segment's bytes onto its areas. make refuses an empty area list, a stripe size
 * that does not divide each area, and areas that are missing a source or run past their source. It
 * sets the size to areaBytes times the number of areas. readAt depends on those checks: it sends
 * each stripe-sized piece of a request to one area, picked in turn by chunk number.
 */
#include "volumes/lvm2/striped_source.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"

namespace prendle::lvm2 {

// Checks nothing; make is the path that validates areas, stripe size and depth.
StripedSource::StripedSource(std::vector<StripeArea> areas, uint64_t stripeBytes, uint64_t size,
                             std::string name, int depth)
    : ByteSource(depth),
      areas_(std::move(areas)),
      stripeBytes_(stripeBytes),
      size_(size),
      name_(std::move(name)) {}

Result<std::shared_ptr<const StripedSource>> StripedSource::make(std::vector<StripeArea> areas,
                                                                 uint64_t stripeBytes,
                                                                 uint64_t areaBytes,
                                                                 std::string name) {
    if (areas.empty()) return corruptError(name + ": no stripes");
    // Zero is refused before the modulo, which would otherwise divide by zero.
    if (stripeBytes == 0 || areaBytes % stripeBytes != 0)
        return unsupportedError(name + ": stripe size " + std::to_string(stripeBytes) +
                                " does not divide the stripe's " + std::to_string(areaBytes) +
                                " bytes");
    // The total is every area's bytes end to end, refused if the product overflows 64 bits.
    const auto size = checkedMul(areaBytes, areas.size());
    if (!size) return corruptError(name + ": stripes overflow");
    int depth = 1;
    for (const StripeArea& area : areas) {
        if (!area.source) return corruptError(name + ": a stripe has no source");
        // The addition is checked, so an offset near 2^64 cannot wrap to a small end that passes
        // the size test.
        const auto end = checkedAdd(area.offset, areaBytes);
        if (!end || *end > area.source->size())
            return corruptError(name + ": a stripe runs past the end of " +
                                area.source->describe());
        // The result sits one layer above its deepest source.
        depth = std::max(depth, area.source->depth() + 1);
    }
    if (depth > kMaxSourceDepth)
        return corruptError(name + ": layers nest deeper than " + std::to_string(kMaxSourceDepth));
    return std::make_shared<const StripedSource>(std::move(areas), stripeBytes, *size,
                                                 std::move(name), depth);
}

Status StripedSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        if (at < offset || at >= size_) {
            std::memset(out.data() + done, 0, out.size() - done);
            return pastEndError(offset, out.size());
        }
        // Example: 3 areas with 64 KiB stripes, offset 200 KiB is chunk 3, 8 KiB in; 3 % 3 picks
        // area 0 and row 1, so it reads at that area's offset plus 72 KiB.
        const uint64_t chunk = at / stripeBytes_;
        const uint64_t within = at % stripeBytes_;
        const StripeArea& area = areas_[chunk % areas_.size()];
        const uint64_t row = chunk / areas_.size();
        // No bound against size_ is needed: the size is a whole number of stripes, so a piece
        // ending at its stripe's end never passes it.
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(stripeBytes_ - within, out.size() - done));
        // Inside the area, checked at make: row * stripe + within < areaBytes.
        if (Status read = area.source->readAt(area.offset + row * stripeBytes_ + within,
                                              out.subspan(done, length));
            !read) {
            // The rest of out is zeroed so a failed read leaves no stale bytes behind.
            std::memset(out.data() + done, 0, out.size() - done);
            return read;
        }
        done += length;
    }
    return {};
}

}  // namespace prendle::lvm2
