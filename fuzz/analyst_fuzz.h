// What analysts take from a parsed volume, run over every fuzzed parse: bodyfile and CSV
// lines, layouts, reads at offsets and hashes of the first files, and the mount's tree.
#pragma once

#include "fs/common/file_system.h"

namespace prendle::fuzz {

void fuzzAnalystOutputs(fs::FileSystem& fileSystem);

}  // namespace prendle::fuzz
