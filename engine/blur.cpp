// Region blur: each face or text region is hidden by a blurred square window
// blended back through a soft-edged ellipse.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"

namespace engine {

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
    cv::Mat m = cv::Mat::zeros(p.window().size(), CV_32F);
    cv::ellipse(m, p.centre, p.axes, 0, 0, 360, cv::Scalar(1), cv::FILLED, cv::LINE_8, 0);
    cv::GaussianBlur(m, m, cv::Size(), p.mask_sigma, p.mask_sigma);
    return m;
}

void _blur(cv::Mat& fr, const std::vector<Region>& items, int W, int H) {
    CV_Assert(fr.type() == CV_8UC3);
    for (const auto& item : items) {
        const BlurPlan p = blur_plan(item, W, H);
        if (p.skipped()) continue;
        // Later items see the pixels that earlier ones already blurred.
        cv::Mat roi = fr(p.window());
        // The window is blurred as an image of its own: frame pixels outside it take no part.
        cv::Mat bl;
        cv::GaussianBlur(roi, bl, cv::Size(), p.sigma, p.sigma, cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
        const cv::Mat m = blur_mask(p);
        for (int r = 0; r < roi.rows; ++r) {
            uchar* out = roi.ptr<uchar>(r);
            const uchar* b = bl.ptr<uchar>(r);
            const float* mr = m.ptr<float>(r);
            for (int c = 0; c < roi.cols; ++c) {
                const float a = mr[c], keep = 1.0f - a;
                for (int ch = 3 * c; ch < 3 * c + 3; ++ch)
                    out[ch] = static_cast<uchar>(static_cast<int>(b[ch] * a + out[ch] * keep));  // truncated
            }
        }
    }
}

}  // namespace engine
