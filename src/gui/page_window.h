// One page model drawn as a dialog window: widgets built from the controls, kept in step
// with the model by refresh().
#pragma once

#include <QDialog>
#include <QPoint>
#include <QTimer>
#include <map>

#include "controls/check_tree.h"
#include "ui/page.h"

class QWidget;
class QTreeWidget;
class QTreeView;
class QTableView;
class QSplitter;

namespace prendle::browser {
class VolumeScanDlg;
}

namespace prendle::gui {

class CheckTreeModel;
class PreviewPane;
class CheckListModel;

class PageWindow : public QDialog {
public:
    PageWindow(ui::Page& page, QWidget* parent);
    // Brings every control in step with the page now.
    void refresh();
    // Marks the page changed; one short timer refreshes it, however many changes come.
    void scheduleRefresh();
    ui::Page& page() { return page_; }
    // The page is being destroyed: nothing of it may be read any more.
    void pageGone();
    // The views of the page's tree and check list, for tests and benchmarks.
    QTreeView* treeView(int id) const;
    QTableView* checkListView(int id) const;
    // The browser's preview pane, or null on other pages.
    PreviewPane* previewPane() const { return preview_; }
    // Hides or shows the pane (F3), keeping its size for when it comes back.
    void togglePreview();
    bool previewShown() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void reject() override {}

private:
    void build();
    QWidget* makeWidget(const ui::Control& control);
    QWidget* makeTreeView(int id);
    QWidget* makeCheckListView(int id, const ui::Control& control);
    void syncModels();
    void afterInput();
    // Enter previews the list's file, Space toggles its check box, Ctrl+F goes to the search.
    void watchBrowserKeys(browser::VolumeScanDlg& page, int listId);
    bool eventFilter(QObject* watched, QEvent* event) override;

    ui::Page& page_;
    std::map<int, QWidget*> widgets_;
    std::map<int, CheckTreeModel*> treeModels_;
    std::map<int, CheckListModel*> listModels_;
    std::map<int, TreeItem> shownSelection_;
    PreviewPane* preview_ = nullptr;
    QSplitter* previewSplitter_ = nullptr;
    uint64_t shownPreview_ = 0;
    QList<int> previewSizes_;
    QTimer refreshTimer_;
    bool refreshing_ = false;
    bool gone_ = false;
    // The item whose check box the last press toggled: that click is no label click.
    TreeItem checkToggled_ = 0;
    // The About box moves when dragged by any point of its body.
    QPoint dragOffset_;
    bool dragging_ = false;
};

// A progress range and position as an int bar shows them: spans beyond int are scaled.
struct ProgressSteps {
    int maximum = 0;
    int value = 0;
};
ProgressSteps progressSteps(int64_t low, int64_t high, int64_t position);

// Our own icons for the image buttons, drawn rather than shipped.
QIcon actionIcon(int imageResource);

}  // namespace prendle::gui
