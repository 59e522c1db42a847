/*
 * Qt models that show a check tree (CXHtmlTree) and a check list (CCheckListCtrl) to Qt views,
 * plus a header that draws the list's header check box. CheckTreeModel builds each parent's row
 * list only when a view asks, keeps it in rows_, and records each item's row in rowInParent_. Its
 * sync() turns the pending state in reset_, dirtyParents_, dataDirty_ and expansions_ into Qt
 * signals: a reset, row removals and insertions for the part of a folder that changed, repaints,
 * and expansion callbacks. Placeholder children stay hidden but mark a folder whose rows arrive
 * through fetchMore and onFetch. CheckListModel compares the list's row count, generation and
 * stateVersion with its own copies to choose between a reset, an append and a repaint.
 */
#include "gui/item_models.h"

#include <QApplication>
#include <QColor>
#include <QHash>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace prendle::gui {

namespace {
// The low byte is red, the next green, the next blue, so 0x0000FF gives pure red and 0xFF0000 pure
// blue.
QColor colourOf(int64_t colourRef) {
    const auto c = static_cast<uint32_t>(colourRef);
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// Only the low two bits count: 2 is checked, 3 partly checked, 0 and 1 unchecked, so 6 (binary
// 110) is checked.
Qt::CheckState checkStateOf(int stateImage) {
    switch (stateImage & 3) {
        case 2:
            return Qt::Checked;
        case 3:
            return Qt::PartiallyChecked;
        default:
            return Qt::Unchecked;
    }
}
}  // namespace

// Every folder shares one icon. A file's icon comes from the MIME type its extension suggests and
// is cached under the lower-cased extension.
QIcon entryIcon(std::string_view name, bool folder) {
    static const QIcon folderIcon =
        QIcon::fromTheme("folder", QApplication::style()->standardIcon(QStyle::SP_DirIcon));
    if (folder) return folderIcon;
    // Looked up once per extension: a folder of a million files has few of them.
    static QHash<QString, QIcon> byExtension;
    const QString fileName = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const qsizetype dot = fileName.lastIndexOf('.');
    // A dot at position 0 does not start an extension, so ".profile" and "README" both use the
    // empty key and share whichever icon was cached first for it.
    const QString extension = dot > 0 ? fileName.mid(dot + 1).toLower() : QString();
    auto found = byExtension.constFind(extension);
    if (found != byExtension.constEnd()) return *found;
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    static const QIcon fallback = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // The theme's icon for the exact type comes first, then its generic icon, then the style's
    // plain file icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = fallback;
    byExtension.insert(extension, icon);
    return icon;
}

CheckTreeModel::CheckTreeModel(CXHtmlTree& tree, std::string placeholderText, QObject* parent)
    : QAbstractItemModel(parent), tree_(tree), placeholder_(std::move(placeholderText)) {
    // The tree now reports its changes to this model.
    tree_.observer = this;
}

// The page, and its tree, may already be gone when the window goes.
CheckTreeModel::~CheckTreeModel() = default;

// Children come in tree order, without the placeholder item that stands for rows not yet fetched.
std::vector<TreeItem> CheckTreeModel::listChildren(TreeItem parent) const {
    std::vector<TreeItem> out;
    for (TreeItem c = tree_.firstChild(parent); c != 0; c = tree_.nextSibling(c))
        if (tree_.text(c) != placeholder_) out.push_back(c);
    return out;
}

// Rows before from are kept and the rest are replaced by items[from..]. rowInParent_ grows to
// item*1.5+1, so item 10 in a table of 5 grows it to 16, with -1 in the new slots.
void CheckTreeModel::setRows(TreeItem parent, size_t from,
                             const std::vector<TreeItem>& items) const {
    std::vector<TreeItem>& rows = rows_[parent];
    rows.resize(from);
    for (size_t i = from; i < items.size(); ++i) {
        const TreeItem item = items[i];
        if (item >= rowInParent_.size()) rowInParent_.resize(item + 1 + item / 2, -1);
        rowInParent_[item] = static_cast<int32_t>(i);
        rows.push_back(item);
    }
}

// The first request for a parent fills its rows. The returned reference lasts only until rows_
// changes again.
const std::vector<TreeItem>& CheckTreeModel::rowsOf(TreeItem parent) const {
    auto found = rows_.find(parent);
    if (found != rows_.end()) return found->second;
    setRows(parent, 0, listChildren(parent));
    return rows_[parent];
}

// The walk uses an explicit stack, so deep folders need no recursion. rowInParent_ keeps stale
// rows, but indexOf rejects them by checking siblings[row].
void CheckTreeModel::forget(TreeItem item) {
    // The item's cached rows go, and those of every cached folder below it.
    std::vector<TreeItem> pending{item};
    while (!pending.empty()) {
        const TreeItem current = pending.back();
        pending.pop_back();
        auto found = rows_.find(current);
        if (found == rows_.end()) continue;
        pending.insert(pending.end(), found->second.begin(), found->second.end());
        rows_.erase(found);
    }
}

TreeItem CheckTreeModel::itemOf(const QModelIndex& index) const {
    // An index stores the TreeItem as its internal id, and an invalid index stands for the root.
    return index.isValid() ? static_cast<TreeItem>(index.internalId()) : kTreeRoot;
}

QModelIndex CheckTreeModel::indexOf(TreeItem item) const {
    if (item == kTreeRoot || !tree_.exists(item)) return {};
    // rowsOf runs first because it may be what fills rowInParent_ for this item.
    const std::vector<TreeItem>& siblings = rowsOf(tree_.parentOf(item));
    if (item >= rowInParent_.size() || rowInParent_[item] < 0) return {};
    const int row = rowInParent_[item];
    // This check catches a stale row left behind by forget or setRows.
    if (static_cast<size_t>(row) >= siblings.size() || siblings[static_cast<size_t>(row)] != item)
        return {};
    return createIndex(row, 0, static_cast<quintptr>(item));
}

QModelIndex CheckTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0) return {};
    const std::vector<TreeItem>& rows = rowsOf(itemOf(parent));
    if (static_cast<size_t>(row) >= rows.size()) return {};
    return createIndex(row, 0, static_cast<quintptr>(rows[static_cast<size_t>(row)]));
}

QModelIndex CheckTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return indexOf(tree_.parentOf(itemOf(child)));
}

int CheckTreeModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children, as Qt's tree views expect.
    if (parent.column() > 0) return 0;
    return static_cast<int>(rowsOf(itemOf(parent)).size());
}

// A folder that holds only its placeholder still shows an expander.
bool CheckTreeModel::hasChildren(const QModelIndex& parent) const {
    // A folder with only its placeholder still shows an expander.
    return tree_.firstChild(itemOf(parent)) != 0;
}

// The root is never fetched. A folder can fetch only while its first child is the placeholder.
bool CheckTreeModel::canFetchMore(const QModelIndex& parent) const {
    const TreeItem first = tree_.firstChild(itemOf(parent));
    return parent.isValid() && first != 0 && tree_.text(first) == placeholder_;
}

void CheckTreeModel::fetchMore(const QModelIndex& parent) {
    // onFetch fills the tree, and sync then announces the new rows.
    if (onFetch) onFetch(itemOf(parent));
    sync();
}

QVariant CheckTreeModel::data(const QModelIndex& index, int role) const {
    const TreeItem item = itemOf(index);
    if (!index.isValid() || !tree_.exists(item)) return {};
    switch (role) {
        case Qt::DisplayRole: {
            const std::string_view text = tree_.text(item);
            return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        }
        case Qt::CheckStateRole:
            return tree_.checkBoxes ? QVariant(checkStateOf(tree_.stateImage(item))) : QVariant();
        case Qt::DecorationRole:
            // Image 0xFFFE means no icon, and image 0 is treated as a folder.
            if (tree_.image(item) == 0xFFFE) return {};
            return entryIcon(tree_.text(item), tree_.image(item) == 0);
        case Qt::ForegroundRole: {
            const int64_t colour = tree_.textColour(item);
            // A negative colour keeps the view's default text colour.
            return colour >= 0 ? QVariant(colourOf(colour)) : QVariant();
        }
        default:
            return {};
    }
}

// The new value is ignored: onCheckToggled changes the tree, and sync shows the result.
bool CheckTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
    if (role != Qt::CheckStateRole || !index.isValid()) return false;
    if (onCheckToggled) onCheckToggled(itemOf(index));
    sync();
    return true;
}

Qt::ItemFlags CheckTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    // Items can always be checked, but they are enabled only when the tree says so.
    if (tree_.enabled(itemOf(index))) flags |= Qt::ItemIsEnabled;
    return flags;
}

void CheckTreeModel::sync() {
    // A reset drops every cache, so views ask for all rows again, and any dirty parents or data
    // marks become moot.
    if (reset_) {
        beginResetModel();
        rows_.clear();
        rowInParent_.clear();
        dirtyParents_.clear();
        expansions_.clear();
        reset_ = false;
        dataDirty_ = false;
        endResetModel();
        return;
    }
    // Parents first, so a folder is brought in step before the folders inside it.
    std::vector<TreeItem> dirty(dirtyParents_.begin(), dirtyParents_.end());
    dirtyParents_.clear();
    // Dirty parents are handled in ascending item number.
    std::sort(dirty.begin(), dirty.end());
    for (TreeItem parent : dirty) {
        auto found = rows_.find(parent);
        if (found == rows_.end()) continue;  // no view has asked for these rows yet
        // A parent that no longer exists, or can no longer be reached, loses its cache without
        // signals.
        if (parent != kTreeRoot && !tree_.exists(parent)) {
            forget(parent);
            continue;
        }
        const QModelIndex parentIndex = indexOf(parent);
        if (parent != kTreeRoot && !parentIndex.isValid()) {
            forget(parent);
            continue;
        }
        const std::vector<TreeItem> now = listChildren(parent);
        std::vector<TreeItem>& shown = rows_[parent];
        // Only the common prefix is kept. For example, shown [4,7,9] and now [4,8,9,11] give
        // same=1, so rows 1–2 are removed and rows 1–3 inserted.
        size_t same = 0;
        while (same < shown.size() && same < now.size() && shown[same] == now[same]) ++same;
        if (shown.size() > same) {
            beginRemoveRows(parentIndex, static_cast<int>(same), static_cast<int>(shown.size()) - 1);
            std::vector<TreeItem> removed(shown.begin() + static_cast<ptrdiff_t>(same), shown.end());
            rows_[parent].resize(same);
            // Items that leave also lose the caches of any folders below them.
            for (TreeItem item : removed) forget(item);
            endRemoveRows();
        }
        if (now.size() > same) {
            beginInsertRows(parentIndex, static_cast<int>(same), static_cast<int>(now.size()) - 1);
            setRows(parent, same, now);
            endInsertRows();
        }
    }
    if (dataDirty_) {
        dataDirty_ = false;
        // One notice per shown folder; the views repaint only what is on screen.
        std::vector<std::pair<TreeItem, int>> shownFolders;
        // The folders are gathered first because index() calls rowsOf, which can add to rows_
        // during the loop.
        for (const auto& [parent, rows] : rows_)
            if (!rows.empty()) shownFolders.emplace_back(parent, static_cast<int>(rows.size()));
        for (auto [parent, count] : shownFolders) {
            const QModelIndex parentIndex = indexOf(parent);
            if (parent != kTreeRoot && !parentIndex.isValid()) continue;
            emit dataChanged(index(0, 0, parentIndex), index(count - 1, 0, parentIndex));
        }
    }
    std::vector<std::pair<TreeItem, bool>> expansions;
    // The swap empties expansions_ first, so expansions queued by callbacks wait for the next
    // sync.
    expansions.swap(expansions_);
    if (onExpansion)
        for (auto [item, expanded] : expansions)
            if (QModelIndex at = indexOf(item); at.isValid()) onExpansion(at, expanded);
}

// The model starts from the list's current row count and versions, so views see the rows it
// already has.
CheckListModel::CheckListModel(CCheckListCtrl& list, QObject* parent)
    : QAbstractTableModel(parent),
      list_(list),
      shown_(list.rows.size()),
      generation_(list.generation),
      stateVersion_(list.stateVersion) {}

void CheckListModel::sync() {
    const size_t now = list_.rows.size();
    // A new generation or a shorter list forces a reset. Otherwise growth from 10 to 14 rows
    // inserts rows 10–13.
    if (list_.generation != generation_ || now < shown_) {
        beginResetModel();
        generation_ = list_.generation;
        stateVersion_ = list_.stateVersion;
        shown_ = now;
        endResetModel();
        return;
    }
    if (now > shown_) {
        beginInsertRows({}, static_cast<int>(shown_), static_cast<int>(now) - 1);
        shown_ = now;
        endInsertRows();
    }
    if (list_.stateVersion != stateVersion_) {
        stateVersion_ = list_.stateVersion;
        // Check states show only in column 0, so only that column repaints. The header repaints
        // too because its check box may have changed.
        if (shown_ > 0) emit dataChanged(index(0, 0), index(static_cast<int>(shown_) - 1, 0));
        emit headerDataChanged(Qt::Horizontal, 0, 0);
    }
}

int CheckListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_);
}

int CheckListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(list_.columns.size());
}

QVariant CheckListModel::data(const QModelIndex& index, int role) const {
    const auto row = static_cast<size_t>(index.row());
    const auto column = static_cast<size_t>(index.column());
    // Display and tooltip share the cell text.
    if (!index.isValid() || row >= list_.rows.size()) return {};
    const CheckListRow& r = list_.rows[row];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return QString::fromStdString(list_.cellText(row, column));
        case Qt::CheckStateRole:
            // State image 0 means the row has no check box, 2 means checked, and any other value
            // means unchecked.
            if (column != 0 || r.stateImage == 0) return {};
            return r.stateImage == 2 ? Qt::Checked : Qt::Unchecked;
        case Qt::DecorationRole: {
            if (column != 0) return {};
            // Search results show paths; the icon follows the name at the end.
            const std::string text = list_.cellText(row, 0);
            const size_t slash = text.find_last_of('/');
            return entryIcon(slash == std::string::npos
                                 ? std::string_view(text)
                                 : std::string_view(text).substr(slash + 1),
                             false);
        }
        default:
            return {};
    }
}

bool CheckListModel::setData(const QModelIndex& index, const QVariant&, int role) {
    // Only column 0 has a check box. The toggle goes to the owner by row, and sync then brings the
    // views in step.
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0) return false;
    if (onCheckToggled) onCheckToggled(static_cast<size_t>(index.row()));
    sync();
    return true;
}

Qt::ItemFlags CheckListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == 0) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant CheckListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        static_cast<size_t>(section) >= list_.columns.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    const QString title = QString::fromStdString(list_.columns[static_cast<size_t>(section)]);
    // Room for the check box drawn before the first title.
    return section == 0 ? QString("      ") + title : title;
}

CheckHeaderView::CheckHeaderView(CCheckListCtrl& list, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), list_(list) {
    setSectionsClickable(true);
}

void CheckHeaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    // The base section is drawn in its own painter state. A check box is drawn only in section 0,
    // and only when the header image is not 0.
    if (logicalIndex != 0 || list_.headerImage() == 0) return;
    QStyleOptionButton box;
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &box, this);
    // The box sits 4 pixels from the left edge, centred vertically, at the style's own indicator
    // size. Header image 2 draws it checked.
    box.rect = QRect(rect.left() + 4, rect.top() + (rect.height() - indicator.height()) / 2,
                     indicator.width(), indicator.height());
    box.state = QStyle::State_Enabled |
                (list_.headerImage() == 2 ? QStyle::State_On : QStyle::State_Off);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, this);
}

}  // namespace prendle::gui
