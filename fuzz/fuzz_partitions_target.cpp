// libFuzzer target for the volume systems (MBR and its extended chain, GPT, tables inside
// partitions, the sector search).
#include "partition_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return prendle::fuzz::fuzzPartitions(data, size);
}
