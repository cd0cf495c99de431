// Box geometry of the decision step: overlap ratio, centre-in-box test, and
// the shot a frame belongs to.
#include <algorithm>

#include "engine/detail.hpp"

namespace engine {

double _iou(const Box& a, const Box& b) {
    const auto [ax, ay, aw, ah] = a;
    const auto [bx, by, bw, bh] = b;
    const float iw = std::max(0.0f, std::min(ax + aw, bx + bw) - std::max(ax, bx));
    const float ih = std::max(0.0f, std::min(ay + ah, by + bh) - std::max(ay, by));
    const float i = iw * ih;
    // The guard and the division are in double: in single precision 1e-6
    // vanishes next to any area above a few pixels.
    return i / (static_cast<double>(aw * ah + bw * bh - i) + 1e-6);
}

bool _center_in(const Box& b, const Box& k, float m) {
    const float cx = b[0] + b[2] / 2, cy = b[1] + b[3] / 2;
    const auto [kx, ky, kw, kh] = k;
    return kx - m * kw < cx && cx < kx + (1 + m) * kw && ky - m * kh < cy && cy < ky + (1 + m) * kh;
}

int shot_of(const std::vector<long long>& cuts, long long f) {
    return static_cast<int>(std::upper_bound(cuts.begin(), cuts.end(), f) - cuts.begin());
}

}  // namespace engine
