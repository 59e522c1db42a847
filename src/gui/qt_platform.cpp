/*
 * Implements the page platform with Qt: each page gets one top-level PageWindow, created on first
 * use by windowOf and kept in a map keyed by the page. Message boxes and file and folder choosers
 * are modal Qt dialogs parented to the owner page's window. Calls from other threads go through
 * context_, which lives on the interface thread, as queued calls. Windows whose pages are going
 * away first get pageGone() and are then deleted through deleteLater, not at once.
 */
#include "gui/qt_platform.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "gui/page_window.h"
#include "ui/file_filter.h"

namespace prendle::gui {

QtPlatform::QtPlatform() = default;
QtPlatform::~QtPlatform() = default;

// Pages that have never been shown get their window here, so any call that needs a parent window
// creates it.
PageWindow* QtPlatform::windowOf(ui::Page* page) {
    if (page == nullptr) return nullptr;
    auto found = windows_.find(page);
    if (found != windows_.end()) return found->second.get();
    // Top-level windows owned here alone; Qt parents would delete them a second time.
    auto window = std::make_unique<PageWindow>(*page, nullptr);
    PageWindow* raw = window.get();
    windows_[page] = std::move(window);
    return raw;
}

std::vector<PageWindow*> QtPlatform::windows() const {
    std::vector<PageWindow*> out;
    // The map is keyed by page pointer, so windows come out in address order, not in the order
    // they were shown.
    for (const auto& [page, window] : windows_) out.push_back(window.get());
    return out;
}

ui::Answer QtPlatform::messageBox(ui::Page* owner, const std::string& text,
                                  const std::optional<std::string>& caption, ui::Icon icon,
                                  ui::Buttons buttons) {
    QMessageBox box(owner ? windowOf(owner) : nullptr);
    box.setWindowTitle(QString::fromStdString(caption.value_or("Prendle")));
    box.setText(QString::fromStdString(text));
    // Icons other than Question and Information show no icon.
    box.setIcon(icon == ui::Icon::Question      ? QMessageBox::Question
                : icon == ui::Icon::Information ? QMessageBox::Information
                                                : QMessageBox::NoIcon);
    if (buttons == ui::Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Any result other than the Yes button, such as closing the box, counts as No.
        return box.exec() == QMessageBox::Yes ? ui::Answer::Yes : ui::Answer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return ui::Answer::Ok;
}

std::unique_ptr<QFileDialog> makeFileDialog(QWidget* parent, FileDialogKind kind,
                                            const std::string& defaultExtension,
                                            const std::string& filter) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    const bool save = kind == FileDialogKind::Save;
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Save: any name, and Qt asks before an existing file is replaced. Open: the file must
    // exist.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!defaultExtension.empty())
        dialog->setDefaultSuffix(QString::fromStdString(defaultExtension));
    // Each entry is shown by its own text; the patterns, kept from view, do the matching.
    QStringList filters;
    for (const ui::FileFilter& entry : ui::parseFileFilter(filter)) {
        QStringList patterns;
        for (const std::string& pattern : entry.patterns)
            patterns << QString::fromStdString(pattern);
        // An entry shown as "Images" with patterns "*.png" and "*.jpg" becomes "Images (*.png
        // *.jpg)"; HideNameFilterDetails then hides the part in brackets.
        filters << QString::fromStdString(entry.shown) + " (" + patterns.join(' ') + ")";
    }
    dialog->setOption(QFileDialog::HideNameFilterDetails, true);
    dialog->setNameFilters(filters);
    return dialog;
}

std::optional<std::string> QtPlatform::openFile(ui::Page* owner, const std::string& extension,
                                                const std::string& filter) {
    auto dialog =
        makeFileDialog(owner ? windowOf(owner) : nullptr, FileDialogKind::Open, extension, filter);
    // A cancelled dialog, or one accepted with nothing selected, gives no path; otherwise only the
    // first selected file is returned.
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().front().toStdString();
}

std::optional<std::string> QtPlatform::saveFile(ui::Page* owner, const std::string& extension,
                                                const std::string& filter) {
    auto dialog =
        makeFileDialog(owner ? windowOf(owner) : nullptr, FileDialogKind::Save, extension, filter);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().front().toStdString();
}

std::optional<std::string> QtPlatform::chooseFolder(ui::Page* owner, const std::string& title) {
    QString chosen = QFileDialog::getExistingDirectory(owner ? windowOf(owner) : nullptr,
                                                       QString::fromStdString(title));
    // getExistingDirectory returns an empty string when the chooser is cancelled.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

void QtPlatform::openLink(const std::string& target) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(target)));
}

void QtPlatform::pageChanged(ui::Page* page) {
    // A worker thread re-posts the same call to the interface thread and returns without waiting.
    if (QThread::currentThread() != context_.thread()) {
        QMetaObject::invokeMethod(
            &context_, [this, page] { pageChanged(page); }, Qt::QueuedConnection);
        return;
    }
    // Many changes in a row cost one refresh.
    auto found = windows_.find(page);
    // Pages that have no window yet are ignored; their first showing refreshes them anyway.
    if (found != windows_.end()) found->second->scheduleRefresh();
}

void QtPlatform::showPage(ui::Page* page, bool visible) {
    if (visible) {
        PageWindow* window = windowOf(page);
        // Refreshing before show() makes the first paint match the page's current state.
        window->refresh();
        window->show();
        window->raise();
        return;
    }
    auto found = windows_.find(page);
    if (found == windows_.end()) return;
    found->second->hide();
    // A page hidden because Back is destroying it loses its window, and so do the pages
    // after it in the chain, which go with it.
    if (page->parent() && page->parent()->child() == page && !page->parent()->visible()) return;
    // Pages without a parent, or whose parent is hidden but does not hold them as its child, are
    // only hidden.
    if (page->parent() && page->parent()->visible()) {
        for (ui::Page* p = page; p != nullptr; p = p->child()) {
            auto window = windows_.find(p);
            if (window == windows_.end()) continue;
            // The window may be inside one of its own handlers: it goes when that returns.
            window->second->pageGone();
            // release() hands the window to Qt, so erasing the map entry does not delete it while
            // it may still be running a handler.
            window->second.release()->deleteLater();
            windows_.erase(window);
        }
    }
}

void QtPlatform::pageDestroyed(ui::Page* page) {
    auto window = windows_.find(page);
    if (window == windows_.end()) return;
    window->second->hide();
    window->second->pageGone();
    window->second.release()->deleteLater();
    windows_.erase(window);
}

void QtPlatform::runModal(ui::Page* page) {
    PageWindow* window = windowOf(page);
    window->refresh();
    // exec() runs a nested event loop and returns only when the window's dialog ends.
    window->exec();
}

void QtPlatform::exitProcess(int code) {
    QApplication::exit(code);
    // QApplication::exit only asks the running loop to stop; std::exit then ends the process right
    // away without going back to that loop.
    std::exit(code);
}

void QtPlatform::postToInterfaceThread(std::function<void()> work) {
    // Returns at once; the work runs later on the interface thread, in posting order.
    QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
}

void QtPlatform::runOnInterfaceThread(const std::function<void()>& work) {
    // On the interface thread itself the work runs inline, as a blocking queued call to an object
    // on the calling thread would wait for itself forever.
    if (QThread::currentThread() == context_.thread()) {
        work();
        return;
    }
    // Capturing work by reference holds because the caller blocks until the lambda has finished.
    QMetaObject::invokeMethod(
        &context_, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

}  // namespace prendle::gui

namespace prendle::gui {

void QtPlatform::waitUntil(const std::function<bool()>& done) {
    // Sleeps in the event loop between events instead of spinning beside the worker; the
    // tick wakes it to look at `done` again.
    QTimer tick;
    tick.start(2);
    // `done` is checked before any event is handled, so a condition already true returns at once.
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace prendle::gui
