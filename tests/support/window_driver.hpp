// Driving the main window in tests: a private X server per process, a
// fresh window per test, Tk's dialogs and message boxes replaced by procs that
// answer at once and record how they were called, and an event loop that runs
// until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "tests/support/xvfb.hpp"

namespace fixtures {

// Replaces tk_getOpenFile, tk_chooseDirectory and tk_messageBox. Each returns
// the answer last set for it ("" for the file dialogs and "ok" for the box
// until then).
class Dialogs {
public:
    explicit Dialogs(tk::Interp& tk);
    void answer(const std::string& dialog, const std::string& value);
    // Every call so far, oldest first: the dialog's name, then its arguments.
    std::vector<std::vector<std::string>> calls();
    std::vector<std::vector<std::string>> calls_of(const std::string& dialog);

private:
    tk::Interp& tk_;
};

// Runs Tk's events until `done` holds or `seconds` have passed; whether it held.
bool wait_until(tk::Interp& tk, const std::function<bool()>& done, double seconds);
// Runs Tk's events for `seconds`.
void run_events(tk::Interp& tk, double seconds);

std::string log_text(tk::Interp& tk);  // the log pane's whole text

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;  // waits a while for a running worker before the window goes

    // What the window manager's close does: the main window goes, then the App.
    void close_window();
    app::App& win() { return *app_; }
    tk::Interp& tk() { return app_->tk; }
    Dialogs& dialogs() { return *dialogs_; }
    // The value of a widget option, e.g. cget(".run.start", "-state").
    std::string cget(const std::string& widget, const std::string& option);

private:
    static std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<app::App> app_;
    std::unique_ptr<Dialogs> dialogs_;
};

}  // namespace fixtures
