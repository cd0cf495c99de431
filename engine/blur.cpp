// Region blur: each face or text region is hidden by a blurred square window
// blended back through a soft-edged ellipse.
//
// Only the pixels under the non-zero part of the softened ellipse change, so
// the window's blur is computed for that part alone, in strips that run in
// parallel; every value is exactly what blurring the whole window would give.
#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"

namespace engine {
namespace {

// Rows or columns per strip of parallel work: a strip's own pixels
// outweigh the neighbours it reads.
constexpr double STRIP = 32;

// Farther than OpenCV's Gaussian kernels reach from their centre (3 sigma
// for 8-bit images, 4 sigma for float ones).
int beyond_kernel(double sigma) { return static_cast<int>(4 * sigma) + 2; }

// OpenCV's 8-bit GaussianBlur is exact fixed-point arithmetic: integer taps
// that sum to 256, applied along the rows and then down the columns, the
// total rounded once as (total + 2^15) >> 16. The taps are read off its
// response to one pixel of 255 in a single row: a tap t (at most 128, since
// sigma >= 3) comes back as (255 t + 128) >> 8 = t.
cv::Mat gaussian_taps(double sigma) {
    const int reach = beyond_kernel(sigma);
    cv::Mat pulse = cv::Mat::zeros(1, 2 * reach + 1, CV_8U), response;
    pulse.at<uchar>(reach) = 255;
    cv::GaussianBlur(pulse, response, cv::Size(), sigma, sigma);
    int half = 0;
    for (int j = 1; j <= reach; ++j)
        if (response.at<uchar>(reach + j) != 0) half = j;
    cv::Mat taps;
    response.colRange(reach - half, reach + half + 1).convertTo(taps, CV_32F);
    CV_Assert(cv::sum(taps)[0] == 256);  // every tap read back whole
    return taps;
}

}  // namespace

BlurPlan blur_plan(const Region& item, int W, int H) {
    const auto [x, y, w, h] = item.box;
    const bool face = item.kind == "f";
    // A face's ellipse sits a little above the box's middle and reaches past
    // it, more so vertically; a text region's is centred and a few pixels larger.
    const float cx = x + w / 2;
    const float cy = face ? y + 0.45f * h : y + h / 2;
    const float ax = face ? 0.75f * w : 0.65f * w + 6;
    const float ay = face ? 0.9f * h : 0.75f * h + 6;
    const int pad = static_cast<int>(1.6f * std::max(ax, ay));
    const float k = face ? 0.35f * std::max(w, h) : std::max(8.0f, 0.6f * std::min(w, h));

    BlurPlan p;
    p.x0 = static_cast<int>(std::max(0.0f, cx - pad));
    p.y0 = static_cast<int>(std::max(0.0f, cy - pad));
    p.x1 = static_cast<int>(std::min(static_cast<float>(W), cx + pad));
    p.y1 = static_cast<int>(std::min(static_cast<float>(H), cy + pad));
    p.sigma = std::max(3.0f, k / 2.5f);
    p.centre = {static_cast<int>(cx - p.x0), static_cast<int>(cy - p.y0)};
    p.axes = {static_cast<int>(0.85f * ax), static_cast<int>(0.85f * ay)};
    p.mask_sigma = std::max(2.0f, 0.12f * std::min(w, h));
    return p;
}

cv::Mat blur_mask(const BlurPlan& p) {
    const cv::Size size = p.window().size();
    cv::Mat m = cv::Mat::zeros(size, CV_32F);
    cv::ellipse(m, p.centre, p.axes, 0, 0, 360, cv::Scalar(1), cv::FILLED, cv::LINE_8, 0);
    // GaussianBlur of a float image is a pass along the rows, then one down
    // the columns; run apart over strips of whole rows, each gives the very
    // values of the whole-image call. The first pass needs only the rows with
    // ellipse pixels (the others stay 0), each distinct one once: a row's pass
    // depends on that row alone, and drawn rows repeat, the halves mirroring
    // each other and a steep edge of the polygon keeping its span for several
    // rows. The second, written over the drawn ellipse, needs only the rows
    // within the kernel's reach of those.
    int top = 0, bottom = size.height;
    while (top < bottom && cv::countNonZero(m.row(top)) == 0) ++top;
    while (bottom > top && cv::countNonZero(m.row(bottom - 1)) == 0) --bottom;
    const auto alike = [&](int a, int b) { return std::memcmp(m.ptr(a), m.ptr(b), m.cols * sizeof(float)) == 0; };
    std::vector<int> slot(size.height);  // a drawn row's place among the distinct ones
    cv::Mat distinct;
    for (int r = top; r < bottom; ++r) {
        const int mirror = 2 * p.centre.y - r;
        if (r > top && alike(r, r - 1)) {
            slot[r] = slot[r - 1];
        } else if (mirror >= top && mirror < r && alike(r, mirror)) {
            slot[r] = slot[mirror];
        } else {
            slot[r] = distinct.rows;
            distinct.push_back(m.row(r));
        }
    }
    const double s = p.mask_sigma;
    cv::Mat filtered(distinct.size(), CV_32F);
    cv::parallel_for_(cv::Range(0, distinct.rows), [&](const cv::Range& r) {
        cv::Mat out = filtered.rowRange(r.start, r.end);
        cv::GaussianBlur(distinct.rowRange(r.start, r.end), out, cv::Size(0, 1), s, s);
    }, distinct.rows / STRIP);
    cv::Mat along = cv::Mat::zeros(size, CV_32F);
    for (int r = top; r < bottom; ++r) filtered.row(slot[r]).copyTo(along.row(r));
    const int reach = beyond_kernel(s);
    const cv::Range touched(std::max(0, top - reach), std::min(size.height, bottom + reach));
    cv::parallel_for_(touched, [&](const cv::Range& r) {
        cv::Mat out = m.rowRange(r.start, r.end);
        cv::GaussianBlur(along.rowRange(r.start, r.end), out, cv::Size(1, 0), s, s);  // reads the rows around r
    }, touched.size() / STRIP);
    return m;
}

void _blur(cv::Mat& fr, const std::vector<Region>& items, int W, int H) {
    CV_Assert(fr.type() == CV_8UC3);
    for (const auto& item : items) {
        const BlurPlan p = blur_plan(item, W, H);
        if (p.skipped()) continue;
        // Later items see the pixels that earlier ones already blurred.
        cv::Mat roi = fr(p.window());
        const cv::Mat m = blur_mask(p);
        // The window as an image of its own: a part of it filtered with the
        // default border reads the window's pixels around that part and
        // reflects at the window's edges, never at the frame's pixels beyond.
        const cv::Mat window = roi.clone();
        // With the integer taps, sepFilter2D forms OpenCV's fixed-point total
        // exactly (every partial sum is an integer below 2^24), and only for
        // the part of the window that the mask lets through.
        const cv::Mat taps = gaussian_taps(p.sigma);
        cv::parallel_for_(cv::Range(0, roi.cols), [&](const cv::Range& cols) {
            const cv::Rect strip(cols.start, 0, cols.size(), roi.rows);
            const cv::Rect part = cv::boundingRect(m(strip) != 0) + strip.tl();
            if (part.empty()) return;
            cv::Mat total;
            cv::sepFilter2D(window(part), total, CV_32F, taps, taps, cv::Point(-1, -1), 0, cv::BORDER_DEFAULT);
            for (int r = 0; r < part.height; ++r) {
                uchar* out = roi.ptr<uchar>(part.y + r) + 3 * part.x;
                const float* t = total.ptr<float>(r);
                const float* mr = m.ptr<float>(part.y + r) + part.x;
                for (int c = 0; c < part.width; ++c) {
                    const float a = mr[c], keep = 1.0f - a;
                    for (int ch = 3 * c; ch < 3 * c + 3; ++ch) {
                        const int b = (static_cast<int>(t[ch]) + (1 << 15)) >> 16;  // the blurred pixel
                        out[ch] = static_cast<uchar>(static_cast<int>(b * a + out[ch] * keep));  // truncated
                    }
                }
            }
        }, roi.cols / STRIP);
    }
}

}  // namespace engine
