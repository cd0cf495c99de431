// Peak resident memory of analyze and render on a 1-minute and a 5-minute
// clip of the same content (a moving face and a line of text, 320 x 180 at
// 5 frames a second, so the text detector's fixed-size runs stay few). Each
// case runs in a fresh process of this program, which reports its VmHWM;
// what the longer clip may add is the per-frame tables: the detections of
// faces.npz and the masks and keeps of the decision step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/imgproc.hpp>

#include "engine/engine.hpp"
#include "engine/process.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int FPS = 5;

// The peak resident set of this process so far, in kB.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One case in this process: "analyze <clip> <work>" or "render <clip> <work> <out>".
int run_case(int argc, char** argv) {
    const std::string what = argv[2], clip = argv[3], work = argv[4];
    fixtures::LogLines log;
    if (what == "analyze" && argc == 5) {
        engine::analyze(clip, work, {}, {}, std::nullopt, log.fn());
    } else if (what == "render" && argc == 6) {
        const auto [masks, keeps] = engine::decide(work, log.fn());
        engine::render(clip, argv[5], work, masks, keeps, std::nullopt, std::nullopt, engine::FORMATS[1].first, false,
                       log.fn());
    } else {
        std::fprintf(stderr, "unknown case\n");
        return 2;
    }
    std::printf("%ld\n", peak_kb());
    return 0;
}

void write_clip(const std::string& path, int seconds) {
    const cv::Mat astronaut = fixtures::picture("astronaut.png");
    fixtures::write_video(
        path, seconds * FPS, FPS,
        [&](int f) {
            cv::Mat fr = fixtures::ground({320, 180});
            const int x = 10 + 4 * std::abs(f % 40 - 20);  // back and forth
            fixtures::paste(fr, astronaut, {x, 20, 110, 110});
            cv::putText(fr, "Sorvane 2024", {150, 160}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar::all(250), 2);
            return fr;
        },
        fixtures::H264);
}

struct Clip {
    std::string path, work;
};

fixtures::TempDir* scratch;
std::map<int, Clip> clips;  // by length in seconds

long run_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--case"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fixtures::RunResult r = fixtures::run(argv);
    if (r.status != 0) throw std::runtime_error("case failed: " + args[0]);
    // The figure is the last line; anything before it came from ffmpeg.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return std::stol(out.substr(out.find_last_of('\n') + 1));
}

const Clip& clip_of(int seconds) {
    auto it = clips.find(seconds);
    if (it != clips.end()) return it->second;
    Clip c{*scratch / ("clip" + std::to_string(seconds) + ".mp4"), *scratch / ("mv_" + std::to_string(seconds))};
    write_clip(c.path, seconds);
    fs::create_directory(c.work);
    return clips[seconds] = c;
}

// Arg 0: 0 analyze, 1 render; arg 1: clip length in seconds. Render cases
// read the work folder of the analyze case of the same clip.
void BM_PeakMemory(benchmark::State& state) {
    const bool render = state.range(0) == 1;
    const auto seconds = static_cast<int>(state.range(1));
    const Clip& c = clip_of(seconds);
    for (auto _ : state) {
        const std::string out = *scratch / ("out" + std::to_string(seconds) + ".mp4");
        const long kb = render ? run_child({"render", c.path, c.work, out}) : run_child({"analyze", c.path, c.work});
        state.counters["peak_MB"] = static_cast<double>(kb) / 1024.0;
        state.counters["frames"] = seconds * FPS;
        if (!render) {
            const engine::FacesFile faces = engine::read_faces(c.work);
            state.counters["detections"] = faces.rows.rows;
            state.counters["tables_kB"] =
                static_cast<double>(faces.rows.total() + faces.embs.total()) * sizeof(float) / 1024.0;
        }
        std::printf("%-8s %3d s clip (%4d frames): peak RSS %.1f MB\n", render ? "render" : "analyze", seconds,
                    seconds * FPS, static_cast<double>(kb) / 1024.0);
    }
}
BENCHMARK(BM_PeakMemory)
    ->ArgNames({"render", "seconds"})
    ->Args({0, 60})
    ->Args({0, 300})
    ->Args({1, 60})
    ->Args({1, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--case") == 0) return argc >= 5 ? run_case(argc, argv) : 2;
    benchmark::Initialize(&argc, argv);
    fixtures::TempDir dir;
    scratch = &dir;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
