// LVM2 volume groups: the physical volumes found in the disk's rows (or the disk itself) are
// grouped by volume group, the newest sound metadata copy is read, and each logical volume
// becomes a row whose bytes map its segments onto the PVs' extents. Tests use PVs, VGs and
// LVs made by pvcreate, vgcreate, lvcreate and lvextend with activation off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "volumes/lvm2/pv_label.h"
#include "volumes/lvm2/volume_group.h"
#include "volumes/volume_systems.h"

namespace prendle::lvm2 {

// The metadata areas above this are read only at their newest copy, not searched for older
// ones.
inline constexpr uint64_t kMaxSearchedAreaBytes = 16ull << 20;
inline constexpr uint64_t kMaxMetadataBytes = 16ull << 20;

// "LABELONE" in one of the first four sectors.
bool probe(const ByteSource& source);

// One metadata copy read from a PV's metadata area.
struct MetadataCopy {
    VolumeGroup group;
    bool newest = false;  // the copy the area's header points at (checksum checked)
    std::string where;    // "metadata area 1 of PV <uuid>"
};

struct PvMetadata {
    PvLabel label;
    std::vector<MetadataCopy> copies;  // the newest sound copy of each area, else older ones
    std::vector<std::string> damage;   // why an area's newest copy was not taken
};

// The label and the copies in each metadata area of a PV; older copies of the circular buffer
// only where the newest is damaged.
Result<PvMetadata> readPvMetadata(const ByteSource& pv);

// A logical volume's bytes: its segments over the PVs, striped ones through a stripe map.
struct PvSource {
    std::string uuid;
    SourcePtr source;
};
// A mirror or raid1 segment reads the first leg whose extents are all present; `legs` gets
// the name of each leg read. Legs are LVs themselves, read to a bounded depth.
Result<SourcePtr> logicalVolumeSource(const VolumeGroup& group, const LogicalVolumeEntry& lv,
                                      const std::vector<PvSource>& pvs,
                                      std::vector<std::string>* legs = nullptr, int depth = 0);

// A thin LV's bytes: its device's mappings in the pool's metadata LV over the pool's data LV;
// notes on the metadata (counts that disagree, mappings past the LV) go to `warnings`.
Result<SourcePtr> thinVolumeSource(const VolumeGroup& group, const LogicalVolumeEntry& lv,
                                   const std::vector<PvSource>& pvs,
                                   std::vector<std::string>* warnings = nullptr, int depth = 0);

// A classic snapshot's bytes: the origin LV as it was, through the store LV's exceptions.
Result<SourcePtr> snapshotSource(const VolumeGroup& group, const LogicalVolumeEntry& store,
                                 const std::string& originName, const std::vector<PvSource>& pvs);

// The table's gather line: every PV among the disks and the rows with no known file system;
// a group is assembled from its PVs on all the disks.
Result<VolumeSystemResult> gather(std::span<const SourcePtr> disks, std::span<const VolumeInfo> rows,
                                  const VolumeSystemOptions& options, Progress& progress);

}  // namespace prendle::lvm2
