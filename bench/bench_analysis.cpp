// The analysis pass on a 10-second 1080p clip with two faces and text, against
// the bare cost of the same model calls on the same frames: the face detector
// on every frame, the recogniser on every face, the text detector on every
// third frame. The bare loop decodes through the same frame source but times
// only the model calls, so the ratio charges the pass with everything else it
// does: decoding, cut test, colour samples, logo search, bookkeeping, files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string clip;

struct Cost {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of this process, all threads (not the decoder)
};

double cpu_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Adds the wall and CPU time of f() to `c`.
template <class F>
void timed(Cost& c, F&& f) {
    const double cpu0 = cpu_now();
    const auto t0 = Clock::now();
    f();
    c.wall += std::chrono::duration<double>(Clock::now() - t0).count();
    c.cpu += cpu_now() - cpu0;
}

void write_clip(const std::string& path) {
    const cv::Mat ground = fixtures::picture("fruits.jpg"), astronaut = fixtures::picture("astronaut.png"),
                  grace = fixtures::picture("grace_hopper.jpg"), page = fixtures::picture("imageTextN.png");
    cv::Mat back;
    cv::resize(ground, back, {1920, 1080});
    back *= 0.6;
    fixtures::write_video(
        path, 250, 25,
        [&](int f) {
            cv::Mat fr = back.clone();
            fixtures::paste(fr, astronaut, {100 + 4 * f, 150, 420, 420});
            fixtures::paste(fr, grace, {1450 - 3 * f, 200, 360, 422});
            fixtures::paste(fr, page, {1080, 680, 760, 351});
            cv::putText(fr, "Sorvane benchmark", {80, 900}, cv::FONT_HERSHEY_SIMPLEX, 2.5, cv::Scalar::all(250), 6);
            return fr;
        },
        fixtures::H264);
}

Cost bare_model_calls(long long& faces) {
    const engine::Info info = engine::probe(clip);
    engine::Models models(info.W, info.H);
    const double sw = info.W > 1280 ? 1280.0 / info.W : 1.0;
    cv::Mat dets, crop, feature, search;
    std::vector<std::vector<cv::Point>> quads;
    Cost c;
    faces = 0;
    engine::Frames source = engine::frames(clip, std::nullopt, info.W, info.H);
    for (long long f = 0; auto fr = source.next(); ++f) {
        if (f % engine::TEXT_EVERY == 0 && sw < 1) cv::resize(*fr, search, cv::Size(), sw, sw);
        timed(c, [&] {
            models.det->detect(*fr, dets);
            for (int i = 0; i < dets.rows; ++i) {
                models.rec->alignCrop(*fr, dets.row(i), crop);
                models.rec->feature(crop, feature);
            }
            if (f % engine::TEXT_EVERY == 0) models.txt.detect(sw < 1 ? search : *fr, quads);
        });
        faces += dets.rows;
    }
    return c;
}

// One call of each model, so that the library's process-wide start-up
// (thread pool, buffers) is paid by neither measured run.
void warm_up() {
    const engine::Info info = engine::probe(clip);
    engine::Models models(info.W, info.H);
    engine::Frames source = engine::frames(clip, std::nullopt, info.W, info.H);
    const cv::Mat fr = *source.next();
    cv::Mat dets, crop, feature;
    std::vector<std::vector<cv::Point>> quads;
    models.det->detect(fr, dets);
    models.rec->alignCrop(fr, dets.row(0), crop);
    models.rec->feature(crop, feature);
    models.txt.detect(fr, quads);
}

void BM_AnalyzeVsBareModelCalls(benchmark::State& state) {
    warm_up();
    for (auto _ : state) {
        long long faces = 0;
        const Cost bare = bare_model_calls(faces);
        fixtures::TempDir work;
        fixtures::LogLines log;
        Cost pass;
        timed(pass, [&] { engine::analyze(clip, work.path(), {}, {}, std::nullopt, log.fn()); });
        state.SetIterationTime(pass.wall);
        state.counters["bare_s"] = bare.wall;
        state.counters["analyze_s"] = pass.wall;
        state.counters["ratio"] = pass.wall / bare.wall;
        state.counters["cpu_ratio"] = pass.cpu / bare.cpu;
        std::printf("\n%s\nbare model calls: %.2f s wall, %.2f s CPU (%lld faces)\n"
                    "analyze:          %.2f s wall, %.2f s CPU\n"
                    "ratio analyze/bare = %.3f wall, %.3f CPU (goal at most 1.10)\n\n",
                    log.lines.back().c_str(), bare.wall, bare.cpu, faces, pass.wall, pass.cpu, pass.wall / bare.wall,
                    pass.cpu / bare.cpu);
    }
}
BENCHMARK(BM_AnalyzeVsBareModelCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixtures::TempDir dir;
    clip = dir / "faces_text_1080p.mp4";
    write_clip(clip);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
