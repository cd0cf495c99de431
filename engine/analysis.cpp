// The analysis pass: one decode of the video, collecting per frame the cuts,
// colour samples, faces with identity features, text regions and places of
// allowed logos, then faces.npz and meta.json in the work folder.
#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"

namespace engine {
namespace {

// Cut test: the hue/saturation histogram of a 64 x 36 copy against the
// previous frame's. The buffers live from frame to frame.
class CutTest {
public:
    // True when `frame` begins a new shot; the first frame never does.
    bool operator()(const cv::Mat& frame) {
        static const int channels[] = {0, 1};
        static const int bins[] = {16, 8};
        static const float hue[] = {0, 180}, sat[] = {0, 256};
        static const float* ranges[] = {hue, sat};
        cv::resize(frame, small_, {64, 36});
        cv::cvtColor(small_, hsv_, cv::COLOR_BGR2HSV);
        cv::calcHist(&hsv_, 1, channels, cv::noArray(), hist_, 2, bins, ranges);
        cv::normalize(hist_, hist_, 1.0, 0.0, cv::NORM_L2);
        const bool cut = !prev_.empty() && cv::compareHist(prev_, hist_, cv::HISTCMP_CORREL) < 0.5;
        std::swap(prev_, hist_);
        return cut;
    }

private:
    cv::Mat small_, hsv_, hist_, prev_;
};

// Face detections of every frame as FaceRows, with the unit-length feature
// of each aligned face.
class FaceCollector {
public:
    explicit FaceCollector(Models& models) : models_(models) {}

    void add(const cv::Mat& frame, long long fi) {
        models_.det->detect(frame, dets_);
        for (int i = 0; i < dets_.rows; ++i) {
            // Detector row: box 0-3, landmarks 4-13, score 14. FaceRow puts
            // the frame first and the score before the landmarks.
            const float* d = dets_.ptr<float>(i);
            FaceRow r;
            r[0] = static_cast<float>(fi);
            std::copy(d, d + 4, r.begin() + 1);
            r[5] = d[14];
            std::copy(d + 4, d + 14, r.begin() + 6);
            rows_.push_back(r);

            embs_.resize(embs_.size() + 128);
            face_feature(models_, frame, dets_.row(i), embs_.data() + embs_.size() - 128);
        }
    }

    size_t count() const { return rows_.size(); }
    // K x 16 and K x 128 views of the collected tables, valid while this lives.
    cv::Mat rows() { return table(reinterpret_cast<float*>(rows_.data()), 16); }
    cv::Mat embs() { return table(embs_.data(), 128); }

private:
    cv::Mat table(float* data, int width) const {
        const int k = static_cast<int>(rows_.size());
        return k == 0 ? cv::Mat(0, width, CV_32F) : cv::Mat(k, width, CV_32F, data);
    }

    Models& models_;
    cv::Mat dets_;
    std::vector<FaceRow> rows_;
    std::vector<float> embs_;
};

// Text and allowed-logo search on a picture at most 1280 pixels wide; the
// boxes come back in source pixels.
class TextSearch {
public:
    TextSearch(Models& models, const std::vector<LogoRef>& lref, int W)
        : models_(models), lref_(lref), sw_(W > 1280 ? 1280.0 / W : 1.0) {}

    void run(const cv::Mat& frame, std::vector<Box>& texts, std::vector<Box>& logos) {
        const cv::Mat* pic = &frame;
        if (sw_ < 1) {
            cv::resize(frame, scaled_, cv::Size(), sw_, sw_);
            pic = &scaled_;
        }
        models_.txt.detect(*pic, quads_);
        const auto s = static_cast<float>(sw_);
        for (const auto& q : quads_) {
            float x0 = q[0].x / s, x1 = x0, y0 = q[0].y / s, y1 = y0;
            for (const cv::Point& p : q) {
                const float x = static_cast<float>(p.x) / s, y = static_cast<float>(p.y) / s;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
            if ((x1 - x0) * (y1 - y0) > 60.0f) texts.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        cv::cvtColor(*pic, gray_, cv::COLOR_BGR2GRAY);
        logos = _find_logos(models_, gray_, lref_, sw_);
    }

private:
    Models& models_;
    const std::vector<LogoRef>& lref_;
    const double sw_;  // text-search scale
    cv::Mat scaled_, gray_;
    std::vector<std::vector<cv::Point>> quads_;
};

// Per shot, the plain single-precision average of its samples' means and of
// their deviations.
std::map<int, LabStats> shot_averages(const std::map<int, std::vector<LabStats>>& stats) {
    std::map<int, LabStats> avg;
    for (const auto& [shot, samples] : stats) {
        LabStats a{};
        for (const LabStats& s : samples)
            for (int c = 0; c < 3; ++c) {
                a.mean[c] += s.mean[c];
                a.std[c] += s.std[c];
            }
        const auto count = static_cast<float>(samples.size());
        for (int c = 0; c < 3; ++c) {
            a.mean[c] /= count;
            a.std[c] /= count;
        }
        avg[shot] = a;
    }
    return avg;
}

}  // namespace

void analyze(const std::string& src, const std::string& work, const std::vector<std::string>& persons,
             const std::vector<std::string>& logos, const std::optional<std::string>& lut, const Log& log,
             const Stop& stop) {
    MetaFile meta;
    meta.info = probe(src);
    const int W = meta.info.W, H = meta.info.H;
    const long long N = meta.info.n;
    Models models(W, H);
    const cv::Mat pref = person_refs(models, persons, log);
    const std::vector<LogoRef> lref = logo_refs(models, logos, log);
    models.det->setInputSize({W, H});  // the person photos left it at their own size
    log(cv::format("허용 인물 견본 %d개 · 허용 상표 %d개", pref.rows / 2, static_cast<int>(lref.size())));

    CutTest is_cut;
    FaceCollector faces(models);
    TextSearch search(models, lref, W);
    std::map<int, std::vector<LabStats>> stats;
    cv::Mat sample;
    long long fi = 0;
    {
        Frames source = frames(src, lut, W, H);
        while (std::optional<cv::Mat> arrived = source.next()) {
            if (stop()) throw std::runtime_error("멈춤");
            const cv::Mat& fr = *arrived;
            if (is_cut(fr)) meta.cuts.push_back(fi);
            if (fi % STAT_EVERY == 0) {
                cv::resize(fr, sample, {240, 135});
                stats[static_cast<int>(meta.cuts.size())].push_back(_lab_stats(sample));
            }
            faces.add(fr, fi);
            if (fi % TEXT_EVERY == 0) search.run(fr, meta.texts[fi], meta.keeplogo[fi]);
            ++fi;
            if (fi % 300 == 0)
                log(cv::format("분석 %lld / %lld 프레임 (%.0f%%)", fi, N,
                               100.0 * static_cast<double>(fi) / static_cast<double>(std::max(1LL, N))));
        }
        // A video read only in part would leave the frames after it without
        // regions in every copy.
        check_decoded(source, fi, src);
    }

    meta.shot_stats = shot_averages(stats);
    write_work(work, {faces.rows(), faces.embs(), fi, pref}, meta);
    const auto with_text = std::count_if(meta.texts.begin(), meta.texts.end(),
                                         [](const auto& entry) { return !entry.second.empty(); });
    log(cv::format("분석 끝: 컷 %d개 · 얼굴 검출 %d건 · 글자·상표 검출 프레임 %d", static_cast<int>(meta.cuts.size()) + 1,
                   static_cast<int>(faces.count()), static_cast<int>(with_text)));
}

}  // namespace engine
