/*
 * Renders a toolkit-free ui::Page as a Qt dialog and keeps the two in step. build() makes one
 * widget per control in the page's order and lays them out in a grid, with image and menu buttons
 * moved to a bottom bar. User input goes straight into page_, then afterInput() syncs the item
 * models at once and schedules a single-shot refresh() that copies every control's state back into
 * its widget. The refreshing_ flag makes handlers ignore the signals those writes raise. Tree and
 * check-list controls are updated through CheckTreeModel and CheckListModel in syncModels() rather
 * than by refresh(), and pageGone() detaches them so nothing reaches the page after it goes.
 */
#include "gui/page_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTableView>
#include <QTreeView>
#include <QTreeWidget>
#include <QMouseEvent>
#include <algorithm>
#include <QVBoxLayout>

#include "browser/volume_scan_dlg.h"
#include "controls/check_list.h"
#include "controls/check_tree.h"
#include "gui/item_models.h"
#include "gui/preview_pane.h"

namespace prendle::gui {

using ui::Control;
using ui::ControlKind;

namespace {
constexpr int kAboutTemplate = 100;
}  // namespace

// Draws a 32x32 icon chosen by image number: most cases build a path that the final drawPath fills
// with the accent brush, or with the colour a case sets. Help and Search return early because they
// need text or strokes rather than a filled path. Any number not listed falls to the default and
// gets a plain disk.
QIcon actionIcon(int image) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent(0x1f, 0x6f, 0xb2);
    p.setBrush(accent);
    p.setPen(Qt::NoPen);
    QPainterPath path;
    switch (image) {
        case 166:  // Next: an arrow to the right
            path.moveTo(8, 6);
            path.lineTo(26, 16);
            path.lineTo(8, 26);
            path.closeSubpath();
            break;
        case 160:  // Back
            path.moveTo(24, 6);
            path.lineTo(6, 16);
            path.lineTo(24, 26);
            path.closeSubpath();
            break;
        case 175:  // Stop
            p.setBrush(QColor(0xc0, 0x39, 0x2b));
            path.addRoundedRect(7, 7, 18, 18, 3, 3);
            break;
        case 169:  // Pause
            path.addRect(8, 7, 6, 18);
            path.addRect(18, 7, 6, 18);
            break;
        case 170:  // Resume
            p.setBrush(QColor(0x27, 0xae, 0x60));
            path.moveTo(9, 6);
            path.lineTo(26, 16);
            path.lineTo(9, 26);
            path.closeSubpath();
            break;
        // The circle is filled now, while the pen is still off, so that the white pen set next
        // draws only the "?" on top. Returning here skips the shared drawPath, which would paint
        // the circle a second time over the text.
        case 165: {  // Help: a question mark in a circle
            path.addEllipse(4, 4, 24, 24);
            p.drawPath(path);
            p.setPen(Qt::white);
            QFont font = p.font();
            font.setBold(true);
            font.setPixelSize(18);
            p.setFont(font);
            p.drawText(QRect(4, 4, 24, 24), Qt::AlignCenter, "?");
            return QIcon(pixmap);
        }
        case 164:  // Filter: a funnel
            path.moveTo(5, 7);
            path.lineTo(27, 7);
            path.lineTo(18, 17);
            path.lineTo(18, 26);
            path.lineTo(14, 24);
            path.lineTo(14, 17);
            path.closeSubpath();
            break;
        case 159:  // Add: a plus
            path.addRect(14, 6, 4, 20);
            path.addRect(6, 14, 20, 4);
            break;
        case 172: {  // Search: a magnifying glass
            // With no brush and a 3-pixel pen, the glass is drawn as an outline. The path stays
            // empty, so the case returns instead of falling through to drawPath.
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(accent, 3));
            p.drawEllipse(6, 6, 14, 14);
            p.drawLine(18, 18, 26, 26);
            return QIcon(pixmap);
        }
        case 171:  // Save: an arrow down into a tray
            path.addRect(14, 4, 4, 12);
            path.moveTo(8, 14);
            path.lineTo(24, 14);
            path.lineTo(16, 22);
            path.closeSubpath();
            path.addRect(5, 24, 22, 3);
            break;
        default:
            path.addEllipse(8, 8, 16, 16);
    }
    p.drawPath(path);
    return QIcon(pixmap);
}

PageWindow::PageWindow(ui::Page& page, QWidget* parent) : QDialog(parent), page_(page) {
    setWindowTitle(QString::fromStdString(page.caption()));
    // Single-shot at 15 ms, and started only when idle by scheduleRefresh(), so a burst of input
    // within one tick costs a single refresh().
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(15);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
    setMinimumWidth(560);
    // build() must run before refresh(), which walks widgets_ that build() fills.
    build();
    // A page with any tree view gets the larger 940x600 minimum; other pages keep only the
    // 560-pixel width.
    for (int id : page.controlOrder())
        if (page.control(id).kind == ControlKind::TreeView) setMinimumSize(940, 600);
    refresh();
}

// Creates the widget for one control, parented to the window, and wires its signals to the page by
// control id. Callers store the result in widgets_. Handlers that change what the page shows end
// with afterInput(), so models update now and widgets on the next tick.
QWidget* PageWindow::makeWidget(const Control& c) {
    const int id = c.id;
    switch (c.kind) {
        case ControlKind::Label:
            return new QLabel(this);
        case ControlKind::Group: {
            auto* label = new QLabel(this);
            QFont font = label->font();
            font.setBold(true);
            label->setFont(font);
            return label;
        }
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(this);
            // textEdited fires only for user edits, not for refresh()'s setText, so refreshed text
            // is never written back into the page.
            connect(edit, &QLineEdit::textEdited, this,
                    [this, id](const QString& text) { page_.setText(id, text.toStdString()); });
            return edit;
        }
        case ControlKind::Radio: {
            auto* radio = new QRadioButton(this);
            // Without auto-exclusion, Qt does not uncheck siblings by itself; refresh() sets every
            // radio's checked state from its control after the page handles the command.
            radio->setAutoExclusive(false);
            connect(radio, &QRadioButton::clicked, this, [this, id] {
                page_.command(id);
                afterInput();
            });
            return radio;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(this);
            connect(box, &QCheckBox::clicked, this, [this, id] {
                page_.command(id);
                afterInput();
            });
            return box;
        }
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(this);
            connect(combo, &QComboBox::activated, this,
                    [this, id](int index) { page_.control(id).selection = index; });
            return combo;
        }
        case ControlKind::ListView: {
            // A list control that has a check-list model gets a model-driven table. Any other list
            // gets a QTreeWidget that refresh() fills from c.rows.
            if (page_.checkListModel(id) != nullptr) return makeCheckListView(id, c);
            auto* list = new QTreeWidget(this);
            list->setRootIsDecorated(false);
            list->setAlternatingRowColors(true);
            list->setUniformRowHeights(true);
            list->setColumnCount(static_cast<int>(c.columns.size()));
            QStringList headers;
            for (const auto& column : c.columns) headers << QString::fromStdString(column);
            list->setHeaderLabels(headers);
            list->setMinimumHeight(170);
            connect(list, &QTreeWidget::itemSelectionChanged, this, [this, list, id] {
                // Refilling or reselecting the list in refresh() also emits this signal; the guard
                // keeps those changes from being reported back to the page.
                if (refreshing_) return;
                page_.listSelectionChanged(id, list->indexOfTopLevelItem(list->currentItem()));
                afterInput();
            });
            return list;
        }
        case ControlKind::TreeView:
            return makeTreeView(id);
        case ControlKind::ProgressBar:
            return new QProgressBar(this);
        case ControlKind::SpinButton: {
            auto* box = new QWidget(this);
            auto* layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            // Each button sends its delta to page_.spin: "+" sends -1 and "-" sends 1.
            for (auto [text, delta] : {std::pair{"+", -1}, std::pair{"-", 1}}) {
                auto* button = new QToolButton(box);
                button->setText(text);
                // The init-capture copies delta because a structured binding cannot be captured by
                // name before C++20.
                connect(button, &QToolButton::clicked, this, [this, id, delta = delta] {
                    page_.spin(id, delta);
                    afterInput();
                });
                layout->addWidget(button);
            }
            return box;
        }
        case ControlKind::MenuButton:
        case ControlKind::ImageButton: {
            auto* button = new QToolButton(this);
            button->setIcon(actionIcon(c.image));
            button->setIconSize(QSize(24, 24));
            button->setToolTip(QString::fromStdString(c.tooltip));
            button->setAutoRaise(true);
            // The help button opens its menu on press. Each entry sends its own item id as a
            // command, without afterInput().
            if (id == ui::Page::kHelpMenu) {
                auto* menu = new QMenu(button);
                for (auto [text, item] : {std::pair{"Help", ui::Page::kHelpItem},
                                          std::pair{"Software Homepage", ui::Page::kHomePageItem},
                                          std::pair{"About", ui::Page::kAboutItem}})
                    menu->addAction(text, this, [this, item = item] { page_.command(item); });
                button->setMenu(menu);
                button->setPopupMode(QToolButton::InstantPopup);
            } else {
                // Text is put beside the icon only for controls that have text; others show the
                // icon alone, with the tooltip.
                if (!c.text.empty()) button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
                connect(button, &QToolButton::clicked, this, [this, id] {
                    page_.command(id);
                    afterInput();
                });
            }
            return button;
        }
        case ControlKind::LinkButton: {
            auto* button = new QPushButton(this);
            button->setFlat(true);
            button->setCursor(Qt::PointingHandCursor);
            // Drawn as a link: the palette's link colour, underlined.
            QFont font = button->font();
            font.setUnderline(true);
            button->setFont(font);
            // The link colour is taken from the palette once, when the button is made.
            button->setStyleSheet(QString("QPushButton { color: %1; border: none; text-align: left; }")
                                      .arg(palette().color(QPalette::Link).name()));
            button->setToolTip(QString::fromStdString(c.tooltip));
            connect(button, &QPushButton::clicked, this, [this, id] { page_.command(id); });
            return button;
        }
        case ControlKind::Button:
        default: {
            auto* button = new QPushButton(this);
            connect(button, &QPushButton::clicked, this, [this, id] {
                page_.command(id);
                afterInput();
            });
            return button;
        }
    }
}

// Builds an outer column: the control grid, a stretching spacer, a horizontal rule, then the
// button bar. i can advance inside the loop when a control consumes its neighbours, so each
// control is made exactly once.
void PageWindow::build() {
    auto* outer = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    outer->addLayout(grid);
    auto* bar = new QHBoxLayout();
    auto* spacer = new QVBoxLayout();
    // The spacer's stretch pushes the grid to the top unless a tree later makes the grid fill the
    // height.
    outer->addLayout(spacer, 1);
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    outer->addWidget(rule);
    outer->addLayout(bar);

    std::vector<int> order = page_.controlOrder();
    int row = 0;
    bool fillsHeight = false;
    std::vector<QWidget*> navigation;
    for (size_t i = 0; i < order.size(); ++i) {
        const Control& c = page_.control(order[i]);
        // On every page except the About template, the default button gets no widget and no
        // widgets_ entry, so refresh() never touches it.
        if (c.id == ui::Page::kDefaultButton && page_.templateId() != kAboutTemplate) continue;
        QWidget* widget = makeWidget(c);
        widgets_[c.id] = widget;
        if (c.kind == ControlKind::ImageButton || c.kind == ControlKind::MenuButton) {
            navigation.push_back(widget);
            continue;
        }
        // A label followed by its field shares a row; a unit label follows on the right.
        const bool labelFirst = c.kind == ControlKind::Label && i + 1 < order.size() &&
                                (page_.control(order[i + 1]).kind == ControlKind::Edit ||
                                 page_.control(order[i + 1]).kind == ControlKind::ComboBox ||
                                 page_.control(order[i + 1]).kind == ControlKind::Label);
        if (labelFirst && !c.text.empty()) {
            grid->addWidget(widget, row, 0);
            // Advancing i consumes the field, so the loop does not make it again.
            const Control& field = page_.control(order[++i]);
            QWidget* fieldWidget = makeWidget(field);
            widgets_[field.id] = fieldWidget;
            grid->addWidget(fieldWidget, row, 1);
            if (i + 1 < order.size()) {
                const Control& after = page_.control(order[i + 1]);
                // Only a spin button, a short label or a "..." button joins the row as a third
                // column. Anything else begins the next row.
                if (after.kind == ControlKind::SpinButton ||
                    (after.kind == ControlKind::Label && after.text.size() <= 6) ||
                    (after.kind == ControlKind::Button && after.text == "...")) {
                    QWidget* extra = makeWidget(after);
                    widgets_[after.id] = extra;
                    grid->addWidget(extra, row, 2);
                    ++i;
                }
            }
        } else if (c.kind == ControlKind::TreeView && i + 1 < order.size() &&
                   page_.checkListModel(order[i + 1]) != nullptr) {
            // The browser: its tree on the left, the file list on the right.
            const Control& listControl = page_.control(order[++i]);
            QWidget* listWidget = makeWidget(listControl);
            widgets_[listControl.id] = listWidget;
            // Only the volume-scan page gets splitters and the preview pane; other pages place the
            // tree and list side by side at 2:3.
            if (auto* browser = dynamic_cast<browser::VolumeScanDlg*>(&page_)) {
                // The preview pane under the list; the splitters keep the sizes the user
                // gives them, and dragging the pane shut hides it.
                preview_ = new PreviewPane(this);
                auto* right = new QSplitter(Qt::Vertical, this);
                right->addWidget(listWidget);
                right->addWidget(preview_);
                right->setStretchFactor(0, 3);
                right->setStretchFactor(1, 2);
                auto* across = new QSplitter(Qt::Horizontal, this);
                across->addWidget(widget);
                across->addWidget(right);
                across->setStretchFactor(0, 2);
                across->setStretchFactor(1, 3);
                QSettings settings;
                // The stretch factors above decide the sizes until a splitter state has been
                // saved. Each move saves the new state at once.
                right->restoreState(settings.value("browser/listAndPreview").toByteArray());
                across->restoreState(settings.value("browser/treeAndList").toByteArray());
                connect(right, &QSplitter::splitterMoved, this, [right] {
                    QSettings().setValue("browser/listAndPreview", right->saveState());
                });
                connect(across, &QSplitter::splitterMoved, this, [across] {
                    QSettings().setValue("browser/treeAndList", across->saveState());
                });
                // watchBrowserKeys() finds the list through checkListView(), which works only
                // because makeWidget() has already registered the list's model.
                previewSplitter_ = right;
                watchBrowserKeys(*browser, listControl.id);
                grid->addWidget(across, row, 0, 1, 3);
            } else {
                auto* pair = new QHBoxLayout();
                pair->addWidget(widget, 2);
                pair->addWidget(listWidget, 3);
                grid->addLayout(pair, row, 0, 1, 3);
            }
            // The paired tree and list row takes all spare height in the grid.
            grid->setRowStretch(row, 1);
            fillsHeight = true;
        } else {
            grid->addWidget(widget, row, 0, 1, 3);
        }
        ++row;
    }
    // Column 1 holds the fields, so it takes the spare width.
    grid->setColumnStretch(1, 1);
    // Pages without a tree keep their controls at the top; the browser's tree fills.
    if (fillsHeight) {
        outer->setStretchFactor(grid, 1);
        outer->setStretchFactor(spacer, 0);
    }
    // Help on the left, the page's actions on the right, Next last.
    for (QWidget* w : navigation)
        if (widgets_.count(ui::Page::kHelpMenu) && w == widgets_[ui::Page::kHelpMenu])
            bar->addWidget(w);
    bar->addStretch(1);
    for (QWidget* w : navigation)
        if (!widgets_.count(ui::Page::kHelpMenu) || w != widgets_[ui::Page::kHelpMenu])
            bar->addWidget(w);
}

// Copies each control's text, visibility, enablement and state into its widget, then syncs the
// models. refreshing_ stays set throughout, so signals raised by these setters are ignored.
// Stopping the timer drops any refresh still pending, since this one covers it.
void PageWindow::refresh() {
    if (gone_) return;
    refreshTimer_.stop();
    refreshing_ = true;
    for (auto& [id, widget] : widgets_) {
        const Control& c = page_.control(id);
        const QString text = QString::fromStdString(c.text);
        widget->setVisible(c.visible);
        widget->setEnabled(c.enabled);
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            // Text is set only when it differs, so the cursor is not moved while the user types;
            // textEdited has already stored the same text.
            if (edit->text() != text) edit->setText(text);
            edit->setReadOnly(c.readOnly);
        }
        if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
            radio->setText(text);
            radio->setChecked(c.checked);
        }
        if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            box->setText(text);
            box->setChecked(c.checked);
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(text);
        if (auto* button = qobject_cast<QToolButton*>(widget)) button->setText(text);
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // Items are rebuilt only when their count differs from the control's; otherwise only
            // the current index is set.
            if (combo->count() != static_cast<int>(c.items.size())) {
                combo->clear();
                for (const auto& item : c.items) combo->addItem(QString::fromStdString(item));
            }
            combo->setCurrentIndex(c.selection);
        }
        if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            const ProgressSteps steps = progressSteps(c.rangeLow, c.rangeHigh, c.position);
            bar->setRange(0, steps.maximum);
            bar->setValue(steps.value);
        }
        // Tree views and check lists are kept current by syncModels(), not here.
        if (c.kind == ControlKind::TreeView || page_.checkListModel(id) != nullptr) continue;
        if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
            // A plain list is rebuilt when its row count changes, or when its first cell no longer
            // matches. The first cell is read only when the counts are equal and nonzero, so
            // c.rows has a first row.
            if (list->topLevelItemCount() != static_cast<int>(c.rows.size()) ||
                (list->topLevelItemCount() > 0 &&
                 list->topLevelItem(0)->text(0).toStdString() != c.rows[0][0])) {
                list->clear();
                for (size_t row = 0; row < c.rows.size(); ++row) {
                    QStringList texts;
                    for (const auto& cell : c.rows[row]) texts << QString::fromStdString(cell);
                    auto* item = new QTreeWidgetItem(texts);
                    // A row's tooltip, when present, is put on every column of that row.
                    if (row < c.rowTooltips.size() && !c.rowTooltips[row].empty())
                        for (int column = 0; column < texts.size(); ++column)
                            item->setToolTip(column, QString::fromStdString(c.rowTooltips[row]));
                    list->addTopLevelItem(item);
                }
            }
            if (c.selection >= 0 && c.selection < list->topLevelItemCount()) {
                list->setCurrentItem(list->topLevelItem(c.selection));
            } else {
                // No row chosen in the page: none may look chosen in the window.
                list->setCurrentItem(nullptr);
                list->clearSelection();
            }
        }
    }
    syncModels();
    refreshing_ = false;
    // Only a shown window is accepted; a page asking to close is otherwise left as is.
    if (page_.closeRequested() && isVisible()) QDialog::accept();
}

// Example: low 0, high 3,000,000,000 gives span 3e9 and divisor 3e9/2147483647+1 = 2, so the
// maximum is 1.5e9; a position at high reaches exactly that maximum. Spans up to INT32_MAX get
// divisor 1 and are unchanged. The unsigned subtraction gives the right span even when low is
// negative, and the position is clamped first, so its step stays within 0..maximum. An empty or
// inverted range gives 0..0, which QProgressBar draws as a busy indicator.
ProgressSteps progressSteps(int64_t low, int64_t high, int64_t position) {
    // A bar counts in int: ranges above that (sectors of a disk over 1 TiB) are scaled
    // down, never cut off, so the bar fills only at the end.
    if (high <= low) return {0, 0};
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    const uint64_t divisor = span / INT32_MAX + 1;
    const int64_t clamped = std::clamp(position, low, high);
    return {static_cast<int>(span / divisor),
            static_cast<int>((static_cast<uint64_t>(clamped) - static_cast<uint64_t>(low)) /
                             divisor)};
}

void PageWindow::scheduleRefresh() {
    if (gone_) return;
    // A modal box asked to close goes at once, not a tick later.
    if (page_.closeRequested()) {
        refresh();
        return;
    }
    // A timer already running is not restarted, so later requests in a burst do not push the
    // refresh back.
    if (!refreshTimer_.isActive()) refreshTimer_.start();
}

// After this call, every entry point returns early on gone_.
void PageWindow::pageGone() {
    gone_ = true;
    refreshTimer_.stop();
    // The pane's open file reads through the page's file system, which goes with it.
    if (preview_ != nullptr) preview_->show(nullptr, nullptr);
    // The views' own timers must not reach the page's tree and list any more.
    for (auto& [id, model] : treeModels_) {
        // Each view drops the model before it is deleted later, since the view would otherwise
        // keep using it until the event loop frees it.
        treeView(id)->setModel(nullptr);
        model->deleteLater();
    }
    for (auto& [id, model] : listModels_) {
        checkListView(id)->setModel(nullptr);
        model->deleteLater();
    }
    // The maps are cleared only after both loops, because treeView() and checkListView() return
    // null for ids with no model.
    treeModels_.clear();
    listModels_.clear();
}

void PageWindow::afterInput() {
    if (gone_) return;
    // Models are synced first, so views show the page's change now; widgets follow on the next
    // tick.
    syncModels();
    scheduleRefresh();
}

QTreeView* PageWindow::treeView(int id) const {
    auto found = widgets_.find(id);
    // Returns null for a tree control whose page supplied no tree model. The cast holds because
    // only makeTreeView() registers ids in treeModels_.
    return found == widgets_.end() || treeModels_.count(id) == 0
               ? nullptr
               : static_cast<QTreeView*>(found->second);
}

QTableView* PageWindow::checkListView(int id) const {
    auto found = widgets_.find(id);
    return found == widgets_.end() || listModels_.count(id) == 0
               ? nullptr
               : static_cast<QTableView*>(found->second);
}

// Without a tree model from the page, a bare view is returned and never registered. The model is
// parented to the view, so it is deleted with it.
QWidget* PageWindow::makeTreeView(int id) {
    auto* view = new QTreeView(this);
    view->setHeaderHidden(true);
    view->setMinimumSize(260, 220);
    view->setUniformRowHeights(true);
    CXHtmlTree* tree = page_.treeModel(id);
    if (tree == nullptr) return view;
    auto* model = new CheckTreeModel(*tree, browser::kPlaceholderText, view);
    treeModels_[id] = model;
    model->onFetch = [this, id](TreeItem item) { page_.treeExpanding(id, item); };
    model->onCheckToggled = [this, id, tree](TreeItem item) {
        tree->clickCheckBox(item);
        // Records the toggled item so the clicked signal from the same click is not taken as a
        // click on the label.
        checkToggled_ = item;
        scheduleRefresh();
    };
    model->onExpansion = [view](const QModelIndex& index, bool expanded) {
        view->setExpanded(index, expanded);
    };
    view->setModel(model);
    connect(view, &QTreeView::expanded, this, [this, id, tree, model](const QModelIndex& index) {
        // sync() expands views through onExpansion, which emits expanded; the guard keeps that
        // from looping back. On a user expansion, the page fills the folder first, the tree then
        // marks it expanded, and afterInput() lists the new rows.
        if (refreshing_) return;
        const TreeItem item = model->itemOf(index);
        page_.treeExpanding(id, item);
        tree->expandTreeItem(item, ExpandCode::Expand);
        afterInput();
    });
    connect(view, &QTreeView::collapsed, this, [this, tree, model](const QModelIndex& index) {
        if (refreshing_) return;
        tree->expandTreeItem(model->itemOf(index), ExpandCode::Collapse);
        afterInput();
    });
    // A click on the check box toggles it; only a click elsewhere is a label click.
    connect(view, &QTreeView::pressed, this, [this](const QModelIndex&) { checkToggled_ = 0; });
    connect(view, &QTreeView::clicked, this, [this, tree, model](const QModelIndex& index) {
        const TreeItem item = model->itemOf(index);
        if (refreshing_ || item == checkToggled_) return;
        tree->clickLabel(item);
        afterInput();
    });
    connect(view, &QTreeView::doubleClicked, this, [this, id, model](const QModelIndex& index) {
        if (refreshing_) return;
        page_.treeDoubleClicked(id, model->itemOf(index));
        afterInput();
    });
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this, id, tree, model](const QModelIndex& current) {
                if (refreshing_) return;
                const TreeItem item = model->itemOf(current);
                tree->selectTreeItem(item);
                // Recording the selection the view chose keeps syncModels() from moving the view
                // back to it.
                shownSelection_[id] = tree->selectedItem();
            });
    return view;
}

QWidget* PageWindow::makeCheckListView(int id, const Control& c) {
    CCheckListCtrl* list = page_.checkListModel(id);
    // A table keeps no per-row layout, so appending rows to a million costs nothing more.
    auto* view = new QTableView(this);
    view->setAlternatingRowColors(true);
    view->setShowGrid(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->setMinimumSize(520, 170);
    // The header draws the first column's check box from the list, so a header click repaints its
    // viewport after headerClicked() changes the list.
    auto* header = new CheckHeaderView(*list, view);
    view->setHorizontalHeader(header);
    header->setHighlightSections(false);
    auto* model = new CheckListModel(*list, view);
    listModels_[id] = model;
    model->onCheckToggled = [this, id](size_t row) {
        page_.checkListClicked(id, row);
        scheduleRefresh();
    };
    view->setModel(model);
    // Sized once: a million rows are never measured.
    const int widths[] = {240, 130, 130, 130, 90, 80};
    // At most the first six columns get preset widths; the last section stretches to fill.
    for (int column = 0; column < static_cast<int>(c.columns.size()) && column < 6; ++column)
        view->setColumnWidth(column, widths[column]);
    header->setStretchLastSection(true);
    connect(header, &QHeaderView::sectionClicked, this, [this, id, header](int column) {
        if (CCheckListCtrl* checks = page_.checkListModel(id)) checks->headerClicked(column);
        header->viewport()->update();
        afterInput();
    });
    return view;
}

void PageWindow::syncModels() {
    // Signals from model syncs, setCurrentIndex and setExpanded are ignored while this runs. The
    // old flag is restored because refresh() calls this with the flag already set.
    const bool wasRefreshing = refreshing_;
    refreshing_ = true;
    for (auto& [id, model] : treeModels_) {
        model->sync();
        // The page chose another item: the view follows.
        CXHtmlTree* tree = page_.treeModel(id);
        // operator[] creates the entry on first use. The view moves only when the page's selection
        // differs from the one last shown.
        if (tree != nullptr && shownSelection_[id] != tree->selectedItem()) {
            shownSelection_[id] = tree->selectedItem();
            // An item whose row the view has not been told about gives an invalid index; the view
            // is then left where it is, though the selection counts as shown.
            if (QModelIndex at = model->indexOf(tree->selectedItem()); at.isValid())
                treeView(id)->setCurrentIndex(at);
        }
    }
    for (auto& [id, model] : listModels_) model->sync();
    if (auto* browser = dynamic_cast<browser::VolumeScanDlg*>(&page_);
        browser != nullptr && preview_ != nullptr && browser->previewVersion() != shownPreview_) {
        shownPreview_ = browser->previewVersion();
        preview_->show(browser->preview(), browser->hexPages());
    }
    refreshing_ = wasRefreshing;
}

// Hooks the browser's list: key presses go through eventFilter(), a new current row is shown in
// the pane when it is open, Find focuses the pattern field, and F3 opens or closes the pane. page
// is captured by reference and is the same object as page_.
void PageWindow::watchBrowserKeys(browser::VolumeScanDlg& page, int listId) {
    QTableView* list = checkListView(listId);
    list->installEventFilter(this);
    connect(list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this, &page](const QModelIndex& current) {
                // A hidden pane reads nothing.
                if (!current.isValid() || refreshing_ || !previewShown()) return;
                page.listRowSelected(static_cast<size_t>(current.row()));
                scheduleRefresh();
            });
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        if (QWidget* pattern = widgets_[browser::VolumeScanDlg::kPattern]) pattern->setFocus();
    });
    auto* toggle = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(toggle, &QShortcut::activated, this, [this] { togglePreview(); });
}

bool PageWindow::previewShown() const {
    // The pane counts as shown while its splitter slot has a nonzero size; value(1) gives 0 when
    // there is no second slot.
    return previewSplitter_ != nullptr && previewSplitter_->sizes().value(1) > 0;
}

// Example: sizes {300,200} are saved, and the pane closes to {500,0}. Opening again restores
// {300,200}; with nothing saved, {500,0} becomes {300,200}, a 3:2 split of the list's size. Either
// way the new state is stored.
void PageWindow::togglePreview() {
    if (previewSplitter_ == nullptr) return;
    QList<int> sizes = previewSplitter_->sizes();
    if (sizes.size() != 2) return;
    if (sizes[1] > 0) {
        previewSizes_ = sizes;
        previewSplitter_->setSizes({sizes[0] + sizes[1], 0});
    } else {
        previewSplitter_->setSizes(previewSizes_.size() == 2 && previewSizes_[1] > 0
                                       ? previewSizes_
                                       : QList<int>{sizes[0] * 3 / 5, sizes[0] * 2 / 5});
    }
    QSettings().setValue("browser/listAndPreview", previewSplitter_->saveState());
}

bool PageWindow::eventFilter(QObject* watched, QEvent* event) {
    auto* list = qobject_cast<QTableView*>(watched);
    // Only key presses on a table view while the page is alive are handled; everything else goes
    // to QDialog.
    if (list == nullptr || event->type() != QEvent::KeyPress || gone_)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    auto* page = dynamic_cast<browser::VolumeScanDlg*>(&page_);
    const QModelIndex current = list->currentIndex();
    if (page == nullptr || !current.isValid()) return QDialog::eventFilter(watched, event);
    const auto row = static_cast<size_t>(current.row());
    // Returning true consumes Enter, so the dialog never sees it.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        // Enter shows the file in the pane (opening the pane when hidden); no page advances.
        if (previewSplitter_ != nullptr && !previewShown()) togglePreview();
        page->listRowSelected(row);
        scheduleRefresh();
        return true;
    }
    if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
        // Space toggles the row's first-column box through the model's setData, as a view edit
        // would, and is consumed so the view does not handle it as well.
        const QModelIndex first = current.siblingAtColumn(0);
        const bool checked = first.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        list->model()->setData(first, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void PageWindow::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape neither close nor advance a page.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void PageWindow::closeEvent(QCloseEvent* event) {
    // The close is always ignored. The page receives Cancel, and the window closes only when
    // refresh() finds closeRequested() set and accepts. Once the page is gone, the close button
    // does nothing.
    event->ignore();
    if (gone_) return;
    page_.command(ui::Page::kCancel);
    afterInput();
}

void PageWindow::mousePressEvent(QMouseEvent* event) {
    // The About box is dragged by any point of its body, as by its caption.
    if (page_.templateId() == kAboutTemplate && event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Example: a press at global (500,300) on a frame at (400,250) stores offset (100,50); a
        // move to (520,310) then places the frame at (420,260).
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void PageWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
        return;
    }
    // Any move without the left button ends the drag, since no release handler does so.
    dragging_ = false;
    QDialog::mouseMoveEvent(event);
}

}  // namespace prendle::gui
