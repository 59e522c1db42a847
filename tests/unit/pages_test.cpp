// The wizard's pages, headless: from the image to the recovery mode, with their texts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "disk/session.h"
#include "fs/file_systems.h"
#include "pages/drive_parsing_modes.h"
#include "pages/parce_mode_ntfs_dlg.h"
#include "pages/populate_drive_dlg.h"
#include "pages/vhd_input_dialog.h"
#include "raw/raw_recovery_dialog.h"
#include "support/image_builder.h"
#include "support/scripted_platform.h"

namespace prendle::pages {
namespace {

using test::Bytes;

// A flat disk with an MBR: FAT32 at 2048 (4 MiB) and an unknown type at 10240 (2 MiB).
Bytes twoVolumeDisk() {
    // 16384 sectors of 512 bytes make an 8 MiB disk; 0x0C is the MBR type for FAT32 with LBA, 0x99
    // a type the volume list shows as Unknown.
    Bytes disk(16384 * 512, 0);
    auto entry = [&](int index, uint8_t type, uint32_t first, uint32_t count) {
        // MBR partition entries are 16 bytes each from offset 446, with the type at +4, the first
        // sector at +8 and the sector count at +12.
        size_t at = 446 + 16 * index;
        disk[at + 4] = type;
        test::putLe32(disk, at + 8, first);
        test::putLe32(disk, at + 12, count);
    };
    entry(0, 0x0C, 2048, 8192);
    entry(1, 0x99, 10240, 4096);
    return disk;
}

class Wizard : public testing::Test {
protected:
    // Destroys the page chain while the scripted platform it was built on still exists.
    void TearDown() override { first.reset(); }

    // Replacing first drops any earlier chain, so each call begins at a fresh image page while
    // platform keeps its queued files and recorded messages.
    VhdInputDialog& start() {
        first = std::make_unique<VhdInputDialog>(platform);
        first->initialise();
        return *first;
    }
    // Image page → drive parsing modes on a disk image file.
    DriveParsingModes& toModes(const std::string& path, bool fixed) {
        VhdInputDialog& image = start();
        // Browse takes the next path queued on the scripted platform, so the path must be queued
        // before the command.
        platform.files.push_back(path);
        if (fixed) image.command(VhdInputDialog::kFixedDisk);
        image.command(VhdInputDialog::kBrowse);
        image.command(VhdInputDialog::kNext);
        // Each page opens the next as its child; a page of another type gives null here and fails
        // the expectation.
        auto* modes = dynamic_cast<DriveParsingModes*>(image.child());
        EXPECT_NE(modes, nullptr);
        return *modes;
    }
    // ... → volume list.
    PopulateDriveDlg& toVolumeList(const std::string& path, bool fixed) {
        DriveParsingModes& modes = toModes(path, fixed);
        modes.command(DriveParsingModes::kNext);
        return *dynamic_cast<PopulateDriveDlg*>(modes.child());
    }

    test::ScriptedPlatform platform;
    std::unique_ptr<VhdInputDialog> first;
};

TEST_F(Wizard, AVdiShowsItsHeaderAndItsSizesBecomeTheOverrides) {
    // 1 MiB blocks, four of them with the second not stored, so the header describes a 4 MiB disk.
    auto built = test::buildVdi(1 << 20, {true, false, true, true});
    test::TempFile file(built.file, ".VDI");
    VhdInputDialog& image = start();
    EXPECT_FALSE(image.control(VhdInputDialog::kNext).enabled);
    EXPECT_FALSE(image.control(VhdInputDialog::kSizeEdit).visible);
    platform.files.push_back(file.path());
    image.command(VhdInputDialog::kBrowse);
    // The filter Browse offered, in the platform's "name|pattern||" form.
    EXPECT_EQ(platform.lastFilter, "vdi|*.vdi||");
    EXPECT_EQ(image.imageType, kVdiImage);
    EXPECT_EQ(image.control(VhdInputDialog::kVersionValue).text, "65537");
    EXPECT_EQ(image.control(VhdInputDialog::kSizeEdit).text, "4");
    EXPECT_EQ(image.control(VhdInputDialog::kBlockSizeEdit).text, "1048576");
    EXPECT_EQ(image.control(VhdInputDialog::kBlockCountEdit).text, "4");
    EXPECT_TRUE(image.control(VhdInputDialog::kSizeEdit).visible);
    EXPECT_EQ(image.session().reader, nullptr);  // the page only looked

    // Edited fields win over the header: 5 MiB of disk and 2 MiB blocks, while the untouched block
    // count stays 4.
    image.setText(VhdInputDialog::kBlockSizeEdit, "2097152");
    image.setText(VhdInputDialog::kSizeEdit, "5");
    image.command(VhdInputDialog::kNext);
    ASSERT_NE(image.child(), nullptr);
    EXPECT_EQ(image.child()->templateId(), DriveParsingModes::kTemplate);
    EXPECT_EQ(image.session().overrides.diskBytes, 5u * 1048576);
    EXPECT_EQ(image.session().overrides.blockBytes, 2097152u);
    EXPECT_EQ(image.session().overrides.blockCount, 4u);
    EXPECT_FALSE(image.visible());
}

TEST_F(Wizard, EmptySizeFieldsAreRefusedWithTheirOwnMessage) {
    auto built = test::buildVdi(1 << 20, {true});
    test::TempFile file(built.file, ".vdi");
    struct Case {
        int field;
        const char* text;
    };
    const Case cases[] = {{VhdInputDialog::kSizeEdit, "Hard disk Size cannot be left blank."},
                          {VhdInputDialog::kBlockSizeEdit, "Block Size cannot be left blank."},
                          {VhdInputDialog::kBlockCountEdit,
                           "Total number of Block count value cannot be left blank."}};
    // platform.messages grows across iterations, so each case reads the newest message.
    for (const auto& c : cases) {
        VhdInputDialog& image = start();
        platform.files.push_back(file.path());
        image.command(VhdInputDialog::kBrowse);
        image.setText(c.field, "");
        image.command(VhdInputDialog::kNext);
        EXPECT_EQ(image.child(), nullptr) << c.text;
        ASSERT_FALSE(platform.messages.empty());
        EXPECT_EQ(platform.messages.back().text, c.text);
        EXPECT_FALSE(platform.messages.back().caption.has_value());  // the application's name
    }
}

TEST_F(Wizard, AFileWithoutTheVdiExtensionIsNamedButStillAccepted) {
    auto built = test::buildVdi(1 << 20, {true});
    test::TempFile file(built.file, ".img");
    VhdInputDialog& image = start();
    platform.files.push_back(file.path());
    image.command(VhdInputDialog::kBrowse);
    // The suffix only draws a message; the file is still loaded and Next is enabled.
    EXPECT_EQ(platform.texts().front(), "not a vdi file");
    EXPECT_EQ(platform.messages.front().caption, std::string("Prendle v22.0"));
    EXPECT_TRUE(image.control(VhdInputDialog::kNext).enabled);
}

TEST_F(Wizard, AnImageNamedAtStartUpIsChosenByItsContents) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* suffix;
        int imageType;
        bool dynamicChecked;
        const char* sizeText;
    };
    const Case cases[] = {
        {"vdi", test::buildVdi(1 << 20, {true, false, true, true}).file, ".vdi", kVdiImage, true,
         "4"},
        {"dynamic vhd", test::buildDynamicVhd(1 << 21, {true, true}).file, ".vhd", kVhdImage, false,
         "4"},
        {"flat", Bytes(3 * 1048576, 0), ".img", kFlatImage, false, "3"},
    };
    // The type follows the contents: only the VDI ticks the dynamic box, the flat 3 MiB file shows
    // "3", and the VHD of two 2 MiB blocks shows "4".
    for (const Case& c : cases) {
        test::TempFile file(c.bytes, c.suffix);
        VhdInputDialog& image = start();
        image.openPath(file.path());
        EXPECT_EQ(image.imageType, c.imageType) << c.name;
        EXPECT_EQ(image.path, file.path()) << c.name;
        EXPECT_EQ(image.control(VhdInputDialog::kPathEdit).text, file.path()) << c.name;
        EXPECT_EQ(image.control(VhdInputDialog::kDynamicDisk).checked, c.dynamicChecked) << c.name;
        EXPECT_EQ(image.control(VhdInputDialog::kSizeEdit).text, c.sizeText) << c.name;
        EXPECT_TRUE(image.control(VhdInputDialog::kSizeEdit).visible) << c.name;
        EXPECT_TRUE(image.control(VhdInputDialog::kNext).enabled) << c.name;
        EXPECT_TRUE(platform.messages.empty()) << c.name;
    }
    // A missing file is said as the fixed-disk browse says it, and nothing else happens.
    VhdInputDialog& image = start();
    image.openPath("/nonexistent/disk.vdi");
    ASSERT_FALSE(platform.messages.empty());
    EXPECT_EQ(platform.messages.back().text, "invalid handle ...");
}

TEST_F(Wizard, TheImagePagesOtherCommands) {
    VhdInputDialog& image = start();
    platform.files.push_back("/images/other.bin");
    // kBrowsePathOnly sets path from the queued file without opening it.
    image.command(VhdInputDialog::kBrowsePathOnly);
    EXPECT_EQ(image.path, "/images/other.bin");
    image.command(VhdInputDialog::kFixedDisk);
    EXPECT_TRUE(image.control(VhdInputDialog::kPathEdit).enabled);
    // kFixedDisk enabled the path field; command 1273 disables it and Browse.
    image.command(1273);
    EXPECT_FALSE(image.control(VhdInputDialog::kPathEdit).enabled);
    EXPECT_FALSE(image.control(VhdInputDialog::kBrowse).enabled);
    // Key codes 13 and 27 are Enter and Escape; neither ends the application, while the default
    // button below exits with 0.
    image.keyPressed(13);
    image.keyPressed(27);
    EXPECT_FALSE(platform.exitCode.has_value());
    image.command(ui::Page::kDefaultButton);
    EXPECT_EQ(platform.exitCode, 0);
    EXPECT_TRUE(platform.messages.empty());
}

TEST_F(Wizard, TheStandardSearchListsVolumesAndTheEndIsComputedFromTheSize) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    PopulateDriveDlg& list = toVolumeList(disk.path(), /*fixed=*/true);
    const auto& rows = list.control(PopulateDriveDlg::kList).rows;
    ASSERT_EQ(rows.size(), 2u);
    // Columns are index, file system, size and start sector.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "FAT32", "4   MB", "2048"}));
    EXPECT_EQ(rows[1][1], "Unknown");
    EXPECT_EQ(list.control(PopulateDriveDlg::kStatus).text,
              "Select volume and click next button...");
    list.listSelectionChanged(PopulateDriveDlg::kList, 0);
    // The end is start plus size in sectors minus one: 4 MiB is 8192 sectors, so 2048 + 8192 - 1 =
    // 10239.
    EXPECT_EQ(list.control(PopulateDriveDlg::kEndEdit).text, std::to_string(2048 + 4 * 2048 - 1));
    EXPECT_EQ(list.control(PopulateDriveDlg::kSelectedValue).text, "0");
    EXPECT_EQ(list.control(PopulateDriveDlg::kTreatAs).selection, 2);  // "FAT32"
    // A spin step of -1 raises the start by one sector.
    list.spin(PopulateDriveDlg::kStartSpin, -1);
    EXPECT_EQ(list.control(PopulateDriveDlg::kStartEdit).text, "2049");
}

// A disk of tests/fixtures/lvm/, unpacked.
Bytes lvmFixture(const std::string& name) {
    Bytes out;
    const std::string path = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/lvm/" + name;
    // The fixture is unpacked by running xz and reading its output through a pipe in 64 KiB
    // pieces; if the pipe cannot be opened the result is empty.
    if (FILE* pipe = popen(("xz -dc '" + path + "'").c_str(), "r")) {
        uint8_t buffer[65536];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.insert(out.end(), buffer, buffer + got);
        pclose(pipe);
    }
    return out;
}

TEST_F(Wizard, LogicalVolumesAreRowsNamedInTheirTooltipsAndReadFromTheirOwnStart) {
    // lvm-thin: the GPT partition holding the PV, the pool (not read), "thin" and "snap".
    test::TempFile disk(lvmFixture("lvm-thin.raw.xz"), ".raw");
    DriveParsingModes& modes = toModes(disk.path(), true);
    // A protective MBR with a GPT header behind it checks the box by itself.
    EXPECT_TRUE(modes.control(DriveParsingModes::kGptFormat).checked);
    modes.command(DriveParsingModes::kNext);
    PopulateDriveDlg& list = *dynamic_cast<PopulateDriveDlg*>(modes.child());
    const auto& rows = list.control(PopulateDriveDlg::kList).rows;
    const auto& tips = list.control(PopulateDriveDlg::kList).rowTooltips;
    // Four rows: the GPT partition with an empty tooltip, the pool, "thin" and "snap", each LV
    // tooltip naming its group, its extents and what backs them.
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(tips.size(), 4u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2", "extX", "24   MB", "0"}));
    EXPECT_EQ(tips[2], "thinvg/thin\nextents 0-23: thin device 1 of pool pool");
    // The pool row has no file system name, and its tooltip ends with why it cannot be read.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "", "28   MB", "0"}));
    EXPECT_EQ(tips[1], "thinvg/pool\nextents 0-27: thin-pool\nnot readable: thin-pool");
    EXPECT_EQ(tips[0], "");

    // A row that cannot be read says why.
    list.listSelectionChanged(PopulateDriveDlg::kList, 1);
    list.command(PopulateDriveDlg::kNext);
    EXPECT_EQ(platform.texts().back(), "thinvg/pool: not readable: thin-pool");
    // A row that cannot be read opens no next page.
    EXPECT_EQ(list.child(), nullptr);

    // Custom sectors of an LV count from the LV's own start, not the disk's.
    list.listSelectionChanged(PopulateDriveDlg::kList, 2);
    list.command(PopulateDriveDlg::kCustomBox);
    // Start 2 and end 24*2048 - 1 count sectors from the LV's own first sector; a file system
    // choice of -1 still leads on to the mode page.
    list.control(PopulateDriveDlg::kStartEdit).text = "2";
    list.control(PopulateDriveDlg::kEndEdit).text = std::to_string(24 * 2048 - 1);
    list.control(PopulateDriveDlg::kTreatAs).selection = -1;
    list.command(PopulateDriveDlg::kNext);
    auto* mode = dynamic_cast<ParceModeNtfsDlg*>(list.child());
    ASSERT_NE(mode, nullptr);
    ASSERT_TRUE(mode->volume.source);
    // The ext superblock lies 1024 bytes into the LV: 0 bytes into this volume.
    std::vector<uint8_t> head(512);
    // The ext superblock starts 1024 bytes, two sectors, into the LV, which is where this volume
    // begins, and its magic 0xEF53 sits little-endian at 0x38.
    ASSERT_TRUE(mode->volume.source->readAt(0x38, std::span(head).first(2)).ok());
    EXPECT_EQ(head[0], 0x53);
    EXPECT_EQ(head[1], 0xEF);
    // Both ends count: 24*2048 - 1 - 2 + 1 sectors of 512 bytes.
    EXPECT_EQ(mode->volume.source->size(), (24 * 2048 - 2) * 512u);
}

TEST_F(Wizard, NextFromTheVolumeListFollowsTheChoices) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    PopulateDriveDlg& list = toVolumeList(disk.path(), true);

    list.command(PopulateDriveDlg::kNext);
    EXPECT_EQ(platform.texts().back(), "please select a valid volume.");

    list.listSelectionChanged(PopulateDriveDlg::kList, 1);
    list.command(PopulateDriveDlg::kNext);
    EXPECT_EQ(platform.texts().back(), "can not parse unknown volume");

    // Custom settings: treat the unknown volume as FAT32.
    list.command(PopulateDriveDlg::kCustomBox);
    list.control(PopulateDriveDlg::kTreatAs).selection = 2;
    list.command(PopulateDriveDlg::kNext);
    auto* mode = dynamic_cast<ParceModeNtfsDlg*>(list.child());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->volume.fsName, "fat32");
    // The volume keeps the unknown partition's start of 10240 and its 2 MiB size.
    EXPECT_EQ(mode->volume.startSector, 10240u);
    EXPECT_EQ(mode->volume.sizeText, "2");

    // XFS, after RAW in the list: read in the Standard mode only.
    mode->command(ParceModeNtfsDlg::kBack);
    // Selections index the list of file system choices; for 7, XFS, the Advanced and Deep modes
    // are hidden.
    list.control(PopulateDriveDlg::kTreatAs).selection = 7;
    list.command(PopulateDriveDlg::kNext);
    mode = dynamic_cast<ParceModeNtfsDlg*>(list.child());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->volume.fsName, "XFS");
    EXPECT_EQ(mode->volume.kind, FileSystemKind::Xfs);
    EXPECT_FALSE(mode->control(ParceModeNtfsDlg::kAdvanced).visible);
    EXPECT_FALSE(mode->control(ParceModeNtfsDlg::kDeep).visible);

    // Back from the mode page closes it, leaving the list without a child.
    mode->command(ParceModeNtfsDlg::kBack);
    EXPECT_EQ(list.child(), nullptr);
    list.control(PopulateDriveDlg::kTreatAs).selection = 6;  // "RAW"
    list.command(PopulateDriveDlg::kNext);
    auto* raw = dynamic_cast<raw::RawRecoveryDialog*>(list.child());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->volume.startSector, 10240u);
}

TEST_F(Wizard, ACustomVolumeAndTheFilter) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    PopulateDriveDlg& list = toVolumeList(disk.path(), true);
    list.command(PopulateDriveDlg::kAddCustom);
    EXPECT_EQ(list.control(PopulateDriveDlg::kList).rows.back()[1], "CUSTOM ");
    EXPECT_TRUE(list.control(PopulateDriveDlg::kCustomBox).checked);
    // With the box unticked, the custom row's own record goes on, named "CUSTOM ".
    list.command(PopulateDriveDlg::kCustomBox);  // untick: the row's own record goes on
    list.command(PopulateDriveDlg::kNext);
    auto* mode = dynamic_cast<ParceModeNtfsDlg*>(list.child());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->volume.fsName, "CUSTOM ");
    mode->command(ParceModeNtfsDlg::kBack);
    list.command(PopulateDriveDlg::kFilter);
    // The filter leaves no rows in this list.
    EXPECT_TRUE(list.control(PopulateDriveDlg::kList).rows.empty());
}

TEST_F(Wizard, TheRecoveryModesOfferedFollowTheFileSystemTable) {
    // A file system registered here, as a new parser's table line would add it.
    fs::FileSystemType probe;
    probe.name = "probe";
    probe.volumeKinds = {FileSystemKind::Raw};
    probe.modes = {fs::ParseMode::Standard, fs::ParseMode::Advanced};
    probe.offersFormattedChoice = true;
    // Registered before any page is built, so the RAW row below offers the probe's Standard and
    // Advanced modes and its formatted box; unregistered at the end so later tests see the table
    // as it was.
    fs::registerFileSystem(probe);
    struct Case {
        const char* fsName;
        bool standard, advanced, deep, formattedBox;
    };
    const Case cases[] = {{"NTFS", true, true, true, false},
                          {"RAW", true, true, false, true},
                          {"Linux filesystem", true, false, false, false}};
    Session session;
    for (const auto& c : cases) {
        ParceModeNtfsDlg page(platform, -1);
        page.setSession(session);
        page.volume.fsName = c.fsName;
        page.volume.kind = fileSystemKindFromName(c.fsName);
        page.initialise();
        EXPECT_EQ(page.control(ParceModeNtfsDlg::kStandard).visible, c.standard) << c.fsName;
        EXPECT_EQ(page.control(ParceModeNtfsDlg::kAdvanced).visible, c.advanced) << c.fsName;
        EXPECT_EQ(page.control(ParceModeNtfsDlg::kDeep).visible, c.deep) << c.fsName;
        // Advanced is chosen first, since the formatted box is shown only in that mode when the
        // kind's table offers it.
        page.command(ParceModeNtfsDlg::kAdvanced);
        EXPECT_EQ(page.control(ParceModeNtfsDlg::kFormatted).visible, c.formattedBox) << c.fsName;
        // kFormatted sets driveFormatted even where its box stays hidden, and choosing Standard
        // clears it again.
        page.command(ParceModeNtfsDlg::kFormatted);
        EXPECT_TRUE(session.driveFormatted);
        page.command(ParceModeNtfsDlg::kStandard);
        EXPECT_FALSE(session.driveFormatted);
        EXPECT_EQ(page.recoveryMode, fs::ParseMode::Standard);
    }
    fs::unregisterFileSystem("probe");
}

TEST_F(Wizard, BackKeepsTheEarlierChoicesAndExitAsksFirst) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    PopulateDriveDlg& list = toVolumeList(disk.path(), true);
    auto* modes = dynamic_cast<DriveParsingModes*>(list.parent());
    ASSERT_NE(modes, nullptr);
    modes->command(DriveParsingModes::kGptFormat);
    list.command(PopulateDriveDlg::kBack);
    EXPECT_EQ(modes->child(), nullptr);
    EXPECT_TRUE(modes->visible());
    // Back hides nothing chosen earlier: the modes page shows again with its GPT box still ticked.
    EXPECT_TRUE(modes->control(DriveParsingModes::kGptFormat).checked);

    // ui::Page::links is shared by every page, so it is reset to empty at the end.
    ui::Page::links.homePage = "https://prendle.example/";
    // Answers are taken in order by the confirmation boxes: No keeps the application open, Yes
    // exits with 0 and opens the home page link.
    platform.answers.push_back(ui::Answer::No);
    modes->command(ui::Page::kCancel);
    EXPECT_FALSE(platform.exitCode.has_value());
    EXPECT_EQ(platform.messages.back().text, "Do you want to Close Application ?");
    platform.answers.push_back(ui::Answer::Yes);
    modes->command(ui::Page::kCancel);
    EXPECT_EQ(platform.exitCode, 0);
    EXPECT_EQ(platform.links.back(), "https://prendle.example/");
    ui::Page::links = {};
}

TEST_F(Wizard, TheExportRunsOnItsWorkerAndEndsWithTheSavedText) {
    auto built = test::buildVdi(1 << 20, {true, false, true});
    test::TempFile file(built.file, ".vdi");
    test::TempFolder out;
    VhdInputDialog& image = start();
    platform.files.push_back(file.path());
    image.command(VhdInputDialog::kBrowse);
    image.command(VhdInputDialog::kNext);
    auto& modes = *dynamic_cast<DriveParsingModes*>(image.child());
    // Save Image stays disabled until kSaveDiskImage is chosen.
    EXPECT_FALSE(modes.control(DriveParsingModes::kSaveImage).enabled);
    modes.command(DriveParsingModes::kSaveDiskImage);
    EXPECT_TRUE(modes.control(DriveParsingModes::kSaveImage).enabled);
    // The folder dialog takes this queued path as the destination.
    platform.folders.push_back(out.path());
    modes.command(DriveParsingModes::kSaveImage);
    // The export runs on its worker thread; join waits so the file and texts checked below are
    // final.
    modes.exportWorker().join();
    EXPECT_EQ(platform.lastFolderTitle, "Please choose a folder.");
    EXPECT_EQ(platform.texts().front(),
              "Make sure you have sufficient disk space at saving location of Image File");
    // The saved file is the disk the VDI describes, byte for byte, the block not stored in the VDI
    // included.
    EXPECT_EQ(test::readWholeFile(modes.exportDestination), built.disk);
    EXPECT_EQ(modes.control(DriveParsingModes::kStatus).text,
              "Image Saved,Choose any one of the mode and click next.");
    EXPECT_TRUE(modes.control(DriveParsingModes::kNext).enabled);
    EXPECT_FALSE(modes.control(DriveParsingModes::kProgress).visible);

    // A Stop confirmed after the export ended is dropped; the next export runs whole.
    platform.answers.push_back(ui::Answer::Yes);
    modes.command(DriveParsingModes::kStop);
    // The confirmed Stop finds no export running, so no stop stays pending for the next one.
    EXPECT_FALSE(modes.exportWorker().stopRequested);
    EXPECT_EQ(platform.messages.back().icon, ui::Icon::Question);
    platform.folders.push_back(out.path());
    modes.command(DriveParsingModes::kSaveImage);
    modes.exportWorker().join();
    EXPECT_EQ(test::readWholeFile(modes.exportDestination), built.disk);
    EXPECT_EQ(modes.control(DriveParsingModes::kStatus).text,
              "Image Saved,Choose any one of the mode and click next.");
}

TEST_F(Wizard, AnExportRefusedBeforeItStartsShowsWhyAndGivesTheControlsBack) {
    auto built = test::buildVdi(1 << 20, {true});
    test::TempFile file(built.file, ".vdi");
    test::TempFolder out;
    DriveParsingModes& modes = toModes(file.path(), false);
    modes.command(DriveParsingModes::kSaveDiskImage);
    // A folder that does not exist makes creating the file fail before any copy.
    platform.folders.push_back(out.path() + "/missing");
    modes.command(DriveParsingModes::kSaveImage);
    modes.exportWorker().join();
    EXPECT_EQ(platform.texts().back(), "File cannot be Created");
    for (int id : {DriveParsingModes::kNext, DriveParsingModes::kBack,
                   DriveParsingModes::kSaveImage, DriveParsingModes::kSaveDiskImage})
        EXPECT_TRUE(modes.control(id).enabled) << id;
    EXPECT_FALSE(modes.control(DriveParsingModes::kProgress).visible);
    EXPECT_FALSE(modes.control(DriveParsingModes::kStop).visible);
}

// The size field shows whole MiB; leaving it as shown must not cut the disk's last
// partial MiB from the export.
TEST_F(Wizard, AnUnchangedSizeFieldExportsTheWholeDisk) {
    // 2049 blocks of 512 bytes with only the first and last stored: 1 MiB plus one sector, shown
    // as "1".
    std::vector<bool> stored(2049, false);
    stored.front() = stored.back() = true;
    auto built = test::buildVdi(512, stored);  // 1 MiB and one sector
    test::TempFile file(built.file, ".vdi");
    test::TempFolder out;
    VhdInputDialog& image = start();
    platform.files.push_back(file.path());
    image.command(VhdInputDialog::kBrowse);
    EXPECT_EQ(image.control(VhdInputDialog::kSizeEdit).text, "1");
    image.command(VhdInputDialog::kNext);
    auto& modes = *dynamic_cast<DriveParsingModes*>(image.child());
    modes.command(DriveParsingModes::kSaveDiskImage);
    platform.folders.push_back(out.path());
    modes.command(DriveParsingModes::kSaveImage);
    modes.exportWorker().join();
    // The last sector, past the whole MiB the field shows, is in the saved file too.
    EXPECT_EQ(test::readWholeFile(modes.exportDestination), built.disk);
}

TEST_F(Wizard, TheAdvancedSearchRunsOnItsWorkerWithRowsAtTheTop) {
    // 8192 sectors; at sectors 100 and 3000 an NTFS boot sector is built from the jump bytes and
    // the "NTFS    " name, with 512 bytes per sector at 11 and 2048 total sectors at 40.
    Bytes disk(8192 * 512, 0);
    for (uint64_t sector : {100ull, 3000ull}) {
        size_t at = sector * 512;
        std::memcpy(&disk[at], "\xEB\x52\x90NTFS    ", 11);
        test::putLe16(disk, at + 11, 512);
        test::putLe64(disk, at + 40, 2048);
    }
    test::TempFile file(disk, ".raw");
    VhdInputDialog& image = start();
    platform.files.push_back(file.path());
    image.command(VhdInputDialog::kFixedDisk);
    image.command(VhdInputDialog::kBrowse);
    image.command(VhdInputDialog::kNext);
    auto& modes = *dynamic_cast<DriveParsingModes*>(image.child());
    modes.command(DriveParsingModes::kAdvanceScan);
    modes.command(DriveParsingModes::kNext);
    auto& list = *dynamic_cast<PopulateDriveDlg*>(modes.child());
    // The advanced search runs on its own worker; join waits for all its rows.
    list.searchWorker().join();
    const auto& rows = list.control(PopulateDriveDlg::kList).rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "3000");  // the newest first
    EXPECT_EQ(rows[1][3], "100");
    EXPECT_EQ(platform.texts().back(), "populated partitions....");
    EXPECT_EQ(list.control(PopulateDriveDlg::kStatus).text,
              "Select volume and click next button...");
    EXPECT_TRUE(list.control(PopulateDriveDlg::kNext).enabled);
    EXPECT_TRUE(list.control(PopulateDriveDlg::kFilter).enabled);
    EXPECT_FALSE(list.control(PopulateDriveDlg::kProgress).visible);
}

TEST_F(Wizard, ANegativeEndingSectorHandsOverNoRange) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    struct Case {
        const char* start;
        const char* end;
        bool range;
        uint64_t customStart, customEnd;
    };
    // An unsigned read wrapped "-5" to 2^64 - 5 and searched the whole disk as a range.
    const Case cases[] = {{"100", "-5", false, 0, 0},
                          {"100", "5000", true, 100, 5000},
                          {"-3", "5000", true, 0, 5000}};
    for (const Case& c : cases) {
        DriveParsingModes& modes = toModes(disk.path(), true);
        modes.command(DriveParsingModes::kAdvanceScan);
        // The Custom Setting command toggles the box, so it is sent only when the box is not
        // already ticked.
        if (!modes.control(DriveParsingModes::kCustomSetting).checked)
            modes.command(DriveParsingModes::kCustomSetting);
        ASSERT_TRUE(modes.control(DriveParsingModes::kCustomSetting).checked);
        modes.setText(DriveParsingModes::kStartEdit, c.start);
        modes.setText(DriveParsingModes::kEndEdit, c.end);
        modes.command(DriveParsingModes::kNext);
        auto& list = *dynamic_cast<PopulateDriveDlg*>(modes.child());
        list.searchWorker().join();
        EXPECT_EQ(list.hasCustomRange, c.range) << c.end;
        EXPECT_EQ(list.customStart, c.customStart) << c.start;
        EXPECT_EQ(list.customEnd, c.customEnd) << c.end;
        // Drops this case's chain before the next case builds its own through toModes.
        first.reset();
    }
}

TEST_F(Wizard, AnImageTheReaderRefusesShowsTheReadersReason) {
    test::TempFile disk(twoVolumeDisk(), ".raw");
    DriveParsingModes& modes = toModes(disk.path(), true);
    // The image goes away between the choice and the search: the reader says why.
    std::filesystem::remove(disk.path());
    modes.command(DriveParsingModes::kNext);
    const std::string shown = platform.texts().back();
    // rfind at position 0 checks only that the text begins with the prefix; the size check makes
    // sure the reader's reason follows it.
    EXPECT_EQ(shown.rfind("file not opened..", 0), 0u) << shown;
    EXPECT_GT(shown.size(), std::strlen("file not opened..") + 2) << shown;
}

TEST_F(Wizard, SoftwareHomepageOpensTheGuidesPageAboutPrendle) {
    ui::Page::links.aboutPage = "file:///usr/share/prendle/guide.html#about";
    VhdInputDialog& image = start();
    image.command(ui::Page::kHomePageItem);
    ASSERT_FALSE(platform.links.empty());
    EXPECT_EQ(platform.links.back(), "file:///usr/share/prendle/guide.html#about");
    // Cleared so the shared links hold no about page for later tests.
    ui::Page::links.aboutPage.clear();
}

}  // namespace
}  // namespace prendle::pages
