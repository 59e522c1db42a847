// prendle-cli commands over the same core the pages use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "disk/byte_source.h"
#include "volumes/volume_info.h"

namespace prendle::cli {

struct InfoOptions {
    std::string image;
    bool json = false;
};
struct CatOptions {
    std::string image;
    std::vector<std::string> moreImages;  // further disks of the machine (LVM2 groups)
    int volume = -1;  // row of the standard volume search; -1: the whole disk
};
struct ExportOptions {
    std::string image;
    std::string outFolder;
};

struct VolumesOptions {
    std::string image;
    std::vector<std::string> moreImages;
    bool gpt = false;
    bool mbr = false;
    bool advanced = false;
    uint64_t start = 0;
    uint64_t end = 0;
    bool noSkip = false;
    bool json = false;
};

struct FsOptions {
    std::string image;
    std::vector<std::string> moreImages;
    int volume = -1;  // row of the standard volume search; -1: the image is the volume
    std::string mode = "standard";
    std::string fileSystem;  // read the volume as this kind instead of the one found
    bool json = false;
    std::string format = "jsonl";  // list: jsonl, bodyfile, csv or dfxml
    std::string hashes;            // list and recover: "md5,sha1,sha256" or a part of it
    std::string manifest;          // recover: where the manifest goes
    std::string commandLine;       // for reports that name how they were made
    std::string outFolder;
    std::string path = "/";
    // recover: files the recycle bin renamed are written under their former names.
    bool restoreNames = false;
    // Advanced mode: how many candidates the search looks for, and the ones chosen from
    // its lists (as `prendle-cli candidates` prints them).
    uint64_t limit = 3;
    size_t candidate = 0;
    size_t cluster = 0;
    size_t heap = 0;
};

struct MountCommandOptions {
    FsOptions fs;  // image, volume, mode and file system as list takes them
    std::string mountPoint;
    bool allowOther = false;
    bool singleThread = false;
    bool debug = false;
};

// One line on stderr; returns the exit code for bad input.
int fail(const std::string& message);

// The file systems list and recover read, by their table names: "ntfs, fat16, ...".
std::string fileSystemNames();

// Every row of the standard volume search, warnings told on stderr.
std::vector<VolumeInfo> listVolumes(const SourcePtr& disk, const std::vector<SourcePtr>& moreDisks);
// Row `index` of the standard volume search of the disk (the GPT where its header is found,
// else the MBR), as `prendle-cli volumes` numbers them, with its own bounded bytes. The rows
// of further disks of the machine follow the disk's, then the volumes spanning them.
Result<VolumeInfo> chooseVolume(const SourcePtr& disk, int index,
                                const std::vector<SourcePtr>& moreDisks = {});

// The further images of a run opened as disks; the first that cannot be opened is the error.
Result<std::vector<SourcePtr>> openMoreDisks(const std::vector<std::string>& images);

// Each returns the process exit code; failures print one line on stderr.
int runInfo(const InfoOptions& options);
int runCat(const CatOptions& options);
int runExport(const ExportOptions& options);
int runVolumes(const VolumesOptions& options);
int runList(const FsOptions& options);
int runRecover(const FsOptions& options);
// Serves the volumes read-only under the mount point until unmounted (FUSE 3).
int runMount(const MountCommandOptions& options);
// The advanced mode's candidate search: its lists as one JSON object, with its rate.
int runCandidates(const FsOptions& options);

}  // namespace prendle::cli
