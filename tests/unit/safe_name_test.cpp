#include "fs/common/safe_name.h"

#include <gtest/gtest.h>

#include <set>

namespace prendle {
namespace {

TEST(SafeNames, NamesFromDiskNeverLeaveTheFolder) {
    struct Case {
        std::string from, to;
    };
    const Case cases[] = {{"plain.txt", "plain.txt"},
                          {"../../etc/passwd", ".._.._etc_passwd"},
                          {"a\\b", "a_b"},
                          {"..", "_.."},
                          {".", "_."},
                          {"", "_unnamed"},
                          {std::string("nul\0in", 6), "nul_in"},
                          {"tab\there", "tab_here"}};
    for (const auto& c : cases) EXPECT_EQ(safeFileName(c.from), c.to) << c.from;
    EXPECT_LE(safeFileName(std::string(400, 'x')).size(), 255u);
    // A cut never splits a UTF-8 character.
    std::string snowmen;
    for (int i = 0; i < 100; ++i) snowmen += "\xE2\x98\x83";
    EXPECT_EQ(safeFileName(snowmen).size() % 3, 0u);
}

TEST(SafeNames, TwoEntriesOfOneNameAreBothKept) {
    FolderNames names;
    EXPECT_EQ(names.claim("a.txt"), "a.txt");
    EXPECT_EQ(names.claim("a.txt"), "a (2).txt");
    EXPECT_EQ(names.claim("a/txt"), "a_txt");
    EXPECT_EQ(names.claim("a_txt"), "a_txt (2)");
    EXPECT_EQ(names.claim(".hidden"), ".hidden");
    EXPECT_EQ(names.claim(".hidden"), ".hidden (2)");
}

// Past many table growths every name stays taken and unique: a wrong "taken" would rename
// a file, a missed one would overwrite it.
TEST(SafeNames, ManyNamesInOneFolderStayUnique) {
    FolderNames names;
    std::set<std::string> given;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "file" + std::to_string(i % 7000) + (i % 3 == 0 ? ".txt" : "");
        const std::string got = names.claim(name);
        EXPECT_TRUE(given.insert(got).second) << got;
    }
    EXPECT_EQ(given.size(), 20000u);
    // "file5" came twice without ".txt": its second copy took "file5 (2)".
    EXPECT_EQ(names.claim("file5 (2)"), "file5 (2) (2)");
    EXPECT_EQ(names.claim(std::string(300, 'y')), std::string(255, 'y'));
    EXPECT_EQ(names.claim(std::string(255, 'y')).substr(251), " (2)");
    EXPECT_EQ(names.claim(""), "_unnamed");
    EXPECT_EQ(names.claim(""), "_unnamed (2)");
}

}  // namespace
}  // namespace prendle
