// LVM2's metadata text: `key = value` lines (numbers, "strings", [arrays]) and `name { ... }`
// sections, with # comments, as vgcfgbackup and the metadata areas hold it. The parser is
// recursive descent over untrusted text: depth, node count, array length and string length
// are bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace prendle::lvm2 {

inline constexpr int kMaxTextDepth = 16;
inline constexpr size_t kMaxTextNodes = 500000;
inline constexpr size_t kMaxStringBytes = 65536;

struct TextValue {
    bool isString = false;
    int64_t number = 0;
    std::string text;
};

struct TextNode {
    std::string key;
    bool isSection = false;
    bool isArray = false;
    TextValue value;                // a scalar's
    std::vector<TextValue> items;   // an array's
    std::vector<TextNode> children; // a section's

    const TextNode* child(std::string_view name) const;
    // A scalar child's number or string; nullptr / nullopt when absent or of the other kind.
    const int64_t* number(std::string_view name) const;
    const std::string* string(std::string_view name) const;
};

// The whole text as the children of one root section. Text after a NUL is not read.
Result<TextNode> parseMetadataText(std::string_view text);

}  // namespace prendle::lvm2
