/*
 * Drives raw recovery of one chosen volume: onInit builds the page's controls, parse loads
 * signature records into a new myJpg engine and carves the volume on worker_, and save writes out
 * the hits the user has checked in the tree. Each Parse appends a Scan (its engine plus the byte
 * range it read) to scans_ and adds its own root to the tree. Hit items carry a packed (scan, hit)
 * value, which save unpacks to find the engine and the hit again. Parse and Save both refuse to
 * start while worker_ is running, so scans_ never grows under a running job.
 */
#include "raw/raw_recovery_dialog.h"

#include <filesystem>
#include <map>

#include "common/program_files.h"
#include "raw/raw_setting_dlg.h"

namespace prendle::raw {

using ui::ControlKind;

namespace {

// Shown by refuseParse whenever a Parse is turned down.
constexpr char kDoneText[] = "Scanning processing done.Select save button to save the data.";
constexpr char kBusyText[] = "Please wait for other process to complete";
constexpr char kRootText[] = "RAW RECOVERY ";
// Root and category folders use kFolderImage and hits use kFileImage; treeLabelClicked tells them
// apart by this image alone.
constexpr int kFolderImage = 0;
constexpr int kFileImage = 1;
// Hits reach the tree in batches of this size, so one fromWorker call covers up to 256 insertions
// instead of one call per hit.
constexpr size_t kHitBatch = 256;

// Tree items of hits carry (scan + 1) in the high half and the hit's index in the low.
uint64_t hitData(size_t scan, size_t hit) {
    // The +1 means a hit's value is never 0, and save skips items whose data is 0. Example: scan
    // 0, hit 5 gives 0x0000000100000005, which save unpacks to scan 0x1 - 1 = 0 and hit 5.
    return (static_cast<uint64_t>(scan + 1) << 32) | static_cast<uint64_t>(hit);
}

// Reads the leading whole number of a size text such as "  512 MB". Spaces before the first
// non-zero digit are skipped, and the first other non-digit ends the number, so that example gives
// 512. A text with no digits, or a number too large for 64 bits, gives 0, which parse treats as a
// zero-size volume.
uint64_t megabytesOf(const std::string& sizeText) {
    uint64_t value = 0;
    for (char c : sizeText) {
        if (c == ' ' && value == 0) continue;
        if (c < '0' || c > '9') break;
        // Checked before the multiply, so value * 10 + 9 can never pass UINT64_MAX.
        if (value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string categoryLabel(const std::string& category) {
    return category.empty() ? "(no category)" : category;
}

}  // namespace

// The header declares sink_ before worker_, so sink_ is already built when worker_ is given a
// reference to it.
RawRecoveryDialog::RawRecoveryDialog(ui::Platform& platform, VolumeInfo chosenVolume,
                                     SourcePtr disk)
    : Page(platform, kTemplate),
      volume(std::move(chosenVolume)),
      disk_(std::move(disk)),
      worker_(sink_) {}

// Jobs reach into scans_, tree and the page's controls. The worker is therefore stopped and
// finished here in the body, before any of those members is destroyed.
RawRecoveryDialog::~RawRecoveryDialog() {
    worker_.stop();
    finishWorker(worker_);
}

void RawRecoveryDialog::onInit() {
    add(kFileGroup, ControlKind::Group,
        "Click Parse button to add default file settings or create your own file to process "
        "raw recovery.");
    add(kSignaturePath, ControlKind::Edit);
    add(kChooseSignatures, ControlKind::Button, "...");
    add(kLoadDefault, ControlKind::CheckBox, "Load Default Items").checked = true;
    add(kKeepDamaged, ControlKind::CheckBox, "Keep damaged files").checked = false;
    addImageButton(kParse, 168, "Parse");
    addImageButton(kSetting, 173, "Setting");
    add(kSettingNote, ControlKind::Label, "[Add new signatures in \n new/existing file]");
    add(kTree, ControlKind::TreeView);
    add(kList, ControlKind::ListView).columns = {"File(s) List"};
    add(kProgress, ControlKind::ProgressBar);
    addImageButton(kPause, 169, "Pause");
    addImageButton(kResume, 170, "Resume");
    addImageButton(kStop, 175, "Stop");
    add(kStatus, ControlKind::Label);
    addImageButton(kBack, 160, "Back");
    addImageButton(kSave, 171, "Save");
    addHelpButton();
    add(kBrowse, ControlKind::Button, "Browse").visible = false;
    add(kOutputFolder, ControlKind::Edit).visible = false;

    tree.initialiseTree();
    tree.smartCheck = true;
    tree.onItemClicked = [this](TreeItem item) { treeLabelClicked(item); };
    outputFolder.clear();
    // The default path also fills the path edit, so by default the same file is named twice; parse
    // loads it only once.
    defaultSignaturePath = findProgramFile("FileSetting.txt");
    control(kSignaturePath).text = defaultSignaturePath;
    // The progress bar and the Pause, Resume and Stop buttons stay hidden until a Parse or Save
    // starts a job.
    showWorkControls(false);
    control(kStatus).text = "Please select parse button to scan the default file.";
}

void RawRecoveryDialog::showWorkControls(bool visible) {
    for (int id : {kProgress, kPause, kResume, kStop}) control(id).visible = visible;
}

void RawRecoveryDialog::setIdleControls(bool afterScan) {
    control(kBack).enabled = true;
    control(kSetting).enabled = true;
    control(kParse).enabled = true;
    // After a scan the file choice stays locked, as the page has always done.
    control(kChooseSignatures).enabled = !afterScan;
    // refuseParse passes false, so after a turned-down Parse the user can still choose another
    // file and try again.
    control(kSignaturePath).enabled = !afterScan;
    showWorkControls(false);
}

void RawRecoveryDialog::refuseParse() {
    setIdleControls(false);
    control(kStatus).text = kDoneText;
    changed();
}

void RawRecoveryDialog::parse() {
    // Refusing here keeps scans_ from growing while a running job indexes into it.
    if (worker_.running()) {
        message(kBusyText);
        return;
    }
    showWorkControls(true);
    // Each Parse builds its signature set afresh, so nothing is loaded twice.
    std::vector<LoadedSignature> signatures;
    const std::string named = control(kSignaturePath).text;
    bool defaultLoaded = false;
    // With Load Default on, the default records go first. An Io error from readSignatureFile (no
    // path, or the file cannot be opened, sized or read) is skipped. A corrupt file stops the
    // Parse.
    if (control(kLoadDefault).checked) {
        auto loaded = readSignatureFile(defaultSignaturePath);
        if (loaded) {
            signatures = std::move(loaded.value());
            defaultLoaded = true;
        } else if (loaded.error().kind != ErrorKind::Io) {
            // A missing default file is passed over quietly; a broken one is said.
            message(loaded.error().message);
            refuseParse();
            return;
        }
    }
    // Example: with Load Default on and the edit still holding defaultSignaturePath, the file is
    // loaded once. With Load Default off, the same path is read here instead. Any error on this
    // file stops the Parse.
    if (!named.empty() && !(defaultLoaded && named == defaultSignaturePath)) {
        control(kStatus).text = "Processing.....";
        auto loaded = readSignatureFile(named);
        if (!loaded) {
            message(loaded.error().message);
            refuseParse();
            return;
        }
        signatures.insert(signatures.end(), loaded.value().begin(), loaded.value().end());
    }
    // Reached when both sources gave nothing, for example Load Default off and the path edit
    // cleared.
    if (signatures.empty()) {
        message("Enter the info file first..");
        refuseParse();
        return;
    }
    // Each Parse gets a fresh engine, and earlier scans keep theirs, so their tree items can still
    // be saved.
    auto newEngine = std::make_unique<myJpg>();
    newEngine->keepDamaged = control(kKeepDamaged).checked;
    if (auto added = newEngine->addSignatures(signatures); !added) {
        message(added.error().message);
        refuseParse();
        return;
    }
    if (disk_ == nullptr) {
        message("Please Restart the program to re begin necessary initialization...");
        refuseParse();
        return;
    }
    // Example: sizeText "100 MB" gives 100, so the view below is capped at 100 * 2^20 = 104857600
    // bytes.
    const uint64_t megabytes = megabytesOf(volume.sizeText);
    if (megabytes == 0) {
        plainMessage("zero size volume..");
        refuseParse();
        return;
    }
    // The scan reads the chosen volume's own bytes, as many megabytes as its size says.
    VolumeView view(volumeSource(volume, disk_));
    // The view can only shrink. If megabytes * 2^20 overflows, checkedMul gives no value and the
    // full length is kept.
    view.length = std::min(view.length, checkedMul(megabytes, 1ull << 20).value_or(view.length));

    for (int id : {kBack, kChooseSignatures, kSignaturePath, kSetting, kParse})
        control(id).enabled = false;
    control(kStatus).text = "Processing.....";
    changed();
    // The scan is stored before the job starts, and the job finds it by index. The engine sits
    // behind a unique_ptr, so the engine reference taken inside the job does not move with the
    // vector.
    scans_.push_back({std::move(newEngine), view});
    const size_t scanIndex = scans_.size() - 1;
    worker_.start([this, scanIndex](ui::JobContext& job) {
        myJpg& engine = *scans_[scanIndex].engine;
        const VolumeView scanView = scans_[scanIndex].view;
        TreeItem root = 0;
        // These live only for this job: they map category text to its folder item and to its
        // running hit count.
        std::map<std::string, TreeItem> categoryItems;
        std::map<std::string, uint64_t> counts;
        fromWorker([&] {
            root = tree.insertTreeItem(kRootText, kFolderImage, kFolderImage);
            // One folder per distinct category among the rules, in rule order; a repeated category
            // reuses the first folder.
            for (const CarveRule& rule : engine.carveRules) {
                const std::string category = rule.categoryText();
                if (categoryItems.count(category)) continue;
                categoryItems[category] =
                    tree.insertTreeItem(categoryLabel(category), kFolderImage, kFolderImage, root);
            }
            tree.expandTreeItem(root, ExpandCode::Expand);
        });
        std::vector<size_t> found;
        // Moves the queued hit indexes into the tree and empties found. It runs from the hit
        // callback at kHitBatch and once more after carving, so no hit is left out.
        auto flush = [&] {
            if (found.empty()) return;
            fromWorker([&] {
                for (size_t index : found) {
                    const std::string category = engine.hitCategory(engine.hits[index]);
                    // Damaged hits get a category of their own, made when the first comes.
                    if (!categoryItems.count(category))
                        categoryItems[category] = tree.insertTreeItem(
                            categoryLabel(category), kFolderImage, kFolderImage, root);
                    const TreeItem parent = categoryItems[category];
                    const TreeItem item =
                        tree.insertTreeItem(engine.hitText(index), kFileImage, kFileImage, parent);
                    // Packs (scanIndex, index) so that save can find this hit's engine again.
                    tree.setItemData(item, hitData(scanIndex, index));
                    // Rewrites the folder's label on each hit, for example "Pictures (3)" after
                    // its third hit.
                    tree.setTreeItemText(parent, categoryLabel(category) + " (" +
                                                     std::to_string(++counts[category]) + ")");
                }
            });
            found.clear();
        };
        auto scanned = engine.carveVolume(scanView, job, [&](size_t index) {
            found.push_back(index);
            if (found.size() >= kHitBatch) flush();
        });
        flush();
        fromWorker([&] {
            // A failed scan shows its error and no "done.." box. A successful one puts the hit
            // count, the stopped flag and any warnings into the status tooltip.
            if (!scanned) {
                message(scanned.error().message);
            } else {
                std::string details = std::to_string(scanned.value().hitsFound) + " hits";
                if (scanned.value().stopped) details += ", stopped";
                for (const std::string& warning : scanned.value().warnings)
                    details += "\n" + warning;
                control(kStatus).tooltip = details;
            }
            // Controls return to idle after success or failure, with the file choice left locked.
            setIdleControls(true);
            control(kStatus).text = "Scanning processing done.Select save button to save the data";
            if (scanned) plainMessage("done..");
        });
    });
}

void RawRecoveryDialog::treeLabelClicked(TreeItem item) {
    // Rows and listItems are rebuilt together, so row i always names the tree item listItems[i].
    control(kList).rows.clear();
    listItems.clear();
    for (TreeItem child : tree.children(item)) {
        // Folders are skipped by their image, so clicking a root lists nothing and clicking a
        // category lists its hits.
        if (tree.image(child) == kFolderImage) continue;
        control(kList).rows.push_back({std::string(tree.text(child))});
        listItems.push_back(child);
    }
    changed();
}

void RawRecoveryDialog::save() {
    if (tree.countCheckedItems() == 0) {
        message("Please Select item from tree to save");
        return;
    }
    if (worker_.running()) {
        message(kBusyText);
        return;
    }
    // Checked hits, grouped by the scan that found them.
    std::map<size_t, std::vector<size_t>> checked;
    // Walks three levels: each Parse's root, its category folders, then their hits. std::map keeps
    // the scans in ascending order, so they are saved oldest first.
    for (TreeItem root : tree.children(kTreeRoot))
        for (TreeItem category : tree.children(root))
            for (TreeItem hit : tree.children(category)) {
                const uint64_t data = tree.itemData(hit);
                if (data == 0 || !tree.getItemCheck(hit)) continue;
                const size_t scan = static_cast<size_t>((data >> 32) - 1);
                // Example: data 0x0000000200000007 gives scan 1, hit 7. A scan index outside
                // scans_ is dropped.
                if (scan < scans_.size()) checked[scan].push_back(data & 0xFFFFFFFFu);
            }
    if (checked.empty()) {
        message("Please Select item from tree to save");
        return;
    }
    // The folder is asked for once and reused by later saves.
    if (outputFolder.empty()) {
        auto folder = platform_.chooseFolder(this, "Please choose a folder.");
        if (!folder || folder->empty()) return;
        outputFolder = *folder;
        control(kOutputFolder).text = outputFolder;
    }
    showWorkControls(true);
    control(kParse).enabled = false;
    control(kBack).enabled = false;
    changed();
    // checked and the folder are copied into the job, so later changes to outputFolder do not
    // reach a save already running.
    const std::string folder = outputFolder;
    worker_.start([this, checked, folder](ui::JobContext& job) {
        SaveHitsSummary total;
        for (const auto& [scan, hits] : checked) {
            // Stop is checked between scans; saveHits also receives job and reports its own stop.
            if (job.stopRequested()) break;
            SaveHitsSummary one =
                saveHits(*scans_[scan].engine, hits, scans_[scan].view, folder, job);
            total.saved += one.saved;
            total.failed += one.failed;
            // Counts add up across scans, and stopped stays set if any one scan stopped.
            total.stopped = total.stopped || one.stopped;
            total.files.insert(total.files.end(), one.files.begin(), one.files.end());
        }
        const std::string text = saveSummaryText(total, folder);
        fromWorker([&] {
            lastSave_ = total;
            showWorkControls(false);
            control(kParse).enabled = true;
            control(kBack).enabled = true;
            control(kStatus).text = text;
            message(text);
        });
    });
}

void RawRecoveryDialog::chooseSignatureFile() {
    // Only a path that exists is taken; a cancelled dialog leaves the edit unchanged.
    auto path = platform_.openFile(this, "", ".Text Files (*.txt)|*txt||");
    if (path && std::filesystem::exists(*path)) control(kSignaturePath).text = *path;
    changed();
}

void RawRecoveryDialog::closingStep() {
    // Only asks the job to stop; the destructor still finishes the worker.
    worker_.stop();
}

void RawRecoveryDialog::command(int id) {
    switch (id) {
        case kParse:
            // Actions recheck their control's enabled flag here, because command can be called
            // with any id.
            if (control(kParse).enabled) parse();
            return;
        case kChooseSignatures:
            if (control(kChooseSignatures).enabled) chooseSignatureFile();
            return;
        case kLoadDefault:
        case kKeepDamaged:
            // The checked state lives in the control itself; parse reads both boxes once when it
            // starts.
            control(id).checked = !control(id).checked;
            changed();
            return;
        case kSetting: {
            if (!control(kSetting).enabled) return;
            RawSettingDlg editor(platform_);
            // The signature file is never one of the image's own files.
            if (const auto* disk = dynamic_cast<const ContainerSource*>(disk_.get()))
                editor.image = &disk->reader();
            editor.initialise();
            platform_.runModal(&editor);
            return;
        }
        case kSave:
            save();
            return;
        case kBrowse: {
            auto folder = platform_.chooseFolder(this, "Please choose a folder.");
            // A cancelled chooser empties outputFolder, so the next save asks for a folder again.
            outputFolder = folder.value_or("");
            control(kOutputFolder).text = outputFolder;
            changed();
            return;
        }
        case kPause:
            // Pause, Resume and Stop act on whichever job is running, scan or save.
            worker_.pause();
            return;
        case kResume:
            worker_.resume();
            return;
        case kStop:
            worker_.stop();
            // The job ends on its own; its final fromWorker step restores the controls and
            // replaces this text.
            control(kStatus).text = "Stop button pressed.Please wait for the process to stop";
            changed();
            return;
        case kBack:
            if (!control(kBack).enabled) return;
            goBack();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::raw
