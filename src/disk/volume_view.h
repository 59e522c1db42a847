// A volume seen through its own byte source, bounded by the volume's size: parsers read
// volume offsets through it and never move a shared origin or reach a neighbour's bytes, so
// a parse, saves on several threads and a carver can read side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/checked.h"
#include "disk/byte_source.h"

namespace prendle {

struct VolumeView {
    SourcePtr source;
    uint64_t length = 0;  // the source's size, or less where a caller bounds the view further

    VolumeView() = default;
    explicit VolumeView(SourcePtr bytes)
        : source(std::move(bytes)), length(source ? source->size() : 0) {}

    // Reads at a volume offset. A part beyond the view reads as zeros and makes the result
    // false; lastError() then says why.
    bool readAt(uint64_t offset, std::span<uint8_t> out) const;
    // The same with the reason as a value.
    Status read(uint64_t offset, std::span<uint8_t> out) const;
    // Why the last readAt on this thread failed.
    std::string lastError() const;
    uint32_t sectorBytes() const { return source ? source->sectorBytes() : 512; }

    // The bytes at a volume offset for a write to take straight from the image's file
    // (see readWriteInterface::kernelSourceAt); nullopt where they must be read.
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t count) const;

    // The part of this view from offset on, `count` bytes long (cut at the view's end).
    Result<VolumeView> slice(uint64_t offset, uint64_t count) const;

    explicit operator bool() const { return source != nullptr; }
};

}  // namespace prendle
