// Entry point for whole-volume fuzzing of any file system in the table: the input is the
// volume; every mode it offers is parsed, the tree walked and the first entries extracted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/byte_source.h"
#include "fs/common/file_system.h"
#include "volumes/volume_info.h"

namespace prendle::fuzz {

int fuzzVolume(const std::string& fileSystemName, const uint8_t* data, size_t size);
// The same over bytes already made into a source (a volume a container lists).
int fuzzVolumeSource(const fs::FileSystemType& type, const SourcePtr& bytes,
                     const VolumeInfo& info);

}  // namespace prendle::fuzz
