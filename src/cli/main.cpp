/*
 * Builds the prendle-cli command line with CLI11 and dispatches it. Each subcommand binds its
 * options into its own options struct. After parsing, main hands the filled struct to the matching
 * run function, whose return value becomes the exit code. Commands that take several images
 * collect them in a vector, which is split after parsing into the first image and the further
 * disks; for mount, the last word is removed first as the mount point. The help's value names are
 * attached only once every option exists, and the several-images rule is checked before any
 * command runs.
 */
#include <CLI/CLI.hpp>
#include <iostream>

#include "analyst/listing.h"
#include "cli/carve_command.h"
#include "cli/commands.h"
#include "cli/verify_command.h"

namespace {

// What each option's value is, shown in the help as "--out DIR" rather than "--out TEXT".
void nameOptionValues(CLI::App& app) {
    // Pairs of option name and the placeholder shown for its value; "IMAGE MOUNTPOINT" is the full
    // name of mount's positional option, so it must match that name exactly.
    const std::pair<const char*, const char*> names[] = {
        {"IMAGE", "FILE"},      {"--out", "DIR"},
        {"--volume", "N"},      {"--limit", "N"},
        {"--start", "SECTOR"},  {"--end", "SECTOR"},
        {"--candidate", "I"},   {"--cluster", "I"},
        {"--heap", "I"},        {"--fs", "KIND"},
        {"--path", "/A/B"},     {"--signatures", "FILE"},
        {"--format", "FORMAT"}, {"--hash", "LIST"},
        {"--manifest", "FILE"}, {"IMAGE MOUNTPOINT", "FILE... DIR"}};
    // An empty filter returns every subcommand. get_option_no_throw gives null where a command
    // lacks the option, so each placeholder lands only on commands that have it; options added
    // after this runs keep CLI11's default type names.
    for (CLI::App* command : app.get_subcommands({}))
        for (const auto& [option, valueName] : names)
            if (CLI::Option* found = command->get_option_no_throw(option))
                found->type_name(valueName);
}

// IMAGE...: the first image is the disk, any others further disks of the same machine.
constexpr const char* kImagesHelp =
    "Image file; with --volume, several: the disks of one machine (an LVM2 volume group may "
    "span them)";

// Takes the first word as the image and the rest as further disks, e.g. {"a.vdi", "b.vdi",
// "c.vdi"} gives image "a.vdi" and more {"b.vdi", "c.vdi"}.
void splitImages(std::vector<std::string>& images, std::string& image,
                 std::vector<std::string>& more) {
    // The vector is empty for every subcommand that was not used, so its options struct is left as
    // it was.
    if (images.empty()) return;
    image = images[0];
    more.assign(images.begin() + 1, images.end());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace prendle::cli;
    // The description and the footer are printed by --help; the footer's exit codes are the ones
    // main returns below.
    CLI::App app{
        "prendle-cli: read virtual disk and evidence images (VDI, VHD, VHDX, VMDK, qcow2, EWF, Parallels, "
        "UDIF, split and flat) and recover "
        "their files. The image is only ever read."};
    app.name("prendle-cli");
    // Printing the version ends parsing with a CLI::ParseError whose exit code is 0, which the
    // catch below passes through as 0.
    app.set_version_flag(
        "--version",
        std::string("prendle-cli ") + PRENDLE_VERSION +
            "\nLicence: GPL-3.0-or-later (GNU General Public License, version 3 or later).\n"
            "This is free software: you may change and share it; there is NO WARRANTY, to the "
            "extent permitted by law.");
    // Exactly one subcommand must be given: none, or a second one, fails parsing and exits with 2.
    app.require_subcommand(1);
    app.footer(
        "Run `prendle-cli COMMAND --help` for a command's options. Progress goes to stderr when "
        "it is a terminal; results go to stdout. Exit code 0 on success, 1 on bad input or a "
        "failed file, 2 on a usage error. See prendle-cli(1).\n\n"
        "Examples:\n"
        "  prendle-cli info disk.vdi\n"
        "  prendle-cli volumes disk.vdi\n"
        "  prendle-cli list disk.vdi --volume 0 | grep '\"deleted\":true'\n"
        "  prendle-cli recover disk.vdi --volume 0 --path /Users --out ~/rescued\n"
        "  prendle-cli carve disk.vdi --volume 1 --out ~/carved\n"
        "  prendle-cli volumes disk1.vdi disk2.vdi   (a volume group over both disks)");

    InfoOptions info;
    auto* infoCommand = app.add_subcommand("info", "Show the container's kind, size and blocks");
    infoCommand->footer(
        "Prints the container kind, virtual size, sector count and block values; with --json one "
        "object with `kind`, `virtual_bytes`, `sectors`, `block_bytes`, `blocks`, "
        "`allocated_blocks`, `details` and the differencing `chain`.\n\nExample: prendle-cli info "
        "--json disk.vhdx");
    // A positional option; required() makes a missing image a usage error rather than an empty
    // path.
    infoCommand->add_option("IMAGE", info.image, "Image file")->required();
    infoCommand->add_flag("--json", info.json, "Print one JSON object");

    VerifyOptions verify;
    auto* verifyCommand = app.add_subcommand(
        "verify", "Read the whole disk and compare its MD5 and SHA-1 with those the image stores");
    verifyCommand->footer(
        "Reads every chunk (a damaged one is listed with its sectors), computes the MD5 and SHA-1 "
        "of the disk and compares them with the hashes an EWF (E01) image stores. Exit code 0 "
        "when everything matches, 1 otherwise. Other kinds store no hash: their sums are "
        "printed.\n\nExample: prendle-cli verify evidence.E01");
    verifyCommand->add_option("IMAGE", verify.image, "Image file")->required();
    verifyCommand->add_flag("--json", verify.json, "Print one JSON object");

    CatOptions cat;
    auto* catCommand = app.add_subcommand(
        "cat", "Write every sector of the virtual disk, or of one volume, to stdout");
    catCommand->footer(
        "Unstored blocks read as zeros. Into a regular file, runs of zeros are left as "
        "holes. With --volume only that volume's bytes are written, from its first sector to "
        "its end.\n\nExamples:\n  prendle-cli cat disk.qcow2 > disk.raw\n"
        "  prendle-cli cat disk.vdi --volume 1 > volume1.raw");
    // Collected as words and split into cat.image and cat.moreImages only after parsing.
    std::vector<std::string> catImages;
    catCommand->add_option("IMAGE", catImages, kImagesHelp)->required();
    // The check after parsing treats a volume below zero as no --volume, and then allows only one
    // image.
    catCommand->add_option("--volume", cat.volume,
                           "Row of `prendle-cli volumes`; without it the whole disk");

    ExportOptions exportOptions;
    auto* exportCommand =
        app.add_subcommand("export", "Save the virtual disk as a flat image in a folder");
    exportCommand->footer(
        "Writes IMAGE.img into DIR (1IMAGE.img, 2IMAGE.img, ... when the name is taken) and prints "
        "its path; zero runs are left as holes.\n\nExample: prendle-cli export disk.vmdk --out "
        "/mnt/backup");
    exportCommand->add_option("IMAGE", exportOptions.image, "Image file")->required();
    exportCommand->add_option("--out", exportOptions.outFolder, "Destination folder")->required();

    VolumesOptions volumes;
    auto* volumesCommand = app.add_subcommand(
        "volumes", "List the volumes from the partition tables or a sector search");
    volumesCommand->footer(
        "Rows are numbered as --volume takes them. Without --gpt or --mbr the GPT is read when its "
        "header is found.\n\nExamples:\n  prendle-cli volumes disk.vdi --json\n  prendle-cli "
        "volumes disk.vdi --advanced --start 2048 --end 4194303");
    // volumes is not part of the several-images check below, so it reads several disks without
    // --volume.
    std::vector<std::string> volumesImages;
    volumesCommand
        ->add_option("IMAGE", volumesImages,
                     "Image file; several: the disks of one machine, whose rows follow each "
                     "other (an LVM2 volume group may span them)")
        ->required();
    auto* gpt = volumesCommand->add_flag("--gpt", volumes.gpt, "Read the GPT entry array");
    auto* mbr =
        volumesCommand->add_flag("--mbr", volumes.mbr, "Read the MBR and its extended chain");
    // Giving both --gpt and --mbr is a usage error.
    gpt->excludes(mbr);
    auto* advanced = volumesCommand->add_flag("--advanced", volumes.advanced,
                                              "Search the disk sector by sector for boot sectors");
    // needs() makes --start without --advanced a usage error; the same applies to --end and
    // --no-skip.
    volumesCommand->add_option("--start", volumes.start, "First sector of the search")
        ->needs(advanced);
    volumesCommand->add_option("--end", volumes.end, "Last sector of the search")->needs(advanced);
    volumesCommand->add_flag("--no-skip", volumes.noSkip, "Search inside the volumes found too")
        ->needs(advanced);
    volumesCommand->add_flag("--json", volumes.json, "Print a JSON array");

    // list and recover fill separate FsOptions structs of the same type, so the shared options
    // below are added in loops over both.
    FsOptions list;
    auto* listCommand = app.add_subcommand(
        "list", "List the files of a volume (JSON Lines, bodyfile, CSV or DFXML)");
    FsOptions recover;
    auto* recoverCommand =
        app.add_subcommand("recover", "Write the files of a volume below a folder");
    std::vector<std::string> listImages, recoverImages;
    // Each pair holds the command and a pointer to its own vector, so the binding writes into
    // listImages or recoverImages, never a copy.
    for (auto [command, images] :
         {std::pair{listCommand, &listImages}, {recoverCommand, &recoverImages}})
        command->add_option("IMAGE", *images, kImagesHelp)->required();
    for (auto [command, options] : {std::pair{listCommand, &list}, {recoverCommand, &recover}}) {
        command->add_option("--volume", options->volume,
                            "Row of `prendle-cli volumes`; without it the image is the volume");
        // IsMember rejects any other word at parse time, e.g. "--mode fast" exits with 2.
        command->add_option("--mode", options->mode, "standard, advanced or deep")
            ->check(CLI::IsMember({"standard", "advanced", "deep"}));
        // The help lists the file system names that fileSystemNames() returns at startup.
        command->add_option("--fs", options->fileSystem,
                            "Read the volume as this file system (" +
                                prendle::cli::fileSystemNames() + ") instead of the one found");
    }
    // These four only steer advanced mode; nothing here makes them need --mode advanced.
    for (auto [command, options] : {std::pair{listCommand, &list}, {recoverCommand, &recover}}) {
        command->add_option("--limit", options->limit,
                            "Advanced mode: how many candidates to look for (default 3)");
        command->add_option("--candidate", options->candidate,
                            "Advanced mode: the candidate to parse, from `prendle-cli candidates`");
        command->add_option("--cluster", options->cluster,
                            "Advanced mode: index of the sectors-per-cluster choice");
        command->add_option("--heap", options->heap,
                            "Advanced mode: index of the heap-offset choice (exFAT)");
    }
    // jsonl is the default format, so --json does not change the output on its own here.
    listCommand->add_flag("--json", list.json, "One JSON object per line (the default)");
    listCommand
        ->add_option("--format", list.format,
                     "jsonl (the default), bodyfile (for mactime), csv or dfxml")
        ->check(CLI::IsMember({"jsonl", "bodyfile", "csv", "dfxml"}));
    // CLI11 treats an empty returned string as success; any other string is the error text shown
    // before the usage error. "md5,sha1,sha256" is the description shown in the help.
    const auto hashCheck = CLI::Validator(
        [](std::string& value) -> std::string {
            auto parsed = prendle::analyst::parseHashChoice(value);
            return parsed ? std::string() : parsed.error().message;
        },
        "md5,sha1,sha256");
    // The same validator checks --hash for list and recover.
    for (auto [command, options] : {std::pair{listCommand, &list}, {recoverCommand, &recover}})
        command
            ->add_option("--hash", options->hashes,
                         "Digests of every file, computed as it is read: md5, sha1, sha256 or a "
                         "comma-separated list of them")
            ->check(hashCheck);
    listCommand->footer(
        "Each line: `path` (from the volume's root), `kind` (file or dir), `size`, `deleted`, "
        "`created`, `modified`, `accessed` (ISO 8601 UTC, null when not known) and `record`; "
        "for files of the recycle bin (NTFS, FAT32, exFAT) also `original_path`, the path with "
        "the names they had before (as recover --restore-names writes them), and "
        "`recycled_from`, their former path; with --hash `md5`, `sha1`, `sha256`. Live, deleted "
        "and orphaned entries are listed. --format bodyfile writes The Sleuth Kit's body file "
        "(as fls -m, for mactime, plaso, Timesketch; deleted names end in \" (deleted)\"), csv a "
        "table with a header row, dfxml a DFXML report with the volume, the entries' facts, byte "
        "runs and hashes.\n\nExamples:\n  prendle-cli list disk.vdi --volume 0\n"
        "  prendle-cli list disk.vdi --volume 0 --mode advanced --candidate 1\n"
        "  prendle-cli list disk.vdi --volume 1 --format bodyfile --hash md5 > disk.body");
    // Required, so recover cannot run without a destination.
    recoverCommand->add_option("--out", recover.outFolder, "Destination folder")->required();
    recoverCommand->add_option("--path", recover.path, "Folder of the volume to recover, as /a/b");
    auto* manifest = recoverCommand->add_option(
        "--manifest", recover.manifest,
        "Write a manifest of what was saved and what failed (JSON Lines), with the hashes of the "
        "saved files when --hash is given");
    // This must come after the --hash loop, because get_option throws for an option that does not
    // exist yet. It makes --hash on recover a usage error without --manifest; list has no such
    // rule.
    recoverCommand->get_option("--hash")->needs(manifest);
    recoverCommand->add_flag("--restore-names", recover.restoreNames,
                             "Write files from the recycle bin under the names they had before "
                             "(NTFS, FAT32, exFAT)");
    recoverCommand->footer(
        "DIR must exist. Nothing is written outside DIR and no file there is replaced: names "
        "from the disk are made safe and unique. Times are restored. A file that could not be "
        "read whole is kept as NAME.partial and listed in `Prendle failures.txt`; the exit code "
        "is then 1. A deleted file whose data is gone or taken by other files is listed there "
        "too and counted on the summary line, but leaves the exit code 0. --manifest FILE "
        "writes one JSON line per file: `path`, `saved_as`, `status` (saved, failed, lost), "
        "`message`, `source_path`, `record`, `file_number`, `deleted`, `size`, `created`, "
        "`modified`, `accessed`, `changed` and with --hash the saved bytes' digests.\n\n"
        "Examples:\n  prendle-cli recover disk.vdi --volume 0 --path /home --out ~/rescued\n"
        "  prendle-cli recover disk.vdi --volume 0 --out ~/rescued --manifest ~/rescued.jsonl "
        "--hash sha256");

    FsOptions candidates;
    // candidates has no --mode option, so advanced mode is set here before parsing and nothing
    // overrides it.
    candidates.mode = "advanced";
    auto* candidatesCommand = app.add_subcommand(
        "candidates", "Search a volume for its file system's structures (advanced mode), as JSON");
    candidatesCommand->footer(
        "Prints one JSON object: `candidates`, `cluster_choices`, `heap_offsets` (exFAT), "
        "`message`, `stopped`, `bytes_scanned`, `seconds`, `mib_per_second`. Pass the chosen "
        "indices to list or recover with --mode advanced.\n\nExample: prendle-cli candidates "
        "disk.vdi --volume 0 --limit 5");
    // A single image: candidates takes no further disks.
    candidatesCommand->add_option("IMAGE", candidates.image, "Image file")->required();
    candidatesCommand->add_option(
        "--volume", candidates.volume,
        "Row of `prendle-cli volumes`; without it the image is the volume");
    candidatesCommand->add_option("--fs", candidates.fileSystem,
                                  "Read the volume as this file system instead of the one found");
    candidatesCommand->add_option("--limit", candidates.limit,
                                  "How many candidates to look for (default 3)");

    CarveOptions carve;
    auto* carveCommand =
        app.add_subcommand("carve", "Find files by their signatures and write every hit");
    carveCommand->footer(
        "With --volume and a file system prendle-cli reads, only its free space is carved "
        "(the clusters no live file or structure holds); --all carves every sector, as does a "
        "volume without a readable file system or the whole image. Every hit is saved into DIR "
        "(created when missing) as OFFSET.EXTENSION; a summary line (or with --json "
        "one object per hit) goes to stdout.\n\nExample: prendle-cli carve disk.vdi --volume 1 "
        "--out ~/carved --json");
    std::vector<std::string> carveImages;
    // carve takes several images, but the check after parsing allows that only with --volume.
    carveCommand->add_option("IMAGE", carveImages, kImagesHelp)->required();
    carveCommand->add_option("--volume", carve.volume,
                             "Row of `prendle-cli volumes` (its free space); without it the "
                             "whole image");
    carveCommand->add_option("--signatures", carve.signatures,
                             "Signature file (default: FileSetting.txt beside the program or in "
                             "/usr/share/prendle)");
    carveCommand->add_option("--out", carve.outFolder, "Destination folder")->required();
    carveCommand->add_flag("--json", carve.json,
                           "One JSON object per hit: offset, length, type, category, file, sha256");
    carveCommand->add_flag("--all", carve.all,
                           "Carve every sector of the volume, also those its live files own");
    carveCommand->add_flag("--damaged", carve.keepDamaged,
                           "Also write hits whose structure breaks, named OFFSET.damaged.EXT");
    carveCommand->add_option("--report", carve.report,
                             "DFXML report of the hits (default: DIR/report.dfxml)");

    MountCommandOptions mountOptions;
    auto* mountCommand = app.add_subcommand(
        "mount", "Show a disk's volumes read-only as folders, deleted files beside the live ones");
    mountCommand->footer(
        "Serves until Ctrl-C or `fusermount3 -u MOUNTPOINT` (FUSE 3). Without --volume one "
        "folder per row of `prendle-cli volumes`, named by row and file system (\"0 ntfs\"); "
        "with it the volume's own tree at MOUNTPOINT. Deleted entries keep their names with "
        "\" (deleted)\" after them (and a number where that name is taken, \"a.txt (deleted) "
        "(2)\"); ORPHAN_ENTRY and the like are folders; sizes and times are those list gives. "
        "Reads come straight from the image; an unreadable part of a file answers EIO and is "
        "told on stderr. The extended attribute user.prendle.record gives an entry's record "
        "as list and the recover manifest name it.\n\nExamples:\n"
        "  prendle-cli mount disk.vdi /mnt/disk\n"
        "  prendle-cli mount disk.vdi /mnt/c --volume 1 &  grep -r secret /mnt/c");
    // IMAGE... MOUNTPOINT: the last word is the folder, those before it the disks.
    std::vector<std::string> mountImages;
    // expected(2, -1) asks for at least two words with no upper bound: one or more images, then
    // the mount point.
    mountCommand
        ->add_option("IMAGE MOUNTPOINT", mountImages,
                     "Image file (several: the disks of one machine), then an empty folder")
        ->required()
        ->expected(2, -1);
    // mount reuses an FsOptions struct inside MountCommandOptions for volume, mode and file
    // system.
    mountCommand->add_option("--volume", mountOptions.fs.volume,
                             "Row of `prendle-cli volumes`; without it every volume");
    // deep and standard are the only modes mount accepts; advanced is rejected at parse time.
    mountCommand->add_option("--mode", mountOptions.fs.mode, "standard or deep (with --volume)")
        ->check(CLI::IsMember({"standard", "deep"}));
    mountCommand->add_option("--fs", mountOptions.fs.fileSystem,
                             "Read the volume as this file system instead of the one found");
    mountCommand->add_flag("--allow-other", mountOptions.allowOther,
                           "Let other users look inside (needs user_allow_other in "
                           "/etc/fuse.conf unless root mounts)");
    mountCommand->add_flag("--single-thread", mountOptions.singleThread,
                           "Serve one request at a time");
    mountCommand->add_flag("--debug", mountOptions.debug, "FUSE's own trace on stderr");

    // Runs after the last option is added, so every option above gets its placeholder.
    nameOptionValues(app);
    try {
        // Any parse failure, including help and --version, ends in the catch below.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and --version end here with 0; a usage error is 2, as the help says.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // Splitting runs for every command, used or not; unused ones have empty vectors and are left
    // unchanged.
    splitImages(catImages, cat.image, cat.moreImages);
    splitImages(volumesImages, volumes.image, volumes.moreImages);
    splitImages(listImages, list.image, list.moreImages);
    splitImages(recoverImages, recover.image, recover.moreImages);
    splitImages(carveImages, carve.image, carve.moreImages);
    // The guard keeps pop_back off an empty vector when mount was not the command; when it was,
    // expected(2, -1) has already ensured two words. For "a.vdi b.vdi /mnt/x", /mnt/x becomes the
    // mount point and a.vdi and b.vdi the disks.
    if (mountImages.size() >= 2) {
        mountOptions.mountPoint = mountImages.back();
        mountImages.pop_back();
    }
    splitImages(mountImages, mountOptions.fs.image, mountOptions.fs.moreImages);
    // Only cat, list, recover and carve are checked. For example, "cat a.vdi b.vdi" without
    // --volume prints the message and exits with 2 before anything is read.
    for (auto [more, volume] : {std::pair{&cat.moreImages, cat.volume}, {&list.moreImages, list.volume},
                                {&recover.moreImages, recover.volume}, {&carve.moreImages, carve.volume}})
        if (!more->empty() && volume < 0) {
            std::cerr << "prendle-cli: several images are read together only with --volume\n";
            return 2;
        }
    // An App tests true when its subcommand was parsed. carve is dispatched first because it
    // builds its own command line here.
    if (*carveCommand) {
        for (int i = 0; i < argc; ++i) carve.commandLine += (i > 0 ? " " : "") + std::string(argv[i]);
        return runCarve(carve);
    }
    // candidates runs without a command line.
    if (*candidatesCommand) return runCandidates(candidates);
    std::string commandLine;
    // Joins argv with single spaces and no quoting, e.g. {"prendle-cli", "list", "disk.vdi"} gives
    // "prendle-cli list disk.vdi".
    for (int i = 0; i < argc; ++i) commandLine += (i > 0 ? " " : "") + std::string(argv[i]);
    // list and recover both receive the joined command line; the other commands never see it.
    list.commandLine = recover.commandLine = commandLine;
    if (*listCommand) return runList(list);
    if (*mountCommand) {
#ifdef PRENDLE_HAVE_FUSE
        return runMount(mountOptions);
#else
        // Without FUSE, mount still parses, but it exits with 1 after this message.
        std::cerr << "prendle-cli: this build has no FUSE support (libfuse3 was missing)\n";
        return 1;
#endif
    }
    if (*recoverCommand) return runRecover(recover);
    if (*volumesCommand) return runVolumes(volumes);
    if (*infoCommand) return runInfo(info);
    if (*catCommand) return runCat(cat);
    if (*verifyCommand) return runVerify(verify);
    if (*exportCommand) return runExport(exportOptions);
    // Returned only when none of the checks above matched the parsed subcommand.
    return 2;
}
