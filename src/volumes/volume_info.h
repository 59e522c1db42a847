// One volume found on the disk, copied by value from page to page and into each parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk/byte_source.h"

// What a volume holds, typed, so that pages and the CLI ask the file-system registry
// instead of parsing display names again. A file system registered at run time (a test's)
// takes a value past the named ones.
enum class FileSystemKind { Unknown, Ntfs, Fat12, Fat16, Fat32, ExFat, Ext, HfsPlus, Xfs, Btrfs, Apfs, Raw };

// What a file system's probe found at the start of a volume's bytes.
struct FileSystemProbe {
    FileSystemKind kind = FileSystemKind::Unknown;
    uint64_t sizeBytes = 0;  // as its own header gives it; 0 where it gives none
};

struct VolumeInfo {
    std::string fsName;
    std::string spareText;
    std::string indexText;
    std::string sizeText;
    uint64_t startSector = 0;  // in 512-byte sectors from the disk's start, whatever its own
    FileSystemKind kind = FileSystemKind::Unknown;
    // The volume's exact length where the search learned it (sizeText is whole MiB rounded
    // down); 0 when only sizeText is known, as for a volume the user added.
    uint64_t sizeBytes = 0;
    // The volume's bytes, bounded by its extent, shared by every copy of the row: a parser
    // reading them never reaches the next volume.
    prendle::SourcePtr source{};
    std::string name{};    // "" for a partition; a logical volume's own name
    int parent = -1;       // the row it lies in, -1 for one on the disk itself
    int image = 0;         // which of the disks opened together holds it (0: the first)
    std::string system{};  // what found it: "mbr", "gpt", "search", "manual"
    std::vector<std::string> warnings{};
    std::string note{};    // why it cannot be read, where it cannot
    uint8_t mbrType = 0;   // the MBR type byte of an MBR row
    bool logical = false;  // an MBR row of the extended chain
    // A logical volume's segments as lines ("extents 0-3: linear on pv0 from extent 8"), for
    // the volume list's tooltip.
    std::string detail{};
    // A volume that shares its container's bytes with others (APFS): its slot in the
    // container's list; -1 for a volume with bytes of its own.
    int member = -1;
};

namespace prendle {

// The kind behind a name the volume systems write on their rows ("NTFS", "FAT64", "extX",
// "HFS+", ...), compared without regard to letter case. Names a user gives (the custom
// settings, --fs) are the file-system table's: fileSystemKindFromName in fs/file_systems.h.
FileSystemKind kindOfListedName(std::string_view name);
// The name the volume list gives a kind ("Btrfs"); null for a kind it names no volume by.
const char* listedNameOfKind(FileSystemKind kind);

// "%lld   MB" and "%lld  MB": the list shows sizes with three or two spaces.
std::string sizeTextThreeSpaces(uint64_t megabytes);
std::string sizeTextTwoSpaces(uint64_t megabytes);

// The bytes a volume reads: the row's own source, or for a record made without one (added
// by hand) a slice of the disk from its start sector, sizeBytes long where known and
// otherwise to the disk's end with a warning. Fills volume.source; null without a disk.
SourcePtr volumeSource(VolumeInfo& volume, const SourcePtr& disk);

// A volume the user gave by its first and last sector on the volume list page, which also
// sets its sizeBytes; with no end after the start, it runs to the disk's end, with a warning.
SourcePtr manualVolumeSource(VolumeInfo& volume, const SourcePtr& disk, uint64_t startSector,
                             uint64_t endSector);

}  // namespace prendle
