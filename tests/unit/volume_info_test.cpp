// File-system names: every spelling the pages, the volume search and prendle-cli's --fs
// use is read back as its kind.
#include "volumes/volume_info.h"

#include <gtest/gtest.h>

#include "fs/file_systems.h"

namespace prendle {
namespace {

TEST(FileSystemNames, EverySpellingNamesItsKind) {
    const std::pair<const char*, FileSystemKind> cases[] = {
        {"NTFS", FileSystemKind::Ntfs},       {"ntfs", FileSystemKind::Ntfs},
        {"FAT12", FileSystemKind::Fat12},     {"fat", FileSystemKind::Fat16},
        {"fat16", FileSystemKind::Fat16},     {"Fat32", FileSystemKind::Fat32},
        {"FAT64", FileSystemKind::ExFat},     {"exFat", FileSystemKind::ExFat},
        {"extX", FileSystemKind::Ext},        {"ext", FileSystemKind::Ext},
        {"ext2", FileSystemKind::Ext},        {"EXT3", FileSystemKind::Ext},
        {"ext4", FileSystemKind::Ext},        {"HFS+", FileSystemKind::HfsPlus},
        {"hfsplus", FileSystemKind::HfsPlus}, {" RAW ", FileSystemKind::Raw},
        {"ext5", FileSystemKind::Unknown},    {"", FileSystemKind::Unknown},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(fileSystemKindFromName(name), kind) << "\"" << name << "\"";
}

// prendle-cli's help and messages name the file systems by their table names and by
// fileSystemKindName; --fs must take each of them back.
TEST(FileSystemNames, TheNamesPrendleCliShowsAreReadBack) {
    for (FileSystemKind kind : {FileSystemKind::Ntfs, FileSystemKind::Fat12, FileSystemKind::Fat16,
                                FileSystemKind::Fat32, FileSystemKind::ExFat, FileSystemKind::Ext,
                                FileSystemKind::HfsPlus, FileSystemKind::Raw}) {
        EXPECT_EQ(fileSystemKindFromName(fileSystemKindName(kind)), kind)
            << fileSystemKindName(kind);
        const fs::FileSystemType* type = fs::findFileSystem(kind);
        if (type == nullptr) continue;
        EXPECT_EQ(fs::findFileSystem(fileSystemKindFromName(type->name)), type) << type->name;
    }
}

}  // namespace
}  // namespace prendle
