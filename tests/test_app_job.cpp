/*
 * Checks how output files are named, how messages reach the window, and how whole jobs run from
 * the Start button to the finished copies. Messages travel through the App's queue; a drain
 * running in Tk's event loop takes them out, appends log texts to the pane and ends the busy state
 * on "done". Nothing shows up unless events run, so the tests wait with wait_until or wait_idle
 * before they look. The drain tests put messages in by hand, while the job tests let the real
 * worker and engine do it. Each test starts with a window of its own.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/job_driver.hpp"
#include "tests/support/window_driver.hpp"

namespace fs = std::filesystem;
namespace path = app::path;
namespace var = app::var;
using Strings = std::vector<std::string>;

namespace {

// ---- output naming --------------------------------------------------------------

TEST(OutputNames, BaseNameDropsFolderAndLastExtension) {
    // The last dot counts only after a character that is not a dot, so ".mov" and "..mov" stay
    // whole. A lone trailing dot is dropped, and dots in folder names play no part.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/v/clip.final.mov", "clip.final"}, {"/v/clip", "clip"},     {"/v/.mov", ".mov"},
        {"/v/..mov", "..mov"},               {"/v/clip.", "clip"},    {"rel/{a} [b] $c.mp4", "{a} [b] $c"},
        {"/한글 폴더/가편 1.mkv", "가편 1"},  {"/v.d/noext", "noext"},
    };
    for (const auto& [video, base] : cases) EXPECT_EQ(app::base_name(video), base) << video;
}

TEST(OutputNames, OnlyTheProResFormatGivesMov) {
    // One entry per format, in the order of engine::FORMATS; a format added there needs its entry
    // here.
    const Strings exts = {".mp4", ".mp4", ".mov"};
    for (size_t i = 0; i < engine::FORMATS.size(); ++i) EXPECT_EQ(app::final_ext(engine::FORMATS[i].first), exts[i]);
}

TEST(OutputNames, RepeatedBaseNamesGetNumbers) {
    // Collects the names given out, and each call is checked against it. The third base, "a_2", is
    // already taken by the second "a" and becomes "a_2_2"; the last "a" finds "a" and "a_2" taken
    // and gets "a_3".
    std::set<std::string> used;
    const Strings bases = {"a", "a", "a_2", "b", "a"};
    const Strings names = {"a", "a_2", "a_2_2", "b", "a_3"};
    for (size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(app::unique_name(bases[i], used), names[i]) << i;
}

// ---- queue drain ------------------------------------------------------------------

class Drain : public fixtures::WindowTest {
protected:
    // Plays the worker's part: a message is a kind and an optional text, put straight into the
    // window's queue.
    void put(const std::string& kind, std::optional<std::string> value) { win().q->put({kind, std::move(value)}); }
    // Waits for the drain to empty the queue: a new marker line is put last.
    void wait_for_drain() {
        // The number makes each marker new; a repeated one would be found from an earlier drain
        // and end the wait at once. Once it shows, everything put before it has been handled.
        const std::string marker = "·" + std::to_string(++markers_) + "·";
        put("log", marker);
        ASSERT_TRUE(fixtures::wait_until(
            tk(), [&] { return fixtures::log_text(tk()).find(marker) != std::string::npos; }, 3));
    }
    int markers_ = 0;
};

TEST_F(Drain, RunsOnItsOwnFromTheStartAndAgainAfterEachDrain) {
    put("log", "첫 줄");
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return fixtures::log_text(tk()) == "첫 줄\n"; }, 3));
    // Put only after the first line has appeared, so it is shown only if the drain has scheduled
    // itself again.
    put("log", "둘째 줄");
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return fixtures::log_text(tk()) == "첫 줄\n둘째 줄\n"; }, 3));
}

TEST_F(Drain, LogTextsAreAppendedUnchangedAndScrolledIntoView) {
    std::string many;
    for (int i = 0; i < 60; ++i) many += "줄 " + std::to_string(i) + "\n";
    // Braces, brackets, a dollar sign and a backslash would change or fail if the text were
    // evaluated as Tcl instead of passed as one argument.
    put("log", many + "{brace} [x] $y \\");
    put("log", "둘째\n셋째");
    wait_for_drain();
    // The drain adds one line break after each message and changes nothing inside it.
    EXPECT_EQ(fixtures::log_text(tk()), many + "{brace} [x] $y \\\n둘째\n셋째\n·1·\n");
    // Tk ignores inserts into a disabled text widget, so the drain has to enable the pane for each
    // insert and disable it again.
    EXPECT_EQ(cget(path::LOG, "-state"), "disabled");

    tk().call({path::LOG, "yview", "moveto", "0"});  // the user scrolls up
    wait_for_drain();
    // Lets Tk finish pending layout work, so that yview reports the present state. Its second
    // value is the fraction at the bottom edge of the view; 1.0 means the end is visible.
    tk().call({"update"});
    EXPECT_EQ(std::stod(tk().call_list({path::LOG, "yview"}).at(1)), 1.0) << "the end is not in view";
}

TEST_F(Drain, DoneEndsTheBusyStateAndShowsOnlyANonEmptyText) {
    struct Case {
        std::optional<std::string> value;
        bool box;
    };
    const std::vector<Case> cases = {{"완료 — 1편 저장\n/tmp/{결과} [x]", true}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        // Sets up the busy state by hand; no worker runs in this test.
        tk().call({path::START, "configure", "-state", "disabled"});
        tk().call({path::PB, "start", "12"});
        // Recorded calls pile up over the three cases, so each one compares with the count before
        // it.
        const size_t boxes = dialogs().calls_of("tk_messageBox").size();
        put("log", "앞");
        // Sits between two log lines to show that the drain goes on with the messages after it.
        put("done", c.value);
        put("log", "뒤");
        wait_for_drain();
        EXPECT_EQ(cget(path::START, "-state"), "normal");
        const std::string bar = cget(path::PB, "-value");
        // At one step every 12 ms, a bar still running would move about eight times in this span.
        fixtures::run_events(tk(), 0.1);
        EXPECT_EQ(cget(path::PB, "-value"), bar) << "the progress bar still moves";
        const auto calls = dialogs().calls_of("tk_messageBox");
        ASSERT_EQ(calls.size(), boxes + (c.box ? 1 : 0));
        if (c.box) {
            // The text arrives as one unchanged argument, braces and brackets included.
            EXPECT_EQ(calls.back(), (Strings{"tk_messageBox", "-icon", "info", "-type", "ok", "-title", "Sorvane",
                                             "-message", *c.value}));
        }
    }
    // Each case leaves its two lines and a marker. The text of "done" goes to the box and not to
    // the log.
    EXPECT_EQ(fixtures::log_text(tk()), "앞\n뒤\n·1·\n앞\n뒤\n·2·\n앞\n뒤\n·3·\n");
}

TEST_F(Drain, AFailingMessageBoxDoesNotEndTheDrain) {
    // Tcl hands errors raised in event callbacks to this handler, which collects the messages in a
    // global list for the test to read.
    tk().call({"interp", "bgerror", "", "apply {{msg opts} {lappend ::background_errors $msg}}"});
    // Takes the place of the recording proc, so the box itself raises an error.
    tk().call({"proc", "tk_messageBox", "args", "error {no box today}"});
    put("done", "완료");
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return !tk().call({"info", "exists", "::background_errors"}).starts_with("0"); }, 3));
    // The variable is a Tcl list with one element, braced because the message contains spaces.
    EXPECT_EQ(tk().call({"set", "::background_errors"}), "{no box today}");
    // The marker can appear only if the drain was scheduled again in spite of the error.
    wait_for_drain();
}

TEST_F(Drain, OtherKindsAreTakenAndIgnored) {
    put("progress", "50%");
    // Kinds are compared with case, so this one must not open a box.
    put("DONE", "완료");
    wait_for_drain();
    EXPECT_EQ(fixtures::log_text(tk()), "·1·\n");
    EXPECT_TRUE(dialogs().calls_of("tk_messageBox").empty());
    // Unknown messages are removed, not left at the head of the queue where they would block the
    // rest.
    EXPECT_FALSE(win().q->take());
}

// ---- whole jobs through the engine ------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
    Strings out;
    size_t start = 0;
    // A final line break does not open another line: "a\nb\n" and "a\nb" both give two lines.
    // Empty lines in between are kept.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

size_t code_points(const std::string& s) {
    size_t n = 0;
    // In UTF-8 every byte after the first of a character has the form 10xxxxxx, so counting the
    // others counts characters. A Korean syllable takes three bytes and counts once.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A real job: the window's lists and entry filled as a user would, the real
// engine and ffmpeg, work folders under a private temporary folder, and a
// stand-in file browser that records the folder it was asked to show.
class Job : public fixtures::JobTest {
protected:
    // A clip with sound at `p` (folders made as needed); by default ten frames
    // of 160 x 120.
    static std::string clip(const std::string& p, const std::string& size = "160x120", double seconds = 0.4) {
        fs::create_directories(fs::path(p).parent_path());
        fixtures::make_clip(p, "testsrc2=size=" + size + ":rate=25", seconds, 1);
        return p;
    }
};

TEST_F(Job, RunsEveryVideoInOrderAndNamesEveryCopy) {
    // Two videos with one base name, in folders and an output folder whose
    // names hold every character that a script would misread.
    const std::string v1 = clip(root_ / "가편 {1}/clip.final.mov");
    const std::string v2 = clip(root_ / "[2] $x/clip.final.mp4");
    const std::string out = root_ / "결과 {폴더} [x] $y";
    add(*win().videos, {v1, v2});
    add(*win().refs, {fixtures::testdata("fruits.jpg")});
    // The blanks and the tab around the folder must be trimmed; every path expected below is
    // without them.
    tk().set(var::OUT, "  " + out + " \t");
    tk().call({path::STOP, "invoke"});  // forgotten by the next Start
    start();

    EXPECT_EQ(cget(path::START, "-state"), "disabled");
    // `worker` points to a flag that is true while the job runs.
    ASSERT_TRUE(win().worker && *win().worker);
    const std::string bar = cget(path::PB, "-value");
    fixtures::run_events(tk(), 0.1);
    EXPECT_NE(cget(path::PB, "-value"), bar) << "the progress bar stands still during the job";
    ASSERT_TRUE(wait_idle()) << fixtures::log_text(tk());

    const Strings lines = lines_of(fixtures::log_text(tk()));
    // The frame count is asked of the engine, so the expected line follows whatever the encoder
    // wrote into the clip.
    const std::string rendering = "렌더 0 / " + std::to_string(engine::probe(v1).n) + " 프레임 (0%)";
    std::vector<std::pair<bool, std::string>> expected;  // (whole line?, text)
    // The heading in the log shows the plain base name for both videos, while the files of the
    // second get the number.
    for (const std::string name : {"clip.final", "clip.final_2"}) {
        // The two lines marked false carry counts that depend on the models, so their beginnings
        // alone are compared.
        expected.insert(expected.end(), {{true, "── clip.final ──"},
                                         {true, "허용 인물 견본 0개 · 허용 상표 0개"},
                                         {false, "분석 끝: 컷 "},
                                         {false, "판정: "},
                                         {true, rendering},
                                         {true, "저장: " + out + "/" + name + "_Sorvane.mp4"},
                                         {true, rendering},
                                         {true, "저장: " + out + "/" + name + "_검수표시.mp4"}});
    }
    ASSERT_EQ(lines.size(), expected.size()) << fixtures::log_text(tk());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (expected[i].first)
            EXPECT_EQ(lines[i], expected[i].second) << i;
        else
            EXPECT_TRUE(lines[i].starts_with(expected[i].second)) << i << ": " << lines[i];
    }

    EXPECT_EQ(files_in(out), (Strings{"clip.final_2_Sorvane.mp4", "clip.final_2_검수표시.mp4",
                                      "clip.final_Sorvane.mp4", "clip.final_검수표시.mp4"}));
    EXPECT_EQ(box_messages(), (Strings{"완료 — 2편 저장\n" + out}));
    // The question is asked because no person photo was given; the test below gives one and sees
    // none.
    EXPECT_EQ(dialogs().calls_of("tk_messageBox").size(), 2u) << "one question, one completion box";
    // One work folder per video, each filled by the analysis.
    const Strings works = work_folders();
    ASSERT_EQ(works.size(), 2u);
    for (const auto& w : works) EXPECT_EQ(files_in(w), (Strings{"faces.npz", "meta.json"}));
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return fs::exists(opened_); }, 10));
    EXPECT_EQ(fixtures::read_file(opened_), out);
    EXPECT_EQ(win().videos->items(), (Strings{v1, v2})) << "the lists stay after a job";
}

TEST_F(Job, TakesThePhotosLogosAndLutOfTheWindow) {
    add(*win().videos, {clip(root_ / "in/a.mp4")});
    add(*win().persons, {fixtures::testdata("astronaut.png")});
    add(*win().logos, {fixtures::testdata("box.png")});
    tk().set(var::LUT, "S-Log3 → 표준 (A캠 톤)");
    // Setting the variable does not raise the event that a choice in the list raises, so it is
    // sent by hand.
    tk().call({"event", "generate", path::LUT_COMBO, "<<ComboboxSelected>>"});
    tk().set(var::OUT, root_ / "out");
    tk().call({path::START, "invoke"});  // person photos given: no question
    ASSERT_TRUE(wait_idle());
    // One photo and one logo in the count line show that both lists of the window reached the
    // engine.
    EXPECT_TRUE(log_has("\n허용 인물 견본 1개 · 허용 상표 1개\n")) << fixtures::log_text(tk());
    // The decoder read the built-in LUT through its temporary copy.
    const Strings luts = [&] {
        Strings out;
        for (const auto& f : files_in(tmp_))
            if (f.ends_with(".cube")) out.push_back(f);
        return out;
    }();
    // The copy lies in the private temporary folder, so its presence shows that the chosen name
    // was resolved to a LUT.
    EXPECT_EQ(luts.size(), 1u);
    EXPECT_EQ(box_messages(), (Strings{"완료 — 1편 저장\n" + root_ / "out"}));
    EXPECT_EQ(dialogs().calls_of("tk_messageBox").size(), 1u) << "a question was asked";
}

struct FormatCase {
    const char* name;
    // An index into engine::FORMATS. The final copy has to come first in `files`, since the test
    // probes files[0].
    size_t format;
    bool dbg;
    Strings files;
    std::string codec, width;  // of the final copy
};

// Lets GoogleTest print the case's name instead of the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public Job, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, NameTheCopiesAndTheReviewCopyIsAlwaysLight) {
    const FormatCase& c = GetParam();
    add(*win().videos, {clip(root_ / "in/shot.avi")});
    const std::string out = root_ / "out";
    tk().set(var::OUT, out);
    tk().set(var::FMT, engine::FORMATS[c.format].first);
    tk().set(var::DBG, c.dbg ? "1" : "0");
    start();
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(files_in(out), c.files) << fixtures::log_text(tk());
    const std::string final_copy = out + "/" + c.files[0];
    EXPECT_EQ(fixtures::probe_entry(final_copy, "v:0", "codec_name"), c.codec);
    EXPECT_EQ(fixtures::probe_entry(final_copy, "v:0", "width"), c.width);
    // The review copy is H.264 at 640 wide even beside a ProRes final copy that keeps the source's
    // 160.
    if (c.dbg) {
        const std::string review = out + "/shot_검수표시.mp4";
        EXPECT_EQ(fixtures::probe_entry(review, "v:0", "codec_name"), "h264");
        EXPECT_EQ(fixtures::probe_entry(review, "v:0", "width"), "640");
    }
    EXPECT_EQ(box_messages(), (Strings{"완료 — 1편 저장\n" + out}));
}

INSTANTIATE_TEST_SUITE_P(Job, Formats,
                         ::testing::Values(FormatCase{"ProResWithReview", 2, true,
                                                      {"shot_Sorvane.mov", "shot_검수표시.mp4"}, "prores", "160"},
                                           FormatCase{"LightWithoutReview", 0, false, {"shot_Sorvane.mp4"}, "h264",
                                                      "640"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Job, StopDuringRenderEndsTheJobAndLeavesThePartFile) {
    // Full-HD frames into ProRes: the render pass takes long enough per frame
    // that it still runs when Stop lands.
    const std::string video = clip(root_ / "in/long.mp4", "1920x1080", 1.0);
    add(*win().videos, {video});
    const std::string out = root_ / "out";
    tk().set(var::OUT, out);
    tk().set(var::FMT, engine::FORMATS[2].first);
    tk().set(var::DBG, "0");
    start();
    // Keeps the flag itself, so it can be compared and read later whatever the window does with
    // its own member.
    const auto worker = win().worker;
    // The first render line means that the analysis is over, so the stop lands in the render step.
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return log_has("렌더 0 / "); }, 120)) << fixtures::log_text(tk());

    // Start while the worker runs: nothing happens, not even the question.
    const size_t boxes = dialogs().calls_of("tk_messageBox").size();
    // Calls the handler directly, because the disabled button would not pass a click on.
    win().run();
    EXPECT_EQ(dialogs().calls_of("tk_messageBox").size(), boxes);
    EXPECT_EQ(win().worker, worker);

    tk().call({path::STOP, "invoke"});
    ASSERT_TRUE(fixtures::wait_until(tk(), [&] { return !*worker; }, 60));
    ASSERT_TRUE(wait_idle());
    const Strings lines = lines_of(fixtures::log_text(tk()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "오류: 멈춤"), lines.end()) << fixtures::log_text(tk());
    EXPECT_FALSE(log_has("저장: "));
    // The trace says which video and which step.
    EXPECT_TRUE(log_has("\n  영상 1/1: " + video + "\n  단계: render — 완성본 " + out + "/long_Sorvane.mov\n"));
    EXPECT_EQ(lines.back(), "std::runtime_error: 멈춤");
    EXPECT_TRUE(box_messages().empty());
    // The render writes under a ".part" name, so an unfinished file cannot be taken for a finished
    // copy.
    EXPECT_EQ(files_in(out), (Strings{"long_Sorvane.mov.part.mov"}));
    EXPECT_FALSE(fs::exists(opened_));
}

// A video in a Korean-named folder, found through Tcl as Tk's file dialog
// finds it (glob to list the folder, file to test the path), then run through
// the window. CLocale runs it again in a process started under LC_ALL=C.
TEST_F(Job, KoreanFileNamesComeBackIntactThroughTcl) {
    // Tcl converts file names with its system encoding; with any other value the Korean names
    // would not survive the round trip.
    EXPECT_EQ(tk().call({"encoding", "system"}), "utf-8");
    const std::string dir = root_ / "가편 폴더";
    const std::string video = clip(dir + "/가편 영상.avi");
    const Strings listed = tk().call_list({"glob", "-directory", dir, "*"});
    // Equal byte for byte with the path the clip was made under.
    EXPECT_EQ(listed, (Strings{video}));
    EXPECT_EQ(tk().call({"file", "exists", video}), "1");
    EXPECT_EQ(tk().call({"file", "size", video}), std::to_string(fs::file_size(video)));

    add(*win().videos, listed);
    const std::string out = root_ / "결과 폴더";
    tk().set(var::OUT, out);
    start();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(box_messages(), (Strings{"완료 — 1편 저장\n" + out})) << log();
    EXPECT_EQ(files_in(out), (Strings{"가편 영상_Sorvane.mp4", "가편 영상_검수표시.mp4"}));
}

// Started as a launcher, a cron job or a service may start the program: a
// locale whose encoding is not UTF-8.
TEST(CLocale, KoreanFileNamesWorkThereToo) {
    // Set for the child, which inherits them; both are restored at the end of the test.
    fixtures::ScopedEnv lang("LANG", "C"), all("LC_ALL", "C");
    // /proc/self/exe is this test program itself, started again with a filter that selects a
    // single test.
    const auto r = fixtures::run({"/proc/self/exe", "--gtest_filter=Job.KoreanFileNamesComeBackIntactThroughTcl"});
    EXPECT_EQ(r.status, 0);
    // The status alone is not enough, since a filter that matches nothing can also end with 0.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST_F(Job, ClosingTheWindowLeavesTheWorkerRunningOnItsOwn) {
    add(*win().videos, {clip(root_ / "in/a.mp4")});
    const std::string out = root_ / "out";
    tk().set(var::OUT, out);
    start();
    // Copied before the window closes, because win() must not be used after that.
    const auto worker = win().worker;
    ASSERT_TRUE(worker && *worker);
    close_window();  // does not wait for the worker
    EXPECT_TRUE(*worker);
    // The worker holds all it uses: it ends its job with the window gone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (*worker && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No Tk events run while waiting: the worker has to finish without anyone draining its queue.
    EXPECT_FALSE(*worker);
    EXPECT_EQ(files_in(out), (Strings{"a_Sorvane.mp4", "a_검수표시.mp4"}));
}

TEST_F(Job, FailureOnTheSecondVideoKeepsTheFirstCopiesAndReportsWhere) {
    const std::string good = clip(root_ / "in/first.mp4");
    // A name long enough that the trace must be cut to its last 1500 characters.
    std::string deep = root_ / "in";
    // Each level adds 65 characters, a slash, 60 letters and 4 syllables, so twelve add 780. The
    // path occurs in the trace's video line and again in the error text, which takes it past 1500.
    // In bytes each name is 72 long, well below the usual limit of 255.
    for (int i = 0; i < 12; ++i) deep += "/" + std::string(60, 'x') + "영상폴더";
    fs::create_directories(deep);
    const std::string bad = deep + "/망가진 {영상} [2].mp4";
    // The file exists, so the failure comes from opening it as a video and not from a missing
    // path.
    fixtures::write_file(bad, "not a video");
    const std::string third = clip(root_ / "in/third.mp4");
    // The bad video sits in the middle: the one before it must be finished and the one after it
    // must not be started.
    add(*win().videos, {good, bad, third});
    const std::string out = root_ / "out";
    tk().set(var::OUT, out);
    start();
    ASSERT_TRUE(wait_idle());

    const std::string log = fixtures::log_text(tk());
    EXPECT_TRUE(log_has("── first ──\n"));
    EXPECT_TRUE(log_has("── 망가진 {영상} [2] ──\n"));
    EXPECT_FALSE(log_has("── third ──")) << "the job went on after the error";
    const Strings lines = lines_of(log);
    const auto err = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("오류: "); });
    ASSERT_NE(err, lines.end()) << log;
    const std::string what = err->substr(std::string("오류: ").size());
    EXPECT_NE(what.find(bad), std::string::npos) << what;

    // The trace is the last message: from the error line's end to the log's end.
    const std::string trace = log.substr(log.find(*err) + err->size() + 1, std::string::npos);
    ASSERT_FALSE(trace.empty());
    const std::string body = trace.substr(0, trace.size() - 1);  // less the appended line break
    // The limit counts characters, not bytes; a cut at a byte position could split a Korean
    // syllable.
    EXPECT_EQ(code_points(body), 1500u);
    EXPECT_NE(body.find("\n  단계: analyze — 작업 폴더 " + tmp_ + "/mv_"), std::string::npos) << body;
    // The cut takes away the beginning, so the error's type and text at the end survive whole.
    const std::string tail = "std::runtime_error: " + what;
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);

    // The bad video leaves nothing behind in the output folder, not even a partial file.
    EXPECT_EQ(files_in(out), (Strings{"first_Sorvane.mp4", "first_검수표시.mp4"}));
    EXPECT_TRUE(box_messages().empty());
    // The folder is shown after a complete job, not after a failed one, even though one video was
    // saved.
    EXPECT_FALSE(fs::exists(opened_));
}

}  // namespace
