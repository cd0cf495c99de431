// The recognition models of one video and the features of the allowed persons.
#include <algorithm>
#include <filesystem>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/secure.hpp"

namespace engine {

// Loads the recognition models and turns photos of persons into face features. Each photo is
// shrunk, searched for its largest face and stored as two rows of 128 numbers, one from the
// picture and one from its mirror image. The detector is shared state: it starts at W by H, but
// person_refs sets it to the size of each photo and does not set it back, so detecting at another
// size needs setInputSize first.
Models::Models(int W, int H)
    : det(cv::FaceDetectorYN::create(model_path("yunet"), "", cv::Size(W, H), 0.45f, 0.3f, 5000)),
      rec(cv::FaceRecognizerSF::create(model_path("sface"), "")),
      txt(model_net("textdet")),
      sift(cv::SIFT::create(800)) {
    txt.setBinaryThreshold(0.3f).setPolygonThreshold(0.5f).setMaxCandidates(200).setUnclipRatio(2.0);
    txt.setInputParams(1.0 / 255, cv::Size(1280, 736), cv::Scalar(122.68, 116.67, 104.01));
}

// Caps the longer side at 1600 and never enlarges: 4000x3000 gives s = 0.4 and so 1600x1200, while
// 800x600 stays as it is.
cv::Size reduced_size(cv::Size size) {
    const double s = std::min(1.0, 1600.0 / std::max(size.width, size.height));
    return {static_cast<int>(size.width * s), static_cast<int>(size.height * s)};
}

cv::Mat mirror_row(const cv::Mat& row, int width) {
    cv::Mat m = row.clone();
    float* v = m.ptr<float>();
    const auto W = static_cast<float>(width);
    // The old right edge becomes the new left one: with W = 100, a box at 10 of width 30 moves to
    // 60.
    v[0] = W - v[0] - v[2];
    for (int x = 4; x <= 12; x += 2) v[x] = W - v[x];
    // The subject's right and left swap sides in the mirror.
    std::swap_ranges(v + 4, v + 6, v + 6);
    std::swap_ranges(v + 10, v + 12, v + 12);
    return m;
}

void unit_feature(const cv::Mat& e, float* out) {
    CV_Assert(e.type() == CV_32F && e.total() == 128 && e.isContinuous());
    const float* v = e.ptr<float>();
    // The tiny addend keeps an all-zero feature from being divided by zero.
    const float divisor = static_cast<float>(cv::norm(e)) + 1e-9f;
    for (int k = 0; k < 128; ++k) out[k] = v[k] / divisor;
}

void face_feature(Models& models, const cv::Mat& img, const cv::Mat& row, float* out) {
    cv::Mat crop, e;
    models.rec->alignCrop(img, row, crop);
    models.rec->feature(crop, e);
    unit_feature(e, out);
}

namespace {

// The detection row with the largest box; the first of equal areas.
cv::Mat largest_face(const cv::Mat& faces) {
    int best = 0;
    for (int i = 1; i < faces.rows; ++i) {
        const float* r = faces.ptr<float>(i);
        const float* b = faces.ptr<float>(best);
        if (r[2] * r[3] > b[2] * b[3]) best = i;
    }
    return faces.row(best);
}

}  // namespace

// A photo without a face adds no rows, so row numbers do not map to paths and the result can be
// empty; an unreadable photo throws.
cv::Mat person_refs(Models& models, const std::vector<std::string>& paths, const Log& log) {
    cv::Mat pref(0, 128, CV_32F);
    for (const auto& p : paths) {
        const cv::Mat photo = _imread(p);
        cv::Mat img, faces;
        cv::resize(photo, img, reduced_size(photo.size()));
        models.det->setInputSize(img.size());
        models.det->detect(img, faces);
        if (faces.rows == 0) {
            log("⚠ 얼굴을 못 찾은 사진: " + std::filesystem::path(p).filename().string() +
                " (정면 얼굴이 잘 보이는 사진으로 바꿔 주세요)");
            continue;
        }
        const cv::Mat row = largest_face(faces);
        cv::Mat mirrored;
        cv::flip(img, mirrored, 1);
        cv::Mat pair(2, 128, CV_32F);
        face_feature(models, img, row, pair.ptr<float>(0));
        face_feature(models, mirrored, mirror_row(row, mirrored.cols), pair.ptr<float>(1));
        pref.push_back(pair);
    }
    return pref;
}

}  // namespace engine
