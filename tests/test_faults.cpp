// Faults and bad input, each met by a job run through the window with the
// real engine, ffmpeg and models. Every case checks how the job ends (the
// "오류: " line with the error's text, or a normal end), that the copies
// finished before stay untouched, that the job adds exactly the files it
// should (an interrupted copy only under its ".part" name), that no child
// process is left, and that the window takes the next job: the cases of a
// table run one after another in one window, the last one a good job.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "app/app.hpp"
#include "engine/engine.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/job_driver.hpp"

namespace fs = std::filesystem;
namespace path = app::path;
namespace var = app::var;
using Strings = std::vector<std::string>;

namespace {

// Whether `s` matches `pattern`, in which each '*' stands for any run of
// characters and everything else for itself.
bool matches(const std::string& pattern, const std::string& s) {
    Strings literals(1);
    for (char c : pattern) {
        if (c == '*')
            literals.emplace_back();
        else
            literals.back() += c;
    }
    if (literals.size() == 1) return s == pattern;
    if (s.rfind(literals.front(), 0) != 0) return false;
    size_t at = literals.front().size();
    for (size_t i = 1; i + 1 < literals.size(); ++i) {
        at = s.find(literals[i], at);
        if (at == std::string::npos) return false;
        at += literals[i].size();
    }
    const std::string& last = literals.back();
    return s.size() >= at + last.size() && s.compare(s.size() - last.size(), last.size(), last) == 0;
}

// Size and modification time of every entry of a folder (none when it does
// not exist), to see that finished copies stay untouched.
using Snapshot = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;
Snapshot snapshot(const std::string& dir) {
    Snapshot s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        s[e.path().filename().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    return s;
}

// Positions of the log lines that begin with "오류: ".
std::vector<size_t> error_lines(const std::string& log) {
    std::vector<size_t> at;
    for (size_t p = log.find("오류: "); p != std::string::npos; p = log.find("오류: ", p + 1))
        if (p == 0 || log[p - 1] == '\n') at.push_back(p);
    return at;
}

int frame_count(const std::string& video) { return std::stoi(fixtures::probe_entry(video, "v:0", "nb_frames")); }

// One case of a table.
struct Row {
    std::string name;
    std::function<void()> set;  // fills the window beyond the table's defaults
    Strings error;              // the error's text, one of these patterns ('*' any run); none: the job completes
    Strings added;              // what the job adds to its output folder
    std::function<void()> during = [] {};  // runs once Start has been pressed
    std::function<void()> check = [] {};   // further checks once the window is idle again
    std::string out = {};                  // output folder, when not the table's
    std::string cwd = {};                  // current folder during the job, when not the test's
};

class Faults : public fixtures::JobTest {
protected:
    static void SetUpTestSuite() {
        JobTest::SetUpTestSuite();
        clips_ = std::make_unique<fixtures::TempDir>();
        const auto tiny = [](const std::string& name, int audio, const Strings& extra = {}) {
            fixtures::make_clip(clip(name), "testsrc2=size=96x64:rate=25", 0.12, audio, extra);
        };
        tiny("good.mp4", 1);
        tiny("silent.mp4", 0);
        tiny("two.mp4", 2);
        // testsrc keeps an odd size (testsrc2 rounds it); one frame, lossless BGR.
        fixtures::make_clip(clip("odd.mkv"), "testsrc=size=161x121:rate=25", 0.04, 1, {"-c:v", "ffv1"});
        // Twenty frames of 960 x 540: far more than the pipes between decoder,
        // engine and encoder hold, so a pass can be caught with frames to come.
        fixtures::make_clip(clip("long.mp4"), "testsrc2=size=960x540:rate=25", 0.8, 1);
        fixtures::write_file(clip("empty.mp4"), "");
        fixtures::write_file(clip("notvideo.mp4"), "영상이 아닌 글입니다\n");
        // Cut in the middle: with the index at the end nothing can be opened;
        // with the index in front the first frames still decode.
        fixtures::make_clip(clip("cut_tail.mp4"), "testsrc2=size=96x64:rate=25", 0.48, 1);
        fixtures::make_clip(clip("cut_front.mp4"), "testsrc2=size=96x64:rate=25", 0.48, 1, {"-movflags", "+faststart"});
        for (const char* name : {"cut_tail.mp4", "cut_front.mp4"}) fs::resize_file(clip(name), fs::file_size(clip(name)) / 2);
        fixtures::write_file(clip("notpicture.jpg"), "그림이 아닌 글입니다\n");
        fs::create_directories(clip("folder.jpg"));
        fixtures::write_file(clip("broken.cube"), "LUT_3D_SIZE two\nnot a table\n");
    }
    static void TearDownTestSuite() { clips_.reset(); }
    static std::string clip(const std::string& name) { return *clips_ / name; }

    // A copy of a shared clip under its own base name, so each job's copies
    // have names of their own.
    std::string as(const std::string& shared, const std::string& base) {
        const std::string p = root_ / ("in/" + base + fs::path(shared).extension().string());
        fs::create_directories(fs::path(p).parent_path());
        fs::copy_file(shared, p, fs::copy_options::overwrite_existing);
        return p;
    }
    std::string good(const std::string& base) { return as(clip("good.mp4"), base); }

    void choose_lut(const std::string& label) {
        tk().set(var::LUT, label);
        tk().call({"event", "generate", path::LUT_COMBO, "<<ComboboxSelected>>"});
    }
    void pick_lut(const std::string& file) {
        dialogs().answer("tk_getOpenFile", file);
        choose_lut(app::LUTS.back().label);
        ASSERT_EQ(win().lut_path, file);
    }
    void set_format(size_t i) { tk().set(var::FMT, engine::FORMATS.at(i).first); }

    // Empty lists, no base LUT, the default format, no review copy.
    void reset() {
        for (app::Lst* l : {&*win().videos, &*win().refs, &*win().persons, &*win().logos})
            tk().call({l->lb(), "delete", "0", "end"});
        choose_lut(app::LUTS.front().label);
        set_format(1);
        tk().set(var::DBG, "0");
    }

    void stop() { tk().call({path::STOP, "invoke"}); }

    // No analysis summary after the header of `base`: the pass did not complete.
    void no_analysis_summary(const std::string& base) {
        const std::string l = log();
        const size_t header = l.rfind("── " + base + " ──\n");
        ASSERT_NE(header, std::string::npos);
        EXPECT_EQ(l.find("분석 끝", header), std::string::npos) << l.substr(header);
    }

    // Sends `sig` to one child found before; never to a process group.
    static void send(const fixtures::ChildProcess& c, int sig) {
        if (c.pid > 0)
            ::kill(c.pid, sig);
        else
            ADD_FAILURE() << "the process for signal " << sig << " never showed up";
    }

    // The decoder of `src` once it sleeps on its full pipe: it has frames
    // still to deliver.
    fixtures::ChildProcess blocked_decoder(const std::string& src) {
        const auto d = wait_for_child([&](const auto& c) { return fixtures::is_decoder(c) && fixtures::reads(c, src); });
        if (d.pid <= 0) return d;
        EXPECT_TRUE(fixtures::wait_until(tk(), [&] { return fixtures::blocked_on_pipe(d.pid); }, 60))
            << "the decoder of " << src << " never waited on its pipe";
        return d;
    }
    // The encoder writing `part`, stopped (SIGSTOP) once it has made that
    // file, so that its pass soon blocks with frames still to come.
    fixtures::ChildProcess frozen_encoder(const std::string& part) {
        const auto e =
            wait_for_child([&](const auto& c) { return fixtures::is_encoder(c) && c.argv.back() == part; });
        if (e.pid <= 0) return e;
        EXPECT_TRUE(fixtures::wait_until(tk(), [&] { return fs::exists(part); }, 60));
        send(e, SIGSTOP);
        return e;
    }

    void run(const std::vector<Row>& rows);

    static std::unique_ptr<fixtures::TempDir> clips_;
    const std::string out_ = root_ / "out";  // the table's output folder
    std::optional<fixtures::ScopedEnv> path_override_;
};
std::unique_ptr<fixtures::TempDir> Faults::clips_;

void Faults::run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        const std::string out = r.out.empty() ? out_ : r.out;
        tk().set(var::OUT, out);
        r.set();
        const Snapshot table_before = snapshot(out_), before = snapshot(out);
        const size_t mark = log().size(), boxes = box_messages().size();
        const size_t videos = win().videos->items().size();
        const std::string out_text = tk().get(var::OUT);
        const fs::path home = fs::current_path();
        if (!r.cwd.empty()) fs::current_path(r.cwd);
        start();
        ASSERT_EQ(cget(path::START, "-state"), "disabled") << "the job did not start";
        r.during();
        const bool ended = wait_idle(300);
        fs::current_path(home);
        path_override_.reset();
        ASSERT_TRUE(ended) << log();

        const std::string said = log().substr(mark);
        const auto errors = error_lines(said);
        if (r.error.empty()) {
            EXPECT_TRUE(errors.empty()) << said;
            ASSERT_EQ(box_messages().size(), boxes + 1) << said;
            EXPECT_EQ(box_messages().back(), "완료 — " + std::to_string(videos) + "편 저장\n" + out_text);
        } else {
            EXPECT_EQ(box_messages().size(), boxes) << "a failed job shows no box";
            ASSERT_EQ(errors.size(), 1u) << said;
            const std::string text = said.substr(errors[0] + std::string("오류: ").size());
            bool matched = false;
            for (const auto& p : r.error)
                // The error line, then the trace, which ends with the same text.
                matched = matched || (matches(p + "\n*", text) && matches("*" + p + "\n", text));
            EXPECT_TRUE(matched) << said;
        }

        // What was finished before stays as it was, in the table's folder and in this job's.
        const Snapshot table_after = snapshot(out_), after = snapshot(out);
        for (const auto& [old, now] : {std::pair{&table_before, &table_after}, std::pair{&before, &after}})
            for (const auto& [name, st] : *old) {
                const auto it = now->find(name);
                EXPECT_TRUE(it != now->end() && it->second == st) << name << " was changed or removed";
            }
        Strings added;
        for (const auto& [name, st] : after)
            if (!before.count(name)) added.push_back(name);
        Strings expected = r.added;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(added, expected);
        if (out != out_) {
            EXPECT_EQ(table_after.size(), table_before.size());
        }

        // The stand-in file browser may still be on its way out; nothing else may stay.
        fixtures::wait_until(tk(), [&] { return strays().empty(); }, 5);
        for (const auto& c : strays())
            ADD_FAILURE() << "child process " << c.pid << " (" << c.state << ") left: "
                          << (c.argv.empty() ? "" : c.argv.back());
        r.check();
    }
}

// ---- bad videos --------------------------------------------------------------------

TEST_F(Faults, BadVideos) {
    const std::string not_opened = "영상을 열지 못했습니다: ";
    const std::string cut_front = clip("cut_front.mp4");
    run({
        {"a good job first", [&] { add(*win().videos, {good("v0")}); }, {}, {"v0_Sorvane.mp4"}},
        {"an empty file", [&] { add(*win().videos, {good("v1"), clip("empty.mp4")}); },
         {not_opened + clip("empty.mp4")}, {"v1_Sorvane.mp4"}},
        {"not a video", [&] { add(*win().videos, {good("v2"), clip("notvideo.mp4")}); },
         {not_opened + clip("notvideo.mp4")}, {"v2_Sorvane.mp4"}},
        {"cut in the middle, index at the end", [&] { add(*win().videos, {good("v3"), clip("cut_tail.mp4")}); },
         {not_opened + clip("cut_tail.mp4")}, {"v3_Sorvane.mp4"}},
        {"cut in the middle, index in front: the frame stream just ends early",
         [&] { add(*win().videos, {cut_front}); },
         {},
         {"cut_front_Sorvane.mp4"},
         [] {},
         [&] {
             const int decoded = static_cast<int>(fixtures::decode_all(cut_front).size());
             EXPECT_LT(decoded, engine::probe(cut_front).n);
             EXPECT_GT(decoded, 0);
             const int copied = frame_count(out_ + "/cut_front_Sorvane.mp4");
             EXPECT_GT(copied, 0);
             EXPECT_LE(copied, decoded);
         }},
        {"no sound",
         [&] {
             add(*win().videos, {clip("silent.mp4")});
             tk().set(var::DBG, "1");
         },
         {},
         {"silent_Sorvane.mp4", "silent_검수표시.mp4"},
         [] {},
         [&] {
             for (const char* copy : {"silent_Sorvane.mp4", "silent_검수표시.mp4"}) {
                 EXPECT_EQ(fixtures::count_streams(out_ + "/" + copy, "a"), 0) << copy;
                 EXPECT_EQ(fixtures::count_streams(out_ + "/" + copy, "v"), 1) << copy;
             }
         }},
        {"two sound tracks",
         [&] {
             add(*win().videos, {clip("two.mp4")});
             tk().set(var::DBG, "1");
         },
         {},
         {"two_Sorvane.mp4", "two_검수표시.mp4"},
         [] {},
         [&] {
             for (const char* copy : {"two_Sorvane.mp4", "two_검수표시.mp4"})
                 EXPECT_EQ(fixtures::count_streams(out_ + "/" + copy, "a"), 2) << copy;
         }},
        // 8-bit 4:2:0 H.264 has no odd widths: ffmpeg says so, and the
        // interrupted copy stays under its ".part" name.
        {"odd width, full-size MP4", [&] { add(*win().videos, {good("v7"), clip("odd.mkv")}); },
         {"인코딩 실패: *width not divisible by 2 (161x121)*"}, {"v7_Sorvane.mp4", "odd_Sorvane.mp4.part.mp4"}},
        {"odd width, ProRes and the light review copy",
         [&] {
             add(*win().videos, {clip("odd.mkv")});
             set_format(2);
             tk().set(var::DBG, "1");
         },
         {},
         {"odd_Sorvane.mov", "odd_검수표시.mp4"},
         [] {},
         [&] {
             EXPECT_EQ(fixtures::probe_entry(out_ + "/odd_Sorvane.mov", "v:0", "width"), "161");
             EXPECT_EQ(fixtures::probe_entry(out_ + "/odd_Sorvane.mov", "v:0", "height"), "121");
             EXPECT_EQ(fixtures::probe_entry(out_ + "/odd_검수표시.mp4", "v:0", "width"), "640");
         }},
        {"a good job afterwards", [&] { add(*win().videos, {good("v9")}); }, {}, {"v9_Sorvane.mp4"}},
    });
}

// ---- bad pictures ------------------------------------------------------------------

TEST_F(Faults, BadPictures) {
    struct Bad {
        std::string what, file, error;
    };
    const std::string missing = clip("missing.jpg"), folder = clip("folder.jpg"), text = clip("notpicture.jpg");
    const std::vector<Bad> bad = {
        {"missing", missing, "filesystem error: cannot get file size: No such file or directory [" + missing + "]"},
        {"a folder", folder, "filesystem error: cannot get file size: Is a directory [" + folder + "]"},
        {"not a picture", text, "그림을 열지 못했습니다: " + text},
    };
    struct List {
        std::string what;
        app::Lst* list;
        std::string fine;  // a good picture listed before the bad one
    };
    const std::vector<List> lists = {
        {"reference still", &*win().refs, fixtures::testdata("fruits.jpg")},
        {"person photo", &*win().persons, fixtures::testdata("grace_hopper.jpg")},
        {"logo picture", &*win().logos, fixtures::testdata("box.png")},
    };
    std::vector<Row> rows = {{"a good job first", [&] { add(*win().videos, {good("p0")}); }, {}, {"p0_Sorvane.mp4"}}};
    int i = 0;
    for (const auto& l : lists)
        for (const auto& b : bad) {
            const std::string base = std::string("p").append(std::to_string(++i));
            rows.push_back({l.what + " that is " + b.what,
                            [&, base] {
                                add(*win().videos, {good(base)});
                                add(*l.list, {l.fine, b.file});
                            },
                            {b.error},
                            {}});
        }
    rows.push_back({"a good job afterwards, with good pictures in every list",
                    [&] {
                        add(*win().videos, {good("p9")});
                        for (const auto& l : lists) add(*l.list, {l.fine});
                    },
                    {},
                    {"p9_Sorvane.mp4"},
                    [] {},
                    [&] { EXPECT_TRUE(log_has("허용 인물 견본 1개 · 허용 상표 1개")); }});
    run(rows);
}

// ---- ffmpeg, the base LUT and the output folder -------------------------------------

TEST_F(Faults, BrokenSurroundings) {
    const std::string missing_lut = clip("missing.cube"), file = clip("notpicture.jpg");
    std::vector<Row> rows = {
        {"a good job first", [&] { add(*win().videos, {good("e0")}); }, {}, {"e0_Sorvane.mp4"}},
        {"ffmpeg in none of the places looked at",
         [&] {
             EXPECT_EQ(engine::ff(), "ffmpeg") << "an ffmpeg lies in the run folder";
             path_override_.emplace("PATH", bin_);  // the stand-in file browser only
             add(*win().videos, {good("e1")});
         },
         {"ffmpeg: No such file or directory"},
         {}},
        {"a LUT file that is missing",
         [&] {
             pick_lut(missing_lut);
             add(*win().videos, {good("e2")});
         },
         {"filesystem error: cannot get file size: No such file or directory [" + missing_lut + "]"},
         {}},
        // ffmpeg refuses the LUT, so the decoder gives no frame at all, and
        // its own words say why.
        {"a LUT file that is not a LUT",
         [&] {
             pick_lut(clip("broken.cube"));
             add(*win().videos, {good("e3")});
         },
         {"영상에서 프레임을 하나도 읽지 못했습니다: " + root_ / "in/e3.mp4" + "\n*Too large or invalid 3D LUT size*"},
         {},
         [] {},
         [&] { no_analysis_summary("e3"); }},
        {"an output folder below a regular file", [&] { add(*win().videos, {good("e4")}); },
         {"filesystem error: cannot create directories: Not a directory [" + file + "/결과]"},
         {},
         [] {},
         [] {},
         file + "/결과"},
        {"an output folder that is a regular file", [&] { add(*win().videos, {good("e5")}); },
         {"filesystem error: cannot create directories: Not a directory [" + file + "]"},
         {},
         [] {},
         [] {},
         file},
    };
    // sysfs takes no new files, not even from root: an existing folder that
    // cannot be written. The encoder cannot open its file, and whether it is
    // gone before a frame is written or after, its own message tells why.
    const int probe = ::open("/sys/sorvane_probe", O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (probe < 0) {
        rows.push_back({"an output folder that cannot be written",
                        [&] { add(*win().videos, {good("e6")}); },
                        {"인코딩 실패: */sys/e6_Sorvane.mp4.part.mp4: Permission denied*"},
                        {},
                        [] {},
                        [] {},
                        "/sys"});
    } else {
        ::close(probe);
        ::unlink("/sys/sorvane_probe");
        std::cout << "/sys takes files here: the case of an existing folder that cannot be written is left out\n";
    }
    rows.push_back({"a good job afterwards", [&] { add(*win().videos, {good("e9")}); }, {}, {"e9_Sorvane.mp4"}});
    run(rows);
}

TEST_F(Faults, FilesWithoutPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, whom file permissions deny nothing";
    const auto locked = [&](const std::string& shared, const std::string& name) {
        const std::string p = root_ / ("locked/" + name);
        fs::create_directories(fs::path(p).parent_path());
        fs::copy_file(shared, p, fs::copy_options::overwrite_existing);
        fs::permissions(p, fs::perms::none);
        return p;
    };
    const std::string still = locked(fixtures::testdata("fruits.jpg"), "still.jpg");
    const std::string photo = locked(fixtures::testdata("grace_hopper.jpg"), "photo.jpg");
    const std::string logo = locked(fixtures::testdata("box.png"), "logo.png");
    const std::string lut = locked(engine::ASSETS + "/looks/slog3_A.cube", "look.cube");
    const auto denied = [](const std::string& p) { return "filesystem error: cannot read: Permission denied [" + p + "]"; };
    const std::string read_only = root_ / "read-only";
    fs::create_directories(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    run({
        {"a good job first", [&] { add(*win().videos, {good("r0")}); }, {}, {"r0_Sorvane.mp4"}},
        {"a reference still",
         [&] {
             add(*win().videos, {good("r1")});
             add(*win().refs, {still});
         },
         {denied(still)},
         {}},
        {"a person photo",
         [&] {
             add(*win().videos, {good("r2")});
             add(*win().persons, {photo});
         },
         {denied(photo)},
         {}},
        {"a logo picture",
         [&] {
             add(*win().videos, {good("r3")});
             add(*win().logos, {logo});
         },
         {denied(logo)},
         {}},
        {"a LUT file",
         [&] {
             pick_lut(lut);
             add(*win().videos, {good("r4")});
         },
         {denied(lut)},
         {}},
        {"an output folder without write permission", [&] { add(*win().videos, {good("r5")}); },
         {"인코딩 실패: *" + read_only + "/r5_Sorvane.mp4.part.mp4: Permission denied*"},
         {},
         [] {},
         [] {},
         read_only},
        {"a good job afterwards", [&] { add(*win().videos, {good("r9")}); }, {}, {"r9_Sorvane.mp4"}},
    });
}

// ---- ffmpeg killed -----------------------------------------------------------------

TEST_F(Faults, KilledFfmpeg) {
    const std::string lng = clip("long.mp4");
    Strings works;
    run({
        {"a good job first", [&] { add(*win().videos, {good("k0")}); }, {}, {"k0_Sorvane.mp4"}},
        // The frames after the kill would reach the copy unblurred.
        {"the decoder killed during the analysis",
         [&] {
             works = work_folders();
             add(*win().videos, {as(lng, "k1")});
         },
         {"영상을 끝까지 읽지 못했습니다: " + root_ / "in/k1.mp4"},
         {},
         [&] {
             const auto d = blocked_decoder(root_ / "in/k1.mp4");
             for (const auto& c : fixtures::children()) EXPECT_FALSE(fixtures::is_encoder(c)) << "not the analysis";
             send(d, SIGKILL);
         },
         [&] {
             Strings now = work_folders();
             ASSERT_EQ(now.size(), works.size() + 1);
             const auto fresh = std::find_if(now.begin(), now.end(), [&](const auto& w) {
                 return std::find(works.begin(), works.end(), w) == works.end();
             });
             EXPECT_TRUE(fs::is_empty(*fresh)) << "a work file of a video read in part";
         }},
        {"the decoder killed during the final copy",
         [&] {
             add(*win().videos, {as(lng, "k2")});
             set_format(2);
         },
         {"영상을 끝까지 읽지 못했습니다: " + root_ / "in/k2.mp4"},
         {"k2_Sorvane.mov.part.mov"},
         [&] {
             const auto e = frozen_encoder(out_ + "/k2_Sorvane.mov.part.mov");
             send(blocked_decoder(root_ / "in/k2.mp4"), SIGKILL);
             send(e, SIGCONT);
         }},
        // Killed, the encoder says nothing more.
        {"the encoder killed during the final copy",
         [&] {
             add(*win().videos, {good("k3a"), as(lng, "k3")});
             set_format(2);
         },
         {"인코딩 실패: "},
         {"k3a_Sorvane.mov", "k3_Sorvane.mov.part.mov"},
         [&] {
             const auto e = frozen_encoder(out_ + "/k3_Sorvane.mov.part.mov");
             blocked_decoder(root_ / "in/k3.mp4");  // the pass is held up by the encoder
             send(e, SIGKILL);
         }},
        {"a good job afterwards", [&] { add(*win().videos, {good("k9")}); }, {}, {"k9_Sorvane.mp4"}},
    });
}

// ---- Stop ----------------------------------------------------------------------------

TEST_F(Faults, StopPressed) {
    const std::string lng = clip("long.mp4");
    run({
        {"a good job first", [&] { add(*win().videos, {good("s0")}); }, {}, {"s0_Sorvane.mp4"}},
        {"during the analysis", [&] { add(*win().videos, {good("s1a"), as(lng, "s1")}); },
         {"멈춤"},
         {"s1a_Sorvane.mp4"},
         [&] {
             blocked_decoder(root_ / "in/s1.mp4");
             stop();
         },
         [&] { no_analysis_summary("s1"); }},
        {"during the final copy",
         [&] {
             add(*win().videos, {good("s2a"), as(lng, "s2")});
             set_format(2);
         },
         {"멈춤"},
         {"s2a_Sorvane.mov", "s2_Sorvane.mov.part.mov"},
         [&] {
             const auto e = frozen_encoder(out_ + "/s2_Sorvane.mov.part.mov");
             blocked_decoder(root_ / "in/s2.mp4");
             stop();
             send(e, SIGCONT);
         },
         [&] {
             // The encoder finished the file from the frames it had.
             const int frames = frame_count(out_ + "/s2_Sorvane.mov.part.mov");
             EXPECT_GT(frames, 0);
             EXPECT_LT(frames, engine::probe(lng).n);
         }},
        {"between two videos",
         [&] {
             add(*win().videos, {good("s3a"), good("s3b")});
             tk().set(var::DBG, "1");
         },
         {"멈춤"},
         {"s3a_Sorvane.mp4", "s3a_검수표시.mp4"},
         [&] {
             // The last copy of the first video is in place.
             ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return fs::exists(out_ + "/s3a_검수표시.mp4"); }, 120));
             stop();
         },
         [&] { no_analysis_summary("s3b"); }},
        {"when no job runs, then a good job",
         [&] {
             stop();
             add(*win().videos, {good("s4")});
         },
         {},
         {"s4_Sorvane.mp4"}},
    });
}

// Started from a terminal, the program hands that terminal to its children as
// their standard input. ffmpeg puts a terminal on its standard input into raw
// mode and restores it only when it exits by itself: a decoder killed by a
// Stop (or a failure) would leave the user's shell without echo, and from a
// shell's background every tcsetattr stops the whole program (SIGTTOU).
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        saved_ = ::dup(0);
        if (slave_ < 0 || saved_ < 0 || ::dup2(slave_, 0) < 0) throw std::runtime_error("pty as standard input");
    }
    ~Terminal() {
        ::dup2(saved_, 0);
        for (int fd : {saved_, slave_, master_}) ::close(fd);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    tcflag_t local_modes() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t.c_lflag;
    }

private:
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST_F(Faults, StopLeavesTheTerminalAsItWas) {
    const Terminal tty;
    const tcflag_t modes = tty.local_modes();
    ASSERT_TRUE(modes & ECHO);
    run({
        {"Stop during the analysis", [&] { add(*win().videos, {as(clip("long.mp4"), "t1")}); },
         {"멈춤"},
         {},
         [&] {
             blocked_decoder(root_ / "in/t1.mp4");
             stop();
         }},
        {"a good job afterwards", [&] { add(*win().videos, {good("t9")}); }, {}, {"t9_Sorvane.mp4"}},
    });
    EXPECT_EQ(tty.local_modes() & (ECHO | ICANON), modes & (ECHO | ICANON)) << "echo or line editing left off";
}

// ---- awkward names -------------------------------------------------------------------

TEST_F(Faults, AwkwardNames) {
    const std::string dir = root_ / "-가편 'a' \"b\" [c] {d} $e";
    const std::string video = dir + "/-영상 'x' [1] $y.mp4";
    const std::string out = root_ / "-결과 \"폴더\" [x] $HOME";
    const auto copy = [&](const std::string& from, const std::string& name) {
        fs::create_directories(dir);
        fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing);
        return dir + "/" + name;
    };
    const std::string relative_out = root_ / "cwd/-결과 $x";
    fs::create_directories(root_ / "cwd");
    run({
        {"a good job first", [&] { add(*win().videos, {good("n0")}); }, {}, {"n0_Sorvane.mp4"}},
        {"every file and folder",
         [&] {
             add(*win().videos, {copy(clip("good.mp4"), "-영상 'x' [1] $y.mp4")});
             add(*win().refs, {copy(fixtures::testdata("fruits.jpg"), "-기준 [색] $1.jpg")});
             add(*win().persons, {copy(fixtures::testdata("grace_hopper.jpg"), "-인물 \"A\" {1}.jpg")});
             add(*win().logos, {copy(fixtures::testdata("box.png"), "-상표 'B' $(x).png")});
             pick_lut(copy(engine::ASSETS + "/looks/slog3_A.cube", "-룩 'a' [b] $c.cube"));
             tk().set(var::DBG, "1");
         },
         {},
         {"-영상 'x' [1] $y_Sorvane.mp4", "-영상 'x' [1] $y_검수표시.mp4"},
         [] {},
         [&] {
             EXPECT_TRUE(log_has("── -영상 'x' [1] $y ──\n허용 인물 견본 1개 · 허용 상표 1개\n"));
             EXPECT_TRUE(log_has("저장: " + out + "/-영상 'x' [1] $y_Sorvane.mp4\n"));
             EXPECT_EQ(fixtures::count_streams(out + "/-영상 'x' [1] $y_Sorvane.mp4", "a"), 1);
             // The LUT went to ffmpeg through its ASCII-named copy.
             const Strings luts = files_in(tmp_);
             EXPECT_EQ(std::count_if(luts.begin(), luts.end(), [](const auto& n) { return n.ends_with(".cube"); }),
                       1);
         },
         out},
        {"an output folder typed as a relative path with a leading '-'",
         [&] {
             add(*win().videos, {good("-n2")});
             tk().set(var::OUT, "-결과 $x");
             fs::remove(opened_);
         },
         {},
         {"-n2_Sorvane.mp4"},
         [] {},
         [&] {
             EXPECT_TRUE(log_has("저장: -결과 $x/-n2_Sorvane.mp4\n"));
             // The file browser, like ffmpeg, reads a leading "-" as an option.
             ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return fs::exists(opened_); }, 10));
             const std::string shown = fixtures::read_file(opened_);
             EXPECT_NE(shown.front(), '-') << shown;
             EXPECT_TRUE(fs::equivalent(fs::path(root_ / "cwd") / shown, relative_out)) << shown;
         },
         relative_out,
         root_ / "cwd"},
        {"a good job afterwards", [&] { add(*win().videos, {good("n9")}); }, {}, {"n9_Sorvane.mp4"}},
    });
}

}  // namespace
