/*
 * Turns raw disk names into names that can be created inside an output folder, and keeps the names
 * within one folder unique. safeFileName cleans a single name. FolderNames::claim passes the
 * cleaned name to take, which remembers every name already handed out. When the name is taken,
 * claim tries numbered forms built by numberedFileName until take accepts one.
 */
#include "fs/common/safe_name.h"

#include <algorithm>

namespace prendle {

namespace {
constexpr size_t kMaxNameBytes = 255;

// Cuts at a UTF-8 character boundary.
std::string cutTo(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // A byte of the form 10xxxxxx continues a character, so stepping back past such bytes ends the
    // cut before a lead byte: cutting "aé" (3 bytes) to 2 lands on é's second byte and gives "a".
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}
}  // namespace

std::string safeFileName(const std::string& nameFromDisk) {
    std::string out;
    out.reserve(nameFromDisk.size());
    for (char c : nameFromDisk) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F || c == '/' || c == '\\') ? '_' : c;
    }
    if (out.empty()) out = "_unnamed";
    if (out == "." || out == "..") out = "_" + out;
    return cutTo(out, kMaxNameBytes);
}

std::string numberedFileName(const std::string& base, unsigned n) {
    size_t dot = base.find_last_of('.');
    // A leading dot, as in ".profile", marks no extension, so the number goes at the end:
    // ".profile (2)".
    if (dot == 0 || dot == std::string::npos) dot = base.size();
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string stem =
        cutTo(base.substr(0, dot), kMaxNameBytes - suffix.size() - (base.size() - dot));
    return stem + suffix + base.substr(dot);
}

std::string_view FolderNames::nameAt(uint32_t place) const {
    // Places are byte offsets plus one, so that 0 can mark a free slot; the two bytes before each
    // name give its length, low byte first.
    const size_t at = place - 1;
    const size_t length = static_cast<uint8_t>(names_[at]) |
                          static_cast<size_t>(static_cast<uint8_t>(names_[at + 1])) << 8;
    return std::string_view(names_).substr(at + 2, length);
}

bool FolderNames::take(std::string_view name) {
    // Names that a 32-bit place or a 16-bit length cannot hold go to overflow_, and once it holds
    // any, every later name is checked against it too.
    if (names_.size() + name.size() + 2 >= UINT32_MAX || name.size() > UINT16_MAX)
        return overflow_.insert(std::string(name)).second;
    if (!overflow_.empty() && overflow_.count(std::string(name)) != 0) return false;
    // The table is kept at most half full. Its size is 64 or a doubling of that, always a power of
    // two, so masking the hash picks a slot and probing wraps around.
    if ((count_ + 1) * 2 > slots_.size()) {
        // Twice the room, the names placed again.
        std::vector<uint32_t> old(std::max<size_t>(64, slots_.size() * 2), 0);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (uint32_t place : old) {
            if (place == 0) continue;
            size_t slot = std::hash<std::string_view>{}(nameAt(place)) & mask;
            while (slots_[slot] != 0) slot = (slot + 1) & mask;
            slots_[slot] = place;
        }
    }
    const size_t mask = slots_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(name) & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask)
        if (nameAt(slots_[slot]) == name) return false;
    slots_[slot] = static_cast<uint32_t>(names_.size() + 1);
    names_ += static_cast<char>(name.size() & 0xFF);
    names_ += static_cast<char>(name.size() >> 8);
    names_ += name;
    ++count_;
    return true;
}

std::string FolderNames::claim(const std::string& nameFromDisk) {
    std::string base = safeFileName(nameFromDisk);
    if (take(base)) return base;
    // Numbering goes on from the last number handed out for this name, so a folder of many
    // equal names costs one probe each instead of one per earlier copy.
    unsigned& last = nextNumber_[base];
    for (unsigned n = std::max(2u, last);; ++n) {
        last = n + 1;
        std::string candidate = numberedFileName(base, n);
        if (take(candidate)) return candidate;
    }
}

}  // namespace prendle
