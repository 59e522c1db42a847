#include "volumes/volume_info.h"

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

}  // namespace prendle
