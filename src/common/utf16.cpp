/*
 * Converts UTF-16 text to UTF-8: a high surrogate followed by a low one is joined into one code
 * point, any other surrogate becomes U+FFFD, and the remaining units pass through an optional
 * mapping before being encoded.
 */
#include "common/utf16.h"

#include <vector>

namespace prendle {

// Picks 1 to 4 bytes by the code point's size: U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string utf16UnitsToUtf8(std::span<const uint16_t> units, uint32_t (*mapUnit)(uint32_t)) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            appendUtf8(out, 0xFFFD);
        } else {
            // mapUnit, when given, applies only to units that are not surrogates.
            appendUtf8(out, mapUnit != nullptr ? mapUnit(unit) : unit);
        }
    }
    return out;
}

std::string utf16LeToUtf8(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> units;
    units.reserve(bytes.size() / 2);
    // Reads little-endian units up to the first zero unit or the last whole pair; an odd trailing
    // byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return utf16UnitsToUtf8(units);
}

}  // namespace prendle
