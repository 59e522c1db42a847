/*
 * Lets the name search match a user's pattern against entry names regardless of letter case beyond
 * ASCII. Names and patterns are widened from UTF-8 to code points, and the regex is compiled as a
 * wide ECMAScript expression with icase. It is imbued with a UTF-8 locale chosen once, so folding
 * uses that locale's character classes.
 */
#include "browser/name_search.h"

#include <locale>

namespace prendle::browser {

namespace {
// Case folding beyond ASCII comes from a UTF-8 locale's character classes.
const std::locale& unicodeLocale() {
    // The locales are tried in order and the first that constructs is kept for the process; the
    // empty name takes the environment's locale, and classic is the last resort.
    static const std::locale chosen = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", ""}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        return std::locale::classic();
    }();
    return chosen;
}
}  // namespace

std::wstring widenUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Example: "é" is C3 A9; C3 >> 5 is 6, so length 2, and code becomes (0x03 << 6) | 0x29 =
        // 0xE9.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                      : (lead >> 3) == 0x1E  ? 4
                                                             : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F
                                         : length == 3   ? lead & 0x0F
                                                         : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // A bad sequence consumes only its first byte, so each following stray continuation byte
        // also becomes its own U+FFFD.
        if (!valid || code > 0x10FFFF) {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return out;
}

std::optional<NameMatcher> NameMatcher::compile(const std::string& pattern) {
    NameMatcher matcher;
    try {
        // The locale is set before assign, because it must be in place when the pattern is
        // compiled.
        matcher.expression_.imbue(unicodeLocale());
        matcher.expression_.assign(widenUtf8(pattern),
                                   std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
    return matcher;
}

bool NameMatcher::matches(std::string_view utf8Name) const {
    const std::wstring name = widenUtf8(utf8Name);
    // regex_search, not regex_match, so the pattern may match anywhere in the name.
    return std::regex_search(name, expression_);
}

}  // namespace prendle::browser
