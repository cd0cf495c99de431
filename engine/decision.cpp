// The decision step: links the face detections of a work folder into tracks,
// judges each track against the allowed persons, and turns what it finds
// into the per-frame regions to blur (masks) and to keep sharp (keeps),
// beside the text regions and the places of allowed logos.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"

namespace engine {
namespace {

// Searched frame -> boxes as meta.json stores them, in ascending frame order.
using Searched = std::map<long long, std::vector<std::array<double, 4>>>;

// Detection indices in track order: frames strictly increasing, one shot.
using Track = std::vector<int>;

// Everything the step reads from the work folder, in the shape it uses.
struct Inputs {
    std::vector<FaceRow> rows;
    std::vector<long long> frame;  // frame of each detection
    cv::Mat embs, pref;
    long long n = 0;
    std::vector<int> shot;  // shot index of each frame 0 .. n - 1
    std::vector<long long> cuts;
    int H = 0;
    Searched texts, keeplogo;
};

Box box_of(const FaceRow& r) { return {r[1], r[2], r[3], r[4]}; }
Box to_box(const std::array<double, 4>& b) {
    return {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]), static_cast<float>(b[3])};
}

Searched searched_frames(const nlohmann::json& obj) {
    Searched out;
    for (const auto& [key, boxes] : obj.items())
        out[std::stoll(key)] = boxes.get<std::vector<std::array<double, 4>>>();
    return out;
}

// The frame of detection i: its frame slot truncated toward zero, which every
// per-frame list below is indexed by, so it must lie in 0 .. n - 1.
long long frame_of(float slot, long long n, int i, const std::string& work) {
    const double f = std::trunc(static_cast<double>(slot));  // NaN stays NaN and fails below
    if (f >= 0 && f < static_cast<double>(n)) return static_cast<long long>(f);
    if (n == 0)
        throw std::runtime_error(cv::format("얼굴 검출 %d번(프레임 %.9g)이 있지만 작업 폴더에 분석한 프레임이 없습니다: %s/faces.npz",
                                            i, slot, work.c_str()));
    throw std::runtime_error(cv::format("얼굴 검출 %d번의 프레임 %.9g이(가) 분석한 프레임 0 … %lld 밖입니다: %s/faces.npz", i,
                                        slot, n - 1, work.c_str()));
}

Inputs read_inputs(const std::string& work) {
    const FacesFile faces = read_faces(work);
    const nlohmann::json meta = read_meta(work);
    Inputs in;
    in.n = faces.n;
    in.embs = faces.embs;
    in.pref = faces.pref;
    in.cuts = meta.at("cuts").get<std::vector<long long>>();
    in.H = meta.at("info").at("H").get<int>();
    in.texts = searched_frames(meta.at("texts"));
    in.keeplogo = searched_frames(meta.at("keeplogo"));
    if (in.n < 0)
        throw std::runtime_error(cv::format("분석한 프레임 수 %lld이(가) 음수입니다: %s/faces.npz", in.n, work.c_str()));
    if (faces.embs.rows != faces.rows.rows)
        throw std::runtime_error(cv::format("얼굴 검출과 특징의 수가 다릅니다 (%d, %d): %s/faces.npz", faces.rows.rows,
                                            faces.embs.rows, work.c_str()));

    in.rows.resize(faces.rows.rows);
    in.frame.resize(faces.rows.rows);
    for (int i = 0; i < faces.rows.rows; ++i) {
        const float* src = faces.rows.ptr<float>(i);
        std::copy(src, src + 16, in.rows[i].begin());
        in.frame[i] = frame_of(in.rows[i][0], in.n, i, work);
    }

    in.shot.resize(in.n);
    for (long long f = 0; f < in.n; ++f) in.shot[f] = shot_of(in.cuts, f);
    return in;
}

// A wide face needs a higher score to take part in tracking.
bool is_candidate(const FaceRow& r) { return r[5] >= (r[3] > 200 ? 0.85f : 0.5f); }

std::vector<Track> link_tracks(const Inputs& in) {
    std::vector<std::vector<int>> by_f(in.n);
    for (size_t i = 0; i < in.rows.size(); ++i)
        if (is_candidate(in.rows[i])) by_f[in.frame[i]].push_back(static_cast<int>(i));

    std::vector<Track> tracks;
    std::vector<int> alive;  // track positions, oldest first
    auto last_frame = [&](int t) { return in.frame[tracks[t].back()]; };
    for (long long f = 0; f < in.n; ++f) {
        std::erase_if(alive, [&](int t) {
            const long long lf = last_frame(t);
            return f - lf > 8 || in.shot[lf] != in.shot[f];
        });
        auto& candidates = by_f[f];
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int a, int b) { return in.rows[a][3] > in.rows[b][3]; });
        for (const int i : candidates) {
            const Box b = box_of(in.rows[i]);
            double best = 0.25;
            int chosen = -1;
            for (const int t : alive) {
                if (last_frame(t) == f) continue;  // already took a face of this frame
                const double v = _iou(b, box_of(in.rows[tracks[t].back()]));
                if (v > best) {
                    best = v;
                    chosen = t;
                }
            }
            if (chosen < 0) {
                chosen = static_cast<int>(tracks.size());
                tracks.emplace_back();
                alive.push_back(chosen);
            }
            tracks[chosen].push_back(i);
        }
    }
    return tracks;
}

enum class Verdict { dropped, accepted, blurred };

float median(std::vector<float> v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    if (v.size() % 2) return v[mid];
    const float below = *std::max_element(v.begin(), v.begin() + mid);
    return (below + v[mid]) / 2;
}

Verdict judge(const Track& track, const Inputs& in) {
    Track judged;
    for (const int i : track)
        if (_sure(in.rows[i])) judged.push_back(i);
    if (judged.empty()) {
        float top = 0;
        for (const int i : track) top = std::max(top, in.rows[i][5]);
        // Short or weakly scored tracks without one trustworthy face are
        // most likely false detections.
        if (top < 0.8f || track.size() < 3) return Verdict::dropped;
        judged = track;
    }
    if (in.pref.rows == 0) return Verdict::blurred;

    cv::Mat feats(static_cast<int>(judged.size()), in.embs.cols, CV_32F);
    for (size_t j = 0; j < judged.size(); ++j) in.embs.row(judged[j]).copyTo(feats.row(static_cast<int>(j)));
    cv::Mat sims, best;
    cv::gemm(feats, in.pref, 1.0, cv::noArray(), 0.0, sims, cv::GEMM_2_T);
    cv::reduce(sims, best, 1, cv::REDUCE_MAX);

    float weighted = 0, total = 0;
    std::vector<float> widths;
    for (size_t j = 0; j < judged.size(); ++j) {
        const FaceRow& r = in.rows[judged[j]];
        const float w = std::min(r[3], 200.0f) * r[5];
        weighted += best.at<float>(static_cast<int>(j)) * w;
        total += w;
        widths.push_back(r[3]);
    }
    // Small faces give less reliable features, so they must match better.
    const auto th = static_cast<float>(median(widths) < 60 ? FACE_TH + 0.04 : FACE_TH);
    return weighted / total >= th ? Verdict::accepted : Verdict::blurred;
}

void add_keeps(Keeps& keeps, const Track& track, const Inputs& in) {
    for (const int i : track) keeps[in.frame[i]].push_back(box_of(in.rows[i]));
}

// A blurred track covers up to 5 frames before its first detection, moves
// linearly from each detection to the next, and stays 6 frames after its
// last, never across a cut.
void add_face_regions(Masks& masks, const Track& track, const Inputs& in) {
    const long long first = in.frame[track[0]];
    for (long long q = std::max(0LL, first - 5); q < first; ++q)
        if (in.shot[q] == in.shot[first]) masks[q].push_back({"f", box_of(in.rows[track[0]])});

    for (size_t k = 0; k < track.size(); ++k) {
        const long long f = in.frame[track[k]];
        const bool last = k + 1 == track.size();
        const long long e = last ? f + 6 : in.frame[track[k + 1]];
        const Box b = box_of(in.rows[track[k]]);
        const Box c = last ? b : box_of(in.rows[track[k + 1]]);
        for (long long q = f; q < std::min(e, in.n) && in.shot[q] == in.shot[f]; ++q) {
            const double a = static_cast<double>(q - f) / static_cast<double>(e - f);
            const auto to = static_cast<float>(a), from = static_cast<float>(1 - a);
            masks[q].push_back(
                {"f", {b[0] * from + c[0] * to, b[1] * from + c[1] * to, b[2] * from + c[2] * to,
                       b[3] * from + c[3] * to}});
        }
    }
}

// Face regions centred on an accepted face of the same frame belong to it.
void drop_kept_faces(Masks& masks, const Keeps& keeps) {
    for (const auto& [f, kept] : keeps) {
        const auto entry = masks.find(f);
        if (entry == masks.end()) continue;
        std::erase_if(entry->second, [&](const Region& r) {
            return std::any_of(kept.begin(), kept.end(), [&](const Box& k) { return _center_in(r.box, k, 0.2f); });
        });
    }
}

// Text of each searched frame, spread from the frame before it to TEXT_EVERY
// frames after it within its shot; the count of boxes turned into regions.
int add_text_regions(Masks& masks, const Inputs& in, double sub_band) {
    const double band_line = in.H * (1 - sub_band);
    int count = 0;
    for (const auto& [p, boxes] : in.texts) {
        std::vector<Box> logos;
        if (const auto l = in.keeplogo.find(p); l != in.keeplogo.end())
            for (const auto& b : l->second) logos.push_back(to_box(b));
        const int shot = shot_of(in.cuts, p);
        for (const auto& stored : boxes) {
            const Box b = to_box(stored);
            if (std::any_of(logos.begin(), logos.end(), [&](const Box& k) { return _center_in(b, k, 0.15f); }))
                continue;
            if (sub_band != 0 && stored[1] + stored[3] / 2 > band_line) continue;  // burnt-in subtitle
            ++count;
            for (long long q = std::max(0LL, p - 1); q < std::min(in.n, p + TEXT_EVERY + 1); ++q)
                if (in.shot[q] == shot) masks[q].push_back({"t", b});
        }
    }
    return count;
}

void add_logo_keeps(Keeps& keeps, const Inputs& in) {
    for (const auto& [p, boxes] : in.keeplogo)
        for (const auto& stored : boxes)
            for (long long q = std::max(0LL, p); q < std::min(in.n, p + TEXT_EVERY); ++q)
                keeps[q].push_back(to_box(stored));
}

}  // namespace

std::pair<Masks, Keeps> decide(const std::string& work, const Log& log, double sub_band) {
    const Inputs in = read_inputs(work);
    Masks masks;
    Keeps keeps;
    int blurred = 0, accepted = 0;
    for (const Track& track : link_tracks(in)) {
        switch (judge(track, in)) {
            case Verdict::dropped: break;
            case Verdict::accepted:
                ++accepted;
                add_keeps(keeps, track, in);
                break;
            case Verdict::blurred:
                ++blurred;
                add_face_regions(masks, track, in);
                break;
        }
    }
    drop_kept_faces(masks, keeps);
    const int texts = add_text_regions(masks, in, sub_band);
    add_logo_keeps(keeps, in);
    log(cv::format("판정: 블러 얼굴 추적 %d · 허용 인물 추적 %d · 블러 글자/상표 %d건", blurred, accepted, texts));
    return {std::move(masks), std::move(keeps)};
}

}  // namespace engine
