/*
 * Implements the page model: controls kept by id, the parent and child chain that Next and Back
 * walk, and the ways a worker changes controls from another thread. Worker reports collect in a
 * map guarded by a mutex and reach the controls through one post per batch. Every post checks a
 * shared alive flag, so work that is still queued when the page is destroyed does nothing. Exit
 * and the default button stop the worker of every page on the chain before the process ends.
 */
#include "ui/page.h"

#include <cassert>
#include <tuple>

#include "ui/worker.h"

namespace prendle::ui {

AppLinks Page::links;
std::function<void(Page&)> Page::showAbout;

Page::~Page() {
    *alive_ = false;
    platform_.pageDestroyed(this);
}

void Page::post(std::function<void()> work) {
    // The lambda copies alive_ and does not read it through this, because this may already be
    // freed when the lambda runs.
    platform_.postToInterfaceThread([this, alive = alive_, work = std::move(work)] {
        if (!*alive) return;
        work();
        changed();
    });
}

// The update writes into reports_ under the lock, and only the first report since the last take
// posts takeReports. For example, three reportPosition calls made before the interface thread runs
// cost one post and leave only the last position.
void Page::queueReport(const std::function<void(std::map<int, PendingReport>&)>& update) {
    {
        std::lock_guard lock(reportMutex_);
        update(reports_);
        if (reportPosted_) return;
        reportPosted_ = true;
    }
    // The post is made after the lock is released, because takeReports takes the same
    // non-recursive mutex.
    post([this] { takeReports(); });
}

void Page::takeReports() {
    std::map<int, PendingReport> taken;
    {
        std::lock_guard lock(reportMutex_);
        // Taking the map and clearing the flag happen in one locked step. A report made while the
        // taken ones are applied therefore posts again and is not lost.
        taken.swap(reports_);
        reportPosted_ = false;
    }
    for (auto& [id, report] : taken) {
        Control& c = control(id);
        // Only the parts that were reported are applied, so a report that holds just a position
        // keeps the control's range.
        if (report.text) c.text = std::move(*report.text);
        if (report.range) std::tie(c.rangeLow, c.rangeHigh) = *report.range;
        if (report.position) c.position = *report.position;
    }
}

void Page::reportText(int id, std::string text) {
    queueReport([&](auto& reports) { reports[id].text = std::move(text); });
}

void Page::reportRange(int id, int64_t low, int64_t high) {
    queueReport([&](auto& reports) {
        reports[id].range = std::pair{low, high};
        reports[id].position.reset();  // a position of the range before is stale
    });
}

void Page::reportPosition(int id, int64_t position) {
    queueReport([&](auto& reports) { reports[id].position = position; });
}

Control& Page::control(int id) {
    auto found = controls_.find(id);
    assert(found != controls_.end() && "a page asked for a control it does not have");
    // An id the page lacks trips the assert in debug builds. Otherwise the caller gets one static
    // Control, shared by all pages and reset on each such call, so reads see defaults and writes
    // reach no real control.
    if (found == controls_.end()) {
        static Control nowhere;
        nowhere = Control{};
        return nowhere;
    }
    return found->second;
}

const Control& Page::control(int id) const {
    return const_cast<Page*>(this)->control(id);
}

Control& Page::add(int id, ControlKind kind, const std::string& text) {
    // Adding an id again overwrites its kind and text, keeps its other fields, and appends the id
    // to order_ a second time.
    Control& c = controls_[id];
    c.id = id;
    c.kind = kind;
    c.text = text;
    order_.push_back(id);
    return c;
}

void Page::addImageButton(int id, int image, const std::string& tooltip) {
    Control& c = add(id, ControlKind::ImageButton);
    c.image = image;
    c.tooltip = tooltip;
}

void Page::addHelpButton() {
    addImageButton(kHelpMenu, 165, "Help");
}

void Page::initialise() {
    // onInit runs before changed, so the front end's first redraw already sees the controls onInit
    // added.
    onInit();
    changed();
}

Page* Page::ancestor(int templateId) const {
    // The search starts at the parent, so the page itself never matches its own templateId.
    for (Page* p = parent_; p != nullptr; p = p->parent_)
        if (p->templateId_ == templateId) return p;
    return nullptr;
}

Answer Page::message(const std::string& text, Icon icon, Buttons buttons) {
    return platform_.messageBox(this, text, std::string(kCaption), icon, buttons);
}

Answer Page::plainMessage(const std::string& text) {
    return platform_.messageBox(this, text, std::nullopt, Icon::None, Buttons::Ok);
}

Page* Page::goNext(std::unique_ptr<Page> next) {
    Page* raw = next.get();
    // The parent and session are set before initialise, so onInit can use session() and
    // ancestor(). This page owns the new one through child_, and assigning child_ destroys any
    // earlier child.
    next->parent_ = this;
    next->session_ = session_;
    child_ = std::move(next);
    raw->initialise();
    raw->visible_ = true;
    platform_.showPage(raw, true);
    visible_ = false;
    platform_.showPage(this, false);
    return raw;
}

void Page::goBack() {
    Page* parent = parent_;
    if (parent == nullptr) return;
    parent->visible_ = true;
    platform_.showPage(parent, true);
    visible_ = false;
    platform_.showPage(this, false);
    // Destroys this page: nothing of it may be touched after this line.
    parent->child_.reset();
}

void Page::exitAsked() {
    if (message("Do you want to Close Application ?", Icon::Information, Buttons::YesNo) !=
        Answer::Yes)
        return;
    // The home page is opened only after a Yes answer, and before the workers are stopped and the
    // process exits.
    if (!links.homePage.empty()) platform_.openLink(links.homePage);
    closingStep();
    endAllWork();
    platform_.exitProcess(0);
}

void Page::endAllWork() {
    Page* root = this;
    while (root->parent_ != nullptr) root = root->parent_;
    for (Page* page = root; page != nullptr; page = page->child_.get()) page->endWork();
}

void Page::command(int id) {
    switch (id) {
        case kCancel:
            exitAsked();
            return;
        case kDefaultButton:
            // The invisible default button ends the page and the process without asking.
            closingStep();
            endAllWork();
            platform_.exitProcess(0);
            return;
        case kHelpItem:
            if (!links.helpPage.empty()) platform_.openLink(links.helpPage);
            return;
        case kHomePageItem:
            // productPage gives aboutPage when homePage is empty.
            if (!links.productPage().empty()) platform_.openLink(links.productPage());
            return;
        case kAboutItem:
            if (showAbout) showAbout(*this);
            return;
        default:
            return;
    }
}

void Page::keyPressed(int /*key*/) {}

void Page::finishWorker(Worker& worker) {
    // waitUntil keeps serving the worker's calls to the interface thread until running() is false.
    // Only then does join run, so the interface thread never blocks on a worker that is waiting
    // for it.
    platform_.waitUntil([&worker] { return !worker.running(); });
    worker.join();
}

}  // namespace prendle::ui
