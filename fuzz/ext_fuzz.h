// Entry point for the ext structure fuzz target: superblocks, directory blocks of each
// size in both record forms, extent nodes and inodes. Whole volumes go through the shared
// volume target (volume_ext).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzExt(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
