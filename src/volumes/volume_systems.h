// Volume systems as a table beside the file systems' one: each line decodes the rows of a
// partitioning (MBR with its extended chain, GPT, the sector search) from a byte source, and
// the standard search applies the nesting ones again inside every row that holds no file
// system it knows, so a partition table in a partition needs no special case.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/progress.h"
#include "disk/byte_source.h"
#include "volumes/boot_sector.h"
#include "volumes/volume_info.h"

namespace prendle {

// What a decoder met, listed as a row or passed over (too small, a FAT layout of no known
// kind), in the order met: the volume list words its status line from these.
struct VolumeFinding {
    const VolumeInfo& volume;
    bool listed = true;
    BootKind boot = BootKind::None;  // what the volume's first sector showed, where looked at
};

struct VolumeSystemOptions {
    bool gptEnabled = false;  // the "GPT format" box: GPT rather than MBR at the top
    int maxDepth = 4;         // partition tables inside partitions, at most this deep
    size_t maxRows = 4096;
    // The sector search: its range in 512-byte sectors (0: not set), whether it jumps over
    // the volumes it finds, and the disk's size in sectors as the reader gives it (0: the
    // source's size).
    uint64_t searchStart = 0;
    uint64_t searchEnd = 0;
    bool skipVolumeSize = true;
    uint64_t diskSectors = 0;
    std::function<void(const VolumeFinding&)> met;
    // Tells a file system by a volume's first bytes (the file-system table's probes, passed
    // in so that volumes/ knows no file system): a row of no known kind that holds no table
    // takes the kind it answers.
    std::function<std::optional<FileSystemProbe>(const ByteSource&)> identify;
};

struct VolumeSystemResult {
    std::vector<VolumeInfo> rows;
    std::vector<std::string> warnings;
    bool stopped = false;
    // The stop was seen right after a volume was recognised in the sector that was examined.
    bool stoppedAfterAFind = false;
};

struct VolumeSystemType {
    const char* name;  // "mbr", "gpt", "search": the rows' `system`
    // A cheap test of the first sectors of a row's bytes; null: never tried inside a row.
    bool (*probe)(const ByteSource& source) = nullptr;
    Result<VolumeSystemResult> (*decode)(const SourcePtr& source,
                                         const VolumeSystemOptions& options,
                                         Progress& progress) = nullptr;
    bool nests = false;  // tried again inside the rows the standard search finds
    // For a system whose volumes span several rows (an LVM2 volume group over physical
    // volumes in several partitions or on several disks): called once after the tables are
    // read, with the disks and every row found; the rows it returns name in `parent` the index
    // of the row they lie in (-1: the disk `image` itself) and are searched inside like any row.
    Result<VolumeSystemResult> (*gather)(std::span<const SourcePtr> disks,
                                         std::span<const VolumeInfo> rows,
                                         const VolumeSystemOptions& options,
                                         Progress& progress) = nullptr;
};

// Every registered type: the built-in table, then any registered at run time (tests).
std::span<const VolumeSystemType> volumeSystemTypes();
const VolumeSystemType* findVolumeSystem(std::string_view name);
// Adds a type after the built-in ones; for tests that plug in a volume system of their own.
void registerVolumeSystem(VolumeSystemType type);
void unregisterVolumeSystem(const std::string& name);

// The standard search: GPT or MBR at the top as the box says, then every nesting system
// whose probe matches inside each row that holds no known file system, to maxDepth; the rows
// found inside a row follow it, with `parent` set to its index. A row of no known kind and
// no table inside takes the kind options.identify finds in it.
Result<VolumeSystemResult> findVolumes(const SourcePtr& disk, const VolumeSystemOptions& options,
                                       Progress& progress);

// The standard search over the disks of one machine (a volume group may span them): each
// disk's rows in turn, GPT or MBR at its top as gpt[i] says, each row's `image` naming its
// disk; then the gather pass over all disks and rows. A disk whose table cannot be read adds
// a warning and no rows.
Result<VolumeSystemResult> findVolumesOnDisks(std::span<const SourcePtr> disks,
                                              const std::vector<bool>& gpt,
                                              const VolumeSystemOptions& options,
                                              Progress& progress);

// Whether a GPT header ("EFI PART") lies at the second logical sector, of 512 or 4096 bytes,
// behind a protective MBR (or a sector 0 without the 55 AA mark).
bool hasGptHeader(const ByteSource& disk);

// The name of a partition's layer for messages: "MBR partition 2", and where the table lies
// in a partition itself, "MBR partition 1 in GPT partition 3".
std::string partitionName(const ByteSource& table, const std::string& what);

// A row's bytes: `length` bytes of the table's source from byteOffset, cut at its end with
// a warning on the row, or with no length, to its end with a warning; a layer too deep is a
// warning and no source.
void giveRowSource(VolumeInfo& row, const SourcePtr& table, uint64_t byteOffset,
                   std::optional<uint64_t> length, uint32_t sectorBytes, const std::string& name);

}  // namespace prendle
