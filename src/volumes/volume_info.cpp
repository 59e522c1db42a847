#include "volumes/volume_info.h"

#include <optional>

#include "common/checked.h"
#include "common/text.h"

namespace prendle {

namespace {
struct KindName {
    FileSystemKind kind;
    const char* names[5];
};
// Every spelling the volume search and the volume list's custom settings produce, and
// the names fileSystemKindName gives (prendle-cli's --fs takes those).
constexpr KindName kKindNames[] = {
    {FileSystemKind::Ntfs, {"ntfs"}},
    {FileSystemKind::Fat12, {"fat12"}},
    {FileSystemKind::Fat16, {"fat16", "fat"}},
    {FileSystemKind::Fat32, {"fat32"}},
    {FileSystemKind::ExFat, {"fat64", "exfat"}},
    {FileSystemKind::Ext, {"extx", "ext", "ext2", "ext3", "ext4"}},
    {FileSystemKind::HfsPlus, {"hfs+", "hfsplus"}},
    {FileSystemKind::Raw, {"raw"}},
};
}  // namespace

FileSystemKind fileSystemKindFromName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (const auto& entry : kKindNames)
        for (const char* candidate : entry.names)
            if (candidate && equalsIgnoringCase(name, candidate)) return entry.kind;
    return FileSystemKind::Unknown;
}

const char* fileSystemKindName(FileSystemKind kind) {
    switch (kind) {
        case FileSystemKind::Ntfs:
            return "ntfs";
        case FileSystemKind::Fat12:
            return "fat12";
        case FileSystemKind::Fat16:
            return "fat16";
        case FileSystemKind::Fat32:
            return "fat32";
        case FileSystemKind::ExFat:
            return "exfat";
        case FileSystemKind::Ext:
            return "ext";
        case FileSystemKind::HfsPlus:
            return "hfsplus";
        case FileSystemKind::Raw:
            return "raw";
        case FileSystemKind::Unknown:
            break;
    }
    return "unknown";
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
    const uint64_t startByte = checkedMul(startSector, 512).value_or(UINT64_MAX);
    auto slice =
        SliceSource::make(disk, startByte, length.value_or(UINT64_MAX), disk->sectorBytes(), name);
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
    volume.source.reset();
    volume.system = "manual";
    std::optional<uint64_t> length;
    if (endSector > startSector)
        length = checkedMul(endSector - startSector + 1, 512).value_or(UINT64_MAX);
    volume.sizeBytes = length.value_or(0);
    return sliceOfDisk(volume, disk, startSector, length);
}

}  // namespace prendle
