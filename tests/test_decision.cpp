/*
 * Checks what engine::decide makes of a work folder: the boxes to blur per frame (masks), the
 * boxes to leave sharp per frame (keeps) and one summary line in the log. A test describes its
 * input as Face and Folder values, write_folder turns them into the faces and meta files, and
 * decide_on runs the decision in a temporary folder and returns a Decided. Expected tables are put
 * together with span and joined, then compared exactly or, for face boxes that may have been
 * interpolated, through nearly. The last three tests call engine::decide themselves, because they
 * reuse or alter the folder after writing it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/fixtures.hpp"

using engine::Box;

namespace {

using Boxes = std::map<long long, std::vector<Box>>;

// One face detection. A sure face has a frontal landmark layout inside its
// box; an unsure one has all landmarks at the origin, which fails the eye
// distance test whatever its score. Its feature has the cosine `sim` with
// reference row `ref` and is orthogonal to every other reference row.
struct Face {
    long long frame;
    Box box;
    // With the defaults, {frame, box} is a sure face with score 1 and cosine 0 to every reference,
    // so it is a track candidate that no allowed person can claim.
    float score = 1;
    bool sure = true;
    float sim = 0;
    // Two reference rows belong to each person, so ref 0 and 1 are the first person's and ref 3 is
    // the second person's second row. It must stay below 127, the column that takes the rest of
    // the feature.
    int ref = 0;
};

// The cosine stays 0 here. Where such a face shares a track with a sure one, its feature is not
// judged, so that 0 does not pull the track's mean down.
Face unsure(long long frame, Box box, float score = 0.9f) { return {frame, box, score, false}; }

// Builds the 16 floats of one detection row: frame, x, y, width, height, score, then five landmark
// points as x, y pairs from index 6. An unsure face leaves those ten values at zero.
engine::FaceRow face_row(const Face& f) {
    const auto [x, y, w, h] = f.box;
    engine::FaceRow r{static_cast<float>(f.frame), x, y, w, h, f.score};
    if (f.sure) {
        // Fractions of the box, x before y. For the box {100, 100, 40, 40} the first two points
        // land at (112, 116) and (128, 116): level with each other and 0.4 of the width apart.
        const float marks[] = {0.3f, 0.4f, 0.7f, 0.4f, 0.5f, 0.6f, 0.35f, 0.8f, 0.65f, 0.8f};
        for (int i = 0; i < 10; i += 2) {
            r[6 + i] = x + marks[i] * w;
            r[7 + i] = y + marks[i + 1] * h;
        }
    }
    return r;
}

// A small work folder: the detections, `persons` allowed persons (two unit
// reference rows each, e0, e1, ...), the cuts and the searched frames.
struct Folder {
    // Frame count of the clip; valid frames are 0 to n - 1.
    long long n = 30;
    std::vector<long long> cuts = {};
    std::vector<Face> faces = {};
    int persons = 0;
    // Frame height. It matters for the subtitle band, whose line is measured from it.
    int H = 720;
    Boxes texts = {}, keeplogo = {};
};

// Writes both files that the decision reads. Calling it again on the same folder replaces the
// earlier contents, which the failure tests make use of.
void write_folder(const std::string& work, const Folder& f) {
    engine::FacesFile faces;
    faces.n = f.n;
    faces.rows = cv::Mat(static_cast<int>(f.faces.size()), 16, CV_32F);
    faces.embs = cv::Mat::zeros(static_cast<int>(f.faces.size()), 128, CV_32F);
    for (size_t i = 0; i < f.faces.size(); ++i) {
        const Face& d = f.faces[i];
        const engine::FaceRow r = face_row(d);
        std::copy(r.begin(), r.end(), faces.rows.ptr<float>(static_cast<int>(i)));
        // The feature is a unit vector: `sim` in column `ref` and the remainder in column 127, so
        // its dot product with reference row `ref` is exactly the wanted cosine. A sim of 0.6 puts
        // 0.8 in column 127. No reference row reaches that column with the one or two persons used
        // here.
        faces.embs.at<float>(static_cast<int>(i), d.ref) = d.sim;
        faces.embs.at<float>(static_cast<int>(i), 127) = std::sqrt(1 - d.sim * d.sim);
    }
    // Row k is the unit vector with its 1 in column k. One person gives rows 0 and 1, two persons
    // rows 0 to 3, and no persons a matrix without rows, which stands for "no references".
    faces.pref = cv::Mat::eye(2 * f.persons, 128, CV_32F);
    engine::write_faces(work, faces);

    engine::MetaFile meta;
    // Frame rate 25, frame count, width, height and duration in seconds; the default 30 frames
    // last 1.2 s.
    meta.info = {25.0, f.n, 1280, f.H, static_cast<double>(f.n) / 25};
    meta.cuts = f.cuts;
    meta.texts = f.texts;
    meta.keeplogo = f.keeplogo;
    // Indexing a map adds an empty list for a missing key and leaves a present one as it is, so
    // neither loop overwrites boxes copied above.
    for (const auto& [p, boxes] : f.texts) meta.keeplogo[p];  // every searched frame is in both
    for (const auto& [p, boxes] : f.keeplogo) meta.texts[p];
    engine::write_meta(work, meta);
}

struct Decided {
    engine::Masks masks;
    engine::Keeps keeps;
    std::vector<std::string> log;
};

// Runs one decision from start to end. The folder and the log collector last only for this call,
// so the tables are moved out and the log lines copied before both go.
Decided decide_on(const Folder& f, double sub_band = 0.0) {
    fixtures::TempDir work;
    write_folder(work.path(), f);
    fixtures::LogLines log;
    auto [masks, keeps] = engine::decide(work.path(), log.fn(), sub_band);
    return {std::move(masks), std::move(keeps), log.lines};
}

// The exact summary line, with its counts in the order blurred face tracks, accepted tracks,
// blurred texts. The tests compare the whole log with it, so an additional line fails them too.
std::string summary(int blurred, int accepted, int texts) {
    return "판정: 블러 얼굴 추적 " + std::to_string(blurred) + " · 허용 인물 추적 " + std::to_string(accepted) +
           " · 블러 글자/상표 " + std::to_string(texts) + "건";
}

// Every frame's boxes, empty lists included; entries of another kind fail.
Boxes boxes_of(const engine::Masks& masks, const std::string& kind) {
    Boxes out;
    for (const auto& [f, list] : masks) {
        // Taken before the inner loop so that a frame with an empty list still gets an entry. A
        // frame that lost all its regions thus differs from a frame that never had any.
        auto& boxes = out[f];
        for (const auto& r : list) {
            EXPECT_EQ(r.kind, kind) << "frame " << f;
            boxes.push_back(r.box);
        }
    }
    return out;
}

// Face boxes after a detection are b x (1 - a) + b x a in single precision,
// which may leave b in the last place; everything else must match.
testing::AssertionResult nearly(const Boxes& got, const Boxes& want) {
    // Frame numbers, the number of boxes and their order must agree exactly; the tolerance applies
    // to coordinates alone.
    bool same = got.size() == want.size();
    for (auto g = got.begin(), w = want.begin(); same && g != got.end(); ++g, ++w) {
        same = g->first == w->first && g->second.size() == w->second.size();
        for (size_t i = 0; same && i < g->second.size(); ++i)
            for (int k = 0; k < 4; ++k) {
                const float a = g->second[i][k], b = w->second[i][k];
                // Relative above 1 and absolute below it: at 200 the two values may differ by
                // 0.0002, at 0 by 0.000001. A NaN on either side makes the comparison false, so it
                // counts as a mismatch.
                same = same && std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(b));
            }
    }
    if (same) return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(got) << "\n  want " << testing::PrintToString(want);
}

// The same box on frames first .. last.
Boxes span(long long first, long long last, Box b) {
    Boxes out;
    // Both ends are included: span(5, 7, b) fills frames 5, 6 and 7.
    for (long long q = first; q <= last; ++q) out[q] = {b};
    return out;
}

// On a frame that both tables have, the boxes of `b` go behind those of `a`. Order within a frame
// is part of the comparison, so the order of the arguments states the expected order of the
// entries.
Boxes joined(Boxes a, const Boxes& b) {
    for (const auto& [f, boxes] : b) a[f].insert(a[f].end(), boxes.begin(), boxes.end());
    return a;
}

}  // namespace

// Whatever does not join the first track must vanish without a trace: a lone unsure detection is
// too little to be judged, so it appears neither in masks nor in either face count.
TEST(Decision, Tracking) {
    // The first face is an allowed person's (sure, cosine 1); the others are
    // unsure faces that are not judged, so the accepted track's keep boxes
    // show exactly which faces joined it. A face that starts a track of its
    // own is dropped with it.
    const Box B{100, 100, 40, 40};
    auto at = [](float x, float w) { return Box{x, 100, w, 40}; };
    struct Case {
        const char* what;
        // A cut is the number of the first frame of the new shot: with a cut at 4, frame 3 still
        // belongs to the old shot and frame 4 does not.
        std::vector<long long> cuts;
        std::vector<Face> faces;
        Boxes kept;
    };
    // Overlap is intersection over union. Against B, x = 123.9 shares 16.1 x 40 = 644 of 2556,
    // about 0.252, and joins; x = 124 shares 640 of 2560, which is 0.25, and does not. In the
    // widest-first case both candidates overlap enough (144 / 400 = 0.36 and 361 / 400 = 0.90),
    // and the narrower one comes first in the rows, so matching in row order alone would give a
    // different result. In the equal-width case both candidates overlap B equally, which leaves
    // row order to decide.
    const Case cases[] = {
        {"overlap just above 0.25 continues the track", {}, {{0, B}, unsure(1, at(123.9f, 40))},
         {{0, {B}}, {1, {at(123.9f, 40)}}}},
        {"overlap of 0.25 (less the guard) starts a new track", {}, {{0, B}, unsure(1, at(124, 40))}, {{0, {B}}}},
        {"8 frames after the last detection continues", {}, {{0, B}, unsure(8, B)}, {{0, {B}}, {8, {B}}}},
        {"9 frames after starts a new track", {}, {{0, B}, unsure(9, B)}, {{0, {B}}}},
        {"the gap counts from the track's last detection", {},
         {{0, B}, unsure(6, B), unsure(14, B)}, {{0, {B}}, {6, {B}}, {14, {B}}}},
        {"a cut ends the track whatever the overlap", {4}, {{0, B}, unsure(4, B)}, {{0, {B}}}},
        {"the frame before a cut is the same shot", {4}, {{0, B}, unsure(3, B)}, {{0, {B}}, {3, {B}}}},
        {"a second face of the same frame never joins; on a tie the older track wins", {},
         {{0, B}, unsure(0, B), unsure(1, B)}, {{0, {B}}, {1, {B}}}},
        {"the widest candidate is matched first", {},
         {{0, {0, 0, 20, 20}}, unsure(1, {0, 0, 12, 12}), unsure(1, {0, 0, 19, 19})},
         {{0, {{0, 0, 20, 20}}}, {1, {{0, 0, 19, 19}}}}},
        {"equal widths are matched in row order", {},
         {{0, B}, unsure(1, at(101, 40)), unsure(1, at(99, 40))}, {{0, {B}}, {1, {at(101, 40)}}}},
        {"a score of 0.5 is a candidate", {}, {{0, at(0, 100)}, unsure(1, at(0, 100), 0.5f)},
         {{0, {at(0, 100)}}, {1, {at(0, 100)}}}},
        {"below 0.5 is not", {}, {{0, at(0, 100)}, unsure(1, at(0, 100), std::nextafter(0.5f, 0.0f))},
         {{0, {at(0, 100)}}}},
        {"width 200 takes the 0.5 floor", {}, {{0, at(0, 200)}, unsure(1, at(0, 200), 0.84f)},
         {{0, {at(0, 200)}}, {1, {at(0, 200)}}}},
        {"wider than 200 needs 0.85", {}, {{0, at(0, 201), 0.9f}, unsure(1, at(0, 201), 0.84f)},
         {{0, {at(0, 201)}}}},
        {"wider than 200 at 0.85 is a candidate", {}, {{0, at(0, 201), 0.9f}, unsure(1, at(0, 201), 0.85f)},
         {{0, {at(0, 201)}}, {1, {at(0, 201)}}}},
    };
    for (const auto& c : cases) {
        Folder f{.cuts = c.cuts, .faces = c.faces, .persons = 1};
        // Cosine 1 on the one sure face gives the track a mean of 1, so it is accepted however
        // many unsure faces join it.
        f.faces[0].sim = 1;
        const Decided d = decide_on(f);
        EXPECT_EQ(d.keeps, c.kept) << c.what;
        // Empty means no frame entries at all, not entries with empty lists.
        EXPECT_TRUE(d.masks.empty()) << c.what;
        EXPECT_EQ(d.log, std::vector<std::string>{summary(0, 1, 0)}) << c.what;
    }
}

// The rule under test: if a track has sure faces, they alone are judged; if not, it needs at least
// 3 detections and a best score of 0.8, and then all are judged. The weighted mean of each face's
// best cosine must reach 0.4, or 0.44 when the median width is below 60. Without references a
// judged track is blurred.
TEST(Decision, Judging) {
    // One track per case: its faces on frames 0, 1, 2, ... in boxes of one
    // height, so that they link whatever their widths.
    struct Seen {
        float width;
        float score = 1;
        bool sure = true;
        float sim = 0;
        int ref = 0;
    };
    struct Case {
        const char* what;
        int persons;
        std::vector<Seen> track;
        int blurred, accepted;
    };
    // Held as a float so that std::nextafter steps to the next smaller 32-bit value; a double
    // argument would give a far smaller step, lost again in the conversion to float.
    const float at_044 = 0.44f;
    // The cosine 0.42 lies between the two thresholds, so the outcome tells which one was used:
    // widths 50 and 70 have the median 60 and pass at 0.4, while 50 and 69 have 59.5 and fail at
    // 0.44. The case with reference row 3 uses the second person's last row; its cosine with the
    // other three rows is 0, so looking at fewer rows would blur the track.
    const Case cases[] = {
        {"no sure face, 2 detections: dropped", 1, {{100, 0.9f, false, 1}, {100, 0.9f, false, 1}}, 0, 0},
        {"no sure face, best score below 0.8: dropped", 1,
         {{100, 0.79f, false, 1}, {100, 0.79f, false, 1}, {100, 0.79f, false, 1}}, 0, 0},
        {"no sure face, 3 detections, best 0.8: judged on all", 1,
         {{100, 0.5f, false, 0.5f}, {100, 0.8f, false, 0.5f}, {100, 0.6f, false, 0.5f}}, 0, 1},
        {"no sure face and no references: blurred", 0,
         {{100, 0.8f, false}, {100, 0.8f, false}, {100, 0.8f, false}}, 1, 0},
        {"only the sure faces are judged", 1, {{100, 1, true, 0.9f}, {100, 0.9f, false}, {100, 0.9f, false}}, 0, 1},
        {"no references: a sure track is blurred", 0, {{100, 1, true, 1}}, 1, 0},
        {"the similarity is the best over every reference row", 2, {{100, 1, true, 0.5f, 3}}, 0, 1},
        // Weights min(width, 200) x score: 0.7 x 180 / 330 = 0.38; with the
        // plain width 0.42, with the clipped width alone 0.4.
        {"the weight clips the width at 200 and takes the score", 1,
         {{150, 1, true, 0}, {250, 0.9f, true, 0.7f}}, 1, 0},
        // (0.1 x 70 + 0.6 x 180) / 250 = 0.46; unweighted 0.35.
        {"a heavy face outweighs a light one", 1, {{100, 0.7f, true, 0.1f}, {250, 0.9f, true, 0.6f}}, 0, 1},
        {"a median width below 60 asks for 0.44", 1, {{59, 1, true, 0.42f}}, 1, 0},
        {"a median width of 60 asks for 0.4", 1, {{60, 1, true, 0.42f}}, 0, 1},
        {"even count: the median is the mean of the middle widths (60)", 1,
         {{50, 1, true, 0.42f}, {70, 1, true, 0.42f}}, 0, 1},
        {"even count: the median is the mean of the middle widths (59.5)", 1,
         {{50, 1, true, 0.42f}, {69, 1, true, 0.42f}}, 1, 0},
        {"a mean exactly at 0.4 accepts", 1, {{100, 1, true, 0.4f}}, 0, 1},
        // 0.44 in single precision lies below 0.44: equal only when both sides are 32-bit.
        {"a mean exactly at 0.44, compared in single precision, accepts", 1, {{50, 1, true, at_044}}, 0, 1},
        {"just below 0.44 is blurred", 1, {{50, 1, true, std::nextafter(at_044, 0.0f)}}, 1, 0},
    };
    for (const auto& c : cases) {
        Folder f{.persons = c.persons};
        for (size_t i = 0; i < c.track.size(); ++i) {
            const Seen& s = c.track[i];
            // With the same corner and height, the overlap of two boxes is the ratio of their
            // widths. The most unequal neighbours, 100 and 250, still reach 0.4, above the 0.25
            // needed to link. Boxes 250 wide carry a score of 0.9 because faces wider than 200
            // need 0.85.
            f.faces.push_back({static_cast<long long>(i), {10, 10, s.width, 150}, s.score, s.sure, s.sim, s.ref});
        }
        const Decided d = decide_on(f);
        EXPECT_EQ(d.log, std::vector<std::string>{summary(c.blurred, c.accepted, 0)}) << c.what;
        // Each face has a frame of its own, so an accepted track yields as many keep frames as it
        // has detections.
        EXPECT_EQ(d.keeps.size(), c.accepted ? c.track.size() : 0u) << c.what;
        EXPECT_EQ(d.masks.empty(), c.blurred == 0) << c.what;
    }
}

TEST(Decision, AcceptedTrackKeepsItsOwnFramesOnly) {
    // Sure and unsure detections alike, on their own frames, no spread.
    const Box a{10, 10, 80, 80}, b{12, 10, 80, 80};
    // The gaps of 4 and 3 frames are within the 8 that a track survives, so all three detections
    // form one track. The unsure one is not judged but keeps its box, and frames 6 to 8, 10 and 11
    // get no entry.
    Folder f{.n = 40, .faces = {{5, a, 1, true, 0.9f}, unsure(9, b), {12, a, 1, true, 0.9f}}, .persons = 1};
    const Decided d = decide_on(f);
    EXPECT_EQ(d.keeps, (Boxes{{5, {a}}, {9, {b}}, {12, {a}}}));
    EXPECT_TRUE(d.masks.empty());
}

TEST(Decision, FaceRegions) {
    // Without references every judged track is blurred.
    const Box A{0, 0, 40, 40}, C{8, 4, 48, 44}, Far{200, 0, 40, 40};
    struct Case {
        const char* what;
        long long n;
        std::vector<long long> cuts;
        std::vector<Face> faces;
        Boxes want;
    };
    // A track's region runs from 5 frames before its first detection to 5 frames after its last,
    // cut off at the shot's and the clip's ends: a single detection on frame 7 of 10 covers 2 to
    // 9. Outside the detections the nearest box is held still. Between them it is interpolated:
    // from A on frame 0 to C on frame 4, frame 1 takes a quarter of the way, so x goes from 0 to 2
    // and the width from 40 to 42.
    const Case cases[] = {
        {"a first detection on frame 2 also covers frames 0 and 1, the last 6 frames from its own", 20, {},
         {{2, A}}, span(0, 7, A)},
        {"the spread before stays out of an earlier shot", 20, {8}, {{10, A}}, span(8, 15, A)},
        {"a detection on a shot's first frame covers no earlier frame", 20, {10}, {{10, A}}, span(10, 15, A)},
        {"a last detection on n - 3 covers n - 3 to n - 1", 10, {}, {{7, A}}, span(2, 9, A)},
        {"a last detection 2 frames before a cut covers itself and the next frame", 20, {12}, {{10, A}},
         span(5, 11, A)},
        {"between detections the box moves linearly to the next", 20, {}, {{0, A}, {4, C}},
         joined(Boxes{{0, {A}}, {1, {{2, 1, 42, 41}}}, {2, {{4, 2, 44, 42}}}, {3, {{6, 3, 46, 43}}}},
                span(4, 9, C))},
        {"tracks in creation order, the spread before a later track after the earlier's entries", 20, {},
         {{0, A}, {2, Far}}, joined(span(0, 5, A), span(0, 7, Far))},
        {"a face below the score floor yields nothing", 20, {}, {{2, A, 0.4f}}, {}},
    };
    for (const auto& c : cases) {
        const Decided d = decide_on({.n = c.n, .cuts = c.cuts, .faces = c.faces});
        // Reading the boxes as kind "f" also fails the case if any entry of another kind turns up.
        EXPECT_TRUE(nearly(boxes_of(d.masks, "f"), c.want)) << c.what;
        EXPECT_TRUE(d.keeps.empty()) << c.what;
    }
}

TEST(Decision, InterpolationIsSinglePrecision) {
    // Thirds do not come out even: each value is b x float(1 - a) + c x float(a)
    // in 32-bit arithmetic.
    const Box b{0.1f, 1000.3f, 40, 40}, c{3.7f, 1002.9f, 41, 43};
    const Decided d = decide_on({.n = 10, .faces = {{0, b}, {3, c}}});
    // Frames 1 and 2 are the ones strictly between the two detections, with a = 1/3 and 2/3.
    for (int q = 1; q < 3; ++q) {
        const double a = q / 3.0;
        // The fraction is formed in double and the two weights are narrowed separately. Taking 1 -
        // to in single precision instead could differ in the last bit and break the exact
        // comparison below.
        const auto to = static_cast<float>(a), from = static_cast<float>(1 - a);
        Box want;
        for (int i = 0; i < 4; ++i) {
            // Storing each product in a volatile float forces it to be rounded to 32 bits before
            // the addition.
            volatile float left = b[i] * from, right = c[i] * to;  // no fused multiply-add
            want[i] = left + right;
        }
        ASSERT_EQ(d.masks.at(q).size(), 1u);
        EXPECT_EQ(d.masks.at(q)[0].box, want) << "frame " << q;
    }
}

TEST(Decision, AcceptedFaceFilter) {
    // K is accepted (frames 2 and 5). Blurred faces centred inside K grown by
    // 20 % (x 90 .. 160, y 90 .. 160) vanish on K's frames only; one centred
    // on the grown edge stays. Text is never tested against faces.
    const Box K{100, 100, 50, 50};
    // Its centre lies outside K itself, which ends at x = 150, so it is removed only if K is
    // really grown first.
    const Box inside{150, 120, 10, 10};  // centre (155, 125)
    const Box edge{150, 100, 20, 50};    // centre (160, 125)
    const Box text{120, 120, 10, 10};    // centre (125, 125)
    Folder f{.n = 20,
             .faces = {{2, K, 1, true, 1}, {5, K, 1, true, 1}, {5, inside}, {9, edge}},
             .persons = 1,
             .texts = {{6, {text}}}};
    const Decided d = decide_on(f);
    EXPECT_EQ(d.keeps, (Boxes{{2, {K}}, {5, {K}}}));

    // The two blurred faces overlap by 100 / 1000 = 0.1 and so form separate tracks. One detection
    // on frame 5 spreads over 0 to 10, the other on frame 9 over 4 to 14.
    Boxes faces = joined(span(0, 10, inside), span(4, 14, edge));
    // Frame 2 is before the second face's spread, so dropping the first face leaves nothing there.
    // On frame 5 the second face remains.
    faces[2] = {};
    faces[5] = {edge};
    Boxes got;
    for (const auto& [q, list] : d.masks) {
        auto& boxes = got[q];
        for (const auto& r : list)
            if (r.kind == "f") boxes.push_back(r.box);
    }
    EXPECT_TRUE(nearly(got, faces));
    EXPECT_TRUE(d.masks.at(2).empty()) << "a frame that lost all its entries stays with an empty list";
    // Text found on frame 6 covers 5 to 9. On frame 5 its centre lies inside the accepted face,
    // and it must stay all the same.
    for (long long q = 5; q <= 9; ++q) {
        ASSERT_FALSE(d.masks.at(q).empty());
        EXPECT_EQ(d.masks.at(q).back().kind, "t") << "text after the faces on frame " << q;
        EXPECT_EQ(d.masks.at(q).back().box, text);
    }
    // Tracks are counted, not boxes: both blurred tracks count although one lost its region on two
    // frames.
    EXPECT_EQ(d.log, std::vector<std::string>{summary(2, 1, 1)});
}

// A text found on searched frame p is blurred from p - 1 to p + 3 within its shot and the clip. An
// allowed logo is kept from p to p + 2, limited by the end of the clip but not by cuts.
TEST(Decision, TextAndLogos) {
    const Box T{600, 300, 40, 20};   // centre (620, 310)
    const Box L{590, 290, 20, 20};   // grown by 15 %: x 587 .. 613 -> does not shield T
    const Box L2{600, 300, 18, 18};  // grown by 15 %: x 597.3 .. 620.7, y 297.3 .. 320.7 -> shields T
    const Box F{100, 400, 40, 20};   // far from every logo
    // A box 20 high whose vertical centre is exactly `cy`, since the subtitle rule looks at the
    // centre and not at an edge.
    auto centred_y = [](float cy) { return Box{100, cy - 10, 40, 20}; };
    struct Case {
        const char* what;
        long long n;
        std::vector<long long> cuts;
        // Share of the frame height, measured from the bottom, that is left to subtitles: 0.2 of
        // 720 puts the line at 576. A centre on the line is still blurred. 0 turns the band off.
        double sub_band;
        Boxes texts, keeplogo;
        Boxes want_masks, want_keeps;
        // Texts found and blurred, each counted once however many frames it covers; shielded texts
        // and subtitles are left out.
        int counted;
    };
    // The number-order case shows on frames 11 and 12, where both spreads meet: as text "12" sorts
    // before "9", which would put L ahead of T. In the case with a logo of another searched frame,
    // the kept logo (3 to 5) and the blurred text (5 to 9) share frame 5, and the text is still
    // blurred there, because shielding compares boxes found on the same searched frame.
    const Case cases[] = {
        {"found on frame 0: frames 0 to 3", 20, {}, 0, {{0, {T}}}, {}, span(0, 3, T), {}, 1},
        {"found on frame n - 1: frames n - 2 and n - 1", 10, {}, 0, {{9, {T}}}, {}, span(8, 9, T), {}, 1},
        {"a cut at p + 2 ends it at p + 1", 20, {8}, 0, {{6, {T}}}, {}, span(5, 7, T), {}, 1},
        {"on a shot's first frame the frame before is passed over", 20, {6}, 0, {{6, {T}}}, {}, span(6, 9, T), {},
         1},
        {"searched frames ascending, stored order within one", 20, {}, 0, {{3, {T, L}}, {6, {L2}}}, {},
         joined(joined(span(2, 6, T), span(2, 6, L)), span(5, 9, L2)), {}, 3},
        {"searched frames in number order, not in the order of their key texts", 20, {}, 0, {{9, {T}}, {12, {L}}},
         {}, joined(span(8, 12, T), span(11, 15, L)), {}, 2},
        {"an allowed logo of the same frame shields a text centred in it grown by 15 %", 20, {}, 0,
         {{3, {T, F}}}, {{3, {L2}}}, span(2, 6, F), span(3, 5, L2), 1},
        {"a logo that does not reach the centre shields nothing", 20, {}, 0, {{3, {T}}}, {{3, {L}}},
         span(2, 6, T), span(3, 5, L), 1},
        {"a logo of another searched frame shields nothing", 20, {}, 0, {{6, {T}}}, {{3, {L2}}}, span(5, 9, T),
         span(3, 5, L2), 1},
        {"a logo stays sharp for TEXT_EVERY frames across a cut", 20, {4}, 0, {}, {{3, {L}}}, {}, span(3, 5, L), 0},
        {"a logo never stays beyond frame n - 1", 10, {}, 0, {}, {{9, {L}}}, {}, span(9, 9, L), 0},
        {"subtitle band 0.2 at H 720: a centre on the line 576 is blurred", 20, {}, 0.2, {{3, {centred_y(576)}}},
         {}, span(2, 6, centred_y(576)), {}, 1},
        {"a centre below the line is a subtitle and not counted", 20, {}, 0.2, {{3, {centred_y(577)}}}, {}, {},
         {}, 0},
        {"without a band the bottom of the frame is no different", 20, {}, 0, {{3, {centred_y(715)}}}, {},
         span(2, 6, centred_y(715)), {}, 1},
    };
    for (const auto& c : cases) {
        const Decided d =
            decide_on({.n = c.n, .cuts = c.cuts, .texts = c.texts, .keeplogo = c.keeplogo}, c.sub_band);
        // Exact equality works here because text boxes are carried from frame to frame without
        // interpolation.
        EXPECT_EQ(boxes_of(d.masks, "t"), c.want_masks) << c.what;
        EXPECT_EQ(d.keeps, c.want_keeps) << c.what;
        EXPECT_EQ(d.log, std::vector<std::string>{summary(0, 0, c.counted)}) << c.what;
    }
}

TEST(Decision, KeepsHoldAcceptedFacesBeforeLogos) {
    const Box face{10, 10, 80, 80}, logo{400, 10, 30, 30};
    Folder f{.n = 20, .faces = {{4, face, 1, true, 1}}, .persons = 1, .keeplogo = {{3, {logo}}}};
    const Decided d = decide_on(f);
    // The face is kept on frame 4 alone and the logo on 3 to 5, so frame 4 is the one place where
    // their order can be seen.
    EXPECT_EQ(d.keeps, (Boxes{{3, {logo}}, {4, {face, logo}}, {5, {logo}}}));
}

// A clip without frames is valid as long as it has no detections: the tables stay empty and the
// summary is still logged, with zeros.
TEST(Decision, NoFramesGiveEmptyTables) {
    const Decided d = decide_on({.n = 0});
    EXPECT_TRUE(d.masks.empty());
    EXPECT_TRUE(d.keeps.empty());
    EXPECT_EQ(d.log, std::vector<std::string>{"판정: 블러 얼굴 추적 0 · 허용 인물 추적 0 · 블러 글자/상표 0건"});
}

TEST(Decision, SameTablesWhenCalledTwice) {
    Folder f{.n = 60, .cuts = {25}, .persons = 1, .texts = {{0, {{5, 5, 30, 10}}}, {24, {{50, 600, 300, 40}}}},
             .keeplogo = {{24, {{900, 20, 60, 60}}}}};
    // Detections on every second frame, moving 3 pixels each time, link easily, and the two faces
    // are 300 pixels apart. The cut at 25 splits each into one track for frames 0 to 24 and one
    // for 26 to 58, hence two accepted and two blurred.
    for (long long q = 0; q < 60; q += 2) {
        const float x = 100 + 1.5f * static_cast<float>(q);
        f.faces.push_back({q, {x, 100, 60, 70}, 0.95f, true, 0.9f});          // allowed
        f.faces.push_back({q, {x + 300, 120, 45, 50}, 0.9f, q % 3 != 0, 0.1f});  // not allowed
    }
    fixtures::TempDir work;
    write_folder(work.path(), f);
    fixtures::LogLines log;
    // Both calls read the same folder, so a decision that changed its files or kept state between
    // calls would show up as a difference.
    const auto first = engine::decide(work.path(), log.fn(), 0.2);
    const auto second = engine::decide(work.path(), log.fn(), 0.2);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], log.lines[1]);
    EXPECT_EQ(first.second, second.second);
    // The sizes are asserted first because the loop looks up every frame of the first table in the
    // second and then indexes both lists together.
    ASSERT_EQ(first.first.size(), second.first.size());
    for (const auto& [q, list] : first.first) {
        const auto& again = second.first.at(q);
        ASSERT_EQ(list.size(), again.size()) << "frame " << q;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].kind, again[i].kind);
            EXPECT_EQ(list[i].box, again[i].box);
        }
    }
    // The text on frame 24 has its centre at y = 620, below the line at 576, so only the one on
    // frame 0 counts.
    EXPECT_EQ(log.lines[0], summary(2, 2, 1)) << "one track per face and shot; the subtitle passed over";
}

TEST(Decision, FrameOfADetectionIsItsSlotTruncatedTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Box face{0, 0, 40, 40};
    struct Case {
        float slot;
        long long n;
        long long frame;  // -1: refused
    };
    // Dropping the fraction maps -0.999 to frame 0 and 4.999 to frame 4, while -1 and 5 are
    // already outside a clip of 5. NaN, the infinities and values such as 1e30 do not fit an
    // integer, and converting them is undefined in C++, so the range has to be tested on the
    // float. With n = 0 there is no valid frame, and even slot 0 is refused.
    const Case cases[] = {
        {-0.5f, 5, 0}, {-0.999f, 5, 0}, {2.75f, 5, 2},  {4.5f, 5, 4},   {4.999f, 5, 4},   {5.0f, 5, -1},
        {-1.0f, 10, -1}, {10.0f, 10, -1}, {1e6f, 10, -1}, {1e30f, 10, -1}, {FLT_MAX, 10, -1}, {nan, 10, -1},
        {inf, 10, -1},   {-inf, 10, -1},  {0.0f, 0, -1},  {-0.5f, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cv::format("slot %g, n %lld", c.slot, c.n));
        fixtures::TempDir work;
        // An accepted face: it keeps its box on its own frame only.
        write_folder(work.path(), {.n = c.n, .faces = {{0, face, 1, true, 1}}, .persons = 1});
        // Face::frame is an integer and cannot express 2.75 or NaN, so the folder is first written
        // with frame 0 and the slot then replaced in the stored row.
        engine::FacesFile faces = engine::read_faces(work.path());
        faces.rows.at<float>(0, 0) = c.slot;
        engine::write_faces(work.path(), faces);
        fixtures::LogLines log;
        if (c.frame >= 0) {
            EXPECT_EQ(engine::decide(work.path(), log.fn()).second, (Boxes{{c.frame, {face}}}));
            // Skips the check for an empty log at the end of the loop, since a successful decision
            // logs its summary.
            continue;
        }
        // Caught by hand rather than with EXPECT_THROW so that the message can be examined; an
        // exception of another type still fails the test.
        try {
            engine::decide(work.path(), log.fn());
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(work.path() + "/faces.npz"), std::string::npos) << what;
            // For an empty clip the range would read "0 … -1", so a separate message is expected
            // and that range must not appear. For n = 10 the range ends in 9.
            if (c.n == 0) {
                EXPECT_NE(what.find("작업 폴더에 분석한 프레임이 없습니다"), std::string::npos) << what;
                EXPECT_EQ(what.find("0 … -1"), std::string::npos) << what;
            } else {
                EXPECT_NE(what.find(cv::format("분석한 프레임 0 … %lld 밖", c.n - 1)), std::string::npos) << what;
            }
        }
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(Decision, DamagedOrMissingFilesFail) {
    fixtures::TempDir empty;
    fixtures::LogLines log;
    EXPECT_ANY_THROW(engine::decide(empty.path(), log.fn()));

    fixtures::TempDir work;
    write_folder(work.path(), {.faces = {{0, {0, 0, 40, 40}}, {1, {0, 0, 40, 40}}}});
    engine::FacesFile faces = engine::read_faces(work.path());
    // rowRange gives a view of the old matrix; clone makes the single row a matrix with its own
    // data before it is written.
    faces.embs = faces.embs.rowRange(0, 1).clone();  // one feature for two detections
    engine::write_faces(work.path(), faces);
    EXPECT_THROW(engine::decide(work.path(), log.fn()), std::runtime_error);

    write_folder(work.path(), {.n = -1});  // would size the per-frame lists
    EXPECT_THROW(engine::decide(work.path(), log.fn()), std::runtime_error);
    // One collector serves all three calls, so this covers each of them: a refused folder leaves
    // no summary behind.
    EXPECT_TRUE(log.lines.empty());
}
