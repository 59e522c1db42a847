// Decoders for Apple's chunk compressions in disk images, which no Debian library offers:
// ADC (Apple Data Compression, UDCO images), and LZFSE with its LZVN blocks (ULFO images).
// Written from the published formats; tests decode vectors the reference encoders made.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace prendle {

// Each fills at most out.size() bytes and returns how many it produced; damaged input is
// an error, never a read outside `in` or `out`.
Result<size_t> decodeAdc(std::span<const uint8_t> in, std::span<uint8_t> out);
// A raw LZVN stream (without a block header), up to its end-of-stream code.
Result<size_t> decodeLzvn(std::span<const uint8_t> in, std::span<uint8_t> out);
// An LZFSE stream: blocks "bvx2", "bvx1", "bvx-" and "bvxn" up to "bvx$".
Result<size_t> decodeLzfse(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace prendle
