// The whole engine on one composed clip: colour target, analysis, decision and
// both render passes, with the real ffmpeg and the real models. An allowed
// face (its photo given), a face that is not allowed and a line of text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"

using engine::Box;

namespace {

constexpr int W = 1280, H = 720, N = 12;
// The two pictures and the text line are placed clear of each other, so a box can be assigned to
// one of them by its position alone.
const cv::Rect grace_at{120, 140, 300, 352};      // allowed person
const cv::Rect astronaut_at{800, 150, 340, 340};  // not allowed
// Left end of the text's baseline, as cv::putText takes it; the letters stand above y = 640.
const cv::Point text_at{380, 640};
const std::string line = "SORVANE 2024";

cv::Mat scene() {
    cv::Mat fr = fixtures::ground({W, H});
    fixtures::paste(fr, fixtures::picture("grace_hopper.jpg"), grace_at);
    fixtures::paste(fr, fixtures::picture("astronaut.png"), astronaut_at);
    cv::putText(fr, line, text_at, cv::FONT_HERSHEY_SIMPLEX, 2.4, cv::Scalar::all(245), 5, cv::LINE_AA);
    return fr;
}

// Truncates the two corners rather than the size: x 10.6 with width 5.6 becomes 10 to 16. Clipping
// to the frame makes the result usable as a cut-out of a W x H image; a box wholly outside becomes
// empty.
cv::Rect rect_of(const Box& b) {
    return cv::Rect(cv::Point(static_cast<int>(b[0]), static_cast<int>(b[1])),
                    cv::Point(static_cast<int>(b[0] + b[2]), static_cast<int>(b[1] + b[3]))) &
           cv::Rect(0, 0, W, H);
}

// The share of the box that lies inside `r`, not intersection over union: a small box wholly
// inside scores 1. The lower bound of 1 on the area makes an empty box score 0 instead of dividing
// by zero.
double overlap(const Box& b, const cv::Rect& r) {
    const cv::Rect br = rect_of(b);
    return static_cast<double>((br & r).area()) / std::max(1, br.area());
}

// Mean difference per channel in 8-bit levels. An empty `where` takes the whole picture, otherwise
// the pixels where it is not zero.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where = {}) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d, where);
    return (m[0] + m[1] + m[2]) / 3;
}

double sharpness(const cv::Mat& img) {
    cv::Mat grey, lap;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    // The variance of the Laplacian falls as edges are blurred. The float output keeps negative
    // responses, which an 8-bit one would clamp to 0.
    cv::Laplacian(grey, lap, CV_32F);
    cv::Scalar m, sd;
    cv::meanStdDev(lap, m, sd);
    return sd[0] * sd[0];
}

// Pixels that a region's blur may reach: its ellipse with the mask's soft edge.
cv::Mat blur_reach(const std::vector<engine::Region>& regions) {
    cv::Mat reach(H, W, CV_8U, cv::Scalar(0));
    for (const auto& r : regions) {
        const Box& b = r.box;
        const bool face = r.kind == "f";
        // For a face of 100 x 100 the half axes are 75 and 90 and the soft margin is 3 x 12 + 4 =
        // 40, so the reach is 115 x 130 around a point at 45 % of the height. Text has its own
        // factors and is centred at half the height.
        const float ax = face ? 0.75f * b[2] : 0.65f * b[2] + 6, ay = face ? 0.9f * b[3] : 0.75f * b[3] + 6;
        const float soft = 3 * std::max(2.0f, 0.12f * std::min(b[2], b[3])) + 4;
        const cv::Point centre(static_cast<int>(b[0] + b[2] / 2),
                               static_cast<int>(b[1] + (face ? 0.45f : 0.5f) * b[3]));
        cv::ellipse(reach, centre, cv::Size(static_cast<int>(ax + soft), static_cast<int>(ay + soft)), 0, 0, 360,
                    cv::Scalar(255), -1);
    }
    return reach;
}

// Median colour along the middle half of each side of the rectangle (p0, p1),
// given in source pixels, in a copy scaled by `s`.
cv::Vec3b outline_colour(const cv::Mat& img, cv::Point p0, cv::Point p1, double s) {
    std::array<std::vector<int>, 3> ch;
    const auto take = [&](double x, double y) {
        const int xi = static_cast<int>(x * s), yi = static_cast<int>(y * s);
        // Sides that lie beyond the picture are skipped, so an outline partly out of view is
        // judged by its visible part. At least one sample must remain, as the median below reads
        // an element.
        if (xi < 0 || yi < 0 || xi >= img.cols || yi >= img.rows) return;
        const cv::Vec3b v = img.at<cv::Vec3b>(yi, xi);
        for (int c = 0; c < 3; ++c) ch[c].push_back(v[c]);
    };
    for (double t = 0.25; t <= 0.75; t += 0.01) {
        const double x = p0.x + t * (p1.x - p0.x), y = p0.y + t * (p1.y - p0.y);
        take(x, p0.y);
        take(x, p1.y);
        take(p0.x, y);
        take(p1.x, y);
    }
    cv::Vec3b median;
    for (int c = 0; c < 3; ++c) {
        // The median is taken per channel, so a minority of samples that miss the line or are
        // smeared by the encoder does not shift the colour.
        std::nth_element(ch[c].begin(), ch[c].begin() + ch[c].size() / 2, ch[c].end());
        median[c] = static_cast<uchar>(ch[c][ch[c].size() / 2]);
    }
    return median;
}

// Everything one job makes of the clip, with the decoded copies.
struct Job {
    std::string out_dir;
    fixtures::LogLines log;
    engine::Target target;
    nlohmann::json meta;
    engine::Masks masks;
    engine::Keeps keeps;
    std::vector<cv::Mat> source, final_copy, review;
    std::vector<cv::Mat> plain;  // graded like the final copy, nothing blurred
};

// Colour target, analysis, decision, the final and the review copy, as the
// job runner calls them, and a copy rendered without regions to compare with.
// On the heap: the log callback holds the address of its collector.
std::unique_ptr<Job> run_job(const fixtures::TempDir& d) {
    auto j = std::make_unique<Job>();
    j->out_dir = d.path();
    const std::string src = d / "scene.avi", work = d / "mv_work";
    const cv::Mat fr = scene();
    fixtures::write_video(src, N, 12, [&](int) { return fr; });
    // The folder must exist before analysis, which leaves its results there for read_meta, decide
    // and render.
    std::filesystem::create_directory(work);
    const auto log = j->log.fn();

    j->target = engine::color_target({fixtures::testdata("fruits.jpg")});
    engine::analyze(src, work, {fixtures::testdata("grace_hopper.jpg")}, {}, std::nullopt, log);
    j->meta = engine::read_meta(work);
    std::tie(j->masks, j->keeps) = engine::decide(work, log);
    const std::string& full = engine::FORMATS[1].first;
    engine::render(src, d / "scene_Sorvane.mp4", work, j->masks, j->keeps, j->target, std::nullopt, full, false, log);
    engine::render(src, d / "scene_검수표시.mp4", work, j->masks, j->keeps, j->target, std::nullopt,
                   engine::FORMATS[0].first, true, log);
    // The comparison copy logs to a collector of its own, which keeps its lines out of the log
    // that log_in_order checks.
    fixtures::LogLines quiet;
    engine::render(src, d / "plain.mp4", work, {}, {}, j->target, std::nullopt, full, false, quiet.fn());
    j->source = fixtures::decode_all(src);
    j->final_copy = fixtures::decode_all(d / "scene_Sorvane.mp4");
    j->review = fixtures::decode_all(d / "scene_검수표시.mp4");
    j->plain = fixtures::decode_all(d / "plain.mp4");
    return j;
}

// With `faces` false it returns every region that is not a face. The frame must have an entry in
// masks, since at() throws otherwise.
std::vector<engine::Region> of_kind(const Job& j, long long f, bool faces) {
    std::vector<engine::Region> r;
    for (const auto& m : j.masks.at(f))
        if ((m.kind == "f") == faces) r.push_back(m);
    return r;
}

void decision_blurs_the_stranger_and_the_text_and_keeps_the_allowed_face(const Job& j) {
    int text_boxes = 0;
    // The expected number of texts comes from what the analysis stored, because how many boxes it
    // finds is not fixed. All of them should be blurred, as no allowed logo is given and no
    // subtitle band is passed.
    for (const auto& [key, list] : j.meta["texts"].items()) text_boxes += static_cast<int>(list.size());
    const auto& lines = j.log.lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        cv::format("판정: 블러 얼굴 추적 1 · 허용 인물 추적 1 · 블러 글자/상표 %d건", text_boxes)),
              lines.end());
    for (long long f = 0; f < N; ++f) {
        // A failed ASSERT leaves only this function; the checks called after it still run.
        ASSERT_TRUE(j.masks.count(f)) << f;
        const auto faces = of_kind(j, f, true);
        ASSERT_EQ(faces.size(), 1u) << f;
        EXPECT_GT(overlap(faces[0].box, astronaut_at), 0.9) << f;
        const auto texts = of_kind(j, f, false);
        const auto is_the_line = [](const engine::Region& r) {
            // The middle of the letters is taken as 25 pixels above the baseline, y = 615, give or
            // take 30. The width limit passes over small boxes, and further text boxes are
            // allowed.
            return r.box[2] > 300 && std::abs(r.box[1] + r.box[3] / 2 - (text_at.y - 25)) < 30;
        };
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), is_the_line)) << "the text line, frame " << f;
        ASSERT_TRUE(j.keeps.count(f)) << f;
        // Accepted faces are kept on the frames where they were detected, with no spread, so this
        // also requires a detection on every frame.
        ASSERT_EQ(j.keeps.at(f).size(), 1u) << f;
        EXPECT_GT(overlap(j.keeps.at(f)[0], grace_at), 0.9) << f;
    }
}

void final_copy_blurs_only_the_masked_regions(const Job& j) {
    ASSERT_EQ(j.final_copy.size(), static_cast<size_t>(N));
    ASSERT_EQ(j.plain.size(), static_cast<size_t>(N));
    // Frames 0, 5 and 10 stand for the clip, whose frames all show the same picture.
    for (int f = 0; f < N; f += 5) {
        const cv::Mat &out = j.final_copy[f], &ref = j.plain[f];
        for (const auto& r : j.masks.at(f)) {
            const cv::Rect box = rect_of(r.box);
            // The reference copy has the same grading and goes through the same output path, so a
            // large difference here comes from the blur and not from colour or encoding.
            EXPECT_GT(mean_abs_diff(out(box), ref(box)), 6.0) << r.kind << " frame " << f;
            EXPECT_LT(sharpness(out(box)), 0.25 * sharpness(ref(box))) << r.kind << " frame " << f;
        }
        const cv::Rect kept = rect_of(j.keeps.at(f)[0]);
        EXPECT_LT(mean_abs_diff(out(kept), ref(kept)), 1.5) << "allowed face, frame " << f;
        EXPECT_GT(sharpness(out(kept)), 0.9 * sharpness(ref(kept))) << "allowed face, frame " << f;
        cv::Mat rest;
        // Inverted, the reach selects the pixels that no blur may touch; the small limit below
        // leaves room for encoding differences.
        cv::bitwise_not(blur_reach(j.masks.at(f)), rest);
        EXPECT_LT(mean_abs_diff(out, ref, rest), 1.0) << "outside the regions, frame " << f;
    }
}

void every_frame_is_graded_towards_the_target(const Job& j) {
    // The clip has no cut inside it, so there is one shot and one transform, stored under key 0.
    const engine::Xf xf = engine::_shot_xform(j.meta, j.target);
    ASSERT_EQ(xf.size(), 1u);
    for (int f = 0; f < N; f += 5) {
        const cv::Mat graded = engine::_grade(j.source[f], xf.at(0));
        EXPECT_LT(mean_abs_diff(j.plain[f], graded), 3.0) << f;  // what the encoder loses
        // Without this, a transform that changes nothing would satisfy the check above.
        EXPECT_GT(mean_abs_diff(j.plain[f], j.source[f]), 15.0) << "grading changes the picture, frame " << f;
    }
}

void review_copy_outlines_each_region_in_its_colour(const Job& j) {
    ASSERT_EQ(j.review.size(), static_cast<size_t>(N));
    ASSERT_EQ(j.review[0].cols, 640);
    const double s = 640.0 / W;  // marks are drawn at source size, then scaled
    // The wide tolerance allows for a thin line losing colour when it is scaled and encoded. The
    // three colours still cannot be confused, as any two differ by 255 in at least one channel.
    const auto is = [](cv::Vec3b v, cv::Vec3b want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(v[c] - want[c]) > 90) return false;
        return true;
    };
    // Channels are in blue, green, red order.
    const cv::Vec3b red(0, 0, 255), magenta(255, 0, 255), green(0, 255, 0);
    for (int f = 0; f < N; f += 5) {
        for (const auto& r : j.masks.at(f)) {
            const Box& b = r.box;
            // Outlines of blurred regions are looked for 6 source pixels outside the box, those of
            // kept faces on the box itself.
            const cv::Point grow(6, 6);
            const cv::Vec3b v = outline_colour(j.review[f], rect_of(b).tl() - grow, rect_of(b).br() + grow, s);
            EXPECT_TRUE(is(v, r.kind == "f" ? red : magenta)) << r.kind << " frame " << f << ": " << v;
        }
        const cv::Rect kept = rect_of(j.keeps.at(f)[0]);
        const cv::Vec3b v = outline_colour(j.review[f], kept.tl(), kept.br(), s);
        EXPECT_TRUE(is(v, green)) << "keep, frame " << f << ": " << v;
        // Not blurred: the stranger's face is as sharp as in the unmasked copy.
        cv::Mat small;
        // Sharpness depends on scale, so the unblurred copy is brought to the size of the review
        // copy before the two are compared.
        cv::resize(j.plain[f], small, j.review[f].size(), 0, 0, cv::INTER_AREA);
        cv::Rect face = rect_of(of_kind(j, f, true)[0].box);
        // Moved in by 8 pixels on each side so that the drawn outline does not add to the
        // sharpness.
        face = cv::Rect(static_cast<int>(face.x * s) + 8, static_cast<int>(face.y * s) + 8,
                        static_cast<int>(face.width * s) - 16, static_cast<int>(face.height * s) - 16);
        EXPECT_GT(sharpness(j.review[f](face)), 0.5 * sharpness(small(face))) << f;
    }
}

void log_in_order(const Job& j) {
    // Count line, summary, decision, then each render pass's progress and file.
    const auto& lines = j.log.lines;
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "허용 인물 견본 1개 · 허용 상표 0개");
    // rfind with start 0 can match only at the beginning, so it tests for a prefix; the number of
    // detections after it is left open.
    EXPECT_EQ(lines[1].rfind("분석 끝: 컷 1개 · 얼굴 검출 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("판정: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "렌더 0 / 12 프레임 (0%)");
    EXPECT_EQ(lines[4], "저장: " + j.out_dir + "/scene_Sorvane.mp4");
    EXPECT_EQ(lines[5], "렌더 0 / 12 프레임 (0%)");
    EXPECT_EQ(lines[6], "저장: " + j.out_dir + "/scene_검수표시.mp4");
}

}  // namespace

// The costly part is the job itself, so one test checks all of its results.
TEST(WholeEngine, AllowedFaceKeptStrangerAndTextBlurredEachMarkedInItsColour) {
    fixtures::TempDir d;
    // The decoded frames are held in memory, so the checks below share one job and none of them
    // renders again.
    const auto j = run_job(d);
    decision_blurs_the_stranger_and_the_text_and_keeps_the_allowed_face(*j);
    final_copy_blurs_only_the_masked_regions(*j);
    every_frame_is_graded_towards_the_target(*j);
    review_copy_outlines_each_region_in_its_colour(*j);
    log_in_order(*j);
}
