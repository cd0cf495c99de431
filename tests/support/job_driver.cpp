/*
 * Drives the application's window as a user would and watches the processes and folders that a job
 * creates. Dialog answers are queued first, then buttons are invoked through Tk, and the waiting
 * helpers poll until the window or a child reaches the wanted state. Children are described from
 * /proc by state and arguments, which the predicates use to tell encoders from decoders.
 */
#include "tests/support/job_driver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace fixtures {

std::vector<ChildProcess> children() {
    std::vector<ChildProcess> out;
    for (int pid : live_children()) {
        const std::string dir = "/proc/" + std::to_string(pid);
        // The "?" and the empty arguments remain if the process disappears before its files are
        // read.
        ChildProcess c{pid, '?', {}};
        std::ifstream stat(dir + "/stat");
        std::string line;
        if (std::getline(stat, line) && line.rfind(')') != std::string::npos && line.rfind(')') + 2 < line.size())
            c.state = line[line.rfind(')') + 2];
        std::ifstream cmd(dir + "/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::istringstream words(all);
        // The kernel separates arguments with zero bytes. A zombie has an empty command line, so
        // its argv is empty and callers must test for that.
        for (std::string w; std::getline(words, w, '\0');) c.argv.push_back(w);
        out.push_back(std::move(c));
    }
    return out;
}

bool reads(const ChildProcess& c, const std::string& input) {
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < c.argv.size(); ++i)
        if (c.argv[i] == "-i" && c.argv[i + 1] == input) return true;
    return false;
}

namespace {

bool is_ffmpeg(const ChildProcess& c) { return !c.argv.empty() && fs::path(c.argv[0]).filename() == "ffmpeg"; }

}  // namespace

// An encoder gets its frames through standard input ("-i -"). An ffmpeg without that input counts
// as a decoder, even if it has no -i at all.
bool is_encoder(const ChildProcess& c) { return is_ffmpeg(c) && reads(c, "-"); }
bool is_decoder(const ChildProcess& c) { return is_ffmpeg(c) && !reads(c, "-"); }

bool blocked_on_pipe(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(f, where);
    // wchan names the kernel function in which the process sleeps. A substring is enough, as
    // kernels may prefix the name; an unreadable file gives false.
    return where.find("pipe_write") != std::string::npos;
}

void JobTest::SetUp() {
    fs::create_directories(bin_);
    const std::string browser = bin_ + "/xdg-open";
    // The script stores its first argument in the file opened_, without a line break, so a test
    // can compare the content exactly.
    write_file(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened_ + "\"\n");
    ::chmod(browser.c_str(), 0755);
    fs::create_directories(tmp_);
    WindowTest::SetUp();
}

void JobTest::add(app::Lst& list, const std::vector<std::string>& paths) {
    // The answer must be queued before the button is invoked, since the dialog is asked for during
    // that call.
    dialogs().answer("tk_getOpenFile", tk::list(paths));
    tk().call({list.frame() + app::path::LST_ADD, "invoke"});
}

void JobTest::start() {
    dialogs().answer("tk_messageBox", "yes");
    tk().call({app::path::START, "invoke"});
}

bool JobTest::idle() { return cget(app::path::START, "-state") == "normal"; }

bool JobTest::wait_idle(double seconds) {
    // The button's state alone isn't enough: the worker flag must be clear too. A null worker
    // counts as finished.
    return wait_until(tk(), [&] { return idle() && !(win().worker && *win().worker); }, seconds);
}

std::string JobTest::log() { return log_text(tk()); }

bool JobTest::log_has(const std::string& s) { return log().find(s) != std::string::npos; }

std::vector<std::string> JobTest::box_messages() {
    std::vector<std::string> out;
    // Calls whose third word is "question" are left out; from the others the last word is taken as
    // the message.
    for (const auto& c : dialogs().calls_of("tk_messageBox"))
        if (c.size() > 2 && c[2] != "question") out.push_back(c.back());
    return out;
}

std::vector<ChildProcess> JobTest::strays() {
    std::vector<ChildProcess> out;
    for (auto& c : children()) {
        const bool x_server = !c.argv.empty() && fs::path(c.argv[0]).filename() == "Xvfb";
        // A shell runs the script, so its path is an argument and not argv[0]; hence the search
        // through the whole list.
        const bool browser = std::find(c.argv.begin(), c.argv.end(), bin_ + "/xdg-open") != c.argv.end();
        if (!x_server && !browser) out.push_back(std::move(c));
    }
    return out;
}

ChildProcess JobTest::wait_for_child(const std::function<bool(const ChildProcess&)>& pred, double seconds) {
    // The pid stays -1 when no child matches in time, which callers can test.
    ChildProcess found{-1, '?', {}};
    wait_until(
        tk(),
        [&] {
            for (auto& c : children())
                if (pred(c)) {
                    found = std::move(c);
                    return true;
                }
            return false;
        },
        seconds);
    return found;
}

std::vector<std::string> JobTest::work_folders() {
    std::vector<std::string> out;
    for (const auto& name : files_in(tmp_))
        if (name.rfind("mv_", 0) == 0 && fs::is_directory(tmp_ + "/" + name)) out.push_back(tmp_ + "/" + name);
    return out;
}

std::vector<std::string> JobTest::files_in(const std::string& dir) {
    // Directory iteration has no fixed order; the set sorts the names so that tests can compare
    // lists.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
}

}  // namespace fixtures
