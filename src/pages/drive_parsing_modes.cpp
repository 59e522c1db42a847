/*
 * Lets the user choose a standard or an advanced scan of the chosen disk image, with an optional
 * sector range, GPT reading and disk image export. onInit takes the path, the image type and the
 * typed size overrides from the image input page, passes the overrides to an open VDI reader, and
 * sets the GPT box from the disk itself. The export runs on a worker that disables navigation
 * while it copies and reports through the status, range and position callbacks. Next builds the
 * drive population page with mode 1 for standard and 2 for advanced.
 */
#include "pages/drive_parsing_modes.h"

#include <algorithm>

#include "disk/disk_export.h"
#include "disk/session.h"
#include "pages/populate_drive_dlg.h"
#include "pages/vhd_input_dialog.h"
#include "volumes/volume_systems.h"

namespace prendle::pages {

using ui::ControlKind;

namespace {
// Text that stoull rejects or that is out of range reads as 0; stoull stops at the first
// non-digit, so "12ab" gives 12.
uint64_t decimal(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// The same for signed text, so "-5" stays negative for next's range check.
int64_t signedDecimal(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// Whether the image holds a GPT disk, looked at through a reader of its own while the
// session has none open yet (the volume list's page makes that one).
bool imageIsGpt(const Session& session, const std::string& path, int imageType) {
    std::shared_ptr<readWriteInterface> reader = session.reader;
    // A session reader with no sectors counts as none; a fresh reader is then made from the path
    // and image type, and a VDI reader gets the session's overrides.
    if (!reader || reader->totalSectors() == 0) {
        if (imageType == kNoImage) return false;
        reader = makeReader(imageKindOf(path, imageType));
        if (auto* vdi = dynamic_cast<FileReadSeekVdi*>(reader.get())) vdi->overrides = session.overrides;
        // Any failure to make or open the reader answers false, leaving the GPT box clear.
        if (!reader || !reader->open(path)) return false;
    }
    return hasGptHeader(ContainerSource(reader));
}

}  // namespace

DriveParsingModes::~DriveParsingModes() {
    // The export job touches this page's controls, so it is stopped and finished before the page
    // goes.
    worker_.stop();
    finishWorker(worker_);
}

void DriveParsingModes::onInit() {
    add(kDriveLabel, ControlKind::Label, "Currently Selected Drive :");
    add(kDrivePath, ControlKind::Label);
    add(kStandardScan, ControlKind::Radio, "Standard Scan");
    add(kAdvanceScan, ControlKind::Radio, "Advance Scan");
    add(kGptFormat, ControlKind::CheckBox, "GPT format");
    add(kGptNote, ControlKind::Label, "* Check If Partition type is GPT");
    add(kNoSkip, ControlKind::CheckBox, "Do not Skip Volume Size While Parsing in Advance  Scan ");
    add(kCustomSetting, ControlKind::CheckBox, "Custom Setting:");
    add(kStartLabel, ControlKind::Label, "Starting Sector:");
    add(kStartEdit, ControlKind::Edit, "0");
    add(kEndLabel, ControlKind::Label, "Ending Sector:");
    add(kEndEdit, ControlKind::Edit, "0");
    add(kSaveDiskImage, ControlKind::CheckBox, "Save Disk Image");
    add(kDestination, ControlKind::Edit).readOnly = true;
    add(kSaveImage, ControlKind::Button, "Save Image");
    add(kProgress, ControlKind::ProgressBar);
    addImageButton(kStop, 175, "Stop");
    add(kStatus, ControlKind::Label, "Choose any one of the mode and Click Next....");
    addImageButton(kBack, 160, "Back");
    addImageButton(kNext, 166, "Next");
    addHelpButton();

    control(kProgress).visible = false;
    control(kStop).visible = false;
    control(kSaveDiskImage).checked = false;
    control(kSaveImage).enabled = false;
    for (int id : {kStartLabel, kStartEdit, kEndLabel, kEndEdit}) control(id).enabled = false;

    int imageType = kNoImage;
    if (auto* image = dynamic_cast<VhdInputDialog*>(parent())) {
        imagePath = image->path;
        imageType = image->imageType;
        // Sizes are shown in whole MiB: applying an unchanged field would cut off a
        // disk's last partial MiB.
        const std::string& sizeText = image->control(VhdInputDialog::kSizeEdit).text;
        // An edited "512" gives 536870912 bytes; text equal to headerSizeText leaves diskBytes at
        // 0.
        session().overrides.diskBytes =
            sizeText != image->headerSizeText ? decimal(sizeText) * 1048576 : 0;
        if (image->control(VhdInputDialog::kDynamicDisk).checked) {
            session().overrides.blockBytes =
                static_cast<uint32_t>(decimal(image->control(VhdInputDialog::kBlockSizeEdit).text));
            // The count is cut to its low 32 bits, so 4294967297 becomes 1.
            session().overrides.blockCount =
                decimal(image->control(VhdInputDialog::kBlockCountEdit).text) & 0xFFFFFFFFull;
        }
    }
    // Only a VDI reader already open in the session takes the overrides here; imageIsGpt gives a
    // fresh VDI reader its own copy.
    if (auto* vdi = dynamic_cast<FileReadSeekVdi*>(session().reader.get())) {
        vdi->overrides = session().overrides;
        // Opened again only to pick up the typed sizes; the volume list reports failures.
        (void)vdi->open(imagePath);
    }
    control(kDrivePath).text = imagePath;
    // A GPT disk read as MBR lists only its protective entry; the user may still clear it.
    control(kGptFormat).checked =
        imageIsGpt(session(), imagePath, imageType);
    // Standard scan is the starting choice, which also disables the advanced-only boxes.
    chooseStandard();
}

void DriveParsingModes::chooseStandard() {
    control(kStandardScan).checked = true;
    control(kAdvanceScan).checked = false;
    control(kCustomSetting).enabled = false;
    control(kNoSkip).enabled = false;
    // Leaving advanced mode clears a checked custom range and disables its fields, so next hands
    // no range to a standard scan.
    if (control(kCustomSetting).checked) {
        control(kCustomSetting).checked = false;
        for (int id : {kStartLabel, kStartEdit, kEndLabel, kEndEdit}) control(id).enabled = false;
    }
    changed();
}

void DriveParsingModes::chooseAdvanced() {
    control(kStandardScan).checked = false;
    control(kAdvanceScan).checked = true;
    control(kCustomSetting).enabled = true;
    control(kNoSkip).enabled = true;
    changed();
}

void DriveParsingModes::saveImage() {
    message("Make sure you have sufficient disk space at saving location of Image File");
    auto folder = platform_.chooseFolder(this, "Please choose a folder.");
    if (!folder) return;
    exportDestination = exportDestinationName(*folder, imagePath, pathExists);
    // The destination is shown before the export starts.
    control(kDestination).text = exportDestination;
    changed();
    auto* image = dynamic_cast<VhdInputDialog*>(ancestor(VhdInputDialog::kTemplate));
    // Without the image page the kind is taken from the path as a VDI image type, and the last
    // field is false.
    ExportRequest request{imagePath, imageKindOf(imagePath, image ? image->imageType : kVdiImage),
                          exportDestination, image != nullptr && image->choseImage()};
    worker_.start([this, request](ui::JobContext& job) {
        // The job disables the controls through fromWorker and re-enables them once runDiskExport
        // returns.
        setControlsEnabled(false);
        const ExportResult result = runDiskExport(session(), request, job);
        if (!result.message.empty()) fromWorker([&] { message(result.message); });
        if (!result.status.empty()) reportText(kStatus, result.status);
        fromWorker([this] {
            control(kProgress).visible = false;
            control(kStop).visible = false;
        });
        setControlsEnabled(true);
    });
}

void DriveParsingModes::setControlsEnabled(bool enabled) {
    // enabled is captured by reference, so it must still be alive when the lambda runs.
    fromWorker([&] {
        for (int id : {kNext, kBack, kSaveImage, kSaveDiskImage}) control(id).enabled = enabled;
    });
}

void DriveParsingModes::status(const std::string& text) {
    reportText(kStatus, text);
}

void DriveParsingModes::progressRange(uint64_t lower, uint64_t upper) {
    // The bar and Stop show once the copy starts; an export refused before it never shows them.
    fromWorker([this] {
        control(kProgress).visible = true;
        control(kStop).visible = true;
    });
    // Both bounds are cast to signed for the bar.
    reportRange(kProgress, static_cast<int64_t>(lower), static_cast<int64_t>(upper));
}

void DriveParsingModes::progressPos(uint64_t position) {
    reportPosition(kProgress, static_cast<int64_t>(position));
}

void DriveParsingModes::next(int mode) {
    auto page = std::make_unique<PopulateDriveDlg>(platform_);
    page->imagePath = imagePath;
    page->scanMode = mode;
    page->gptEnabled = control(kGptFormat).checked;
    page->doNotSkip = control(kNoSkip).checked;
    if (control(kCustomSetting).checked) {
        // Read as signed: a negative end hands over no range at all, where an unsigned
        // read would wrap it to the far end of the disk.
        const int64_t start = signedDecimal(control(kStartEdit).text);
        const int64_t end = signedDecimal(control(kEndEdit).text);
        if (end >= 0) {
            // A negative start is clamped to 0: start "-5" with end "100" hands over 0 to 100.
            page->customStart = static_cast<uint64_t>(std::max<int64_t>(start, 0));
            page->customEnd = static_cast<uint64_t>(end);
            page->hasCustomRange = true;
        }
    }
    goNext(std::move(page));
}

void DriveParsingModes::command(int id) {
    switch (id) {
        case kStandardScan:
            chooseStandard();
            return;
        case kAdvanceScan:
            chooseAdvanced();
            return;
        case kCustomSetting:
            // Check boxes are toggled here by hand, and the range fields follow the custom box.
            control(id).checked = !control(id).checked;
            for (int c : {kStartLabel, kStartEdit, kEndLabel, kEndEdit})
                control(c).enabled = control(id).checked;
            changed();
            return;
        case kGptFormat:
        case kNoSkip:
            control(id).checked = !control(id).checked;
            changed();
            return;
        case kSaveDiskImage:
            control(id).checked = !control(id).checked;
            control(kSaveImage).enabled = control(id).checked;
            changed();
            return;
        case kSaveImage:
            saveImage();
            return;
        case kStop:
            // The export may have ended while the question was showing; a stop meant for
            // it must not cut the next one short.
            if (message("Are you sure to stop the running process?", ui::Icon::Question,
                        ui::Buttons::YesNo) == ui::Answer::Yes &&
                worker_.running())
                worker_.stop();
            return;
        case kNext:
            // The mode follows the checked radio: 1 for standard, 2 for advanced.
            next(control(kStandardScan).checked ? 1 : 2);
            return;
        case kStandardCommand:
            next(1);
            return;
        case kAdvancedCommand:
            next(2);
            return;
        case kBack:
            // Back is ignored while an export runs.
            if (worker_.running()) return;
            goBack();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::pages
