// Entry point for fuzzing the volume systems: the input is a disk; the standard search is
// run with MBR and with GPT at the top (as 512- and 4096-byte sectors), then the sector
// search, and every row's first and last bytes are read through its own source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prendle::fuzz {

int fuzzPartitions(const uint8_t* data, size_t size);

}  // namespace prendle::fuzz
