// A platform for page tests: message boxes answer from a script, choosers return queued
// paths, and everything the pages ask for is recorded.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/page.h"

namespace prendle::test {

// One record per messageBox call, keeping every argument the page passed so a test can check the
// caption, icon and buttons as well as the text.
struct ShownMessage {
    std::string text;
    std::optional<std::string> caption;
    ui::Icon icon;
    ui::Buttons buttons;
};

// Every call is answered at once from public queues the test fills beforehand, and what the pages
// asked for is left in public fields to assert on afterwards.
class ScriptedPlatform : public ui::Platform {
public:
    ui::Answer messageBox(ui::Page*, const std::string& text,
                          const std::optional<std::string>& caption, ui::Icon icon,
                          ui::Buttons buttons) override {
        std::lock_guard lock(mutex);
        messages.push_back({text, caption, icon, buttons});
        // An Ok-only box never takes a scripted answer, so the answers queue lines up only with
        // boxes that ask something; a question asked after the script runs out gets No.
        if (buttons == ui::Buttons::Ok) return ui::Answer::Ok;
        if (answers.empty()) return ui::Answer::No;
        ui::Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::string> openFile(ui::Page*, const std::string& extension,
                                        const std::string& filter) override {
        lastFilter = extension + "|" + filter;
        lastFileDialog = "open";
        // Open and save draw from one shared queue, so a test queues paths in the order the page
        // asks for either dialog; an empty queue returns nullopt, the same as a queued nullopt.
        return next(files);
    }
    std::optional<std::string> saveFile(ui::Page*, const std::string& extension,
                                        const std::string& filter) override {
        lastFilter = extension + "|" + filter;
        lastFileDialog = "save";
        return next(files);
    }
    std::optional<std::string> chooseFolder(ui::Page*, const std::string& title) override {
        lastFolderTitle = title;
        return next(folders);
    }
    void openLink(const std::string& target) override { links.push_back(target); }
    void pageChanged(ui::Page*) override {}
    void showPage(ui::Page* page, bool visible) override {
        // Only showing is recorded, by template id; hiding a page leaves no trace.
        if (visible) shown.push_back(page->templateId());
    }
    void runModal(ui::Page*) override {}
    void exitProcess(int code) override { exitCode = code; }
    void runOnInterfaceThread(const std::function<void()>& work) override {
        // The work runs on the calling thread, and this lock keeps two callers from running
        // interface work at the same time.
        std::lock_guard lock(interfaceThread);
        work();
    }
    // Spins with a yield until the condition holds, with no timeout, so a condition that never
    // comes true hangs the test.
    void waitUntil(const std::function<bool()>& done) override {
        while (!done()) std::this_thread::yield();
    }

    // Copies under the lock so a test can read the texts while another thread is still adding
    // messages.
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }

    // mutex guards messages and answers only; the other fields are read and written without a
    // lock.
    std::mutex mutex, interfaceThread;
    std::deque<ui::Answer> answers;
    std::deque<std::optional<std::string>> files, folders;
    std::vector<ShownMessage> messages;
    std::vector<std::string> links;
    std::vector<int> shown;
    std::optional<int> exitCode;
    std::string lastFilter, lastFolderTitle;
    std::string lastFileDialog;  // "open" or "save"

private:
    // Both an empty queue and a queued nullopt give nullopt.
    static std::optional<std::string> next(std::deque<std::optional<std::string>>& queue) {
        if (queue.empty()) return std::nullopt;
        auto out = queue.front();
        queue.pop_front();
        return out;
    }
};

}  // namespace prendle::test
