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

struct Analysis {
    std::vector<std::string> log;
    engine::FacesFile faces;
    json meta;
};

Analysis analyse(const std::string& src, const std::vector<std::string>& persons = {},
                 const std::vector<std::string>& logos = {}, const std::optional<std::string>& lut = std::nullopt) {
    fixtures::TempDir work;
    fixtures::LogLines log;
    engine::analyze(src, work.path(), persons, logos, lut, log.fn());
    Analysis a;
    a.log = log.lines;
    a.faces = engine::read_faces(work.path());
    a.meta = engine::read_meta(work.path());
    return a;
}

std::vector<long long> int_keys(const json& obj) {
    std::vector<long long> k;
    for (const auto& [key, value] : obj.items()) k.push_back(std::stoll(key));
    return k;
}

std::vector<long long> searched_frames(long long n) {
    std::vector<long long> k;
    for (long long f = 0; f < n; f += engine::TEXT_EVERY) k.push_back(f);
    return k;
}

std::vector<Box> boxes(const json& list) {
    std::vector<Box> b;
    for (const auto& v : list) b.push_back({v[0].get<float>(), v[1].get<float>(), v[2].get<float>(), v[3].get<float>()});
    return b;
}

// Detections of each frame, as row indices of faces.npz.
std::vector<std::vector<int>> rows_by_frame(const engine::FacesFile& f) {
    std::vector<std::vector<int>> by(static_cast<size_t>(f.n));
    for (int i = 0; i < f.rows.rows; ++i) by.at(static_cast<size_t>(f.rows.at<float>(i, 0))).push_back(i);
    return by;
}

long long frames_with_text(const json& meta) {
    long long k = 0;
    for (const auto& [key, list] : meta["texts"].items()) k += !list.empty();
    return k;
}

std::string summary(const Analysis& a) {
    return cv::format("분석 끝: 컷 %d개 · 얼굴 검출 %d건 · 글자·상표 검출 프레임 %lld",
                      static_cast<int>(a.meta["cuts"].size()) + 1, a.faces.rows.rows, frames_with_text(a.meta));
}

bool inside(const Box& b, const cv::Rect& r, float slack) {
    return b[0] >= r.x - slack && b[1] >= r.y - slack && b[0] + b[2] <= r.x + r.width + slack &&
           b[1] + b[3] <= r.y + r.height + slack;
}

}  // namespace

// ---- the real short video ----------------------------------------------------

class RealFootage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { a = std::make_unique<Analysis>(analyse(fixtures::testdata("Megamind.avi"))); }
    static void TearDownTestSuite() { a.reset(); }
    // ffmpeg repeats the black first frame of this AVI (its first packets
    // carry no time stamps), so the decoded pictures may sit one index later
    // than the container counts them.
    static long long shift() { return a->faces.n - 270; }
    static std::unique_ptr<Analysis> a;
};
std::unique_ptr<Analysis> RealFootage::a;

TEST_F(RealFootage, EveryFrameAnalysedAndTheProbeStored) {
    ASSERT_TRUE(shift() == 0 || shift() == 1) << a->faces.n;
    const json& info = a->meta["info"];
    EXPECT_NEAR(info["fps"].get<double>(), 23.976, 1e-3);
    EXPECT_EQ(info["n"], 270);
    EXPECT_EQ(info["W"], 720);
    EXPECT_EQ(info["H"], 528);
    EXPECT_EQ(a->faces.pref.rows, 0);
    EXPECT_EQ(a->faces.pref.cols, 128);
}

TEST_F(RealFootage, OnlyTheCutFromTheBlackFrameIsFound) {
    EXPECT_EQ(a->meta["cuts"].get<std::vector<long long>>(), std::vector<long long>{1 + shift()});
    // Shot 0 is the black frame alone; every later sample belongs to shot 1.
    EXPECT_EQ(int_keys(a->meta["shot_stats"]), (std::vector<long long>{0, 1}));
    const json& black = a->meta["shot_stats"]["0"];
    EXPECT_LT(black[0][0].get<double>(), 1.0);               // L
    EXPECT_NEAR(black[0][1].get<double>(), 128.0, 1.0);      // a
    EXPECT_NEAR(black[1][0].get<double>(), 0.001, 1e-6);     // a flat picture: the added 0.001 alone
    const double scene_l = a->meta["shot_stats"]["1"][0][0].get<double>();
    EXPECT_GT(scene_l, 20.0);  // a dim restaurant scene
    EXPECT_LT(scene_l, 120.0);
}

TEST_F(RealFootage, TextOnlyWhereTheEyeIsReadAsText) {
    EXPECT_EQ(int_keys(a->meta["texts"]), searched_frames(a->faces.n));
    EXPECT_EQ(int_keys(a->meta["keeplogo"]), searched_frames(a->faces.n));
    // The text detector finds one small box on the woman's eye on source
    // frames 37 to 39 and 156, and nothing else in the clip.
    std::set<long long> eye;
    for (long long f : {37, 38, 39, 156})
        if ((f + shift()) % engine::TEXT_EVERY == 0) eye.insert(f + shift());
    for (const auto& [key, list] : a->meta["texts"].items()) {
        if (!eye.count(std::stoll(key))) {
            EXPECT_TRUE(list.empty()) << key;
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << key;
        const Box b = boxes(list)[0];
        EXPECT_GT(b[2] * b[3], 100.0f) << key;
        EXPECT_LT(b[2] * b[3], 300.0f) << key;
    }
    for (const auto& [key, list] : a->meta["keeplogo"].items()) EXPECT_TRUE(list.empty()) << key;
}

TEST_F(RealFootage, FacesInFrameOrderWithUnitFeatures) {
    const cv::Mat& rows = a->faces.rows;
    ASSERT_EQ(rows.cols, 16);
    ASSERT_EQ(a->faces.embs.rows, rows.rows);
    ASSERT_EQ(a->faces.embs.cols, 128);
    const auto by = rows_by_frame(a->faces);
    EXPECT_FALSE(by[0].empty()) << "the detector's false faces on the black frame are kept";
    int with_faces = 0;
    for (long long f = 1; f < a->faces.n; ++f) with_faces += !by[f].empty();
    EXPECT_GT(with_faces, 200);  // one or two animated faces on most frames
    for (int i = 0; i < rows.rows; ++i) {
        if (i > 0) {
            EXPECT_LE(rows.at<float>(i - 1, 0), rows.at<float>(i, 0));
        }
        EXPECT_GE(rows.at<float>(i, 5), 0.45f) << "score in slot 5";
        EXPECT_LE(rows.at<float>(i, 5), 1.0f);
        EXPECT_NEAR(cv::norm(a->faces.embs.row(i)), 1.0, 1e-5);
    }
}

TEST_F(RealFootage, CountLineThenSummary) {
    EXPECT_EQ(a->log, (std::vector<std::string>{"허용 인물 견본 0개 · 허용 상표 0개", summary(*a)}));
    EXPECT_EQ(a->log.back().rfind("분석 끝: 컷 2개 · 얼굴 검출 ", 0), 0u);
}

// ---- a composed clip: a moving face, cuts, a page of text ----------------------

namespace composed {

constexpr int W = 640, H = 360, N = 300;
// Shots: the astronaut moving right, fruits, Grace Hopper (no sampled
// frame), a printed page.
constexpr int FRUITS = 150, GRACE = 156, PAGE = 160;
const cv::Rect page_at{20, 41, 600, 277};

const cv::Rect grace_at{170, 0, 300, 352};
cv::Rect face_at(int f) { return {20 + 2 * f, 60, 240, 240}; }

void write(const std::string& path) {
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
            fr.setTo(cv::Scalar::all(255));
            fixtures::paste(fr, page, page_at);
        }
        return fr;
    });
}

}  // namespace composed

class ComposedClip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clip = std::make_unique<fixtures::TempDir>();
        composed::write(*clip / "composed.avi");
        a = std::make_unique<Analysis>(analyse(*clip / "composed.avi", {fixtures::testdata("astronaut.png")}));
    }
    static void TearDownTestSuite() {
        a.reset();
        clip.reset();
    }
    static std::unique_ptr<fixtures::TempDir> clip;
    static std::unique_ptr<Analysis> a;
};
std::unique_ptr<fixtures::TempDir> ComposedClip::clip;
std::unique_ptr<Analysis> ComposedClip::a;

TEST_F(ComposedClip, CutsWhereThePictureChanges) {
    EXPECT_EQ(a->faces.n, composed::N);
    EXPECT_EQ(a->meta["cuts"].get<std::vector<long long>>(),
              (std::vector<long long>{composed::FRUITS, composed::GRACE, composed::PAGE}));
}

TEST_F(ComposedClip, FacesOnTheFramesThatHoldThem) {
    using namespace composed;
    const auto by = rows_by_frame(a->faces);
    const cv::Mat& rows = a->faces.rows;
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
        if (f >= FRUITS) continue;
        ASSERT_EQ(by[f].size(), 1u) << "frame " << f;
        const float* r = rows.ptr<float>(by[f][0]);
        EXPECT_TRUE(inside({r[1], r[2], r[3], r[4]}, face_at(f), 0)) << "frame " << f;
        EXPECT_GT(r[5], 0.9f) << "score in slot 5, frame " << f;
        // Landmarks after the score: the subject's right eye and mouth corner
        // on the image's left, eyes above the nose, the nose above the mouth.
        EXPECT_LT(r[6], r[8]);
        EXPECT_LT(r[12], r[14]);
        EXPECT_LT(std::max(r[7], r[9]), r[11]);
        EXPECT_LT(r[11], std::min(r[13], r[15]));
        for (int k = 6; k < 16; k += 2) EXPECT_TRUE(inside({r[k], r[k + 1], 0, 0}, face_at(f), 0));
    }
    // The box follows the picture, 2 pixels a frame.
    const float x0 = rows.at<float>(by[0][0], 1), x149 = rows.at<float>(by[149][0], 1);
    EXPECT_NEAR(x149 - x0, 2 * 149, 6);
}

TEST_F(ComposedClip, FeaturesMatchTheAllowedPhotoOnlyOnItsFace) {
    using namespace composed;
    const engine::FacesFile& ff = a->faces;
    ASSERT_EQ(ff.pref.rows, 2);  // the photo and its mirror image
    for (int i = 0; i < ff.rows.rows; ++i) {
        const cv::Mat e = ff.embs.row(i);
        ASSERT_NEAR(cv::norm(e), 1.0, 1e-5);
        const double sim = std::max(e.dot(ff.pref.row(0)), e.dot(ff.pref.row(1)));
        if (ff.rows.at<float>(i, 0) < FRUITS) {
            EXPECT_GT(sim, 0.8) << "row " << i;
        } else {
            EXPECT_LT(sim, 0.4) << "row " << i;
        }
    }
}

TEST_F(ComposedClip, TextSearchedOnEveryThirdFrameAndFoundOnThePage) {
    using namespace composed;
    EXPECT_EQ(int_keys(a->meta["texts"]), searched_frames(N));
    EXPECT_EQ(int_keys(a->meta["keeplogo"]), searched_frames(N));
    for (const auto& [key, list] : a->meta["texts"].items()) {
        const long long f = std::stoll(key);
        if (f < GRACE) {
            EXPECT_TRUE(list.empty()) << "frame " << f;
        }
        if (f < PAGE) continue;
        EXPECT_EQ(list.size(), 13u) << "one box per printed line, frame " << f;
        for (const Box& b : boxes(list)) {
            EXPECT_GT(b[2] * b[3], 60.0f);
            EXPECT_TRUE(inside(b, page_at, 8)) << "frame " << f;
        }
    }
    for (const auto& [key, list] : a->meta["keeplogo"].items()) EXPECT_TRUE(list.empty()) << key;
}

TEST_F(ComposedClip, ColourSamplesAveragedPerShotWithTheCutFrameInTheNewShot) {
    // Expected: every tenth decoded frame at 240 x 135, grouped by the shot of
    // the known cut list, averaged in single precision.
    const std::vector<long long> cuts = {composed::FRUITS, composed::GRACE, composed::PAGE};
    std::map<int, std::pair<engine::LabStats, int>> sums;
    engine::Frames source = engine::frames(*clip / "composed.avi", std::nullopt, composed::W, composed::H);
    cv::Mat small;
    for (long long f = 0; auto fr = source.next(); ++f) {
        if (f % engine::STAT_EVERY) continue;
        cv::resize(*fr, small, {240, 135});
        const engine::LabStats s = engine::_lab_stats(small);
        auto& [sum, count] = sums[engine::shot_of(cuts, f)];
        for (int c = 0; c < 3; ++c) {
            sum.mean[c] += s.mean[c];
            sum.std[c] += s.std[c];
        }
        ++count;
    }
    // Shot 2 (frames 156-159) holds no sampled frame; shot 1 only frame 150.
    ASSERT_EQ(int_keys(a->meta["shot_stats"]), (std::vector<long long>{0, 1, 3}));
    EXPECT_EQ(sums[1].second, 1);
    for (const auto& [shot, sc] : sums) {
        const json& stored = a->meta["shot_stats"][std::to_string(shot)];
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(stored[0][c].get<float>(), sc.first.mean[c] / static_cast<float>(sc.second)) << shot;
            EXPECT_EQ(stored[1][c].get<float>(), sc.first.std[c] / static_cast<float>(sc.second)) << shot;
        }
    }
}

TEST_F(ComposedClip, LogLinesInOrder) {
    EXPECT_EQ(a->log, (std::vector<std::string>{"허용 인물 견본 1개 · 허용 상표 0개", "분석 300 / 300 프레임 (100%)",
                                                summary(*a)}));
    EXPECT_EQ(a->log.back().rfind("분석 끝: 컷 4개 · 얼굴 검출 158건 · 글자·상표 검출 프레임 48", 0), 0u);
}

// ---- an allowed logo in a scene, at source size and above 1280 pixels --------

namespace {

struct LogoCase {
    int scale;  // of the 512 x 384 scene
};

class LogoScene : public ::testing::TestWithParam<LogoCase> {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<fixtures::TempDir>();
        flat = *dir / "flat.png";
        cv::imwrite(flat, cv::Mat(200, 300, CV_8UC3, cv::Scalar(30, 160, 220)));
        const cv::Mat scene = fixtures::picture("box_in_scene.png");
        for (int s : {1, 4}) {
            const std::string clip = *dir / ("scene" + std::to_string(s) + ".avi");
            fixtures::write_video(clip, 4, 25, [&](int) {
                cv::Mat fr;
                cv::resize(scene, fr, {}, s, s, cv::INTER_CUBIC);
                return fr;
            });
            found[s] = analyse(clip, {fixtures::testdata("fruits.jpg")}, {fixtures::testdata("box.png"), flat});
        }
    }
    static void TearDownTestSuite() {
        found.clear();
        dir.reset();
    }
    static std::unique_ptr<fixtures::TempDir> dir;
    static std::string flat;
    static std::map<int, Analysis> found;
};
std::unique_ptr<fixtures::TempDir> LogoScene::dir;
std::string LogoScene::flat;
std::map<int, Analysis> LogoScene::found;

TEST_P(LogoScene, LogoFoundOnEverySearchedFrameInSourcePixels) {
    const int s = GetParam().scale;
    const Analysis& a = found.at(s);
    EXPECT_EQ(int_keys(a.meta["keeplogo"]), (std::vector<long long>{0, 3}));
    EXPECT_EQ(int_keys(a.meta["texts"]), (std::vector<long long>{0, 3}));
    const Box ref = boxes(found.at(1).meta["keeplogo"]["0"]).at(0);
    for (const char* f : {"0", "3"}) {
        const auto logo = boxes(a.meta["keeplogo"][f]);
        ASSERT_EQ(logo.size(), 1u) << "frame " << f;
        // The box in the scene covers about a third of its width; at 4x it is
        // found on a picture reduced to 1280 wide and reported at full size.
        EXPECT_TRUE(inside(logo[0], {0, 0, 512 * s, 384 * s}, 20.0f * s));
        EXPECT_GT(logo[0][2], 80.0f * s);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(logo[0][k], ref[k] * s, 6.0f * s) << "frame " << f << " value " << k;
        const auto texts = boxes(a.meta["texts"][f]);
        EXPECT_GE(texts.size(), 8u);
        float right = 0;
        for (const Box& b : texts) right = std::max(right, b[0] + b[2]);
        EXPECT_GT(right, 256.0f * s) << "text boxes reach the right half of the source frame";
    }
}

TEST_P(LogoScene, WarningsBeforeTheCountLine) {
    const Analysis& a = found.at(GetParam().scale);
    ASSERT_EQ(a.log.size(), 4u);
    EXPECT_EQ(a.log[0], "⚠ 얼굴을 못 찾은 사진: fruits.jpg (정면 얼굴이 잘 보이는 사진으로 바꿔 주세요)");
    EXPECT_EQ(a.log[1], "⚠ 특징이 너무 적은 상표 그림: flat.png (더 크고 선명한 그림을 넣어 주세요)");
    EXPECT_EQ(a.log[2], "허용 인물 견본 0개 · 허용 상표 1개");
    EXPECT_EQ(a.log[3], summary(a));
    EXPECT_EQ(a.faces.pref.rows, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, LogoScene, ::testing::Values(LogoCase{1}, LogoCase{4}),
                         [](const auto& info) { return "x" + std::to_string(info.param.scale); });

}  // namespace

// ---- stop, failures and an empty frame stream ----------------------------------

class PassEnds : public ::testing::Test {
protected:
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
            engine::analyze(clip, work.path(), {}, {}, std::nullopt, log.fn(), [&] { return ++asked == stop_at; });
            ADD_FAILURE() << "no stop";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "멈춤");
        }
        EXPECT_EQ(asked, stop_at);
        EXPECT_TRUE(fs::is_empty(work.path())) << "stopped at frame " << stop_at - 1;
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

TEST_F(PassEnds, NoDecodedFrameStillCompletesWithEmptyTables) {
    // A LUT file that ffmpeg cannot parse ends the decoder before its first frame.
    const std::string broken = *dir / "broken.cube";
    fixtures::write_file(broken, "LUT_3D_SIZE two\n");
    const Analysis a = analyse(clip, {}, {}, broken);
    EXPECT_EQ(a.faces.n, 0);
    EXPECT_EQ(a.faces.rows.rows, 0);
    EXPECT_EQ(a.faces.rows.cols, 16);
    EXPECT_EQ(a.faces.embs.cols, 128);
    EXPECT_EQ(a.meta["info"]["n"], 6);
    EXPECT_EQ(a.meta["info"]["W"], 320);
    for (const char* k : {"cuts", "shot_stats", "texts", "keeplogo"}) EXPECT_TRUE(a.meta[k].empty()) << k;
    EXPECT_EQ(a.log.back(), "분석 끝: 컷 1개 · 얼굴 검출 0건 · 글자·상표 검출 프레임 0");
}
