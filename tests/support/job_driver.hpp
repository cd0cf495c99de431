// Running whole jobs through the window with the real engine: a private root
// folder with a stand-in file browser, work folders and LUT copies under a
// private temporary folder, the lists filled through their "추가" buttons,
// and a look at the ffmpeg children of a running job.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"
#include "tests/support/window_driver.hpp"

namespace fixtures {

// A child process of this process as /proc shows it.
struct ChildProcess {
    int pid;
    char state;                     // R, S, T, Z, ... ; Z (a zombie) has no argv
    std::vector<std::string> argv;  // from /proc/<pid>/cmdline
};
std::vector<ChildProcess> children();
// An ffmpeg child that reads raw frames from its standard input: an encoder.
bool is_encoder(const ChildProcess& c);
// Any other ffmpeg child: a decoder.
bool is_decoder(const ChildProcess& c);
// Whether argv holds "-i" followed by `input` (as ffmpeg was given it).
bool reads(const ChildProcess& c, const std::string& input);
// Whether the process sleeps in a write to a full pipe.
bool blocked_on_pipe(int pid);

class JobTest : public WindowTest {
protected:
    void SetUp() override;

    // Adds paths to a list as the dialog of its "추가" button returns them.
    void add(app::Lst& list, const std::vector<std::string>& paths);
    // Presses Start, answering Yes should it ask about person photos.
    void start();
    bool idle();                         // Start is enabled
    bool wait_idle(double seconds = 600);  // idle and the worker has ended
    std::string log();
    bool log_has(const std::string& s);
    // Texts of the message boxes other than questions, oldest first.
    std::vector<std::string> box_messages();
    // Children other than the X server and the stand-in file browser.
    std::vector<ChildProcess> strays();
    // Waits, running the window, until a child matching `pred` shows up.
    ChildProcess wait_for_child(const std::function<bool(const ChildProcess&)>& pred, double seconds = 120);
    // The work folders made so far (paths, sorted).
    std::vector<std::string> work_folders();
    static std::vector<std::string> files_in(const std::string& dir);  // names, sorted

    TempDir root_;
    const std::string bin_ = root_ / "bin", opened_ = root_ / "opened", tmp_ = root_ / "tmp";
    ScopedEnv path_env_{"PATH", bin_ + ":" + std::getenv("PATH")};
    ScopedEnv tmp_env_{"TMPDIR", tmp_};
};

}  // namespace fixtures
