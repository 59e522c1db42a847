// A striped segment's bytes: chunks of stripe size taken in turn from each stripe's area, as
// the kernel's striped target maps them.
#pragma once

#include <vector>

#include "disk/byte_source.h"

namespace prendle::lvm2 {

struct StripeArea {
    SourcePtr source;
    uint64_t offset = 0;  // the area's first byte in its source
};

class StripedSource final : public ByteSource {
public:
    // Each area holds areaBytes, a whole number of stripes; the areas lie inside their sources.
    static Result<std::shared_ptr<const StripedSource>> make(std::vector<StripeArea> areas,
                                                             uint64_t stripeBytes,
                                                             uint64_t areaBytes, std::string name);
    uint64_t size() const override { return size_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::string describe() const override { return name_; }

    StripedSource(std::vector<StripeArea> areas, uint64_t stripeBytes, uint64_t size,
                  std::string name, int depth);

private:
    std::vector<StripeArea> areas_;
    uint64_t stripeBytes_;
    uint64_t size_;
    std::string name_;
};

}  // namespace prendle::lvm2
