/*
 * Runs one browsed volume's page: it parses the volume on a worker, fills a lazy tree of entries
 * and a list of rows, and saves, searches and previews. onInit builds the controls, takes the
 * volume and mode from the parent page, and either opens a parser or takes the advanced page's
 * searched one. It then parses on worker_ and fills the first level when that is done. Folders get
 * a placeholder child until expanded, and list cells are computed only when shown. Save,
 * single-file recovery and search share worker_ and the workBusy flag, while previews run on their
 * own worker where the newest selection wins.
 */
#include "browser/volume_scan_dlg.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "disk/session.h"
#include "fs/common/entry_reader.h"
#include "fs/common/recover.h"
#include "fs/common/recycle_bin.h"
#include "fs/common/safe_name.h"
#include "fs/common/tree_walk.h"
#include "browser/name_search.h"
#include "fs/file_systems.h"

namespace prendle::browser {

using ui::ControlKind;

namespace {
// Shown whenever workBusy is set or worker_ refuses to start because another job runs.
constexpr char kBusyText[] = "Please wait for other process to complete";
}  // namespace

// The worker is stopped and finished before members its job uses are destroyed.
VolumeScanDlg::~VolumeScanDlg() {
    worker_.stop();
    finishWorker(worker_);
}

void VolumeScanDlg::onInit() {
    add(kVolumeLabel, ControlKind::Label, "Volume Data:");
    add(kVolumeEdit, ControlKind::Edit).readOnly = true;
    add(kPattern, ControlKind::Edit);
    addImageButton(kSearch, 172, "Search");
    add(kSearchHint, ControlKind::Label, "* Use \"|\" to find multiple file type ");
    add(kTree, ControlKind::TreeView);
    add(kList, ControlKind::ListView).columns = {
        "File(s) List", "Creation Time", "Access Time", "Modification Time", "Size", "Attribute"};
    add(kProgress, ControlKind::ProgressBar);
    addImageButton(kPause, 169, "Pause");
    addImageButton(kResume, 170, "Resume");
    addImageButton(kStop, 175, "Stop");
    add(kStatus, ControlKind::Label);
    add(kFileSize, ControlKind::Label);
    addImageButton(kBack, 160, "Back");
    addImageButton(kSave, 171, "Save");
    addHelpButton();
    add(kOutputFolder, ControlKind::Edit).visible = false;
    add(kAdvancedGroup, ControlKind::Group, "ADVANCED INPUT :");
    add(kCandidateLabel, ControlKind::Label, "TFS :");
    add(kCandidates, ControlKind::ComboBox);
    add(kClusterLabel, ControlKind::Label, "Sector Per Cluster :");
    add(kClusters, ControlKind::ComboBox);
    add(kHeapLabel, ControlKind::Label, "Heap Offset :");
    add(kHeaps, ControlKind::ComboBox);
    // The advanced inputs stay hidden; they only carry the items and selections copied from the
    // advanced page.
    for (int id : {kAdvancedGroup, kCandidateLabel, kCandidates, kClusterLabel, kClusters,
                   kHeapLabel, kHeaps})
        control(id).visible = false;

    // Busy from the start: save, search and file recovery are refused until the parse ends.
    workBusy = true;
    tree.initialiseTree();
    tree.smartCheck = true;
    tree.onItemClicked = [this](TreeItem item) { treeLabelClicked(item); };
    control(kBack).enabled = false;
    list.columns = control(kList).columns;
    (void)list.initCheckHeader();
    // Names come from the parse when an item is shown; the tree keeps none of them.
    tree.textOfData = [this](uint64_t id) {
        // An id outside the parse gives an empty name instead of reading past it.
        return parser_ && id < parser_->entryCount() ? parser_->name(id) : std::string_view();
    };
    // A row's texts are read only when it is shown.
    list.cellsOf = [this](const CheckListRow& row) { return listCells(row); };

    // The recovery mode page holds the volume and the mode.
    if (Page* modePage = parent()) {
        if (auto* provider = dynamic_cast<VolumeSource*>(modePage)) {
            volume = provider->browsedVolume();
            recoveryMode = provider->browsedMode();
        }
    }
    // The spare text, when set, is shown in place of the index text.
    control(kVolumeEdit).text = volume.spareText.empty() ? volume.indexText : volume.spareText;
    rootItem_ = tree.insertTreeItem(session().rootName, 0, 0);

    type_ = fs::findFileSystem(volume.kind);
    // Without an opener for this kind there is nothing to parse; only Back is left enabled.
    if (type_ == nullptr || type_->open == nullptr) {
        message("not a valid drive.");
        control(kBack).enabled = true;
        control(kStatus).text = "Not a valid Drive .Go back";
        return;
    }
    if (!session().reader) {
        message("Please Restart the program to re begin necessary initialization...");
        return;
    }
    const bool advanced = recoveryMode == fs::ParseMode::Advanced;
    std::optional<fs::CandidateChoice> choice;
    if (advanced) {
        // The advanced input page's object, on which its search ran, and the user's picks.
        takeAdvancedChoices();
        auto* source = dynamic_cast<CandidateSource*>(parent());
        if (source != nullptr) parser_ = source->searchedFileSystem();
        if (!parser_) {
            message("No candidate search ran for this volume.");
            control(kBack).enabled = true;
            control(kStatus).text = "Not a valid Drive .Go back";
            return;
        }
        // A selection of -1 (none) is clamped to the first item.
        choice =
            fs::CandidateChoice{static_cast<size_t>(std::max(control(kCandidates).selection, 0)),
                                static_cast<size_t>(std::max(control(kClusters).selection, 0)),
                                static_cast<size_t>(std::max(control(kHeaps).selection, 0))};
    } else {
        // The volume's own bytes, never its neighbour's.
        VolumeInfo opened = volume;
        // The parser reads through a view limited to this volume, and is given a copy of the
        // volume info.
        parser_ = type_->open(VolumeView(volumeSource(opened, session().disk())), opened,
                              fs::OpenOptions{session().driveFormatted});
    }
    if (type_->startStatus[0] != '\0') control(kStatus).text = type_->startStatus;
    if (advanced && volume.kind == FileSystemKind::Ntfs)
        control(kStatus).text = "Total Ntfs Entries Found:";
    // choice is captured by value; a failed candidate pick skips the parse and is reported like a
    // failed parse.
    worker_.start([this, choice](ui::JobContext& job) {
        Result<fs::ParseSummary> parsed = fs::ParseSummary{};
        if (choice) {
            if (auto used = parser_->useCandidate(*choice); !used) parsed = used.error();
        }
        if (parsed) parsed = parser_->parse(recoveryMode, job);
        // Files in the recycle bin are shown under the names they had before deletion.
        if (parsed && type_->recycleBin) (void)fs::restoreRecycleBinNames(*parser_, job);
        // parsed is captured by reference, so this relies on fromWorker having run the callback
        // before the job returns.
        fromWorker([this, &parsed] {
            // HFS+ ends without a message box: status and tooltip carry the reason and the work
            // controls are hidden.
            if (!parsed && volume.kind == FileSystemKind::HfsPlus) {
                // The HFS+ worker's own ending: the status line says so, no message box;
                // the reason stays at hand on the status line's tooltip.
                summary_ = {};
                summary_.warn(parsed.error().message);
                control(kStatus).text = "Running process Aborted....";
                control(kStatus).tooltip = parsed.error().message;
                control(kBack).enabled = true;
                showWorkControls(false);
                workBusy = false;
                return;
            }
            if (!parsed) {
                // A parse that failed says so, instead of "done" over an empty tree.
                summary_ = {};
                summary_.warn(parsed.error().message);
                control(kStatus).text = parsed.error().message;
                control(kBack).enabled = true;
                workBusy = false;
                message(parsed.error().message);
                return;
            }
            summary_ = parsed.value();
            // parsed_ gates previewEntry, so no preview starts before the tree is filled.
            parsed_ = true;
            insertFirstLevel();
            commonEnding();
        });
    });
}

// Copies items and selection for each of the three pickers the parent page has; a missing one
// keeps its empty defaults, which the clamp in onInit turns into index 0.
void VolumeScanDlg::takeAdvancedChoices() {
    Page* source = parent();
    if (source == nullptr) return;
    for (int id : {kCandidates, kClusters, kHeaps}) {
        if (!source->hasControl(id)) continue;
        control(id).items = source->control(id).items;
        control(id).selection = source->control(id).selection;
    }
}

void VolumeScanDlg::insertFirstLevel() {
    // Image 0 marks a folder and 1 a file throughout the tree; addRootPlaceholders and
    // treeDoubleClicked test these images.
    for (fs::EntryId id : parser_->topLevel()) {
        if (!parser_->usable(id)) continue;
        const bool folder = parser_->isFolder(id);
        TreeItem item = tree.insertDataItem(id, folder ? 0 : 1, folder ? 0 : 1, rootItem_);
        if (parser_->isDeleted(id)) tree.setItemTextColour(item, kDeletedTextColour);
    }
    // The root is expanded after all first-level items are in, so they show at once.
    tree.expandTreeItem(rootItem_, ExpandCode::Expand);
}

void VolumeScanDlg::showWorkControls(bool visible) {
    for (int id : {kProgress, kPause, kResume, kStop}) control(id).visible = visible;
}

// Shared end of a successful parse: placeholders, Back enabled, messages and status per kind and
// mode, details on the tooltip, then the page is no longer busy.
void VolumeScanDlg::commonEnding() {
    addRootPlaceholders();
    control(kBack).enabled = true;
    // The FAT12/16 standard worker says "done..." first.
    const bool fat16 = volume.kind == FileSystemKind::Fat16 || volume.kind == FileSystemKind::Fat12;
    if (fat16 && recoveryMode == fs::ParseMode::Standard) message("done...");
    message("Scanning processing done.Select save button to save the data.");
    control(kStatus).text = "Scanning processing done.Select save button to save the data.";
    // Only the NTFS standard and deep worker follows it with a status of its own.
    if (volume.kind == FileSystemKind::Ntfs && recoveryMode != fs::ParseMode::Advanced)
        control(kStatus).text = "Processing done...";
    // What the parse found and any warnings stay at hand on the status line's tooltip.
    std::string details = summary_.text();
    for (const std::string& warning : summary_.warnings) details += "\n" + warning;
    control(kStatus).tooltip = details;
    showWorkControls(false);
    workBusy = false;
}

void VolumeScanDlg::addRootPlaceholders() {
    for (TreeItem child : tree.children(rootItem_)) {
        // Items shown with the folder image whose entry is not a folder are skipped.
        if (tree.image(child) == 0 && !parser_->isFolder(tree.itemData(child))) continue;
        const uint64_t record = tree.itemData(child);
        // Only folders with children get a placeholder, so empty folders show no expander.
        if (parser_->isFolder(record) && !parser_->children(record).empty())
            tree.insertTreeItem(kPlaceholderText, 1, 1, child);
    }
}

// Replaces a folder's placeholder with its real children once; a first child that is not the
// placeholder means the folder was filled before, and nothing is added.
void VolumeScanDlg::fillChildren(TreeItem item, Trigger trigger) {
    if (!parser_) return;
    const TreeItem first = tree.firstChild(item);
    if (first != 0) {
        if (tree.text(first) != kPlaceholderText) return;
        tree.deleteTreeItem(first);
    }
    const uint64_t record = tree.itemData(item);
    const bool checked = tree.getItemCheck(item);
    for (uint64_t child : parser_->children(record)) {
        // On expansion the fill stops at the first child with an empty name, leaving the rest out.
        if (trigger == Trigger::Expansion && parser_->name(child).empty()) break;
        const bool folder = parser_->isFolder(child);
        TreeItem inserted = tree.insertDataItem(child, folder ? 0 : 1, folder ? 0 : 1, item);
        // Each child folder with children gets its own placeholder, keeping the tree filled one
        // level at a time.
        if (folder && !parser_->children(child).empty())
            tree.insertTreeItem(kPlaceholderText, 1, 1, inserted);
        if (type_->childrenInheritCheck && checked) tree.setItemCheck(inserted, true);
        // Deleted children are coloured only when filled by a label click.
        if (trigger == Trigger::LabelClick && parser_->isDeleted(child))
            tree.setItemTextColour(inserted, kDeletedTextColour);
    }
}

void VolumeScanDlg::treeItemExpanding(TreeItem item) {
    if (parser_ && tree.exists(item) && parser_->isFolder(tree.itemData(item)))
        fillChildren(item, Trigger::Expansion);
    changed();
}

namespace {
// A folder's row that shows only its name, as a double click lists them.
constexpr uint32_t kNameOnly = 1;
}  // namespace

// The group field doubles as a flag: kNameOnly marks rows whose cells stop after the name.
void VolumeScanDlg::addListRow(TreeItem item, bool withTexts) {
    list.addRow(item, withTexts ? 0 : kNameOnly);
}

std::vector<std::string> VolumeScanDlg::listCells(const CheckListRow& row) const {
    std::vector<std::string> cells(6);
    if (!parser_) return cells;
    fs::EntryId id = fs::kNoEntry;
    if (listShowsSearchResults) {
        // A search result: its folder's path and its name.
        id = row.data;
        // A group beyond searchFolders_ means the folder paths for this row have not arrived yet,
        // and the row stays blank.
        if (id >= parser_->entryCount() || row.group >= searchFolders_.size()) return cells;
        cells[0] = searchFolders_[row.group];
        cells[0] += '/';
        cells[0] += parser_->name(id);
    } else {
        const auto item = static_cast<TreeItem>(row.data);
        if (!tree.exists(item)) return cells;
        cells[0] = std::string(tree.text(item));
        if (row.group == kNameOnly) return cells;
        id = tree.itemData(item);
    }
    const EntryDisplayText texts = parser_->displayText(id);
    cells[1] = texts.created;
    cells[2] = texts.accessed;
    cells[3] = texts.modified;
    cells[4] = parser_->sizeText(id);
    cells[5] = texts.attributes;
    return cells;
}

// A folder fills its children and lists only its files; a file lists itself and starts its
// preview.
void VolumeScanDlg::treeLabelClicked(TreeItem item) {
    if (!parser_ || !tree.exists(item) || item == rootItem_) return;
    const uint64_t record = tree.itemData(item);
    if (!parser_->usable(record)) return;
    list.clear();
    listShowsSearchResults = false;
    if (parser_->isFolder(record)) {
        fillChildren(item, Trigger::LabelClick);
        for (TreeItem child : tree.children(item))
            if (tree.text(child) != kPlaceholderText && !parser_->isFolder(tree.itemData(child)))
                addListRow(child, true);
    } else {
        addListRow(item, true);
        previewEntry(record, entryPath(record, item));
    }
    changed();
}

bool VolumeScanDlg::askOutputFolder() {
    auto folder = platform_.chooseFolder(this, "Please choose a folder.");
    // A cancelled choice leaves the text empty, which makes this return false.
    control(kOutputFolder).text = folder.value_or("");
    return !control(kOutputFolder).text.empty();
}

// A folder is filled, its subfolders with placeholders are filled a level further, and the list
// shows name-only rows for children with the file image. A file is recovered on worker_ into the
// output folder.
void VolumeScanDlg::treeDoubleClicked(TreeItem item) {
    if (!parser_ || !tree.exists(item) || item == rootItem_) return;
    const uint64_t record = tree.itemData(item);
    if (!parser_->usable(record)) return;
    if (parser_->isFolder(record)) {
        fillChildren(item, Trigger::DoubleClick);
        for (TreeItem child : tree.children(item)) {
            const TreeItem grandchild = tree.firstChild(child);
            // Calling treeItemExpanding fills each subfolder now, so its expander matches its real
            // children.
            if (grandchild != 0 && tree.text(grandchild) == kPlaceholderText)
                treeItemExpanding(child);
        }
        list.clear();
        for (TreeItem child : tree.children(item))
            if (tree.image(child) != 0) addListRow(child, false);
        changed();
        return;
    }
    // With no output folder chosen the user is asked for one, never a fixed drive path.
    if (control(kOutputFolder).text.empty() && !askOutputFolder()) {
        message("Please select valid output folder");
        return;
    }
    if (workBusy) {
        message(kBusyText);
        return;
    }
    // The saved name is passed through safeFileName before it is joined to the folder.
    const std::string target =
        control(kOutputFolder).text + "/" + safeFileName(parser_->saveName(record));
    // A large file takes its time: written on the worker, the window stays live.
    workBusy = true;
    const bool started = worker_.start([this, record, target](ui::JobContext& job) {
        auto written = fs::recoverFile(*parser_, record, target, job);
        // written is captured by reference, so this relies on fromWorker having run the callback
        // before the job returns.
        fromWorker([this, &written] {
            if (!written) control(kStatus).text = written.error().message;
            workBusy = false;
        });
    });
    // If another job holds worker_, the busy flag set above is undone.
    if (!started) {
        workBusy = false;
        message(kBusyText);
    }
    changed();
}

void VolumeScanDlg::listCheckBoxClicked(size_t row) {
    if (row >= list.rows.size()) return;
    // State image 2 is checked and 1 unchecked; the click flips between them.
    const bool wasChecked = list.rows[row].stateImage == 2;
    list.setRowState(row, wasChecked ? 1 : 2);
    // A search result is checked for saving; its check never reaches the tree.
    if (listShowsSearchResults) {
        changed();
        return;
    }
    const TreeItem item = static_cast<TreeItem>(list.rows[row].data);
    if (tree.exists(item)) tree.setItemCheck(item, !wasChecked);
    changed();
}

fs::EntryId VolumeScanDlg::listRowEntry(size_t row) const {
    if (row >= list.rows.size()) return fs::kNoEntry;
    const uint64_t data = list.rows[row].data;
    if (listShowsSearchResults) return data;
    const auto item = static_cast<TreeItem>(data);
    // Data that does not survive the cast to TreeItem unchanged, or a deleted tree item, yields no
    // entry.
    return data == item && tree.exists(item) ? tree.itemData(item) : fs::kNoEntry;
}

std::string VolumeScanDlg::entryPath(fs::EntryId id, TreeItem item) const {
    if (!tree.exists(item)) return parser_ ? std::string(parser_->name(id)) : std::string();
    std::string path;
    for (TreeItem at = item; tree.exists(at) && at != rootItem_; at = tree.parentOf(at))
        path.insert(0, tree.text(at)).insert(0, 1, '/');
    return path.empty() ? "/" : path;
}

void VolumeScanDlg::listRowSelected(size_t row) {
    const fs::EntryId id = listRowEntry(row);
    if (id == fs::kNoEntry) return;
    // A search result's first cell is its path; a folder's row names a tree item.
    previewEntry(id, listShowsSearchResults ? list.cellText(row, 0)
                                            : entryPath(id, static_cast<TreeItem>(list.rows[row].data)));
}

// Only files of a finished parse are previewed; folders and unusable or out-of-range ids are
// ignored.
void VolumeScanDlg::previewEntry(fs::EntryId id, std::string path) {
    if (!parsed_ || !parser_ || id >= parser_->entryCount() || !parser_->usable(id) ||
        parser_->isFolder(id))
        return;
    wantedPreview_ = id;
    wantedPath_ = std::move(path);
    // The newest selection wins: a preview still reading is stopped and this one follows.
    if (previewWorker_.running()) {
        previewWorker_.stop();
        return;
    }
    startPreview();
}

// The previous job is joined first so only one preview reads at a time; clearing wantedPreview_
// keeps a later finished() from starting it again.
void VolumeScanDlg::startPreview() {
    if (wantedPreview_ == fs::kNoEntry) return;
    previewWorker_.join();
    const fs::EntryId id = wantedPreview_;
    wantedPreview_ = fs::kNoEntry;
    // Only planned reads may run beside a save or search of their own file system, unless
    // its extraction is safe on several threads at once.
    const bool parallel = type_ != nullptr && type_->parallelExtract;
    const bool mayExtract = !workBusy || parallel;
    // The reader is made once and shared by every later preview, with its parallel mode fixed at
    // that time.
    if (!entryReader_) entryReader_ = std::make_unique<fs::EntryReader>(*parser_, parallel);
    // The parser is captured as a copy of parser_, and the path is copied, so the job does not
    // read members the interface thread may change.
    previewWorker_.start([this, id, path = wantedPath_, parser = parser_,
                          mayExtract](ui::JobContext& job) {
        const fs::FreeSpace* free = nullptr;
        if (parser->isDeleted(id)) {
            std::lock_guard lock(freeSpaceMutex_);
            // Unallocated ranges are computed once, only when a deleted entry is first previewed,
            // and guarded since previews may overlap a join.
            if (!freeSpace_) freeSpace_ = parser->unallocatedRanges();
            free = &*freeSpace_;
        }
        auto loaded = std::make_shared<const FilePreview>(
            loadPreview(*parser, *entryReader_, id, path, free, job, mayExtract));
        // A stopped preview is discarded, so a stale result never replaces a newer selection's.
        if (job.stopRequested()) return;
        post([this, loaded] {
            preview_ = loaded;
            // A fresh HexPages per preview drops the previous file's cached pages.
            hexPages_ = std::make_shared<HexPages>(loaded->reader);
            ++previewVersion_;
        });
    });
}

void VolumeScanDlg::PreviewSink::finished() {
    // A selection made while the last preview read starts now.
    page_.post([this] {
        if (page_.wantedPreview_ != fs::kNoEntry) page_.startPreview();
    });
}

void VolumeScanDlg::waitForPreview() {
    platform_.waitUntil([this] { return !previewWorker_.running(); });
}

std::string VolumeScanDlg::fileSizeText(fs::EntryId id) const {
    if (volume.kind == FileSystemKind::Ntfs) return "File size: " + parser_->sizeText(id);
    // Other kinds show whole kilobytes by integer division; 1500 bytes shows "1 kb".
    return "File size: " + std::to_string(parser_->facts(id).size / 1024) + " kb";
}

std::vector<fs::EntryId> VolumeScanDlg::checkedSearchResults() const {
    std::vector<fs::EntryId> out;
    if (!listShowsSearchResults) return out;
    for (const CheckListRow& row : list.rows)
        if (row.stateImage == 2) out.push_back(row.data);
    return out;
}

// Checks run in order: busy, then output folder, then parser. Search results checked in the list
// are saved first; otherwise the selected folder's children or, for the root, every first-level
// item.
void VolumeScanDlg::save() {
    if (workBusy) {
        message(kBusyText);
        return;
    }
    if (!askOutputFolder()) {
        message("Please select valid output folder");
        return;
    }
    if (!parser_) return;
    // Search results checked in the list are saved as they are; else the tree's folder.
    std::vector<fs::EntryId> entries = checkedSearchResults();
    if (entries.empty()) {
        const TreeItem selected = tree.selectedItem();
        if (!tree.exists(selected)) return;
        const bool rootSelected = selected == rootItem_;
        const uint64_t folder = rootSelected ? 0 : tree.itemData(selected);
        if (!rootSelected && !parser_->isFolder(folder)) return;
        // The top item stands for the volume's first level; a folder for what it holds.
        if (rootSelected) {
            for (TreeItem child : tree.children(rootItem_)) entries.push_back(tree.itemData(child));
        } else {
            entries = parser_->children(folder);
        }
    }
    const std::string outputFolder = control(kOutputFolder).text;
    workBusy = true;
    const bool started = worker_.start([this, entries, outputFolder](ui::JobContext& job) {
        // Counting a million entries takes a moment: not on the interface thread.
        const uint64_t count = fs::countFiles(*parser_, entries);
        bool confirmed = false;
        // The count sets the progress range and is confirmed on the interface thread; confirmed is
        // read right after, so fromWorker must have run this before returning.
        fromWorker([this, count, &confirmed] {
            control(kProgress).rangeLow = 0;
            control(kProgress).rangeHigh = static_cast<int64_t>(count);
            confirmed = platform_.messageBox(this,
                                             "number of files found inside this folder = " +
                                                 std::to_string(count) +
                                                 " .do u want to continue dumping these files..?",
                                             std::nullopt, ui::Icon::None,
                                             ui::Buttons::YesNo) == ui::Answer::Yes;
            if (confirmed)
                showWorkControls(true);
            else
                workBusy = false;
        });
        if (!confirmed) return;
        // The job's reports, and the size of the file being written on its own line.
        class SaveProgress : public Progress {
        public:
            SaveProgress(VolumeScanDlg& page, ui::JobContext& job) : page_(page), job_(job) {}
            void status(const std::string& text) override { job_.status(text); }
            void progressRange(uint64_t lower, uint64_t upper) override {
                job_.progressRange(lower, upper);
            }
            void progressPos(uint64_t position) override { job_.progressPos(position); }
            void savingEntry(uint64_t entry) override {
                page_.reportText(kFileSize, page_.fileSizeText(entry));
            }
            bool checkpoint() override { return job_.checkpoint(); }
            bool stopRequested() const override { return job_.stopRequested(); }
            void requestStop() override { job_.requestStop(); }

        private:
            VolumeScanDlg& page_;
            ui::JobContext& job_;
        } progress(*this, job);
        fs::RecoverOptions options;
        options.parallelExtract = type_->parallelExtract;
        const fs::RecoverReport report =
            fs::recoverEntries(*parser_, entries, outputFolder, progress, options);
        fromWorker([this, count, &report] {
            // A stopped save leaves the bar at the files written; a whole one fills it to the
            // count.
            control(kProgress).position =
                static_cast<int64_t>(report.stopped ? report.filesWritten : count);
            control(kFileSize).text.clear();
            showWorkControls(false);
            workBusy = false;
            // A stopped save says so: "work done" alone would read as a whole save.
            const std::string stopped =
                report.stopped ? "\n\nStopped: " + std::to_string(report.filesWritten) + " of " +
                                     std::to_string(count) + " files were saved."
                               : std::string();
            if (report.failures.empty() && report.lostDeleted.empty()) {
                message("work done" + stopped);
                return;
            }
            // Failures are said at the end, where no later status can hide them.
            const std::string failures = fs::failureSummary(report);
            // The status line takes only the first line of the failure summary; the full text goes
            // to the message box.
            control(kStatus).text = failures.substr(0, failures.find('\n'));
            message("work done" + stopped + "\n\n" + failures);
        });
    });
    if (!started) {
        // Another job still runs: the page is not left marked busy.
        workBusy = false;
        message(kBusyText);
    }
    changed();
}

// Disabling the tree, Search and Save while busy keeps the tree from being changed during the
// walk.
void VolumeScanDlg::setSearching(bool searching) {
    workBusy = searching;
    // The tree is greyed while disabled.
    for (int id : {kTree, kSearch, kSave}) control(id).enabled = !searching;
}

// Walks every first-level folder on worker_, matching file names against the pattern and sending
// matches to the list in batches. Each row's group points at its folder's path in searchFolders_,
// which is posted along with or before the rows. An empty pattern walks nothing and just reports
// the search as finished.
void VolumeScanDlg::search() {
    if (workBusy) {
        message(kBusyText);
        return;
    }
    const std::string pattern = control(kPattern).text;
    list.clear();
    searchFolders_.clear();
    listShowsSearchResults = true;
    std::optional<NameMatcher> matcher = NameMatcher::compile(pattern);
    if (!matcher) {
        changed();
        platform_.messageBox(this,
                             "such characters are not allowed for search.Try again with "
                             "different pattern.",
                             std::nullopt, ui::Icon::None, ui::Buttons::Ok);
        return;
    }
    const std::string rootText(tree.text(rootItem_));
    // First-level ids and the root text are copied here, so the worker never reads the tree.
    std::vector<fs::EntryId> firstLevel;
    for (TreeItem child : tree.children(rootItem_)) firstLevel.push_back(tree.itemData(child));
    setSearching(true);
    showWorkControls(true);
    const bool started = worker_.start([this, matcher = std::move(*matcher), pattern, rootText,
                                        firstLevel](ui::JobContext& job) {
        uint64_t matches = 0;
        // Rows go to the list in batches and without waiting for the interface thread,
        // with the paths of the folders they name that the list has not been sent yet.
        std::vector<std::pair<fs::EntryId, uint32_t>> batch;
        std::vector<std::string> newFolders;
        uint32_t foldersSent = 0;
        fs::EntryId lastFolder = fs::kNoEntry;
        bool anyFolder = false;
        auto lastFlush = std::chrono::steady_clock::now();
        // post copies the moved batch and folders, so the worker can refill them without waiting;
        // matches is the count at the time of the flush.
        auto flush = [&] {
            if (batch.empty() && newFolders.empty()) return;
            foldersSent += static_cast<uint32_t>(newFolders.size());
            post([this, rows = std::move(batch), folders = std::move(newFolders), matches]() mutable {
                for (std::string& folder : folders) searchFolders_.push_back(std::move(folder));
                for (auto [record, folder] : rows) list.addRow(record, folder);
                control(kStatus).text = "searched file " + std::to_string(matches);
            });
            batch = {};
            newFolders = {};
            lastFlush = std::chrono::steady_clock::now();
        };
        uint64_t visited = 0;
        auto consider = [&](fs::EntryId id, const std::string& path, fs::EntryId folder) {
            if (parser_->isFolder(id)) return;
            job.progressPos(++visited);
            const std::string_view name = parser_->name(id);
            if (name.empty() || !matcher.matches(name)) return;
            ++matches;
            // A folder's files come one after another in the walk: its path is kept once.
            if (!anyFolder || folder != lastFolder) {
                // The folder path is the file's path minus "/name"; example: "Root/docs/a.txt"
                // with name "a.txt" cuts at 15 - 5 - 1 = 9, giving "Root/docs".
                const size_t cut = path.size() > name.size() ? path.size() - name.size() - 1 : 0;
                newFolders.push_back(path.substr(0, cut));
                lastFolder = folder;
                anyFolder = true;
            }
            // The group is the index that folder's path will have once everything sent is
            // appended; example: with 3 folders sent and 2 new in this batch, a row of the second
            // new one gets 4.
            batch.emplace_back(id, foldersSent + static_cast<uint32_t>(newFolders.size()) - 1);
            // Full batches go at once, others at least every tenth of a second.
            if (batch.size() >= 4096 ||
                (batch.size() % 64 == 0 &&
                 std::chrono::steady_clock::now() - lastFlush > std::chrono::milliseconds(100)))
                flush();
        };
        if (!pattern.empty()) {
            for (fs::EntryId record : firstLevel) {
                if (!parser_->usable(record)) continue;
                const std::string path = rootText + "/" + std::string(parser_->name(record));
                if (!parser_->isFolder(record)) {
                    // First-level files share the no-entry folder, so their common path is kept
                    // once while they come in a row.
                    consider(record, path, fs::kNoEntry);
                    continue;
                }
                // The bar follows the files of each first-level folder in turn.
                const uint64_t count = fs::countFiles(*parser_, {record});
                visited = 0;
                job.progressRange(0, count);
                fs::walkTree(
                    *parser_, record, path,
                    [&](fs::EntryId child, const std::string& childPath, fs::EntryId folder) {
                        consider(child, childPath, folder);
                        return true;
                    },
                    &job);
                job.progressPos(count);
                // A closing page ends the search at once instead of walking on.
                if (ending_) break;
                // A stop ends the walk of this folder only; the next one is searched.
                worker_.stopRequested = false;
            }
        }
        flush();
        // Once the page is closing, the interface is left untouched.
        if (ending_) return;
        fromWorker([this] {
            setSearching(false);
            platform_.messageBox(this, "Searching Finished", std::nullopt, ui::Icon::None,
                                 ui::Buttons::Ok);
            control(kStatus).text = "Searching Finished";
            showWorkControls(false);
        });
    });
    if (!started) {
        // Another job still runs: nothing is left busy.
        setSearching(false);
        showWorkControls(false);
        message(kBusyText);
    }
    changed();
}

// ending_ tells a running search to leave its remaining folders and skip its ending on the
// interface thread.
void VolumeScanDlg::closingStep() {
    ending_ = true;
    if (parser_) {
        worker_.stop();
        control(kStatus).text = "All thread Stopped";
    }
}

void VolumeScanDlg::command(int id) {
    switch (id) {
        case kPause:
            worker_.pause();
            control(kStatus).text = "Pause button pressed";
            changed();
            return;
        case kResume:
            worker_.resume();
            control(kStatus).text = "Resume button pressed";
            changed();
            return;
        case kStop:
            if (!parser_) return;
            worker_.stop();
            control(kStatus).text =
                "stop button pressed.Please wait for the process to be stopped.";
            changed();
            return;
        case kSave:
            save();
            return;
        case kSearch:
            search();
            return;
        case kBack:
            // Back is ignored while disabled, as during a parse, even if the command arrives.
            if (!control(kBack).enabled) return;
            goBack();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::browser
