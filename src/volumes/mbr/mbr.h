// The MBR's four entries and the chain of extended boot records behind an extended entry.
// Tests use tables written by sfdisk and hand-made ones for loops, limits and nesting.
#pragma once

#include <cstddef>

#include "volumes/volume_systems.h"

namespace prendle {

inline constexpr size_t kMaxExtendedBootRecords = 50;

namespace mbr {

// Strict, for a table inside a partition: the 0x55AA mark, sound entries that lie inside
// the partition and do not overlap, and no file system's boot sector.
bool probe(const ByteSource& source);
// Every used primary entry, then the logical volumes of the chain. LBAs count the source's
// logical sectors.
Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress);

}  // namespace mbr
}  // namespace prendle
