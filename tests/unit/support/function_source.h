// A volume for the tests' own file systems: its reads and its mapped pieces answered by
// functions, so a fake can count reads, fail some or stop a save while reading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "disk/byte_source.h"
#include "disk/volume_view.h"

namespace prendle::test {

class FunctionSource final : public ByteSource {
public:
    using Read = std::function<Status(uint64_t, std::span<uint8_t>)>;
    using Map = std::function<std::optional<KernelSource>(uint64_t, uint64_t)>;

    FunctionSource(uint64_t size, Read read, Map map)
        : size_(size), read_(std::move(read)), map_(std::move(map)) {}
    uint64_t size() const override { return size_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override {
        return read_(offset, out);
    }
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const override {
        return map_ ? map_(offset, length) : std::nullopt;
    }
    std::string describe() const override { return "test volume"; }

private:
    uint64_t size_;
    Read read_;
    Map map_;
};

inline VolumeView functionVolume(uint64_t size, FunctionSource::Read read,
                                 FunctionSource::Map map = {}) {
    return VolumeView(std::make_shared<const FunctionSource>(size, std::move(read), std::move(map)));
}

}  // namespace prendle::test
