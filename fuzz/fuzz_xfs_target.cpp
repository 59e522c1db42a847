// libFuzzer target for XFS structures; PRENDLE_FUZZ_KIND names which.
#include "xfs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzXfs(PRENDLE_FUZZ_KIND, data, size);
}
