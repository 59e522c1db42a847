// libFuzzer target for the HFS+ structures; PRENDLE_FUZZ_KIND names which.
#include "hfsplus_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzHfsPlus(PRENDLE_FUZZ_KIND, data, size);
}
