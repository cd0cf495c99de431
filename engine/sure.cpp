// Sure-face test: whether one face detection is trustworthy enough to count
// when a face track's identity is judged.
#include <algorithm>
#include <cmath>

#include "engine/detail.hpp"

namespace engine {
namespace {

// Wider faces are detected more reliably, so a large face with a middling
// score is more likely a false detection.
float score_floor(float w) {
    if (w < 20) return 0.75f;
    if (w < 70) return 0.6f;
    if (w <= 200) return 0.7f;
    return 0.85f;
}

}  // namespace

bool _sure(const FaceRow& r) {
    const float w = r[3], h = r[4], s = r[5];
    // Landmarks in row order: first eye, second eye, nose tip, first and
    // second mouth corner (the subject's right before the subject's left).
    const float le_x = r[6], le_y = r[7], re_x = r[8], re_y = r[9], no_x = r[10], no_y = r[11];
    const float ml_x = r[12], ml_y = r[13], mr_x = r[14], mr_y = r[15];

    if (s < score_floor(w)) return false;

    const float ed = std::hypot(re_x - le_x, re_y - le_y);
    if (!(0.03f * w < ed && ed < 0.75f * w)) return false;

    if (!(std::min(le_y, re_y) < no_y && no_y < std::max(ml_y, mr_y) + 0.05f * h)) return false;

    return std::min(le_x, ml_x) - 0.35f * w < no_x && no_x < std::max(re_x, mr_x) + 0.35f * w;
}

}  // namespace engine
