// The desktop front end: the main window `App`, the file list `Lst`, the job
// record, the message queue between worker and window, and output naming.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/tk.hpp"

namespace app {

// A file type of Tk's file dialogs: its label and its patterns in one text,
// separated by blanks.
struct FileType {
    std::string label, patterns;
};
using FileTypes = std::vector<FileType>;
extern const FileTypes IMG;    // every picture dialog
extern const FileTypes VIDEO;  // the video list's dialog

// The base-LUT choices in combo-box order: label, and a file name in
// ASSETS/looks, PICK for a file the user picks, or no value for no LUT.
struct LutChoice {
    std::string label;
    std::optional<std::string> value;
};
extern const std::vector<LutChoice> LUTS;
inline constexpr std::string_view PICK = "pick";

// Stable Tk path names, so tests can invoke buttons and read widgets.
namespace path {
inline constexpr const char* BODY = ".body";
inline constexpr const char* VIDEOS = ".body.videos";
inline constexpr const char* COLOUR = ".body.colour";
inline constexpr const char* REFS = ".body.colour.refs";
inline constexpr const char* LUT_ROW = ".body.colour.lut";
inline constexpr const char* LUT_LABEL = ".body.colour.lut.label";
inline constexpr const char* LUT_COMBO = ".body.colour.lut.combo";
inline constexpr const char* BLUR = ".body.blur";
inline constexpr const char* PERSONS = ".body.blur.persons";
inline constexpr const char* LOGOS = ".body.blur.logos";
inline constexpr const char* BAND = ".body.blur.band";
inline constexpr const char* SAVE = ".body.save";
inline constexpr const char* OUT_LABEL = ".body.save.out_label";
inline constexpr const char* OUT_ENTRY = ".body.save.out";
inline constexpr const char* OUT_PICK = ".body.save.pick";
inline constexpr const char* FMT_LABEL = ".body.save.fmt_label";
inline constexpr const char* FMT_COMBO = ".body.save.fmt";
inline constexpr const char* DBG = ".body.save.dbg";
inline constexpr const char* RUN_ROW = ".run";
inline constexpr const char* START = ".run.start";
inline constexpr const char* STOP = ".run.stop";
inline constexpr const char* PB = ".run.pb";
inline constexpr const char* LOG = ".log";
// Children of every Lst frame, after the frame's own path.
inline constexpr const char* LST_TITLE = ".title";
inline constexpr const char* LST_BOX = ".lb";
inline constexpr const char* LST_BUTTONS = ".buttons";
inline constexpr const char* LST_ADD = ".buttons.add";
inline constexpr const char* LST_REMOVE = ".buttons.remove";
}  // namespace path

// Global Tcl variables behind the window's widgets.
namespace var {
inline constexpr const char* LUT = "lut_v";
inline constexpr const char* BAND = "band";
inline constexpr const char* OUT = "out_v";
inline constexpr const char* FMT = "fmt";
inline constexpr const char* DBG = "dbg";
}  // namespace var

// What Start hands to the worker; read only after that.
struct Job {
    std::vector<std::string> vids;
    std::string out;
    std::vector<std::string> refs, persons, logos;
    std::optional<std::string> lut;
    std::string fmt;
    bool dbg;
    double band;
};

// (kind, value): "log" with a text, "done" with the completion text or none.
struct QueueMessage {
    std::string kind;
    std::optional<std::string> value;
};

// Unbounded first-in-first-out queue from the worker to the window; neither
// side ever waits for the other (the mutex only guards the deque's update).
class MessageQueue {
public:
    void put(QueueMessage m) {
        std::lock_guard lock(m_);
        d_.push_back(std::move(m));
    }
    std::optional<QueueMessage> take() {
        std::lock_guard lock(m_);
        if (d_.empty()) return std::nullopt;
        QueueMessage m = std::move(d_.front());
        d_.pop_front();
        return m;
    }

private:
    std::mutex m_;
    std::deque<QueueMessage> d_;
};

// The `log` callback's work: queues ("log", s). Callable from any thread.
void say(MessageQueue& q, const std::string& s);

// ---- output naming ------------------------------------------------------------
// The file name without folder and last extension; a name whose only dots
// lead it has no extension (".mov" stays ".mov").
std::string base_name(const std::string& video);
// ".mov" when the format's display name contains "MOV", else ".mp4".
std::string final_ext(const std::string& fmt);
// `base`, or when an earlier video of the job already used it, the first of
// base_2, base_3, ... not used yet; the result is marked used.
std::string unique_name(const std::string& base, std::set<std::string>& used);

// A titled list of file paths with "추가" and "선택 빼기".
class Lst {
public:
    // Builds the box as the Tk frame `frame` (its parent must exist); the
    // caller places it.
    Lst(tk::Interp& tk, std::string frame, const std::string& title, FileTypes types, int h = 3);
    Lst(const Lst&) = delete;
    Lst& operator=(const Lst&) = delete;

    void add();
    void remove_selected();
    std::vector<std::string> items();  // the paths in display order, a new list

    const std::string& frame() const { return frame_; }
    std::string lb() const { return frame_ + path::LST_BOX; }

    const FileTypes types;

private:
    tk::Interp& tk_;
    std::string frame_;
};

// The main window. Exactly one exists at a time; it owns the Tk interpreter.
class App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    tk::Interp tk;
    // Shared with the worker, which outlives a closed window.
    std::shared_ptr<MessageQueue> q = std::make_shared<MessageQueue>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // True while the latest job's worker runs; none before the first job.
    std::shared_ptr<const std::atomic<bool>> worker;
    // Built in layout order by the constructor.
    std::optional<Lst> videos, refs;
    std::optional<std::string> lut_path;
    std::optional<Lst> persons, logos;

    void pick_lut();
    void pick_out();
    void run();
    void stop();
    void pump();
    // The worker thread's body: the whole job through the engine. Lets no
    // error escape; reaches the window only through `q`.
    static void work(const Job& job, MessageQueue& q, const std::atomic<bool>& stop_flag);

private:
    void build();
    Job job_from_window(std::vector<std::string> vids, std::string out);
};

}  // namespace app
