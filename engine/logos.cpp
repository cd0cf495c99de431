// Allowed logos: SIFT references of the logo pictures and their search in frames.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"

namespace engine {

namespace {

// Row i holds keypoint i as two adjacent floats, x then y, so _find_logos can read a row as one
// Point2f. Rows must stay in descriptor order, because a match has one index for both.
cv::Mat positions(const std::vector<cv::KeyPoint>& kps) {
    cv::Mat pts(static_cast<int>(kps.size()), 2, CV_32F);
    for (int i = 0; i < pts.rows; ++i) {
        pts.at<float>(i, 0) = kps[i].pt.x;
        pts.at<float>(i, 1) = kps[i].pt.y;
    }
    return pts;
}

// Nearest-neighbour ratio test: matches whose best frame descriptor is clearly
// closer than the second best, in reference order.
std::vector<cv::DMatch> good_matches(const std::vector<std::vector<cv::DMatch>>& knn) {
    std::vector<cv::DMatch> good;
    // With distances 140 and 200 the match passes, since 140 < 150; with 160 and 200 it is dropped
    // as ambiguous.
    for (const auto& m : knn)
        if (m.size() == 2 && m[0].distance < 0.75 * m[1].distance) good.push_back(m[0]);
    return good;
}

// Bounding box of the reference outline mapped into the frame by `h`, in
// source pixels; nothing when it is 8 pixels or less in either direction.
std::optional<Box> mapped_outline(const cv::Mat& h, cv::Size wh, double scale) {
    const auto w = static_cast<float>(wh.width), ht = static_cast<float>(wh.height);
    const std::vector<cv::Point2f> corners{{0, 0}, {w, 0}, {w, ht}, {0, ht}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, h);
    // The homography lands in the searched image, so dividing by its scale leads back to the
    // source: at 0.5, x = 300 becomes 600.
    const auto s = static_cast<float>(scale);
    float x0 = mapped[0].x / s, x1 = x0, y0 = mapped[0].y / s, y1 = y0;
    for (const auto& p : mapped) {
        x0 = std::min(x0, p.x / s);
        x1 = std::max(x1, p.x / s);
        y0 = std::min(y0, p.y / s);
        y1 = std::max(y1, p.y / s);
    }
    if (x1 - x0 > 8 && y1 - y0 > 8) return Box{x0, y0, x1 - x0, y1 - y0};
    return std::nullopt;
}

}  // namespace

std::vector<LogoRef> logo_refs(Models& models, const std::vector<std::string>& paths, const Log& log) {
    std::vector<LogoRef> refs;
    for (const auto& p : paths) {
        cv::Mat gray, scaled, des;
        cv::cvtColor(_imread(p), gray, cv::COLOR_BGR2GRAY);
        // The longer side becomes 600 pixels, by shrinking or enlarging: 1200x400 gives s = 0.5
        // and 600x200.
        const double s = 600.0 / std::max(gray.rows, gray.cols);
        cv::resize(gray, scaled, cv::Size(), s, s);
        std::vector<cv::KeyPoint> kps;
        models.sift->detectAndCompute(scaled, cv::noArray(), kps, des);
        const std::string name = std::filesystem::path(p).filename().string();
        if (des.empty() || kps.size() < 12) {
            log("⚠ 특징이 너무 적은 상표 그림: " + name + " (더 크고 선명한 그림을 넣어 주세요)");
            continue;
        }
        // Keypoints were found in the scaled picture, so the stored size must be the scaled one
        // too; gray.size() would map a wrong outline.
        refs.push_back({positions(kps), des, scaled.size(), name});
    }
    return refs;
}

std::vector<Box> _find_logos(Models& models, const cv::Mat& gray, const std::vector<LogoRef>& refs, double scale) {
    if (refs.empty()) return {};
    std::vector<cv::KeyPoint> kps;
    cv::Mat des;
    models.sift->detectAndCompute(gray, cv::noArray(), kps, des);
    if (des.empty() || kps.size() < 12) return {};
    cv::BFMatcher matcher;
    std::vector<Box> found;
    for (const auto& r : refs) {
        std::vector<std::vector<cv::DMatch>> knn;
        // References are the query side and the frame the train side, so queryIdx selects a row of
        // r.kp and trainIdx an entry of kps.
        matcher.knnMatch(r.des, des, knn, 2);
        const auto good = good_matches(knn);
        if (good.size() < 15) continue;
        std::vector<cv::Point2f> src, dst;
        for (const auto& m : good) {
            src.push_back(*r.kp.ptr<cv::Point2f>(m.queryIdx));
            dst.push_back(kps[m.trainIdx].pt);
        }
        cv::Mat inliers;
        // inliers marks the matches that land within 6 pixels of where h puts them. The limit of
        // 15 applies again to these: 20 good matches with 14 inliers are rejected. One h per
        // reference means at most one box for each.
        const cv::Mat h = cv::findHomography(src, dst, cv::RANSAC, 6.0, inliers);
        if (h.empty() || cv::countNonZero(inliers) < 15) continue;
        if (auto box = mapped_outline(h, r.wh, scale)) found.push_back(*box);
    }
    return found;
}

}  // namespace engine
