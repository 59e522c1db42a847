// Entry points for the HFS+ structure fuzz targets: one B-tree node with every record
// decoder, and a decmpfs attribute with its resource fork. Whole volumes go through the
// shared volume target (volume_hfsplus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzHfsPlus(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
