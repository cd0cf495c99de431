// The job runner: Start and Stop, the worker thread that runs a job through
// the engine video by video, output naming, and the queue drain that brings
// the worker's messages into the window.
#include <cxxabi.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "app/app.hpp"
#include "engine/detail.hpp"
#include "engine/engine.hpp"
#include "engine/process.hpp"
#include "engine/secure.hpp"

namespace fs = std::filesystem;

namespace app {
namespace {

#ifdef __APPLE__
constexpr const char* FILE_BROWSER = "open";
#else
constexpr const char* FILE_BROWSER = "xdg-open";
#endif

std::string message_box(tk::Interp& tk, const char* icon, const char* type, const std::string& text) {
    return tk.call({"tk_messageBox", "-icon", icon, "-type", type, "-title", "Sorvane", "-message", text});
}

// A new folder "mv_..." in the system temporary folder, readable only by us.
std::string make_work_folder() {
    std::string tmpl = (fs::path(engine::temp_dir()) / "mv_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    return tmpl;
}

// Where the worker is, for the trace text of an error.
struct Where {
    std::string job, video, step;
};

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? d.get() : name;
}

// The kind (demangled type name) and text of the exception being handled.
std::pair<std::string, std::string> current_error() {
    const std::type_info* t = abi::__cxa_current_exception_type();
    const std::string kind = t ? demangle(t->name()) : "unknown";
    try {
        throw;
    } catch (const std::exception& e) {
        return {kind, e.what()};
    } catch (...) {
        return {kind, kind};
    }
}

std::string trace_text(const Where& w, const std::string& kind, const std::string& text) {
    std::string t = "오류가 난 곳:\n  작업: " + w.job + "\n";
    if (!w.video.empty()) t += "  " + w.video + "\n";
    t += "  단계: " + w.step + "\n";
    return t + kind + ": " + text;
}

}  // namespace

void say(MessageQueue& q, const std::string& s) { q.put({"log", s}); }

std::string base_name(const std::string& video) {
    const std::string name = fs::path(video).filename().string();
    return name.substr(0, name.size() - engine::path_extension(name).size());
}

std::string final_ext(const std::string& fmt) { return fmt.find("MOV") != std::string::npos ? ".mov" : ".mp4"; }

std::string unique_name(const std::string& base, std::set<std::string>& used) {
    std::string name = base;
    for (int k = 2; used.count(name); ++k) name = base + "_" + std::to_string(k);
    used.insert(name);
    return name;
}

void App::stop() { stop_flag->store(true); }

void App::run() {
    if (worker && *worker) return;
    auto vids = videos->items();
    std::string out = tk.call({"string", "trim", tk.get(var::OUT)});
    if (vids.empty() || out.empty()) {
        message_box(tk, "warning", "ok", "가편 영상과 결과 폴더를 넣어 주세요");
        return;
    }
    if (persons->items().empty() &&
        message_box(tk, "question", "yesno", "가리지 않을 인물 사진이 없습니다.\n화면의 모든 얼굴을 블러할까요?") != "yes")
        return;

    stop_flag->store(false);
    tk.call({path::START, "configure", "-state", "disabled"});
    tk.call({path::PB, "start", "12"});
    Job job = job_from_window(std::move(vids), std::move(out));
    auto running = std::make_shared<std::atomic<bool>>(true);
    worker = running;
    // Detached and holding its own references: a closed window neither waits
    // for it nor pulls anything from under it.
    std::thread([job = std::move(job), q = q, stop_flag = stop_flag, running] {
        work(job, *q, *stop_flag);
        running->store(false);
    }).detach();
}

Job App::job_from_window(std::vector<std::string> vids, std::string out) {
    return Job{.vids = std::move(vids),
               .out = std::move(out),
               .refs = refs->items(),
               .persons = persons->items(),
               .logos = logos->items(),
               .lut = lut_path,
               .fmt = tk.get(var::FMT),
               .dbg = tk.get_bool(var::DBG),
               .band = tk.get_bool(var::BAND) ? 0.2 : 0.0};
}

void App::work(const Job& job, MessageQueue& q, const std::atomic<bool>& stop_flag) {
    const engine::Log log = [&q](const std::string& s) { say(q, s); };
    const engine::Stop stop = [&stop_flag] { return stop_flag.load(); };
    Where where{"영상 " + std::to_string(job.vids.size()) + "편 → " + job.out, "", ""};
    try {
        std::optional<engine::Target> target;
        if (!job.refs.empty()) {
            where.step = "color_target — 기준 색 그림 " + std::to_string(job.refs.size()) + "장";
            target = engine::color_target(job.refs);
        }
        where.step = "결과 폴더 만들기";
        fs::create_directories(job.out);

        std::vector<std::string> finals;
        std::set<std::string> used;  // output base names of this job so far
        for (size_t i = 0; i < job.vids.size(); ++i) {
            const std::string& vid = job.vids[i];
            where.video = "영상 " + std::to_string(i + 1) + "/" + std::to_string(job.vids.size()) + ": " + vid;
            where.step = "작업 폴더 만들기";
            const std::string work = make_work_folder();
            const std::string base = base_name(vid);
            log("── " + base + " ──");

            where.step = "analyze — 작업 폴더 " + work;
            engine::analyze(vid, work, job.persons, job.logos, job.lut, log, stop);
            where.step = "decide — 작업 폴더 " + work;
            const auto [masks, keeps] = engine::decide(work, log, job.band);

            // A base name met earlier in this job gets a number, so no copy
            // of this job overwrites another one.
            const std::string name = unique_name(base, used);
            const std::string final_path = (fs::path(job.out) / (name + "_Sorvane" + final_ext(job.fmt))).string();
            where.step = "render — 완성본 " + final_path;
            engine::render(vid, final_path, work, masks, keeps, target, job.lut, job.fmt, false, log, stop);
            if (job.dbg) {
                const std::string review = (fs::path(job.out) / (name + "_검수표시.mp4")).string();
                where.step = "render — 검수 표시본 " + review;
                engine::render(vid, review, work, masks, keeps, target, job.lut, engine::FORMATS.front().first, true,
                               log, stop);
            }
            finals.push_back(final_path);
        }

        where.video.clear();
        q.put({"done", "완료 — " + std::to_string(finals.size()) + "편 저장\n" + job.out});
        where.step = std::string("결과 폴더 열기 — ") + FILE_BROWSER;
        // The browser, like ffmpeg, would read "-x" as an option and "a:b" as a URL.
        engine::spawn_detached({FILE_BROWSER, engine::ff_path(job.out)});
    } catch (...) {
        const auto [kind, text] = current_error();
        log("오류: " + text);
        log(engine::utf8_tail(trace_text(where, kind, text), 1500));
        q.put({"done", std::nullopt});
    }
}

void App::pump() {
    const auto rearm = [this] { tk.call({"after", "150", "app_pump"}); };
    try {
        while (auto m = q->take()) {
            if (m->kind == "log") {
                tk.call({path::LOG, "configure", "-state", "normal"});
                tk.call({path::LOG, "insert", "end", m->value.value_or("") + "\n"});
                tk.call({path::LOG, "see", "end"});
                tk.call({path::LOG, "configure", "-state", "disabled"});
            } else if (m->kind == "done") {
                tk.call({path::PB, "stop"});
                tk.call({path::START, "configure", "-state", "normal"});
                if (m->value && !m->value->empty()) message_box(tk, "info", "ok", *m->value);
            }
        }
    } catch (...) {
        // A failing widget or box must not end the drain for the rest of the
        // window's life.
        rearm();
        throw;
    }
    rearm();
}

}  // namespace app
