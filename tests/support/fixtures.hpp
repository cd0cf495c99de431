// Shared test fixtures: real test data, scratch folders, child processes and
// clips made with the real ffmpeg.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

std::string testdata(const std::string& name);  // a file of the real test data
std::string run_dir();                           // the build's run folder (BASE of the tests)

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable (unsets it when given no value) for the life
// of the object, then restores what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& v) {
        if (v)
            ::setenv(name_.c_str(), v->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// For its life, an `ffmpeg` first on PATH that stands in for the decoder
// (an encoder, recognised by its "-y", runs the real program): it writes
// `frames` black frames of W x H, then `said` to its error output, and
// exits with `status`, or kills itself with SIGKILL when `status` is
// negative.
class FakeDecoder {
public:
    FakeDecoder(int frames, int W, int H, const std::string& said, int status);

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

struct RunResult {
    int status;       // exit status, or 128 + signal
    std::string out;  // standard output (error output stays in the test log)
};
// Runs a program with an argument vector (no shell) and collects its output.
RunResult run(const std::vector<std::string>& argv);
// Same, failing the current test when the status is not 0.
std::string run_ok(const std::vector<std::string>& argv);

// Process ids of the children of this process that are still alive (zombies
// included, since a child not waited for is a leak too).
std::vector<int> live_children();

// Writes an ffmpeg test clip: `vf` is a lavfi video source such as
// "testsrc2=size=320x240:rate=25", `seconds` its length, `audio` the number of
// sound tracks (sine tones) muxed in.
void make_clip(const std::string& path, const std::string& vf, double seconds, int audio = 0,
               const std::vector<std::string>& extra = {});

// ffprobe's answer for one stream entry, e.g. probe_entry(p, "v:0", "codec_name").
std::string probe_entry(const std::string& path, const std::string& stream, const std::string& entry);
int count_streams(const std::string& path, const std::string& type);  // "v" or "a"

// Collects the texts given to a log callback, one per call.
struct LogLines {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace fixtures
