/*
 * Maps the names the decoders write on rows to file-system kinds and back, formats the list's size
 * texts, and gives rows without bytes of their own a slice of the disk. volumeSource and
 * manualVolumeSource both end in sliceOfDisk, which stores the slice in the row so that later
 * calls reuse it.
 */
#include "volumes/volume_info.h"

#include <optional>

#include "common/checked.h"
#include "common/text.h"

namespace prendle {

namespace {
// Each kind appears once in the table, so the lookup works both ways; Unknown and Raw are absent
// and give Unknown and null.
struct ListedName {
    const char* name;
    FileSystemKind kind;
};
// The names the MBR, GPT and sector-search decoders give the volumes they list.
constexpr ListedName kListedNames[] = {
    {"NTFS", FileSystemKind::Ntfs},    {"FAT12", FileSystemKind::Fat12},
    {"FAT16", FileSystemKind::Fat16},  {"FAT32", FileSystemKind::Fat32},
    {"FAT64", FileSystemKind::ExFat},  {"extX", FileSystemKind::Ext},
    {"HFS+", FileSystemKind::HfsPlus}, {"XFS", FileSystemKind::Xfs},
    {"Btrfs", FileSystemKind::Btrfs},  {"APFS", FileSystemKind::Apfs},
};
}  // namespace

FileSystemKind kindOfListedName(std::string_view name) {
    for (const ListedName& listed : kListedNames)
        if (equalsIgnoringCase(name, listed.name)) return listed.kind;
    return FileSystemKind::Unknown;
}

const char* listedNameOfKind(FileSystemKind kind) {
    for (const ListedName& listed : kListedNames)
        if (listed.kind == kind) return listed.name;
    return nullptr;
}

std::string sizeTextThreeSpaces(uint64_t megabytes) {
    return std::to_string(megabytes) + "   MB";
}

std::string sizeTextTwoSpaces(uint64_t megabytes) {
    return std::to_string(megabytes) + "  MB";
}

namespace {

SourcePtr sliceOfDisk(VolumeInfo& volume, const SourcePtr& disk, uint64_t startSector,
                      std::optional<uint64_t> length) {
    if (!disk) return nullptr;
    const std::string name = "volume at sector " + std::to_string(startSector);
    // The start saturates on overflow; a missing length asks the slice for everything up to the
    // disk's end.
    const uint64_t startByte = checkedMul(startSector, 512).value_or(UINT64_MAX);
    auto slice =
        SliceSource::make(disk, startByte, length.value_or(UINT64_MAX), disk->sectorBytes(), name);
    // On failure the row keeps the warning and stays without a source.
    if (!slice) {
        volume.warnings.push_back(slice.error().message);
        return nullptr;
    }
    if (!length)
        volume.warnings.push_back("no end given: the volume runs to the end of the disk");
    else if (slice.value()->clipped())
        volume.warnings.push_back(
            name + " runs past the end of the disk: " + std::to_string(slice.value()->size()) +
            " of its " + std::to_string(*length) + " bytes lie inside");
    volume.source = slice.value();
    return volume.source;
}

}  // namespace

SourcePtr volumeSource(VolumeInfo& volume, const SourcePtr& disk) {
    if (volume.source) return volume.source;
    // A logical volume has no place on the disk: without its own source it is not read.
    if (!volume.name.empty()) return nullptr;
    return sliceOfDisk(volume, disk, volume.startSector,
                       volume.sizeBytes != 0 ? std::optional(volume.sizeBytes) : std::nullopt);
}

SourcePtr manualVolumeSource(VolumeInfo& volume, const SourcePtr& disk, uint64_t startSector,
                             uint64_t endSector) {
    // The old source is dropped first, so a failed slice leaves the row with none rather than its
    // previous bytes.
    volume.source.reset();
    volume.system = "manual";
    std::optional<uint64_t> length;
    // The end sector is included: 2048 to 4095 gives 2048 sectors, or 1,048,576 bytes. An end at
    // or before the start leaves sizeBytes at 0.
    if (endSector > startSector)
        length = checkedMul(endSector - startSector + 1, 512).value_or(UINT64_MAX);
    volume.sizeBytes = length.value_or(0);
    return sliceOfDisk(volume, disk, startSector, length);
}

}  // namespace prendle
