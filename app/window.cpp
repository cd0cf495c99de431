// The main window: its tables, the file list Lst, the layout and initial
// state, and the output-folder and base-LUT choices.
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/app.hpp"
#include "engine/engine.hpp"

namespace app {
namespace {

// Builds the nested list that -filetypes expects, quoting each pair first and then the whole. One
// type "LUT" with "*.cube" becomes "{LUT *.cube}"; a label or pattern text with blanks gets its
// own inner braces.
std::string tk_types(const FileTypes& types) {
    std::vector<std::string> items;
    for (const auto& t : types) items.push_back(tk::list({t.label, t.patterns}));
    return tk::list(items);
}

// Size 13 in pixels: what 13 points are on macOS (72 dpi), so the layout fits
// 900 x 820 on screens of any resolution as well.
constexpr const char* FONT_FAMILY = "Apple SD Gothic Neo";
constexpr const char* FONT_SIZE = "-13";

// Where the family is not installed, fontconfig would draw Latin letters in its
// default sans (DejaVu Sans: 17 px a line at this size) and Hangul in another
// face. NanumGothic, the Korean family installed with the program, stands in
// for the whole family instead: one face for both scripts and 15 px a line,
// which lets the layout fit its window. Where the family is installed it
// stays first.
void stand_in_for_missing_family() {
    static std::once_flag added;
    std::call_once(added, [] {
        const std::string rule = std::string("<fontconfig><alias binding=\"same\"><family>") + FONT_FAMILY +
                                 "</family><accept><family>NanumGothic</family></accept></alias></fontconfig>";
        if (!FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(rule.c_str()),
                                            FcTrue))
            throw std::runtime_error("fontconfig refused the stand-in for " + std::string(FONT_FAMILY));
    });
}

// Before any widget, so every widget that reads its font from the option
// database gets it.
void set_fonts(tk::Interp& tk) {
    stand_in_for_missing_family();
    tk.call({"option", "add", "*Font", tk::list({FONT_FAMILY, FONT_SIZE})});
    // Themed widgets take theirs from Tk's named fonts instead: captions,
    // buttons and check buttons from TkDefaultFont, entries and combo boxes
    // from TkTextFont. The same font for them as for the rest.
    for (const char* named : {"TkDefaultFont", "TkTextFont"})
        tk.call({"font", "configure", named, "-family", FONT_FAMILY, "-size", FONT_SIZE});
    // The default theme puts 3 px above and below a button's text. Without
    // them each of the six rows that hold buttons is 6 px lower, height that
    // the log pane needs to keep its lines at the minimum size.
    tk.call({"ttk::style", "configure", "TButton", "-padding", "3 0"});
}

}  // namespace

const FileTypes IMG = {{"그림", "*.jpg *.jpeg *.png *.bmp *.webp"}};
const FileTypes VIDEO = {{"영상", "*.mp4 *.mov *.mxf *.avi *.mkv"}};

// The first entry is both the initial choice and the one restored after a cancelled pick, so it
// must stay the one without a value. pick_lut() finds an entry by its label, so labels must
// differ.
const std::vector<LutChoice> LUTS = {
    {"기본 LUT 없음", std::nullopt},
    {"S-Log3 → 표준 (A캠 톤)", "slog3_A.cube"},
    {"S-Log3 → 표준 (B캠 톤)", "slog3_B.cube"},
    {"직접 고르기(.cube)…", std::string(PICK)},
};

// ---- Lst ----------------------------------------------------------------------

Lst::Lst(tk::Interp& tk, std::string frame, const std::string& title, FileTypes types_, int h)
    : types(std::move(types_)), tk_(tk), frame_(std::move(frame)) {
    const std::string buttons = frame_ + path::LST_BUTTONS, add = frame_ + path::LST_ADD,
                      remove = frame_ + path::LST_REMOVE;
    // Command names made from the frame's path are one word, so they serve as
    // the buttons' scripts as they are.
    const std::string add_cmd = "lst_add" + frame_, remove_cmd = "lst_remove" + frame_;
    // The callbacks keep this object's address, so the list must stay where it was built; App does
    // that with emplace. For ".body.videos" the command is "lst_add.body.videos", distinct for
    // each frame.
    tk_.command(add_cmd, [this] { this->add(); });
    tk_.command(remove_cmd, [this] { remove_selected(); });

    tk_.call({"ttk::frame", frame_});
    tk_.call({"ttk::label", frame_ + path::LST_TITLE, "-text", title});
    tk_.call({"pack", frame_ + path::LST_TITLE, "-anchor", "w"});
    tk_.call({"listbox", lb(), "-height", std::to_string(h)});
    tk_.call({"pack", lb(), "-fill", "x"});
    tk_.call({"ttk::frame", buttons});
    tk_.call({"pack", buttons, "-fill", "x", "-pady", "2"});
    tk_.call({"ttk::button", add, "-text", "추가", "-command", add_cmd});
    tk_.call({"pack", add, "-side", "left"});
    tk_.call({"ttk::button", remove, "-text", "선택 빼기", "-command", remove_cmd});
    tk_.call({"pack", remove, "-side", "left", "-padx", "4"});
}

void Lst::add() {
    // With -multiple the dialog returns a Tcl list, so paths with blanks come apart correctly.
    // Cancelling gives an empty list and nothing is added.
    const auto picked = tk_.call_list({"tk_getOpenFile", "-filetypes", tk_types(types), "-multiple", "1"});
    for (const auto& p : picked) {
        // Read again for each path, so the check also covers rows inserted by this same loop.
        // Paths are compared as exact text.
        const auto rows = items();
        if (std::find(rows.begin(), rows.end(), p) == rows.end()) tk_.call({lb(), "insert", "end", p});
    }
}

void Lst::remove_selected() {
    auto selected = tk_.call_list({lb(), "curselection"});
    // Highest index first, so a deletion never shifts a row still to go.
    std::sort(selected.begin(), selected.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) > std::stoi(b); });
    // The sort compares numbers: of rows 2 and 10, 10 goes first, whereas as text "2" would rank
    // above "10".
    for (const auto& i : selected) tk_.call({lb(), "delete", i});
}

// The listbox is the one store of the paths, so each call asks the widget and an empty box gives
// an empty vector.
std::vector<std::string> Lst::items() { return tk_.call_list({lb(), "get", "0", "end"}); }

// ---- App ----------------------------------------------------------------------

App::App() {
    tk.call({"wm", "title", ".", "Sorvane " + std::string(engine::VERSION) + " — 가편 색보정 · 자동 블러"});
    tk.call({"wm", "geometry", ".", "900x820"});
    tk.call({"wm", "minsize", ".", "780", "700"});
    set_fonts(tk);
    build();
    tk.command("app_pump", [this] { pump(); });
    tk.call({"after", "100", "app_pump"});
}

void App::build() {
    // The widgets below name these commands in their -command options and bindings.
    tk.command("app_pick_lut", [this] { pick_lut(); });
    tk.command("app_pick_out", [this] { pick_out(); });
    tk.command("app_run", [this] { run(); });
    tk.command("app_stop", [this] { stop(); });

    // Tk needs a parent to exist before its children, so each frame is created ahead of what goes
    // inside it. The order of the pack calls sets the order from top to bottom.
    tk.call({"ttk::frame", path::BODY, "-padding", "10 0"});
    tk.call({"pack", path::BODY, "-fill", "x"});

    videos.emplace(tk, path::VIDEOS, "① 가편 영상 (여러 개 가능)", VIDEO, 3);
    tk.call({"pack", path::VIDEOS, "-fill", "x", "-pady", "3"});

    tk.call({"ttk::labelframe", path::COLOUR, "-text", "② 색보정", "-padding", "8"});
    tk.call({"pack", path::COLOUR, "-fill", "x", "-pady", "3"});
    refs.emplace(tk, path::REFS,
                 "기준 색 그림 — 완성 톤의 스틸(1장 이상). 컷마다 이 톤으로 맞춥니다. 비우면 컷별 보정 없음", IMG, 2);
    tk.call({"pack", path::REFS, "-fill", "x"});
    tk.call({"ttk::frame", path::LUT_ROW});
    tk.call({"pack", path::LUT_ROW, "-fill", "x", "-pady", "2"});
    tk.call({"ttk::label", path::LUT_LABEL, "-text", "기본 LUT(먼저 입힘)"});
    tk.call({"pack", path::LUT_LABEL, "-side", "left"});
    // The label shown and lut_path must agree, because the job takes lut_path and not the label.
    // Both start at "no LUT".
    tk.set(var::LUT, LUTS.front().label);
    lut_path.reset();
    std::vector<std::string> lut_labels;
    for (const auto& c : LUTS) lut_labels.push_back(c.label);
    // Being readonly, the box lets the user choose a listed label but not type one, so the lookup
    // in pick_lut() has a match.
    tk.call({"ttk::combobox", path::LUT_COMBO, "-textvariable", var::LUT, "-values", tk::list(lut_labels), "-state",
             "readonly", "-width", "28"});
    // The event arrives after the variable holds the new label, which pick_lut() then reads.
    tk.call({"bind", path::LUT_COMBO, "<<ComboboxSelected>>", "app_pick_lut"});
    tk.call({"pack", path::LUT_COMBO, "-side", "left", "-padx", "6"});

    tk.call({"ttk::labelframe", path::BLUR, "-text",
             "③ 블러 — 아래에 넣은 인물·상표만 남기고 나머지 얼굴·상표·글자는 전부 가립니다", "-padding", "8"});
    tk.call({"pack", path::BLUR, "-fill", "x", "-pady", "3"});
    persons.emplace(tk, path::PERSONS, "가리지 않을 인물 사진(사람마다 정면 1~3장)", IMG, 3);
    tk.call({"pack", path::PERSONS, "-fill", "x"});
    logos.emplace(tk, path::LOGOS, "가리지 않을 상표 그림(협찬 상표 로고·포장)", IMG, 2);
    tk.call({"pack", path::LOGOS, "-fill", "x"});
    // Set before the checkbutton exists, so it starts plainly off. job_from_window() turns this
    // into a band of 0.0, or 0.2 when ticked.
    tk.set(var::BAND, "0");
    tk.call({"ttk::checkbutton", path::BAND, "-text", "가편에 자막이 이미 박혀 있음 — 화면 아래 20% 글자는 가리지 않기",
             "-variable", var::BAND});
    tk.call({"pack", path::BAND, "-anchor", "w"});

    tk.call({"ttk::labelframe", path::SAVE, "-text", "④ 저장", "-padding", "8"});
    tk.call({"pack", path::SAVE, "-fill", "x", "-pady", "3"});
    // Column 1 takes all spare width, and the entry's "we" stickiness stretches it to fill that
    // column.
    tk.call({"grid", "columnconfigure", path::SAVE, "1", "-weight", "1"});
    tk.call({"ttk::label", path::OUT_LABEL, "-text", "결과 폴더"});
    tk.call({"grid", path::OUT_LABEL, "-row", "0", "-column", "0", "-sticky", "w"});
    // While this stays blank, run() shows a warning and starts no job.
    tk.set(var::OUT, "");
    tk.call({"ttk::entry", path::OUT_ENTRY, "-textvariable", var::OUT});
    tk.call({"grid", path::OUT_ENTRY, "-row", "0", "-column", "1", "-sticky", "we", "-padx", "4"});
    tk.call({"ttk::button", path::OUT_PICK, "-text", "고르기", "-command", "app_pick_out"});
    tk.call({"grid", path::OUT_PICK, "-row", "0", "-column", "2"});
    tk.call({"ttk::label", path::FMT_LABEL, "-text", "형식"});
    tk.call({"grid", path::FMT_LABEL, "-row", "1", "-column", "0", "-sticky", "w", "-pady", "4"});
    // Needs at least two formats, as the second is preselected. The display name itself goes into
    // the job, where final_ext() looks for "MOV" in it.
    tk.set(var::FMT, engine::FORMATS[1].first);
    std::vector<std::string> names;
    for (const auto& f : engine::FORMATS) names.push_back(f.first);
    tk.call({"ttk::combobox", path::FMT_COMBO, "-textvariable", var::FMT, "-values", tk::list(names), "-state",
             "readonly", "-width", "34"});
    tk.call({"grid", path::FMT_COMBO, "-row", "1", "-column", "1", "-sticky", "w", "-padx", "4"});
    // On by default, so each video is rendered a second time, with marks, unless the user unticks
    // this.
    tk.set(var::DBG, "1");
    tk.call({"ttk::checkbutton", path::DBG, "-text",
             "검수 표시본도 함께(빨강=얼굴 블러 · 분홍=글자/상표 블러 · 초록=남김)", "-variable", var::DBG});
    tk.call({"grid", path::DBG, "-row", "2", "-column", "1", "-sticky", "w"});

    tk.call({"ttk::frame", path::RUN_ROW, "-padding", "10"});
    tk.call({"pack", path::RUN_ROW, "-fill", "x"});
    // run() disables this button, and pump() enables it again on "done".
    tk.call({"ttk::button", path::START, "-text", "시작", "-command", "app_run"});
    tk.call({"pack", path::START, "-side", "left"});
    tk.call({"ttk::button", path::STOP, "-text", "멈춤", "-command", "app_stop"});
    tk.call({"pack", path::STOP, "-side", "left", "-padx", "6"});
    // Shows activity, not a percentage: run() starts the motion and pump() stops it.
    tk.call({"ttk::progressbar", path::PB, "-mode", "indeterminate"});
    tk.call({"pack", path::PB, "-side", "left", "-fill", "x", "-expand", "1", "-padx", "8"});

    // A disabled text widget refuses inserts from the program as well as from the keyboard, so
    // pump() switches it to normal around each line.
    tk.call({"text", path::LOG, "-height", "14", "-state", "disabled"});
    // The one direct child of the window packed with -expand, so it takes the height left over
    // when the window grows.
    tk.call({"pack", path::LOG, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "0 10"});
}

void App::pick_out() {
    const std::string p = tk.call({"tk_chooseDirectory"});
    // A cancelled dialog keeps the typed or earlier chosen folder.
    if (!p.empty()) tk.set(var::OUT, p);
}

void App::pick_lut() {
    const std::string label = tk.get(var::LUT);
    const auto choice = std::find_if(LUTS.begin(), LUTS.end(), [&](const LutChoice& c) { return c.label == label; });
    const std::optional<std::string> v = choice == LUTS.end() ? std::nullopt : choice->value;
    // An empty optional does not equal PICK, so "no LUT" and an unmatched label both fall through
    // to the last branch.
    if (v == PICK) {
        const std::string p = tk.call({"tk_getOpenFile", "-filetypes", tk_types({{"LUT", "*.cube"}})});
        if (p.empty()) {
            // Cancelling drops any earlier LUT too, and the label is put back with it so that the
            // two still agree.
            lut_path.reset();
            tk.set(var::LUT, LUTS.front().label);
        } else {
            lut_path = p;
        }
    } else if (v) {
        // The table holds bare file names: "slog3_A.cube" becomes looks/slog3_A.cube under ASSETS.
        lut_path = (std::filesystem::path(engine::ASSETS) / "looks" / *v).string();
    } else {
        lut_path.reset();
    }
}

}  // namespace app
