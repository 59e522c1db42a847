// A volume group as its metadata text describes it: physical volumes with their extents and
// logical volumes made of segments (linear, striped, and the kinds read elsewhere or not).
// Tests use metadata written by vgcreate, lvcreate and lvextend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "volumes/lvm2/metadata_text.h"

namespace prendle::lvm2 {

inline constexpr size_t kMaxPhysicalVolumes = 4096;
inline constexpr size_t kMaxLogicalVolumes = 65536;
inline constexpr size_t kMaxSegments = 65536;

struct PhysicalVolumeEntry {
    std::string key;   // "pv0": how segments name it
    std::string uuid;  // without dashes, as the PV label holds it
    std::string device;
    uint64_t peStartSectors = 0;
    uint64_t peCount = 0;
};

// Where one stripe (or leg) of a segment lies: extents of a PV, or another LV.
struct SegmentArea {
    std::string name;  // the PV's key or the LV's name
    uint64_t startExtent = 0;
    bool onLogicalVolume = false;
};

struct LvSegment {
    uint64_t startExtent = 0;
    uint64_t extentCount = 0;
    std::string type;  // "striped", "mirror", "raid1", "snapshot", "thin", ...
    uint64_t stripeSizeSectors = 0;
    std::vector<SegmentArea> areas;
    std::string origin;     // a snapshot's
    std::string cowStore;   // a snapshot's
    std::string thinPool;   // a thin LV's pool
    uint64_t deviceId = 0;  // a thin LV's device in its pool's metadata
    std::string poolMetadata;  // a thin pool's metadata LV
    std::string poolData;      // a thin pool's data LV
    uint64_t chunkSizeSectors = 0;  // a thin pool's data block
};

struct LogicalVolumeEntry {
    std::string name;
    bool visible = false;
    std::vector<LvSegment> segments;  // sorted by startExtent
    uint64_t extentCount = 0;         // the sum of the segments'
};

struct VolumeGroup {
    std::string name;
    std::string id;  // without dashes
    uint64_t seqno = 0;
    uint64_t extentSizeSectors = 0;
    std::vector<PhysicalVolumeEntry> physicalVolumes;
    std::vector<LogicalVolumeEntry> logicalVolumes;
    std::vector<std::string> warnings;  // LVs or PVs passed over and why

    const PhysicalVolumeEntry* physicalVolume(const std::string& key) const;
};

// The VG section of a metadata text: the one child section with an id and an extent size.
// An LV whose segments are unsound is kept with none and a warning, so it is still listed.
Result<VolumeGroup> decodeVolumeGroup(const TextNode& root);

std::string withoutDashes(const std::string& id);

}  // namespace prendle::lvm2
