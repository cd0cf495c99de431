#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "tests/support/fixtures.hpp"

namespace {

cv::Vec3b lab_of(cv::Vec3b bgr) {
    cv::Mat px(1, 1, CV_8UC3, bgr), lab;
    cv::cvtColor(px, lab, cv::COLOR_BGR2Lab);
    return lab.at<cv::Vec3b>(0);
}

// The per-value grading arithmetic, written out as a reference.
uint8_t graded(uint8_t v, float gain, float offset) {
    float x = static_cast<float>(v) * gain + offset;
    x = std::min(std::max(x, 0.0f), 255.0f);
    return static_cast<uint8_t>(std::trunc(x));
}

// The grading of a whole frame written out: one conversion to Lab, the
// per-value arithmetic, one conversion back.
cv::Mat graded_frame(const cv::Mat& fr, const engine::Ab& ab) {
    cv::Mat lab, out;
    cv::cvtColor(fr, lab, cv::COLOR_BGR2Lab);
    lab.forEach<cv::Vec3b>([&](cv::Vec3b& px, const int*) {
        for (int c = 0; c < 3; ++c) px[c] = graded(px[c], ab.gain[c], ab.offset[c]);
    });
    cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
    return out;
}

}  // namespace

TEST(LabStats, PopulationDeviationPlusGuardInLabOrder) {
    // Black and white: L is 0 and 255, a and b stay at 128. The population
    // deviation of two values is half their distance (a sample deviation
    // would be 1/sqrt(2) of it).
    cv::Mat bw(1, 2, CV_8UC3);
    bw.at<cv::Vec3b>(0) = {0, 0, 0};
    bw.at<cv::Vec3b>(1) = {255, 255, 255};
    const cv::Mat before = bw.clone();
    const auto st = engine::_lab_stats(bw);
    EXPECT_EQ(st.mean, (std::array<float, 3>{127.5f, 128, 128}));
    EXPECT_EQ(st.std, (std::array<float, 3>{127.5f + 0.001f, 0.001f, 0.001f}));
    EXPECT_EQ(cv::norm(bw, before, cv::NORM_INF), 0) << "the image is not changed";

    // A uniform blue picture: its Lab value in L, a, b order, deviation 0.001.
    const cv::Vec3b blue{255, 0, 0};
    const cv::Vec3b lab = lab_of(blue);
    ASSERT_GT(lab[2], 0) << "sanity: blue is not (L, a, b) = (255, 0, 0)";
    const auto u = engine::_lab_stats(cv::Mat(135, 240, CV_8UC3, blue));
    EXPECT_EQ(u.mean, (std::array<float, 3>{float(lab[0]), float(lab[1]), float(lab[2])}));
    EXPECT_EQ(u.std, (std::array<float, 3>{0.001f, 0.001f, 0.001f}));
}

TEST(ColorTarget, AveragesTheStillsNotTheirPooledPixels) {
    // Two uniform stills of different colours: each has deviation 0.001, so
    // the target's deviation is 0.001, while the pooled pixels would spread.
    fixtures::TempDir dir;
    const cv::Vec3b c1{30, 60, 200}, c2{220, 180, 40};
    const std::string p1 = dir / "참고 사진 1.png", p2 = dir / "ref: 'two'.png";
    cv::imwrite(p1, cv::Mat(300, 500, CV_8UC3, c1));
    cv::imwrite(p2, cv::Mat(720, 1280, CV_8UC3, c2));
    const cv::Vec3b l1 = lab_of(c1), l2 = lab_of(c2);

    const engine::Target t = engine::color_target({p1, p2});
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(t.mean[c], (float(l1[c]) + float(l2[c])) / 2) << "channel " << c;
        EXPECT_EQ(t.std[c], 0.001f) << "channel " << c;
    }
}

TEST(ColorTarget, PortraitStillIsSqueezedNotCroppedOrPadded) {
    // 1080 x 1920, top quarter white: squeezed to 480 x 270 it stays a quarter
    // white (L mean ~ 63.75, deviation ~ 110.4). A centre crop would be all
    // black, padding to 16:9 would leave about 8% white.
    fixtures::TempDir dir;
    cv::Mat still(1920, 1080, CV_8UC3, cv::Scalar::all(0));
    still.rowRange(0, 480).setTo(cv::Scalar::all(255));
    cv::imwrite(dir / "portrait.png", still);
    const engine::Target t = engine::color_target({dir / "portrait.png"});
    EXPECT_NEAR(t.mean[0], 0.25 * 255, 1.0);
    EXPECT_NEAR(t.std[0], 255 * std::sqrt(0.25 * 0.75), 2.0);
}

TEST(ColorTarget, RealStillsMeasuredAt480x270) {
    // A portrait and a landscape photograph, each reduced bilinearly to
    // exactly 480 x 270 and weighed alike.
    const std::vector<std::string> stills = {fixtures::testdata("grace_hopper.jpg"), fixtures::testdata("messi5.jpg")};
    std::array<float, 3> mean{}, sd{};
    for (const auto& p : stills) {
        cv::Mat small;
        cv::resize(cv::imread(p), small, {480, 270});
        const auto st = engine::_lab_stats(small);
        for (int c = 0; c < 3; ++c) mean[c] += st.mean[c] / 2, sd[c] += st.std[c] / 2;
    }
    const engine::Target t = engine::color_target(stills);
    for (int c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(t.mean[c], mean[c]) << "channel " << c;
        EXPECT_FLOAT_EQ(t.std[c], sd[c]) << "channel " << c;
    }
}

TEST(ColorTarget, UnreadableStillEndsWithItsError) {
    fixtures::TempDir dir;
    fixtures::write_file(dir / "broken.jpg", "not a picture");
    const std::string good = fixtures::testdata("fruits.jpg");
    try {
        engine::color_target({good, dir / "broken.jpg"});
        FAIL() << "an undecodable still must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("그림을 열지 못했습니다: " + dir / "broken.jpg").c_str());
    }
    EXPECT_THROW(engine::color_target({good, dir / "missing.jpg"}), std::filesystem::filesystem_error);
}

TEST(ShotXform, GainsClippedOffsetsFromTheClippedGain) {
    const engine::Target target{{100, 128, 128}, {20, 10, 8}};
    // Shot 0: target deviation twice (L), half (a) and equal (b) to the shot's.
    // Shot 3: an unclipped gain of 1.25. Shots 1 and 2 have no samples.
    // Shot 12: gains exactly at the bounds stay.
    const auto meta = nlohmann::json::parse(R"({"info": {}, "cuts": [5, 9, 14, 20],
        "shot_stats": {"0": [[80, 120, 140], [10, 20, 8]],
                       "3": [[100, 128, 128], [16, 10, 8]],
                       "12": [[50, 100, 150], [12.5, 6.25, 8]]}})");
    struct Case {
        int shot;
        engine::Ab want;
    };
    const Case cases[] = {
        {0, {{1.6f, 0.6f, 1.0f}, {100 - 1.6f * 80, 128 - 0.6f * 120, 128 - 140}}},
        {3, {{1.25f, 1.0f, 1.0f}, {100 - 125, 0, 0}}},
        {12, {{1.6f, 1.6f, 1.0f}, {100 - 1.6f * 50, 128 - 1.6f * 100, 128 - 150}}},
    };
    const engine::Xf xf = engine::_shot_xform(meta, target);
    ASSERT_EQ(xf.size(), std::size(cases)) << "only shots with statistics";
    for (const auto& c : cases) {
        ASSERT_TRUE(xf.count(c.shot)) << "shot " << c.shot;
        const engine::Ab& ab = xf.at(c.shot);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_FLOAT_EQ(ab.gain[ch], c.want.gain[ch]) << "shot " << c.shot << " channel " << ch;
            EXPECT_FLOAT_EQ(ab.offset[ch], c.want.offset[ch]) << "shot " << c.shot << " channel " << ch;
        }
    }
    EXPECT_TRUE(engine::_shot_xform(meta, std::nullopt).empty()) << "no target, nothing graded";
}

TEST(Grade, TablesEqualThePerValueFormulaOnEveryValue) {
    const engine::Ab abs[] = {
        {{1, 1, 1}, {0, 0, 0}},
        {{1.6f, 0.6f, 1.0f}, {-28, 56, -12}},
        {{0.6f, 1.6f, 1.25f}, {100.9f, -3.2f, 0.7f}},
        {{1.37f, 0.83f, 1.52f}, {-41.3f, 17.77f, -60.05f}},
        {{1.0f, 1.0f, 1.0f}, {0.9f, 0.7f, -3.2f}},
    };
    for (const auto& ab : abs) {
        const auto t = engine::grade_tables(ab);
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ(t[c][v], graded(v, ab.gain[c], ab.offset[c]))
                    << "gain " << ab.gain[c] << " offset " << ab.offset[c] << " value " << v;
    }
    // Truncation, never rounding, and clipping at both ends.
    const auto t = engine::grade_tables({{1, 1, 1}, {0.9f, 0.7f, -3.2f}});
    EXPECT_EQ(t[0][100], 100) << "100.9";
    EXPECT_EQ(t[1][255], 255) << "255.7";
    EXPECT_EQ(t[1][254], 254) << "254.7";
    EXPECT_EQ(t[2][0], 0) << "-3.2";
    EXPECT_EQ(t[2][4], 0) << "0.8";
    EXPECT_EQ(t[2][5], 1) << "1.8";
}

TEST(Grade, RealPictureEqualsThePerPixelFormula) {
    const cv::Mat fr = cv::imread(fixtures::testdata("messi5.jpg"));
    ASSERT_FALSE(fr.empty());
    const cv::Mat before = fr.clone();
    const engine::Ab ab{{1.37f, 0.83f, 1.52f}, {-41.3f, 17.77f, -60.05f}};

    const cv::Mat want = graded_frame(fr, ab);
    const cv::Mat got = engine::_grade(fr, ab);
    ASSERT_EQ(got.size(), fr.size());
    ASSERT_EQ(got.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(got, fr, cv::NORM_INF), 0) << "the transform changes the picture";
    EXPECT_EQ(cv::norm(fr, before, cv::NORM_INF), 0) << "the input frame is not changed";
}

TEST(Grade, NoiseOfEverySizeEqualsTheWholeFrameFormula) {
    // The frame is graded in strips of rows; noise reaches every colour, and
    // the sizes give strips of every length, down to a single pixel.
    const engine::Ab ab{{1.6f, 0.6f, 1.25f}, {-28, 56, -12.7f}};
    const cv::Size sizes[] = {{1920, 1080}, {641, 359}, {7, 3}, {1, 1}, {3, 1000}};
    for (const cv::Size size : sizes) {
        cv::Mat fr(size, CV_8UC3);
        cv::RNG(size.area()).fill(fr, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat got = engine::_grade(fr, ab);
        ASSERT_EQ(got.size(), size);
        EXPECT_EQ(cv::norm(got, graded_frame(fr, ab), cv::NORM_INF), 0) << size;
    }
}
