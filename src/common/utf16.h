// UTF-16 names from disk structures, turned into UTF-8 for display and comparison.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace prendle {

// Units as UTF-8: surrogate pairs joined, unpaired surrogates U+FFFD, every unit kept
// (NULs too). mapUnit, when given, stands in for each unit outside the surrogates (the
// names a file system shows differently from how it stores them).
std::string utf16UnitsToUtf8(std::span<const uint16_t> units,
                             uint32_t (*mapUnit)(uint32_t) = nullptr);
// Little-endian units up to the first NUL or the end.
std::string utf16LeToUtf8(std::span<const uint8_t> bytes);
// Appends one code point (below U+110000) as UTF-8.
void appendUtf8(std::string& out, uint32_t code);

}  // namespace prendle
