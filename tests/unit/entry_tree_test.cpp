#include "fs/common/entry_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace prendle::fs;

namespace {

std::vector<Index> kids(const EntryTree& tree, Index folder) {
    auto span = tree.children(folder);
    return {span.begin(), span.end()};
}

struct Row {
    Index parent;
    bool folder;
};

EntryTree treeOf(const std::vector<Row>& rows) {
    EntryTree tree;
    for (const Row& row : rows) tree.add(row.parent, row.folder);
    return tree;
}

}  // namespace

TEST(EntryTree, ChildrenInIdOrderWithOrphansLastUnderRoot) {
    // 0 root, 1 file, 2 folder, 3 in 2, 4 (parent later: 5), 5 folder, 6 orphans folder.
    EntryTree tree = treeOf({{kNoIndex, true},
                             {0, false},
                             {0, true},
                             {2, false},
                             {5, false},
                             {0, true},
                             {kNoIndex, true}});
    const LinkReport report = tree.link(0, 6);
    EXPECT_EQ(report.orphaned, 0u);
    EXPECT_EQ(kids(tree, 0), (std::vector<Index>{1, 2, 5, 6}));
    EXPECT_EQ(kids(tree, 2), (std::vector<Index>{3}));
    EXPECT_EQ(kids(tree, 5), (std::vector<Index>{4}));
    EXPECT_TRUE(kids(tree, 1).empty());
    EXPECT_TRUE(kids(tree, kNoIndex).empty());
    EXPECT_EQ(tree.childCount(kNoIndex), 0u);
    EXPECT_EQ(tree.childCount(0), 4u);
}

// Whatever the parent links say, every entry is reached once from root or orphans, and an
// orphan keeps its own children under it.
TEST(EntryTree, BadParentsAndLoopsEndUnderOrphans) {
    struct Case {
        const char* what;
        std::vector<Row> rows;  // row 0 root, the last row the orphans folder
        std::vector<Index> underOrphans;
        LinkReport report;
    };
    const std::vector<Case> cases = {
        {"parent out of range", {{kNoIndex, true}, {77, false}, {kNoIndex, true}}, {1}, {1, 0, 0}},
        {"unknown parent", {{kNoIndex, true}, {kNoIndex, true}, {1, false}, {kNoIndex, true}},
         {1}, {1, 0, 0}},
        {"parent is a file", {{kNoIndex, true}, {0, false}, {1, false}, {kNoIndex, true}}, {2},
         {1, 0, 0}},
        {"its own parent", {{kNoIndex, true}, {1, true}, {kNoIndex, true}}, {1}, {1, 0, 0}},
        {"two folders in a loop, a file in one",
         {{kNoIndex, true}, {2, true}, {1, true}, {2, false}, {kNoIndex, true}}, {2},
         {0, 1, 0}},
        {"a loop above the root's reach",
         {{kNoIndex, true}, {3, true}, {1, true}, {2, true}, {kNoIndex, true}}, {2}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryTree tree = treeOf(c.rows);
        const Index orphans = static_cast<Index>(c.rows.size() - 1);
        const LinkReport report = tree.link(0, orphans);
        EXPECT_EQ(report.orphaned, c.report.orphaned);
        EXPECT_EQ(report.loopsCut, c.report.loopsCut);
        EXPECT_EQ(kids(tree, orphans), c.underOrphans);
        // Every entry is reached exactly once from the root.
        std::vector<int> reached(tree.size(), 0);
        std::vector<Index> stack{0};
        reached[0] = 1;
        while (!stack.empty()) {
            const Index folder = stack.back();
            stack.pop_back();
            for (Index child : tree.children(folder)) {
                ASSERT_EQ(reached[child]++, 0) << "entry " << child << " reached twice";
                stack.push_back(child);
            }
        }
        for (size_t id = 0; id < reached.size(); ++id)
            EXPECT_EQ(reached[id], 1) << "entry " << id;
    }
}

TEST(EntryTree, WithoutAnOrphansFolderOrphansAreDetachedAndRelinkFollowsNewParents) {
    EntryTree tree = treeOf({{kNoIndex, true}, {9, false}, {0, true}, {0, false}});
    LinkReport report = tree.link(0, kNoIndex);
    EXPECT_EQ(report.detached, 1u);
    EXPECT_EQ(kids(tree, 0), (std::vector<Index>{2, 3}));
    tree.setParent(3, 2);
    tree.setParent(1, 2);
    report = tree.link(0, kNoIndex);
    EXPECT_EQ(report.detached, 0u);
    EXPECT_EQ(kids(tree, 2), (std::vector<Index>{1, 3}));
    tree.reverseChildren(2);
    EXPECT_EQ(kids(tree, 2), (std::vector<Index>{3, 1}));
    tree.sortChildren(2, [](Index a, Index b) { return a < b; });
    EXPECT_EQ(kids(tree, 2), (std::vector<Index>{1, 3}));
}

// A row left out (an unused record) is reached from nowhere; a row that names it as parent,
// even a folder of its own, goes under orphans with its children, and a relink keeps it out.
TEST(EntryTree, RowsLeftOutAreNoEntriesAndNoParents) {
    // 0 root, 1 left out (a folder), 2 in 1, 3 in 2, 4 left out (a file), 5 orphans folder.
    EntryTree tree = treeOf({{kNoIndex, true},
                             {kLeftOut, true},
                             {1, true},
                             {2, false},
                             {kLeftOut, false},
                             {kNoIndex, true}});
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const LinkReport report = tree.link(0, 5);
        EXPECT_EQ(report.orphaned, pass == 0 ? 1u : 0u);
        EXPECT_EQ(kids(tree, 0), (std::vector<Index>{5}));
        EXPECT_EQ(kids(tree, 5), (std::vector<Index>{2}));
        EXPECT_EQ(kids(tree, 2), (std::vector<Index>{3}));
        EXPECT_TRUE(kids(tree, 1).empty());
        EXPECT_EQ(tree.parent(1), kLeftOut);
        EXPECT_EQ(tree.parent(4), kLeftOut);
    }
}

TEST(NameArena, NamesKeepTheirBytesAndLongOnesAreCutOnACharacterBoundary) {
    NameArena arena;
    const NameRef a = arena.add("report.docx");
    const NameRef empty = arena.add("");
    // 65 535 bytes would end inside the last two-byte character.
    std::string longName(NameArena::kMaxNameBytes - 1, 'x');
    longName += "\xC3\xA9\xC3\xA9";
    const NameRef cut = arena.add(longName);
    EXPECT_EQ(arena.view(a), "report.docx");
    EXPECT_EQ(arena.view(empty), "");
    EXPECT_EQ(cut.length, NameArena::kMaxNameBytes - 1);
    EXPECT_FALSE(arena.full());
}
