/*
 * Runs a Partition's two volume searches and turns each finding into a progress status line.
 * standardSearch reads the tables of disk_ and moreDisks through findVolumesOnDisks.
 * advancedSearch scans disk_ with search::decode between the custom bounds and collects the listed
 * rows as they are met. Both pass findings through searchStatusText with one NTFS counter per
 * search, so numbered NTFS lines count up from 1.
 */
#include "volumes/partition.h"

#include "common/progress.h"

using namespace prendle;

namespace prendle {

namespace {

const char* fatStatusText(BootKind kind) {
    switch (kind) {
        case BootKind::Fat32:
            return "found FAT 32...";
        case BootKind::Fat16:
            return "found FAT 16...";
        case BootKind::Fat12:
            return "found FAT 12...";
        case BootKind::ExFat:
            return "found FAT 64...";
        default:
            return "found unknown...";
    }
}

bool isFatKind(BootKind kind) {
    return kind == BootKind::Fat32 || kind == BootKind::Fat16 || kind == BootKind::Fat12 ||
           kind == BootKind::ExFat || kind == BootKind::FatUnknown;
}

// The text depends on the MBR type byte and the name addVolume chose. Only a primary 0x07 entry
// that is not exFAT advances the NTFS counter, and type 0x01 gives no line.
std::string mbrStatusText(const VolumeInfo& volume, int& ntfsCount) {
    switch (volume.mbrType) {
        case 0x01:
            return {};
        case 0x04:
        case 0x06:
        case 0x0E:
            return "found FAT 16...";
        case 0x07:
            if (volume.fsName == "FAT64") return "found FAT64...";
            return volume.logical ? std::string("found NTFS...")
                                  : "found NTFS " + std::to_string(ntfsCount++) + "...";
        case 0x0B:
        case 0x0C:
            return "found FAT 32...";
        case 0x42:
            return volume.logical ? "found UNKNOWN..." : "NTFS...";
        case 0x83:
            if (volume.fsName == "XFS") return "found XFS...";
            if (volume.fsName == "Btrfs") return "found Btrfs...";
            return volume.logical ? "found extx..." : "found ext2...";
        default:
            return "found UNKNOWN...";
    }
}

}  // namespace

std::string searchStatusText(const VolumeFinding& finding, int& ntfsCount) {
    const VolumeInfo& volume = finding.volume;
    if (volume.system == "mbr") return mbrStatusText(volume, ntfsCount);
    // Findings from systems other than mbr, gpt and search produce no status line.
    if (volume.system != "gpt" && volume.system != "search") return {};
    if (finding.boot == BootKind::Ntfs)
        return finding.listed ? "found NTFS " + std::to_string(ntfsCount++) + "..." : "";
    if (isFatKind(finding.boot)) return fatStatusText(finding.boot);
    if (finding.boot == BootKind::HfsPlus && finding.listed && volume.system == "search")
        return "found HFS+...";
    if (finding.boot == BootKind::Ext && finding.listed && volume.system == "search")
        return "found extx...";
    if (finding.boot == BootKind::Xfs && finding.listed && volume.system == "search")
        return "found XFS...";
    return {};
}

}  // namespace prendle

VolumeSearchResult Partition::standardSearch(Progress& progress) const {
    VolumeSearchResult out;
    int ntfsCount = 1;
    VolumeSystemOptions options;
    options.gptEnabled = gptEnabled;
    options.identify = identify;
    options.met = [&](const VolumeFinding& finding) {
        if (std::string text = searchStatusText(finding, ntfsCount); !text.empty())
            progress.status(text);
    };
    std::vector<SourcePtr> disks = {disk_};
    // Each extra disk takes its own GPT setting when moreGpt has one. Otherwise it takes the main
    // setting, so a shorter moreGpt is allowed.
    std::vector<bool> gpt = {gptEnabled};
    for (size_t i = 0; i < moreDisks.size(); ++i) {
        disks.push_back(moreDisks[i]);
        gpt.push_back(i < moreGpt.size() ? moreGpt[i] : gptEnabled);
    }
    auto found = findVolumesOnDisks(disks, gpt, options, progress);
    if (!found) {
        // Nothing readable at the top: the list stays empty, as with no table at all.
        out.warnings.push_back(found.error().message);
        return out;
    }
    out.rows = std::move(found.value().rows);
    out.warnings = std::move(found.value().warnings);
    return out;
}

VolumeSearchResult Partition::advancedSearch(
    uint64_t diskSectors, Progress& progress,
    const std::function<void(const VolumeInfo&)>& found) const {
    VolumeSearchResult out;
    progress.status("Scanning partition.....");
    int ntfsCount = 1;
    VolumeSystemOptions options;
    options.searchStart = customStart;
    options.searchEnd = customEnd;
    options.skipVolumeSize = skipVolumeSize;
    options.diskSectors = diskSectors;
    options.met = [&](const VolumeFinding& finding) {
        if (std::string text = searchStatusText(finding, ntfsCount); !text.empty())
            progress.status(text);
        // Only listed findings become rows, though unlisted ones may still produce a status line.
        if (!finding.listed) return;
        // The newest row goes to the top of the list.
        out.rows.insert(out.rows.begin(), finding.volume);
        if (found) found(finding.volume);
    };
    // Without a disk, no search runs and the result is empty.
    if (disk_) {
        auto searched = search::decode(disk_, options, progress);
        if (searched) {
            out.warnings = std::move(searched.value().warnings);
            // A failed search keeps no warnings. The closing status appears only when the search
            // stopped without having just made a find.
            if (searched.value().stopped && !searched.value().stoppedAfterAFind)
                progress.status("Scanned Partitions");
        }
    }
    return out;
}
