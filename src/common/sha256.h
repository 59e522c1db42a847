// SHA-256 for reports of carved and recovered files; uses the CPU's SHA instructions
// where it has them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace prendle {

class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> bytes);
    std::array<uint8_t, 32> finish();
    std::string finishHex();

private:
    void blocks(const uint8_t* data, size_t count);
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pendingBytes_ = 0;
    uint64_t totalBytes_ = 0;
};

std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace prendle
