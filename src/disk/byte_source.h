// Bytes in a layer of a disk: the container's disk, a partition, a logical volume, split
// pieces. Each layer reads through the one below it, so a volume can lie in a logical volume
// in a partition in a container, and a parser never reads past its own layer's end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "disk/read_write_interface.h"

namespace prendle {

// Layers stacked on layers: metadata naming each other in a ring must not nest for ever.
inline constexpr int kMaxSourceDepth = 8;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // The disk's logical sector: 512, or 4096 for 4Kn disks and VHDX images made so.
    virtual uint32_t sectorBytes() const { return 512; }
    // Reads out.size() bytes at offset; may be called from several threads at once.
    // Unstored blocks read as zeros. A part past size() reads as zeros and the result is
    // an error naming the layer, the offset and the size.
    virtual Status readAt(uint64_t offset, std::span<uint8_t> out) const = 0;
    // The bytes straight from the image's file for a write to take (see KernelSource);
    // nullopt where they must be read.
    virtual std::optional<KernelSource> kernelSourceAt(uint64_t /*offset*/,
                                                       uint64_t /*length*/) const {
        return std::nullopt;
    }
    // One line for listings and messages: "disk", "MBR partition 2", "vg/lv".
    virtual std::string describe() const = 0;
    // 0 for a container's disk; one more than the deepest layer it reads.
    int depth() const { return depth_; }

protected:
    explicit ByteSource(int depth = 0) : depth_(depth) {}
    // The error of a read that runs past size(), after the part inside was read.
    Error pastEndError(uint64_t offset, uint64_t length) const;

private:
    int depth_;
};

using SourcePtr = std::shared_ptr<const ByteSource>;

// The disk as a container reader presents it.
class ContainerSource final : public ByteSource {
public:
    explicit ContainerSource(std::shared_ptr<const readWriteInterface> reader);
    uint64_t size() const override { return reader_->mappedBytes(); }
    uint32_t sectorBytes() const override { return reader_->logicalSectorBytes(); }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const override;
    std::string describe() const override { return "disk"; }
    const readWriteInterface& reader() const { return *reader_; }

private:
    std::shared_ptr<const readWriteInterface> reader_;
};

// A run of bytes of another layer: a partition of the disk, a volume found by the search.
class SliceSource final : public ByteSource {
public:
    // The length is cut to what the parent holds past offset; clipped() then says so.
    static Result<std::shared_ptr<const SliceSource>> make(SourcePtr parent, uint64_t offset,
                                                           uint64_t length, uint32_t sectorBytes,
                                                           std::string name);
    uint64_t size() const override { return length_; }
    uint32_t sectorBytes() const override { return sectorBytes_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const override;
    std::string describe() const override { return name_; }
    const SourcePtr& parent() const { return parent_; }
    uint64_t offset() const { return offset_; }
    bool clipped() const { return clipped_; }

    SliceSource(SourcePtr parent, uint64_t offset, uint64_t length, uint32_t sectorBytes,
                std::string name, bool clipped);

private:
    SourcePtr parent_;
    uint64_t offset_;
    uint64_t length_;
    uint32_t sectorBytes_;
    std::string name_;
    bool clipped_;
};

// A layer made of extents on other layers, with gaps between them that read as zeros: a
// logical volume over physical volumes, an image split into pieces.
struct Segment {
    uint64_t offset = 0;  // where it begins in this layer
    uint64_t length = 0;
    SourcePtr source;  // null for a zero segment
    uint64_t sourceOffset = 0;
    bool zero = false;
};

class SegmentSource final : public ByteSource {
public:
    // Segments in any order; they must not overlap, must end by size and lie inside their
    // sources.
    static Result<std::shared_ptr<const SegmentSource>> make(std::vector<Segment> segments,
                                                             uint64_t size, uint32_t sectorBytes,
                                                             std::string name);
    uint64_t size() const override { return size_; }
    uint32_t sectorBytes() const override { return sectorBytes_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<KernelSource> kernelSourceAt(uint64_t offset, uint64_t length) const override;
    std::string describe() const override { return name_; }
    const std::vector<Segment>& segments() const { return segments_; }

    SegmentSource(std::vector<Segment> segments, uint64_t size, uint32_t sectorBytes,
                  std::string name, int depth);

private:
    // The first segment that ends after offset, or segments_.end().
    std::vector<Segment>::const_iterator segmentAfter(uint64_t offset) const;

    std::vector<Segment> segments_;
    uint64_t size_;
    uint32_t sectorBytes_;
    std::string name_;
};

// A reader shared with the sources over it, for callers that keep it on the stack or in a
// unique_ptr beyond every source's life (tests, fuzz targets).
inline std::shared_ptr<const readWriteInterface> borrowReader(const readWriteInterface& reader) {
    return std::shared_ptr<const readWriteInterface>(std::shared_ptr<void>{}, &reader);
}

}  // namespace prendle
