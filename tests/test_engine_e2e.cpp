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
const cv::Rect grace_at{120, 140, 300, 352};      // allowed person
const cv::Rect astronaut_at{800, 150, 340, 340};  // not allowed
const cv::Point text_at{380, 640};
const std::string line = "SORVANE 2024";

cv::Mat scene() {
    cv::Mat fr = fixtures::ground({W, H});
    fixtures::paste(fr, fixtures::picture("grace_hopper.jpg"), grace_at);
    fixtures::paste(fr, fixtures::picture("astronaut.png"), astronaut_at);
    cv::putText(fr, line, text_at, cv::FONT_HERSHEY_SIMPLEX, 2.4, cv::Scalar::all(245), 5, cv::LINE_AA);
    return fr;
}

cv::Rect rect_of(const Box& b) {
    return cv::Rect(cv::Point(static_cast<int>(b[0]), static_cast<int>(b[1])),
                    cv::Point(static_cast<int>(b[0] + b[2]), static_cast<int>(b[1] + b[3]))) &
           cv::Rect(0, 0, W, H);
}

double overlap(const Box& b, const cv::Rect& r) {
    const cv::Rect br = rect_of(b);
    return static_cast<double>((br & r).area()) / std::max(1, br.area());
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where = {}) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d, where);
    return (m[0] + m[1] + m[2]) / 3;
}

double sharpness(const cv::Mat& img) {
    cv::Mat grey, lap;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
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
        const float ax = face ? 0.75f * b[2] : 0.65f * b[2] + 6, ay = face ? 0.9f * b[3] : 0.75f * b[3] + 6;
        const float soft = 3 * std::max(2.0f, 0.12f * std::min(b[2], b[3])) + 4;
        const cv::Point centre(static_cast<int>(b[0] + b[2] / 2), static_cast<int>(b[1] + (face ? 0.45f : 0.5f) * b[3]));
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
        std::nth_element(ch[c].begin(), ch[c].begin() + ch[c].size() / 2, ch[c].end());
        median[c] = static_cast<uchar>(ch[c][ch[c].size() / 2]);
    }
    return median;
}

}  // namespace

class WholeEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        d = std::make_unique<fixtures::TempDir>();
        src = *d / "scene.avi";
        const cv::Mat fr = scene();
        fixtures::write_video(src, N, 12, [&](int) { return fr; });
        const std::string work = *d / "mv_work";
        std::filesystem::create_directory(work);
        const auto log = log_lines.fn();

        target = engine::color_target({fixtures::testdata("fruits.jpg")});
        engine::analyze(src, work, {fixtures::testdata("grace_hopper.jpg")}, {}, std::nullopt, log);
        meta = engine::read_meta(work);
        std::tie(masks, keeps) = engine::decide(work, log);
        const std::string& full = engine::FORMATS[1].first;
        engine::render(src, *d / "scene_Sorvane.mp4", work, masks, keeps, target, std::nullopt, full, false, log);
        engine::render(src, *d / "scene_검수표시.mp4", work, masks, keeps, target, std::nullopt,
                       engine::FORMATS[0].first, true, log);
        fixtures::LogLines quiet;
        engine::render(src, *d / "plain.mp4", work, {}, {}, target, std::nullopt, full, false, quiet.fn());
        source = fixtures::decode_all(src);
        final_copy = fixtures::decode_all(*d / "scene_Sorvane.mp4");
        review = fixtures::decode_all(*d / "scene_검수표시.mp4");
        plain = fixtures::decode_all(*d / "plain.mp4");
    }
    static void TearDownTestSuite() { d.reset(); }

    static std::vector<engine::Region> of_kind(long long f, bool faces) {
        std::vector<engine::Region> r;
        for (const auto& m : masks.at(f))
            if ((m.kind == "f") == faces) r.push_back(m);
        return r;
    }

    static inline std::unique_ptr<fixtures::TempDir> d;
    static inline std::string src;
    static inline fixtures::LogLines log_lines;
    static inline engine::Target target;
    static inline nlohmann::ordered_json meta;
    static inline engine::Masks masks;
    static inline engine::Keeps keeps;
    static inline std::vector<cv::Mat> source, final_copy, review, plain;
};

TEST_F(WholeEngine, DecisionBlursTheStrangerAndTheTextAndKeepsTheAllowedFace) {
    int text_boxes = 0;
    for (const auto& [key, list] : meta["texts"].items()) text_boxes += static_cast<int>(list.size());
    const auto& lines = log_lines.lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        cv::format("판정: 블러 얼굴 추적 1 · 허용 인물 추적 1 · 블러 글자/상표 %d건", text_boxes)),
              lines.end());
    for (long long f = 0; f < N; ++f) {
        ASSERT_TRUE(masks.count(f)) << f;
        const auto faces = of_kind(f, true);
        ASSERT_EQ(faces.size(), 1u) << f;
        EXPECT_GT(overlap(faces[0].box, astronaut_at), 0.9) << f;
        const auto texts = of_kind(f, false);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const engine::Region& r) {
            return r.box[2] > 300 && std::abs(r.box[1] + r.box[3] / 2 - (text_at.y - 25)) < 30;
        })) << "the text line is blurred on frame " << f;
        ASSERT_TRUE(keeps.count(f)) << f;
        ASSERT_EQ(keeps.at(f).size(), 1u) << f;
        EXPECT_GT(overlap(keeps.at(f)[0], grace_at), 0.9) << f;
    }
}

TEST_F(WholeEngine, FinalCopyBlursOnlyTheMaskedRegions) {
    ASSERT_EQ(final_copy.size(), static_cast<size_t>(N));
    ASSERT_EQ(plain.size(), static_cast<size_t>(N));
    for (int f = 0; f < N; f += 5) {
        const cv::Mat &out = final_copy[f], &ref = plain[f];
        for (const auto& r : masks.at(f)) {
            const cv::Rect box = rect_of(r.box);
            EXPECT_GT(mean_abs_diff(out(box), ref(box)), 6.0) << r.kind << " frame " << f;
            EXPECT_LT(sharpness(out(box)), 0.25 * sharpness(ref(box))) << r.kind << " frame " << f;
        }
        const cv::Rect kept = rect_of(keeps.at(f)[0]);
        EXPECT_LT(mean_abs_diff(out(kept), ref(kept)), 1.5) << "allowed face, frame " << f;
        EXPECT_GT(sharpness(out(kept)), 0.9 * sharpness(ref(kept))) << "allowed face, frame " << f;
        cv::Mat rest;
        cv::bitwise_not(blur_reach(masks.at(f)), rest);
        EXPECT_LT(mean_abs_diff(out, ref, rest), 1.0) << "outside the regions, frame " << f;
    }
}

TEST_F(WholeEngine, EveryFrameIsGradedTowardsTheTarget) {
    const engine::Xf xf = engine::_shot_xform(meta, target);
    ASSERT_EQ(xf.size(), 1u);
    for (int f = 0; f < N; f += 5) {
        const cv::Mat graded = engine::_grade(source[f], xf.at(0));
        EXPECT_LT(mean_abs_diff(plain[f], graded), 3.0) << f;  // what the encoder loses
        EXPECT_GT(mean_abs_diff(plain[f], source[f]), 15.0) << "grading changes the picture, frame " << f;
    }
}

TEST_F(WholeEngine, ReviewCopyOutlinesEachRegionInItsColour) {
    ASSERT_EQ(review.size(), static_cast<size_t>(N));
    ASSERT_EQ(review[0].cols, 640);
    const double s = 640.0 / W;  // marks are drawn at source size, then scaled
    const auto is = [](cv::Vec3b v, cv::Vec3b want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(v[c] - want[c]) > 90) return false;
        return true;
    };
    const cv::Vec3b red(0, 0, 255), magenta(255, 0, 255), green(0, 255, 0);
    for (int f = 0; f < N; f += 5) {
        for (const auto& r : masks.at(f)) {
            const Box& b = r.box;
            const cv::Point grow(6, 6);
            const cv::Vec3b v = outline_colour(review[f], rect_of(b).tl() - grow, rect_of(b).br() + grow, s);
            EXPECT_TRUE(is(v, r.kind == "f" ? red : magenta)) << r.kind << " frame " << f << ": " << v;
        }
        const cv::Rect kept = rect_of(keeps.at(f)[0]);
        const cv::Vec3b v = outline_colour(review[f], kept.tl(), kept.br(), s);
        EXPECT_TRUE(is(v, green)) << "keep, frame " << f << ": " << v;
        // Not blurred: the stranger's face is as sharp as in the unmasked copy.
        cv::Mat small;
        cv::resize(plain[f], small, review[f].size(), 0, 0, cv::INTER_AREA);
        cv::Rect face = rect_of(of_kind(f, true)[0].box);
        face = cv::Rect(face.x / 2 + 8, face.y / 2 + 8, face.width / 2 - 16, face.height / 2 - 16);
        EXPECT_GT(sharpness(review[f](face)), 0.5 * sharpness(small(face))) << f;
    }
}

TEST_F(WholeEngine, LogInOrder) {
    // Count line, summary, decision, then each render pass's progress and file.
    const auto& lines = log_lines.lines;
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "허용 인물 견본 1개 · 허용 상표 0개");
    EXPECT_EQ(lines[1].rfind("분석 끝: 컷 1개 · 얼굴 검출 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("판정: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "렌더 0 / 12 프레임 (0%)");
    EXPECT_EQ(lines[4], "저장: " + *d / "scene_Sorvane.mp4");
    EXPECT_EQ(lines[5], "렌더 0 / 12 프레임 (0%)");
    EXPECT_EQ(lines[6], "저장: " + *d / "scene_검수표시.mp4");
}
