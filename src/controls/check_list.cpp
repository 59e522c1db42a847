#include "controls/check_list.h"

bool CCheckListCtrl::initCheckHeader() {
    if (checkHeaderReady_) return true;
    headerImage_ = 1;
    checkHeaderReady_ = true;
    return true;
}

size_t CCheckListCtrl::addRow(std::vector<std::string> cells, uint64_t data) {
    rows.push_back({std::move(cells), 1, data});
    return rows.size() - 1;
}

void CCheckListCtrl::setRowState(size_t row, int stateImage) {
    if (row >= rows.size()) return;
    rows[row].stateImage = stateImage;
    ++stateVersion;
    updateHeader();
}

void CCheckListCtrl::updateHeader() {
    if (!checkHeaderReady_) return;
    bool anyUnchecked = false;
    for (const auto& row : rows) anyUnchecked = anyUnchecked || row.stateImage == 1;
    headerImage_ = anyUnchecked ? 1 : 2;
}

void CCheckListCtrl::headerClicked(int column) {
    if (column != 0 || !checkHeaderReady_) return;
    headerImage_ = headerImage_ == 1 ? 2 : 1;
    for (auto& row : rows) row.stateImage = headerImage_;
    ++stateVersion;
}

const std::string& CCheckListCtrl::cellText(size_t row, size_t column) {
    static const std::string kNone;
    if (row >= rows.size()) return kNone;
    std::vector<std::string>& cells = rows[row].cells;
    if (column >= cells.size() && cells.size() == 1 && lateCells) {
        std::vector<std::string> late = lateCells(rows[row].data);
        cells.insert(cells.end(), late.begin(), late.end());
    }
    return column < cells.size() ? cells[column] : kNone;
}
