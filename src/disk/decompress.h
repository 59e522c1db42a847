// Decompressors for the compressed clusters, grains and chunks of qcow2, stream-optimized
// VMDK and UDIF images.
// Each fills at most out.size() bytes and reports how many it produced.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace prendle {

// Lzma takes xz streams and the older LZMA-alone ones; Adc and Lzfse are our own decoders.
// ZlibWhole: the stream must end, its Adler-32 checked, exactly when `out` is full (a chunk
// of known size); Zlib stops when `out` is full.
enum class Compression { DeflateRaw, Zlib, ZlibWhole, Zstd, Bzip2, Lzma, Adc, Lzfse };

// Input may carry padding after the stream (qcow2 rounds to sectors); decoding stops when
// `out` is full or the stream ends.
Result<size_t> decompressInto(Compression method, std::span<const uint8_t> in,
                              std::span<uint8_t> out);

}  // namespace prendle
