// Entry point for the XFS structure fuzz target: superblocks, group headers, B-tree
// blocks, inode cores of each size with their short-form folders, and folder blocks of
// each size on both versions. Whole volumes go through the shared volume target
// (volume_xfs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzXfs(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
