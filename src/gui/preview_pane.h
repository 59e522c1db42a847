// The browser's preview pane: the selected file as an image or text, its bytes in hex (read
// a page at a time as the view scrolls), and its facts as copyable text.
#pragma once

#include <QWidget>
#include <memory>

#include "browser/file_preview.h"

class QLabel;
class QListView;
class QPlainTextEdit;
class QStackedWidget;
class QTabBar;

namespace prendle::gui {

class HexModel;

class PreviewPane : public QWidget {
public:
    enum Tab { kContentTab = 0, kHexTab = 1, kFactsTab = 2 };
    explicit PreviewPane(QWidget* parent);
    void show(std::shared_ptr<const browser::FilePreview> preview,
              std::shared_ptr<browser::HexPages> hex);
    // For tests and the guide's screenshots.
    int currentTab() const;
    void setCurrentTab(int tab);
    QString noteText() const;
    QString contentText() const;
    QString factsText() const;
    bool showsImage() const;
    QListView* hexView() const { return hexView_; }

private:
    void showTab(int tab);
    std::shared_ptr<const browser::FilePreview> preview_;
    QTabBar* tabs_ = nullptr;
    QLabel* note_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* image_ = nullptr;
    QLabel* imageSize_ = nullptr;
    QWidget* imagePage_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QListView* hexView_ = nullptr;
    HexModel* hexModel_ = nullptr;
    QPlainTextEdit* facts_ = nullptr;
};

}  // namespace prendle::gui
