// Views of a disk a test owns: the whole disk, or the part from a start sector to its end,
// over a reader the test keeps alive beyond every view.
#pragma once

#include <cstdint>
#include <string>

#include "disk/byte_source.h"
#include "disk/volume_view.h"

namespace prendle::test {

inline SourcePtr diskSource(const readWriteInterface& reader) {
    return std::make_shared<const ContainerSource>(borrowReader(reader));
}

inline VolumeView viewOf(const readWriteInterface& reader, uint64_t startSector = 0) {
    SourcePtr disk = diskSource(reader);
    if (startSector == 0) return VolumeView(disk);
    auto slice = SliceSource::make(disk, startSector * 512, UINT64_MAX, 512,
                                   "volume at sector " + std::to_string(startSector));
    return slice ? VolumeView(slice.value()) : VolumeView();
}

}  // namespace prendle::test
