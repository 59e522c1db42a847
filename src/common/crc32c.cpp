/*
 * Computes CRC-32C with slicing-by-8. Eight lookup tables are built once, on the first call, and
 * let the main loop fold eight input bytes per step, with any tail handled one byte at a time.
 * crc32cUpdate carries a raw running state, so chained calls over consecutive spans match a single
 * call over their concatenation.
 */
#include "common/crc32c.h"

#include <array>

namespace prendle {

namespace {

// Eight tables, so the inner loop takes eight bytes per step.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            // Shifting right and XORing the bit-reflected polynomial processes each byte low bit
            // first.
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0x82F63B78 : 0);
            t[0][i] = value;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

}  // namespace

uint32_t crc32cUpdate(uint32_t crc, std::span<const uint8_t> bytes) {
    static const Tables tables;
    const auto& t = tables.t;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        // The first four bytes are read little-endian and XORed into the state; the other four
        // enter the lookups directly.
        const uint32_t low = crc ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                                    uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^
              t[0][bytes[i + 7]];
    }
    for (; i < bytes.size(); ++i) crc = (crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF];
    return crc;
}

uint32_t crc32c(std::span<const uint8_t> bytes) {
    return crc32cUpdate(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF;
}

}  // namespace prendle
