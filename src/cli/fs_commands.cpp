// prendle-cli list and recover: any readable volume's entries as JSON Lines, or written out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "fs/common/entry_reader.h"
#include "analyst/listing.h"
#include "cli/commands.h"
#include "common/dfxml_writer.h"
#include "fs/common/safe_name.h"
#ifdef PRENDLE_HAVE_FUSE
#include "mount/fuse_mount.h"
#include "mount/mount_tree.h"
#endif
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

// What openFileSystem and openVolume hand back: reader holds the opened image that the volume's
// source reads through, fileSystem owns the opened file system, and type is its table entry with
// its modes and flags. runMount keeps these alive in a vector while its tree points at fileSystem.
struct OpenVolume {
    std::shared_ptr<readWriteInterface> reader;
    const fs::FileSystemType* type = nullptr;
    std::unique_ptr<fs::FileSystem> fileSystem;
    VolumeInfo volume;
    bool wholeImage = false;  // no --volume: the image is the volume
};

// Opens the image and its volume's file system, without parsing it yet.
Result<OpenVolume> openFileSystem(const FsOptions& options, fs::ParseMode mode) {
    // The steps run in a set order: open the image, pick the volume (by row, or the whole image as
    // probed by identifyFileSystem), apply --file-system, then check that a reader exists and
    // offers the mode before anything is opened.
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
    // --file-system replaces whatever kind the row or the probe gave; an unknown name fails and
    // lists the names that are known.
    if (!options.fileSystem.empty()) {
        volume.kind = fileSystemKindFromName(options.fileSystem);
        if (volume.kind == FileSystemKind::Unknown)
            return unsupportedError("unknown file system " + options.fileSystem + " (it reads " +
                                    fileSystemNames() + ")");
    }
    out.type = fs::findFileSystem(volume.kind);
    // A kind with no table entry and an entry without open both fail here, with the list of file
    // systems that can be read.
    if (out.type == nullptr || out.type->open == nullptr) {
        const std::string what = volume.kind == FileSystemKind::Unknown
                                     ? std::string("no file system prendle-cli recognises")
                                     : std::string(fileSystemKindName(volume.kind)) +
                                           ", which prendle-cli cannot read yet";
        return unsupportedError("the volume holds " + what + " (it reads " + fileSystemNames() +
                                ")");
    }
    // The mode asked for must be among the type's modes, else the error names the type and the
    // mode.
    if (std::find(out.type->modes.begin(), out.type->modes.end(), mode) == out.type->modes.end())
        return unsupportedError(std::string(out.type->name) + " offers no " +
                                fs::parseModeName(mode) + " mode");
    // Opening does not parse: openVolume parses afterwards, and runCandidates only searches.
    out.fileSystem = out.type->open(VolumeView(volume.source), volume, fs::OpenOptions{});
    out.wholeImage = options.volume < 0;
    out.volume = std::move(volume);
    return out;
}

// Runs the candidate search and picks from its lists by the options' indices.
Status chooseCandidate(const FsOptions& options, fs::FileSystem& fileSystem,
                       ConsoleProgress& progress) {
    // The search runs before any index is checked, so each index is checked against lists this run
    // produced.
    auto search = fileSystem.searchCandidates(options.limit, progress);
    progress.finishLine();
    if (!search) return search.error();
    const fs::CandidateSearch& found = search.value();
    // A stopped search is an error here, unlike runCandidates, which prints it and exits 0.
    if (found.stopped) return Error{ErrorKind::Stopped, "the candidate search was stopped"};
    auto outOfRange = [](const char* what, size_t index, size_t count) {
        return corruptError(std::string("no ") + what + " " + std::to_string(index) + " (the " +
                            "search offers " + std::to_string(count) + ")");
    };
    if (options.candidate >= found.candidates.size())
        return outOfRange("candidate", options.candidate, found.candidates.size());
    if (options.cluster >= found.clusterChoices.size())
        return outOfRange("cluster choice", options.cluster, found.clusterChoices.size());
    // Heap offsets are checked only when the search offers any; with none, options.heap is passed
    // on unchecked.
    if (!found.heapOffsets.empty() && options.heap >= found.heapOffsets.size())
        return outOfRange("heap offset", options.heap, found.heapOffsets.size());
    return fileSystem.useCandidate({options.candidate, options.cluster, options.heap});
}

// Any other name, a misspelled one included, means standard mode.
fs::ParseMode parseModeOf(const std::string& name) {
    if (name == "deep") return fs::ParseMode::Deep;
    if (name == "advanced") return fs::ParseMode::Advanced;
    return fs::ParseMode::Standard;
}

// Opens, then in advanced mode picks a candidate, then parses; the candidate is applied before
// parse runs. Parse warnings go to stderr and do not fail the run.
Result<OpenVolume> openVolume(const FsOptions& options, ConsoleProgress& progress) {
    const fs::ParseMode mode = parseModeOf(options.mode);
    auto opened = openFileSystem(options, mode);
    if (!opened) return opened.error();
    OpenVolume& out = opened.value();
    if (mode == fs::ParseMode::Advanced)
        if (auto chosen = chooseCandidate(options, *out.fileSystem, progress); !chosen)
            return chosen.error();
    auto parsed = out.fileSystem->parse(mode, progress);
    // Ends the progress line before any warning or error is printed.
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
    // Stretches that need no escape go in one append: most names have none. Eight bytes
    // at a time are tested for a control character, quote or backslash.
    size_t plain = 0;
    size_t i = 0;
    // The first loop only moves i past 8-byte words in which no byte can be below 0x20, a quote or
    // a backslash; each test sets a byte's top bit for such a byte and never for a byte of 0x80 or
    // more, so UTF-8 passes. A flagged word is checked byte by byte from its start: a 20-byte name
    // with nothing to escape skips 16 bytes, checks 4, and is copied in one append.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
        const uint64_t hits = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                              ((backslash - kOnes) & ~backslash);
        if ((hits & kHigh) != 0) break;
    }
    for (; i < text.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u >= 0x20 && u != '"' && u != '\\') continue;
        // Copy the plain stretch before the escape; plain then points past the escaped byte.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace

// Joins the table names in table order with ", ", as the error messages quote them.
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
    // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// One JSON line of `list`. Paths start at the volume's root ("docs/a.txt"); a time the
// file system does not know is null.
static void appendListLine(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                           const std::string& path, const std::string& restoredPath,
                           bool anyRenamed, const analyst::FileHashes* hashes) {
    // Fields come in a fixed order; folders report size 0 whatever the entry records, and
    // substr(1) drops the leading slash that walk paths start with.
    const fs::EntryFacts e = fileSystem.facts(id);
    out += "{\"path\":";
    appendJsonString(out, std::string_view(path).substr(1));
    out += e.folder ? ",\"kind\":\"dir\"" : ",\"kind\":\"file\"";
    out += ",\"size\":";
    appendNumber(out, e.folder ? 0 : e.size);
    out += e.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    const uint64_t times[] = {e.created, e.modified, e.accessed};
    constexpr std::string_view labels[] = {",\"created\":", ",\"modified\":", ",\"accessed\":"};
    // A time of 0 is what marks it unknown, so a stored 0 prints null.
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
    // original_path is written only when a restored path exists and differs from the stored one.
    if (!restoredPath.empty() && restoredPath != path) {
        out += ",\"original_path\":";
        appendJsonString(out, std::string_view(restoredPath).substr(1));
    }
    // formerPath is asked only when the file system renamed anything, which spares the call on
    // most volumes.
    if (const std::string_view former = anyRenamed ? fileSystem.formerPath(id) : "";
        !former.empty()) {
        out += ",\"recycled_from\":";
        appendJsonString(out, former);
    }
    // A hash not computed is an empty string and its key is left out.
    if (hashes != nullptr) {
        for (const auto& [label, hex] : {std::pair{",\"md5\":", &hashes->md5},
                                         {",\"sha1\":", &hashes->sha1},
                                         {",\"sha256\":", &hashes->sha256}})
            if (!hex->empty()) {
                out += label;
                appendJsonString(out, *hex);
            }
    }
    out += "}\n";
}

// The hashes of every file below the volume's root (links and folders have none), read
// once each on every core the file system allows. Failures are told on stderr; only a
// live file that could not be read makes the listing fail.
static std::unordered_map<fs::EntryId, analyst::FileHashes> hashVolume(
    fs::FileSystem& fileSystem, bool parallel, uint64_t volumeBytes,
    const analyst::HashChoice& choice, ConsoleProgress& progress, bool& liveFailed) {
    // Files are collected first, in walk order, because hashFiles returns its results in the same
    // order: hashes[i] belongs to files[i].
    std::vector<fs::EntryId> files;
    fs::walkEntries(fileSystem, fs::kNoEntry, [&](fs::EntryId id, fs::EntryId) {
        const fs::EntryFacts facts = fileSystem.facts(id);
        // Entries skippedOnSave are left out, so they get neither a hash nor a failure line.
        if (!facts.folder && !facts.link && !fileSystem.skippedOnSave(id)) files.push_back(id);
        return true;
    });
    fs::EntryReader reader(fileSystem, parallel);
    progress.status("hashing files");
    std::vector<analyst::FileHashes> hashes =
        analyst::hashFiles(reader, files, choice, progress, 0, analyst::hashLimitFor(volumeBytes));
    progress.finishLine();
    std::unordered_map<fs::EntryId, analyst::FileHashes> out;
    out.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // A failed deleted file is only reported; a failed live file also sets liveFailed, which
        // runList turns into exit code 1 after the listing is written. Failed entries are still
        // put in the map.
        if (!hashes[i].failure.empty()) {
            const bool deleted = fileSystem.isDeleted(files[i]);
            if (!deleted) liveFailed = true;
            std::cerr << "prendle-cli: record " << files[i] << " (" << fileSystem.name(files[i])
                      << "): no hash" << (deleted ? " (deleted file)" : "") << ": "
                      << hashes[i].failure << "\n";
        }
        out.emplace(files[i], std::move(hashes[i]));
    }
    return out;
}

// The DFXML report of a listing: the volume, then one fileobject per entry with its facts,
// byte runs where the file system knows where the bytes lie, and hashes.
static int writeDfxmlListing(const FsOptions& options, OpenVolume& opened,
                             const std::unordered_map<fs::EntryId, analyst::FileHashes>& hashes) {
    fs::FileSystem& fileSystem = *opened.fileSystem;
    auto writer = DfxmlWriter::createOn(stdout, "prendle-cli", PRENDLE_VERSION, options.commandLine,
                                        options.image, "File Listing");
    if (!writer) return fail(writer.error().message);
    DfxmlVolume volume;
    // Only a partition lies in one piece on its disk; a logical volume is read through its map.
    const bool linear =
        opened.wholeImage || (opened.volume.name.empty() && opened.volume.parent < 0);
    // The volume's start in image bytes, counted in 512-byte sectors: a row at sector 2048 starts
    // at 1048576; the whole image starts at 0.
    const uint64_t start = opened.wholeImage ? 0 : opened.volume.startSector * 512;
    // The offset goes into the report only for a linear volume; otherwise volume bytes do not map
    // to image bytes by one addition.
    if (linear) volume.partitionOffset = start;
    volume.fileSystem = opened.type->name;
    volume.byteCount = opened.volume.source ? opened.volume.source->size() : 0;
    if (options.volume >= 0)
        volume.extra.emplace_back("volume_row", std::to_string(options.volume));
    if (!opened.volume.name.empty()) volume.extra.emplace_back("volume_name", opened.volume.name);
    if (auto begun = writer.value().beginVolume(volume); !begun) return fail(begun.error().message);
    fs::EntryReader reader(fileSystem, opened.type->parallelExtract);
    Status failed;
    // Walks by stored names from the top and stops at the first entry the writer rejects; that
    // error is kept in failed and reported after the walk.
    fs::walkTreeByDiskNames(
        fileSystem, fs::kNoEntry, "", [&](fs::EntryId id, const std::string& path, fs::EntryId) {
            const fs::EntryFacts facts = fileSystem.facts(id);
            const fs::MetadataFacts metadata = fileSystem.metadata(id);
            DfxmlFileObject object;
            object.filename = path.substr(1);
            object.filesize = facts.folder ? 0 : facts.size;
            // Folder, link and file are coded d, l, r as name_type and 2, 3, 1 as meta_type; alloc
            // is 0 for a deleted entry.
            const char* type = facts.folder ? "d" : facts.link ? "l" : "r";
            object.properties = {{"name_type", type}, {"alloc", facts.deleted ? "0" : "1"}};
            if (metadata.hasFileNumber)
                object.properties.emplace_back("inode", std::to_string(metadata.fileNumber));
            object.properties.emplace_back("meta_type", facts.folder ? "2"
                                                        : facts.link ? "3"
                                                                     : "1");
            // Only the permission, setuid, setgid and sticky bits are kept; a mode of 0 is taken
            // as unknown and left out.
            if (metadata.mode != 0)
                object.properties.emplace_back("mode", std::to_string(metadata.mode & 07777));
            if (metadata.hasOwner) {
                object.properties.emplace_back("uid", std::to_string(metadata.userId));
                object.properties.emplace_back("gid", std::to_string(metadata.groupId));
            }
            // The creation time from metadata wins when the file system keeps one.
            const uint64_t created = metadata.created.value_or(facts.created);
            const std::pair<const char*, uint64_t> times[] = {{"mtime", facts.modified},
                                                              {"ctime", metadata.changed},
                                                              {"atime", facts.accessed},
                                                              {"crtime", created}};
            // Times of 0 are left out of the object.
            for (const auto& [name, time] : times)
                if (time != 0) object.properties.emplace_back(name, fileTimeIso8601(time));
            if (facts.link)
                object.properties.emplace_back("link_target", analyst::readLinkTarget(reader, id));
            object.extra.emplace_back("record", std::to_string(id));
            object.byteRunsKnown = false;
            // Byte runs are written only for regular files whose layout the reader can give;
            // otherwise byteRunsKnown stays false.
            if (!facts.folder && !facts.link) {
                if (auto layout = reader.layoutOf(id)) {
                    object.byteRunsKnown = true;
                    // File offsets start after the resident bytes, which lie in the metadata
                    // rather than in a run.
                    uint64_t at = layout->inlineBytes.size();
                    if (!layout->inlineBytes.empty())
                        object.extra.emplace_back("resident_bytes",
                                                  std::to_string(layout->inlineBytes.size()));
                    // Each piece is clipped to the file's size, and a hole advances the file
                    // offset without a run. Example: size 10000, no resident bytes, a piece of
                    // 8192 at volume offset 40960 and a 4096-byte hole give one run 0..8192 at
                    // image offset start + 40960, and the hole counts only 1808 bytes.
                    for (const fs::DataPiece& piece : layout->pieces) {
                        if (at >= layout->size) break;
                        const uint64_t length = std::min(piece.length, layout->size - at);
                        if (piece.volumeOffset != fs::kHole) {
                            DfxmlByteRun run;
                            run.fileOffset = at;
                            run.fsOffset = piece.volumeOffset;
                            run.imageOffsetKnown = linear;
                            run.imageOffset = start + piece.volumeOffset;
                            run.length = length;
                            object.byteRuns.push_back(run);
                        }
                        at += length;
                    }
                }
            }
            if (auto found = hashes.find(id); found != hashes.end()) {
                if (!found->second.md5.empty())
                    object.hashes.emplace_back("md5", found->second.md5);
                if (!found->second.sha1.empty())
                    object.hashes.emplace_back("sha1", found->second.sha1);
                // SHA-256 has its own field; md5 and sha1 go in the hash list.
                object.sha256 = found->second.sha256;
            }
            if (auto added = writer.value().add(object); !added) {
                failed = added;
                return false;
            }
            return true;
        });
    // A kept writer error ends the run before the volume is closed.
    if (!failed) return fail(failed.error().message);
    if (auto ended = writer.value().endVolume(); !ended) return fail(ended.error().message);
    if (auto finished = writer.value().finish(); !finished) return fail(finished.error().message);
    return 0;
}

// Parses --hashes first so a bad spec fails before the volume is opened, then opens and parses the
// volume, hashes when asked, and writes dfxml, bodyfile, csv or, by default, JSON Lines.
int runList(const FsOptions& options) {
    analyst::HashChoice choice;
    if (!options.hashes.empty()) {
        auto parsed = analyst::parseHashChoice(options.hashes);
        if (!parsed) return fail(parsed.error().message);
        choice = parsed.value();
    }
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
    // Set only by a failed live file; the listing is still written, and the exit code is then 1.
    bool hashFailed = false;
    std::unordered_map<fs::EntryId, analyst::FileHashes> hashes;
    if (choice.any())
        hashes = hashVolume(fileSystem, opened.value().type->parallelExtract,
                            opened.value().volume.source ? opened.value().volume.source->size() : 0,
                            choice, progress, hashFailed);
    // Returns null when no hashes were asked for or the entry has none, which the line writers
    // read as no hash fields.
    auto hashesOf = [&](fs::EntryId id) -> const analyst::FileHashes* {
        if (hashes.empty()) return nullptr;
        auto found = hashes.find(id);
        return found == hashes.end() ? nullptr : &found->second;
    };
    const int status = hashFailed ? 1 : 0;
    if (options.format == "dfxml") {
        const int written = writeDfxmlListing(options, opened.value(), hashes);
        // A writer error wins over a hash failure.
        return written != 0 ? written : status;
    }
    // Lines are written by hand: a listing of a large volume is mostly this loop.
    std::string out;
    // Output is built in one string and written once it passes 64 KiB; the 128 KiB reserve leaves
    // room for the line that crosses the mark.
    out.reserve(1 << 17);
    auto flush = [&] {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };
    if (options.format == "bodyfile" || options.format == "csv") {
        const bool csv = options.format == "csv";
        if (csv) out += analyst::csvHeader(choice);
        const std::string none;
        // A reader of its own for the link targets that bodyfile lines carry.
        fs::EntryReader links(fileSystem, opened.value().type->parallelExtract);
        fs::walkTreeByDiskNames(
            fileSystem, fs::kNoEntry, "",
            [&](fs::EntryId id, const std::string& path, fs::EntryId) {
                const analyst::FileHashes* hashed = hashesOf(id);
                if (csv) {
                    analyst::appendCsvRow(out, fileSystem, id, std::string_view(path).substr(1),
                                          choice, hashed);
                } else {
                    const std::string target = fileSystem.facts(id).link
                                                   ? analyst::readLinkTarget(links, id)
                                                   : std::string();
                    analyst::appendBodyfileLine(out, fileSystem, id, path,
                                                hashed ? hashed->md5 : none, target);
                }
                if (out.size() > (1 << 16)) flush();
                return true;
            });
        flush();
        return status;
    }
    // The paths with restored names of the folders that have one: a renamed folder and
    // every folder inside it.
    std::unordered_map<fs::EntryId, std::string> restoredFolders;
    // restoredFolders is filled only when anything was renamed; otherwise every entry gets an
    // empty restored path.
    const bool anyRenamed = fileSystem.anyRenamed();
    fs::walkTreeByDiskNames(
        fileSystem, fs::kNoEntry, "",
        [&](fs::EntryId id, const std::string& path, fs::EntryId parent) {
            std::string restored;
            const auto parentRestored =
                anyRenamed ? restoredFolders.find(parent) : restoredFolders.end();
            // An entry gets a restored path when its folder has one or when it was renamed itself;
            // the lookup only finds a folder already visited, so a folder must come before its
            // entries in the walk.
            if (anyRenamed && (parentRestored != restoredFolders.end() || fileSystem.renamed(id))) {
                // Without a restored parent the parent path is cut from the entry's own:
                // "/A/b.txt" with stored name "b.txt" keeps 8 - 5 - 1 = 2 characters, "/A", and
                // the restored name follows a slash.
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
            appendListLine(out, fileSystem, id, path, restored, anyRenamed, hashesOf(id));
            // Only folders are remembered, since only they pass the path on to entries below them.
            if (!restored.empty() && fileSystem.isFolder(id))
                restoredFolders.emplace(id, std::move(restored));
            if (out.size() > (1 << 16)) flush();
            return true;
        });
    flush();
    return status;
}

// Opens in advanced mode without parsing, runs the search once and prints its lists, time and rate
// as one JSON object; a stopped search is reported in the object and still exits 0.
int runCandidates(const FsOptions& options) {
    auto opened = openFileSystem(options, fs::ParseMode::Advanced);
    if (!opened) return fail(opened.error().message);
    ConsoleProgress progress;
    const auto started = std::chrono::steady_clock::now();
    auto search = opened.value().fileSystem->searchCandidates(options.limit, progress);
    // The time covers the search alone, not the opening of the image.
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

// The manifest of a save, one JSON object per line: `path` (as saved, relative to the
// output folder), `saved_as` (the file on disk, NAME.partial for one not saved whole, null
// when none), `status` (saved, failed, or lost: a deleted file whose data is gone),
// `message`, `source_path` (on the volume), `record`, `file_number`, `deleted`, `size`, the
// four times, and the hashes of the saved bytes.
static Status writeManifest(const FileHandle& manifest, const fs::FileSystem& fileSystem,
                            fs::EntryId start, const FsOptions& options, fs::RecoverReport& report,
                            const analyst::HashChoice& choice, ConsoleProgress& progress) {
    // Volume paths by the names the volume stores, from the folder recovered.
    std::string startPath;
    // Rebuilds --path without empty parts, so "docs//old/" becomes "/docs/old" and "/" becomes
    // empty; the walk's paths below start from it.
    for (size_t at = 0; at < options.path.size();) {
        const size_t slash = options.path.find('/', at);
        const std::string part =
            options.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty()) startPath += "/" + part;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    std::unordered_map<fs::EntryId, std::string> sourcePaths;
    // Only files are recorded, keyed by entry, to give each outcome its source path on the volume.
    fs::walkTreeByDiskNames(fileSystem, start, startPath,
                            [&](fs::EntryId id, const std::string& path, fs::EntryId) {
                                if (!fileSystem.isFolder(id)) sourcePaths.emplace(id, path);
                                return true;
                            });
    // Lines come out sorted by output path, not in save order.
    std::sort(
        report.files.begin(), report.files.end(),
        [](const fs::RecoverOutcome& a, const fs::RecoverOutcome& b) { return a.path < b.path; });
    const std::string prefix = options.outFolder + "/";
    std::vector<std::string> savedAs(report.files.size());
    for (size_t i = 0; i < report.files.size(); ++i) {
        const std::string& path = report.files[i].path;
        // A file saved whole keeps its name, one not saved whole may lie as NAME.partial; with
        // neither, saved_as is null and no hash is made.
        if (pathExists(path))
            savedAs[i] = path;
        else if (pathExists(path + ".partial"))
            savedAs[i] = path + ".partial";
    }
    // The saved bytes are hashed as they lie in the output folder, on every core.
    std::vector<analyst::FileHashes> hashes(report.files.size());
    if (choice.any()) {
        progress.status("hashing saved files");
        progress.progressRange(0, report.files.size());
        // Threads take indices from one atomic counter, so each file is hashed once and each
        // thread writes only its own slots of hashes.
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i = next++; i < report.files.size(); i = next++)
                if (!savedAs[i].empty()) hashes[i] = analyst::hashWrittenFile(savedAs[i], choice);
        };
        std::vector<std::thread> helpers;
        // Between 1 and 8 threads; hardware_concurrency may return 0, which max turns into 1. The
        // calling thread works too, so only threads - 1 helpers start.
        const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
        for (std::thread& helper : helpers) helper.join();
        progress.finishLine();
    }
    std::string out;
    uint64_t writtenBytes = 0;
    // Writes the buffer at the running file offset so lines land one after another; on an error
    // the buffer is kept and the error returned.
    auto flush = [&]() -> Status {
        auto written = manifest.writeAt(writtenBytes,
                                        {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
        if (!written) return written;
        writtenBytes += out.size();
        out.clear();
        return {};
    };
    for (size_t i = 0; i < report.files.size(); ++i) {
        const fs::RecoverOutcome& outcome = report.files[i];
        const fs::EntryFacts facts = fileSystem.facts(outcome.id);
        const fs::MetadataFacts metadata = fileSystem.metadata(outcome.id);
        // Paths under the output folder are made relative by dropping the folder and its slash;
        // any other path stays as it is.
        auto relative = [&](const std::string& path) {
            return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
        };
        out += "{\"path\":";
        appendJsonString(out, relative(outcome.path));
        out += ",\"saved_as\":";
        if (savedAs[i].empty())
            out += "null";
        else
            appendJsonString(out, relative(savedAs[i]));
        out += outcome.kind == fs::RecoverOutcome::Kind::Saved    ? ",\"status\":\"saved\""
               : outcome.kind == fs::RecoverOutcome::Kind::Failed ? ",\"status\":\"failed\""
                                                                  : ",\"status\":\"lost\"";
        if (!outcome.message.empty()) {
            out += ",\"message\":";
            appendJsonString(out, outcome.message);
        }
        out += ",\"source_path\":";
        auto source = sourcePaths.find(outcome.id);
        appendJsonString(out, source != sourcePaths.end() ? source->second : std::string());
        // The record is the entry id; file_number is null when the file system keeps none.
        out += ",\"record\":" + std::to_string(outcome.id);
        out += ",\"file_number\":";
        out += metadata.hasFileNumber ? std::to_string(metadata.fileNumber) : "null";
        out += facts.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
        out += ",\"size\":" + std::to_string(facts.size);
        const uint64_t created = metadata.created.value_or(facts.created);
        const std::pair<const char*, uint64_t> times[] = {{",\"created\":", created},
                                                          {",\"modified\":", facts.modified},
                                                          {",\"accessed\":", facts.accessed},
                                                          {",\"changed\":", metadata.changed}};
        for (const auto& [label, time] : times) {
            out += label;
            // Unknown times, stored as 0, print null.
            out += time == 0 ? std::string("null") : "\"" + fileTimeIso8601(time) + "\"";
        }
        for (const auto& [label, hex] : {std::pair{",\"md5\":", &hashes[i].md5},
                                         {",\"sha1\":", &hashes[i].sha1},
                                         {",\"sha256\":", &hashes[i].sha256}})
            if (!hex->empty()) {
                out += label;
                appendJsonString(out, *hex);
            }
        out += "}\n";
        // Flushes whenever the buffer passes 64 KiB, and once more after the loop for the rest.
        if (out.size() > (1 << 16))
            if (Status flushed = flush(); !flushed) return flushed;
    }
    return flush();
}

// Checks the output folder, opens and parses the volume, restores recycle-bin names when asked,
// finds the start folder, creates the manifest, saves, then writes the manifest and reports.
int runRecover(const FsOptions& options) {
    struct stat info {};
    if (::stat(options.outFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(options.outFolder + ": no such folder");
    ConsoleProgress progress;
    auto opened = openVolume(options, progress);
    if (!opened) return fail(opened.error().message);
    fs::FileSystem& fileSystem = *opened.value().fileSystem;
    // Names are restored only when asked, so --path can match restored names as well as stored
    // ones only then.
    if (options.restoreNames && opened.value().type->recycleBin) {
        (void)fs::restoreRecycleBinNames(fileSystem, progress);
        progress.finishLine();
    }

    // Find the folder to recover by its path from the first level, by the names the volume
    // stores or those restored.
    fs::EntryId start = fs::kNoEntry;
    std::string rest = options.path;
    // Empty parts are skipped, so "/", "" and "a//b" work; each part takes the first child folder
    // whose stored or restored name matches exactly.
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
    // Hash names are parsed after the folder is found, and a bad spec stops the run before the
    // manifest exists.
    analyst::HashChoice choice;
    if (!options.hashes.empty()) {
        auto parsed = analyst::parseHashChoice(options.hashes);
        if (!parsed) return fail(parsed.error().message);
        choice = parsed.value();
    }
    // The manifest is created before the save, so a name that cannot be written stops the
    // run before anything is saved.
    FileHandle manifest;
    if (!options.manifest.empty()) {
        auto created = FileHandle::createWrite(options.manifest);
        if (!created) return fail(options.manifest + ": " + created.error().message);
        manifest = std::move(created.value());
    }
    fs::RecoverOptions recoverOptions;
    recoverOptions.parallelExtract = opened.value().type->parallelExtract;
    // The save keeps its list of files only when a manifest will need it.
    recoverOptions.listFiles = manifest.isOpen();
    const std::vector<fs::EntryId> entries = fs::childrenOrTop(fileSystem, start);
    // The range counts the files under the chosen entries, so the percent follows files saved.
    progress.progressRange(0, fs::countFiles(fileSystem, entries));
    fs::RecoverReport report =
        fs::recoverEntries(fileSystem, entries, options.outFolder, progress, recoverOptions);
    progress.finishLine();
    // A manifest error fails the run after the files have already been saved.
    if (manifest.isOpen()) {
        if (Status written =
                writeManifest(manifest, fileSystem, start, options, report, choice, progress);
            !written)
            return fail(options.manifest + ": " + written.error().message);
    }
    for (const fs::RecoverFailure& failure : report.failures)
        std::cerr << "prendle-cli: " << failure.path << ": " << failure.message << "\n";
    for (const fs::RecoverFailure& lost : report.lostDeleted)
        std::cerr << "prendle-cli: " << lost.path << ": " << fs::kLostDeletedMark << lost.message
                  << "\n";
    // The summary line: deleted files whose data is gone are told apart from failures, and
    // only a file that could have been saved whole and was not makes the exit code 1.
    std::string summary;
    // Example: 2 failures and 1 lost file give "2 files could not be saved; 1 deleted file was not
    // recovered whole: ..." and exit code 1; lost files alone print the summary and exit 0.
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

#ifdef PRENDLE_HAVE_FUSE
// Opens each volume, wraps each in a mount::MountVolume, builds one tree from them and serves it;
// serveMount returns only when the mount ends.
int runMount(const MountCommandOptions& options) {
    struct stat info {};
    if (::stat(options.mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(options.mountPoint + ": no such folder");
    ConsoleProgress progress;
    std::vector<OpenVolume> opened;
    std::vector<mount::MountVolume> volumes;
    // The mount holds only a raw pointer to the file system, so its OpenVolume is kept in opened
    // until the mount ends; moving the unique_ptr leaves that pointer unchanged.
    auto parsed = [&](OpenVolume volume, std::string folderName) {
        mount::MountVolume mounted;
        mounted.folderName = std::move(folderName);
        mounted.fileSystem = volume.fileSystem.get();
        mounted.parallel = volume.type->parallelExtract;
        volumes.push_back(std::move(mounted));
        opened.push_back(std::move(volume));
    };
    // With --volume the one volume fills the mount's root, its folder name empty.
    if (options.fs.volume >= 0) {
        auto one = openVolume(options.fs, progress);
        if (!one) return fail(one.error().message);
        parsed(std::move(one.value()), "");
    } else {
        // One folder per row of the volume list, "0 ntfs", "1 ext4", ...; a row no file
        // system of ours reads stays an empty folder and is told why on stderr.
        auto image = openImage(options.fs.image);
        if (!image) return fail(image.error().message);
        const SourcePtr disk = std::make_shared<const ContainerSource>(std::move(image.value()));
        auto more = openMoreDisks(options.fs.moreImages);
        if (!more) return fail(more.error().message);
        const std::vector<VolumeInfo> rows = listVolumes(disk, more.value());
        if (rows.empty()) {
            // No partition table: the image is the volume, as for list without --volume.
            auto one = openVolume(options.fs, progress);
            if (!one) return fail(one.error().message);
            parsed(std::move(one.value()), "");
        }
        for (size_t row = 0; row < rows.size(); ++row) {
            // Each row is opened through openVolume with its own row number, which reruns the
            // volume search for that row.
            FsOptions rowOptions = options.fs;
            rowOptions.volume = static_cast<int>(row);
            const fs::FileSystemType* type =
                fs::findFileSystem(rows[row].kind != FileSystemKind::Unknown
                                       ? rows[row].kind
                                       : fileSystemKindFromName(rows[row].fsName));
            // Folder names read "row name", e.g. "0 ntfs", and pass through safeFileName before
            // use.
            std::string folder = std::to_string(row) + " " +
                                 (type != nullptr ? std::string(type->name) : rows[row].fsName);
            // A row is tried only when a reader with open exists for its kind and the row has
            // bytes; otherwise it gets the same empty folder as a row that fails to open.
            auto one =
                type != nullptr && type->open != nullptr && rows[row].source
                    ? openVolume(rowOptions, progress)
                    : Result<OpenVolume>(unsupportedError("no file system prendle-cli reads"));
            if (!one) {
                std::cerr << "prendle-cli: volume " << row << ": " << one.error().message
                          << " (its folder stays empty)\n";
                mount::MountVolume empty;
                empty.folderName = safeFileName(folder);
                empty.problem = one.error().message;
                volumes.push_back(std::move(empty));
                continue;
            }
            parsed(std::move(one.value()), safeFileName(folder));
        }
    }
    progress.status("building the mount's tree");
    const mount::MountTree tree(std::move(volumes));
    progress.finishLine();
    mount::MountOptions mountOptions;
    mountOptions.allowOther = options.allowOther;
    mountOptions.singleThread = options.singleThread;
    mountOptions.debug = options.debug;
    if (Status served = mount::serveMount(tree, options.mountPoint, mountOptions); !served)
        return fail(served.error().message);
    return 0;
}
#endif

}  // namespace prendle::cli
