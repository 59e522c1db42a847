/*
 * Shows one file preview in three tabs, Preview, Hex and Facts, over a stacked widget whose
 * visible page the tab bar picks through showTab. show() takes a new preview and hex pages, fills
 * the image, text, facts and note views, then picks the tab to show. HexModel hands the hex view
 * one line per row, built only when the view asks for that row. ImageLabel keeps the full pixmap
 * and rescales it on every resize.
 */
#include "gui/preview_pane.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <climits>

namespace prendle::gui {

// One row a hex line; the lines are made as the view asks for them.
class HexModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    // The reset tells the view its row count may have changed entirely, so it drops every line it
    // cached from the old pages.
    void setPages(std::shared_ptr<browser::HexPages> pages) {
        beginResetModel();
        pages_ = std::move(pages);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        if (parent.isValid() || !pages_) return 0;
        // The line count is 64-bit, but Qt rows are int, so a larger count is capped at INT_MAX
        // rows.
        return static_cast<int>(std::min<uint64_t>(pages_->lineCount(), INT_MAX));
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Only display text is given; any other role, or a model with no pages yet, gets an empty
        // QVariant.
        if (role != Qt::DisplayRole || !pages_) return {};
        return QString::fromStdString(pages_->line(static_cast<uint64_t>(index.row())));
    }

private:
    std::shared_ptr<browser::HexPages> pages_;
};

namespace {
// Scales the image to the label's room, never beyond its own size.
class ImageLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setImage(const QPixmap& pixmap) {
        full_ = pixmap;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    void fit() {
        if (full_.isNull()) {
            setPixmap({});
            return;
        }
        // boundedTo keeps the smaller of each side, so an image is never enlarged. A 400x300 image
        // in an 800x100 label gets room 400x100, and KeepAspectRatio then scales it to 133x100.
        const QSize room = size().boundedTo(full_.size());
        setPixmap(full_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    QPixmap full_;
};
}  // namespace

PreviewPane::PreviewPane(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout();
    tabs_ = new QTabBar(this);
    tabs_->addTab("Preview");
    tabs_->addTab("Hex");
    tabs_->addTab("Facts");
    tabs_->setFocusPolicy(Qt::TabFocus);
    top->addWidget(tabs_);
    top->addStretch(1);
    auto* copy = new QPushButton("Copy facts", this);
    top->addWidget(copy);
    layout->addLayout(top);
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    note_->setStyleSheet("color: #a33;");
    note_->hide();
    layout->addWidget(note_);

    stack_ = new QStackedWidget(this);
    imagePage_ = new QWidget(stack_);
    auto* imageLayout = new QVBoxLayout(imagePage_);
    auto* image = new ImageLabel(imagePage_);
    image->setAlignment(Qt::AlignCenter);
    // With the Ignored policy and a 1x1 minimum, the pixmap never sets the label's size, so the
    // label can shrink and fit() scales the image down after it.
    image->setMinimumSize(1, 1);
    image->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    image_ = image;
    imageLayout->addWidget(image_, 1);
    stack_->addWidget(imagePage_);
    // The picture's size or the text's encoding, under whichever view shows.
    imageSize_ = new QLabel(this);

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    text_ = new QPlainTextEdit(stack_);
    text_->setReadOnly(true);
    stack_->addWidget(text_);
    hexView_ = new QListView(stack_);
    hexView_->setFont(fixed);
    // Every line has one height: the view never measures a million rows.
    hexView_->setUniformItemSizes(true);
    hexModel_ = new HexModel(hexView_);
    hexView_->setModel(hexModel_);
    stack_->addWidget(hexView_);
    facts_ = new QPlainTextEdit(stack_);
    facts_->setReadOnly(true);
    facts_->setFont(fixed);
    stack_->addWidget(facts_);
    layout->addWidget(stack_, 1);
    layout->addWidget(imageSize_);

    // currentChanged only fires when the index really changes, so show() calls showTab itself when
    // the tab stays the same.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int tab) { showTab(tab); });
    connect(copy, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(facts_->toPlainText());
    });
    // Starts on the content page before any preview arrives, so the stack never opens on the hex
    // or facts page by default.
    showTab(kContentTab);
}

void PreviewPane::show(std::shared_ptr<const browser::FilePreview> preview,
                       std::shared_ptr<browser::HexPages> hex) {
    preview_ = std::move(preview);
    hexModel_->setPages(std::move(hex));
    // The hex model is replaced first; with a null preview the other views keep whatever the last
    // preview left in them.
    if (!preview_) return;
    note_->setText(QString::fromStdString(preview_->note));
    note_->setVisible(!preview_->note.empty());
    facts_->setPlainText(QString::fromStdString(preview_->facts));
    // Clearing every view first stops an image or text from the previous file staying under a file
    // of another kind.
    static_cast<ImageLabel*>(image_)->setImage({});
    imageSize_->clear();
    text_->clear();
    if (preview_->view == browser::PreviewView::Image) {
        QImage decoded;
        // Qt guesses the image format from the head bytes themselves, so a picture larger than the
        // head may fail to decode.
        if (decoded.loadFromData(preview_->head.data(), static_cast<int>(preview_->head.size()))) {
            static_cast<ImageLabel*>(image_)->setImage(QPixmap::fromImage(decoded));
            imageSize_->setText(QString("%1 x %2 pixels").arg(decoded.width()).arg(decoded.height()));
        } else {
            imageSize_->setText("The image cannot be decoded (damaged, or a format this system "
                                "cannot draw).");
        }
    } else if (preview_->text) {
        QString shown = QString::fromUtf8(preview_->text->utf8.data(),
                                          static_cast<qsizetype>(preview_->text->utf8.size()));
        // When only the head was read, a note is added: a head of 4096 bytes from a 100000-byte
        // file appends "the first 4096 bytes of 100000".
        if (preview_->size > preview_->head.size())
            shown += QString("\n\n[the first %1 bytes of %2; the Hex tab shows all]")
                         .arg(preview_->head.size())
                         .arg(preview_->size);
        text_->setPlainText(shown);
        imageSize_->setText(QString::fromStdString(preview_->text->encoding));
    } else {
        imageSize_->setText(QString("%1 bytes").arg(preview_->size));
    }
    // A file with nothing to draw opens on its bytes.
    const bool drawable = preview_->view == browser::PreviewView::Image || preview_->text;
    const int tab = tabs_->currentIndex();
    // Changing the index emits currentChanged, which runs showTab with the Hex tab.
    if (tab == kContentTab && !drawable)
        tabs_->setCurrentIndex(kHexTab);
    else
        showTab(tab);
}

void PreviewPane::showTab(int tab) {
    if (tab == kHexTab) {
        stack_->setCurrentWidget(hexView_);
    } else if (tab == kFactsTab) {
        stack_->setCurrentWidget(facts_);
    } else if (preview_ && preview_->view == browser::PreviewView::Image) {
        stack_->setCurrentWidget(imagePage_);
    } else {
        stack_->setCurrentWidget(text_);
    }
}

int PreviewPane::currentTab() const { return tabs_->currentIndex(); }
void PreviewPane::setCurrentTab(int tab) { tabs_->setCurrentIndex(tab); }
// The note counts only while its label is visible, and show() hides it for an empty note.
QString PreviewPane::noteText() const { return note_->isVisible() ? note_->text() : QString(); }
QString PreviewPane::contentText() const { return text_->toPlainText(); }
QString PreviewPane::factsText() const { return facts_->toPlainText(); }
// show() sets a null pixmap whenever no image decodes, so a non-null pixmap means a picture is on
// screen.
bool PreviewPane::showsImage() const { return image_->pixmap().isNull() == false; }

}  // namespace prendle::gui
