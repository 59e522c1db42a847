// Entry point for the Btrfs fuzz targets: btrfs_structures (superblocks with their system
// chunk arrays, nodes with every item kind the parser reads, the chunk map, the three
// decompressors) and btrfs_volume (whole volumes given as 4 KiB blocks at their places,
// whose superblock and node checksums are made right before the parse, so that changes
// reach the trees instead of stopping at the checksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prendle::fuzz {

int fuzzBtrfs(const std::string& kind, const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
