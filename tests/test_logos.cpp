/*
 * Runs the logo pipeline on real pictures: logo_refs turns logo files into keypoints and
 * descriptors, and _find_logos matches these against a grey frame and returns boxes in source
 * pixels. References must therefore be built first, with the same Models object that later does
 * the search. Expected places come from one box measured by eye, so comparisons with it carry a
 * tolerance of several pixels. Pictures made for a test go into a temporary folder, and log lines
 * are captured to check the warnings.
 */
#include <gtest/gtest.h>

#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "tests/support/fixtures.hpp"

namespace {

const std::string BOX = fixtures::testdata("box.png");  // the printed box, as a logo picture
// Where the box lies in box_in_scene.png, by eye: rotated, smaller, partly covered.
const engine::Box BOX_IN_SCENE{90, 161, 195, 137};

cv::Mat scene() { return cv::imread(fixtures::testdata("box_in_scene.png"), cv::IMREAD_GRAYSCALE); }

// The tolerance applies to x, y, width and height separately. EXPECT rather than ASSERT lets one
// run report each value that is off.
void expect_near(const engine::Box& got, const engine::Box& want, float tol, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " value " << i;
}

// Smooth noise: plenty of keypoints at any size.
cv::Mat noise(cv::Size size) {
    cv::Mat n(size, CV_8U);
    cv::randu(n, 0, 256);
    // With a kernel size of {0, 0} OpenCV derives the kernel from the sigma, here 1.5.
    cv::GaussianBlur(n, n, {0, 0}, 1.5);
    return n;
}

// Elongated Gaussian spots on a 600 x 600 picture (no rescaling by logo_refs):
// `spots` at 3 x 6 pixels, the last `odd` of them at 3 x 8.
cv::Mat spots(int count, int odd) {
    cv::Mat acc(600, 600, CV_32F, cv::Scalar(0));
    for (int i = 0; i < count; ++i) {
        cv::Mat one(600, 600, CV_32F, cv::Scalar(0));
        // Spots sit four to a row, 150 pixels apart and 75 from the border: i = 5 lands at row
        // 225, column 225. The grid holds 16; i = 16 would index row 675, outside the picture.
        one.at<float>(75 + 150 * (i / 4), 75 + 150 * (i % 4)) = 1;
        // The two sigmas are horizontal, then vertical, so the spots are stretched downwards.
        cv::GaussianBlur(one, one, {0, 0}, 3, i >= count - odd ? 8 : 6);
        double peak;
        cv::minMaxLoc(one, nullptr, &peak);
        // A wider blur spreads the single 1 into a lower peak. Dividing by the peak gives both
        // spot shapes the same height, so they differ in length and not in contrast.
        acc += one / peak;
    }
    cv::Mat u;
    // Maps 0..1 to 30..230, which stays clear of clipping at 0 and 255.
    acc.convertTo(u, CV_8U, 200, 30);
    return u;
}

}  // namespace

// Covers shrinking, enlarging, both orientations and rounding: 1000 x 333 scales by 0.6 to a
// height of 199.8, which must become 200 and not 199.
TEST(LogoRefs, PictureScaledToLongerSide600) {
    const struct {
        cv::Size in, wh;
    } cases[] = {
        {{1500, 1000}, {600, 400}}, {{100, 40}, {600, 240}}, {{1000, 333}, {600, 200}}, {{333, 1000}, {200, 600}}};
    engine::Models m(640, 360);
    fixtures::TempDir tmp;
    for (const auto& c : cases) {
        // The width alone names the file, so the widths in the table have to stay distinct.
        const std::string p = tmp / ("logo_" + std::to_string(c.in.width) + ".png");
        cv::imwrite(p, noise(c.in));
        fixtures::LogLines log;
        const auto refs = engine::logo_refs(m, {p}, log.fn());
        ASSERT_EQ(refs.size(), 1u) << c.in;
        const auto& r = refs[0];
        EXPECT_EQ(r.wh, c.wh) << c.in;
        EXPECT_EQ(r.name, "logo_" + std::to_string(c.in.width) + ".png");
        EXPECT_TRUE(log.lines.empty());
        ASSERT_GE(r.kp.rows, 12);
        EXPECT_EQ(r.kp.cols, 2);
        EXPECT_EQ(r.kp.type(), CV_32F);
        // cv::Size is width first: 128 descriptor values across, one row per keypoint, in step
        // with the rows of kp.
        EXPECT_EQ(r.des.size(), cv::Size(128, r.kp.rows));
        EXPECT_EQ(r.des.type(), CV_32F);
        double x0, x1, y0, y1;
        cv::minMaxLoc(r.kp.col(0), &x0, &x1);
        cv::minMaxLoc(r.kp.col(1), &y0, &y1);
        // Keypoints must be in the coordinates of the scaled picture. For the 1500 x 1000 input,
        // positions left in original pixels could run past 600.
        EXPECT_TRUE(x0 >= 0 && x1 < c.wh.width && y0 >= 0 && y1 < c.wh.height) << c.in;
    }
}

TEST(LogoRefs, NoPicturesNoReferencesNoLog) {
    engine::Models m(640, 360);
    fixtures::LogLines log;
    EXPECT_TRUE(engine::logo_refs(m, {}, log.fn()).empty());
    EXPECT_TRUE(log.lines.empty());
}

// Fixes the limit from both sides: 11 keypoints are refused with a warning, 12 are accepted.
TEST(LogoRefs, PicturesWithTooFewKeypointsAreWarnedAndSkipped) {
    engine::Models m(640, 360);
    fixtures::TempDir tmp;
    cv::imwrite(tmp / "flat.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(40, 160, 220)));
    const struct {
        std::string name;
        cv::Mat picture;
        size_t keypoints;
    } spotted[] = {{"eleven.png", spots(6, 1), 11}, {"twelve.png", spots(6, 0), 12}};
    for (const auto& s : spotted) {
        std::vector<cv::KeyPoint> kps;
        // Counts with the detector the references will use, so a change in detection shows up here
        // as an unsuitable picture and not as a wrong limit in logo_refs. Six even spots give 12;
        // lengthening the last one costs one keypoint.
        m.sift->detect(s.picture, kps);
        ASSERT_EQ(kps.size(), s.keypoints) << s.name << ": the picture no longer has the keypoints it is made for";
        cv::imwrite(tmp / s.name, s.picture);
    }

    fixtures::LogLines log;
    // Good and poor pictures alternate to show that a skipped one neither stops the build nor
    // disturbs the order of those kept.
    const auto refs =
        engine::logo_refs(m, {tmp / "flat.png", BOX, tmp / "eleven.png", tmp / "twelve.png"}, log.fn());
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].name, "box.png");
    EXPECT_EQ(refs[1].name, "twelve.png");
    EXPECT_EQ(refs[1].kp.rows, 12);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "⚠ 특징이 너무 적은 상표 그림: flat.png (더 크고 선명한 그림을 넣어 주세요)",
                             "⚠ 특징이 너무 적은 상표 그림: eleven.png (더 크고 선명한 그림을 넣어 주세요)",
                         }));
}

// Unlike a picture with few keypoints, one that cannot be read throws, even though a valid logo
// precedes it. The message names the broken file, the first bad path in the list, and nothing is
// logged.
TEST(LogoRefs, UndecodablePictureEndsTheBuild) {
    engine::Models m(640, 360);
    fixtures::TempDir tmp;
    fixtures::write_file(tmp / "broken.png", "not a picture");
    fixtures::LogLines log;
    try {
        engine::logo_refs(m, {BOX, tmp / "broken.png", tmp / "absent.png"}, log.fn());
        FAIL() << "undecodable picture accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "그림을 열지 못했습니다: " + tmp / "broken.png");
    }
    EXPECT_THROW(engine::logo_refs(m, {tmp / "absent.png"}, log.fn()), std::exception);
    EXPECT_TRUE(log.lines.empty());
}

TEST(FindLogos, BoxAroundTheLogoInSourcePixels) {
    engine::Models m(640, 360);
    const auto refs = engine::logo_refs(m, {BOX});
    ASSERT_EQ(refs.size(), 1u);
    const cv::Mat full = scene();
    cv::Mat half;
    cv::resize(full, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    // Cutting 150 columns moves the expected x from 90 to -60 while the width stays 195: the box
    // is expected to reach outside the frame, not to be clipped at 0.
    const cv::Mat cut_left = full.colRange(150, full.cols).clone();
    const cv::Mat fruits = cv::imread(fixtures::testdata("fruits.jpg"), cv::IMREAD_GRAYSCALE);
    const cv::Mat flat(384, 512, CV_8U, cv::Scalar(128));
    const engine::Box& b = BOX_IN_SCENE;

    const struct {
        std::string what;
        cv::Mat gray;
        double scale;
        std::optional<engine::Box> want;
    } cases[] = {
        {"scene", full, 1.0, b},
        {"half-size scene", half, 0.5, b},
        {"logo cut by the left edge", cut_left, 1.0, engine::Box{b[0] - 150, b[1], b[2], b[3]}},
        {"no logo", fruits, 1.0, std::nullopt},
        {"no keypoints", flat, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        // c.scale is frame size over source size. The half-size scene passes 0.5 and must still
        // yield the full-size box.
        const auto found = engine::_find_logos(m, c.gray, refs, c.scale);
        ASSERT_EQ(found.size(), c.want ? 1u : 0u) << c.what;
        if (c.want) expect_near(found[0], *c.want, 8, c.what);
    }
}

// The shorter side decides: when it is reduced to 7.9, the longer one is still above 8, yet the
// box goes.
TEST(FindLogos, BoxesOfEightPixelsOrLessAreDropped) {
    engine::Models m(640, 360);
    const auto refs = engine::logo_refs(m, {BOX});
    const cv::Mat full = scene();
    const auto at_1 = engine::_find_logos(m, full, refs, 1.0);
    ASSERT_EQ(at_1.size(), 1u);
    const float shorter = std::min(at_1[0][2], at_1[0][3]);
    // A large `scale` shrinks the box in source pixels below the limit.
    const struct {
        float side;
        size_t boxes;
    } cases[] = {{8.5f, 1}, {7.9f, 0}};
    for (const auto& c : cases) {
        // The frame is unchanged, so matching is too; only the conversion differs. Dividing a side
        // s by the scale s / 8.5 gives back 8.5.
        const auto found = engine::_find_logos(m, full, refs, shorter / c.side);
        ASSERT_EQ(found.size(), c.boxes) << c.side;
        if (c.boxes) {
            EXPECT_NEAR(std::min(found[0][2], found[0][3]), c.side, 1e-3);
        }
    }
}

TEST(FindLogos, OneBoxPerMatchingReferenceInReferenceOrder) {
    engine::Models m(640, 360);
    fixtures::TempDir tmp;
    const cv::Mat box = cv::imread(BOX);
    cv::imwrite(tmp / "top_half.png", box.rowRange(0, box.rows / 2));
    const auto refs = engine::logo_refs(m, {BOX, tmp / "top_half.png"});
    ASSERT_EQ(refs.size(), 2u);
    const cv::Mat gray = scene();

    const auto found = engine::_find_logos(m, gray, refs, 1.0);
    ASSERT_EQ(found.size(), 2u);
    expect_near(found[0], BOX_IN_SCENE, 8, "whole box");
    // The top half covers the upper part of the same place: the boxes overlap.
    EXPECT_NEAR(found[1][0], BOX_IN_SCENE[0], 20);
    EXPECT_NEAR(found[1][1], BOX_IN_SCENE[1], 8);
    // A half-height logo must give a clearly lower box, which shows that each box takes its size
    // from its own reference. Overlapping boxes are both returned, not merged.
    EXPECT_LT(found[1][3], 0.7f * found[0][3]);

    // Exact equality: a reference's box must not depend on which reference was searched before it.
    const auto swapped = engine::_find_logos(m, gray, {refs[1], refs[0]}, 1.0);
    EXPECT_EQ(swapped, (std::vector<engine::Box>{found[1], found[0]}));
}

TEST(FindLogos, NoReferencesReturnBeforeAnyFeatureIsComputed) {
    engine::Models m(640, 360);
    m.sift.reset();  // any feature extraction would now crash
    EXPECT_TRUE(engine::_find_logos(m, scene(), {}, 1.0).empty());
}
