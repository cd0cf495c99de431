#include "tests/support/fixtures.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/process.hpp"
#include "engine/secure.hpp"

namespace fixtures {

std::string testdata(const std::string& name) { return std::string(SORVANE_TESTDATA) + "/" + name; }
std::string run_dir() { return SORVANE_RUN_DIR; }

TempDir::TempDir() {
    std::string tmpl = engine::temp_dir() + "/sorvane_test_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

FakeDecoder::FakeDecoder(int frames, int W, int H, const std::string& said, int status) {
    write_file(dir_ / "said", said);
    const std::string script = dir_ / "ffmpeg";
    // make_clip's "ffmpeg -v error -y" has -y as third argument and reaches the real program,
    // named by full path because PATH would find this script again. Otherwise 10 frames of 320x240
    // give 2304000 zero bytes.
    write_file(script, "#!/bin/sh\n"
                       "[ \"$3\" = -y ] && exec /usr/bin/ffmpeg \"$@\"\n"
                       "head -c " + std::to_string(static_cast<long long>(frames) * W * H * 3) + " /dev/zero\n"
                       "cat '" + dir_.path() + "/said' >&2\n" +
                       (status < 0 ? "kill -KILL $$\n" : "exit " + std::to_string(status) + "\n"));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Set last, once the script is executable. path_ is declared after dir_, so PATH is restored
    // before the folder goes.
    path_.emplace("PATH", dir_.path() + ":" + std::getenv("PATH"));
}

RunResult run(const std::vector<std::string>& argv) {
    engine::Child c = engine::spawn(argv, engine::PIPE_OUT);
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    std::string out = engine::read_all(c.out);
    engine::close_fd(c.out);
    int st = engine::wait_child(c);
    return {st, out};
}

std::string run_ok(const std::vector<std::string>& argv) {
    // Error output is not captured: it stays visible in the test log.
    auto r = run(argv);
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
}

std::vector<int> live_children() {
    std::vector<int> kids;
    const int me = getpid();
    DIR* d = opendir("/proc");
    if (!d) return kids;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // The program name stands in parentheses and may itself hold blanks or ")", so the last
        // one counts: "42 (a) b) S 7" yields state S and parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == me) kids.push_back(pid);
    }
    closedir(d);
    return kids;
}

void make_clip(const std::string& path, const std::string& vf, double seconds, int audio,
               const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", vf};
    for (int i = 0; i < audio; ++i) {
        a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(440 + 220 * i) + ":sample_rate=48000"});
    }
    a.insert(a.end(), {"-map", "0:v"});
    // Input 0 is the video, so tone i is input i + 1.
    for (int i = 0; i < audio; ++i) a.insert(a.end(), {"-map", std::to_string(i + 1) + ":a"});
    a.insert(a.end(), {"-t", std::to_string(seconds)});
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(path);
    run_ok(a);
}

std::string probe_entry(const std::string& path, const std::string& stream, const std::string& entry) {
    auto r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entry, "-of",
                  "default=noprint_wrappers=1:nokey=1", path});
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int count_streams(const std::string& path, const std::string& type) {
    auto r = run({"ffprobe", "-v", "error", "-select_streams", type, "-show_entries", "stream=index", "-of", "csv=p=0",
                  path});
    int n = 0;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace fixtures
