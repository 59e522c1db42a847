// The volume list page's search: the volume-system table's standard search or the sector
// search, with the page's status texts worded from what the decoders met. Tests use disks
// made by sfdisk, sgdisk and the mkfs tools, and hand-made tables for loops and limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/byte_source.h"
#include "volumes/gpt/gpt.h"
#include "volumes/mbr/mbr.h"
#include "volumes/search/sector_search.h"
#include "volumes/volume_info.h"
#include "volumes/volume_systems.h"

namespace prendle {

// The volume list page: status line, records, rows and progress.
class VolumeSearchListener {
public:
    virtual ~VolumeSearchListener() = default;
    virtual void setStatus(const std::string& text) = 0;
    // The standard search appends records; the advanced one also inserts a row at the top.
    virtual void addVolume(const VolumeInfo& volume, bool rowAtTop) = 0;
    virtual void setProgressRange(uint64_t lower, uint64_t upper) = 0;
    virtual void setProgressPos(uint64_t position) = 0;
    virtual void setFilterEnabled(bool enabled) = 0;
};

// The status line's text for what a search met ("found NTFS 1...", "found FAT 32...");
// empty for none. ntfsCount is the running NTFS number, from 1.
std::string searchStatusText(const VolumeFinding& finding, int& ntfsCount);

}  // namespace prendle

class Partition {
public:
    Partition(prendle::SourcePtr disk, prendle::VolumeSearchListener& listener)
        : disk_(std::move(disk)), listener_(listener) {}

    // Partition tables, and tables inside their partitions; records are appended in the
    // order found. Returns 0.
    int standardSearch();
    // Sector by sector over [customStart, customEnd] of a disk of diskSectors sectors.
    void advancedSearch(uint64_t diskSectors);

    bool gptEnabled = false;
    // Further disks of the same machine, searched after the first with GPT or MBR at their
    // top as moreGpt says: a volume group may span them (prendle-cli with several images).
    std::vector<prendle::SourcePtr> moreDisks;
    std::vector<bool> moreGpt;
    std::atomic<bool> stopRequested{false};
    uint64_t customStart = 0;
    uint64_t customEnd = 0;
    bool skipVolumeSize = true;
    // The file-system table's probes, for rows of no known kind (VolumeSystemOptions).
    std::function<std::optional<FileSystemProbe>(const prendle::ByteSource&)> identify;
    // What the last search could not read or had to cut, for prendle-cli.
    std::vector<std::string> warnings;

private:
    prendle::SourcePtr disk_;
    prendle::VolumeSearchListener& listener_;
};
