// The filters of file dialogs as the pages give them, "Text Files (*.txt)|*.txt||": pairs of
// the text shown and the patterns that match, ';' between patterns, "||" at the end.
#pragma once

#include <string>
#include <vector>

namespace prendle::ui {

struct FileFilter {
    std::string shown;
    std::vector<std::string> patterns;  // "*txt", "*.vdi"
};

// The entries of a filter text; an empty text is one entry that matches every file. An
// entry without patterns matches by its shown text when that is a pattern ("*.vdi||"),
// else every file.
std::vector<FileFilter> parseFileFilter(const std::string& filter);

}  // namespace prendle::ui
