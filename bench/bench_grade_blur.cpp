// Per-frame cost of grading and region blur on a 1080p frame. Both run in
// parallel strips, so the CPU column is the whole process's time, every
// thread's, beside the wall time.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "tests/support/fixtures.hpp"

namespace {

const engine::Ab AB{{1.37f, 0.83f, 1.52f}, {-41.3f, 17.77f, -60.05f}};

cv::Mat frame_1080p() {
    cv::Mat fr;
    cv::resize(cv::imread(fixtures::testdata("messi5.jpg")), fr, {1920, 1080});
    return fr;
}

// The grading arithmetic applied value by value, as the reference.
cv::Mat grade_direct(const cv::Mat& fr, const engine::Ab& ab) {
    cv::Mat lab, out;
    cv::cvtColor(fr, lab, cv::COLOR_BGR2Lab);
    for (int r = 0; r < lab.rows; ++r) {
        uchar* p = lab.ptr<uchar>(r);
        for (int i = 0; i < lab.cols * 3; i += 3)
            for (int c = 0; c < 3; ++c) {
                const float v = static_cast<float>(p[i + c]) * ab.gain[c] + ab.offset[c];
                p[i + c] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
    }
    cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
    return out;
}

void BM_GradeTable(benchmark::State& state) {
    const cv::Mat fr = frame_1080p();
    for (auto _ : state) benchmark::DoNotOptimize(engine::_grade(fr, AB).data);
}
BENCHMARK(BM_GradeTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_GradeDirect(benchmark::State& state) {
    const cv::Mat fr = frame_1080p();
    for (auto _ : state) benchmark::DoNotOptimize(grade_direct(fr, AB).data);
}
BENCHMARK(BM_GradeDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The colour conversions alone, the floor under either way of grading.
void BM_LabRoundTrip(benchmark::State& state) {
    const cv::Mat fr = frame_1080p();
    for (auto _ : state) {
        cv::Mat lab, out;
        cv::cvtColor(fr, lab, cv::COLOR_BGR2Lab);
        cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_LabRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One close-up face and one line of text; the frame is blurred in place
// again and again, which costs the same as a fresh frame.
void BM_BlurFaceAndText(benchmark::State& state) {
    cv::Mat fr = frame_1080p();
    const std::vector<engine::Region> items = {{"f", {800, 300, 200, 250}}, {"t", {1400, 900, 300, 60}}};
    for (auto _ : state) {
        engine::_blur(fr, items, fr.cols, fr.rows);
        benchmark::DoNotOptimize(fr.data);
    }
}
BENCHMARK(BM_BlurFaceAndText)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
