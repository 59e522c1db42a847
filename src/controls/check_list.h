// The browser's file list with check boxes and a check box in its header, as a model:
// the header is checked exactly when no row is unchecked, and a header click sets all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A row holds only what names its entry: its texts are made when it is shown, so a list
// of a million search results keeps no copy of their paths or times.
struct CheckListRow {
    uint64_t data = 0;
    uint32_t group = 0;      // what the page's cellsOf reads beside data (a folder, a kind)
    int32_t stateImage = 1;  // 0 no check box, 1 unchecked, 2 checked
};

class CCheckListCtrl {
public:
    bool initCheckHeader();
    void clear() {
        rows.clear();
        cachedRow_ = kNoRow;
        ++generation;
    }
    size_t addRow(uint64_t data, uint32_t group = 0);
    // A change of one row's state; the header follows.
    void setRowState(size_t row, int stateImage);
    // A click on a column header: only the first one acts.
    void headerClicked(int column);
    int headerImage() const { return headerImage_; }
    // A cell's text, from cellsOf; the last row asked for is kept, as a view draws a row's
    // cells one after another.
    std::string cellText(size_t row, size_t column) const;
    std::function<std::vector<std::string>(const CheckListRow&)> cellsOf;

    std::vector<std::string> columns;
    std::vector<CheckListRow> rows;
    // Bumped when the rows are cleared and when check states change, so that a view
    // redraws only then.
    uint64_t generation = 0;
    uint64_t stateVersion = 0;

private:
    static constexpr size_t kNoRow = SIZE_MAX;
    void updateHeader();
    bool checkHeaderReady_ = false;
    int headerImage_ = 0;
    mutable size_t cachedRow_ = kNoRow;
    mutable std::vector<std::string> cachedCells_;
};
