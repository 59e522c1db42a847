/*
 * Is the image page, where the user picks a disk image and sees what its header reports. Each
 * browse handler reads the file with the reader for that format and fills the information fields.
 * It also records path, imageType and headerSizeText for the later pages. imageKindOf turns the
 * page's image type into an ImageKind, preferring what the file's contents say. openPath chooses a
 * handler from those contents, and next checks the required fields before opening the drive
 * parsing modes page.
 */
#include "pages/vhd_input_dialog.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/file_handle.h"
#include "common/text.h"
#include "disk/file_read_seek_vdi.h"
#include "disk/file_read_seek_vhd.h"
#include "disk/file_read_seek_vmdk.h"
#include "pages/drive_parsing_modes.h"

namespace prendle::pages {

using ui::ControlKind;

namespace {
// These are the property labels and fields, hidden until a file is read. A fixed disk shows only
// some of them.
const int kPropertyIds[] = {1112, 1113, 1114, 1116, 1117, 1118, 1119, 1120, 1121, 1122};
}  // namespace

// Any type not listed, kVdiImage among them, maps to Vdi.
ImageKind imageKindFor(int imageType) {
    switch (imageType) {
        case kVhdImage:
            return ImageKind::Vhd;
        case kVmdkImage:
            return ImageKind::Vmdk;
        case kFlatImage:
            return ImageKind::Flat;
        default:
            return ImageKind::Vdi;
    }
}

ImageKind imageKindOf(const std::string& path, int imageType) {
    // The file's contents tell qcow2, VHDX, VMDK descriptors and the rest apart; the
    // browse button used decides only when they say nothing.
    auto detected = detectImageKind(path);
    // When detection finds nothing, or only Flat, the page's image type decides. A file of
    // unrecognised contents then opens as the kind of the browse button used.
    if (detected && detected.value() != ImageKind::Flat) return detected.value();
    return imageKindFor(imageType);
}

void VhdInputDialog::onInit() {
    add(kInfoGroup, ControlKind::Group, "File Information:");
    add(kDynamicDisk, ControlKind::Radio, "Dynamic Disk");
    add(kFixedDisk, ControlKind::Radio, "Fixed Disk");
    add(kPathEdit, ControlKind::Edit);
    add(kBrowse, ControlKind::Button, "...");
    add(kBrowseVhd, ControlKind::Button, "VHD image...");
    add(kBrowseVmdk, ControlKind::Button, "VMDK image...");
    add(kSizeLabel, ControlKind::Label, "Size of HDD:");
    add(kSizeEdit, ControlKind::Edit);
    add(kMbUnit, ControlKind::Label, "MB");
    add(kVersionLabel, ControlKind::Label, "File Format Version:");
    add(kVersionValue, ControlKind::Label);
    add(kTrackLabel, ControlKind::Label, "Sector per track:");
    add(kTrackValue, ControlKind::Label);
    add(kBlockSizeLabel, ControlKind::Label, "Block Size:");
    add(kBlockSizeEdit, ControlKind::Edit);
    add(kBytesUnit, ControlKind::Label, "Bytes");
    add(kBlockCountLabel, ControlKind::Label, "Total no. of blocks:");
    add(kBlockCountEdit, ControlKind::Edit);
    add(kBlocksUnit, ControlKind::Label);
    addImageButton(kNext, 166, "Next");
    addHelpButton();

    // Next, Browse and the path edit start disabled. The chooseKind call below turns Browse back
    // on.
    control(kNext).enabled = false;
    control(kBrowse).enabled = false;
    control(kPathEdit).enabled = false;
    for (int id : kPropertyIds) control(id).visible = false;
    for (int id : {kSizeEdit, kBlockSizeEdit, kBlockCountEdit}) control(id).visible = false;
    chooseKind(true);
}

void VhdInputDialog::chooseKind(bool dynamic) {
    control(kDynamicDisk).checked = dynamic;
    control(kFixedDisk).checked = !dynamic;
    control(kPathEdit).text.clear();
    // The path can be typed only for a fixed disk; a dynamic disk must be browsed for.
    control(kPathEdit).enabled = !dynamic;
    control(kBrowse).enabled = true;
    for (int id : kPropertyIds) control(id).visible = false;
    for (int id : {kSizeEdit, kBlockSizeEdit, kBlockCountEdit}) control(id).visible = false;
    changed();
}

void VhdInputDialog::showProperties(bool all) {
    if (all) {
        for (int id : kPropertyIds) control(id).visible = true;
        for (int id : {kSizeEdit, kBlockSizeEdit, kBlockCountEdit}) control(id).visible = true;
    } else {
        // This is a fixed disk's subset, with the size as the only edit shown.
        for (int id : {1112, 1113, 1114, 1118, 1119, 1120}) control(id).visible = true;
        control(kSizeEdit).visible = true;
    }
}

void VhdInputDialog::browseDynamic(const std::string& chosen) {
    imageType = kVdiImage;
    path = chosen;
    FileReadSeekVdi reader;
    // Paths of three characters or fewer skip the extension check.
    if (chosen.size() > 3 && !endsWithIgnoringCase(chosen, "vdi")) {
        message("not a vdi file");
    } else if (auto file = FileHandle::openRead(chosen)) {
        std::array<uint8_t, kVdiHeaderBytes> header{};
        auto got = file.value().readAt(0, header);
        // The fields are filled only when the whole header was read. A short read leaves the
        // earlier text.
        if (got && got.value() == header.size()) {
            const VdiHeader h = decodeVdiHeader(header).value();
            control(kVersionValue).text = std::to_string(h.formatVersion);
            control(kTrackValue).text = std::to_string(h.sectorsPerTrack);
            // Bytes are shown as MB: 10737418240 bytes gives 10240.
            control(kSizeEdit).text = std::to_string(h.diskBytes / 1048576);
            headerSizeText = control(kSizeEdit).text;
            control(kBlockSizeEdit).text = std::to_string(h.blockBytes);
            control(kBlockCountEdit).text = std::to_string(h.blockCount);
        }
    }
    // The reader is opened separately to show its user message. A refusal without a message shows
    // nothing.
    if (!reader.open(chosen) && !reader.userMessage().empty())
        platform_.messageBox(nullptr, reader.userMessage(), std::string(ui::kCaption),
                             ui::Icon::Information, ui::Buttons::Ok);
    control(kPathEdit).text = chosen;
    showProperties(true);
}

void VhdInputDialog::browseFixed(const std::string& chosen) {
    // A cancelled or empty choice returns before any state changes.
    if (chosen.empty()) return;
    path = chosen;
    control(kPathEdit).text = chosen;
    auto file = FileHandle::openRead(chosen);
    if (!file) {
        plainMessage("invalid handle ...");
        return;
    }
    auto size = file.value().size();
    // When the size cannot be read, the page shows 0.
    control(kSizeEdit).text = std::to_string(size ? size.value() / 1048576 : 0);
    for (int id : {kVersionValue, kTrackValue, kBlockSizeEdit, kBlockCountEdit})
        control(id).text = "0";
    // An evidence file, a split image or another container is shown with the disk it
    // holds, not the length of its (compressed or first) file.
    auto detected = detectImageKind(chosen);
    // A container is any detected kind other than a flat disk or the three formats that have their
    // own browse buttons.
    const bool container = detected && detected.value() != ImageKind::Flat &&
                           detected.value() != ImageKind::Vdi &&
                           detected.value() != ImageKind::Vhd && detected.value() != ImageKind::Vmdk;
    if (container) {
        if (auto opened = openImage(chosen)) {
            // Sectors are shown as MB: 4194304 sectors gives 2048.
            control(kSizeEdit).text = std::to_string(opened.value()->totalSectors() / 2048);
            control(kVersionValue).text = opened.value()->info().kind;
        } else {
            message(opened.error().message);
        }
    }
    // Whatever size is shown at this point is recorded as the header's size.
    headerSizeText = control(kSizeEdit).text;
    // A flat disk gets a reader of its own on the later pages.
    imageType = kFlatImage;
    showProperties(false);
}

void VhdInputDialog::browseVhd(const std::string& chosen) {
    imageType = kVhdImage;
    path = chosen;
    auto reader = std::make_unique<FileReadSeekVHD>();
    if (!reader->open(chosen)) {
        message(reader->userMessage().empty() ? reader->lastError() : reader->userMessage());
    } else {
        const VhdFooter& footer = reader->footer();
        // The high 16 bits hold the major version and the low 16 bits the minor, so 0x00010000
        // shows as "1.0".
        control(kVersionValue).text = std::to_string(footer.formatVersion >> 16) + "." +
                                      std::to_string(footer.formatVersion & 0xFFFF);
        control(kTrackValue).text = std::to_string(footer.sectorsPerTrack) + " sectors, " +
                                    std::to_string(footer.heads) + " heads, " +
                                    std::to_string(footer.cylinders) + " cylinders";
        control(kSizeEdit).text = std::to_string(footer.currentBytes / 1048576);
        headerSizeText = control(kSizeEdit).text;
        control(kMbUnit).text = "MB";
        control(kBlockSizeEdit).text = "0";
        control(kBlockCountEdit).text = "0";
    }
    control(kPathEdit).text = chosen;
    showProperties(true);
}

void VhdInputDialog::browseVmdk(const std::string& chosen) {
    imageType = kVmdkImage;
    path = chosen;
    FileReadSeekVmdk reader;
    // Only lastError is shown here, unlike the VHD handler, which prefers the user message.
    if (!reader.open(chosen)) {
        message(reader.lastError());
    } else {
        const VmdkDescriptor& d = reader.descriptor();
        control(kVersionValue).text = d.version + " (" + d.createType + ")";
        control(kTrackValue).text = d.sectors;
        control(kSizeEdit).text = std::to_string(reader.totalSectors() / 2048);
        headerSizeText = control(kSizeEdit).text;
        control(kBlockSizeEdit).text = "0";
        control(kBlockCountEdit).text = "0";
    }
    control(kPathEdit).text = chosen;
    showProperties(true);
}

void VhdInputDialog::next() {
    // Next does nothing until a path exists. The block fields are required only for a dynamic
    // disk.
    if (path.empty()) return;
    if (control(kSizeEdit).text.empty()) {
        plainMessage("Hard disk Size cannot be left blank.");
        return;
    }
    if (control(kDynamicDisk).checked) {
        if (control(kBlockSizeEdit).text.empty()) {
            plainMessage("Block Size cannot be left blank.");
            return;
        }
        if (control(kBlockCountEdit).text.empty()) {
            plainMessage("Total number of Block count value cannot be left blank.");
            return;
        }
    }
    // The next page is given this page's template id so it knows where it came from.
    goNext(std::make_unique<DriveParsingModes>(platform_, kTemplate));
}

void VhdInputDialog::openPath(const std::string& chosen) {
    auto detected = detectImageKind(chosen);
    // Contents that cannot be identified are treated as flat. Only a VDI file selects the Dynamic
    // Disk radio, and chooseKind clears the path before the handler fills it.
    const ImageKind kind = detected ? detected.value() : ImageKind::Flat;
    chooseKind(kind == ImageKind::Vdi);
    control(kNext).enabled = true;
    switch (kind) {
        case ImageKind::Vdi:
            browseDynamic(chosen);
            break;
        case ImageKind::Vhd:
            browseVhd(chosen);
            break;
        case ImageKind::Vmdk:
            browseVmdk(chosen);
            break;
        default:
            browseFixed(chosen);
            break;
    }
    changed();
}

void VhdInputDialog::command(int id) {
    switch (id) {
        case kDynamicDisk:
            chooseKind(true);
            return;
        case kFixedDisk:
            chooseKind(false);
            return;
        case kBrowse: {
            const bool dynamic = control(kDynamicDisk).checked;
            // A dynamic disk limits the dialog to VDI files; a fixed disk uses no filter.
            auto chosen = platform_.openFile(this, "vdi", dynamic ? "*.vdi||" : "");
            if (!chosen) return;
            control(kNext).enabled = true;
            if (dynamic) {
                browseDynamic(*chosen);
            } else {
                browseFixed(*chosen);
            }
            changed();
            return;
        }
        case kBrowseVhd:
        case kBrowseVmdk:
        // All three buttons share one unfiltered file dialog, and the button's id picks the
        // handler.
        case kBrowseVdi: {
            auto chosen = platform_.openFile(this, "", "");
            if (!chosen) return;
            control(kNext).enabled = true;
            if (id == kBrowseVhd) browseVhd(*chosen);
            if (id == kBrowseVmdk) browseVmdk(*chosen);
            if (id == kBrowseVdi) browseDynamic(*chosen);
            changed();
            return;
        }
        case kBrowsePathOnly:
            // Only the path is stored: nothing is read, and Next is not enabled.
            if (auto chosen = platform_.openFile(this, "", "")) path = *chosen;
            return;
        // These three ids clear the path and disable both the path edit and Browse.
        case 1272:
        case 1273:
        case 1274:
            control(kPathEdit).text.clear();
            control(kPathEdit).enabled = false;
            control(kBrowse).enabled = false;
            changed();
            return;
        case kNext:
            next();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::pages
