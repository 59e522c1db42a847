// prendle-cli carve: the carving engine over a volume of an image, each hit written into the
// output folder, with the same signature files and saving the raw recovery page uses.
#include "cli/carve_command.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console_progress.h"
#include "common/program_files.h"
#include "disk/image_kind.h"
#include "raw/carve_save.h"
#include "raw/my_jpg.h"
#include "volumes/partition.h"

namespace prendle::cli {

namespace {

// The volume's megabytes as the volume list shows them ("100   MB").
uint64_t megabytesOf(const std::string& sizeText) {
    uint64_t value = 0;
    for (char c : sizeText) {
        if (c < '0' || c > '9') break;
        if (value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

Result<VolumeView> viewOfVolume(const SourcePtr& disk, int volume,
                                const std::vector<std::string>& moreImages) {
    if (volume < 0) return VolumeView(disk);
    auto more = openMoreDisks(moreImages);
    if (!more) return more.error();
    auto chosen = chooseVolume(disk, volume, more.value());
    if (!chosen) return chosen.error();
    const VolumeInfo& info = chosen.value();
    VolumeView view(info.source);
    const uint64_t megabytes = megabytesOf(info.sizeText);
    if (megabytes == 0) return corruptError("zero size volume..");
    view.length = std::min(view.length, checkedMul(megabytes, 1ull << 20).value_or(view.length));
    return view;
}

}  // namespace

int runCarve(const CarveOptions& options) {
    auto opened = openImage(options.image);
    if (!opened) return fail(opened.error().message);
    const SourcePtr disk =
        std::make_shared<const ContainerSource>(std::shared_ptr(std::move(opened.value())));
    auto view = viewOfVolume(disk, options.volume, options.moreImages);
    if (!view) return fail(view.error().message);

    const std::string signaturePath =
        options.signatures.empty() ? findProgramFile("FileSetting.txt") : options.signatures;
    auto signatures = raw::readSignatureFile(signaturePath);
    if (!signatures) return fail(signaturePath + ": " + signatures.error().message);
    raw::myJpg engine;
    if (auto added = engine.addSignatures(signatures.value()); !added)
        return fail(added.error().message);

    std::error_code error;
    std::filesystem::create_directories(options.outFolder, error);
    if (error || !std::filesystem::is_directory(options.outFolder))
        return fail("cannot create the output folder " + options.outFolder);

    ConsoleProgress progress;
    progress.status("carving by " + std::to_string(signatures.value().size()) + " signatures");
    auto scanned = engine.carveVolume(view.value(), progress);
    progress.finishLine();
    if (!scanned) return fail(scanned.error().message);
    for (const std::string& warning : scanned.value().warnings)
        std::cerr << "prendle-cli: warning: " << warning << "\n";

    std::vector<size_t> all(engine.hits.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    progress.status("saving " + std::to_string(all.size()) + " hit(s)");
    const raw::SaveHitsSummary saved =
        raw::saveHits(engine, all, view.value(), options.outFolder, progress);
    progress.finishLine();

    if (options.json) {
        for (const raw::SavedHit& file : saved.files) {
            const raw::CarveHit& hit = engine.hits[file.hitIndex];
            nlohmann::json line = {{"offset", hit.offset},
                                   {"length", hit.size},
                                   {"type", engine.ruleOf(hit).extensionText()},
                                   {"category", engine.ruleOf(hit).categoryText()},
                                   {"file", file.fileName}};
            if (!file.error.empty()) line["error"] = file.error;
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << "\n";
        }
    } else {
        std::cout << engine.hits.size() << " hit(s). "
                  << raw::saveSummaryText(saved, options.outFolder) << "\n";
    }
    for (const raw::SavedHit& file : saved.files) {
        if (!file.error.empty()) std::cerr << "prendle-cli: " << file.error << "\n";
    }
    return saved.failed == 0 ? 0 : 1;
}

}  // namespace prendle::cli
