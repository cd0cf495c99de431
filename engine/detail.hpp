// The engine's private operations, shared by its own files and the tests.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"

namespace engine {

std::vector<std::string> _lutf(const std::optional<std::string>& lut);
cv::Mat _imread(const std::string& p);

LabStats _lab_stats(const cv::Mat& img);
Xf _shot_xform(const nlohmann::ordered_json& meta, const std::optional<Target>& target);
cv::Mat _grade(const cv::Mat& fr, const Ab& ab);

void _blur(cv::Mat& fr, const std::vector<Region>& items, int W, int H);

// Size at which a person photo is searched: longer side at most 1600, never
// enlarged, each side truncated.
cv::Size reduced_size(cv::Size size);
// A detection row of a picture `width` pixels wide, as it lies in the picture
// mirrored left to right.
cv::Mat mirror_row(const cv::Mat& row, int width);

std::vector<Box> _find_logos(Models& models, const cv::Mat& gray, const std::vector<LogoRef>& refs, double scale);

bool _sure(const FaceRow& r);
float _iou(const Box& a, const Box& b);
bool _center_in(const Box& b, const Box& k, float m = 0.0f);

// Shot index of frame f: the number of cuts <= f (cuts ascending).
int shot_of(const std::vector<long long>& cuts, long long f);

}  // namespace engine
