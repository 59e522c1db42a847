// Which clusters of an NTFS volume are free, from $Bitmap (record 6) read through the
// parser's own data path: what a carve of free space reads.
#include <algorithm>

#include "common/checked.h"
#include "fs/ntfs/ntfs.h"

using namespace prendle;
using fs::FreeRanges;
using fs::FreeSpace;

namespace {
constexpr uint64_t kBitmapRecord = 6;
// The bitmap is read at most this many bytes at a time, so the buffer never grows past one MiB
// whatever the volume's size.
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
}  // namespace

// Reads record 6 by its number through the MFT's runs, follows its layout piece by piece and hands
// each byte span to take(); any doubt about the bitmap returns an unknown answer with its reason
// rather than a partial one.
FreeSpace ntfs::unallocatedRanges() const {
    if (bytesPerCluster == 0 || rows_.empty()) return FreeSpace::unknown("the volume was not parsed");
    if (chosen_) return FreeSpace::unknown("the MFT is a copy found by the search, not the volume's own");
    auto record = readMftRecord(kBitmapRecord);
    if (!record) return FreeSpace::unknown("$Bitmap's record: " + record.error().message);
    // Lists are followed so that runs held in extension records are part of the layout.
    auto stream = dataStreamOf(record.value(), kBitmapRecord, true);
    if (!stream) return FreeSpace::unknown("$Bitmap: " + stream.error().message);
    const DataStream& data = stream.value();
    if (!data.found) return FreeSpace::unknown("$Bitmap has no data stream");
    if (data.damage) return FreeSpace::unknown("$Bitmap: " + data.damage->message);
    // A compressed stream's layout would give packed bytes, not bits.
    if ((data.flags & 0x0001) != 0 && data.compressionUnit != 0)
        return FreeSpace::unknown("$Bitmap is compressed");
    const fs::DataLayout layout = layoutOf(data);
    const uint64_t clusters = volumeClusters();
    // Bytes past the initialized size read as zeros, which would say "free": they count as
    // held, as do clusters the bitmap does not reach.
    const uint64_t bitmapBytes = std::min({layout.size, data.resident ? layout.size : data.initializedSize,
                                           divideRoundingUp(clusters, 8)});

    FreeRanges free;
    std::vector<uint8_t> bytes;
    // With no MFT runs there is no MFT cluster to check, so that test passes from the start;
    // cluster 0 must always be seen set.
    bool bootHeld = false, mftHeld = mftRuns.empty();
    const uint64_t mftCluster = mftRuns.empty() ? 0 : mftRuns.front().lcn;
    const auto take = [&](std::span<const uint8_t> piece, uint64_t firstByte) {
        const uint64_t firstCluster = firstByte * 8;
        // The last byte may cover clusters past the volume: with 1003 clusters the bitmap is 126
        // bytes and only 1003 bits are used. The subtraction cannot wrap, since firstByte is below
        // the rounded-up byte count.
        const uint64_t bits = std::min<uint64_t>(uint64_t{piece.size()} * 8, clusters - firstCluster);
        if (firstByte == 0 && !piece.empty()) bootHeld = (piece[0] & 1) != 0;
        // Bit n of byte b stands for cluster 8b+n, so cluster 786433 is bit 1 of byte 98304.
        if (mftCluster / 8 >= firstByte && mftCluster / 8 < firstByte + piece.size())
            mftHeld = ((piece[static_cast<size_t>(mftCluster / 8 - firstByte)] >> (mftCluster % 8)) & 1) != 0;
        free.addClearBits(piece, bits, false, firstCluster, 0, bytesPerCluster);
    };
    uint64_t position = 0;
    // A resident bitmap's bytes start the stream at byte 0.
    if (!layout.inlineBytes.empty()) {
        const uint64_t n = std::min<uint64_t>(layout.inlineBytes.size(), bitmapBytes);
        take(std::span(layout.inlineBytes).first(static_cast<size_t>(n)), 0);
        position = n;
    }
    for (const fs::DataPiece& piece : layout.pieces) {
        if (position >= bitmapBytes) break;
        const uint64_t length = std::min(piece.length, bitmapBytes - position);
        // A hole would read as zeros, which means free.
        if (piece.volumeOffset == fs::kHole)
            return FreeSpace::unknown("$Bitmap has a sparse hole at byte " + std::to_string(position));
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min(kPieceBytes, length - done);
            bytes.resize(static_cast<size_t>(n));
            if (Status read = readVolume(piece.volumeOffset + done, bytes); !read)
                return FreeSpace::unknown("$Bitmap: " + read.error().message);
            // Each read passes its byte position within the whole bitmap, so cluster numbers stay
            // absolute across pieces.
            take(bytes, position + done);
            done += n;
        }
        position += length;
    }
    // A bitmap of zeros would call every cluster free; the boot sector and the MFT are held.
    if (!bootHeld) return FreeSpace::unknown("$Bitmap marks cluster 0 ($Boot) free");
    if (!mftHeld)
        return FreeSpace::unknown("$Bitmap marks the MFT's first cluster " + std::to_string(mftCluster) +
                                  " free");
    // The length is capped at the view's own. A product that overflows gives 0.
    return FreeSpace::from(free, "$Bitmap", std::min(view().length, checkedMul(clusters, bytesPerCluster).value_or(0)));
}
