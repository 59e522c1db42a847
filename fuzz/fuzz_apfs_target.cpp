// libFuzzer target for APFS; PRENDLE_FUZZ_KIND names which.
#include "apfs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzApfs(PRENDLE_FUZZ_KIND, data, size);
}
