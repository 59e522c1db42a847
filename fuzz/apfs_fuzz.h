// Entry points for the APFS fuzz targets: one object block through every decoder
// (apfs_object), and a whole container given as its non-zero blocks (apfs_container).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzApfs(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
