#include "fs/file_systems.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "fs/apfs/apfs_file_system.h"
#include "fs/btrfs/btrfs_file_system.h"
#include "fs/exfat/fat64.h"
#include "fs/ext/ext2_class.h"
#include "fs/fat/fat_file_system.h"
#include "fs/hfsplus/hfsp.h"
#include "fs/ntfs/ntfs.h"
#include "fs/xfs/xfs_file_system.h"

namespace prendle::fs {

namespace {
// One line per file system; the folder's own header declares its type.
std::vector<FileSystemType>& table() {
    // Windows keeps a recycle bin on NTFS, FAT32 and exFAT volumes; the pass looks there only.
    auto withRecycleBin = [](FileSystemType type) {
        type.recycleBin = true;
        return type;
    };
    static std::vector<FileSystemType> types = {
        withRecycleBin(ntfsFileSystem()),
        fatFileSystem16(),
        withRecycleBin(fatFileSystem32()),
        withRecycleBin(exFatFileSystem()),
        extFileSystemType(),
        hfsPlusFileSystem(),
        xfsFileSystemType(),
        btrfsFileSystemType(),
        apfsFileSystemType(),
    };
    return types;
}
}  // namespace

std::span<const FileSystemType> fileSystemTypes() {
    return table();
}

const FileSystemType* findFileSystem(FileSystemKind kind) {
    for (const FileSystemType& type : table())
        for (FileSystemKind opens : type.volumeKinds)
            if (opens == kind) return &type;
    return nullptr;
}

void registerFileSystem(FileSystemType type) {
    table().push_back(std::move(type));
}

void unregisterFileSystem(const std::string& name) {
    auto& types = table();
    for (auto it = types.begin(); it != types.end(); ++it)
        if (name == it->name) {
            types.erase(it);
            return;
        }
}

std::optional<FileSystemProbe> identifyFileSystem(const ByteSource& volume) {
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(kProbeBytes, volume.size())));
    // A start that cannot be read is recognised as nothing, which the caller reports.
    if (head.empty() || !volume.readAt(0, head)) return std::nullopt;
    head.resize(kProbeBytes, 0);
    for (const FileSystemType& type : table()) {
        if (type.probe == nullptr) continue;
        if (auto found = type.probe(head); found && found->kind != FileSystemKind::Unknown)
            return found;
    }
    return std::nullopt;
}

std::vector<std::string> treatAsItems() {
    std::vector<std::string> items;
    for (const FileSystemType& type : table())
        if (*type.treatAsItem != 0 && !type.treatAsAppended) items.push_back(type.treatAsItem);
    // In name order with RAW among them, so the choices offered before XFS keep their places;
    // later ones follow in table order.
    items.push_back("RAW");
    std::sort(items.begin(), items.end());
    for (const FileSystemType& type : table())
        if (*type.treatAsItem != 0 && type.treatAsAppended) items.push_back(type.treatAsItem);
    return items;
}

std::string treatAsVolumeName(std::string_view item) {
    if (equalsIgnoringCase(item, "RAW")) return "RAW";
    for (const FileSystemType& type : table())
        if (*type.treatAsItem != 0 && equalsIgnoringCase(item, type.treatAsItem))
            return type.treatAsName;
    return {};
}

}  // namespace prendle::fs

namespace prendle {

FileSystemKind fileSystemKindFromName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return FileSystemKind::Unknown;
    // Raw recovery reads any volume; it has no line of its own.
    if (equalsIgnoringCase(name, "raw")) return FileSystemKind::Raw;
    for (const fs::FileSystemType& type : fs::fileSystemTypes())
        for (const fs::KindNames& kind : type.kindNames)
            for (const char* spelling : kind.names)
                if (equalsIgnoringCase(name, spelling)) return kind.kind;
    return FileSystemKind::Unknown;
}

const char* fileSystemKindName(FileSystemKind kind) {
    if (kind == FileSystemKind::Raw) return "raw";
    for (const fs::FileSystemType& type : fs::fileSystemTypes())
        for (const fs::KindNames& names : type.kindNames)
            if (names.kind == kind && !names.names.empty()) return names.names.front();
    return "unknown";
}

}  // namespace prendle
