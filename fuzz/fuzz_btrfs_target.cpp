// libFuzzer target for Btrfs; PRENDLE_FUZZ_KIND names which.
#include "btrfs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzBtrfs(PRENDLE_FUZZ_KIND, data, size);
}
