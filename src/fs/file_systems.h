// The table of file systems the program reads: one line each in file_systems.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/file_system.h"

namespace prendle::fs {

// Every registered type: the built-in table, then any registered at run time (tests).
std::span<const FileSystemType> fileSystemTypes();
// The type that opens volumes of this kind; null when none is built for it.
const FileSystemType* findFileSystem(FileSystemKind kind);
// Adds a type after the built-in ones; for tests that plug in a file system of their own.
void registerFileSystem(FileSystemType type);
// Takes a type added by registerFileSystem out again, by name.
void unregisterFileSystem(const std::string& name);

// What the table's probes find at the start of a volume's bytes, in table order.
std::optional<FileSystemProbe> identifyFileSystem(const ByteSource& volume);

// The items of the volume list's "Treat file system as:" box, in its order, RAW last.
std::vector<std::string> treatAsItems();
// The volume name a "Treat file system as:" item gives ("EXTX" gives "extX"); "RAW" for
// raw recovery, empty for an item no type offers.
std::string treatAsVolumeName(std::string_view item);

}  // namespace prendle::fs

namespace prendle {
// The kind behind any name the table gives a file system ("NTFS", "fat64", "extX", "HFS+",
// "ext4", "RAW", ...), compared without regard to letter case or surrounding blanks.
FileSystemKind fileSystemKindFromName(std::string_view name);
// A short lower-case name for listings and messages: "ntfs", "fat16", "exfat", "ext", ...
const char* fileSystemKindName(FileSystemKind kind);

}  // namespace prendle
