// Frame source throughput: frames() reading every frame of a 1080p clip,
// against ffmpeg writing the same raw frames to /dev/null. The two alternate
// within each iteration so that both see the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "engine/engine.hpp"
#include "engine/process.hpp"
#include "tests/support/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Registered benchmarks take no path argument, so main must set this before running them.
std::string clip;

double seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; five
// values give index 2, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_FramesVsFfmpegToDevNull(benchmark::State& state) {
    const engine::Info info = engine::probe(clip);
    auto to_null = [] {
        engine::Child c = engine::spawn({engine::ff(), "-v", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt",
                                         "bgr24", "-y", "/dev/null"},
                                        0, engine::NOWIN);
        // Waiting inside the lambda makes the measured time cover the whole ffmpeg run, not just
        // its start.
        engine::wait_child(c);
    };
    long long count = 0;
    auto read_all_frames = [&] {
        auto src = engine::frames(clip, std::nullopt, info.W, info.H);
        // Reset on every pass, so the count reported is one reading of the clip and not the sum
        // over iterations.
        count = 0;
        while (auto fr = src.next()) benchmark::DoNotOptimize(fr->data), ++count;
    };
    std::vector<double> ours, theirs;
    // Swapping who goes first each iteration keeps either side from always gaining from what the
    // other left in the file cache.
    bool ours_first = true;
    for (auto _ : state) {
        double t_ours, t_theirs;
        if (ours_first) {
            t_ours = seconds(read_all_frames);
            t_theirs = seconds(to_null);
        } else {
            t_theirs = seconds(to_null);
            t_ours = seconds(read_all_frames);
        }
        ours_first = !ours_first;
        ours.push_back(t_ours);
        theirs.push_back(t_theirs);
        // Only the frames() time counts as the benchmark's own; ffmpeg's appears through the
        // counters.
        state.SetIterationTime(t_ours);
    }
    // A median keeps one disturbed run from shifting the ratio.
    const double a = median(ours), b = median(theirs);
    state.counters["frames"] = static_cast<double>(count);
    state.counters["frames_s"] = a;
    state.counters["ffmpeg_s"] = b;
    state.counters["ratio"] = a / b;
    std::printf("\nframes(): %.3f s, ffmpeg -> /dev/null: %.3f s (medians of %zu, %lld frames of %dx%d)\n"
                "ratio frames()/ffmpeg = %.3f (goal at most 1.05)\n\n",
                a, b, ours.size(), count, info.W, info.H, a / b);
}
// An odd number of iterations gives the median a true middle value, and UseManualTime is what
// makes the library report the time set in the loop.
BENCHMARK(BM_FramesVsFfmpegToDevNull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Declared in main so that the folder outlives every benchmark that reads the clip.
    fixtures::TempDir dir;
    clip = dir / "clip_1080p.mp4";
    // Ten seconds at 25 frames a second make 250 frames; encoding them here keeps that cost out of
    // the timings.
    fixtures::make_clip(clip, "testsrc2=size=1920x1080:rate=25", 10, 0,
                        {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
