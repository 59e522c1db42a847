// APFS containers as a volume system: a container (a GPT partition of Apple's APFS type, a
// row of no known file system, or a bare disk) lists each of its volumes as a row with its
// name and role. The rows share the container's bytes; `member` names the volume's slot.
#pragma once

#include <span>

#include "volumes/volume_systems.h"

namespace prendle::apfs {

// "NXSB" in the container superblock at the start.
bool probe(const ByteSource& source);
Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress);
// Bare containers: disks that are a container from their first byte.
Result<VolumeSystemResult> gather(std::span<const SourcePtr> disks,
                                  std::span<const VolumeInfo> rows,
                                  const VolumeSystemOptions& options, Progress& progress);

}  // namespace prendle::apfs
