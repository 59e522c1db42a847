// A classic snapshot's bytes as the origin held them when it was taken: the copy-on-write
// store (the kernel's persistent exception store: a header chunk "SnAp", then areas of
// (origin chunk, store chunk) pairs, each followed by the chunks it lists) holds the chunks
// changed since; every other chunk is read from the origin. Tests use stores written by the
// fixture script's builder (tests/fixtures/make_lvm.sh) and ones built by hand.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "disk/byte_source.h"

namespace prendle::lvm2 {

// Exceptions kept for one snapshot: 16 bytes each, so this bounds the table near 256 MiB.
inline constexpr uint64_t kMaxExceptions = 16ull << 20;

class SnapshotSource final : public ByteSource {
public:
    // Reads the store's header and exception table; the snapshot is the origin's size.
    static Result<std::shared_ptr<const SnapshotSource>> make(SourcePtr origin, SourcePtr store,
                                                              std::string name);
    uint64_t size() const override { return origin_->size(); }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override;
    std::string describe() const override { return name_; }
    size_t exceptionCount() const { return exceptions_.size(); }
    uint64_t chunkBytes() const { return chunkBytes_; }

    SnapshotSource(SourcePtr origin, SourcePtr store, uint64_t chunkBytes,
                   std::vector<std::pair<uint64_t, uint64_t>> exceptions, std::string name,
                   int depth);

private:
    SourcePtr origin_;
    SourcePtr store_;
    uint64_t chunkBytes_;
    std::vector<std::pair<uint64_t, uint64_t>> exceptions_;  // origin chunk -> store chunk, sorted
    std::string name_;
};

}  // namespace prendle::lvm2
