// Test videos composed from the real test pictures: frames drawn with OpenCV
// and encoded by the real ffmpeg.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace fixtures {

// Lossless FFV1 (BGR kept exactly); the path should end in ".avi" or ".mkv".
extern const std::vector<std::string> LOSSLESS;
// H.264 at high quality, 4:2:0; for long or large clips (".mp4").
extern const std::vector<std::string> H264;

// Encodes frames 0 .. n-1 that `draw` returns (8-bit BGR, all of one size) at
// `fps` with the output options `codec`. Throws when ffmpeg fails.
void write_video(const std::string& path, int n, double fps, const std::function<cv::Mat(int)>& draw,
                 const std::vector<std::string>& codec = LOSSLESS);

// A picture of the test data as 8-bit BGR.
cv::Mat picture(const std::string& name);

// A soft colour gradient of `size` to compose on: on a flat ground the face
// detector reports faces that are not there.
cv::Mat ground(cv::Size size);

// `pic` resized to `where`'s size and copied into `canvas` there; the parts
// outside the canvas are left out.
void paste(cv::Mat& canvas, const cv::Mat& pic, cv::Rect where);

// All frames of a video, decoded by the engine's frame source.
std::vector<cv::Mat> decode_all(const std::string& path);

}  // namespace fixtures
