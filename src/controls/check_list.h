// The browser's file list with check boxes and a check box in its header, as a model:
// the header is checked exactly when no row is unchecked, and a header click sets all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CheckListRow {
    std::vector<std::string> cells;
    int stateImage = 1;  // 0 no check box, 1 unchecked, 2 checked
    uint64_t data = 0;
};

class CCheckListCtrl {
public:
    bool initCheckHeader();
    void clear() {
        rows.clear();
        ++generation;
    }
    size_t addRow(std::vector<std::string> cells, uint64_t data);
    // A change of one row's state; the header follows.
    void setRowState(size_t row, int stateImage);
    // A click on a column header: only the first one acts.
    void headerClicked(int column);
    int headerImage() const { return headerImage_; }
    // A cell's text; the cells a row was added without come from lateCells when first
    // asked for, so rows no one looks at cost nothing more than their first cell.
    const std::string& cellText(size_t row, size_t column);
    std::function<std::vector<std::string>(uint64_t data)> lateCells;

    std::vector<std::string> columns;
    std::vector<CheckListRow> rows;
    // Bumped when the rows are cleared and when check states change, so that a view
    // redraws only then.
    uint64_t generation = 0;
    uint64_t stateVersion = 0;

private:
    void updateHeader();
    bool checkHeaderReady_ = false;
    int headerImage_ = 0;
};
