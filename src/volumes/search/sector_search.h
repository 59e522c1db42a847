// The sector-by-sector search for volumes where the partition tables are missing or
// damaged: boot sectors (NTFS, FAT12/16/32, exFAT), HFS+ headers and LVM2 PV labels (the
// groups of the PVs found list their LVs after them), read in 1 MiB chunks.
// Tests use hand-made disks and the partitioned fixtures with their tables ignored.
#pragma once

#include <cstdint>

#include "volumes/volume_systems.h"

namespace prendle {

inline constexpr uint64_t kAdvancedChunkBytes = 1048576;

namespace search {

// Over [searchStart, searchEnd] of the options. Progress gets the range 0..1000 and the
// position in thousandths once per chunk; checkpoint() is asked once per sector, and a stop
// ends the search with what it found. Each row is reported through options.met as found.
Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress);

}  // namespace search
}  // namespace prendle
