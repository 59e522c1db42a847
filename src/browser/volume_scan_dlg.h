// The browser page: starts the parse of the chosen volume on a worker, shows what it
// found in the check-box tree and list, fills folders on demand, searches names and saves
// a folder's files. Tested headless; the Qt front end draws its tree and list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controls/check_list.h"
#include "browser/file_preview.h"
#include "controls/check_tree.h"
#include "fs/common/file_system.h"
#include "ui/page.h"
#include "ui/worker.h"
#include "volumes/volume_info.h"

namespace prendle::browser {

inline constexpr char kPlaceholderText[] = "..DUMY..";

// The page before the browser: it holds the volume and the recovery mode.
class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual VolumeInfo browsedVolume() const = 0;
    virtual fs::ParseMode browsedMode() const = 0;
};

// The advanced input page: the file system its search ran on. The browser's Advanced
// parse runs on that object, from the candidate chosen in the page's lists.
class CandidateSource {
public:
    virtual ~CandidateSource() = default;
    virtual std::shared_ptr<fs::FileSystem> searchedFileSystem() const = 0;
};

class VolumeScanDlg : public ui::Page {
public:
    static constexpr int kTemplate = 139;
    enum Id {
        kVolumeLabel = 1056,
        kVolumeEdit = 1324,
        kPattern = 1319,
        kSearch = 1318,
        kSearchHint = 1320,
        kTree = 1042,
        kList = 1268,
        kProgress = 1055,
        kPause = 1060,
        kResume = 1061,
        kStop = 1059,
        kStatus = 1033,
        kFileSize = 1119,
        kBack = 1057,
        kSave = 1269,
        kOutputFolder = 1107,
        // Hidden: the advanced input page's choices (Advanced mode).
        kCandidateLabel = 1062,
        kCandidates = 1063,
        kClusterLabel = 1068,
        kClusters = 1069,
        kAdvancedGroup = 1070,
        kHeapLabel = 1076,
        kHeaps = 1077,
    };
    // The volume and mode come from the recovery mode page (its parent).
    explicit VolumeScanDlg(ui::Platform& platform) : Page(platform, kTemplate), worker_(sink_) {}
    ~VolumeScanDlg() override;

    void command(int id) override;
    // Tree and list input, as the front end reports it.
    void treeItemExpanding(TreeItem item);
    void treeLabelClicked(TreeItem item);
    void treeDoubleClicked(TreeItem item);
    void listCheckBoxClicked(size_t row);
    CXHtmlTree* treeModel(int id) override { return id == kTree ? &tree : nullptr; }
    CCheckListCtrl* checkListModel(int id) override { return id == kList ? &list : nullptr; }
    void treeExpanding(int, uint32_t item) override { treeItemExpanding(item); }
    void treeDoubleClicked(int, uint32_t item) override {
        treeDoubleClicked(static_cast<TreeItem>(item));
    }
    void checkListClicked(int, size_t row) override { listCheckBoxClicked(row); }

    // The preview pane follows the list's selection (and a file's label in the tree): the
    // file is read on a worker of its own, bounded, and the pane redrawn when it is there.
    void listRowSelected(size_t row);
    void previewEntry(fs::EntryId id, std::string path);
    // What the pane shows now; null before the first selection.
    std::shared_ptr<const FilePreview> preview() const { return preview_; }
    std::shared_ptr<HexPages> hexPages() const { return hexPages_; }
    // Bumped when the pane has something new to draw.
    uint64_t previewVersion() const { return previewVersion_; }
    void waitForPreview();
    // The entry a list row shows: a tree item's, or a search result's own.
    fs::EntryId listRowEntry(size_t row) const;
    std::string entryPath(fs::EntryId id, TreeItem item) const;

    CXHtmlTree tree;
    CCheckListCtrl list;
    VolumeInfo volume;
    fs::ParseMode recoveryMode = fs::ParseMode::Standard;
    std::atomic<bool> workBusy{true};
    bool listShowsSearchResults = false;
    fs::FileSystem* currentParser() { return parser_.get(); }
    // What the last parse found, and the last save's closing report.
    const fs::ParseSummary& parseSummary() const { return summary_; }
    ui::Worker& worker() { return worker_; }
    TreeItem rootItem() const { return rootItem_; }

private:
    void onInit() override;
    void closingStep() override;
    void endWork() override {
        ending_ = true;
        worker_.stop();
        finishWorker(worker_);
    }
    void commonEnding();
    void takeAdvancedChoices();
    void insertFirstLevel();
    void addRootPlaceholders();
    enum class Trigger { Expansion, LabelClick, DoubleClick };
    void fillChildren(TreeItem item, Trigger trigger);
    void addListRow(TreeItem item, bool withTexts);
    std::vector<std::string> listCells(const CheckListRow& row) const;
    void save();
    void search();
    bool askOutputFolder();
    void showWorkControls(bool visible);
    void setSearching(bool searching);
    std::string fileSizeText(fs::EntryId id) const;
    std::vector<fs::EntryId> checkedSearchResults() const;

    void startPreview();
    class PreviewSink : public ui::WorkerSink {
    public:
        explicit PreviewSink(VolumeScanDlg& page) : page_(page) {}
        void progressRange(uint64_t, uint64_t) override {}
        void progressPos(uint64_t) override {}
        void status(const std::string&) override {}
        void finished() override;

    private:
        VolumeScanDlg& page_;
    };

    const fs::FileSystemType* type_ = nullptr;
    // Shared with the advanced input page in Advanced mode, whose search ran on it.
    std::shared_ptr<fs::FileSystem> parser_;
    fs::ParseSummary summary_;
    TreeItem rootItem_ = 0;
    // The folders of the search's results: a result row names its folder here, so each
    // folder's path is kept once, not once per file.
    std::vector<std::string> searchFolders_;
    // Set as the page closes or exits: a search then ends instead of going on to the next
    // folder, which a Stop alone does.
    std::atomic<bool> ending_{false};
    // Every worker job reports its status and progress here.
    ui::ControlSink sink_{*this, kStatus, kProgress};
    ui::Worker worker_;
    bool parsed_ = false;
    // The preview: what is shown, what was asked for last, and the volume's free space
    // (asked of the file system once, for the note on deleted files).
    std::shared_ptr<const FilePreview> preview_;
    std::shared_ptr<HexPages> hexPages_;
    uint64_t previewVersion_ = 0;
    fs::EntryId wantedPreview_ = fs::kNoEntry;
    std::string wantedPath_;
    std::mutex freeSpaceMutex_;
    std::optional<fs::FreeSpace> freeSpace_;
    // Opens the previewed files; made once the parse has ended, kept while the page lives.
    std::unique_ptr<fs::EntryReader> entryReader_;
    PreviewSink previewSink_{*this};
    ui::Worker previewWorker_{previewSink_};
};

}  // namespace prendle::browser
