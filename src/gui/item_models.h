// Qt item models over the toolkit-free check-box tree and check list. They read the
// models on demand: a folder's rows are listed when a view first asks for them, and
// sync() tells the views only about the rows that changed since the last call, so a
// folder of a million entries is never copied into widgets.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QIcon>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "controls/check_list.h"
#include "controls/check_tree.h"

namespace prendle::gui {

// The icon of a found entry: a folder, or the file type the name's extension gives
// through the MIME database and the icon theme.
QIcon entryIcon(std::string_view name, bool folder);

class CheckTreeModel : public QAbstractItemModel, private CXHtmlTreeObserver {
public:
    // Children whose text is `placeholderText` stand for a folder not filled yet: they
    // are never shown, but their folder shows an expander and fetches on expansion.
    CheckTreeModel(CXHtmlTree& tree, std::string placeholderText, QObject* parent);
    ~CheckTreeModel() override;

    // Called to fill a folder that a view expands.
    std::function<void(TreeItem)> onFetch;
    // Called when a view toggles an item's check box.
    std::function<void(TreeItem)> onCheckToggled;
    // Called after sync for items whose expanded flag the page changed.
    std::function<void(const QModelIndex&, bool)> onExpansion;

    // Tells the views what changed in the tree since the last call.
    void sync();
    QModelIndex indexOf(TreeItem item) const;
    TreeItem itemOf(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex&) const override { return 1; }
    bool hasChildren(const QModelIndex& parent) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void childrenChanged(TreeItem parent) override { dirtyParents_.insert(parent); }
    void cleared() override { reset_ = true; }
    void itemChanged(TreeItem) override { dataDirty_ = true; }
    void expansionChanged(TreeItem item, bool expanded) override {
        expansions_.emplace_back(item, expanded);
    }
    const std::vector<TreeItem>& rowsOf(TreeItem parent) const;
    std::vector<TreeItem> listChildren(TreeItem parent) const;
    void setRows(TreeItem parent, size_t from, const std::vector<TreeItem>& items) const;
    void forget(TreeItem item);

    CXHtmlTree& tree_;
    std::string placeholder_;
    // The rows a view was told about, per folder it asked for, and each item's row.
    mutable std::unordered_map<TreeItem, std::vector<TreeItem>> rows_;
    mutable std::vector<int32_t> rowInParent_;
    std::unordered_set<TreeItem> dirtyParents_;
    std::vector<std::pair<TreeItem, bool>> expansions_;
    bool dataDirty_ = false;
    bool reset_ = false;
};

class CheckListModel : public QAbstractTableModel {
public:
    CheckListModel(CCheckListCtrl& list, QObject* parent);

    // Called when a view toggles a row's check box.
    std::function<void(size_t)> onCheckToggled;
    void sync();

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    CCheckListCtrl& list() { return list_; }

private:
    CCheckListCtrl& list_;
    size_t shown_ = 0;
    uint64_t generation_ = 0, stateVersion_ = 0;
};

// The list's header with the check box of its first column drawn in it.
class CheckHeaderView : public QHeaderView {
public:
    CheckHeaderView(CCheckListCtrl& list, QWidget* parent);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    CCheckListCtrl& list_;
};

}  // namespace prendle::gui
