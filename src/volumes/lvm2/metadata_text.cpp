/*
 * Turns LVM2 metadata text into a tree of TextNode values and answers lookups on it.
 * parseMetadataText cuts the text at its first NUL and hands it to a one-pass Parser. The Parser's
 * parseBody reads statements into the root section and recurses for each nested section, calling
 * parseArray and parseScalar for values. All of the Parser's methods share its position, line
 * count, node count and first error. Each returns false on failure and its callers unwind without
 * parsing further, so the message kept is the first one. child, number and string scan a section's
 * children in order.
 */
#include "volumes/lvm2/metadata_text.h"

#include <limits>

namespace prendle::lvm2 {

// Linear scan in document order; with duplicate keys the first one wins, and nullptr means no
// child of that name.
const TextNode* TextNode::child(std::string_view name) const {
    for (const TextNode& node : children)
        if (node.key == name) return &node;
    return nullptr;
}

const int64_t* TextNode::number(std::string_view name) const {
    const TextNode* node = child(name);
    // Only a plain scalar number qualifies: a key naming a section, an array or a string also
    // yields nullptr, so callers cannot tell absence from the wrong kind.
    if (node == nullptr || node->isSection || node->isArray || node->value.isString)
        return nullptr;
    return &node->value.number;
}

const std::string* TextNode::string(std::string_view name) const {
    const TextNode* node = child(name);
    if (node == nullptr || node->isSection || node->isArray || !node->value.isString)
        return nullptr;
    return &node->value.text;
}

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<TextNode> parseAll() {
        TextNode root;
        root.isSection = true;
        // The root is parsed with closed false, so the text may end without a brace, but a '}' at
        // top level fails.
        if (!parseBody(root, 0, false)) return corruptError(error_);
        return root;
    }

private:
    // Only the first failure is recorded; the line is where the parser stood when it failed, not
    // necessarily where the faulty statement began.
    bool fail(const std::string& what) {
        if (error_.empty()) {
            error_ = "metadata text, line " + std::to_string(line_) + ": " + what;
        }
        return false;
    }

    // Besides blanks, a '#' starts a comment that runs up to the newline, which is left for the
    // next pass so that line_ still counts it.
    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else {
                return;
            }
        }
    }

    // Bytes allowed in an unquoted name: above space and none of the characters the grammar uses
    // for assignment, sections, arrays, lists, quotes or comments, nor DEL.
    static bool isWordChar(char c) {
        return c > ' ' && c != '#' && c != '=' && c != '{' && c != '}' && c != '[' && c != ']' &&
               c != ',' && c != '"' && c != '\'' && c != 0x7F;
    }

    // Counts each statement and each array item, so a text with very many small values fails once
    // it passes kMaxTextNodes.
    bool countNode() {
        if (++nodes_ > kMaxTextNodes)
            return fail("more than " + std::to_string(kMaxTextNodes) + " values");
        return true;
    }

    // Statements up to a closing brace (inside a section) or the end of the text.
    bool parseBody(TextNode& section, int depth, bool closed) {
        for (;;) {
            skipSpace();
            if (at_ >= text_.size()) return closed ? fail("a section is not closed") : true;
            if (text_[at_] == '}') {
                if (!closed) return fail("a '}' closes no section");
                ++at_;
                return true;
            }
            TextNode node;
            if (!parseKey(node.key)) return false;
            skipSpace();
            if (at_ >= text_.size()) return fail("'" + node.key + "' has no value");
            if (!countNode()) return false;
            if (text_[at_] == '{') {
                // The root body is depth 0, so at most kMaxTextDepth levels of braces are
                // accepted, which bounds the recursion.
                if (depth + 1 > kMaxTextDepth)
                    return fail("sections nest deeper than " + std::to_string(kMaxTextDepth));
                ++at_;
                node.isSection = true;
                if (!parseBody(node, depth + 1, true)) return false;
            } else if (text_[at_] == '=') {
                ++at_;
                skipSpace();
                // After '=', a '[' starts an array; anything else must be a single number or
                // string, so a bare word such as 'a = b' fails in parseScalar.
                if (at_ < text_.size() && text_[at_] == '[') {
                    ++at_;
                    node.isArray = true;
                    if (!parseArray(node.items)) return false;
                } else if (!parseScalar(node.value)) {
                    return false;
                }
            } else {
                return fail("'" + node.key + "' is followed by neither '=' nor '{'");
            }
            section.children.push_back(std::move(node));
        }
    }

    bool parseKey(std::string& key) {
        // A quoted key goes through parseString, with its escapes and length limit.
        if (at_ < text_.size() && text_[at_] == '"') {
            TextValue quoted;
            if (!parseString(quoted)) return false;
            key = std::move(quoted.text);
            return true;
        }
        const size_t from = at_;
        while (at_ < text_.size() && isWordChar(text_[at_])) ++at_;
        if (at_ == from) return fail("a name was expected");
        if (at_ - from > kMaxStringBytes) return fail("a name is too long");
        key.assign(text_.substr(from, at_ - from));
        return true;
    }

    // Commas are skipped wherever they stand, so '[1,,2]', '[1 2]' and '[1,2,]' all give the two
    // items 1 and 2; items may mix numbers and strings.
    bool parseArray(std::vector<TextValue>& items) {
        for (;;) {
            skipSpace();
            if (at_ >= text_.size()) return fail("an array is not closed");
            if (text_[at_] == ']') {
                ++at_;
                return true;
            }
            if (text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (!countNode()) return false;
            TextValue value;
            if (!parseScalar(value)) return false;
            items.push_back(std::move(value));
        }
    }

    bool parseScalar(TextValue& value) {
        if (at_ >= text_.size()) return fail("a value was expected");
        const char c = text_[at_];
        if (c == '"' || c == '\'') return parseString(value);
        if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return parseNumber(value);
        return fail(std::string("a value cannot start with '") + c + "'");
    }

    bool parseNumber(TextValue& value) {
        bool negative = false;
        if (text_[at_] == '-' || text_[at_] == '+') negative = text_[at_++] == '-';
        const size_t from = at_;
        uint64_t magnitude = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
            // Before each step the magnitude is bounded so that magnitude*10 + digit stays at or
            // below 2^63 - 1, so the cast to int64_t and its negation cannot overflow; e.g.
            // 9223372036854775807 is accepted, while 9223372036854775808 fails.
            if (magnitude > (std::numeric_limits<uint64_t>::max() / 2 - digit) / 10)
                return fail("a number is too large");
            magnitude = magnitude * 10 + digit;
            ++at_;
        }
        if (at_ == from) return fail("a sign without digits");
        // A fraction (the configuration's floats) is read and dropped: no value we use has one.
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        }
        const auto signedValue = static_cast<int64_t>(magnitude);
        // e.g. '-12.75' reads magnitude 12, skips '.75' and stores -12; '+5' stores 5.
        value.number = negative ? -signedValue : signedValue;
        value.isString = false;
        return true;
    }

    bool parseString(TextValue& value) {
        // The opening quote, single or double, is the only closing character; a backslash keeps
        // the next byte literally, so a backslash before n adds the letter n.
        const char quote = text_[at_++];
        value.isString = true;
        value.text.clear();
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == quote) return true;
            if (c == '\n') ++line_;
            if (c == '\\' && at_ < text_.size()) c = text_[at_++];
            // The limit is checked before each byte is added, so a string of exactly
            // kMaxStringBytes bytes is accepted and one byte more fails.
            if (value.text.size() >= kMaxStringBytes)
                return fail("a string is longer than " + std::to_string(kMaxStringBytes) +
                            " bytes");
            value.text.push_back(c);
        }
        return fail("a string is not closed");
    }

    std::string_view text_;
    size_t at_ = 0;
    size_t line_ = 1;
    size_t nodes_ = 0;
    std::string error_;
};

}  // namespace

Result<TextNode> parseMetadataText(std::string_view text) {
    // Text from the first NUL on is dropped, e.g. a buffer whose text is followed by zero padding
    // parses as the text alone.
    if (const size_t end = text.find('\0'); end != std::string_view::npos)
        text = text.substr(0, end);
    return Parser(text).parseAll();
}

}  // namespace prendle::lvm2
