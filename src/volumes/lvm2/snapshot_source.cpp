/*
 * Builds a snapshot's view by reading the persistent exception store once in make, then answering
 * every read from that table. make checks the store header and walks the exception areas until it
 * meets a zero store chunk or the store's end. It checks each pair, sorts the pairs by origin
 * chunk and keeps one pair per origin chunk. readAt splits a request at chunk boundaries and
 * binary-searches the table for each piece: a listed chunk comes from the store, any other from
 * the origin.
 */
#include "volumes/lvm2/snapshot_source.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::lvm2 {

namespace {

constexpr uint32_t kSnapshotMagic = 0x70416e53;  // "SnAp"
// Each entry is two little-endian 64-bit chunk numbers, so a 4096-byte area holds 256 entries.
constexpr uint32_t kExceptionBytes = 16;

}  // namespace

// Checks nothing itself; readAt's lower_bound needs exceptions sorted by origin chunk with one
// pair per chunk, as make leaves them.
SnapshotSource::SnapshotSource(SourcePtr origin, SourcePtr store, uint64_t chunkBytes,
                               std::vector<std::pair<uint64_t, uint64_t>> exceptions,
                               std::string name, int depth)
    : ByteSource(depth),
      origin_(std::move(origin)),
      store_(std::move(store)),
      chunkBytes_(chunkBytes),
      exceptions_(std::move(exceptions)),
      name_(std::move(name)) {}

// Header: magic at 0, valid at 4, version at 8, chunk size in sectors at 12. Area n lies at
// chunk 1 + n * (entries per area + 1); its entries are (origin chunk, store chunk) pairs, and
// a zero store chunk ends the table.
Result<std::shared_ptr<const SnapshotSource>> SnapshotSource::make(SourcePtr origin,
                                                                   SourcePtr store,
                                                                   std::string name) {
    // Only the 16-byte header is read first, because the chunk size it gives decides where every
    // exception area lies.
    std::array<uint8_t, 16> header{};
    if (Status read = store->readAt(0, header); !read)
        return Error{read.error().kind, name + ": snapshot store header: " + read.error().message};
    ByteReader reader(header);
    const uint32_t magic = reader.le32();
    const uint32_t valid = reader.le32();
    const uint32_t version = reader.le32();
    const uint32_t chunkSectors = reader.le32();
    if (magic != kSnapshotMagic) return corruptError(name + ": no snapshot store header (SnAp)");
    if (version != 1)
        return unsupportedError(name + ": snapshot store version " + std::to_string(version));
    if (valid == 0)
        return corruptError(name + ": the snapshot was invalidated (its store overflowed)");
    // The kernel takes powers of two up to 512 KiB.
    if (chunkSectors < 8 || chunkSectors > 1024 || (chunkSectors & (chunkSectors - 1)) != 0)
        return corruptError(name + ": snapshot chunk of " + std::to_string(chunkSectors) +
                            " sectors");
    // Example: 8 sectors give 4096-byte chunks and 256 entries per area.
    const uint64_t chunkBytes = uint64_t{chunkSectors} * 512;
    const uint64_t perArea = chunkBytes / kExceptionBytes;
    // Whole chunks only: a partial chunk at the store's end can hold neither an area nor a copied
    // chunk.
    const uint64_t storeChunks = store->size() / chunkBytes;
    // Rounded up so the origin's last, partial chunk can still be listed: 10000 bytes in 4096-byte
    // chunks give 3 chunks.
    const uint64_t originChunks = divideRoundingUp(origin->size(), chunkBytes);
    std::vector<std::pair<uint64_t, uint64_t>> exceptions;
    std::vector<uint8_t> area(chunkBytes);
    // Set by a zero store chunk; a full area without one means the table goes on in the next area.
    bool ended = false;
    for (uint64_t areaIndex = 0; !ended; ++areaIndex) {
        // Each area is followed by the chunks it lists: with 256 entries per area, area 0 is at
        // chunk 1, area 1 at chunk 258 and area 2 at chunk 515.
        const uint64_t areaChunk = 1 + areaIndex * (perArea + 1);
        if (areaChunk >= storeChunks) break;  // the store is full: every area was used
        if (Status read = store->readAt(areaChunk * chunkBytes, area); !read)
            return Error{read.error().kind,
                         name + ": snapshot exceptions: " + read.error().message};
        ByteReader entries(area);
        for (uint64_t i = 0; i < perArea; ++i) {
            const uint64_t oldChunk = entries.le64();
            const uint64_t newChunk = entries.le64();
            if (newChunk == 0) {
                ended = true;
                break;
            }
            // A store chunk is never the header or an area's own chunk, and lies in the store.
            if (newChunk < 2 || (newChunk - 1) % (perArea + 1) == 0 || newChunk >= storeChunks ||
                oldChunk >= originChunks)
                return corruptError(name + ": snapshot exception " + std::to_string(oldChunk) +
                                    " -> " + std::to_string(newChunk) + " lies outside");
            // Checked before each append, so a huge table fails before the vector grows past the
            // cap.
            if (exceptions.size() >= kMaxExceptions)
                return corruptError(name + ": more than " + std::to_string(kMaxExceptions) +
                                    " snapshot exceptions");
            exceptions.emplace_back(oldChunk, newChunk);
        }
    }
    // A chunk copied twice keeps its later copy, as the kernel's table replaces the first.
    std::stable_sort(exceptions.begin(), exceptions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // After the stable sort, equal origin chunks keep table order, so overwriting the back keeps
    // the pair read last: (5, 2) then (5, 9) leave (5, 9).
    std::vector<std::pair<uint64_t, uint64_t>> unique;
    for (const auto& exception : exceptions) {
        if (!unique.empty() && unique.back().first == exception.first)
            unique.back() = exception;
        else
            unique.push_back(exception);
    }
    // The snapshot is one layer above the deeper of its two sources.
    const int depth = std::max(origin->depth(), store->depth()) + 1;
    if (depth > kMaxSourceDepth)
        return corruptError(name + ": layers nest deeper than " + std::to_string(kMaxSourceDepth));
    return std::make_shared<const SnapshotSource>(std::move(origin), std::move(store), chunkBytes,
                                                  std::move(unique), std::move(name), depth);
}

// Pieces never cross a chunk, since one chunk may come from the store and the next from the
// origin; on any failure the rest of out is zeroed before the error is returned.
Status SnapshotSource::readAt(uint64_t offset, std::span<uint8_t> out) const {
    const uint64_t total = size();
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        // at < offset catches offset + done wrapping past 2^64.
        if (at < offset || at >= total) {
            std::memset(out.data() + done, 0, out.size() - done);
            return pastEndError(offset, out.size());
        }
        // Example: with 4096-byte chunks, offset 10000 is chunk 2, 1808 bytes in, so this piece
        // takes at most 2288 bytes.
        const uint64_t chunk = at / chunkBytes_;
        const uint64_t within = at % chunkBytes_;
        const size_t length = static_cast<size_t>(
            std::min<uint64_t>({chunkBytes_ - within, out.size() - done, total - at}));
        // Finds the first pair whose origin chunk is not below chunk; the equality test next
        // rejects a larger chunk, so an unlisted chunk falls through to the origin.
        auto found = std::lower_bound(
            exceptions_.begin(), exceptions_.end(), chunk,
            [](const std::pair<uint64_t, uint64_t>& e, uint64_t value) { return e.first < value; });
        const bool copied = found != exceptions_.end() && found->first == chunk;
        // Store chunks were checked against the store's size when the table was read.
        const Status read =
            copied ? store_->readAt(found->second * chunkBytes_ + within, out.subspan(done, length))
                   : origin_->readAt(at, out.subspan(done, length));
        if (!read) {
            std::memset(out.data() + done, 0, out.size() - done);
            return read;
        }
        done += length;
    }
    return {};
}

}  // namespace prendle::lvm2
