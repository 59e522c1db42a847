// prendle-cli carve: the carving engine over a volume of an image, each hit written into the
// output folder, with the same signature files and saving the raw recovery page uses.
#include "cli/carve_command.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console_progress.h"
#include "common/dfxml_writer.h"
#include "common/program_files.h"
#include "disk/image_kind.h"
#include "fs/file_systems.h"
#include "raw/carve_save.h"
#include "raw/my_jpg.h"
#include "volumes/partition.h"

namespace prendle::cli {

namespace {

// Pairs the byte view to scan with the chosen volume's row; runCarve uses the row only to look for
// free space, so an empty info skips that step and the scan covers the whole image.
struct CarveVolume {
    VolumeView view;
    std::optional<VolumeInfo> info;  // the row chosen; none for the whole image
};

// A negative volume number means the whole image with no extra images opened; otherwise the extra
// images are opened and chooseVolume picks the row, and any error from either is passed straight
// back.
Result<CarveVolume> viewOfVolume(const SourcePtr& disk, int volume,
                                 const std::vector<std::string>& moreImages) {
    if (volume < 0) return CarveVolume{VolumeView(disk), std::nullopt};
    auto more = openMoreDisks(moreImages);
    if (!more) return more.error();
    auto chosen = chooseVolume(disk, volume, more.value());
    if (!chosen) return chosen.error();
    const VolumeInfo& info = chosen.value();
    // The whole volume, to its last sector (its size text counts whole megabytes only).
    VolumeView view(info.source);
    // Only a chosen volume is checked for zero length; the whole-image path returns before this
    // check.
    if (view.length == 0) return corruptError("zero size volume..");
    return CarveVolume{view, info};
}

// The volume ranges no live file or file-system structure holds, when the volume's file
// system parses and its allocation record can be trusted; nullopt (with why) otherwise,
// and then every sector is carved.
std::optional<std::vector<raw::VolumeRange>> unallocatedRanges(const VolumeInfo& volume,
                                                               std::string& why) {
    // Each failure below fills why and returns nullopt, and the caller then carves every sector:
    // no reader for this kind, an open that fails, a parse that fails or is stopped, and free
    // space that gives no range list.
    const fs::FileSystemType* type = fs::findFileSystem(volume.kind);
    if (type == nullptr || type->open == nullptr) {
        why = "the volume holds no file system prendle-cli reads (" +
              (volume.fsName.empty() ? std::string("unknown") : volume.fsName) + ")";
        return std::nullopt;
    }
    auto fileSystem = type->open(VolumeView(volume.source), volume, fs::OpenOptions{});
    if (!fileSystem) {
        why = std::string("its ") + type->name + " file system could not be opened";
        return std::nullopt;
    }
    // The parse gets its own console progress line, closed by finishLine so the next status starts
    // on a fresh line.
    ConsoleProgress progress;
    progress.status(std::string("reading the ") + type->name + " file system for its free space");
    auto parsed = fileSystem->parse(fs::ParseMode::Standard, progress);
    progress.finishLine();
    if (!parsed) {
        why = std::string("its ") + type->name + " file system could not be read: " +
              parsed.error().message;
        return std::nullopt;
    }
    // A parse that was stopped is not used for free space, even though it returned a value.
    if (parsed.value().stopped) {
        why = std::string("reading its ") + type->name + " file system was stopped";
        return std::nullopt;
    }
    fs::FreeSpace free = fileSystem->unallocatedRanges();
    if (!free.ranges) {
        why = std::string(type->name) + ": " + free.why;
        return std::nullopt;
    }
    std::vector<raw::VolumeRange> out;
    out.reserve(free.ranges->size());
    // Copies each byte range field by field into the engine's range type; an empty list is
    // returned as it is and handled by runCarve.
    for (const fs::ByteRange& range : *free.ranges) out.push_back({range.offset, range.length});
    return out;
}

}  // namespace

// The scan finds hits, saves them, then writes the DFXML report and a summary; the exit code is 0
// when no save failed and 1 otherwise, while errors before saving return fail's result.
int runCarve(const CarveOptions& options) {
    auto opened = openImage(options.image);
    if (!opened) return fail(opened.error().message);
    const SourcePtr disk =
        std::make_shared<const ContainerSource>(std::shared_ptr(std::move(opened.value())));
    auto chosen = viewOfVolume(disk, options.volume, options.moreImages);
    if (!chosen) return fail(chosen.error().message);
    const VolumeView& view = chosen.value().view;

    // Without --signatures the program's own FileSetting.txt is used; a read error is reported
    // with that path in front.
    const std::string signaturePath =
        options.signatures.empty() ? findProgramFile("FileSetting.txt") : options.signatures;
    auto signatures = raw::readSignatureFile(signaturePath);
    if (!signatures) return fail(signaturePath + ": " + signatures.error().message);
    raw::myJpg engine;
    if (auto added = engine.addSignatures(signatures.value()); !added)
        return fail(added.error().message);
    engine.keepDamaged = options.keepDamaged;
    // A volume whose file system reads is carved where no live file lies (--all: everywhere).
    bool nothingFree = false;
    // Free space is looked for only when a volume row was chosen and --all is off, so a
    // whole-image scan always covers every sector.
    if (!options.all && chosen.value().info) {
        std::string why;
        if (auto free = unallocatedRanges(*chosen.value().info, why)) {
            uint64_t freeBytes = 0;
            // freeBytes is summed only for the message: ranges of 4096 and 8192 bytes print 12288.
            for (const raw::VolumeRange& range : *free) freeBytes += range.length;
            std::cerr << "prendle-cli: carving the free space of volume " << options.volume << ": "
                      << freeBytes << " of " << view.length << " bytes in " << free->size()
                      << " range(s); --all carves every sector\n";
            nothingFree = free->empty();
            engine.carveRanges = std::move(*free);
        } else {
            std::cerr << "prendle-cli: note: " << why << "; every sector is carved\n";
        }
    }

    std::error_code error;
    // create_directories reports through error instead of throwing; the is_directory check also
    // rejects a path that exists as a plain file.
    std::filesystem::create_directories(options.outFolder, error);
    if (error || !std::filesystem::is_directory(options.outFolder))
        return fail("cannot create the output folder " + options.outFolder);

    ConsoleProgress progress;
    progress.status("carving by " + std::to_string(signatures.value().size()) + " signatures");
    // No free space: nothing to scan (an empty range list would mean the whole volume).
    if (nothingFree) engine.carveRanges = {{0, 0}};
    // Hits are written while the scan goes on, by a thread reading through the image opened
    // a second time (a view's source is not shared between threads).
    std::optional<raw::HitSaver> saver;
    // If the second open or its volume lookup fails, saver stays empty and every hit is saved
    // after the scan through the first view instead.
    if (auto again = openImage(options.image)) {
        const SourcePtr second =
            std::make_shared<const ContainerSource>(std::shared_ptr(std::move(again.value())));
        if (auto secondView = viewOfVolume(second, options.volume, options.moreImages))
            saver.emplace(secondView.value().view, options.outFolder);
    }
    // The callback gets each hit's index as it is found, and the saver looks the hit up in the
    // engine.
    auto scanned = engine.carveVolume(view, progress, [&](size_t hit) {
        if (saver) saver->add(engine, hit);
    });
    progress.finishLine();
    if (!scanned) return fail(scanned.error().message);
    for (const std::string& warning : scanned.value().warnings)
        std::cerr << "prendle-cli: warning: " << warning << "\n";

    progress.status("saving " + std::to_string(engine.hits.size()) + " hit(s)");
    raw::SaveHitsSummary saved;
    if (saver) {
        // finish returns the summary of what the saver wrote while the scan ran.
        saved = saver->finish();
    } else {
        // Every hit index, 0 to hits.size() - 1, is saved in one pass after the scan.
        std::vector<size_t> all(engine.hits.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        saved = raw::saveHits(engine, all, view, options.outFolder, progress);
    }
    progress.finishLine();

    // With no --report the report goes to report.dfxml inside the output folder.
    const std::string reportPath = options.report.empty()
                                       ? (std::filesystem::path(options.outFolder) / "report.dfxml").string()
                                       : options.report;
    auto report = DfxmlWriter::create(reportPath, "prendle-cli", "22.0", options.commandLine,
                                      options.image);
    if (!report) return fail("cannot write the report " + reportPath + ": " + report.error().message);
    struct TypeCount {
        uint64_t files = 0, bytes = 0, damaged = 0;
    };
    // std::map keeps the extensions sorted, so the printed per-type totals come out in name order.
    std::map<std::string, TypeCount> byType;
    for (const raw::SavedHit& file : saved.files) {
        const raw::CarveHit& hit = engine.hits[file.hitIndex];
        const std::string type = engine.hitExtension(hit);
        TypeCount& count = byType[type];
        ++count.files;
        count.bytes += hit.size;
        if (hit.damaged) ++count.damaged;
        // A saved entry with no file name still counts in the per-type totals but gets no DFXML
        // object.
        if (file.fileName.empty()) continue;
        DfxmlFileObject object;
        object.filename = file.fileName;
        object.filesize = hit.size;
        object.sha256 = file.sha256;
        uint64_t inFile = 0;
        // inFile is the running offset within the file: pieces of 1000 bytes at 5000 and 500 bytes
        // at 9000 give runs (0, 5000, 1000) and (1000, 9000, 500).
        for (const raw::VolumeRange& piece : engine.hitPieces(hit)) {
            object.byteRuns.push_back({inFile, piece.offset, piece.length});
            inFile += piece.length;
        }
        object.extra.push_back({"type", type});
        object.extra.push_back({"category", engine.hitCategory(hit)});
        if (!hit.nameHint.empty()) object.extra.push_back({"name_hint", hit.nameHint});
        if (hit.damaged) object.extra.push_back({"damaged", hit.problem});
        // Any failed add ends the command at once, with the report left unfinished.
        if (auto added = report.value().add(object); !added)
            return fail("cannot write the report " + reportPath + ": " + added.error().message);
    }
    if (auto finished = report.value().finish(); !finished)
        return fail("cannot write the report " + reportPath + ": " + finished.error().message);

    // JSON mode prints one object per saved file, each on its own line, in place of the per-type
    // totals and summary text.
    if (options.json) {
        for (const raw::SavedHit& file : saved.files) {
            const raw::CarveHit& hit = engine.hits[file.hitIndex];
            nlohmann::json line = {{"offset", hit.offset},
                                   {"length", hit.size},
                                   {"type", engine.hitExtension(hit)},
                                   {"category", engine.hitCategory(hit)},
                                   {"file", file.fileName},
                                   {"sha256", file.sha256}};
            if (!hit.nameHint.empty()) line["name"] = hit.nameHint;
            if (hit.damaged) line["damaged"] = hit.problem;
            // Pieces are listed only for a hit that records them; a hit with none gets no pieces
            // field.
            if (!hit.pieces.empty()) {
                nlohmann::json pieces = nlohmann::json::array();
                for (const raw::VolumeRange& piece : hit.pieces)
                    pieces.push_back({{"offset", piece.offset}, {"length", piece.length}});
                line["pieces"] = pieces;
            }
            if (!file.error.empty()) line["error"] = file.error;
            // dump(-1) gives a compact single line, and the replace handler puts the replacement
            // character for invalid UTF-8 bytes, for example in a name hint, instead of throwing.
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << "\n";
        }
    } else {
        for (const auto& [type, count] : byType) {
            std::cout << type << ": " << count.files << " file(s), " << count.bytes << " bytes";
            if (count.damaged > 0) std::cout << " (" << count.damaged << " damaged)";
            std::cout << "\n";
        }
        std::cout << engine.hits.size() << " hit(s). "
                  << raw::saveSummaryText(saved, options.outFolder) << " Report: " << reportPath
                  << "\n";
    }
    // Save errors go to stderr in both modes, so JSON on stdout stays one object per line.
    for (const raw::SavedHit& file : saved.files) {
        if (!file.error.empty()) std::cerr << "prendle-cli: " << file.error << "\n";
    }
    return saved.failed == 0 ? 0 : 1;
}

}  // namespace prendle::cli
