// Checksums and decompression of Btrfs: crc32c (common), xxhash64, SHA-256 and
// BLAKE2b-256 through the system's libraries; zlib, LZO (per-sector segments) and zstd.
#include <blake2.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/byte_reader.h"
#include "fs/btrfs/btrfs_structures.h"

namespace prendle::btrfs_format {

namespace {

// Eight tables: one step takes eight bytes, which keeps verifying data checksums cheap.
void storeLe(std::array<uint8_t, kChecksumBytes>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<uint8_t, kChecksumBytes> checksum(ChecksumType type, std::span<const uint8_t> bytes) {
    std::array<uint8_t, kChecksumBytes> out{};
    switch (type) {
        case ChecksumType::Crc32c:
            storeLe(out, crc32c(bytes), 4);
            break;
        case ChecksumType::XxHash64:
            storeLe(out, XXH64(bytes.data(), bytes.size(), 0), 8);
            break;
        case ChecksumType::Sha256: {
            unsigned int length = 0;
            EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
            break;
        }
        case ChecksumType::Blake2b:
            blake2b(out.data(), bytes.data(), nullptr, out.size(), bytes.size(), 0);
            break;
    }
    return out;
}

namespace {

Result<size_t> inflateZlib(std::span<const uint8_t> stored, std::span<uint8_t> out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return ioError("zlib could not start");
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int result = Z_OK;
    while (stream.avail_out > 0 && result == Z_OK) result = inflate(&stream, Z_SYNC_FLUSH);
    const size_t produced = out.size() - stream.avail_out;
    inflateEnd(&stream);
    // Input used up (Z_BUF_ERROR) ends a stream cut short; the caller weighs what it got.
    if (result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) return produced;
    return corruptError("zlib data is damaged after " + std::to_string(produced) + " bytes");
}

Result<size_t> decompressZstd(std::span<const uint8_t> stored, std::span<uint8_t> out) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) return ioError("zstd could not start");
    // The kernel writes windows of at most 128 KiB; a larger one is damage.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 20);
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    ZSTD_outBuffer target{out.data(), out.size(), 0};
    while (target.pos < target.size && in.pos < in.size) {
        const size_t result = ZSTD_decompressStream(context.get(), &target, &in);
        if (ZSTD_isError(result))
            return corruptError(std::string("zstd data: ") + ZSTD_getErrorName(result));
        if (result == 0) {
            // A frame ended; what follows is padding unless another frame starts.
            if (in.size - in.pos < 4 || le32At(stored, in.pos) != 0xFD2FB528) break;
        }
    }
    return target.pos;
}

// The length of all stored bytes, then segments, each a length and LZO1X data that
// unpacks to at most one sector; a segment's length never straddles a sector's end.
Result<size_t> decompressLzo(std::span<const uint8_t> stored, std::span<uint8_t> out,
                             uint32_t sectorSize) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return ioError("LZO could not start");
    if (stored.size() < 4) return corruptError("LZO data of " + std::to_string(stored.size()) + " bytes");
    const uint64_t total = le32At(stored, 0);
    if (total > stored.size() || total < 4)
        return corruptError("LZO data claims " + std::to_string(total) + " bytes, " +
                            std::to_string(stored.size()) + " stored");
    size_t at = 4;
    size_t produced = 0;
    std::vector<uint8_t> segment(std::max<size_t>(sectorSize, 4096));
    while (produced < out.size() && at < total) {
        // A length that would cross a sector's end starts at the next sector.
        const size_t left = sectorSize - at % sectorSize;
        if (left < 4) {
            at += left;
            continue;
        }
        if (total - at < 4) break;
        const uint32_t length = le32At(stored, at);
        at += 4;
        if (length == 0 || length > total - at)
            return corruptError("LZO segment at byte " + std::to_string(at - 4) + " of " +
                                std::to_string(length) + " bytes runs past the data");
        lzo_uint size = segment.size();
        const int result = lzo1x_decompress_safe(stored.data() + at, length, segment.data(), &size,
                                                 nullptr);
        if (result != LZO_E_OK && result != LZO_E_INPUT_NOT_CONSUMED)
            return corruptError("LZO segment at byte " + std::to_string(at - 4) +
                                " does not unpack (error " + std::to_string(result) + ")");
        const size_t take = std::min<size_t>(size, out.size() - produced);
        std::memcpy(out.data() + produced, segment.data(), take);
        produced += take;
        at += length;
    }
    return produced;
}

}  // namespace

Result<size_t> decompressExtent(uint8_t compression, std::span<const uint8_t> stored,
                                std::span<uint8_t> out, uint32_t sectorSize) {
    std::fill(out.begin(), out.end(), 0);
    if (out.empty()) return size_t{0};
    switch (compression) {
        case kCompressZlib:
            return inflateZlib(stored, out);
        case kCompressLzo:
            return decompressLzo(stored, out, sectorSize);
        case kCompressZstd:
            return decompressZstd(stored, out);
        default:
            return unsupportedError("compression kind " + std::to_string(compression) +
                                    " is unknown");
    }
}

}  // namespace prendle::btrfs_format
