/*
 * Checks the region blur by comparing it with a slow, plain version of the same computation
 * written out here. A region goes through blur_plan for its window, ellipse and sigmas, blur_mask
 * turns that plan into blending weights, and _blur applies both to the frame in place. Frames are
 * seeded noise, so nearly any misplaced pixel shows up and a failure repeats. Comparisons are
 * exact to the bit, apart from the plan's sigmas and the mask's value on its rim.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"

using engine::Region;

namespace {

// Takes width before height, while cv::Mat takes rows first. The upper bound of the fill is
// exclusive, so bytes run from 0 to 255.
cv::Mat noise(int W, int H, uint64_t seed = 7) {
    cv::Mat fr(H, W, CV_8UC3);
    cv::RNG(seed).fill(fr, cv::RNG::UNIFORM, 0, 256);
    return fr;
}

// A cv::Mat passed by value still shares its pixels, so the caller's frame is blurred too. Callers
// that need the original afterwards pass a clone.
cv::Mat blurred(cv::Mat fr, const std::vector<Region>& items) {
    engine::_blur(fr, items, fr.cols, fr.rows);
    return fr;
}

// The window's blending mask written out: the filled ellipse, softened by
// one GaussianBlur of the whole window.
cv::Mat whole_window_mask(const engine::BlurPlan& p) {
    cv::Mat m = cv::Mat::zeros(p.window().size(), CV_32F);
    cv::ellipse(m, p.centre, p.axes, 0, 0, 360, cv::Scalar(1), cv::FILLED, cv::LINE_8, 0);
    // With an empty kernel size OpenCV derives the kernel from the sigma, so the sigma alone fixes
    // how wide the soft edge is.
    cv::GaussianBlur(m, m, cv::Size(), p.mask_sigma, p.mask_sigma);
    return m;
}

// Region blur written out: every window copied and blurred whole as an image
// of its own, then blended through its whole mask, truncated.
cv::Mat whole_window_blur(cv::Mat fr, const std::vector<Region>& items) {
    for (const auto& item : items) {
        const engine::BlurPlan p = engine::blur_plan(item, fr.cols, fr.rows);
        if (p.skipped()) continue;
        // A view into the frame, not a copy: writing to it changes the frame, and a later item
        // reads what an earlier one left behind.
        cv::Mat roi = fr(p.window()), bl;
        // The clone matters. On a view, OpenCV would take border pixels from the surrounding
        // frame; on a separate image it mirrors the window's own pixels instead.
        cv::GaussianBlur(roi.clone(), bl, cv::Size(), p.sigma, p.sigma);
        const cv::Mat m = whole_window_mask(p);
        for (int r = 0; r < roi.rows; ++r)
            for (int c = 0; c < roi.cols; ++c) {
                const float a = m.at<float>(r, c);
                for (int ch = 0; ch < 3; ++ch) {
                    uchar& v = roi.at<cv::Vec3b>(r, c)[ch];
                    // The cast drops the fraction instead of rounding: old 100 and blurred 101 at
                    // weight 0.5 give 100.5, stored as 100. The old value is read before it is
                    // overwritten, so no second buffer is needed.
                    v = static_cast<uchar>(static_cast<int>(bl.at<cv::Vec3b>(r, c)[ch] * a + v * (1.0f - a)));
                }
            }
    }
    return fr;
}

// Pixels of a and b that differ, outside the rectangle r.
int changed_outside(const cv::Mat& a, const cv::Mat& b, cv::Rect r) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    // Clearing the rectangle leaves only differences outside it to be counted. It must lie within
    // the image.
    diff(r).setTo(0);
    return cv::countNonZero(diff);
}

}  // namespace

TEST(BlurPlan, GeometryOfTheWorkedExamples) {
    struct Case {
        Region item;
        // Window corners in frame pixels, clipped to the frame. The right and bottom edges are
        // exclusive, so 9 to 13 is four pixels wide.
        int x0, y0, x1, y1;
        double sigma;
        // Measured from the window's corner, not the frame's. For the first face 196 + 144 = 340,
        // the middle of a box from 300 to 380, while 201 + 144 = 345 lies 5 above the box's middle
        // at 350. Clipping keeps the point on the region: 1870 + 45 = 1915 is the middle of 1900
        // to 1930, though the window stops at 1920.
        cv::Point centre;
        // Half-lengths, as cv::ellipse expects them.
        cv::Size axes;
        double mask_sigma;
    };
    const Case cases[] = {
        {{"f", {300, 300, 80, 100}}, 196, 201, 484, 489, 14, {144, 144}, {51, 76}, 9.6},
        {{"t", {100, 50, 40, 20}}, 69, 9, 171, 111, 4.8, {51, 51}, {27, 17}, 2.4},
        {{"t", {0, 0, 4, 4}}, 0, 0, 16, 16, 3.2, {2, 2}, {7, 7}, 2},
        {{"t", {1900, 1060, 30, 30}}, 1870, 1030, 1920, 1080, 7.2, {45, 45}, {21, 24}, 3.6},
        {{"f", {10, 10, 2, 2}}, 9, 8, 13, 12, 3, {2, 2}, {1, 1}, 2},
        {{"logo", {100, 50, 40, 20}}, 69, 9, 171, 111, 4.8, {51, 51}, {27, 17}, 2.4},  // any kind but "f" is text
    };
    for (const auto& c : cases) {
        const auto& b = c.item.box;
        SCOPED_TRACE(c.item.kind + " (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " +
                     std::to_string(b[2]) + ", " + std::to_string(b[3]) + ")");
        const engine::BlurPlan p = engine::blur_plan(c.item, 1920, 1080);
        EXPECT_EQ(p.x0, c.x0);
        EXPECT_EQ(p.y0, c.y0);
        EXPECT_EQ(p.x1, c.x1);
        EXPECT_EQ(p.y1, c.y1);
        EXPECT_FLOAT_EQ(p.sigma, c.sigma);
        EXPECT_EQ(p.centre, c.centre);
        EXPECT_EQ(p.axes, c.axes);
        EXPECT_FLOAT_EQ(p.mask_sigma, c.mask_sigma);
        EXPECT_FALSE(p.skipped()) << "a window of 4 pixels or more is processed";
    }
}

TEST(Blur, TinyOrOutsideWindowsAreSkipped) {
    const cv::Mat fr = noise(200, 120);
    const Region cases[] = {
        {"f", {10, 10, 1, 1}},         // pad 1: a 2 x 2 window
        {"t", {500, 50, 30, 30}},      // wholly right of the frame
        {"t", {-300, -300, 30, 30}},   // wholly above and left of it
        {"f", {215.5f, 50, 20, 20}},   // right of the frame, its window 3 columns inside
    };
    for (const auto& item : cases) {
        // Checks the plan and the blur separately, so a plan marked as skipped that still changes
        // pixels is caught.
        EXPECT_TRUE(engine::blur_plan(item, fr.cols, fr.rows).skipped()) << item.box[0];
        // NORM_INF is the largest difference in any channel, so 0 means that the frames are
        // identical.
        EXPECT_EQ(cv::norm(blurred(fr.clone(), {item}), fr, cv::NORM_INF), 0) << item.box[0];
    }
    EXPECT_EQ(cv::norm(blurred(fr.clone(), {}), fr, cv::NORM_INF), 0) << "no items, no change";
}

TEST(Blur, SmallestProcessedWindowChangesOnlyItself) {
    const cv::Mat fr = noise(200, 120);
    const Region item{"f", {10, 10, 2, 2}};
    const cv::Mat out = blurred(fr.clone(), {item});
    const cv::Rect w = engine::blur_plan(item, fr.cols, fr.rows).window();
    EXPECT_EQ(w.size(), cv::Size(4, 4));
    // Without this, a blur that wrongly skipped the window would still pass the check below.
    EXPECT_GT(cv::norm(out(w), fr(w), cv::NORM_INF), 0);
    EXPECT_EQ(changed_outside(out, fr, w), 0);
}

TEST(Blur, MaskZeroKeepsPixelsMaskOneGivesTheBlurredWindow) {
    const cv::Mat fr = noise(1920, 1080);
    const Region face{"f", {300, 300, 80, 100}};
    const engine::BlurPlan p = engine::blur_plan(face, fr.cols, fr.rows);
    const cv::Rect w = p.window();
    const cv::Mat out = blurred(fr.clone(), {face});
    EXPECT_EQ(changed_outside(out, fr, w), 0) << "only the window changes";

    cv::Mat bl;
    // Rebuilds the expected pixels from the untouched frame, with the window cloned so that its
    // surroundings stay out of the blur.
    cv::GaussianBlur(fr(w).clone(), bl, cv::Size(), p.sigma, p.sigma);
    const cv::Mat m = engine::blur_mask(p);
    const cv::Mat roi = fr(w), res = out(w);
    // Totals instead of a check for each value: the 288 x 288 window has 248832 channel values,
    // and one fault could print thousands of failures.
    int zeros = 0, ones = 0, kept = 0, taken = 0, off_formula = 0;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            const float v = m.at<float>(r, c);
            for (int ch = 0; ch < 3; ++ch) {
                const float want = bl.at<cv::Vec3b>(r, c)[ch] * v + roi.at<cv::Vec3b>(r, c)[ch] * (1.0f - v);
                // Both sides are whole numbers: the wanted value is truncated by the cast just as
                // the stored byte is.
                off_formula += res.at<cv::Vec3b>(r, c)[ch] != static_cast<int>(want);
            }
            // Exact comparison with 0 and 1 is intended, since only at those weights must a pixel
            // equal one source without any blending.
            if (v == 0) zeros++, kept += res.at<cv::Vec3b>(r, c) == roi.at<cv::Vec3b>(r, c);
            if (v == 1) ones++, taken += res.at<cv::Vec3b>(r, c) == bl.at<cv::Vec3b>(r, c);
        }
    // The softened ellipse: 1 at its centre, about half on its rim, 0 in the window's corners.
    EXPECT_EQ(m.at<float>(p.centre), 1.0f);
    // The end of the horizontal half-axis, 51 pixels right of the centre. Softening a sharp step
    // from 1 to 0 leaves about half at the edge; the curve of the ellipse and the pixel grid shift
    // it a little, hence the wide limits.
    const float rim = m.at<float>(p.centre + cv::Point(p.axes.width, 0));
    EXPECT_GT(rim, 0.3f);
    EXPECT_LT(rim, 0.7f);
    EXPECT_EQ(m.at<float>(0, 0), 0.0f);
    EXPECT_EQ(m.at<float>(m.rows - 1, m.cols - 1), 0.0f);
    // At least a 20 x 20 patch for each of the four corners, 1600 pixels in total. This and the
    // next check keep the two equalities below from passing on empty counts.
    EXPECT_GT(zeros, 4 * 20 * 20);
    EXPECT_GT(ones, 20);
    EXPECT_EQ(kept, zeros) << "where the mask is exactly 0 the pixels stay exactly as they were";
    EXPECT_EQ(taken, ones) << "where it is exactly 1 they become exactly the blurred pixels";
    EXPECT_EQ(off_formula, 0) << "elsewhere the single-precision blend, truncated";
    EXPECT_GT(cv::norm(res(cv::Rect(p.centre, cv::Size(1, 1))), roi(cv::Rect(p.centre, cv::Size(1, 1)))), 0)
        << "the noise is smoothed away at the centre";
}

TEST(Blur, WindowIsBlurredOnItsOwn) {
    // The same window content with black or white around it: the frame
    // pixels outside the window must not reach into its blur. The text box
    // at the corner has its soft mask reach the window's far edges.
    const Region items[] = {{"t", {0, 0, 4, 4}}, {"t", {100, 50, 40, 20}}, {"f", {60, 40, 30, 30}}};
    for (const auto& item : items) {
        // Planned for 320 x 200, the size of the frames below, so this is the same window the blur
        // will use.
        const cv::Rect w = engine::blur_plan(item, 320, 200).window();
        const cv::Mat inside = noise(320, 200);
        cv::Mat dark(200, 320, CV_8UC3, cv::Scalar::all(0)), bright(200, 320, CV_8UC3, cv::Scalar::all(255));
        // Both frames now agree inside the window and differ as much as possible outside it, so
        // any leak across the edge would show.
        inside(w).copyTo(dark(w));
        inside(w).copyTo(bright(w));
        const cv::Mat a = blurred(dark, {item}), b = blurred(bright, {item});
        EXPECT_EQ(cv::norm(a(w), b(w), cv::NORM_INF), 0) << item.kind << " at " << item.box[0];
    }
}

TEST(Blur, OverlappingItemsBlurInListOrderOnTheChangedFrame) {
    const cv::Mat fr = noise(400, 300);
    // The boxes share x from 150 to 160 and y from 120 to 150, so the second blur works on pixels
    // that the first has already changed.
    const Region face{"f", {100, 80, 60, 70}}, text{"t", {150, 120, 80, 30}};
    const cv::Mat both = blurred(fr.clone(), {face, text});
    EXPECT_EQ(cv::norm(both, blurred(blurred(fr.clone(), {face}), {text}), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(both, blurred(blurred(fr.clone(), {text}), {face}), cv::NORM_INF), 0)
        << "the overlap is blurred again, so the order matters";
}

TEST(Blur, EqualsTheWholeWindowBlurBitForBit) {
    // Every pixel and every mask value must be the whole-window computation's,
    // wherever the window lies and however small or large it is against its
    // kernel, including windows the mask leaves wholly unchanged.
    struct Case {
        const char* what;
        cv::Size frame;
        std::vector<Region> items;
    };
    std::vector<Case> cases = {
        {"a close-up face and a line of text", {1920, 1080}, {{"f", {800, 300, 200, 250}}, {"t", {1400, 900, 300, 60}}}},
        {"a long text line clipped at the left and bottom", {1920, 1080}, {{"t", {200, 900, 600, 80}}}},
        {"the worked face example", {1920, 1080}, {{"f", {300, 300, 80, 100}}}},
        {"text clipped at the right and bottom", {1920, 1080}, {{"t", {1900, 1060, 30, 30}}}},
        {"a 16 x 16 window at the corner", {320, 200}, {{"t", {0, 0, 4, 4}}}},
        {"a 4 x 4 window, far smaller than its kernel", {320, 200}, {{"f", {10, 10, 2, 2}}}},
        {"a face half outside the top-left", {640, 360}, {{"f", {-50, -40, 120, 150}}}},
        {"a face past the bottom-right", {640, 360}, {{"f", {600, 320, 100, 100}}}},
        {"a window of the whole frame, shorter than its kernel", {320, 180}, {{"f", {0, 0, 320, 180}}}},
        {"an ellipse wholly left of its window", {640, 360}, {{"f", {-10, 100, 4, 200}}}},
        {"a text line three pixels high", {640, 360}, {{"t", {100, 100, 500, 3}}}},
        {"overlapping items, the second on the first's pixels", {400, 300},
         {{"f", {100, 80, 60, 70}}, {"t", {150, 120, 80, 30}}, {"f", {120, 100, 50, 50}}}},
    };
    // A fixed seed gives the same 40 boxes in each run. The draws inside the braces are evaluated
    // left to right, so reordering them would change the boxes.
    cv::RNG rng(2024);
    for (int i = 0; i < 40; ++i) {
        const float w = rng.uniform(1.0f, 300.0f), h = rng.uniform(1.0f, 300.0f);
        // Odd turns are faces and even ones text. The ranges reach past the 640 x 360 frame on
        // every side, so clipped windows can occur, and so can ones to be skipped.
        cases.push_back({"a random box", {640, 360},
                         {{i % 2 ? "f" : "t", {rng.uniform(-150.0f, 700.0f), rng.uniform(-150.0f, 400.0f), w, h}}}});
    }
    for (const auto& c : cases) {
        const auto& b = c.items.front().box;
        SCOPED_TRACE(std::string(c.what) + ", first box (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) +
                     ", " + std::to_string(b[2]) + ", " + std::to_string(b[3]) + ")");
        // The seed comes from the frame area and the number of items, so a case gets the same
        // noise each time and its content does not depend on its place in the list.
        const cv::Mat fr = noise(c.frame.width, c.frame.height, c.frame.area() + c.items.size());
        for (const auto& item : c.items) {
            const engine::BlurPlan p = engine::blur_plan(item, fr.cols, fr.rows);
            if (!p.skipped()) {
                // Compared before the pixels are, so that a wrong mask can be told apart from a
                // wrong blur or blend. Skipped plans have no window worth masking.
                EXPECT_EQ(cv::norm(engine::blur_mask(p), whole_window_mask(p), cv::NORM_INF), 0);
            }
        }
        // Each side works on its own clone, because both change the frame they are given.
        EXPECT_EQ(cv::norm(blurred(fr.clone(), c.items), whole_window_blur(fr.clone(), c.items), cv::NORM_INF), 0);
    }
}
