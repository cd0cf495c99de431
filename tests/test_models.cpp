#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/secure.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;

namespace {

const std::string A = fixtures::testdata("grace_hopper.jpg");  // one face
const std::string B = fixtures::testdata("fruits.jpg");        // no face
const std::string C = fixtures::testdata("astronaut.png");     // one face, another person

// Rows of `pref` are unit length, so a dot product is their cosine.
double cosine(const cv::Mat& a, const cv::Mat& b) { return a.dot(b); }

}  // namespace

TEST(ReducedSize, LongerSideAtMost1600TruncatedNeverEnlarged) {
    const struct {
        cv::Size in, out;
    } cases[] = {
        {{4000, 3000}, {1600, 1200}}, {{1920, 1080}, {1600, 900}}, {{1601, 900}, {1600, 899}},
        {{1200, 800}, {1200, 800}},   {{2156, 1000}, {1599, 742}}, {{1000, 2156}, {742, 1599}},
        {{1601, 1}, {1600, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::reduced_size(c.in), c.out) << c.in;
}

TEST(MirrorRow, BoxReflectedLandmarksAtWidthMinusXPairsSwapped) {
    // x y w h | right eye | left eye | nose | right mouth | left mouth | score
    float in[15] = {100, 20, 200, 250, 0, 5, 300, 6, 150, 7, 120, 8, 280, 9, 0.9f};
    const float want[15] = {1300, 20, 200, 250, 1300, 6, 1600, 5, 1450, 7, 1320, 9, 1480, 8, 0.9f};
    const cv::Mat row(1, 15, CV_32F, in);
    const cv::Mat m = engine::mirror_row(row, 1600);
    ASSERT_EQ(m.size(), cv::Size(15, 1));
    for (int i = 0; i < 15; ++i) EXPECT_FLOAT_EQ(m.at<float>(i), want[i]) << "slot " << i;
    EXPECT_FLOAT_EQ(in[0], 100);  // the row itself is left alone
}

TEST(UnitFeature, DividesByNormPlus1e9InSinglePrecision) {
    // Adding 1e-9 to the norm before rounding it to float moves the divisor
    // one float step where the norm lies just below a midpoint between two
    // floats: about one vector in a hundred at a norm near 1.
    cv::RNG rng(128);
    cv::Mat e(1, 128, CV_32F);
    double norm = 0;
    int tries = 0;
    for (; tries < 10000; ++tries) {
        rng.fill(e, cv::RNG::NORMAL, 0, 0.09);
        norm = cv::norm(e);
        if (static_cast<float>(norm + 1e-9) != static_cast<float>(norm) + 1e-9f) break;
    }
    ASSERT_LT(tries, 10000) << "no vector whose divisor depends on the precision of the sum";

    float out[128];
    engine::unit_feature(e, out);
    const float divisor = static_cast<float>(norm) + 1e-9f;
    int moved = 0;
    for (int k = 0; k < 128; ++k) {
        const float v = e.at<float>(k);
        EXPECT_EQ(out[k], v / divisor) << "value " << k;
        moved += v / divisor != v / static_cast<float>(norm + 1e-9);
    }
    EXPECT_GT(moved, 0) << "the vector tells the two divisors apart";
}

// Also run in a copied run folder by Models.MissingModelFileFailsWithTheLibrarysText.
TEST(Models, BuiltWithTheirSettings) {
    engine::Models m(640, 360);
    EXPECT_EQ(m.det->getInputSize(), cv::Size(640, 360));
    EXPECT_FLOAT_EQ(m.det->getScoreThreshold(), 0.45f);
    EXPECT_FLOAT_EQ(m.det->getNMSThreshold(), 0.3f);
    EXPECT_EQ(m.det->getTopK(), 5000);
    EXPECT_FLOAT_EQ(m.txt.getBinaryThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(m.txt.getPolygonThreshold(), 0.5f);
    EXPECT_EQ(m.txt.getMaxCandidates(), 200);
    EXPECT_DOUBLE_EQ(m.txt.getUnclipRatio(), 2.0);

    // The text detector's input parameters show in its result: one box per
    // printed line of the scanned page.
    std::vector<std::vector<cv::Point>> boxes;
    m.txt.detect(engine::_imread(fixtures::testdata("imageTextN.png")), boxes);
    EXPECT_EQ(boxes.size(), 13u);

    cv::Mat noise(1000, 1000, CV_8U);
    cv::randu(noise, 0, 256);
    cv::GaussianBlur(noise, noise, {0, 0}, 2);
    std::vector<cv::KeyPoint> kps;
    m.sift->detect(noise, kps);
    EXPECT_LE(kps.size(), 800u);
    EXPECT_GT(kps.size(), 700u);
}

TEST(Models, ModelFilesInTheAssetsFolder) {
    EXPECT_EQ(engine::_models_dir(), engine::ASSETS + "/models");
    EXPECT_EQ(engine::model_path("yunet"), engine::ASSETS + "/models/yunet.onnx");
    EXPECT_TRUE(fs::exists(engine::model_path("textdet")));
    EXPECT_EQ(engine::model_path("absent"), engine::ASSETS + "/models/absent.onnx");  // checks nothing
    try {
        engine::model_net("absent");
        FAIL() << "no error for a missing model";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), engine::model_path("absent"));
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(Models, MissingModelFileFailsWithTheLibrarysText) {
    const struct {
        std::string missing, text;
    } cases[] = {
        {"yunet", "Can't read ONNX file: "},
        {"sface", "Can't read ONNX file: "},
        {"textdet", "No such file or directory"},
    };
    for (const auto& c : cases) {
        // A run folder whose assets lack one model; the copied test program
        // finds its assets beside itself.
        fixtures::TempDir folder;
        fs::create_directories(folder / "assets/models");
        for (const std::string name : {"yunet", "sface", "textdet"})
            if (name != c.missing) fs::create_symlink(engine::model_path(name), folder / ("assets/models/" + name + ".onnx"));
        fs::copy_file(fs::path(fixtures::run_dir()) / "test_models", folder / "test_models");
        const auto r = fixtures::run({folder / "test_models", "--gtest_filter=Models.BuiltWithTheirSettings"});
        EXPECT_EQ(r.status, 1) << c.missing << "\n" << r.out;  // a failed test, not a crash
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(folder / ("assets/models/" + c.missing + ".onnx")), std::string::npos) << r.out;
    }
}

TEST(PersonRefs, NoPhotosGiveNoRowsNoLogAndLeaveTheInputSize) {
    engine::Models m(640, 360);
    fixtures::LogLines log;
    const cv::Mat pref = engine::person_refs(m, {}, log.fn());
    EXPECT_EQ(pref.size(), cv::Size(128, 0));
    EXPECT_EQ(pref.type(), CV_32F);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(m.det->getInputSize(), cv::Size(640, 360));
}

TEST(PersonRefs, EachUsablePhotoAddsItsFaceAndItsMirroredFace) {
    engine::Models m(640, 360);
    fixtures::LogLines log;
    const cv::Mat pref = engine::person_refs(m, {A, B, C}, log.fn());
    ASSERT_EQ(pref.size(), cv::Size(128, 4));
    ASSERT_EQ(pref.type(), CV_32F);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"⚠ 얼굴을 못 찾은 사진: fruits.jpg (정면 얼굴이 잘 보이는 사진으로 바꿔 주세요)"});
    EXPECT_EQ(m.det->getInputSize(), cv::Size(512, 512));  // the last photo's

    // Rows A, A mirrored, C, C mirrored: each photo alone gives the same pair.
    const cv::Mat a = engine::person_refs(m, {A}, log.fn()), c = engine::person_refs(m, {C}, log.fn());
    EXPECT_LT(cv::norm(pref.rowRange(0, 2), a, cv::NORM_INF), 1e-6);
    EXPECT_LT(cv::norm(pref.rowRange(2, 4), c, cv::NORM_INF), 1e-6);

    for (int i = 0; i < 4; ++i) EXPECT_NEAR(cv::norm(pref.row(i)), 1.0, 1e-5);
    // A face and its mirror image are one person, yet two pictures; A and C
    // are two persons.
    for (int i : {0, 2}) {
        EXPECT_GT(cosine(pref.row(i), pref.row(i + 1)), 0.8) << i;
        EXPECT_LT(cosine(pref.row(i), pref.row(i + 1)), 0.999) << i;
    }
    for (int i : {0, 1})
        for (int j : {2, 3}) EXPECT_LT(cosine(pref.row(i), pref.row(j)), 0.4) << i << " " << j;
}

TEST(PersonRefs, InputSizeLeftAtTheLastPhotoAlsoWithoutAFace) {
    engine::Models m(640, 360);
    fixtures::LogLines log;
    EXPECT_EQ(engine::person_refs(m, {C, B}, log.fn()).rows, 2);
    EXPECT_EQ(m.det->getInputSize(), engine::_imread(B).size());
}

TEST(PersonRefs, LargePhotoSearchedReduced) {
    // The face keeps its size on a wide canvas (YuNet misses faces far larger
    // than the photos it is given here).
    const cv::Mat photo = engine::_imread(A);
    cv::Mat big(1400, 2156, CV_8UC3, cv::Scalar(128, 128, 128));
    photo.copyTo(big(cv::Rect({800, 400}, photo.size())));
    fixtures::TempDir tmp;
    cv::imwrite(tmp / "big.png", big);

    engine::Models m(640, 360);
    const cv::Mat alone = engine::person_refs(m, {A});
    const cv::Mat pref = engine::person_refs(m, {tmp / "big.png"});
    EXPECT_EQ(m.det->getInputSize(), cv::Size(1599, 1038));
    ASSERT_EQ(pref.rows, 2);
    EXPECT_GT(cosine(pref.row(0), alone.row(0)), 0.8);
    EXPECT_GT(cosine(pref.row(1), alone.row(1)), 0.8);
}

TEST(PersonRefs, LargestFaceOfAPhotoIsUsed) {
    const cv::Mat alone = [] {  // rows 0 and 1 from A, 2 and 3 from C
        engine::Models m(640, 360);
        return engine::person_refs(m, {A, C});
    }();
    const struct {
        std::string big, small;
        int big_row;  // row of `alone` that belongs to the larger face
    } cases[] = {{A, C, 0}, {C, A, 2}};
    for (const auto& c : cases) {
        // Two faces side by side on a grey canvas, the second at half size.
        cv::Mat canvas(700, 1000, CV_8UC3, cv::Scalar(128, 128, 128));
        const cv::Mat big = engine::_imread(c.big);
        cv::Mat small;
        cv::resize(engine::_imread(c.small), small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        big.copyTo(canvas(cv::Rect({20, 20}, big.size())));
        small.copyTo(canvas(cv::Rect({650, 200}, small.size())));
        fixtures::TempDir tmp;
        cv::imwrite(tmp / "two.png", canvas);

        engine::Models m(640, 360);
        const cv::Mat pref = engine::person_refs(m, {tmp / "two.png"});
        ASSERT_EQ(pref.rows, 2) << c.big;
        EXPECT_GT(cosine(pref.row(0), alone.row(c.big_row)), 0.8) << c.big;
        EXPECT_LT(cosine(pref.row(0), alone.row(2 - c.big_row)), 0.4) << c.big;
    }
}

TEST(PersonRefs, BadPhotosFail) {
    fixtures::TempDir tmp;
    fixtures::write_file(tmp / "broken.jpg", "not a picture");
    cv::imwrite(tmp / "wide.png", cv::Mat(1, 1601, CV_8UC3, cv::Scalar(90, 120, 150)));
    cv::imwrite(tmp / "tall.png", cv::Mat(1601, 1, CV_8UC3, cv::Scalar(90, 120, 150)));
    engine::Models m(640, 360);
    fixtures::LogLines log;

    try {
        engine::person_refs(m, {A, tmp / "broken.jpg", C}, log.fn());
        FAIL() << "undecodable photo accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "그림을 열지 못했습니다: " + tmp / "broken.jpg");
    }
    EXPECT_THROW(engine::person_refs(m, {tmp / "absent.jpg"}, log.fn()), std::exception);
    // A side that would shrink to 0 pixels: the resize refuses it.
    for (const char* name : {"wide.png", "tall.png"})
        EXPECT_THROW(engine::person_refs(m, {tmp / name}, log.fn()), cv::Exception) << name;
    EXPECT_TRUE(log.lines.empty());
}
