// The analysis pass on the real short video and on clips composed from the
// real pictures, through the real ffmpeg and the real models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using engine::Box;
using json = nlohmann::ordered_json;

namespace {

// Holds what one pass leaves behind, all in memory, because the work folder is local to analyse()
// and out of reach by the time a check runs.
struct Analysis {
    std::vector<std::string> log;
    engine::FacesFile faces;
    json meta;
};

// Runs one whole pass in a fresh work folder and reads both work files back before that folder
// goes out of scope. It passes no stop callback and catches nothing, so a failing pass fails the
// calling test.
Analysis analyse(const std::string& src, const std::vector<std::string>& persons = {},
                 const std::vector<std::string>& logos = {}, const std::optional<std::string>& lut = std::nullopt) {
    fixtures::TempDir work;
    fixtures::LogLines log;
    engine::analyze(src, work.path(), persons, logos, lut, log.fn());
    Analysis a;
    a.log = log.lines;
    a.faces = engine::read_faces(work.path());
    a.meta = json::parse(fixtures::read_file(work / "meta.json"));  // in file order, which the tests check too
    return a;
}

// The keys come in the order the file stores them, so comparing with a sorted list checks the
// order as well as the set. A key that is not a number makes stoll throw.
std::vector<long long> int_keys(const json& obj) {
    std::vector<long long> k;
    for (const auto& [key, value] : obj.items()) k.push_back(std::stoll(key));
    return k;
}

// Frame 0 is searched, then every TEXT_EVERY-th frame below n. With n = 4 and a step of 3 that
// gives 0 and 3, the keys the logo clip expects.
std::vector<long long> searched_frames(long long n) {
    std::vector<long long> k;
    for (long long f = 0; f < n; f += engine::TEXT_EVERY) k.push_back(f);
    return k;
}

// Each entry starts with x, y, width and height; whatever follows those four values is ignored.
std::vector<Box> boxes(const json& list) {
    std::vector<Box> b;
    for (const auto& v : list)
        b.push_back({v[0].get<float>(), v[1].get<float>(), v[2].get<float>(), v[3].get<float>()});
    return b;
}

// Detections of each frame, as row indices of faces.npz.
std::vector<std::vector<int>> rows_by_frame(const engine::FacesFile& f) {
    // Column 0 holds the frame number as a float. Rows keep their stored order within a frame, so
    // by[f][0] is the first detection stored for frame f. A row naming a frame at or past n makes
    // at() throw instead of writing out of range.
    std::vector<std::vector<int>> by(static_cast<size_t>(f.n));
    for (int i = 0; i < f.rows.rows; ++i) by.at(static_cast<size_t>(f.rows.at<float>(i, 0))).push_back(i);
    return by;
}

// A searched frame without text is stored with an empty list, so counting keys would count
// searches; each non-empty list adds one here.
long long frames_with_text(const json& meta) {
    long long k = 0;
    for (const auto& [key, list] : meta["texts"].items()) k += !list.empty();
    return k;
}

// Rebuilds the closing log line from the two work files, so comparing it with the log also checks
// that both agree. The first number is shots, not cuts: one cut gives 2.
std::string summary(const Analysis& a) {
    return cv::format("분석 끝: 컷 %d개 · 얼굴 검출 %d건 · 글자·상표 검출 프레임 %lld",
                      static_cast<int>(a.meta["cuts"].size()) + 1, a.faces.rows.rows, frames_with_text(a.meta));
}

// Both edges of the box are tested against the rectangle grown by `slack` on each side. A box of
// zero width and height tests a single point.
bool inside(const Box& b, const cv::Rect& r, float slack) {
    return b[0] >= r.x - slack && b[1] >= r.y - slack && b[0] + b[2] <= r.x + r.width + slack &&
           b[1] + b[3] <= r.y + r.height + slack;
}

}  // namespace

// ---- the real short video ----------------------------------------------------

namespace real_footage {

// ffmpeg repeats the black first frame of this AVI (its first packets carry
// no time stamps), so the decoded pictures may sit one index later than the
// container counts them.
long long shift(const Analysis& a) { return a.faces.n - 270; }

void every_frame_analysed_and_the_probe_stored(const Analysis& a) {
    // An ASSERT in these helpers ends the helper alone; the test goes on with the next one. The
    // later checks take shift() to be 0 or 1.
    ASSERT_TRUE(shift(a) == 0 || shift(a) == 1) << a.faces.n;
    const json& info = a.meta["info"];
    EXPECT_NEAR(info["fps"].get<double>(), 23.976, 1e-3);
    // The stored count is the container's, so it stays 270 even when 271 pictures were decoded and
    // faces.n says so.
    EXPECT_EQ(info["n"], 270);
    EXPECT_EQ(info["W"], 720);
    EXPECT_EQ(info["H"], 528);
    // No photo was given: the reference matrix has no rows but keeps the feature width.
    EXPECT_EQ(a.faces.pref.rows, 0);
    EXPECT_EQ(a.faces.pref.cols, 128);
}

void only_the_cut_from_the_black_frame_is_found(const Analysis& a) {
    // A cut is stored as the first frame of the new shot. With one black frame that is 1; when
    // ffmpeg repeats it, frames 0 and 1 are black and the cut moves to 2.
    EXPECT_EQ(a.meta["cuts"].get<std::vector<long long>>(), std::vector<long long>{1 + shift(a)});
    // Shot 0 is the black frame alone; every later sample belongs to shot 1.
    EXPECT_EQ(int_keys(a.meta["shot_stats"]), (std::vector<long long>{0, 1}));
    // Each shot stores two rows, channel means and then channel deviations, in the order L, a, b.
    // Black has zero lightness, and 128 is the neutral value of a in 8-bit Lab.
    const json& black = a.meta["shot_stats"]["0"];
    EXPECT_LT(black[0][0].get<double>(), 1.0);            // L
    EXPECT_NEAR(black[0][1].get<double>(), 128.0, 1.0);   // a
    EXPECT_NEAR(black[1][0].get<double>(), 0.001, 1e-6);  // a flat picture: the added 0.001 alone
    const double scene_l = a.meta["shot_stats"]["1"][0][0].get<double>();
    EXPECT_GT(scene_l, 20.0);  // a dim restaurant scene
    EXPECT_LT(scene_l, 120.0);
}

void text_only_where_the_eye_is_read_as_text(const Analysis& a) {
    // Every searched frame must have a key, even with nothing found on it, so a missing key means
    // the frame was skipped.
    EXPECT_EQ(int_keys(a.meta["texts"]), searched_frames(a.faces.n));
    EXPECT_EQ(int_keys(a.meta["keeplogo"]), searched_frames(a.faces.n));
    // The text detector finds one small box on the woman's eye on source
    // frames 37 to 39 and 156, and nothing else in the clip.
    std::set<long long> eye;
    // Source frames are moved by the shift first and then tested against the search step. Without
    // a shift the searched ones are 39 and 156. With a shift of 1 the candidates become 38, 39, 40
    // and 157, and 39 alone is left.
    for (long long f : {37, 38, 39, 156})
        if ((f + shift(a)) % engine::TEXT_EVERY == 0) eye.insert(f + shift(a));
    for (const auto& [key, list] : a.meta["texts"].items()) {
        if (!eye.count(std::stoll(key))) {
            EXPECT_TRUE(list.empty()) << key;
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << key;
        const Box b = boxes(list)[0];
        // The area is bounded on both sides rather than fixed, which leaves room for small
        // differences in the detector's box.
        EXPECT_GT(b[2] * b[3], 100.0f) << key;
        EXPECT_LT(b[2] * b[3], 300.0f) << key;
    }
    for (const auto& [key, list] : a.meta["keeplogo"].items()) EXPECT_TRUE(list.empty()) << key;
}

void faces_in_frame_order_with_unit_features(const Analysis& a) {
    const cv::Mat& rows = a.faces.rows;
    // The 16 slots are the frame, the box (x, y, width, height), the score and five landmark
    // points as x, y pairs. Row i of embs belongs to row i of rows, hence the equal row counts.
    ASSERT_EQ(rows.cols, 16);
    ASSERT_EQ(a.faces.embs.rows, rows.rows);
    ASSERT_EQ(a.faces.embs.cols, 128);
    const auto by = rows_by_frame(a.faces);
    EXPECT_FALSE(by[0].empty()) << "the detector's false faces on the black frame are kept";
    int with_faces = 0;
    // Starts at 1 because the false faces on frame 0 say nothing about the scene.
    for (long long f = 1; f < a.faces.n; ++f) with_faces += !by[f].empty();
    EXPECT_GT(with_faces, 200);  // one or two animated faces on most frames
    for (int i = 0; i < rows.rows; ++i) {
        if (i > 0) {
            // Equal neighbours are allowed, since two faces on one frame give two rows with the
            // same number.
            EXPECT_LE(rows.at<float>(i - 1, 0), rows.at<float>(i, 0));
        }
        EXPECT_GE(rows.at<float>(i, 5), 0.45f) << "score in slot 5";
        EXPECT_LE(rows.at<float>(i, 5), 1.0f);
        // Unit length lets a plain dot product of two features serve as their cosine similarity.
        EXPECT_NEAR(cv::norm(a.faces.embs.row(i)), 1.0, 1e-5);
    }
}

void count_line_then_summary(const Analysis& a) {
    // The exact list also states that no progress line is logged for this clip, whereas the
    // 300-frame clip below logs one.
    EXPECT_EQ(a.log, (std::vector<std::string>{"허용 인물 견본 0개 · 허용 상표 0개", summary(a)}));
    // rfind with position 0 tests for a prefix. The summary is derived from the same results, so
    // this fixed text is what pins the number of shots at 2.
    EXPECT_EQ(a.log.back().rfind("분석 끝: 컷 2개 · 얼굴 검출 ", 0), 0u);
}

}  // namespace real_footage

// One analysis per test process (it is the costly part), checked as a whole.
TEST(RealFootage, AnalysedAsTheModelsSeeIt) {
    using namespace real_footage;
    // No photos, logos or LUT are passed, which is why the checks expect an empty reference matrix
    // and empty keeplogo lists.
    const Analysis a = analyse(fixtures::testdata("Megamind.avi"));
    every_frame_analysed_and_the_probe_stored(a);
    only_the_cut_from_the_black_frame_is_found(a);
    text_only_where_the_eye_is_read_as_text(a);
    faces_in_frame_order_with_unit_features(a);
    count_line_then_summary(a);
}

// ---- a composed clip: a moving face, cuts, a page of text ----------------------

namespace composed {

// With the shot starts below, the shots last 150, 6, 4 and 140 frames. The expected counts in the
// checks follow from these numbers, so changing one means working them out again.
constexpr int W = 640, H = 360, N = 300;
// Shots: the astronaut moving right, fruits, Grace Hopper (no sampled
// frame), a printed page.
constexpr int FRUITS = 150, GRACE = 156, PAGE = 160;
const cv::Rect page_at{20, 41, 600, 277};
const cv::Rect grace_at{170, 0, 300, 352};
// Two pixels to the right per frame: x is 20 on frame 0 and 318 on frame 149, where the right edge
// at 558 is still inside the 640-wide picture.
cv::Rect face_at(int f) { return {20 + 2 * f, 60, 240, 240}; }

void write(const std::string& path) {
    // The pictures are loaded once, outside the callback, and pasted into a new ground for each
    // frame.
    const cv::Mat astronaut = fixtures::picture("astronaut.png"), fruits = fixtures::picture("fruits.jpg"),
                  grace = fixtures::picture("grace_hopper.jpg"), page = fixtures::picture("imageTextN.png");
    fixtures::write_video(path, N, 25, [&](int f) {
        cv::Mat fr = fixtures::ground({W, H});
        if (f < FRUITS)
            fixtures::paste(fr, astronaut, face_at(f));
        else if (f < GRACE)
            fixtures::paste(fr, fruits, {0, 0, W, H});
        else if (f < PAGE)
            fixtures::paste(fr, grace, grace_at);
        else {
            // The margins around the printed page are made white too, so the ground does not frame
            // the page.
            fr.setTo(cv::Scalar::all(255));
            fixtures::paste(fr, page, page_at);
        }
        return fr;
    });
}

void cuts_where_the_picture_changes(const Analysis& a) {
    EXPECT_EQ(a.faces.n, N);
    // The list names the first frame of each new shot; frame 0 starts the first shot and is not
    // listed as a cut.
    EXPECT_EQ(a.meta["cuts"].get<std::vector<long long>>(), (std::vector<long long>{FRUITS, GRACE, PAGE}));
}

void faces_on_the_frames_that_hold_them(const Analysis& a) {
    const auto by = rows_by_frame(a.faces);
    const cv::Mat& rows = a.faces.rows;
    for (int f = 0; f < N; ++f) {
        if (f >= FRUITS && f < GRACE) {
            EXPECT_TRUE(by[f].empty()) << "fruits, frame " << f;
        } else if (f >= PAGE) {
            EXPECT_TRUE(by[f].empty()) << "page, frame " << f;
        } else if (f >= GRACE) {
            // Her face first, then a tiny false face on the uniform.
            ASSERT_FALSE(by[f].empty()) << "frame " << f;
            const float* r = rows.ptr<float>(by[f][0]);
            EXPECT_TRUE(inside({r[1], r[2], r[3], r[4]}, grace_at, 0)) << "frame " << f;
            EXPECT_GT(r[3], 80.0f) << "frame " << f;
        }
        // What follows holds for the astronaut frames alone: exactly one face, inside the pasted
        // picture, with its landmarks in place.
        if (f >= FRUITS) continue;
        ASSERT_EQ(by[f].size(), 1u) << "frame " << f;
        const float* r = rows.ptr<float>(by[f][0]);
        EXPECT_TRUE(inside({r[1], r[2], r[3], r[4]}, face_at(f), 0)) << "frame " << f;
        EXPECT_GT(r[5], 0.9f) << "score in slot 5, frame " << f;
        // Landmarks after the score: the subject's right eye and mouth corner
        // on the image's left, eyes above the nose, the nose above the mouth.
        EXPECT_LT(r[6], r[8]);
        EXPECT_LT(r[12], r[14]);
        // Image y grows downwards, so the lower of the two eyes must still have a smaller y than
        // the nose. The next line does the same for the nose and the higher mouth corner.
        EXPECT_LT(std::max(r[7], r[9]), r[11]);
        EXPECT_LT(r[11], std::min(r[13], r[15]));
        // Each landmark is tested as a box without size, so the point itself must lie within the
        // pasted picture.
        for (int k = 6; k < 16; k += 2) EXPECT_TRUE(inside({r[k], r[k + 1], 0, 0}, face_at(f), 0));
    }
    // The box follows the picture, 2 pixels a frame.
    const float x0 = rows.at<float>(by[0][0], 1), x149 = rows.at<float>(by[149][0], 1);
    // The picture moves 298 pixels between the two frames; 6 pixels are allowed for the detector's
    // own wavering.
    EXPECT_NEAR(x149 - x0, 2 * 149, 6);
}

void features_match_the_allowed_photo_only_on_its_face(const Analysis& a) {
    const engine::FacesFile& ff = a.faces;
    // Must hold before the loop, which reads reference rows 0 and 1.
    ASSERT_EQ(ff.pref.rows, 2);  // the photo and its mirror image
    for (int i = 0; i < ff.rows.rows; ++i) {
        const cv::Mat e = ff.embs.row(i);
        ASSERT_NEAR(cv::norm(e), 1.0, 1e-5);
        // The better of the two matches counts, so a face resembling the mirrored photo is matched
        // as well.
        const double sim = std::max(e.dot(ff.pref.row(0)), e.dot(ff.pref.row(1)));
        if (ff.rows.at<float>(i, 0) < FRUITS) {
            // The limits leave a wide gap between the photo's own face and the rows after the
            // first cut, which come from the Grace Hopper frames, as the fruits and the page must
            // have none.
            EXPECT_GT(sim, 0.8) << "row " << i;
        } else {
            EXPECT_LT(sim, 0.4) << "row " << i;
        }
    }
}

void text_searched_on_every_third_frame_and_found_on_the_page(const Analysis& a) {
    EXPECT_EQ(int_keys(a.meta["texts"]), searched_frames(N));
    EXPECT_EQ(int_keys(a.meta["keeplogo"]), searched_frames(N));
    for (const auto& [key, list] : a.meta["texts"].items()) {
        const long long f = std::stoll(key);
        // The searched frames 156 and 159 fall between the two conditions: text on them is neither
        // forbidden nor counted here. The total of 48 in the log check includes them.
        if (f < GRACE) {
            EXPECT_TRUE(list.empty()) << "frame " << f;
        }
        if (f < PAGE) continue;
        EXPECT_EQ(list.size(), 13u) << "one box per printed line, frame " << f;
        for (const Box& b : boxes(list)) {
            EXPECT_GT(b[2] * b[3], 60.0f);
            // Text boxes may stick out a little beyond the pasted page, up to 8 pixels on any
            // side.
            EXPECT_TRUE(inside(b, page_at, 8)) << "frame " << f;
        }
    }
    for (const auto& [key, list] : a.meta["keeplogo"].items()) EXPECT_TRUE(list.empty()) << key;
}

void colour_samples_averaged_per_shot_with_the_cut_frame_in_the_new_shot(const Analysis& a, const std::string& clip) {
    // Expected: every tenth decoded frame at 240 x 135, grouped by the shot of
    // the known cut list, averaged in single precision.
    const std::vector<long long> cuts = {FRUITS, GRACE, PAGE};
    // Keyed by shot number, with running sums and the number of samples. A shot gets an entry at
    // its first sample, and the sums rely on that entry starting at zero.
    std::map<int, std::pair<engine::LabStats, int>> sums;
    // Decodes the clip a second time, apart from the pass under test. The loop ends when next()
    // has no more frames.
    engine::Frames source = engine::frames(clip, std::nullopt, W, H);
    cv::Mat small;
    for (long long f = 0; auto fr = source.next(); ++f) {
        if (f % engine::STAT_EVERY) continue;
        cv::resize(*fr, small, {240, 135});
        const engine::LabStats s = engine::_lab_stats(small);
        // Frame 150 is both a sample and a cut, and shot_of must put it in shot 1. Likewise frame
        // 160 goes to shot 3.
        auto& [sum, count] = sums[engine::shot_of(cuts, f)];
        for (int c = 0; c < 3; ++c) {
            sum.mean[c] += s.mean[c];
            sum.std[c] += s.std[c];
        }
        ++count;
    }
    // Shot 2 (frames 156-159) holds no sampled frame; shot 1 only frame 150.
    ASSERT_EQ(int_keys(a.meta["shot_stats"]), (std::vector<long long>{0, 1, 3}));
    EXPECT_EQ(sums[1].second, 1);
    for (const auto& [shot, sc] : sums) {
        const json& stored = a.meta["shot_stats"][std::to_string(shot)];
        for (int c = 0; c < 3; ++c) {
            // Compared exactly, without a tolerance. That works because the sums are built in the
            // same order and in single precision; adding in double or in another order could
            // change the last bit.
            EXPECT_EQ(stored[0][c].get<float>(), sc.first.mean[c] / static_cast<float>(sc.second)) << shot;
            EXPECT_EQ(stored[1][c].get<float>(), sc.first.std[c] / static_cast<float>(sc.second)) << shot;
        }
    }
}

void log_lines_in_order(const Analysis& a) {
    // The one progress line comes at frame 300, between the count line and the summary.
    EXPECT_EQ(a.log, (std::vector<std::string>{"허용 인물 견본 1개 · 허용 상표 0개", "분석 300 / 300 프레임 (100%)",
                                               summary(a)}));
    // Three cuts make 4 shots. 158 faces are 150 astronaut frames with one each plus 4 Grace
    // Hopper frames with two each. 48 text frames are 156, 159 and so on up to 297: two before the
    // page and 46 on it.
    EXPECT_EQ(a.log.back().rfind("분석 끝: 컷 4개 · 얼굴 검출 158건 · 글자·상표 검출 프레임 48", 0), 0u);
}

}  // namespace composed

TEST(ComposedClip, AnalysedShotByShot) {
    using namespace composed;
    // Has to outlive the analysis, because the colour check decodes the clip again.
    fixtures::TempDir dir;
    const std::string clip = dir / "composed.avi";
    write(clip);
    const Analysis a = analyse(clip, {fixtures::testdata("astronaut.png")});
    cuts_where_the_picture_changes(a);
    faces_on_the_frames_that_hold_them(a);
    features_match_the_allowed_photo_only_on_its_face(a);
    text_searched_on_every_third_frame_and_found_on_the_page(a);
    colour_samples_averaged_per_shot_with_the_cut_frame_in_the_new_shot(a, clip);
    log_lines_in_order(a);
}

// ---- an allowed logo in a scene, at source size and above 1280 pixels --------

namespace logo_scene {

// The scene (512 x 384) enlarged by `scale` for each frame of a 4-frame clip,
// analysed with the box as allowed logo, a flat picture as a second logo and
// a photo without a face.
Analysis analyse_scene(const fixtures::TempDir& dir, int scale) {
    const std::string flat = dir / "flat.png", clip = dir / ("scene" + std::to_string(scale) + ".avi");
    // One even colour gives the feature detector nothing to hold on to, so this logo is refused
    // with a warning and left out of the count.
    cv::imwrite(flat, cv::Mat(200, 300, CV_8UC3, cv::Scalar(30, 160, 220)));
    const cv::Mat scene = fixtures::picture("box_in_scene.png");
    fixtures::write_video(clip, 4, 25, [&](int) {
        cv::Mat fr;
        // With an empty target size, resize takes the two scale factors; a scale of 1 keeps 512 x
        // 384.
        cv::resize(scene, fr, {}, scale, scale, cv::INTER_CUBIC);
        return fr;
    });
    return analyse(clip, {fixtures::testdata("fruits.jpg")}, {fixtures::testdata("box.png"), flat});
}

// `ref`: the logo box found in the scene at source size.
void logo_found_on_every_searched_frame_in_source_pixels(const Analysis& a, int s, const Box& ref) {
    // Four frames with a search on every third give 0 and 3, so the last frame is searched as
    // well.
    EXPECT_EQ(int_keys(a.meta["keeplogo"]), (std::vector<long long>{0, 3}));
    EXPECT_EQ(int_keys(a.meta["texts"]), (std::vector<long long>{0, 3}));
    for (const char* f : {"0", "3"}) {
        const auto logo = boxes(a.meta["keeplogo"][f]);
        // One box, though two logos were given: the flat picture has been dropped.
        ASSERT_EQ(logo.size(), 1u) << "frame " << f;
        // The box covers about a third of the scene's width; at 4x it is
        // found on a picture reduced to 1280 wide and reported at full size.
        EXPECT_TRUE(inside(logo[0], {0, 0, 512 * s, 384 * s}, 20.0f * s));
        EXPECT_GT(logo[0][2], 80.0f * s);
        // At 4x the search runs on a picture reduced from 2048 to 1280 wide, a factor of 0.625. A
        // logo 160 wide in the scene is 400 there and must be reported as 640. The tolerance grows
        // with the scale, 6 pixels at 1x and 24 at 4x.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(logo[0][k], ref[k] * s, 6.0f * s) << "frame " << f << " value " << k;
        const auto texts = boxes(a.meta["texts"][f]);
        EXPECT_GE(texts.size(), 8u);
        float right = 0;
        for (const Box& b : texts) right = std::max(right, b[0] + b[2]);
        // 256 is half the scene's width, so at least one text box must end beyond the middle.
        EXPECT_GT(right, 256.0f * s) << "text boxes reach the right half of the source frame";
    }
}

void warnings_before_the_count_line(const Analysis& a) {
    // Guards the indexing below and states that four frames give no progress line.
    ASSERT_EQ(a.log.size(), 4u);
    EXPECT_EQ(a.log[0], "⚠ 얼굴을 못 찾은 사진: fruits.jpg (정면 얼굴이 잘 보이는 사진으로 바꿔 주세요)");
    EXPECT_EQ(a.log[1], "⚠ 특징이 너무 적은 상표 그림: flat.png (더 크고 선명한 그림을 넣어 주세요)");
    // Counts what could be used, not what was given: the photo had no face and one of the two
    // logos was refused.
    EXPECT_EQ(a.log[2], "허용 인물 견본 0개 · 허용 상표 1개");
    EXPECT_EQ(a.log[3], summary(a));
    EXPECT_EQ(a.faces.pref.rows, 0);
}

}  // namespace logo_scene

TEST(LogoScene, FoundAtSourceSizeAndAbove1280Pixels) {
    using namespace logo_scene;
    fixtures::TempDir dir;
    const Analysis at_size = analyse_scene(dir, 1);
    // The reference box is taken from the list right after, so it has to hold exactly one entry.
    ASSERT_EQ(at_size.meta["keeplogo"]["0"].size(), 1u);
    const Box ref = boxes(at_size.meta["keeplogo"]["0"])[0];
    const Analysis enlarged = analyse_scene(dir, 4);  // 2048 wide: searched at 1280
    // The pairs hold references, so neither Analysis is copied. At scale 1 the check on frame 0
    // compares the reference with itself, and frame 3 is the real comparison.
    for (const auto& [scale, a] : {std::pair<int, const Analysis&>{1, at_size}, {4, enlarged}}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        logo_found_on_every_searched_frame_in_source_pixels(a, scale, ref);
        warnings_before_the_count_line(a);
    }
}

// ---- stop, failures and an empty frame stream ----------------------------------

class PassEnds : public ::testing::Test {
protected:
    // One six-frame clip serves all tests of the suite, which read it and write their output to
    // work folders of their own.
    static void SetUpTestSuite() {
        dir = std::make_unique<fixtures::TempDir>();
        clip = *dir / "short.avi";
        const cv::Mat astronaut = fixtures::picture("astronaut.png");
        fixtures::write_video(clip, 6, 25, [&](int f) {
            cv::Mat fr(240, 320, CV_8UC3, cv::Scalar(40, 90, 60));
            fixtures::paste(fr, astronaut, {20 + 10 * f, 40, 160, 160});
            return fr;
        });
    }
    // Releases the folder when the suite ends instead of leaving it to the destruction of static
    // objects.
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<fixtures::TempDir> dir;
    static std::string clip;
};
std::unique_ptr<fixtures::TempDir> PassEnds::dir;
std::string PassEnds::clip;

TEST_F(PassEnds, StopEndsThePassAtTheArrivingFrameWritingNothing) {
    for (int stop_at : {1, 4}) {
        fixtures::TempDir work;
        fixtures::LogLines log;
        int asked = 0;
        try {
            // The callback counts how often it is asked and says stop on the first or the fourth
            // time, which is frame 0 or frame 3.
            engine::analyze(clip, work.path(), {}, {}, std::nullopt, log.fn(), [&] { return ++asked == stop_at; });
            // Records a failure without throwing, so the catch below cannot swallow it.
            ADD_FAILURE() << "no stop";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "멈춤");
        }
        // Once the answer was stop, the pass must not ask again.
        EXPECT_EQ(asked, stop_at);
        EXPECT_TRUE(fs::is_empty(work.path())) << "stopped at frame " << stop_at - 1;
        // The count line is logged before the first frame arrives; no summary may follow a stop.
        EXPECT_EQ(log.lines, std::vector<std::string>{"허용 인물 견본 0개 · 허용 상표 0개"});
        EXPECT_TRUE(fixtures::live_children().empty()) << "the decoder is shut down";
    }
}

TEST_F(PassEnds, FailuresOfTheCalledPartsPropagateAndWriteNothing) {
    const std::string not_a_picture = *dir / "notes.png";
    fixtures::write_file(not_a_picture, "not a picture");
    const std::string missing = *dir / "missing.mp4";
    struct Case {
        std::string src;
        std::vector<std::string> persons, logos;
        std::string message;
    };
    // Each case spoils one input and leaves the others valid, so the message shows which part
    // failed: the video, a person photo or a logo.
    const Case cases[] = {
        {missing, {}, {}, "영상을 열지 못했습니다: " + missing},
        {clip, {not_a_picture}, {}, "그림을 열지 못했습니다: " + not_a_picture},
        {clip, {}, {not_a_picture}, "그림을 열지 못했습니다: " + not_a_picture},
    };
    for (const Case& c : cases) {
        fixtures::TempDir work;
        try {
            fixtures::LogLines quiet;
            engine::analyze(c.src, work.path(), c.persons, c.logos, std::nullopt, quiet.fn());
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(fs::is_empty(work.path())) << c.message;
        EXPECT_TRUE(fixtures::live_children().empty());
    }
}

// Frames the analysis never saw would reach every copy unblurred.
TEST_F(PassEnds, AVideoNotReadToItsEndFailsWritingNothing) {
    fixtures::TempDir tmp;
    // Declared after `tmp` and therefore destroyed first: TMPDIR is restored before the folder it
    // names goes away.
    fixtures::ScopedEnv env("TMPDIR", tmp.path());
    const std::string broken = *dir / "broken.cube";
    fixtures::write_file(broken, "LUT_3D_SIZE two\n");
    // Two messages tell no frame at all from a clip that broke off. Whatever the decoder wrote to
    // its error output follows on a new line.
    const std::string none = "영상에서 프레임을 하나도 읽지 못했습니다: " + clip;
    const std::string cut = "영상을 끝까지 읽지 못했습니다: " + clip;
    struct Case {
        const char* what;
        std::optional<std::string> lut;
        // A factory rather than an object, so a fake exists only during its own case and the first
        // case meets the real ffmpeg.
        std::function<std::unique_ptr<fixtures::FakeDecoder>()> fake;  // none: the real ffmpeg
        std::string message;  // "" for the broken LUT, checked apart
    };
    // An exit status of 0 is no proof of success: without frames the pass must fail all the same.
    // With an empty error output the message stands alone, without a trailing line break.
    const Case cases[] = {
        {"a LUT that ffmpeg refuses: no frame", broken, nullptr, ""},
        {"a decoder that gives no frame and exits 0", std::nullopt,
         [] { return std::make_unique<fixtures::FakeDecoder>(0, 320, 240, "", 0); }, none},
        {"a decoder that fails after 3 of 6 frames", std::nullopt,
         [] { return std::make_unique<fixtures::FakeDecoder>(3, 320, 240, "read error\n", 1); },
         cut + "\nread error\n"},
        {"a decoder killed after 3 of 6 frames", std::nullopt,
         [] { return std::make_unique<fixtures::FakeDecoder>(3, 320, 240, "", -1); }, cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir work;
        const auto fake = c.fake ? c.fake() : nullptr;
        fixtures::LogLines log;
        // Stays empty if nothing is thrown, and an empty text passes neither branch below, so a
        // missing failure is caught too.
        std::string failure;
        try {
            engine::analyze(clip, work.path(), {}, {}, c.lut, log.fn());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        if (c.message.empty()) {
            // ffmpeg's full wording is not fixed here, just the start of the message and the
            // phrase that names the cause.
            EXPECT_EQ(failure.rfind(none + "\n", 0), 0u) << failure;
            EXPECT_NE(failure.find("Too large or invalid 3D LUT size"), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, c.message);
        }
        EXPECT_TRUE(fs::is_empty(work.path())) << "neither work file is written";
        EXPECT_EQ(log.lines, std::vector<std::string>{"허용 인물 견본 0개 · 허용 상표 0개"});
        EXPECT_TRUE(fixtures::live_children().empty());
    }
}
