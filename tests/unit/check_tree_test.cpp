// Smart checking in the tree model: counts, propagation both ways and state images.
#include "controls/check_tree.h"

#include <gtest/gtest.h>

namespace {

class SmartTree : public testing::Test {
protected:
    // Builds ROOT, then folder, then three files under it, with smart checking on; every click the
    // tree reports is kept in clicks in order.
    void SetUp() override {
        tree.smartCheck = true;
        top = tree.insertTreeItem("ROOT", 0, 0);
        folder = tree.insertTreeItem("folder", 0, 0, top);
        for (int i = 0; i < 3; ++i) files.push_back(tree.insertTreeItem("f", 1, 1, folder));
        tree.onCheckboxClicked = [&](TreeItem item, bool state) {
            clicks.emplace_back(item, state);
        };
    }
    CXHtmlTree tree;
    TreeItem top = 0, folder = 0;
    std::vector<TreeItem> files;
    std::vector<std::pair<TreeItem, bool>> clicks;
};

TEST_F(SmartTree, CheckingAFolderChecksEverythingBelowAndUncheckingOneMakesItTriState) {
    tree.setItemCheck(folder, true);
    for (TreeItem f : files) EXPECT_EQ(tree.stateImage(f), 2);
    EXPECT_TRUE(tree.getItemCheck(folder));
    EXPECT_TRUE(tree.getItemCheck(top));
    // Five checked items: ROOT, folder and the three files, since checking the folder reaches down
    // to the files and, with all its children checked, up to ROOT.
    EXPECT_EQ(tree.countCheckedItems(), 5u);
    tree.setItemCheck(files[1], false);
    EXPECT_EQ(tree.stateImage(folder), 3);
    EXPECT_FALSE(tree.getItemCheck(folder));
    EXPECT_EQ(tree.stateImage(top), 3);
    // The last reported click is expected to be the one made on files[1] itself.
    EXPECT_EQ(clicks.back(), std::make_pair(files[1], false));
}

TEST_F(SmartTree, CheckingTheLastFileChecksTheFolderAndItsParent) {
    tree.setItemCheck(files[0], true);
    tree.setItemCheck(files[1], true);
    // With two of three files checked the folder shows the same image, 3, as after one of three
    // was unchecked.
    EXPECT_EQ(tree.stateImage(folder), 3);
    tree.setItemCheck(files[2], true);
    EXPECT_EQ(tree.stateImage(folder), 2);
    EXPECT_TRUE(tree.getItemCheck(top));
}

TEST_F(SmartTree, InsertingAndDeletingChildrenUpdateTheCounts) {
    tree.setItemCheck(folder, true);
    // An unchecked child added under a checked folder leaves the folder no longer fully checked,
    // and ROOT follows it.
    TreeItem late = tree.insertTreeItem("late", 1, 1, folder);
    EXPECT_EQ(tree.stateImage(folder), 3);
    EXPECT_FALSE(tree.getItemCheck(top));
    tree.deleteTreeItem(late);
    EXPECT_TRUE(tree.getItemCheck(folder));
    // Deleting the folder removes its three files with it, so ROOT's descendant count drops to 0.
    tree.deleteTreeItem(folder);
    EXPECT_FALSE(tree.exists(files[0]));
    EXPECT_EQ(tree.record(top)->descendantCount, 0u);
}

TEST_F(SmartTree, DisabledItemsAndSeparatorsRefuseChecks) {
    // A disabled item ignores a checkbox click, while the space key on a selected enabled item
    // still checks it; a separator refuses both a check and new text.
    tree.enableItem(files[0], false);
    tree.clickCheckBox(files[0]);
    EXPECT_FALSE(tree.record(files[0])->checked);
    EXPECT_EQ(tree.stateImage(files[0]) & 7, 5);  // 13 right after the click: its hot twin
    tree.selectTreeItem(files[1]);
    tree.pressSpace();
    EXPECT_TRUE(tree.getItemCheck(files[1]));
    TreeItem line = tree.insertTreeItem("", 0, 0, folder);
    tree.setSeparator(line);
    tree.setItemCheck(line, true);
    EXPECT_FALSE(tree.record(line)->checked);
    EXPECT_FALSE(tree.setTreeItemText(line, "x"));
}

TEST_F(SmartTree, ACheckBoxClickShowsTheHotImageUntilTheNextChange) {
    tree.clickCheckBox(files[2]);
    // A checkbox click also selects the item; the image stays at 10 until setItemCheck changes the
    // state, which gives 1.
    EXPECT_EQ(tree.stateImage(files[2]), 10);
    EXPECT_EQ(tree.selectedItem(), files[2]);
    tree.setItemCheck(files[2], false);
    EXPECT_EQ(tree.stateImage(files[2]), 1);
}

TEST_F(SmartTree, LabelClicksAndExpansionReachThePage) {
    TreeItem clicked = 0;
    std::vector<bool> expansions;
    tree.onItemClicked = [&](TreeItem item) { clicked = item; };
    tree.onItemExpanded = [&](TreeItem, bool state) { expansions.push_back(state); };
    tree.clickLabel(folder);
    EXPECT_EQ(clicked, folder);
    // The double-click is expected to add no expansion event, since only true and then false are
    // recorded.
    tree.doubleClick(folder);
    tree.expandTreeItem(folder, ExpandCode::Expand);
    // files[0] has no children, so only the folder's expand and collapse reach onItemExpanded.
    tree.expandTreeItem(files[0], ExpandCode::Expand);  // no children: nothing
    tree.expandTreeItem(folder, ExpandCode::Collapse);
    EXPECT_EQ(expansions, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tree.record(folder)->expandedOnce);
}

TEST(PlainTree, WithoutSmartCheckEachItemKeepsItsOwnState) {
    CXHtmlTree tree;
    TreeItem parent = tree.insertTreeItem("p", 0, 0);
    TreeItem child = tree.insertTreeItem("c", 0, 0, parent);
    tree.setItemCheck(parent, true);
    EXPECT_FALSE(tree.getItemCheck(child));
    EXPECT_EQ(tree.setItemTextColour(child, kDeletedTextColour), -1);
    EXPECT_EQ(tree.record(child)->textColour, kDeletedTextColour);
    // With checkboxes turned off the count is expected to be 0 even though parent is still
    // checked.
    tree.checkBoxes = false;
    EXPECT_EQ(tree.countCheckedItems(), 0u);
}

TEST(PlainTree, DataItemsTakeTheirTextFromThePageAndOwnTextsSurviveDeletions) {
    CXHtmlTree tree;
    const std::vector<std::string> names{"alpha.txt", "beta.txt", "gamma.txt"};
    // The callback lends views into names, so items with no text of their own read it from there
    // by their data value.
    tree.textOfData = [&](uint64_t data) { return std::string_view(names.at(data)); };
    TreeItem top = tree.insertTreeItem("ROOT", 0, 0);
    TreeItem placeholder = tree.insertTreeItem("placeholder", 1, 1, top);
    std::vector<TreeItem> items;
    for (uint64_t i = 0; i < names.size(); ++i) items.push_back(tree.insertDataItem(i, 1, 1, top));
    EXPECT_EQ(tree.text(items[1]), "beta.txt");
    EXPECT_EQ(tree.itemData(items[2]), 2u);
    // A data item given a text of its own keeps it; a deleted item's text slot is reused
    // without touching the others'.
    EXPECT_TRUE(tree.setTreeItemText(items[0], "renamed"));
    EXPECT_EQ(tree.text(items[0]), "renamed");
    // Deleting placeholder frees its text slot, which later then takes; the texts of ROOT and the
    // renamed item must be untouched, and placeholder's reads as empty.
    tree.deleteTreeItem(placeholder);
    TreeItem later = tree.insertTreeItem("later", 1, 1, top);
    EXPECT_EQ(tree.text(later), "later");
    EXPECT_EQ(tree.text(items[0]), "renamed");
    EXPECT_EQ(tree.text(top), "ROOT");
    EXPECT_EQ(tree.text(placeholder), "");
    // Colours the control cannot hold fall back to its own.
    tree.setItemTextColour(items[1], int64_t{1} << 40);
    EXPECT_EQ(tree.textColour(items[1]), -1);
}

}  // namespace
