/*
 * Keeps a tree in one vector of small nodes indexed by TreeItem, with index 0 as the invisible top
 * under which top-level items hang. Items are linked by parent, first and last child and sibling
 * indices. A deleted item's node is reset and its index is not handed out again until the tree is
 * emptied. Texts live in a separate vector whose freed slots are reused, or come from textOfData
 * for data items. With smartCheck each node counts its descendants, checked descendants and
 * separators, and check changes climb the ancestors as a running delta; every mutation ends in
 * changed(), which notifies the view.
 */
#include "controls/check_tree.h"

#include <algorithm>

namespace {
// Image stored when showImages is off and returned for an absent item; it fits the uint16_t image
// fields.
constexpr int kNoImage = 0xFFFE;
}  // namespace

void CXHtmlTree::initialiseTree() {
    // The observer is told before the nodes go, then every option returns to its default, unlike
    // deleteAllTreeItems, which keeps the options.
    if (observer != nullptr) observer->cleared();
    nodes_.assign(1, Node{});
    // The top node is alive so that node(0) can serve as a parent; public calls reject item 0
    // themselves.
    nodes_[0].alive = true;
    texts_.clear();
    freeTexts_.clear();
    selected_ = 0;
    destroying_ = false;
    checkBoxes = true;
    smartCheck = false;
    readOnlyChecks = false;
    selectOnCheckClick = true;
    showImages = true;
}

CXHtmlTree::Node* CXHtmlTree::node(TreeItem item) {
    // Null for an index past the end, a deleted node (alive is false) or while deleteAllTreeItems
    // is resetting.
    if (destroying_ || item >= nodes_.size() || !nodes_[item].alive) return nullptr;
    return &nodes_[item];
}

const CXHtmlTree::Node* CXHtmlTree::node(TreeItem item) const {
    if (destroying_ || item >= nodes_.size() || !nodes_[item].alive) return nullptr;
    return &nodes_[item];
}

bool CXHtmlTree::exists(TreeItem item) const {
    return item != 0 && node(item) != nullptr;
}
TreeItem CXHtmlTree::parentOf(TreeItem item) const {
    const Node* n = node(item);
    return n ? n->parent : 0;
}
TreeItem CXHtmlTree::firstChild(TreeItem item) const {
    const Node* n = node(item);
    return n ? n->firstChild : 0;
}
TreeItem CXHtmlTree::nextSibling(TreeItem item) const {
    const Node* n = node(item);
    return n ? n->nextSibling : 0;
}
std::vector<TreeItem> CXHtmlTree::children(TreeItem item) const {
    std::vector<TreeItem> out;
    for (TreeItem c = firstChild(item); c != 0; c = nextSibling(c)) out.push_back(c);
    return out;
}
std::string_view CXHtmlTree::text(TreeItem item) const {
    const Node* n = node(item);
    if (!n) return {};
    // An item with its own text reads it from texts_; a data item asks textOfData, and the top has
    // no text.
    if (n->text != kTextOfData) return texts_[n->text];
    return item != 0 && textOfData ? textOfData(n->data) : std::string_view();
}
int CXHtmlTree::image(TreeItem item) const {
    const Node* n = node(item);
    return n ? n->image : kNoImage;
}
uint64_t CXHtmlTree::itemData(TreeItem item) const {
    const Node* n = node(item);
    return n ? n->data : 0;
}
void CXHtmlTree::setItemData(TreeItem item, uint64_t data) {
    if (Node* n = node(item)) n->data = data;
}
std::optional<XHTMLTREEDATA> CXHtmlTree::record(TreeItem item) const {
    const Node* n = node(item);
    if (!n || item == 0) return std::nullopt;
    // Only the fields a Node holds are copied; tip text, back colour and font flags keep their
    // defaults.
    XHTMLTREEDATA r;
    r.checked = n->checked;
    r.enabled = n->enabled;
    r.separator = n->separator;
    r.expanded = n->expanded;
    r.expandedOnce = n->expandedOnce;
    r.descendantCount = n->descendantCount;
    r.checkedDescendantCount = n->checkedDescendantCount;
    r.separatorCount = n->separatorCount;
    r.textColour = n->textColour;
    return r;
}

int64_t CXHtmlTree::textColour(TreeItem item) const {
    const Node* n = node(item);
    return n && item != 0 ? n->textColour : -1;
}

bool CXHtmlTree::enabled(TreeItem item) const {
    const Node* n = node(item);
    // An absent item and the top count as enabled.
    return !n || item == 0 || n->enabled;
}

void CXHtmlTree::changed(TreeItem item) {
    // Clearing hot ends the +8 highlight of a check-box click at the item's next change.
    // changed(0) tells the handlers that the whole tree changed.
    if (Node* n = node(item)) n->hot = 0;
    if (onItemChanged) onItemChanged(item);
    if (observer != nullptr) observer->itemChanged(item);
}

int CXHtmlTree::stateImage(TreeItem item) const {
    const Node* n = node(item);
    if (!n || item == 0) return 0;
    const Node& r = *n;
    int slot;
    // With smartCheck a folder's image follows its counts. Example: 5 descendants, 1 separator, 4
    // checked gives 2; 2 checked gives 3; disabled adds 4, so 7, and a fresh click adds 8.
    if (smartCheck && r.descendantCount > 0) {
        if (r.checkedDescendantCount == 0) {
            slot = 1;
        } else if (r.checkedDescendantCount == r.descendantCount - r.separatorCount) {
            slot = 2;
        } else {
            slot = 3;
        }
    } else {
        slot = r.checked ? 2 : 1;
    }
    if (!r.enabled) slot += 4;
    return slot + n->hot;
}

bool CXHtmlTree::getItemCheck(TreeItem item) const {
    const Node* r = checkBoxes && item != 0 ? node(item) : nullptr;
    if (!r) return false;
    // A partly checked folder reads as unchecked; only all non-separator descendants checked make
    // it checked.
    if (!smartCheck || r->descendantCount == 0) return r->checked;
    if (r->checkedDescendantCount == 0) return false;
    return r->checkedDescendantCount == r->descendantCount - r->separatorCount;
}

int32_t CXHtmlTree::updateAncestor(int32_t delta, TreeItem ancestor) {
    Node* n = node(ancestor);
    if (!n || ancestor == 0) return delta;
    Node& r = *n;
    // The count is widened and clamped at 0 so a negative delta cannot wrap the unsigned field.
    int64_t count = int64_t{r.checkedDescendantCount} + delta;
    r.checkedDescendantCount = static_cast<uint32_t>(std::max<int64_t>(count, 0));
    const bool was = r.checked;
    r.checked = r.checkedDescendantCount == r.descendantCount - r.separatorCount;
    changed(ancestor);
    // If the ancestor's own check flips, the ancestors above gain or lose it as one more checked
    // descendant. Example: folder with 3 descendants, 2 checked, gets delta 1, becomes checked,
    // and passes 2 upward.
    if (r.checked == was) return delta;
    return r.checked ? delta + 1 : delta - 1;
}

void CXHtmlTree::setSubtree(TreeItem item, bool state) {
    // Iterative, so a deep folder cannot exhaust the stack.
    std::vector<TreeItem> pending{item};
    while (!pending.empty()) {
        TreeItem current = pending.back();
        pending.pop_back();
        Node* n = node(current);
        if (!n) continue;
        // Separators keep their state, but their children are still visited.
        if (!n->separator) {
            Node& r = *n;
            r.checked = state;
            // The guard keeps the subtraction from wrapping when counts disagree.
            r.checkedDescendantCount = state && r.descendantCount >= r.separatorCount
                                           ? r.descendantCount - r.separatorCount
                                           : 0;
            changed(current);
        }
        for (TreeItem c = n->firstChild; c != 0; c = nodes_[c].nextSibling) pending.push_back(c);
    }
}

void CXHtmlTree::setItemCheck(TreeItem item, bool newState) {
    Node* n = item != 0 && checkBoxes ? node(item) : nullptr;
    if (!n || !n->enabled || n->separator) return;
    const bool old = n->checked;
    n->checked = newState;
    changed(item);
    // Without smartCheck only the item itself changes; descendants and ancestors are left as they
    // are.
    if (smartCheck && newState != old) {
        const Node& r = *n;
        // Delta counts the item plus its descendants whose check turns on or off, taken from the
        // counts before setSubtree overwrites them, hence this order. Example: checking an item
        // with 4 descendants, 1 checked, gives 4.
        int32_t delta = newState
                            ? static_cast<int32_t>(r.descendantCount - r.checkedDescendantCount) + 1
                            : -static_cast<int32_t>(r.checkedDescendantCount + 1);
        setSubtree(item, newState);
        for (TreeItem a = n->parent; a != 0; a = nodes_[a].parent) delta = updateAncestor(delta, a);
    }
    // Fires whenever the check is set, even to the same state.
    if (onCheckboxClicked) onCheckboxClicked(item, newState);
}

uint32_t CXHtmlTree::storeText(const std::string& itemText) {
    // Freed slots are reused first so repeated insert and delete does not grow texts_.
    if (!freeTexts_.empty()) {
        const uint32_t slot = freeTexts_.back();
        freeTexts_.pop_back();
        texts_[slot] = itemText;
        return slot;
    }
    texts_.push_back(itemText);
    return static_cast<uint32_t>(texts_.size() - 1);
}

TreeItem CXHtmlTree::insertTreeItem(const std::string& itemText, int itemImage, int selectedImage,
                                    TreeItem parent) {
    // Parent 0 is the top and valid; an absent or deleted parent gives 0 and inserts nothing.
    if (!node(parent)) return 0;
    Node fresh;
    fresh.text = storeText(itemText);
    fresh.image = static_cast<uint16_t>(showImages ? itemImage : kNoImage);
    fresh.selectedImage = static_cast<uint16_t>(showImages ? selectedImage : kNoImage);
    return link(fresh, parent);
}

TreeItem CXHtmlTree::insertDataItem(uint64_t data, int itemImage, int selectedImage,
                                    TreeItem parent) {
    if (!node(parent)) return 0;
    Node fresh;
    fresh.data = data;
    fresh.image = static_cast<uint16_t>(showImages ? itemImage : kNoImage);
    fresh.selectedImage = static_cast<uint16_t>(showImages ? selectedImage : kNoImage);
    return link(fresh, parent);
}

TreeItem CXHtmlTree::link(Node fresh, TreeItem parent) {
    fresh.alive = true;
    fresh.parent = parent;
    // The new index is always the current end of nodes_, so a deleted index is never reused before
    // a reset.
    const TreeItem item = static_cast<TreeItem>(nodes_.size());
    nodes_.push_back(fresh);
    // Taken after push_back, which may move the nodes.
    Node& p = nodes_[parent];
    if (p.lastChild == 0) {
        p.firstChild = item;
    } else {
        nodes_[p.lastChild].nextSibling = item;
        nodes_[item].previousSibling = p.lastChild;
    }
    p.lastChild = item;
    if (observer != nullptr) observer->childrenChanged(parent);
    // Each ancestor gains a descendant; updateAncestor with delta 0 re-evaluates it. Example: a
    // checked folder with 2 checked children gains a third, unchecked one, so 2 of 3 unchecks it
    // and passes -1 upward.
    if (smartCheck) {
        int32_t delta = 0;
        for (TreeItem a = parent; a != 0; a = nodes_[a].parent) {
            nodes_[a].descendantCount += 1;
            delta = updateAncestor(delta, a);
        }
    }
    changed(item);
    return item;
}

// Called only for a node whose children are already gone; it unlinks the node, fixes its
// ancestors' counts, frees its text slot and resets it to a dead node.
void CXHtmlTree::deleteLeaf(TreeItem item) {
    Node& n = nodes_[item];
    for (TreeItem a = n.parent; a != 0; a = nodes_[a].parent) {
        Node& r = nodes_[a];
        if (r.descendantCount > 0) --r.descendantCount;
        if (n.separator && r.separatorCount > 0) --r.separatorCount;
    }
    if (n.checked)
        for (TreeItem a = n.parent; a != 0; a = nodes_[a].parent) (void)updateAncestor(-1, a);
    Node& p = nodes_[n.parent];
    if (n.previousSibling != 0) {
        nodes_[n.previousSibling].nextSibling = n.nextSibling;
    } else {
        p.firstChild = n.nextSibling;
    }
    if (n.nextSibling != 0) {
        nodes_[n.nextSibling].previousSibling = n.previousSibling;
    } else {
        p.lastChild = n.previousSibling;
    }
    if (selected_ == item) selected_ = 0;
    if (n.text != kTextOfData) {
        texts_[n.text] = std::string();
        freeTexts_.push_back(n.text);
    }
    n = Node{};
}

void CXHtmlTree::deleteTreeItem(TreeItem item) {
    if (item == 0 || !node(item)) return;
    // The parent is told before the nodes are removed, while it still exists.
    if (observer != nullptr) observer->childrenChanged(nodes_[item].parent);
    // Children first, deepest first, without recursion.
    std::vector<TreeItem> order{item};
    // Breadth-first listing puts every node after its parent, so walking it backwards deletes each
    // child before its parent.
    for (size_t i = 0; i < order.size(); ++i)
        for (TreeItem c = nodes_[order[i]].firstChild; c != 0; c = nodes_[c].nextSibling)
            order.push_back(c);
    for (auto it = order.rbegin(); it != order.rend(); ++it) deleteLeaf(*it);
    changed(0);
}

void CXHtmlTree::deleteAllTreeItems() {
    selected_ = 0;
    // node() returns null meanwhile, so handlers reached during the reset see no items.
    destroying_ = true;
    nodes_.assign(1, Node{});
    nodes_[0].alive = true;
    texts_.clear();
    freeTexts_.clear();
    destroying_ = false;
    if (observer != nullptr) observer->cleared();
    changed(0);
}

void CXHtmlTree::expandTreeItem(TreeItem item, ExpandCode code) {
    Node* n = node(item);
    // Leaves, disabled items and the top cannot be expanded.
    if (!n || item == 0 || n->firstChild == 0 || !n->enabled) return;
    const bool was = n->expanded;
    n->expanded = code == ExpandCode::Collapse ? false
                         : code == ExpandCode::Expand ? true
                                                      : !was;
    if (n->expanded) n->expandedOnce = true;
    // The callbacks fire only on a real change; changed always runs.
    if (n->expanded != was && onItemExpanded) onItemExpanded(item, n->expanded);
    if (n->expanded != was && observer != nullptr)
        observer->expansionChanged(item, n->expanded);
    changed(item);
}

void CXHtmlTree::selectTreeItem(TreeItem item) {
    // Item 0 fails the checks below, so the selection can only be cleared by deleting the selected
    // item.
    if (item == selected_) return;
    Node* n = node(item);
    if (!n || item == 0 || !n->enabled) return;
    // The handler runs before selected_ changes, so selectedItem() still gives the old selection
    // there.
    if (onSelectionChanged) onSelectionChanged(item);
    selected_ = item;
}

int64_t CXHtmlTree::setItemTextColour(TreeItem item, int64_t colour) {
    Node* n = node(item);
    if (!n || item == 0) return -1;
    int64_t previous = n->textColour;
    // Colours are 0x00BBGGRR; anything else is the control's own.
    n->textColour = colour >= 0 && colour <= 0xFFFFFF ? static_cast<int32_t>(colour) : -1;
    changed(item);
    return previous;
}

bool CXHtmlTree::setTreeItemText(TreeItem item, const std::string& newText) {
    Node* n = node(item);
    if (!n || item == 0 || n->separator) return false;
    if (n->text == kTextOfData) {
        // A data item gets a stored text of its own and no longer asks textOfData.
        n->text = storeText(newText);
    } else {
        texts_[n->text] = newText;
    }
    changed(item);
    return true;
}

size_t CXHtmlTree::countCheckedItems() const {
    if (!checkBoxes) return 0;
    size_t count = 0;
    // Every slot is scanned, dead ones skipped; with smartCheck a folder counts only when fully
    // checked.
    for (TreeItem item = 1; item < nodes_.size(); ++item)
        if (nodes_[item].alive && getItemCheck(item)) ++count;
    return count;
}

void CXHtmlTree::enableItem(TreeItem item, bool enabled) {
    if (Node* n = node(item); n && item != 0) {
        n->enabled = enabled;
        changed(item);
    }
}

void CXHtmlTree::setSeparator(TreeItem item) {
    Node* n = node(item);
    if (!n || item == 0 || n->separator) return;
    n->separator = true;
    // Each ancestor counts one more separator; checked counts are not touched.
    for (TreeItem a = n->parent; a != 0; a = nodes_[a].parent) nodes_[a].separatorCount += 1;
    changed(item);
}

void CXHtmlTree::clickCheckBox(TreeItem item) {
    Node* n = node(item);
    if (!n || item == 0 || n->separator) return;
    // A disabled or read-only item is not toggled but can still be selected.
    if (n->enabled && !readOnlyChecks) setItemCheck(item, !n->checked);
    if (selectOnCheckClick) selectTreeItem(item);
    // Looked up again because the handlers called above may have deleted the item or emptied the
    // tree.
    if (Node* again = node(item)) again->hot = 8;
}

void CXHtmlTree::clickLabel(TreeItem item) {
    if (!exists(item)) return;
    selectTreeItem(item);
    // Runs even when selection was refused, as for a disabled item.
    if (onItemClicked) onItemClicked(item);
}

void CXHtmlTree::doubleClick(TreeItem item) {
    Node* n = node(item);
    if (!n || item == 0 || !n->enabled || n->firstChild == 0) return;
    expandTreeItem(item, ExpandCode::Toggle);
}

void CXHtmlTree::pressSpace() {
    Node* n = node(selected_);
    // Space toggles the selected item under the same rules as a check-box click, without selecting
    // or highlighting.
    if (!n || selected_ == 0 || !n->enabled || n->separator || readOnlyChecks) return;
    setItemCheck(selected_, !n->checked);
}
