// libFuzzer target for ext structures; PRENDLE_FUZZ_KIND names which.
#include "ext_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzExt(PRENDLE_FUZZ_KIND, data, size);
}
