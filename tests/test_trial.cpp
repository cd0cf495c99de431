// A new user's first session: one window, three jobs in a row on two real
// clips — the real Megamind.avi and a clip composed from the real pictures
// (a person who may stay visible, one who may not, a line of text, an
// allowed logo in a scene full of lettering, a cut and sound) — with
// reference stills, a built-in base LUT chosen in its combo box and each
// output format in turn. The copies are checked with ffprobe and by their
// pixels; a few frames and a screenshot of the window are kept in a folder
// under the temporary folder (printed) for a person to look at.
#include <cmath>
#include <filesystem>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app.hpp"
#include "engine/engine.hpp"
#include "engine/secure.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/job_driver.hpp"

namespace fs = std::filesystem;
namespace path = app::path;
namespace var = app::var;
using Strings = std::vector<std::string>;

namespace {

// The composed clip: 960 x 540, 25 frames a second, a cut at frame CUT.
constexpr int W = 960, H = 540, N = 30, CUT = 15;
const cv::Rect grace_at{60, 60, 300, 352};       // the person who may stay visible
const cv::Rect astronaut_at{600, 90, 300, 300};  // a person who may not
const cv::Rect scene_at{120, 0, 720, 540};       // the second shot: packs with lettering, the allowed box among them
// Inside the faces (as the detector finds them) and the line of text.
const cv::Rect grace_face{160, 130, 100, 115}, astronaut_face{710, 130, 42, 58}, text_at{330, 455, 500, 40};

// A picture as an S-Log3 camera records it, the footage the built-in LUTs
// are made for: Rec.709 code values to scene light, then Sony's S-Log3
// curve (the gamut is left as it is).
cv::Mat as_slog3(const cv::Mat& fr) {
    cv::Mat table(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const double e = v / 255.0;
        const double light = e < 0.081 ? e / 4.5 : std::pow((e + 0.099) / 1.099, 1 / 0.45);
        const double code = light >= 0.01125 ? 420.0 + std::log10((light + 0.01) / 0.19) * 261.5
                                             : light * (171.2102946929 - 95.0) / 0.01125 + 95.0;
        table.at<uchar>(v) = cv::saturate_cast<uchar>(code / 1023.0 * 255.0);
    }
    cv::Mat out;
    cv::LUT(fr, table, out);
    return out;
}

cv::Mat composed_frame(int f) {
    cv::Mat fr;
    if (f >= CUT) {
        fr = cv::Mat(H, W, CV_8UC3, cv::Scalar::all(30));
        fixtures::paste(fr, fixtures::picture("box_in_scene.png"), scene_at);
    } else {
        fr = fixtures::ground({W, H});
        fixtures::paste(fr, fixtures::picture("grace_hopper.jpg"), grace_at);
        fixtures::paste(fr, fixtures::picture("astronaut.png"), astronaut_at);
        cv::putText(fr, "SORVANE 2024", {320, 495}, cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar::all(245), 5,
                    cv::LINE_AA);
    }
    return as_slog3(fr);
}

// Detail in a region: the spread of its Laplacian, which a blur flattens.
double detail(const cv::Mat& fr, const cv::Rect& r) {
    cv::Mat grey, lap;
    cv::cvtColor(fr(r), grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, lap, CV_32F);
    cv::Scalar mean, sd;
    cv::meanStdDev(lap, mean, sd);
    return sd[0];
}

// Pixels of a review copy's frame close to an outline colour (B, G, R).
int marked(const cv::Mat& fr, const cv::Scalar& colour) {
    cv::Mat near;
    cv::inRange(fr, colour - cv::Scalar::all(70), colour + cv::Scalar::all(70), near);
    return cv::countNonZero(near);
}

struct CopyCheck {
    std::string file, codec, pix_fmt, audio;  // pix_fmt empty: left to ffmpeg by the format
    int width, height, frames;
};

class Trial : public fixtures::JobTest {
protected:
    static void SetUpTestSuite() {
        JobTest::SetUpTestSuite();
        // Each test points TMPDIR at a folder of its own, removed after it.
        keep_ = engine::temp_dir() + "/sorvane_trial";
        clips_ = std::make_unique<fixtures::TempDir>();
        const std::string silent = *clips_ / "silent.mp4";
        fixtures::write_video(silent, N, 25, composed_frame, fixtures::H264);
        fixtures::run_ok({"ffmpeg", "-v", "error", "-y", "-i", silent, "-f", "lavfi", "-i",
                          "sine=frequency=330:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                          "-c:a", "aac", "-shortest", composed()});
    }
    static void TearDownTestSuite() { clips_.reset(); }
    static std::string composed() { return *clips_ / "가편 1.mp4"; }

    // Kept after the test for a person to look at; emptied at the start.
    static std::string keep_dir() {
        fs::remove_all(keep_);
        fs::create_directories(keep_);
        return keep_;
    }

    void check_copy(const std::string& dir, const CopyCheck& c) {
        SCOPED_TRACE(c.file);
        const std::string p = dir + "/" + c.file;
        ASSERT_TRUE(fs::exists(p));
        EXPECT_EQ(fixtures::probe_entry(p, "v:0", "codec_name"), c.codec);
        if (!c.pix_fmt.empty()) {
            EXPECT_EQ(fixtures::probe_entry(p, "v:0", "pix_fmt"), c.pix_fmt);
        }
        EXPECT_EQ(fixtures::probe_entry(p, "v:0", "width"), std::to_string(c.width));
        EXPECT_EQ(fixtures::probe_entry(p, "v:0", "height"), std::to_string(c.height));
        // About the source's frames: the copy ends with the shorter of picture
        // and sound, and ffmpeg may repeat a frame to keep a constant rate.
        EXPECT_NEAR(std::stoi(fixtures::probe_entry(p, "v:0", "nb_frames")), c.frames, 2);
        EXPECT_EQ(fixtures::count_streams(p, "a"), 1);
        EXPECT_EQ(fixtures::probe_entry(p, "a:0", "codec_name"), c.audio);
    }

    static std::unique_ptr<fixtures::TempDir> clips_;
    static std::string keep_;
};
std::unique_ptr<fixtures::TempDir> Trial::clips_;
std::string Trial::keep_;

TEST_F(Trial, TwoRealClipsWithEveryOutputFormat) {
    const std::string keep = keep_dir();
    std::cout << "frames and screenshot kept in " << keep << "\n";
    const std::string megamind = fixtures::testdata("Megamind.avi");
    add(*win().videos, {composed(), megamind});
    add(*win().refs, {fixtures::testdata("fruits.jpg"), fixtures::testdata("messi5.jpg")});
    add(*win().persons, {fixtures::testdata("grace_hopper.jpg")});
    add(*win().logos, {fixtures::testdata("box.png")});
    tk().set(var::LUT, "S-Log3 → 표준 (A캠 톤)");
    tk().call({"event", "generate", path::LUT_COMBO, "<<ComboboxSelected>>"});
    ASSERT_EQ(win().lut_path, engine::ASSETS + "/looks/slog3_A.cube");

    struct Run {
        size_t format;
        std::string out;
        std::vector<CopyCheck> copies;
    };
    const std::vector<Run> runs = {
        {1,
         root_ / "완성 MP4",
         {{"가편 1_Sorvane.mp4", "h264", "yuv420p", "aac", W, H, N},
          {"가편 1_검수표시.mp4", "h264", "", "aac", 640, 360, N},
          {"Megamind_Sorvane.mp4", "h264", "yuv420p", "aac", 720, 528, 270},
          {"Megamind_검수표시.mp4", "h264", "", "aac", 640, 470, 270}}},
        {0,
         root_ / "가벼운 MP4",
         {{"가편 1_Sorvane.mp4", "h264", "", "aac", 640, 360, N},
          {"가편 1_검수표시.mp4", "h264", "", "aac", 640, 360, N}}},
        {2,
         root_ / "편집용 MOV",
         {{"가편 1_Sorvane.mov", "prores", "yuv422p10le", "pcm_s16le", W, H, N},
          {"가편 1_검수표시.mp4", "h264", "", "aac", 640, 360, N}}},
    };
    for (const Run& run : runs) {
        const std::string& format = engine::FORMATS[run.format].first;
        SCOPED_TRACE(format);
        tk().set(var::FMT, format);
        tk().set(var::OUT, run.out);
        start();
        ASSERT_TRUE(wait_idle()) << log();
        EXPECT_EQ(box_messages().back(),
                  "완료 — " + std::to_string(win().videos->items().size()) + "편 저장\n" + run.out);
        EXPECT_FALSE(log_has("오류: ")) << log();
        Strings names;
        for (const auto& c : run.copies) names.push_back(c.file);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(files_in(run.out), names);
        for (const auto& c : run.copies) check_copy(run.out, c);
        EXPECT_TRUE(strays().empty());
        // After the first job the user takes Megamind.avi out again.
        if (win().videos->items().size() > 1) {
            tk().call({win().videos->lb(), "selection", "set", "1"});
            tk().call({win().videos->frame() + path::LST_REMOVE, "invoke"});
            ASSERT_EQ(win().videos->items(), Strings{composed()});
        }
    }
    // Both clips found their person photo and logo picture usable.
    EXPECT_TRUE(log_has("── 가편 1 ──\n허용 인물 견본 1개 · 허용 상표 1개\n"));
    EXPECT_TRUE(log_has("── Megamind ──\n허용 인물 견본 1개 · 허용 상표 1개\n"));

    // The pictures of the first job's copies of the composed clip.
    const std::string dir = runs[0].out;
    const auto source = fixtures::decode_all(composed());
    const auto final_copy = fixtures::decode_all(dir + "/가편 1_Sorvane.mp4");
    const auto review = fixtures::decode_all(dir + "/가편 1_검수표시.mp4");
    ASSERT_EQ(final_copy.size(), source.size());
    ASSERT_EQ(review.size(), source.size());
    const int f = CUT / 2;
    const double kept = detail(final_copy[f], grace_face) / detail(source[f], grace_face);
    EXPECT_GT(kept, 0.5) << "the allowed person lost detail";
    EXPECT_LT(detail(final_copy[f], astronaut_face) / detail(source[f], astronaut_face), kept / 4)
        << "the face that is not allowed is not blurred";
    EXPECT_LT(detail(final_copy[f], text_at) / detail(source[f], text_at), kept / 4) << "the text is not blurred";
    // Base LUT and grading change the colours of every shot.
    for (int g : {f, CUT + f}) {
        cv::Mat diff;
        cv::absdiff(final_copy[g], source[g], diff);
        const cv::Scalar m = cv::mean(diff);
        EXPECT_GT(m[0] + m[1] + m[2], 30.0) << "frame " << g << " looks ungraded";
    }
    // The review copy outlines the blurred faces in red and what stays sharp
    // in green; the blurred lettering of the second shot in magenta.
    EXPECT_GT(marked(review[f], {0, 0, 255}), 200);
    EXPECT_GT(marked(review[f], {0, 255, 0}), 200);
    EXPECT_GT(marked(review[CUT + f], {255, 0, 255}), 200);

    const auto megamind_final = fixtures::decode_all(dir + "/Megamind_Sorvane.mp4");
    const auto megamind_review = fixtures::decode_all(dir + "/Megamind_검수표시.mp4");
    const std::vector<std::pair<std::string, cv::Mat>> frames = {
        {"composed_source_7.png", source[f]},
        {"composed_final_7.png", final_copy[f]},
        {"composed_review_7.png", review[f]},
        {"composed_final_22.png", final_copy[CUT + f]},
        {"composed_review_22.png", review[CUT + f]},
        {"composed_mov_7.png", fixtures::decode_all(runs[2].out + "/가편 1_Sorvane.mov").at(f)},
        {"megamind_final_120.png", megamind_final.at(120)},
        {"megamind_review_120.png", megamind_review.at(120)},
    };
    for (const auto& [name, fr] : frames) EXPECT_TRUE(cv::imwrite(keep + "/" + name, fr)) << name;
    fixtures::write_file(keep + "/log.txt", log());
    tk().call({"update"});
    fixtures::run_ok({"xwd", "-root", "-silent", "-out", keep + "/window.xwd"});
}

}  // namespace
