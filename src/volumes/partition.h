// The volume list page's search: the volume-system table's standard search or the sector
// search, with the page's status texts worded from what the decoders met. Tests use disks
// made by sfdisk, sgdisk and the mkfs tools, and hand-made tables for loops and limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/progress.h"
#include "disk/byte_source.h"
#include "volumes/gpt/gpt.h"
#include "volumes/mbr/mbr.h"
#include "volumes/search/sector_search.h"
#include "volumes/volume_info.h"
#include "volumes/volume_systems.h"

namespace prendle {

// What a search found: its rows in the list's order (the sector search's newest first), and
// what it could not read or had to cut.
struct VolumeSearchResult {
    std::vector<VolumeInfo> rows;
    std::vector<std::string> warnings;
};

// The status line's text for what a search met ("found NTFS 1...", "found FAT 32...");
// empty for none. ntfsCount is the running NTFS number, from 1.
std::string searchStatusText(const VolumeFinding& finding, int& ntfsCount);

}  // namespace prendle

class Partition {
public:
    explicit Partition(prendle::SourcePtr disk) : disk_(std::move(disk)) {}

    // Partition tables, and tables inside their partitions; rows in the order found. The
    // status texts of what it meets go to `progress`, whose checkpoint stops it.
    prendle::VolumeSearchResult standardSearch(prendle::Progress& progress) const;
    // Sector by sector over [customStart, customEnd] of a disk of diskSectors sectors, with
    // status texts, range and position on `progress`. Each row also goes to `found` the
    // moment it is found, so that a page can show it at the top at once.
    prendle::VolumeSearchResult advancedSearch(
        uint64_t diskSectors, prendle::Progress& progress,
        const std::function<void(const VolumeInfo&)>& found = {}) const;

    bool gptEnabled = false;
    // Further disks of the same machine, searched after the first with GPT or MBR at their
    // top as moreGpt says: a volume group may span them (prendle-cli with several images).
    std::vector<prendle::SourcePtr> moreDisks;
    std::vector<bool> moreGpt;
    uint64_t customStart = 0;
    uint64_t customEnd = 0;
    bool skipVolumeSize = true;
    // The file-system table's probes, for rows of no known kind (VolumeSystemOptions).
    std::function<std::optional<FileSystemProbe>(const prendle::ByteSource&)> identify;

private:
    prendle::SourcePtr disk_;
};
