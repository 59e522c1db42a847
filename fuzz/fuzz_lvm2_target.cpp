// libFuzzer target for LVM2; PRENDLE_FUZZ_KIND names which: lvm2_pv or lvm2_text.
#include "lvm2_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzLvm2(PRENDLE_FUZZ_KIND, data, size);
}
