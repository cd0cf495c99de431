/*
 * Tcl procs stand in for Tk's dialogs: they append their calls to the Tcl list ::dialog_calls and
 * return the entry of ::dialog_answer filed under their own name, and the C++ side reads and sets
 * both through the interpreter. Waiting is a poll that alternates between Tk's events and the
 * condition, so window callbacks run inside the wait. Dialogs refers to the App's interpreter,
 * which is why it is built after the App and released before it.
 */
#include "tests/support/window_driver.hpp"

#include <chrono>
#include <thread>

namespace fixtures {

Dialogs::Dialogs(tk::Interp& tk) : tk_(tk) {
    tk_.call({"set", "::dialog_calls", ""});
    for (const char* d : {"tk_getOpenFile", "tk_chooseDirectory", "tk_messageBox"}) {
        answer(d, std::string(d) == "tk_messageBox" ? "ok" : "");
        // linsert puts the proc's name ahead of its arguments, so a record reads like the command
        // itself. The answer is looked up when the dialog is called, so a later answer() needs no
        // new proc.
        tk_.call({"proc", d, "args",
                  std::string("lappend ::dialog_calls [linsert $args 0 ") + d + "]; return $::dialog_answer(" + d +
                      ")"});
    }
}

void Dialogs::answer(const std::string& dialog, const std::string& value) {
    tk_.set("dialog_answer(" + dialog + ")", value);
}

std::vector<std::vector<std::string>> Dialogs::calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : tk_.call_list({"set", "::dialog_calls"})) out.push_back(tk_.call_list({"lrange", c, "0", "end"}));
    return out;
}

std::vector<std::vector<std::string>> Dialogs::calls_of(const std::string& dialog) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
        if (c.front() == dialog) out.push_back(std::move(c));
    return out;
}

bool wait_until(tk::Interp& tk, const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Sleeps only when no event was ready: a burst of events is worked off without delay, and
        // an idle loop does not spin.
        if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void run_events(tk::Interp& tk, double seconds) {
    wait_until(tk, [] { return false; }, seconds);
}

std::string log_text(tk::Interp& tk) { return tk.call({app::path::LOG, "get", "1.0", "end-1c"}); }

std::unique_ptr<Xvfb> WindowTest::xvfb_;

// One server for the whole process: Tk keeps its display connection after an
// interpreter is deleted and reuses it for the next one. Stopped at exit.
void WindowTest::SetUpTestSuite() {
    if (!xvfb_) xvfb_ = std::make_unique<Xvfb>();
}

void WindowTest::SetUp() {
    app_ = std::make_unique<app::App>();
    dialogs_ = std::make_unique<Dialogs>(app_->tk);
}

void WindowTest::close_window() {
    app_->tk.call({"destroy", "."});
    dialogs_.reset();
    app_.reset();
}

void WindowTest::TearDown() {
    // Nothing is left to take down after close_window().
    if (!app_) return;
    if (app_->worker) {
        const auto worker = app_->worker;
        app_->stop();
        EXPECT_TRUE(wait_until(tk(), [&] { return !*worker; }, 60)) << "the worker did not end";
    }
    dialogs_.reset();
    app_.reset();
}

std::string WindowTest::cget(const std::string& widget, const std::string& option) {
    return tk().call({widget, "cget", option});
}

}  // namespace fixtures
