// The GPT header at the second logical sector and its partition entry array; each volume
// is named by its boot sector, an ext superblock or HFS+ header, or the entry's own name.
// Tests use disks made by sgdisk (512- and 4096-byte sectors) and hand-made arrays.
#pragma once

#include <cstddef>

#include "volumes/volume_systems.h"

namespace prendle {

inline constexpr size_t kMaxGptVolumes = 72;

namespace gpt {

// "EFI PART" at the second logical sector, for a table inside a partition.
bool probe(const ByteSource& source);
// The header's sector size decides the unit of every LBA: the source's own, or 4096 where
// a disk that does not say (a flat image) has its header at byte 4096 and none at 512.
Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress);

}  // namespace gpt
}  // namespace prendle
