/*
 * Drives the app's main window through Tk commands and checks its layout, its texts, its file
 * lists, the LUT and folder choices, and the cases where Start is refused. The Window fixture adds
 * measuring and parsing helpers to the shared window driver, and StartRefused reuses it for a
 * table of cases. Tests press buttons with invoke, feed prepared answers to the Tk dialogs and
 * then read back Tk variables, widget options, the recorded dialog calls and the window object's
 * own fields. An answer has to be set before the button that opens its dialog is invoked, and
 * sizes are read after an update.
 */
#include <filesystem>

#include "engine/engine.hpp"
#include "tests/support/window_driver.hpp"

namespace path = app::path;
namespace var = app::var;
using Calls = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;

namespace {

// Paths that break any code pasting them into a Tcl script.
const Strings AWKWARD = {
    "/tmp/a b/{brace} x.png", "/tmp/[bracket]/$HOME.png", "/tmp/한글 폴더/사진 1.png",
    "/tmp/back\\slash \"quote\".png", "/tmp/semi;colon}{.png",
};

class Window : public fixtures::WindowTest {
protected:
    // winfo reports the size from the last layout pass, so a test runs update after opening or
    // resizing the window and before it measures.
    int width(const std::string& w) { return std::stoi(tk().call({"winfo", "width", w})); }
    int height(const std::string& w) { return std::stoi(tk().call({"winfo", "height", w})); }
    // stoi throws when the option's text does not start with a number, so a wrong option fails the
    // test instead of counting as 0.
    int number(const std::string& widget, const std::string& option) { return std::stoi(cget(widget, option)); }
    // Whole lines of its own font that the log pane's text area is high.
    int log_lines() {
        // Border, highlight ring and inner padding each occur at the top and at the bottom, which
        // is why the sum is taken off twice below.
        const int frame = number(path::LOG, "-borderwidth") + number(path::LOG, "-highlightthickness") +
                          number(path::LOG, "-pady");
        const int line = std::stoi(tk().call({"font", "metrics", cget(path::LOG, "-font"), "-linespace"}));
        // Integer division drops a line that is only partly visible: a height of 200 with a frame
        // of 5 and lines of 17 gives 190 / 17 = 11.
        return (height(path::LOG) - 2 * frame) / line;
    }
    // `w` and everything in it shown at its requested height.
    void expect_whole(const std::string& w) {
        EXPECT_EQ(tk().call({"winfo", "ismapped", w}), "1") << w;
        // A geometry manager short of room gives a widget less than it asked for, so a clipped
        // control shows up as height below reqheight. The equality also fails for a stretched
        // widget, so this suits the fixed rows and not the log pane, which takes up the spare
        // height.
        EXPECT_EQ(height(w), std::stoi(tk().call({"winfo", "reqheight", w}))) << w;
        for (const auto& child : tk().call_list({"winfo", "children", w})) expect_whole(child);
    }
    double bar_value() { return std::stod(cget(path::PB, "-value")); }
    // The structure of a -filetypes value: one (label, patterns) pair per type.
    std::vector<Strings> filetypes(const std::string& value) {
        // Tcl itself splits the value, first into types and then each type into its elements, so a
        // comparison does not depend on how the list was braced or quoted. A pattern string such
        // as "*.jpg *.png" stays one element.
        std::vector<Strings> out;
        for (const auto& t : tk().call_list({"lrange", value, "0", "end"})) out.push_back(tk().call_list({"lrange", t, "0", "end"}));
        return out;
    }
    void choose_lut(const std::string& label) {
        // Setting the variable changes the shown label but does not raise the event a user's pick
        // raises, so the event is generated by hand. The variable comes first, so that a handler
        // reading it finds the new label.
        tk().set(var::LUT, label);
        tk().call({"event", "generate", path::LUT_COMBO, "<<ComboboxSelected>>"});
    }
};

TEST_F(Window, StartsEmptyWithTheDefaultChoices) {
    tk().call({"update"});
    EXPECT_EQ(tk().call({"wm", "title", "."}), "Sorvane 1.0.0 — 가편 색보정 · 자동 블러");
    EXPECT_EQ(width("."), 900);
    EXPECT_EQ(height("."), 820);
    EXPECT_EQ(tk().call({"wm", "minsize", "."}), "780 700");
    // Taking the address of each dereferenced member gives plain pointers, which lets one loop
    // cover the four lists.
    for (app::Lst* l : {&*win().videos, &*win().refs, &*win().persons, &*win().logos}) EXPECT_TRUE(l->items().empty());
    EXPECT_EQ(tk().get(var::LUT), "기본 LUT 없음");
    EXPECT_FALSE(win().lut_path);
    EXPECT_FALSE(tk().get_bool(var::BAND));
    EXPECT_EQ(tk().get(var::OUT), "");
    EXPECT_EQ(tk().get(var::FMT), "완성본 MP4 (H.264 원본 크기)");
    EXPECT_TRUE(tk().get_bool(var::DBG));
    EXPECT_EQ(fixtures::log_text(tk()), "");
    EXPECT_EQ(cget(path::LOG, "-state"), "disabled");
    EXPECT_EQ(cget(path::START, "-state"), "normal");
    EXPECT_FALSE(win().worker);
    EXPECT_FALSE(*win().stop_flag);
    // Lets timers run for a while: an indeterminate bar that had been started would have moved
    // away from 0 by the check that follows.
    fixtures::run_events(tk(), 0.2);
    EXPECT_EQ(bar_value(), 0.0) << "the progress bar moves before any job";
    // The option-database font reached the widgets made after it.
    EXPECT_EQ(tk().call_list({"lrange", cget(path::OUT_LABEL, "-font"), "0", "end"}),
              (Strings{"Apple SD Gothic Neo", "-13"}));
}

TEST_F(Window, CannotBeMadeSmallerThanItsMinimum) {
    // Both sides are asked for below the minimum, so each has to be clamped by itself: 500 to 780
    // and 400 to 700.
    tk().call({"wm", "geometry", ".", "500x400"});
    tk().call({"update"});
    EXPECT_EQ(width("."), 780);
    EXPECT_EQ(height("."), 700);
}

TEST_F(Window, ShowsEveryTextOfTheLayout) {
    struct Text {
        std::string widget, option, value;
    };
    const std::vector<Text> texts = {
        {std::string(path::VIDEOS) + path::LST_TITLE, "-text", "① 가편 영상 (여러 개 가능)"},
        {path::COLOUR, "-text", "② 색보정"},
        {std::string(path::REFS) + path::LST_TITLE, "-text",
         "기준 색 그림 — 완성 톤의 스틸(1장 이상). 컷마다 이 톤으로 맞춥니다. 비우면 컷별 보정 없음"},
        {path::LUT_LABEL, "-text", "기본 LUT(먼저 입힘)"},
        {path::BLUR, "-text", "③ 블러 — 아래에 넣은 인물·상표만 남기고 나머지 얼굴·상표·글자는 전부 가립니다"},
        {std::string(path::PERSONS) + path::LST_TITLE, "-text", "가리지 않을 인물 사진(사람마다 정면 1~3장)"},
        {std::string(path::LOGOS) + path::LST_TITLE, "-text", "가리지 않을 상표 그림(협찬 상표 로고·포장)"},
        {path::BAND, "-text", "가편에 자막이 이미 박혀 있음 — 화면 아래 20% 글자는 가리지 않기"},
        {path::SAVE, "-text", "④ 저장"},
        {path::OUT_LABEL, "-text", "결과 폴더"},
        {path::OUT_PICK, "-text", "고르기"},
        {path::FMT_LABEL, "-text", "형식"},
        {path::DBG, "-text", "검수 표시본도 함께(빨강=얼굴 블러 · 분홍=글자/상표 블러 · 초록=남김)"},
        {path::START, "-text", "시작"},
        {path::STOP, "-text", "멈춤"},
        {path::LUT_COMBO, "-state", "readonly"},
        {path::FMT_COMBO, "-state", "readonly"},
        {path::OUT_ENTRY, "-state", "normal"},
        {path::LUT_COMBO, "-width", "28"},
        {path::FMT_COMBO, "-width", "34"},
        {path::PB, "-mode", "indeterminate"},
        {path::LOG, "-height", "14"},
    };
    // The widget and option are added to the message because one line checks the whole table.
    for (const auto& t : texts) EXPECT_EQ(cget(t.widget, t.option), t.value) << t.widget << " " << t.option;
    for (const auto& l : {path::VIDEOS, path::REFS, path::PERSONS, path::LOGOS}) {
        EXPECT_EQ(cget(std::string(l) + path::LST_ADD, "-text"), "추가");
        EXPECT_EQ(cget(std::string(l) + path::LST_REMOVE, "-text"), "선택 빼기");
    }
    EXPECT_EQ(tk().call_list({"lrange", cget(path::LUT_COMBO, "-values"), "0", "end"}),
              (Strings{"기본 LUT 없음", "S-Log3 → 표준 (A캠 톤)", "S-Log3 → 표준 (B캠 톤)", "직접 고르기(.cube)…"}));
    // The expected names come from the engine's own table, so the combo box has to offer each
    // format under the same name and in the same order.
    Strings names;
    for (const auto& f : engine::FORMATS) names.push_back(f.first);
    EXPECT_EQ(tk().call_list({"lrange", cget(path::FMT_COMBO, "-values"), "0", "end"}), names);
    // The list heights of the layout, in lines.
    EXPECT_EQ(cget(win().videos->lb(), "-height"), "3");
    EXPECT_EQ(cget(win().refs->lb(), "-height"), "2");
    EXPECT_EQ(cget(win().persons->lb(), "-height"), "3");
    EXPECT_EQ(cget(win().logos->lb(), "-height"), "2");
}

TEST_F(Window, OnlyTheLogPaneGrowsInHeight) {
    tk().call({"update"});
    // Taken at the opening size of 900x820, as the baseline for the differences checked after the
    // resize.
    const int body = height(path::BODY), run = height(path::RUN_ROW), log = height(path::LOG);
    const int bar = width(path::PB), entry = width(path::OUT_ENTRY);
    tk().call({"wm", "geometry", ".", "1000x1000"});
    tk().call({"update"});
    EXPECT_EQ(height(path::BODY), body);
    EXPECT_EQ(height(path::RUN_ROW), run);
    // The window grows from 820 to 1000, and the whole 180 has to land in the log pane, since the
    // rows above kept their heights.
    EXPECT_EQ(height(path::LOG), log + 180);
    EXPECT_EQ(width(path::BODY), 1000);
    // The extra width, 1000 - 900 = 100, goes in full to the bar and to the folder entry, so their
    // neighbours keep their widths.
    EXPECT_EQ(width(path::PB), bar + 100);
    EXPECT_EQ(width(path::OUT_ENTRY), entry + 100);
    EXPECT_EQ(width(path::LOG), 1000 - 20);
}

TEST_F(Window, EveryControlIsWholeAndTheLogPaneShowsLinesAtEveryAllowedSize) {
    struct Size {
        std::string geometry;  // "" for the size the window opens at
        int width, height, lines;
    };
    // Read from the window rather than written out, so the second size follows the minimum the
    // program sets. The at() calls run before the unchecked indexing in the same initializer and
    // throw if the list is too short.
    const Strings minimum = tk().call_list({"wm", "minsize", "."});
    // The opening size must come first: its empty geometry leaves the window alone, which gives
    // 900x820 only while nothing has resized it.
    const std::vector<Size> sizes = {
        {"", 900, 820, 8},
        {minimum.at(0) + "x" + minimum.at(1), std::stoi(minimum[0]), std::stoi(minimum[1]), 3},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        if (!s.geometry.empty()) tk().call({"wm", "geometry", ".", s.geometry});
        tk().call({"update"});
        // The size is asserted first, because the checks below mean nothing if the window did not
        // take it.
        ASSERT_EQ(width("."), s.width);
        ASSERT_EQ(height("."), s.height);
        expect_whole(path::BODY);
        expect_whole(path::RUN_ROW);
        EXPECT_EQ(tk().call({"winfo", "ismapped", path::LOG}), "1");
        EXPECT_GE(log_lines(), s.lines);
        // Its padding of 10 below stays inside the window as well.
        EXPECT_EQ(std::stoi(tk().call({"winfo", "y", path::LOG})) + height(path::LOG) + 10, s.height);
    }
}

TEST_F(Window, ThemedWidgetsShareTheFontOfTheRest) {
    const std::string font = cget(path::LOG, "-font");  // from the option database
    // Captions, buttons, check buttons, entries and combo boxes draw with these.
    const std::string actual = tk().call({"font", "actual", font});
    // The named fonts and the log pane's font are described differently, so what is compared is
    // the font each one resolves to on this machine.
    for (const char* named : {"TkDefaultFont", "TkTextFont"}) EXPECT_EQ(tk().call({"font", "actual", named}), actual) << named;
    // Where the family is not installed, the Korean family installed with the
    // program stands in for it, Latin letters included.
    const std::string family = tk().call({"font", "actual", font, "-family"});
    EXPECT_TRUE(family == "Apple SD Gothic Neo" || family == "NanumGothic") << family;
}

TEST_F(Window, TypingGoesOnlyIntoTheFolderEntry) {
    // Text goes in through the widget and is read through the variable, which shows that the two
    // are linked.
    tk().call({path::OUT_ENTRY, "insert", "end", "/typed/폴더"});
    EXPECT_EQ(tk().get(var::OUT), "/typed/폴더");
    for (const auto& combo : {path::LUT_COMBO, path::FMT_COMBO}) {
        // A readonly combo box still lets the user pick from its list but takes no typed text.
        EXPECT_EQ(tk().call({combo, "instate", "readonly"}), "1") << combo;
    }
}

TEST_F(Window, ListsAddPathsOnceInDialogOrder) {
    struct Case {
        app::Lst* list;
        std::vector<Strings> types;
    };
    const std::vector<Strings> img = {{"그림", "*.jpg *.jpeg *.png *.bmp *.webp"}};
    const std::vector<Case> cases = {
        {&*win().videos, {{"영상", "*.mp4 *.mov *.mxf *.avi *.mkv"}}},
        {&*win().refs, img},
        {&*win().persons, img},
        {&*win().logos, img},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list->frame());
        const std::string add = c.list->frame() + path::LST_ADD;
        // The record of dialog calls keeps growing over the four lists, so each round counts from
        // here: 0, 3, 6, then 9.
        const size_t before = dialogs().calls().size();
        // The answer is built as a Tcl list so that paths with spaces and braces stay whole. The
        // first path is picked twice to show that a repeat inside one selection is dropped too.
        dialogs().answer("tk_getOpenFile", tk::list({AWKWARD[0], AWKWARD[1], AWKWARD[0]}));
        tk().call({add, "invoke"});
        EXPECT_EQ(c.list->items(), (Strings{AWKWARD[0], AWKWARD[1]}));
        // Three picked, one already listed: the other two follow in dialog order.
        dialogs().answer("tk_getOpenFile", tk::list({AWKWARD[2], AWKWARD[1], AWKWARD[3]}));
        tk().call({add, "invoke"});
        EXPECT_EQ(c.list->items(), (Strings{AWKWARD[0], AWKWARD[1], AWKWARD[2], AWKWARD[3]}));
        dialogs().answer("tk_getOpenFile", "");  // cancelled
        tk().call({add, "invoke"});
        EXPECT_EQ(c.list->items().size(), 4u);

        const Calls calls = dialogs().calls();
        // Counts dialogs of every kind, so it also shows that a repeated path or a cancel opens no
        // message box.
        ASSERT_EQ(calls.size(), before + 3);
        const auto& call = calls.back();
        ASSERT_EQ(call.size(), 5u);
        EXPECT_EQ(call[1], "-filetypes");
        EXPECT_EQ(filetypes(call[2]), c.types);
        EXPECT_EQ(call[3], "-multiple");
        EXPECT_EQ(call[4], "1");
    }
    // Each list keeps its own rows.
    EXPECT_EQ(win().videos->items().size(), 4u);
}

TEST_F(Window, RemoveTakesOutExactlyTheSelectedRows) {
    app::Lst& l = *win().persons;
    const std::string remove = l.frame() + path::LST_REMOVE;
    dialogs().answer("tk_getOpenFile", tk::list(AWKWARD));
    tk().call({l.frame() + path::LST_ADD, "invoke"});
    tk().call({remove, "invoke"});
    EXPECT_EQ(l.items(), AWKWARD) << "nothing selected, nothing removed";

    tk().call({l.lb(), "selection", "set", "1"});
    tk().call({remove, "invoke"});
    EXPECT_EQ(l.items(), (Strings{AWKWARD[0], AWKWARD[2], AWKWARD[3], AWKWARD[4]}));

    // Rows are numbered anew after the first removal, so 0, 2 and 3 now stand for AWKWARD[0], [3]
    // and [4]. Deleting upwards by these numbers without allowing for the shift would hit wrong
    // rows: once row 0 is gone, the old row 2 is row 1.
    tk().call({l.lb(), "selection", "set", "0"});
    tk().call({l.lb(), "selection", "set", "2"});
    tk().call({l.lb(), "selection", "set", "3"});
    tk().call({remove, "invoke"});
    EXPECT_EQ(l.items(), (Strings{AWKWARD[2]}));
}

TEST_F(Window, LutChoiceGivesThePathTheEngineReads) {
    const std::string looks = (std::filesystem::path(engine::ASSETS) / "looks").string();
    const std::string mine = "/tmp/내 LUT/{a} [b] $c.cube";
    // One pick in the LUT box and the state expected after it.
    struct Step {
        std::string label;
        std::string answer;  // of the .cube dialog, when it opens
        std::string shown;   // label afterwards
        std::optional<std::string> lut_path;
        size_t dialogs;  // .cube dialogs opened so far
    };
    const std::vector<Step> steps = {
        {"S-Log3 → 표준 (B캠 톤)", "", "S-Log3 → 표준 (B캠 톤)", looks + "/slog3_B.cube", 0},
        {"S-Log3 → 표준 (A캠 톤)", "", "S-Log3 → 표준 (A캠 톤)", looks + "/slog3_A.cube", 0},
        {"기본 LUT 없음", "", "기본 LUT 없음", std::nullopt, 0},
        {"직접 고르기(.cube)…", mine, "직접 고르기(.cube)…", mine, 1},
        {"S-Log3 → 표준 (B캠 톤)", "", "S-Log3 → 표준 (B캠 톤)", looks + "/slog3_B.cube", 1},
        {"직접 고르기(.cube)…", mine, "직접 고르기(.cube)…", mine, 2},
        // Choosing it again opens the dialog again; cancelling falls back to no LUT.
        {"직접 고르기(.cube)…", "", "기본 LUT 없음", std::nullopt, 3},
    };
    // The steps share one window and build on each other: the dialog count is a running total, and
    // each step starts from the choice the last one left.
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // Set on every step, also where no dialog is due; there the unchanged count shows that
        // none opened.
        dialogs().answer("tk_getOpenFile", s.answer);
        choose_lut(s.label);
        EXPECT_EQ(tk().get(var::LUT), s.shown);
        EXPECT_EQ(win().lut_path, s.lut_path);
        EXPECT_EQ(dialogs().calls_of("tk_getOpenFile").size(), s.dialogs);
    }
    const Calls calls = dialogs().calls_of("tk_getOpenFile");
    // Three words are the command, -filetypes and its value, so this dialog is not asked for
    // multiple files, unlike the list dialogs.
    ASSERT_EQ(calls.back().size(), 3u);
    EXPECT_EQ(calls.back()[1], "-filetypes");
    EXPECT_EQ(filetypes(calls.back()[2]), (std::vector<Strings>{{"LUT", "*.cube"}}));
}

TEST_F(Window, FolderDialogSetsTheFolderAndItsCancelKeepsTheText) {
    dialogs().answer("tk_chooseDirectory", AWKWARD[2]);
    tk().call({path::OUT_PICK, "invoke"});
    EXPECT_EQ(tk().get(var::OUT), AWKWARD[2]);
    // The blanks at both ends are deliberate test data: a cancel must neither empty the text nor
    // trim it.
    tk().set(var::OUT, "  /손으로 쓴 {폴더} ");
    dialogs().answer("tk_chooseDirectory", "");
    tk().call({path::OUT_PICK, "invoke"});
    EXPECT_EQ(tk().get(var::OUT), "  /손으로 쓴 {폴더} ");
    // Comparing the full record shows that the folder dialog is opened without options and that
    // nothing else was opened.
    EXPECT_EQ(dialogs().calls(), (Calls{{"tk_chooseDirectory"}, {"tk_chooseDirectory"}}));
}

// Start refused: no video, no folder, or no person photos and the answer No.
struct Refusal {
    const char* name;
    // Whether one video is added before Start is pressed.
    bool video;
    std::string out;
    std::string question_answer;  // "" when no question may be asked
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class StartRefused : public Window, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StartRefused, StartsNothingAndChangesNothing) {
    const Refusal& r = GetParam();
    if (r.video) {
        dialogs().answer("tk_getOpenFile", tk::list({AWKWARD[0]}));
        tk().call({win().videos->frame() + path::LST_ADD, "invoke"});
    }
    tk().set(var::OUT, r.out);
    // The flag is false in a fresh window, so Stop raises it first; otherwise the check below
    // could not tell a refused Start that leaves the flag alone from one that clears it.
    tk().call({path::STOP, "invoke"});
    if (!r.question_answer.empty()) dialogs().answer("tk_messageBox", r.question_answer);
    tk().call({path::START, "invoke"});

    const Calls boxes = dialogs().calls_of("tk_messageBox");
    // Exactly one box is allowed, and the assert stops the test before boxes[0] is read from an
    // empty list.
    ASSERT_EQ(boxes.size(), 1u);
    if (r.question_answer.empty())
        EXPECT_EQ(boxes[0], (Strings{"tk_messageBox", "-icon", "warning", "-type", "ok", "-title", "Sorvane",
                                     "-message", "가편 영상과 결과 폴더를 넣어 주세요"}));
    else
        EXPECT_EQ(boxes[0], (Strings{"tk_messageBox", "-icon", "question", "-type", "yesno", "-title", "Sorvane",
                                     "-message", "가리지 않을 인물 사진이 없습니다.\n화면의 모든 얼굴을 블러할까요?"}));
    EXPECT_FALSE(win().worker);
    EXPECT_TRUE(*win().stop_flag) << "a refused Start clears the stop flag";
    EXPECT_EQ(cget(path::START, "-state"), "normal");
    // Gives a wrongly started bar or job time to show itself before the bar and the log are
    // checked.
    fixtures::run_events(tk(), 0.2);
    EXPECT_EQ(bar_value(), 0.0);
    EXPECT_EQ(fixtures::log_text(tk()), "");
}

// Each case lacks just one thing, so its refusal can have only that cause; the last has video and
// folder and so gets as far as the question. FolderOfBlanks mixes a space, a tab and the
// ideographic space U+3000, which trimming only ASCII blanks would leave as a folder name. The
// names become part of the test names, so they have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Window, StartRefused,
                         ::testing::Values(Refusal{"NoVideo", false, "/tmp/out", ""},
                                           Refusal{"NoFolder", true, "", ""},
                                           Refusal{"FolderOfBlanks", true, " \t\u3000 ", ""},
                                           Refusal{"NoPersonPhotosAndNo", true, "/tmp/out", "no"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
