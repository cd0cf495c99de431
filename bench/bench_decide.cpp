// The decision step on a long synthetic video: 100,000 face detections over
// 30,000 frames (a few slowly moving faces per shot, a cut every few hundred
// frames, allowed persons and strangers), text on every searched frame of
// half the shots and an allowed logo in some. Reading each work file alone is
// timed beside it.
//
// Then meta.json of ever longer videos without faces or text, 20,000 to
// 240,000 searched frames (the last 6 hours 40 minutes at 30 fps), and the
// decision step on the longest: reading must grow with the file's size, so
// 4 times the frames should take well under 5 times as long. An
// order-keeping parse, whose key insertion is linear, is timed beside it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "engine/detail.hpp"
#include "engine/engine.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/fixtures.hpp"

namespace {

constexpr long long N = 30000;
constexpr int PERSONS = 3;
constexpr double SEEN = 0.965;  // share of frames a face is detected on: about 100,000 detections

// Works in place: m.row(i) is a header over the matrix's own data, so a named argument is changed
// too and the result shares its buffer.
cv::Mat unit_rows(cv::Mat m) {
    for (int i = 0; i < m.rows; ++i) cv::normalize(m.row(i), m.row(i));
    return m;
}

// One face moving slowly through a shot, an allowed person's or a stranger's.
struct Walker {
    float x, y, vx, vy, w, h;
    bool frontal;  // a turned face fails the sure-face test
    cv::Mat identity;

    // Lays out the 16 floats as frame, box, score, then five landmark x, y pairs: i = 0 fills r[6]
    // and r[7], i = 8 fills r[14] and r[15]. Frame numbers below 30,000 are exact in a float.
    engine::FaceRow row(long long f, float score) const {
        engine::FaceRow r{static_cast<float>(f), x, y, w, h, score};
        // Fractions of the box. A frontal face has its first two marks at 0.3 and 0.7, so the
        // third, at 0.5, lies midway; a turned one has them at 0.05 and 0.7, whose middle is
        // 0.375.
        const float marks[] = {frontal ? 0.3f : 0.05f, 0.4f, 0.7f, 0.4f, 0.5f, 0.6f, 0.35f, 0.8f, 0.65f, 0.8f};
        for (int i = 0; i < 10; i += 2) {
            r[6 + i] = x + marks[i] * w;
            r[7 + i] = y + marks[i + 1] * h;
        }
        return r;
    }
};

Walker walker(cv::RNG& rng, const cv::Mat& pref) {
    Walker k;
    k.x = rng.uniform(0.f, 1600.f);
    k.y = rng.uniform(0.f, 800.f);
    k.vx = rng.uniform(-0.5f, 0.5f);
    k.vy = rng.uniform(-0.3f, 0.3f);
    k.w = rng.uniform(40.f, 260.f);
    k.h = k.w * 1.2f;
    k.frontal = rng.uniform(0.0, 1.0) < 0.8;
    // The upper bound is exclusive, so who is -2 to 2: two draws in five are strangers, three are
    // allowed persons.
    const int who = rng.uniform(-2, PERSONS);  // below 0: a stranger
    if (who >= 0) {
        // Each person owns two consecutive rows of pref, and the walker follows the first; person
        // 2 gets row 4 of 0 to 5.
        k.identity = pref.row(2 * who).clone();
    } else {
        k.identity.create(1, 128, CV_32F);
        rng.fill(k.identity, cv::RNG::NORMAL, 0, 1);
        k.identity = unit_rows(k.identity);
    }
    return k;
}

struct Synthetic {
    fixtures::TempDir dir;
    int detections = 0;

    Synthetic() {
        // The fixed seed gives the same video on every run, which keeps timings comparable.
        cv::RNG rng(20240611);
        engine::MetaFile meta;
        meta.info = {25.0, N, 1920, 1080, N / 25.0};
        for (long long c = rng.uniform(200, 500); c < N; c += rng.uniform(200, 500)) meta.cuts.push_back(c);

        cv::Mat pref(2 * PERSONS, 128, CV_32F);
        rng.fill(pref, cv::RNG::NORMAL, 0, 1);
        pref = unit_rows(pref);

        std::vector<engine::FaceRow> rows;
        std::vector<cv::Mat> embs;
        // Shot s covers frames starts[s] up to, but not including, starts[s + 1]; the added 0 and
        // N close the first and last shots.
        std::vector<long long> starts = {0};
        starts.insert(starts.end(), meta.cuts.begin(), meta.cuts.end());
        starts.push_back(N);
        for (size_t s = 0; s + 1 < starts.size(); ++s) {
            // Three or four faces, 3.5 on average: 3.5 * 30,000 * 0.965 is about 101,000
            // detections.
            std::vector<Walker> faces(rng.uniform(3, 5));
            for (Walker& w : faces) w = walker(rng, pref);
            for (long long f = starts[s]; f < starts[s + 1]; ++f) {
                for (Walker& w : faces) {
                    // Moves before the detection draw, so a missed frame leaves a gap in the track
                    // but the face still travels on.
                    w.x += w.vx;
                    w.y += w.vy;
                    if (rng.uniform(0.0, 1.0) >= SEEN) continue;
                    rows.push_back(w.row(f, rng.uniform(0.45f, 0.99f)));
                    cv::Mat e(1, 128, CV_32F);
                    // Noise of 0.05 in each of 128 components has a length near 0.57, so a
                    // detection keeps a cosine of roughly 0.87 with its identity.
                    rng.fill(e, cv::RNG::NORMAL, 0, 0.05);
                    embs.push_back(unit_rows(e + w.identity));
                }
            }
            const bool texts = s % 2 == 0, logo = s % 3 == 0;
            // Rounds the shot's start up to a multiple of TEXT_EVERY, so searched frames stay on
            // one grid across cuts. With a step of 5, a start of 203 would give 205.
            for (long long p = (starts[s] + engine::TEXT_EVERY - 1) / engine::TEXT_EVERY * engine::TEXT_EVERY;
                 p < starts[s + 1]; p += engine::TEXT_EVERY) {
                // Indexing creates the entry even when the shot has no text, so a searched frame
                // with no finds is still listed, with an empty vector.
                auto& t = meta.texts[p];
                if (texts) t = {{200, 100, 400, 60}, {300, 980, 900, 50}};
                auto& l = meta.keeplogo[p];
                if (logo) l = {{1700, 60, 150, 80}};
            }
        }

        engine::FacesFile faces;
        faces.n = N;
        // The inner Mat only borrows the vector's memory; clone gives faces a buffer of its own.
        faces.rows = cv::Mat(static_cast<int>(rows.size()), 16, CV_32F, rows.data()).clone();
        // embs was filled in step with rows, so row i here belongs to detection i.
        cv::vconcat(embs, faces.embs);
        faces.pref = pref;
        engine::write_faces(dir.path(), faces);
        engine::write_meta(dir.path(), meta);
        detections = faces.rows.rows;
    }
};

// Built on the first call and shared by all three benchmarks, which call it ahead of their timed
// loops.
Synthetic& synthetic() {
    static Synthetic s;
    return s;
}

void decide_long_video(benchmark::State& state) {
    Synthetic& s = synthetic();
    std::string summary;
    for (auto _ : state) {
        // Each log line overwrites the one before, leaving the last as the label.
        auto tables = engine::decide(s.dir.path(), [&](const std::string& line) { summary = line; }, 0.2);
        benchmark::DoNotOptimize(tables);
    }
    state.counters["detections"] = s.detections;
    state.counters["frames"] = static_cast<double>(N);
    state.SetLabel(summary);
}

void read_faces_file(benchmark::State& state) {
    Synthetic& s = synthetic();
    for (auto _ : state) benchmark::DoNotOptimize(engine::read_faces(s.dir.path()));
}

void read_meta_file(benchmark::State& state) {
    Synthetic& s = synthetic();
    for (auto _ : state) benchmark::DoNotOptimize(engine::read_meta(s.dir.path()));
}

// A work folder of `searched` searched frames, all without text or logos,
// no face detections, a cut every 450 frames.
struct Searched {
    fixtures::TempDir dir;

    explicit Searched(long long searched) {
        const long long n = searched * engine::TEXT_EVERY;
        engine::MetaFile meta;
        meta.info = {30.0, n, 1920, 1080, n / 30.0};
        for (long long c = 450; c < n; c += 450) meta.cuts.push_back(c);
        for (int shot = 0; shot <= static_cast<int>(meta.cuts.size()); ++shot)
            meta.shot_stats[shot] = {{120.5f, 127.25f, 129.0f}, {40.001f, 3.5f, 6.25f}};
        for (long long p = 0; p < n; p += engine::TEXT_EVERY) {
            meta.texts[p];
            meta.keeplogo[p];
        }
        engine::FacesFile faces{cv::Mat(0, 16, CV_32F), cv::Mat(0, 128, CV_32F), n, cv::Mat(0, 128, CV_32F)};
        engine::write_faces(dir.path(), faces);
        engine::write_meta(dir.path(), meta);
    }
};

Searched& searched(long long frames) {
    static std::map<long long, std::unique_ptr<Searched>> made;
    auto& s = made[frames];
    if (!s) s = std::make_unique<Searched>(frames);
    return *s;
}

// The reader before meta.json's objects were sorted by key.
nlohmann::ordered_json read_in_file_order(const std::string& work) {
    return nlohmann::ordered_json::parse(engine::read_bytes(work + "/meta.json"));
}

template <class Read>
void read_meta_searched(benchmark::State& state, Read read) {
    Searched& s = searched(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(read(s.dir.path()));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(std::filesystem::file_size(s.dir / "meta.json")));
}

void decide_searched(benchmark::State& state) {
    Searched& s = searched(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(engine::decide(s.dir.path(), [](const std::string&) {}, 0.2));
}

}  // namespace

BENCHMARK(decide_long_video)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(read_faces_file)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(read_meta_file)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(read_meta_searched, sorted, engine::read_meta)
    ->Arg(20000)->Arg(80000)->Arg(240000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(decide_searched)->Arg(240000)->Unit(benchmark::kMillisecond)->MinTime(2);
// Seconds per call already at 20,000 frames and minutes at 240,000: one timed
// call at the two smaller sizes.
BENCHMARK_CAPTURE(read_meta_searched, file_order, read_in_file_order)
    ->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
