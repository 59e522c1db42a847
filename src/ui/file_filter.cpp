#include "ui/file_filter.h"

namespace prendle::ui {

namespace {

// Keeps empty pieces, which the filter parser needs to find the end of its list: "a||b" gives "a",
// "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "*.txt" counts as a pattern, but "Text (*.txt)" does not, because it holds a space.
bool isPattern(const std::string& text) {
    return !text.empty() && text.find_first_of("*?") != std::string::npos &&
           text.find(' ') == std::string::npos;
}

}  // namespace

std::vector<FileFilter> parseFileFilter(const std::string& filter) {
    std::vector<FileFilter> out;
    // The list ends at the first empty text shown: "||" closes it.
    const std::vector<std::string> parts = split(filter, '|');
    // Parts come in pairs of shown text then patterns: "Text|*.txt; *.md||" gives an entry "Text"
    // with "*.txt" and "*.md", then stops at the empty third part.
    for (size_t i = 0; i < parts.size(); i += 2) {
        if (parts[i].empty()) break;
        FileFilter entry;
        entry.shown = parts[i];
        if (i + 1 < parts.size())
            for (const std::string& pattern : split(parts[i + 1], ';'))
                if (std::string p = trimmed(pattern); !p.empty()) entry.patterns.push_back(p);
        // An entry with no patterns uses its shown text when that looks like a pattern, and "*"
        // otherwise.
        if (entry.patterns.empty())
            entry.patterns.push_back(isPattern(entry.shown) ? entry.shown : "*");
        out.push_back(std::move(entry));
    }
    // An empty or leading "|" filter still yields one entry that matches everything.
    if (out.empty()) out.push_back({"All files", {"*"}});
    return out;
}

}  // namespace prendle::ui
