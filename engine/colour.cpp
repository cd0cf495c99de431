// Colour statistics in Lab space and per-shot grading towards the colour
// target of the reference stills.
#include <algorithm>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"

namespace engine {

LabStats _lab_stats(const cv::Mat& img) {
    cv::Mat lab;
    cv::cvtColor(img, lab, cv::COLOR_BGR2Lab);
    cv::Scalar mean, sd;
    cv::meanStdDev(lab, mean, sd);  // population deviation, accumulated in double
    LabStats st;
    for (int c = 0; c < 3; ++c) {
        st.mean[c] = static_cast<float>(mean[c]);
        st.std[c] = static_cast<float>(sd[c]) + 0.001f;  // never zero, so a gain is always defined
    }
    return st;
}

Target color_target(const std::vector<std::string>& paths) {
    std::array<float, 3> mean{}, sd{};
    for (const auto& p : paths) {
        cv::Mat small;
        cv::resize(_imread(p), small, cv::Size(480, 270), 0, 0, cv::INTER_LINEAR);
        const LabStats st = _lab_stats(small);
        for (int c = 0; c < 3; ++c) {
            mean[c] += st.mean[c];
            sd[c] += st.std[c];
        }
    }
    const auto n = static_cast<float>(paths.size());
    Target t;
    for (int c = 0; c < 3; ++c) {
        t.mean[c] = mean[c] / n;
        t.std[c] = sd[c] / n;
    }
    return t;
}

Xf _shot_xform(const nlohmann::json& meta, const std::optional<Target>& target) {
    Xf xf;
    if (!target) return xf;
    const auto lo = static_cast<float>(GAIN.first), hi = static_cast<float>(GAIN.second);
    for (const auto& [key, stats] : meta.at("shot_stats").items()) {
        const auto& m = stats.at(0);
        const auto& sd = stats.at(1);
        Ab ab;
        for (int c = 0; c < 3; ++c) {
            const auto tm = static_cast<float>(target->mean[c]), ts = static_cast<float>(target->std[c]);
            const float g = std::clamp(ts / sd.at(c).get<float>(), lo, hi);
            ab.gain[c] = g;
            ab.offset[c] = tm - g * m.at(c).get<float>();
        }
        xf[std::stoi(key)] = ab;
    }
    return xf;
}

std::array<std::array<uint8_t, 256>, 3> grade_tables(const Ab& ab) {
    std::array<std::array<uint8_t, 256>, 3> t;
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) {
            const float g = static_cast<float>(v) * ab.gain[c] + ab.offset[c];
            t[c][v] = static_cast<uint8_t>(std::clamp(g, 0.0f, 255.0f));  // truncation, never rounding
        }
    return t;
}

cv::Mat _grade(const cv::Mat& fr, const Ab& ab) {
    // Each 8-bit Lab value is graded on its own, so one 256-entry table per
    // channel gives exactly the per-value float arithmetic.
    const auto t = grade_tables(ab);
    cv::Mat lut(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) lut.at<cv::Vec3b>(v) = {t[0][v], t[1][v], t[2][v]};
    // Every step works pixel by pixel, so strips of rows are graded apart,
    // in parallel, each strip staying in cache through all three steps.
    cv::Mat out(fr.size(), CV_8UC3);
    cv::parallel_for_(cv::Range(0, fr.rows), [&](const cv::Range& rows) {
        cv::Mat lab, strip = out.rowRange(rows.start, rows.end);
        cv::cvtColor(fr.rowRange(rows.start, rows.end), lab, cv::COLOR_BGR2Lab);
        cv::LUT(lab, lut, lab);
        cv::cvtColor(lab, strip, cv::COLOR_Lab2BGR);
    }, fr.rows / 16.0);
    return out;
}

}  // namespace engine
