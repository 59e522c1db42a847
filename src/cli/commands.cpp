/*
 * Implements the info, cat, export and volumes commands, plus the helpers that open further disks,
 * list volumes and pick one by row number. Each command opens its image, reports a bad start
 * through fail, which prints one stderr line and yields exit code 1, and prints results on stdout
 * while warnings and progress go to stderr. cat, and the list and recover commands, share
 * chooseVolume, which reruns the standard volume search and returns one row, so a row number means
 * the same volume in every command. Further images are opened in the order given and searched
 * together with the first disk.
 */
#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/console_progress.h"
#include "common/page_buffer.h"
#include "disk/disk_export.h"
#include "disk/image_kind.h"
#include "disk/session.h"
#include "fs/file_systems.h"
#include "volumes/partition.h"

namespace prendle::cli {

// Every command returns this value straight out, so a bad run exits with 1 after a single line of
// the form "prendle-cli: message".
int fail(const std::string& message) {
    std::cerr << "prendle-cli: " << message << "\n";
    return 1;
}

namespace {

// Opens by openImage alone; info, cat, volumes and openMoreDisks read their images through it, so
// they report opening errors the same way.
Result<std::unique_ptr<readWriteInterface>> openForCommand(const std::string& image) {
    return openImage(image);
}

// Loops because write may put fewer bytes than asked, and retries a call a signal interrupted; any
// other error returns false with errno left for the caller's message. A length of zero returns
// true at once.
bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, data, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Advance past what was written: a 4 MiB chunk written as 1 MiB and then 3 MiB takes two
        // turns of the loop.
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// Prints the container's facts as indented JSON or as aligned text; both forms walk the
// differencing chain through parentLayer until it returns null.
int runInfo(const InfoOptions& options) {
    auto opened = openForCommand(options.image);
    if (!opened) return fail(opened.error().message);
    const auto info = opened.value()->info();
    uint64_t sectors = opened.value()->totalSectors();
    if (options.json) {
        nlohmann::json out = {
            {"kind", info.kind},         {"virtual_bytes", info.virtualBytes},
            {"sectors", sectors},        {"block_bytes", info.blockBytes},
            {"blocks", info.blockCount}, {"allocated_blocks", info.allocatedBlocks}};
        // Each detail becomes a key under "details"; with no details the key is absent from the
        // object.
        for (const auto& [key, value] : info.details) out["details"][key] = value;
        // Each layer of a differencing chain, the image itself first.
        out["chain"] = nlohmann::json::array();
        for (const auto* layer = opened.value().get(); layer; layer = layer->parentLayer())
            out["chain"].push_back({{"file", layer->fileName()}, {"kind", layer->info().kind}});
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    // Text values start in column 19: each label plus its padding is 18 characters, and the size
    // in MB is a whole number, rounded down.
    std::cout << "container:        " << info.kind << "\n"
              << "virtual size:     " << info.virtualBytes << " bytes ("
              << info.virtualBytes / 1048576 << " MB)\n"
              << "sectors:          " << sectors << "\n";
    if (info.blockBytes != 0)
        std::cout << "block size:       " << info.blockBytes << " bytes\n"
                  << "blocks:           " << info.blockCount << "\n"
                  << "allocated blocks: " << info.allocatedBlocks << "\n";
    // Keys shorter than 17 characters are padded to the same column, e.g. "format" (6) gets 11
    // spaces; a longer key gets a single space.
    for (const auto& [key, value] : info.details)
        std::cout << key << ":" << std::string(key.size() < 17 ? 17 - key.size() : 1, ' ') << value
                  << "\n";
    // The text form lists only the parents, numbered from 1; "parent 1:" takes 9 spaces and
    // "parent 10:" 8, keeping the value in column 19.
    int depth = 0;
    for (const auto* layer = opened.value()->parentLayer(); layer; layer = layer->parentLayer()) {
        ++depth;
        std::cout << "parent " << depth << ":" << std::string(depth < 10 ? 9 : 8, ' ')
                  << layer->fileName() << " (" << layer->info().kind << ")\n";
    }
    return 0;
}

// Streams the whole disk, or one volume's bytes, to stdout in 4 MiB chunks with progress on
// stderr; the reader's warnings are printed only after a complete copy.
int runCat(const CatOptions& options) {
    auto opened = openForCommand(options.image);
    if (!opened) return fail(opened.error().message);
    std::shared_ptr<const readWriteInterface> reader = std::move(opened.value());
    // The whole disk as its header sizes it, or one volume's own bytes.
    uint64_t totalBytes = reader->totalSectors() * kSectorBytes;
    // The reader sits behind a shared_ptr because ContainerSource shares it when a volume is
    // chosen; a failed disk read becomes an I/O error carrying the reader's last message.
    std::function<Status(uint64_t, std::span<uint8_t>)> readAt =
        [&reader](uint64_t offset, std::span<uint8_t> out) -> Status {
        if (reader->readDiskAt(offset, out)) return {};
        return ioError(reader->lastError());
    };
    SourcePtr volumeBytes;
    // A volume replaces both the length and the read function, so every offset below is counted
    // from the volume's first byte.
    if (options.volume >= 0) {
        auto more = openMoreDisks(options.moreImages);
        if (!more) return fail(more.error().message);
        auto chosen = chooseVolume(std::make_shared<const ContainerSource>(reader), options.volume,
                                   more.value());
        if (!chosen) return fail(chosen.error().message);
        volumeBytes = chosen.value().source;
        totalBytes = volumeBytes->size();
        readAt = [&volumeBytes](uint64_t offset, std::span<uint8_t> out) {
            return volumeBytes->readAt(offset, out);
        };
    }
    constexpr size_t kChunk = 4 * 1024 * 1024;
    // Page-aligned: the kernel copies into it about twice as fast.
    PageBuffer buffer(kChunk);
    // The range is in bytes, so the percent follows position / totalBytes.
    ConsoleProgress progress;
    progress.progressRange(0, totalBytes);
    progress.status("of " + std::to_string(totalBytes / 1048576) + " MB written to stdout");
    // Into a regular file, runs of zeros are skipped and left as holes, as export does.
    struct stat outInfo {};
    // Holes need pwrite at absolute offsets, so stdout must be a regular file whose current offset
    // is known, and the copy continues from that offset; with O_APPEND, Linux pwrite appends
    // whatever the offset, so that case takes the plain write path.
    const off_t base = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const bool holes = ::fstat(STDOUT_FILENO, &outInfo) == 0 && S_ISREG(outInfo.st_mode) &&
                       base >= 0 && outFlags >= 0 && (outFlags & O_APPEND) == 0;
    for (uint64_t position = 0; position < totalBytes;) {
        progress.progressPos(position);
        // The last chunk is shorter: a 10 MiB disk is read as 4, 4 and then 2 MiB.
        size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, totalBytes - position));
        std::span<uint8_t> chunk(buffer.data(), length);
        // A read error ends the copy at once; bytes already written stay in the output.
        if (Status read = readAt(position, chunk); !read) {
            progress.finishLine();
            return fail(read.error().message);
        }
        if (holes) {
            // Only the non-zero pieces of the chunk are written, each at base + position + offset;
            // the zero runs between them are never written and stay holes.
            for (auto [offset, pieceLength] : withoutZeroRuns(chunk, {{0, chunk.size()}})) {
                auto at = static_cast<off_t>(static_cast<uint64_t>(base) + position + offset);
                for (size_t done = 0; done < pieceLength;) {
                    ssize_t put = ::pwrite(STDOUT_FILENO, chunk.data() + offset + done,
                                           pieceLength - done, at + static_cast<off_t>(done));
                    // An interrupted pwrite is retried; a return of 0 is treated as an error as
                    // well, so the loop cannot spin without progress.
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0)
                        return fail(std::string("cannot write to stdout: ") + std::strerror(errno));
                    done += static_cast<size_t>(put);
                }
            }
        } else if (!writeAll(STDOUT_FILENO, chunk.data(), chunk.size())) {
            return fail(std::string("cannot write to stdout: ") + std::strerror(errno));
        }
        position += length;
    }
    if (holes) {
        // Holes at the end are not written: the length says where the disk ends.
        const auto end = static_cast<off_t>(static_cast<uint64_t>(base) + totalBytes);
        // Truncating to base + totalBytes gives the file its full length even when the disk ends
        // in zeros, and the seek leaves the stdout offset after the copy, as plain writes would
        // have.
        if (::ftruncate(STDOUT_FILENO, end) != 0 || ::lseek(STDOUT_FILENO, end, SEEK_SET) < 0)
            return fail(std::string("cannot size stdout: ") + std::strerror(errno));
    }
    progress.finishLine();
    for (const auto& warning : reader->readWarnings())
        std::cerr << "prendle-cli: warning: " << warning << "\n";
    return 0;
}

// Checks the output folder before anything is read, then runs the same export the pages use and
// prints the written path on stdout.
int runExport(const ExportOptions& options) {
    struct stat folderInfo {};
    if (::stat(options.outFolder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return fail(options.outFolder + ": no such folder");
    auto kind = detectImageKind(options.image);
    if (!kind) return fail(kind.error().message);
    Session session;

    ExportRequest request;
    request.imagePath = options.image;
    request.kind = kind.value();
    request.freshReader = true;
    std::error_code ignored;
    // Named after the image even when it was given without a folder.
    std::string absoluteImage = std::filesystem::absolute(options.image, ignored).string();
    request.destination = exportDestinationName(options.outFolder, absoluteImage, pathExists);
    ConsoleProgress progress;
    const ExportResult result = runDiskExport(session, request, progress);
    if (!result.status.empty()) progress.status(result.status);
    progress.finishLine();
    // Anything but Saved fails with the status and message joined by "; ", or either alone when
    // the other is empty; a message on a saved export is only a warning.
    if (result.outcome != ExportOutcome::Saved) {
        std::string message = result.status;
        if (!result.message.empty()) message += (message.empty() ? "" : "; ") + result.message;
        return fail(message);
    }
    if (!result.message.empty()) std::cerr << "prendle-cli: warning: " << result.message << "\n";
    std::cout << request.destination << "\n";
    return 0;
}

// Opens the images in the order given, which numbers the disks for the rows and for the JSON
// "image" field. The first failure returns its error and the disks opened so far are dropped with
// the vector.
Result<std::vector<SourcePtr>> openMoreDisks(const std::vector<std::string>& images) {
    std::vector<SourcePtr> disks;
    for (const std::string& image : images) {
        auto opened = openForCommand(image);
        if (!opened) return opened.error();
        disks.push_back(std::make_shared<const ContainerSource>(
            std::shared_ptr<const readWriteInterface>(std::move(opened.value()))));
    }
    return disks;
}

// Runs the standard search with no progress shown: each disk is read as GPT when its header is
// found, else as MBR, with none of the --gpt or --mbr overrides the volumes command offers.
std::vector<VolumeInfo> listVolumes(const SourcePtr& disk,
                                    const std::vector<SourcePtr>& moreDisks) {
    Partition partition(disk);
    partition.gptEnabled = hasGptHeader(*disk);
    partition.moreDisks = moreDisks;
    for (const SourcePtr& more : moreDisks) partition.moreGpt.push_back(hasGptHeader(*more));
    partition.identify = fs::identifyFileSystem;
    Progress quiet;
    VolumeSearchResult found = partition.standardSearch(quiet);
    for (const std::string& warning : found.warnings)
        std::cerr << "prendle-cli: warning: " << warning << "\n";
    return std::move(found.rows);
}

// An index out of range names the row count, e.g. "no volume 5 (the disk has 3)".
Result<VolumeInfo> chooseVolume(const SourcePtr& disk, int index,
                                const std::vector<SourcePtr>& moreDisks) {
    std::vector<VolumeInfo> rows = listVolumes(disk, moreDisks);
    if (index < 0 || static_cast<size_t>(index) >= rows.size())
        return corruptError("no volume " + std::to_string(index) + " (the disk has " +
                            std::to_string(rows.size()) + ")");
    VolumeInfo volume = rows[static_cast<size_t>(index)];
    // Row warnings are printed even when the row turns out unreadable just below.
    for (const std::string& warning : volume.warnings)
        std::cerr << "prendle-cli: warning: volume " << index << ": " << warning << "\n";
    // A row without a source has no readable bytes; its note, when present, is added to the error.
    if (!volume.source)
        return corruptError("volume " + std::to_string(index) + " cannot be read" +
                            (volume.note.empty() ? std::string() : ": " + volume.note));
    // As the volume list page does: a row no probe told is read by the name it is listed as.
    if (volume.kind == FileSystemKind::Unknown) volume.kind = fileSystemKindFromName(volume.fsName);
    return volume;
}

// Lists volumes either by the partition tables or, with advanced, by a sector scan of the first
// image between start and end; only the table search renumbers rows by position as --volume counts
// them.
int runVolumes(const VolumesOptions& options) {
    auto opened = openForCommand(options.image);
    if (!opened) return fail(opened.error().message);
    std::shared_ptr<const readWriteInterface> reader = std::move(opened.value());
    const SourcePtr disk = std::make_shared<const ContainerSource>(reader);
    auto more = openMoreDisks(options.moreImages);
    if (!more) return fail(more.error().message);
    // Checked after the further images are opened, so a bad path among them is reported first.
    if (options.advanced && !more.value().empty())
        return fail("the sector search reads one image at a time");
    ConsoleProgress progress;
    Partition partition(disk);
    partition.identify = fs::identifyFileSystem;
    std::string layout;
    VolumeSearchResult found;
    if (options.advanced) {
        partition.customStart = options.start;
        partition.customEnd = options.end;
        partition.skipVolumeSize = !options.noSkip;
        found = partition.advancedSearch(reader->totalSectors(), progress);
        layout = "sector search";
    } else {
        // --gpt forces GPT, --mbr forces MBR, otherwise the header decides; the same rule is
        // applied to each further disk, and the layout line reads e.g. "GPT, MBR".
        partition.gptEnabled = options.gpt || (!options.mbr && hasGptHeader(*disk));
        layout = partition.gptEnabled ? "GPT" : "MBR";
        partition.moreDisks = more.value();
        for (const SourcePtr& other : more.value()) {
            partition.moreGpt.push_back(options.gpt || (!options.mbr && hasGptHeader(*other)));
            layout += partition.moreGpt.back() ? ", GPT" : ", MBR";
        }
        found = partition.standardSearch(progress);
        // Numbered as the volume list page and --volume number them: by position.
        for (size_t i = 0; i < found.rows.size(); ++i) found.rows[i].indexText = std::to_string(i);
    }
    progress.finishLine();
    for (const std::string& warning : found.warnings)
        std::cerr << "prendle-cli: warning: " << warning << "\n";
    if (options.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& volume : found.rows) {
            // A row whose indexText does not parse as a number gets index 0 rather than failing
            // the listing.
            uint64_t index = 0;
            try {
                index = std::stoull(volume.indexText);
            } catch (const std::exception&) {
            }
            nlohmann::json row = {
                {"index", index},
                {"fs", volume.fsName},
                {"size_text", volume.sizeText},
                {"start_sector", volume.startSector},
                {"name", volume.name},
                {"parent", volume.parent >= 0 ? nlohmann::json(volume.parent) : nlohmann::json()},
                {"source", volume.system},
                {"size_bytes", volume.source ? volume.source->size() : volume.sizeBytes},
                {"sector_bytes", volume.source ? volume.source->sectorBytes() : 512},
                {"warnings", volume.warnings}};
            // The file system the volume is read as, by the table's short name.
            const FileSystemKind kind = volume.kind != FileSystemKind::Unknown
                                            ? volume.kind
                                            : fileSystemKindFromName(volume.fsName);
            row["file_system"] = kind == FileSystemKind::Unknown
                                     ? nlohmann::json()
                                     : nlohmann::json(fileSystemKindName(kind));
            if (!volume.note.empty()) row["note"] = volume.note;
            // Which image holds the row, from 0 in the order given, when several are read.
            if (!more.value().empty()) row["image"] = volume.image;
            out.push_back(std::move(row));
        }
        // Invalid UTF-8 in names is replaced during dump instead of making it throw.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    // The layout goes to stderr so stdout holds only the table.
    std::cerr << "read: " << layout << "\n";
    std::printf("%-8s %-30s %-14s %s\n", "Volume", "File System", "Volume Size", "Start Sector");
    for (const auto& volume : found.rows) {
        // Some table rows carry a bare count of MiB; a reader of the text cannot tell its unit.
        std::string size = volume.sizeText;
        // Below 19 digits the value fits in uint64_t, so stoull cannot throw; a bare "2048" is
        // reformatted by sizeTextThreeSpaces, while text with a unit stays as it is.
        if (!size.empty() && size.size() < 19 &&
            size.find_first_not_of("0123456789") == std::string::npos)
            size = sizeTextThreeSpaces(std::stoull(size));
        std::printf("%-8s %-30s %-14s %llu\n", volume.indexText.c_str(), volume.fsName.c_str(),
                    size.c_str(), static_cast<unsigned long long>(volume.startSector));
    }
    return 0;
}

}  // namespace prendle::cli
