/*
 * Models a check-box list whose rows keep only their data and group, with cell texts fetched from
 * cellsOf when drawn. The header check box is tracked only after initCheckHeader; until then it
 * stays 0, and updateHeader and headerClicked do nothing. Each change of check states bumps
 * stateVersion.
 */
#include "controls/check_list.h"

bool CCheckListCtrl::initCheckHeader() {
    if (checkHeaderReady_) return true;
    headerImage_ = 1;
    checkHeaderReady_ = true;
    return true;
}

size_t CCheckListCtrl::addRow(uint64_t data, uint32_t group) {
    rows.push_back({data, group, 1});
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
    // Rows in state 0 have no check box and do not count, so an empty list gives a checked header.
    for (const auto& row : rows) anyUnchecked = anyUnchecked || row.stateImage == 1;
    headerImage_ = anyUnchecked ? 1 : 2;
}

void CCheckListCtrl::headerClicked(int column) {
    if (column != 0 || !checkHeaderReady_) return;
    headerImage_ = headerImage_ == 1 ? 2 : 1;
    for (auto& row : rows) row.stateImage = headerImage_;
    ++stateVersion;
}

std::string CCheckListCtrl::cellText(size_t row, size_t column) const {
    if (row >= rows.size() || !cellsOf) return {};
    // The cache is keyed by row index alone; clear() resets it so a new row at the same index is
    // not served old texts.
    if (row != cachedRow_) {
        cachedCells_ = cellsOf(rows[row]);
        cachedRow_ = row;
    }
    return column < cachedCells_.size() ? cachedCells_[column] : std::string();
}
