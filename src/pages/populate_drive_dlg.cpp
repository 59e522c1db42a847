/*
 * Searches the opened disk image for volumes, lists them, and hands the chosen one on. When
 * scanMode is 1, onInit runs the standard search at once on the interface thread. Any other value
 * starts the advanced search on a worker, which posts each volume it finds to the top of the list.
 * records keeps the volumes in the order they were found, while rowVolumes_ holds exactly what the
 * list shows, row for row, and showRows rebuilds the list from it. Selecting a row fills the
 * custom fields. next builds selectedVolume from the row, or from the edited sectors and the
 * "treat as" choice, then opens the raw recovery page or the mode page.
 */
#include "pages/populate_drive_dlg.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "disk/image_kind.h"
#include "disk/session.h"
#include "fs/file_systems.h"
#include "pages/parce_mode_ntfs_dlg.h"
#include "pages/vhd_input_dialog.h"
#include "raw/raw_recovery_dialog.h"

namespace prendle::pages {

using ui::ControlKind;

namespace {
// stoll reads only the leading number, so "512 MB" gives 512. Empty text, text with no leading
// number, or a value out of range all give 0.
int64_t leadingNumber(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}
// The end sector the page shows for a row: start + size × 2048 − 1, or 0 without a size.
int64_t shownEndSector(const std::vector<std::string>& cells) {
    // Column 3 holds the start and column 2 the size. For example, a start of 2048 with a size of
    // 100 gives 2048 + 204800 − 1 = 206847.
    const int64_t start = leadingNumber(cells[3]);
    const int64_t size = leadingNumber(cells[2]);
    return size > 0 ? start + size * 2048 - 1 : 0;
}
// A logical volume's name and segments, and why a row cannot be read.
std::string rowTooltip(const VolumeInfo& volume) {
    std::string text = volume.name;
    // A newline is added only when text already precedes a part, so an empty name never leaves a
    // blank first line.
    if (!volume.detail.empty()) text += (text.empty() ? "" : "\n") + volume.detail;
    if (!volume.note.empty()) text += (text.empty() ? "" : "\n") + volume.note;
    return text;
}
// These are the group, labels, edits, spin buttons and combo box of the custom settings, all
// enabled and disabled together.
const int kCustomFields[] = {1133, 1134, 1142, 1143, 1145, 1146, 1147, 1148, 1149, 1151, 1152};
}  // namespace

// Stops the search and then finishes the worker, in the same order that Back and endWork use.
PopulateDriveDlg::~PopulateDriveDlg() {
    stopSearch();
    finishWorker(worker_);
}

void PopulateDriveDlg::onInit() {
    ui::Control& list = add(kList, ControlKind::ListView);
    list.columns = {"Volume", "File System", "Volume Size", "Start Sector"};
    addImageButton(kFilter, 164, "Filter volume entries.");
    control(kFilter).text = "Filter Entries";
    addImageButton(kAddCustom, 159, "Add Custom Volume entry.");
    control(kAddCustom).text = "Add Custom Volume";
    add(kCustomBox, ControlKind::CheckBox, "Custom Settings For Selected Volume ");
    add(1133, ControlKind::Group);
    add(kSelectedLabel, ControlKind::Label, "Selected Volume :");
    add(kSelectedValue, ControlKind::Label);
    add(kStartLabel, ControlKind::Label, "Start Sector:");
    add(kStartEdit, ControlKind::Edit, "0");
    add(kStartSpin, ControlKind::SpinButton);
    add(kEndLabel, ControlKind::Label, "End Sector :");
    add(kEndEdit, ControlKind::Edit, "0");
    add(kEndSpin, ControlKind::SpinButton);
    add(kTreatLabel, ControlKind::Label, "Treat file system as:");
    add(kTreatAs, ControlKind::ComboBox).items = fs::treatAsItems();
    add(kProgress, ControlKind::ProgressBar);
    add(kStatus, ControlKind::Label);
    addImageButton(kStop, 175, "Stop");
    addImageButton(kBack, 160, "Back");
    addImageButton(kNext, 166, "Next");
    addHelpButton();

    // The custom box stays off until a search finds a volume, and the custom fields stay off until
    // a custom volume is added or the box is ticked.
    control(kCustomBox).enabled = false;
    control(kAddCustom).enabled = false;
    for (int id : kCustomFields) control(id).enabled = false;
    // The standard search blocks until it is done, so its progress bar is simply set to full
    // afterwards; any other scanMode runs on the worker.
    if (scanMode == 1) {
        control(kProgress).rangeLow = 0;
        control(kProgress).rangeHigh = 1000;
        standardSearch();
        control(kProgress).position = 1000;
    } else {
        advancedSearch();
    }
}

bool PopulateDriveDlg::createReader() {
    // If no image page is an ancestor, or that page chose no image, the existing session reader is
    // reused, and the call succeeds only when one exists.
    auto* image = dynamic_cast<VhdInputDialog*>(ancestor(VhdInputDialog::kTemplate));
    if (image == nullptr || !image->choseImage()) return session().reader != nullptr;
    // Every image kind of the first page gets its reader here, flat disks included.
    return session().makeReaderFor(imageKindOf(imagePath, image->imageType)) != nullptr;
}

std::string PopulateDriveDlg::notOpenedText() const {
    // The reader says why it refused the image (a differencing disk without its parent,
    // a compressed extent, a damaged header); the bare text would leave the user guessing.
    const readWriteInterface* reader = session().reader.get();
    std::string reason;
    // The reader's user message is preferred over its last error; when both are empty, the bare
    // text is shown.
    if (reader != nullptr)
        reason = reader->userMessage().empty() ? reader->lastError() : reader->userMessage();
    return reason.empty() ? "file not opened.." : "file not opened..\n\n" + reason;
}

void PopulateDriveDlg::standardSearch() {
    control(kAddCustom).visible = false;
    // Two separate failures are reported: no reader at all, or a reader that refused the path.
    if (!createReader()) {
        message("Information lost ..go back and parse again");
        return;
    }
    if (!session().reader->open(imagePath)) {
        message(notOpenedText());
        return;
    }
    Partition partition(session().disk());
    partition.gptEnabled = gptEnabled;
    partition.identify = fs::identifyFileSystem;
    // On the interface thread: its status texts give way to the page's own below before
    // the page is drawn again.
    Progress quiet;
    records = partition.standardSearch(quiet).rows;
    // The rows are numbered by their position before being copied to rowVolumes_, so the index
    // column matches records until filtering or custom rows change the list.
    for (size_t i = 0; i < records.size(); ++i) records[i].indexText = std::to_string(i);
    rowVolumes_ = records;
    showRows();
    control(kCustomBox).enabled = !records.empty();
    control(kFilter).enabled = true;
    control(kProgress).visible = false;
    control(kStop).visible = false;
    // This status is replaced at once; only the second text is ever drawn.
    control(kStatus).text = "Finished Scanning.";
    control(kStatus).text = "Select volume and click next button...";
    changed();
}

void PopulateDriveDlg::advancedSearch() {
    control(kAddCustom).enabled = false;
    // Next stays off while the worker runs. It is turned back on when the image cannot be opened,
    // so the user is not left stuck.
    control(kNext).enabled = false;
    if (!createReader() || !session().reader->open(imagePath)) {
        control(kNext).enabled = true;
        message(notOpenedText());
        return;
    }
    Partition partition(session().disk());
    // doNotSkip is stored inverted. The custom range is passed on only when hasCustomRange is set.
    partition.skipVolumeSize = !doNotSkip;
    if (hasCustomRange) {
        partition.customStart = customStart;
        partition.customEnd = customEnd;
    }
    // Both lists are emptied before the worker starts, so its posts build on an empty list.
    records.clear();
    rowVolumes_.clear();
    showRows();
    control(kFilter).enabled = false;
    // partition is captured by value, so the worker's copy outlives this method's local.
    worker_.start([this, partition](ui::JobContext& job) {
        // Found volumes go to the top of the list without waiting for the interface thread.
        auto show = [this](const VolumeInfo& volume) {
            // post runs on the interface thread. records gains each volume in the order found,
            // while insertRow puts it at the top, so the list shows the newest first.
            post([this, volume] {
                records.push_back(volume);
                insertRow(volume, true);
            });
        };
        (void)partition.advancedSearch(session().totalSectors(), job, show);
        // These updates run once advancedSearch has returned, after it finished or was stopped.
        fromWorker([this] {
            control(kFilter).enabled = true;
            control(kStatus).text = "Scanned Partitions";
            plainMessage("populated partitions....");
            control(kStatus).text = "Finished Scanning.";
            control(kCustomBox).enabled = !records.empty();
            control(kAddCustom).enabled = true;
            control(kNext).enabled = true;
            control(kProgress).visible = false;
            control(kStop).visible = false;
            control(kStatus).text = "Select volume and click next button...";
        });
    });
}

void PopulateDriveDlg::showRows() {
    ui::Control& list = control(kList);
    list.rows.clear();
    list.rowTooltips.clear();
    // Every rebuild resets the selection to -1, so an inserted row or a filter clears what the
    // user had selected.
    list.selection = -1;
    for (const VolumeInfo& v : rowVolumes_) {
        list.rows.push_back({v.indexText, v.fsName, v.sizeText, std::to_string(v.startSector)});
        list.rowTooltips.push_back(rowTooltip(v));
    }
}

void PopulateDriveDlg::insertRow(const VolumeInfo& volume, bool atTop) {
    if (atTop) {
        rowVolumes_.insert(rowVolumes_.begin(), volume);
    } else {
        rowVolumes_.push_back(volume);
    }
    showRows();
}

void PopulateDriveDlg::listSelectionChanged(int id, int row) {
    Page::listSelectionChanged(id, row);
    if (id != kList || row < 0 || static_cast<size_t>(row) >= rowVolumes_.size()) return;
    const std::vector<std::string>& cells = control(kList).rows[static_cast<size_t>(row)];
    control(kSelectedValue).text = cells[0];
    control(kStartEdit).text = cells[3];
    control(kEndEdit).text = std::to_string(shownEndSector(cells));
    // The first "treat as" item whose lowercase text begins with the row's lowercase file-system
    // name is selected; "NTFS" picks an item starting "ntfs". An empty name or no match leaves the
    // earlier choice in place.
    const std::string fs = toLowerAscii(cells[1]);
    const auto& items = control(kTreatAs).items;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!fs.empty() && toLowerAscii(items[i]).rfind(fs, 0) == 0) {
            control(kTreatAs).selection = static_cast<int>(i);
            break;
        }
    }
    changed();
}

void PopulateDriveDlg::spin(int id, int delta) {
    // Only the two spin buttons map to an edit; any other id is ignored.
    const int edit = id == kStartSpin ? kStartEdit : id == kEndSpin ? kEndEdit : 0;
    if (edit == 0) return;
    int64_t value = leadingNumber(control(edit).text);
    // A negative delta raises the value and a positive one lowers it, but never below 0. "10" with
    // delta +1 becomes 9, and "0" stays 0.
    if (delta < 0) ++value;
    if (delta > 0 && value > 0) --value;
    control(edit).text = std::to_string(value);
    changed();
}

void PopulateDriveDlg::addCustomVolume() {
    VolumeInfo custom{"CUSTOM ", "", std::to_string(records.size()), "0", 0};
    records.push_back(custom);
    control(kCustomBox).checked = true;
    for (int id : kCustomFields) control(id).enabled = true;
    // The advanced search lists its newest rows first, so in scanMode 2 the custom row goes on
    // top; otherwise it goes at the bottom.
    const bool atTop = scanMode == 2;
    insertRow(custom, atTop);
    // Selecting the new row fills the custom fields from its cells. Both sector edits are then
    // reset to 0.
    listSelectionChanged(kList, atTop ? 0 : static_cast<int>(rowVolumes_.size()) - 1);
    control(kStartEdit).text = "0";
    control(kEndEdit).text = "0";
    changed();
}

void PopulateDriveDlg::filterEntries() {
    rowVolumes_.clear();
    // A record is kept only if its start sector is exactly one past the previous record's, so the
    // first record is never kept. With starts 63, 64 and 2048, only 64 stays, and its index text
    // becomes 1.
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].startSector != records[i - 1].startSector + 1) continue;
        VolumeInfo kept = records[i];
        kept.indexText = std::to_string(i);
        rowVolumes_.push_back(kept);
    }
    showRows();
    changed();
}

void PopulateDriveDlg::stopSearch() {
    worker_.stop();
}

void PopulateDriveDlg::next() {
    const int row = control(kList).selection;
    if (row < 0 || static_cast<size_t>(row) >= rowVolumes_.size()) {
        message("please select a valid volume.");
        return;
    }
    selectedVolume = rowVolumes_[static_cast<size_t>(row)];
    const std::vector<std::string>& cells = control(kList).rows[static_cast<size_t>(row)];
    bool raw = false;
    // When custom settings were applied on an earlier Next but the box is now off, the volume is
    // rebuilt from the shown cells. A size of "512 MB" becomes "512".
    if (!control(kCustomBox).checked && customApplied) {
        selectedVolume.indexText = cells[0];
        selectedVolume.fsName = cells[1];
        std::string size = cells[2];
        if (auto mb = size.find("MB"); mb != std::string::npos) size.erase(mb, 2);
        size.erase(0, size.find_first_not_of(' '));
        size.erase(size.find_last_not_of(' ') + 1);
        selectedVolume.sizeText = size;
        selectedVolume.startSector = static_cast<uint64_t>(leadingNumber(cells[3]));
    }
    // A row listed without bytes (a logical volume of a kind not read, or whose PVs are
    // missing) says why rather than opening nothing.
    if (!control(kCustomBox).checked && !selectedVolume.source && !selectedVolume.note.empty()) {
        message(selectedVolume.name + ": " + selectedVolume.note);
        return;
    }
    // Sectors of a logical volume count from its own start.
    const SourcePtr within = !selectedVolume.name.empty() && selectedVolume.source
                                 ? selectedVolume.source
                                 : session().disk();
    if (control(kCustomBox).checked) {
        // From here on, the unticked path above rebuilds the volume from the row's cells.
        customApplied = true;
        const int64_t start = leadingNumber(control(kStartEdit).text);
        const int64_t end = leadingNumber(control(kEndEdit).text);
        // The row's own extent stays while its start and the end shown for it do (the end
        // is whole MiB, short of the volume's last sectors); other sectors make a volume
        // of their own.
        const bool ownExtent = selectedVolume.source &&
                               start == static_cast<int64_t>(selectedVolume.startSector) &&
                               end == shownEndSector(cells);
        // A negative start is clamped to 0. The size counts whole units of 2048 sectors and is 0
        // unless the end is past the start; start 2048 and end 206847 give 100.
        selectedVolume.startSector = static_cast<uint64_t>(std::max<int64_t>(start, 0));
        selectedVolume.sizeText = std::to_string(end > start ? (end - start + 1) / 2048 : 0);
        // A typed range that differs from the row's own gets a new source over those sectors
        // inside within.
        if (!ownExtent)
            manualVolumeSource(selectedVolume, within, selectedVolume.startSector,
                               static_cast<uint64_t>(std::max<int64_t>(end, 0)));
        const int item = control(kTreatAs).selection;
        if (item >= 0) {
            const std::string chosen =
                toLowerAscii(control(kTreatAs).items[static_cast<size_t>(item)]);
            // "raw" sends the volume to raw recovery. Any other item renames fsName only when
            // treatAsVolumeName returns a name.
            raw = chosen == "raw";
            if (std::string name = fs::treatAsVolumeName(chosen); !raw && !name.empty())
                selectedVolume.fsName = name;
        }
    }
    // The kind follows the final fsName, so a custom "treat as" choice decides which parser is
    // used.
    selectedVolume.kind = raw ? FileSystemKind::Raw : fileSystemKindFromName(selectedVolume.fsName);
    if (raw) {
        selectedVolume.fsName = "RAW";
        goNext(
            std::make_unique<raw::RawRecoveryDialog>(platform_, selectedVolume, session().disk()));
        return;
    }
    // The check ignores case, so "Unknown" and "UNKNOWN" are both refused.
    if (toLowerAscii(selectedVolume.fsName) == "unknown") {
        message("can not parse unknown volume");
        return;
    }
    // The mode page is given this page's template id, which tells it to copy selectedVolume from
    // here.
    goNext(std::make_unique<ParceModeNtfsDlg>(platform_, kTemplate));
}

void PopulateDriveDlg::command(int id) {
    switch (id) {
        case kCustomBox:
            // The checkbox is toggled by hand, and every custom field follows its new state.
            control(id).checked = !control(id).checked;
            for (int c : kCustomFields) control(c).enabled = control(id).checked;
            changed();
            return;
        case kAddCustom:
            addCustomVolume();
            return;
        case kFilter:
            filterEntries();
            return;
        case kStop:
            // Stopping turns Next back on, so the user can go on with the volumes already listed.
            worker_.stop();
            control(kNext).enabled = true;
            changed();
            return;
        case kNext:
            next();
            return;
        case kBack:
            // Back stops the search and finishes the worker before leaving the page.
            stopSearch();
            finishWorker(worker_);
            goBack();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::pages
