// The name search's pattern: an ECMAScript regular expression matched anywhere in a name,
// blind to letter case over all of Unicode, with a dot standing for one character.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace prendle::browser {

class NameMatcher {
public:
    // Nothing when the pattern is not a valid expression.
    static std::optional<NameMatcher> compile(const std::string& pattern);
    bool matches(std::string_view utf8Name) const;

private:
    std::wregex expression_;
};

// UTF-8 as code points; a byte that starts no valid sequence becomes U+FFFD.
std::wstring widenUtf8(std::string_view text);

}  // namespace prendle::browser
