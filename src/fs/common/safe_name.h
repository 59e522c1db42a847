// Names from a disk made safe to create inside an output folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace prendle {

// No separators, NUL or control characters, never "." or "..", never empty, at most
// 255 bytes; the rest of the name is kept as it was.
std::string safeFileName(const std::string& nameFromDisk);

// "a (2).txt" for n = 2: the number goes before the extension, within 255 bytes.
std::string numberedFileName(const std::string& safeName, unsigned n);

// Hands out names unique within one folder: "a.txt", then "a (2).txt", "a (3).txt", ...
class FolderNames {
public:
    std::string claim(const std::string& nameFromDisk);

private:
    // Takes the name if no one has; false if it was taken.
    bool take(std::string_view name);
    // The name taken at a table entry's place.
    std::string_view nameAt(uint32_t place) const;
    // A folder may hold a million files: the names taken lie one after another in one
    // string, each after its two-byte length, and an open-addressed table holds their
    // places (+1; 0 is a free slot), so a name costs its bytes and about ten more.
    std::string names_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
    std::unordered_set<std::string> overflow_;  // past what 32-bit places reach
    std::unordered_map<std::string, unsigned> nextNumber_;
};

}  // namespace prendle
