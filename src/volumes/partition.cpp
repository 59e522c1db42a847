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

// The page's progress bar and Stop for a search that reports through Progress.
class ListenerProgress : public Progress {
public:
    ListenerProgress(VolumeSearchListener& listener, const std::atomic<bool>& stop)
        : listener_(listener), stop_(stop) {}
    void progressRange(uint64_t lower, uint64_t upper) override {
        listener_.setProgressRange(lower, upper);
    }
    void progressPos(uint64_t position) override {
        listener_.setProgressPos(position);
    }
    bool stopRequested() const override { return stop_.load(std::memory_order_relaxed); }
    bool checkpoint() override { return !stopRequested(); }

private:
    VolumeSearchListener& listener_;
    const std::atomic<bool>& stop_;
};

// Only Stop: the standard search shows no progress of its own.
class StopOnly : public Progress {
public:
    explicit StopOnly(const std::atomic<bool>& stop) : stop_(stop) {}
    bool stopRequested() const override { return stop_.load(std::memory_order_relaxed); }
    bool checkpoint() override { return !stopRequested(); }

private:
    const std::atomic<bool>& stop_;
};

}  // namespace

std::string searchStatusText(const VolumeFinding& finding, int& ntfsCount) {
    const VolumeInfo& volume = finding.volume;
    if (volume.system == "mbr") return mbrStatusText(volume, ntfsCount);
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

int Partition::standardSearch() {
    warnings.clear();
    int ntfsCount = 1;
    VolumeSystemOptions options;
    options.gptEnabled = gptEnabled;
    options.identify = identify;
    options.met = [&](const VolumeFinding& finding) {
        if (std::string text = searchStatusText(finding, ntfsCount); !text.empty())
            listener_.setStatus(text);
    };
    StopOnly progress(stopRequested);
    std::vector<SourcePtr> disks = {disk_};
    std::vector<bool> gpt = {gptEnabled};
    for (size_t i = 0; i < moreDisks.size(); ++i) {
        disks.push_back(moreDisks[i]);
        gpt.push_back(i < moreGpt.size() ? moreGpt[i] : gptEnabled);
    }
    auto found = findVolumesOnDisks(disks, gpt, options, progress);
    if (!found) {
        // Nothing readable at the top: the list stays empty, as with no table at all.
        warnings.push_back(found.error().message);
        return 0;
    }
    warnings = found.value().warnings;
    for (const VolumeInfo& volume : found.value().rows) listener_.addVolume(volume, false);
    return 0;
}

void Partition::advancedSearch(uint64_t diskSectors) {
    stopRequested = false;
    warnings.clear();
    listener_.setFilterEnabled(false);
    listener_.setStatus("Scanning partition.....");
    int ntfsCount = 1;
    VolumeSystemOptions options;
    options.searchStart = customStart;
    options.searchEnd = customEnd;
    options.skipVolumeSize = skipVolumeSize;
    options.diskSectors = diskSectors;
    options.met = [&](const VolumeFinding& finding) {
        if (std::string text = searchStatusText(finding, ntfsCount); !text.empty())
            listener_.setStatus(text);
        if (finding.listed) listener_.addVolume(finding.volume, true);
    };
    ListenerProgress progress(listener_, stopRequested);
    if (disk_) {
        auto found = search::decode(disk_, options, progress);
        if (found) {
            warnings = found.value().warnings;
            if (found.value().stopped && !found.value().stoppedAfterAFind)
                listener_.setStatus("Scanned Partitions");
        }
    }
    listener_.setFilterEnabled(true);
}
