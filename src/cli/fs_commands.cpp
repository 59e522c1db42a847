// prendle-cli list and recover: any readable volume's entries as JSON Lines, or written out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "cli/commands.h"
#include "cli/console_progress.h"
#include "disk/image_kind.h"
#include "disk/session.h"
#include "fs/common/file_time.h"
#include "fs/common/recover.h"
#include "fs/common/recycle_bin.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "volumes/partition.h"

namespace prendle::cli {

namespace {

struct OpenVolume {
    std::shared_ptr<readWriteInterface> reader;
    const fs::FileSystemType* type = nullptr;
    std::unique_ptr<fs::FileSystem> fileSystem;
};

// Opens the image and its volume's file system, without parsing it yet.
Result<OpenVolume> openFileSystem(const FsOptions& options, fs::ParseMode mode) {
    auto opened = openImage(options.image);
    if (!opened) return opened.error();
    OpenVolume out;
    out.reader = std::move(opened.value());
    const SourcePtr disk = std::make_shared<const ContainerSource>(out.reader);
    VolumeInfo volume;
    if (options.volume >= 0) {
        auto more = openMoreDisks(options.moreImages);
        if (!more) return more.error();
        auto chosen = chooseVolume(disk, options.volume, more.value());
        if (!chosen) return chosen.error();
        volume = std::move(chosen.value());
    } else {
        // The image is the volume itself: the table's probes tell what it holds.
        const auto found = fs::identifyFileSystem(*disk);
        volume.kind = found ? found->kind : FileSystemKind::Unknown;
        volume.fsName = fileSystemKindName(volume.kind);
        volume.source = disk;
    }
    if (!options.fileSystem.empty()) {
        volume.kind = fileSystemKindFromName(options.fileSystem);
        if (volume.kind == FileSystemKind::Unknown)
            return unsupportedError("unknown file system " + options.fileSystem + " (it reads " +
                                    fileSystemNames() + ")");
    }
    out.type = fs::findFileSystem(volume.kind);
    if (out.type == nullptr || out.type->open == nullptr) {
        const std::string what = volume.kind == FileSystemKind::Unknown
                                     ? std::string("no file system prendle-cli recognises")
                                     : std::string(fileSystemKindName(volume.kind)) +
                                           ", which prendle-cli cannot read yet";
        return unsupportedError("the volume holds " + what + " (it reads " + fileSystemNames() +
                                ")");
    }
    if (std::find(out.type->modes.begin(), out.type->modes.end(), mode) == out.type->modes.end())
        return unsupportedError(std::string(out.type->name) + " offers no " +
                                fs::parseModeName(mode) + " mode");
    out.fileSystem = out.type->open(VolumeView(volume.source), volume, fs::OpenOptions{});
    return out;
}

// Runs the candidate search and picks from its lists by the options' indices.
Status chooseCandidate(const FsOptions& options, fs::FileSystem& fileSystem,
                       ConsoleProgress& progress) {
    auto search = fileSystem.searchCandidates(options.limit, progress);
    progress.finishLine();
    if (!search) return search.error();
    const fs::CandidateSearch& found = search.value();
    if (found.stopped) return Error{ErrorKind::Stopped, "the candidate search was stopped"};
    auto outOfRange = [](const char* what, size_t index, size_t count) {
        return corruptError(std::string("no ") + what + " " + std::to_string(index) + " (the " +
                            "search offers " + std::to_string(count) + ")");
    };
    if (options.candidate >= found.candidates.size())
        return outOfRange("candidate", options.candidate, found.candidates.size());
    if (options.cluster >= found.clusterChoices.size())
        return outOfRange("cluster choice", options.cluster, found.clusterChoices.size());
    if (!found.heapOffsets.empty() && options.heap >= found.heapOffsets.size())
        return outOfRange("heap offset", options.heap, found.heapOffsets.size());
    return fileSystem.useCandidate({options.candidate, options.cluster, options.heap});
}

fs::ParseMode parseModeOf(const std::string& name) {
    if (name == "deep") return fs::ParseMode::Deep;
    if (name == "advanced") return fs::ParseMode::Advanced;
    return fs::ParseMode::Standard;
}

Result<OpenVolume> openVolume(const FsOptions& options, ConsoleProgress& progress) {
    const fs::ParseMode mode = parseModeOf(options.mode);
    auto opened = openFileSystem(options, mode);
    if (!opened) return opened.error();
    OpenVolume& out = opened.value();
    if (mode == fs::ParseMode::Advanced)
        if (auto chosen = chooseCandidate(options, *out.fileSystem, progress); !chosen)
            return chosen.error();
    auto parsed = out.fileSystem->parse(mode, progress);
    progress.finishLine();
    if (!parsed) return parsed.error();
    for (const std::string& warning : parsed.value().warnings)
        std::cerr << "prendle-cli: warning: " << warning << "\n";
    return std::move(out);
}

// A JSON string: quotes, backslashes and control characters escaped. Names arrive as
// valid UTF-8 (unpaired UTF-16 halves were replaced when they were decoded).
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string fileSystemNames() {
    std::string out;
    for (const fs::FileSystemType& type : fs::fileSystemTypes()) {
        if (!out.empty()) out += ", ";
        out += type.name;
    }
    return out;
}

// Decimal digits appended in place; to_string's temporary string cost a listing dearly.
static void appendNumber(std::string& out, uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// One JSON line of `list`. Paths start at the volume's root ("docs/a.txt"); a time the
// file system does not know is null.
static void appendListLine(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                           const std::string& path, const std::string& restoredPath,
                           bool anyRenamed) {
    const fs::EntryFacts e = fileSystem.facts(id);
    out += "{\"path\":";
    appendJsonString(out, std::string_view(path).substr(1));
    out += e.folder ? ",\"kind\":\"dir\"" : ",\"kind\":\"file\"";
    out += ",\"size\":";
    appendNumber(out, e.folder ? 0 : e.size);
    out += e.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    const uint64_t times[] = {e.created, e.modified, e.accessed};
    const char* labels[] = {",\"created\":", ",\"modified\":", ",\"accessed\":"};
    for (int t = 0; t < 3; ++t) {
        out += labels[t];
        if (times[t] == 0) {
            out += "null";
            continue;
        }
        out += '"';
        appendFileTimeIso8601(out, times[t]);
        out += '"';
    }
    out += ",\"record\":";
    appendNumber(out, id);
    if (!restoredPath.empty() && restoredPath != path) {
        out += ",\"original_path\":";
        appendJsonString(out, std::string_view(restoredPath).substr(1));
    }
    if (const std::string_view former = anyRenamed ? fileSystem.formerPath(id) : "";
        !former.empty()) {
        out += ",\"recycled_from\":";
        appendJsonString(out, former);
    }
    out += "}\n";
}

int runList(const FsOptions& options) {
    ConsoleProgress progress;
    auto opened = openVolume(options, progress);
    if (!opened) return fail(opened.error().message);
    fs::FileSystem& fileSystem = *opened.value().fileSystem;
    // The names the recycle bin's index files restore go beside the paths, which stay
    // those the volume stores.
    if (opened.value().type->recycleBin) {
        (void)fs::restoreRecycleBinNames(fileSystem, progress);
        progress.finishLine();
    }
    // Lines are written by hand: a listing of a large volume is mostly this loop.
    std::string out;
    out.reserve(1 << 17);
    auto flush = [&] {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };
    // The paths with restored names of the folders that have one: a renamed folder and
    // every folder inside it.
    std::unordered_map<fs::EntryId, std::string> restoredFolders;
    const bool anyRenamed = fileSystem.anyRenamed();
    fs::walkTreeByDiskNames(
        fileSystem, fs::kNoEntry, "",
        [&](fs::EntryId id, const std::string& path, fs::EntryId parent) {
            std::string restored;
            const auto parentRestored =
                anyRenamed ? restoredFolders.find(parent) : restoredFolders.end();
            if (anyRenamed && (parentRestored != restoredFolders.end() || fileSystem.renamed(id))) {
                const std::string_view parentPath =
                    parentRestored != restoredFolders.end()
                        ? std::string_view(parentRestored->second)
                        : std::string_view(path).substr(
                              0, path.size() - fileSystem.diskName(id).size() - 1);
                restored.reserve(parentPath.size() + 1 + fileSystem.name(id).size());
                restored += parentPath;
                restored += '/';
                restored += fileSystem.name(id);
            }
            appendListLine(out, fileSystem, id, path, restored, anyRenamed);
            if (!restored.empty() && fileSystem.isFolder(id))
                restoredFolders.emplace(id, std::move(restored));
            if (out.size() > (1 << 16)) flush();
            return true;
        });
    flush();
    return 0;
}

int runCandidates(const FsOptions& options) {
    auto opened = openFileSystem(options, fs::ParseMode::Advanced);
    if (!opened) return fail(opened.error().message);
    ConsoleProgress progress;
    const auto started = std::chrono::steady_clock::now();
    auto search = opened.value().fileSystem->searchCandidates(options.limit, progress);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.finishLine();
    if (!search) return fail(search.error().message);
    const fs::CandidateSearch& found = search.value();
    nlohmann::json out = {
        {"file_system", opened.value().type->name},
        {"candidates", found.candidates},
        {"cluster_choices", found.clusterChoices},
        {"heap_offsets", found.heapOffsets},
        {"message", found.foundMessage},
        {"stopped", found.stopped},
        {"bytes_scanned", found.bytesScanned},
        {"seconds", seconds},
        {"mib_per_second",
         seconds > 0 ? static_cast<double>(found.bytesScanned) / 1048576.0 / seconds : 0.0},
    };
    std::cout << out.dump(1) << "\n";
    return 0;
}

int runRecover(const FsOptions& options) {
    struct stat info {};
    if (::stat(options.outFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(options.outFolder + ": no such folder");
    ConsoleProgress progress;
    auto opened = openVolume(options, progress);
    if (!opened) return fail(opened.error().message);
    fs::FileSystem& fileSystem = *opened.value().fileSystem;
    if (options.restoreNames && opened.value().type->recycleBin) {
        (void)fs::restoreRecycleBinNames(fileSystem, progress);
        progress.finishLine();
    }

    // Find the folder to recover by its path from the first level, by the names the volume
    // stores or those restored.
    fs::EntryId start = fs::kNoEntry;
    std::string rest = options.path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (part.empty()) continue;
        bool found = false;
        for (fs::EntryId child : fs::childrenOrTop(fileSystem, start)) {
            if ((fileSystem.diskName(child) == part || fileSystem.name(child) == part) &&
                fileSystem.isFolder(child)) {
                start = child;
                found = true;
                break;
            }
        }
        if (!found) return fail("no folder " + options.path + " on the volume");
    }
    fs::RecoverOptions recoverOptions;
    recoverOptions.parallelExtract = opened.value().type->parallelExtract;
    const std::vector<fs::EntryId> entries = fs::childrenOrTop(fileSystem, start);
    progress.progressRange(0, fs::countFiles(fileSystem, entries));
    const fs::RecoverReport report =
        fs::recoverEntries(fileSystem, entries, options.outFolder, progress, recoverOptions);
    progress.finishLine();
    for (const fs::RecoverFailure& failure : report.failures)
        std::cerr << "prendle-cli: " << failure.path << ": " << failure.message << "\n";
    for (const fs::RecoverFailure& lost : report.lostDeleted)
        std::cerr << "prendle-cli: " << lost.path << ": " << fs::kLostDeletedMark << lost.message
                  << "\n";
    // The summary line: deleted files whose data is gone are told apart from failures, and
    // only a file that could have been saved whole and was not makes the exit code 1.
    std::string summary;
    if (!report.lostDeleted.empty()) {
        const size_t count = report.lostDeleted.size();
        summary = std::to_string(count) +
                  (count == 1 ? " deleted file was" : " deleted files were") +
                  " not recovered whole: the data is gone or taken by other files";
    }
    if (!report.failures.empty()) {
        const size_t count = report.failures.size();
        summary = std::to_string(count) + (count == 1 ? " file" : " files") +
                  " could not be saved" + (summary.empty() ? "" : "; " + summary);
    }
    if (!summary.empty() && !report.failureListPath.empty())
        summary += " (listed in " + report.failureListPath + ")";
    if (!report.failures.empty()) return fail(summary);
    if (!summary.empty()) std::cerr << "prendle-cli: " << summary << "\n";
    return 0;
}

}  // namespace prendle::cli
