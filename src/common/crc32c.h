// CRC-32C (Castagnoli), the checksum of VHDX, XFS and Btrfs metadata.
#pragma once

#include <cstdint>
#include <span>

namespace prendle {

// The running state starts at 0xFFFFFFFF and is inverted at the end; crc32c does both.
uint32_t crc32cUpdate(uint32_t state, std::span<const uint8_t> bytes);
uint32_t crc32c(std::span<const uint8_t> bytes);

}  // namespace prendle
