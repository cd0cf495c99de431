// The render pass against the encoder's floor: the final copy (default format)
// and the review copy of a 1080p, 10-second clip, each timed beside a plain
// ffmpeg transcode of the same clip with the same encoder options.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "engine/engine.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/fixtures.hpp"

namespace {

constexpr int W = 1920, H = 1080, FPS = 25, SECONDS = 10, N = FPS * SECONDS;

struct Clip {
    fixtures::TempDir dir;
    std::string src = dir / "clip.mp4";
    std::string work = dir / "work";
    engine::Masks masks;  // a face and a text region on every frame
    engine::Keeps keeps;  // an allowed face on every frame
    engine::Target target{{150, 132, 120}, {55, 14, 16}};

    Clip() {
        fixtures::make_clip(src, "testsrc2=size=1920x1080:rate=25", SECONDS, 1);
        std::filesystem::create_directories(work);
        engine::MetaFile m;
        m.info = {static_cast<double>(FPS), N, W, H, static_cast<double>(SECONDS)};
        m.shot_stats[0] = {{128, 128, 128}, {50, 12, 12}};  // one graded shot
        engine::write_meta(work, m);
        engine::write_faces(work, {cv::Mat(0, 16, CV_32F), cv::Mat(0, 128, CV_32F), N, cv::Mat(0, 128, CV_32F)});
        for (long long f = 0; f < N; ++f) {
            masks[f] = {{"f", {800, 300, 200, 260}}, {"t", {200, 900, 600, 80}}};
            keeps[f] = {{1300, 320, 180, 240}};
        }
    }
};

Clip& clip() {
    static Clip c;
    return c;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `graded_and_blurred` false: no target and no regions, so only the pass's
// own cost (two pipes, the frame loop) stands above the encoder's.
void render_vs_transcode(benchmark::State& state, int fmt, bool debug, bool graded_and_blurred) {
    Clip& c = clip();
    const auto& [name, opts] = engine::FORMATS.at(fmt);
    const std::string plain = c.dir / "plain.mp4", out = c.dir / "rendered.mp4";
    std::vector<std::string> transcode = {"ffmpeg", "-v", "error", "-y", "-i", c.src, "-map", "0:v", "-map", "0:a?"};
    transcode.insert(transcode.end(), opts.begin(), opts.end());
    transcode.insert(transcode.end(), {"-shortest", plain});
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (fixtures::run(transcode).status != 0) {
            state.SkipWithError("the plain transcode failed");
            break;
        }
        const double plain_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        if (graded_and_blurred)
            engine::render(c.src, out, c.work, c.masks, c.keeps, c.target, std::nullopt, name, debug,
                           [](const std::string&) {});
        else
            engine::render(c.src, out, c.work, {}, {}, std::nullopt, std::nullopt, name, debug,
                           [](const std::string&) {});
        const double render_s = seconds_since(t0);
        state.SetIterationTime(render_s);
        state.counters["transcode_s"] = plain_s;
        state.counters["render_s"] = render_s;
        state.counters["ratio"] = render_s / plain_s;
    }
}

}  // namespace

BENCHMARK_CAPTURE(render_vs_transcode, final_copy_mp4, 1, false, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(render_vs_transcode, review_copy, 0, true, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(render_vs_transcode, final_copy_mp4_ungraded_unblurred, 1, false, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(render_vs_transcode, review_copy_ungraded_unmarked, 0, true, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
