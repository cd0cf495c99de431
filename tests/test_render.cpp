/*
 * Tests the rendering pass in three layers: small helpers, the encoder child process on its own,
 * and whole passes through engine::render. A whole-pass test makes a clip, calls make_work so that
 * the pass finds its metadata and the analysed frame count, renders, then probes or decodes the
 * written file. Expected pictures are built with the engine's own grading, blurring and drawing
 * functions, so they check which operation reaches which frame and in what order, not the
 * arithmetic inside. Tests of failed or stopped passes put an earlier copy at the output path
 * first and expect it to survive.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using engine::Box;
using engine::Region;

namespace {

// Tests pick formats by index, so reordering the table changes what they render: the cases below
// expect H.264 from index 1 and 10-bit ProRes from index 2. An index outside the table throws.
const std::string& format_name(int i) { return engine::FORMATS.at(i).first; }

// A work folder whose meta.json describes a clip of W x H at fps with n
// frames, as the container counts them, of which the analysis decoded
// `analysed` (n when not given).
std::string make_work(const fixtures::TempDir& dir, int W, int H, long long n, double fps,
                      std::vector<long long> cuts = {}, std::map<int, engine::LabStats> stats = {},
                      std::optional<long long> analysed = {}) {
    const std::string work = dir / "work";
    fs::create_directories(work);
    engine::MetaFile m;
    // The last value is the length in seconds: 50 frames at 25.0 give 2.0. It follows the
    // container's count n, even when `analysed` differs.
    m.info = {fps, n, W, H, n / fps};
    m.cuts = std::move(cuts);
    m.shot_stats = std::move(stats);
    engine::write_meta(work, m);
    // Zero rows mean that no face was found, while the column counts keep the shape of the arrays.
    // The frame count stored here is the one a finished pass must match, so a test that wants a
    // mismatch changes only this value.
    engine::write_faces(work, {cv::Mat(0, 16, CV_32F), cv::Mat(0, 128, CV_32F), analysed.value_or(n),
                               cv::Mat(0, 128, CV_32F)});
    return work;
}

// Reads a whole clip into memory, so it suits only the short clips made here. Storing a cv::Mat
// copies its header and not its pixels, so the list relies on next() giving every frame a buffer
// of its own.
std::vector<cv::Mat> decode(const std::string& path, int W, int H) {
    std::vector<cv::Mat> all;
    auto source = engine::frames(path, std::nullopt, W, H);
    while (auto fr = source.next()) all.push_back(*fr);
    return all;
}

// Has ffprobe decode the stream and count the frames that come out, rather than trust a number in
// the container. Output without a leading number, as after a failed probe, becomes 0 and so fails
// the comparisons with a real count.
int frame_count(const std::string& path) {
    auto r = fixtures::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path});
    return std::atoi(r.out.c_str());
}

// NORM_L1 sums over all pixels and channels, so the division gives the mean error per channel
// value, on the 0 to 255 scale for 8-bit pictures. Both pictures must have the same size and type.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

// The square window that the blur of a region touches, clipped to the frame.
cv::Rect blur_window(const Region& r, int W, int H) {
    const auto& b = r.box;
    const bool face = r.kind == "f";
    // A face is centred a little above the middle of its box, at 45% of the height; other kinds
    // use the true middle. The box {150, 60, 60, 80} of a face gives cx = 180 and cy = 96.
    const float cx = b[0] + b[2] / 2, cy = face ? b[1] + 0.45f * b[3] : b[1] + b[3] / 2;
    const float ax = face ? 0.75f * b[2] : 0.65f * b[2] + 6, ay = face ? 0.9f * b[3] : 0.75f * b[3] + 6;
    // The larger half-axis sets the reach on all four sides, which makes the window square before
    // clipping. For that face ax = 45 and ay = 72, so pad = 115, and in a 320 x 240 frame the
    // window runs from (65, 0) to (295, 211).
    const int pad = static_cast<int>(1.6f * std::max(ax, ay));
    const int x0 = std::max(0, static_cast<int>(cx - pad)), y0 = std::max(0, static_cast<int>(cy - pad));
    const int x1 = std::min(W, static_cast<int>(cx + pad)), y1 = std::min(H, static_cast<int>(cy + pad));
    // The region must lie close enough to the frame for its window to overlap it; otherwise width
    // or height is not positive and cannot be used to cut out a part of a picture.
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// ---- pieces of the pass ------------------------------------------------------

TEST(RenderPieces, EncoderArguments) {
    const std::vector<std::string> opts = {"-c:v", "libx264"};
    struct Case {
        std::string src, part;
        double fps;
        std::string src_arg, part_arg, rate;
    };
    // A relative path gets "./" when ffmpeg could misread it: "a:b.mp4" looks like a protocol and
    // "-out/..." like an option. In "v/a:b.mp4" a slash comes before the colon, so it stays as it
    // is. Rates keep enough digits to give back the same double, and a whole rate still ends in
    // ".0".
    const Case cases[] = {
        {"/v/clip.mp4", "/o/clip_Sorvane.mp4.part.mp4", 25.0, "/v/clip.mp4", "/o/clip_Sorvane.mp4.part.mp4", "25.0"},
        {"a:b.mp4", "-out/a_Sorvane.mp4.part.mp4", 30000.0 / 1001, "./a:b.mp4", "./-out/a_Sorvane.mp4.part.mp4",
         "29.97002997002997"},
        {"v/a:b.mp4", "o/x.mov.part.mov", 29.97, "v/a:b.mp4", "o/x.mov.part.mov", "29.97"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        // Order matters, because ffmpeg applies options to the next file named. The size, pixel
        // format and rate describe the raw frames on standard input, which is input 0; the source
        // is input 1 and gives only sound. The "?" in "1:a?" lets a silent source through, and
        // "-y" overwrites a part file left by an earlier pass.
        const std::vector<std::string> expected = {
            "-v",   "error", "-y",   "-f",     "rawvideo", "-pix_fmt", "bgr24",    "-s",       "720x528",
            "-r",   c.rate,  "-i",   "-",      "-i",       c.src_arg,  "-map",     "0:v",      "-map",
            "1:a?", "-c:v",  "libx264", "-shortest", c.part_arg};
        EXPECT_EQ(engine::encoder_args(c.src, c.part, 720, 528, c.fps, opts), expected);
    }
}

TEST(RenderPieces, MarksOfTheReviewCopy) {
    // OpenCV colours are in blue, green, red order, hence (0, 0, 255) for red.
    const cv::Scalar green(0, 255, 0), red(0, 0, 255), magenta(255, 0, 255), yellow(0, 255, 255);
    struct Rect {
        cv::Point a, b;
        cv::Scalar colour;
        int thickness;
    };
    struct Case {
        const char* what;
        std::vector<Box> keeps;
        std::vector<Region> masks;
        long long f;
        double fps;
        std::vector<Rect> rects;  // as they must be drawn, in order
        const char* label;
    };
    // Corners are truncated first and masks then grow by 6. For the keep, 10.6 + 30.5 = 41.1 gives
    // 41, whereas truncating x and w separately would give 40. For the mask at x = -3.7,
    // truncation gives -3 and growth -9, where rounding down would end at -10. The seconds are f /
    // fps padded to seven characters: 12345 / 10 fills them as "1234.50".
    const Case cases[] = {
        {"nothing but the time", {}, {}, 0, 25.0, {}, "   0.00s"},
        {"keep corners truncate; x + w is added before truncation",
         {{10.6f, 20.2f, 30.5f, 40.9f}},
         {},
         10,
         25.0,
         {{{10, 20}, {41, 61}, green, 4}},
         "   0.40s"},
        {"negative coordinates truncate toward zero before the growth of 6",
         {},
         {{"f", {-3.7f, 5.9f, 20.0f, 10.0f}}},
         1,
         30000.0 / 1001,
         {{{-9, -1}, {22, 21}, red, 5}},
         "   0.03s"},
        {"text and any other kind are magenta",
         {},
         {{"t", {100.5f, 50.5f, 10.2f, 10.2f}}, {"logo", {200, 100, 40, 20}}},
         12345,
         10.0,
         {{{94, 44}, {116, 66}, magenta, 5}, {{194, 94}, {246, 126}, magenta, 5}},
         "1234.50s"},
        {"masks cover keeps, the label covers both",
         {{14, 34, 60, 60}},
         {{"f", {20, 40, 48, 48}}},
         3,
         2.0,
         {{{14, 34}, {74, 94}, green, 4}, {{14, 34}, {74, 94}, red, 5}},
         "   1.50s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat drawn(200, 400, CV_8UC3, cv::Scalar(40, 40, 40));
        // clone() is needed because a plain copy would share its pixels with `drawn` and make the
        // comparison below always succeed.
        cv::Mat expected = drawn.clone();
        engine::draw_marks(drawn, c.masks, c.keeps, c.f, c.fps);
        // Later shapes paint over earlier ones, so the order of the list is part of what is
        // tested, and the label has to come last.
        for (const Rect& r : c.rects) cv::rectangle(expected, r.a, r.b, r.colour, r.thickness);
        cv::putText(expected, c.label, {20, 60}, cv::FONT_HERSHEY_SIMPLEX, 2, yellow, 4);
        EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
    }
}

TEST(RenderPieces, Utf8TailCountsCharactersAndReplacesInvalidBytes) {
    const std::string han = "가";  // three bytes
    std::string korean;
    for (int i = 0; i < 600; ++i) korean += han;
    std::string korean_500;
    // 500 characters are 1500 bytes here. A cut at 500 bytes would keep 166 whole characters and
    // leave two stray bytes in front.
    for (int i = 0; i < 500; ++i) korean_500 += han;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string bytes;
        size_t n;
        std::string expected;
    };
    // A cut but so far valid sequence such as EA B0 counts as one replacement. C0 can never start
    // a character and ED may not be followed by A0, so there each byte is replaced by itself.
    // Literals such as "a\x80" "b" are split because a hex escape takes in all hex digits that
    // follow, and b is one.
    const Case cases[] = {
        {"shorter than n: all of it", "Error opening output", 500, "Error opening output"},
        {"ASCII: the last n bytes", std::string(100, 'a') + std::string(500, 'b'), 500, std::string(500, 'b')},
        {"Korean: characters, not bytes", korean, 500, korean_500},
        {"a lone continuation byte and a bad lead byte", "a\x80" "b\xFF" "c", 10, "a" + fffd + "b" + fffd + "c"},
        {"a cut sequence is one replacement", "x\xEA\xB0" "y", 10, "x" + fffd + "y"},
        {"overlong and surrogate forms are invalid", "\xC0\xAF|\xED\xA0\x80", 10,
         fffd + fffd + "|" + fffd + fffd + fffd},
        {"a sequence cut at the end", "ok\xEA\xB0", 10, "ok" + fffd},
        {"the tail counts replacements as characters", "abc\xFF", 2, "c" + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine::utf8_tail(c.bytes, c.n), c.expected);
    }
}

// ---- the encoder child -----------------------------------------------------------

TEST(RenderEncoder, ErrorOutputFloodNeverBlocksTheWriter) {
    // The fake encoder writes 8 MB to its error output before it reads any
    // input: without a reader of that pipe both sides would wait forever.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "head -c 8000000 /dev/zero | tr '\\000' x >&2; cat > /dev/null; echo END >&2"};
    // The encoder runs on another thread so that this one can give up after a time limit; a
    // blocked write could not be interrupted from within.
    auto run = std::async(std::launch::async, [&] {
        engine::Encoder enc(argv);
        const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
        // Each frame has 921,600 bytes, about 37 MB in all, so the writes cannot be absorbed by
        // the pipe and have to wait until the child starts reading.
        for (int i = 0; i < 40; ++i) enc.write(frame);
        // finish() comes before errors(), since the child prints END only after its input has been
        // closed.
        const int status = enc.finish();
        return std::make_pair(status, enc.errors());
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the pass is blocked by the encoder's error output";
        std::_Exit(1);  // the blocked thread cannot be joined
    }
    const auto [status, errors] = run.get();
    EXPECT_EQ(status, 0);
    // The collected text is complete, not just a tail: 8,000,000 bytes of x and the four bytes of
    // "END\n".
    EXPECT_EQ(errors.size(), 8000000u + 4);
    EXPECT_EQ(errors.substr(errors.size() - 4), "END\n");
    EXPECT_TRUE(fixtures::live_children().empty());
}

TEST(RenderEncoder, WriteToADeadEncoderFailsWithThePipeError) {
    // The shell exits without reading its input, so sooner or later a write finds no reader on the
    // other end of the pipe.
    engine::Encoder enc({"/bin/sh", "-c", "echo gone >&2; exit 3"});
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));  // more than a pipe holds
    try {
        for (int i = 0; i < 4; ++i) enc.write(frame);
        FAIL() << "writes to a dead encoder succeeded";
    } catch (const std::system_error& e) {
        // The failure has to arrive as an error code. SIGPIPE with its default action would end
        // the whole test program before this line.
        EXPECT_EQ(e.code().value(), EPIPE) << e.what();
    }
    // After a failed write finish() must still collect the child, and give its own exit status and
    // last words, which a caller needs to explain the failure.
    EXPECT_EQ(enc.finish(), 3);
    EXPECT_EQ(enc.errors(), "gone\n");
    EXPECT_TRUE(fixtures::live_children().empty());
}

// ---- whole passes with the real ffmpeg ---------------------------------------------

TEST(Render, FormatsGiveTheirCodecsSizesRatesAndSoundTracks) {
    struct Case {
        int fmt;
        bool debug;
        int W, H;
        const char* rate;  // of the source clip
        double fps;        // as the probe reports it
        int audio;
        const char *codec, *pix_fmt, *profile;  // "" when ffmpeg chooses
        int outW;
        const char* audio_codec;
    };
    // The rows cover no, one and two sound tracks, since a silent source must not fail and a
    // second track must not be dropped. The last row is the review copy, which is scaled to a
    // width of 640.
    const Case cases[] = {
        {1, false, 160, 120, "25", 25.0, 0, "h264", "yuv420p", "", 160, ""},
        {1, false, 160, 120, "25", 25.0, 2, "h264", "yuv420p", "", 160, "aac"},
        {2, false, 160, 120, "30000/1001", 30000.0 / 1001, 1, "prores", "yuv422p10le", "HQ", 160, "pcm_s16le"},
        {0, true, 300, 170, "25", 25.0, 1, "h264", "", "", 640, "aac"},
    };
    for (const Case& c : cases) {
        const std::string& fmt = format_name(c.fmt);
        SCOPED_TRACE(fmt + ", sound tracks: " + std::to_string(c.audio));
        fixtures::TempDir tmp;
        const std::string src = tmp / "clip.mp4";
        fixtures::make_clip(src, "testsrc2=size=" + std::to_string(c.W) + "x" + std::to_string(c.H) + ":rate=" +
                                     c.rate,
                            1.0, c.audio);
        // The clips last one second, so the rounded rate is the number of frames: 29.97 + 0.5
        // truncates to 30. This must equal what is decoded, or the pass refuses to save.
        const long long n = static_cast<long long>(c.fps + 0.5);
        const std::string work = make_work(tmp, c.W, c.H, n, c.fps);
        const std::string out = tmp / (c.fmt == 2 ? "clip_Sorvane.mov" : "clip_Sorvane.mp4");
        fixtures::LogLines log;
        // The empty braces are the masks and keeps; the two nullopt values are the grading target
        // and the LUT.
        engine::render(src, out, work, {}, {}, std::nullopt, std::nullopt, fmt, c.debug, log.fn());

        EXPECT_EQ(fixtures::probe_entry(out, "v:0", "codec_name"), c.codec);
        // The first character of an empty C string is the terminating zero, so "" skips the check.
        if (*c.pix_fmt) {
            EXPECT_EQ(fixtures::probe_entry(out, "v:0", "pix_fmt"), c.pix_fmt);
        }
        if (*c.profile) {
            EXPECT_EQ(fixtures::probe_entry(out, "v:0", "profile"), c.profile);
        }
        const int outH = std::atoi(fixtures::probe_entry(out, "v:0", "height").c_str());
        EXPECT_EQ(std::atoi(fixtures::probe_entry(out, "v:0", "width").c_str()), c.outW);
        EXPECT_EQ(outH % 2, 0);
        // Rounding to an even height may move it off the exact ratio: 170 * 640 / 300 is 362.67,
        // for which 362 and 364 are both accepted.
        EXPECT_NEAR(outH, static_cast<double>(c.H) * c.outW / c.W, 2.0);
        // ffprobe reports a rate as a fraction, hence "25/1". The std::string makes this a
        // comparison of text and not of pointers.
        EXPECT_EQ(fixtures::probe_entry(out, "v:0", "r_frame_rate"), c.rate == std::string("25") ? "25/1" : c.rate);
        EXPECT_EQ(frame_count(out), n);
        EXPECT_EQ(fixtures::count_streams(out, "a"), c.audio);
        if (c.audio) {
            EXPECT_EQ(fixtures::probe_entry(out, "a:0", "codec_name"), c.audio_codec);
        }
        // The temporary name repeats the extension, as in "clip_Sorvane.mov.part.mov", which lets
        // ffmpeg choose the container from it. After success it must be gone.
        EXPECT_FALSE(fs::exists(out + ".part" + fs::path(out).extension().string()));
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.front(), "렌더 0 / " + std::to_string(n) + " 프레임 (0%)");
        EXPECT_EQ(log.lines.back(), "저장: " + out);
        EXPECT_TRUE(fixtures::live_children().empty());
    }
}

TEST(Render, SoundLongerThanThePictureEndsWithTheLastFrame) {
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    // duration=1 limits only the picture, while the clip is asked to last 3 seconds, so the sound
    // goes on for two seconds after the last frame.
    fixtures::make_clip(src, "testsrc2=size=160x120:rate=25:duration=1", 3.0, 1);
    // Without this check a clip with short sound would let the test pass and prove nothing.
    ASSERT_GT(std::atof(fixtures::probe_entry(src, "a:0", "duration").c_str()), 2.9);
    const std::string out = tmp / "clip_Sorvane.mp4";
    engine::render(src, out, make_work(tmp, 160, 120, 25, 25.0), {}, {}, std::nullopt, std::nullopt,
                   format_name(1), false, [](const std::string&) {});
    EXPECT_EQ(frame_count(out), 25);
    // The sound is cut in whole AAC frames, so it may end slightly off the picture; 1.1 leaves
    // room for that.
    EXPECT_LT(std::atof(fixtures::probe_entry(out, "a:0", "duration").c_str()), 1.1);
}

TEST(Render, FinalCopyGradesByShotAndBlursTheMaskedRegions) {
    // Shot 1 (frames 10 on) has statistics and is graded; shot 0 has none and
    // stays as decoded. ProRes 4:2:2 10-bit keeps the pixels close enough to
    // compare with what the pass must have drawn.
    constexpr int W = 320, H = 240, N = 20;
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    fixtures::make_clip(src, "testsrc2=size=320x240:rate=25", N / 25.0);
    // This and the target below have the same second triple and differ in the first by 42, 12 and
    // -10. That is what makes the graded frames clearly different from the decoded ones.
    const engine::LabStats shot1{{128, 128, 128}, {40, 12, 12}};
    const std::string work = make_work(tmp, W, H, N, 25.0, {10}, {{1, shot1}});
    const engine::Target target{{170, 140, 118}, {40, 12, 12}};
    // Frame 3 is blurred without grading and frame 12 is both graded and blurred. Frame 13 has an
    // empty list and must come out like a frame that is not in the map at all.
    const engine::Masks masks = {
        {3, {{"t", {40, 30, 60, 20}}}},
        {12, {{"f", {150, 60, 60, 80}}, {"t", {20, 180, 90, 30}}}},
        {13, {}},
    };
    const std::string out = tmp / "clip_Sorvane.mov";
    engine::render(src, out, work, masks, {}, target, std::nullopt, format_name(2), false,
                   [](const std::string&) {});

    const auto source = decode(src, W, H);
    const auto written = decode(out, W, H);
    // The counts are asserted first because the loop below indexes both lists up to N.
    ASSERT_EQ(source.size(), static_cast<size_t>(N));
    ASSERT_EQ(written.size(), static_cast<size_t>(N));
    const engine::Xf xf = engine::_shot_xform(engine::read_meta(work), target);
    ASSERT_EQ(xf.count(1), 1u);
    ASSERT_EQ(xf.count(0), 0u);
    for (int f = 0; f < N; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        // Grading comes before blurring, as the pass must do it. The clone keeps the in-place blur
        // away from source[f], which is compared again below.
        cv::Mat expected = f >= 10 ? engine::_grade(source[f], xf.at(1)) : source[f].clone();
        const cv::Mat unblurred = expected.clone();
        const auto it = masks.find(f);
        const std::vector<Region> items = it == masks.end() ? std::vector<Region>{} : it->second;
        engine::_blur(expected, items, W, H);
        EXPECT_LT(mean_abs_diff(written[f], expected), 3.0);
        if (f >= 10) {
            // Makes the tolerance of 3 meaningful: a frame within 3 of the graded picture is then
            // more than 7 away from the ungraded one.
            EXPECT_GT(mean_abs_diff(expected, source[f]), 10.0);
        }
        for (const Region& r : items) {
            // A missing blur could hide in the mean of the whole frame, since a window may cover
            // only a small part of it. Inside the window the copy must be at least twice as close
            // to the blurred picture as to the sharp one.
            const cv::Rect win = blur_window(r, W, H);
            EXPECT_LT(mean_abs_diff(written[f](win), expected(win)),
                      0.5 * mean_abs_diff(written[f](win), unblurred(win)))
                << "the region is blurred";
        }
    }
}

TEST(Render, ReviewCopyIsMarkedNotBlurred) {
    // A 640-pixel-wide source keeps its size in the review format, so the
    // marks can be compared where they were drawn.
    constexpr int W = 640, H = 360, N = 10;
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    fixtures::make_clip(src, "testsrc2=size=640x360:rate=25", N / 25.0);
    const std::string work = make_work(tmp, W, H, N, 25.0);
    const engine::Masks masks = {{4, {{"f", {300, 100, 80, 100}}, {"t", {100, 250, 150, 40}}}}};
    const engine::Keeps keeps = {{4, {{480, 120, 90, 110}}}};
    const std::string out = tmp / "clip_검수표시.mp4";
    // No format is named; together with the review flag this gives the review copy.
    engine::render(src, out, work, masks, keeps, std::nullopt, std::nullopt, std::nullopt, true,
                   [](const std::string&) {});

    const auto source = decode(src, W, H);
    const auto written = decode(out, W, H);
    ASSERT_EQ(written.size(), static_cast<size_t>(N));
    // Frame 0 carries only the time label, frame 4 also the masks and the keep.
    for (int f : {0, 4}) {
        SCOPED_TRACE("frame " + std::to_string(f));
        // The two branches differ in kind, so the conditional makes a temporary vector, and
        // binding it to a const reference keeps it alive for the rest of the loop body.
        const auto& regions = f == 4 ? masks.at(4) : std::vector<Region>{};
        const auto& boxes = f == 4 ? keeps.at(4) : std::vector<Box>{};
        cv::Mat marked = source[f].clone();
        engine::draw_marks(marked, regions, boxes, f, 25.0);
        // Where the marks changed the picture, the copy shows the marks.
        cv::Mat changed;
        cv::cvtColor(cv::abs(marked - source[f]) + cv::abs(source[f] - marked), changed, cv::COLOR_BGR2GRAY);
        // The comparison yields a mask of 0 and 255, which cv::mean takes below. The threshold
        // leaves out pixels where a mark happens to resemble the picture and could not tell the
        // two apart.
        changed = changed > 40;
        ASSERT_GT(cv::countNonZero(changed), 1000);
        auto diff_on_marks = [&](const cv::Mat& a, const cv::Mat& b) {
            cv::Mat d;
            cv::absdiff(a, b, d);
            return cv::mean(d, changed)[0] + cv::mean(d, changed)[1] + cv::mean(d, changed)[2];
        };
        EXPECT_LT(diff_on_marks(written[f], marked), diff_on_marks(written[f], source[f]) / 4);
        // Inside the regions' blur windows the copy keeps the sharp picture.
        cv::Mat blurred = source[f].clone();
        engine::_blur(blurred, regions, W, H);
        // The marks are drawn on the blurred picture too, so that it differs from `marked` by the
        // blur alone.
        engine::draw_marks(blurred, regions, boxes, f, 25.0);
        for (const Region& r : regions) {
            const cv::Rect win = blur_window(r, W, H);
            EXPECT_LT(mean_abs_diff(written[f](win), marked(win)),
                      0.5 * mean_abs_diff(written[f](win), blurred(win)));
        }
    }
}

TEST(Render, ProgressEveryThreeHundredFramesPassesHundredPercent) {
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    // 6.2 seconds at 100 frames per second are 620 frames, tiny ones to keep the test quick.
    fixtures::make_clip(src, "testsrc2=size=64x64:rate=100", 6.2);
    const std::string out = tmp / "clip_Sorvane.mp4";
    fixtures::LogLines log;
    // The container claimed 500 frames; 620 arrive.
    engine::render(src, out, make_work(tmp, 64, 64, 500, 100.0, {}, {}, 620), {}, {}, std::nullopt, std::nullopt,
                   format_name(1), false, log.fn());
    // Percentages use the container's count and are not capped: 600 / 500 gives 120%. Frame 620
    // adds no line, as it is not a multiple of 300. The copy is still saved because the analysis
    // also counted 620.
    const std::vector<std::string> expected = {"렌더 0 / 500 프레임 (0%)", "렌더 300 / 500 프레임 (60%)",
                                               "렌더 600 / 500 프레임 (120%)", "저장: " + out};
    EXPECT_EQ(log.lines, expected);
}

TEST(Render, StopEndsBeforeTheNextFrameAndLeavesAShorterPartFile) {
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    fixtures::make_clip(src, "testsrc2=size=160x120:rate=25", 2.0, 1);
    const std::string out = tmp / "clip_Sorvane.mp4";
    fixtures::write_file(out, "earlier copy");
    int calls = 0;
    fixtures::LogLines log;
    try {
        // The stop function is asked once before each frame. Calls 1 to 5 return false and let
        // five frames through; call 6 stops the pass before the sixth.
        engine::render(src, out, make_work(tmp, 160, 120, 50, 25.0), {}, {}, std::nullopt, std::nullopt,
                       format_name(1), false, log.fn(), [&] { return ++calls == 6; });
        FAIL() << "the pass did not stop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "멈춤");
    }
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(fixtures::read_file(out), "earlier copy");
    const std::string part = out + ".part.mp4";
    ASSERT_TRUE(fs::exists(part));
    // An MP4 normally gets its index only when the encoder ends properly, so a readable part file
    // shows that its input was closed and it was allowed to finish.
    EXPECT_EQ(frame_count(part), 5) << "the encoder completes the frames it received";
    EXPECT_EQ(log.lines, std::vector<std::string>{"렌더 0 / 50 프레임 (0%)"});
    EXPECT_TRUE(fixtures::live_children().empty());
}

TEST(Render, FailuresLeaveAnEarlierCopyAlone) {
    enum Work { whole, without_meta, without_faces };
    struct Case {
        const char* what;
        std::string fmt;
        Work work;
        bool part_is_folder;  // the encoder cannot open its output and dies
        std::function<void(const std::exception&)> check;
    };
    // The first three cases fail before an encoder has made a part file. In the last, a folder
    // occupies the part file's path, so ffmpeg exits while the pass still has about 11 MB of
    // frames to write.
    const Case cases[] = {
        {"a format that is not in the table", "MKV", whole, false,
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr); }},
        {"a work folder without meta.json", format_name(1), without_meta, false, [](const std::exception&) {}},
        {"a work folder without faces.npz", format_name(1), without_faces, false,
         [](const std::exception& e) { EXPECT_NE(std::string(e.what()).find("faces.npz"), std::string::npos); }},
        // More frames than the pipe holds: the pass meets the dead encoder
        // in a write and reports the encoder's own words.
        {"an encoder that dies while frames are written", format_name(1), whole, true,
         [](const std::exception& e) {
             const std::string what = e.what();
             // rfind with position 0 looks only at the start of the text, so this tests for a
             // prefix.
             EXPECT_EQ(what.rfind("인코딩 실패: ", 0), 0u) << what;
             EXPECT_NE(what.find("Is a directory"), std::string::npos) << what;
         }},
    };
    fixtures::TempDir tmp;
    const std::string src = tmp / "clip.mp4";
    fixtures::make_clip(src, "testsrc2=size=320x240:rate=25", 2.0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        std::string work = dir.path();
        // Without make_work the folder stays an empty temporary one, which is how meta.json comes
        // to be absent.
        if (c.work != without_meta) work = make_work(dir, 320, 240, 50, 25.0);
        if (c.work == without_faces) fs::remove(work + "/faces.npz");
        const std::string out = dir / "clip_Sorvane.mp4";
        const std::string part = out + ".part.mp4";
        fixtures::write_file(out, "earlier copy");
        if (c.part_is_folder) fs::create_directory(part);
        fixtures::LogLines log;
        try {
            engine::render(src, out, work, {}, {}, std::nullopt, std::nullopt, c.fmt, false, log.fn());
            // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            c.check(e);
        }
        EXPECT_EQ(fixtures::read_file(out), "earlier copy");
        // Checks both directions: no part file appears in the early failures, and the folder in
        // the last case is not removed by the clean-up.
        EXPECT_EQ(fs::exists(part), c.part_is_folder);
        for (const auto& line : log.lines) EXPECT_EQ(line.rfind("저장: ", 0), std::string::npos) << line;
        EXPECT_TRUE(fixtures::live_children().empty());
    }
}

// A copy of a video that was not read whole, or not as the analysis read it,
// would show faces and text unblurred: it is never saved.
TEST(Render, NoCopyUnlessTheVideoIsDecodedWholeAsTheAnalysisSawIt) {
    // static matters here: the lambdas without captures pass W and H on by reference, which a
    // plain local constant would not allow.
    static constexpr int W = 160, H = 120, N = 25;
    fixtures::TempDir tmp;
    fixtures::ScopedEnv env("TMPDIR", tmp.path());
    const std::string src = tmp / "clip.mp4";
    fixtures::make_clip(src, "testsrc2=size=160x120:rate=25", 1.0, 1);
    const std::string broken_lut = tmp / "broken.cube";
    fixtures::write_file(broken_lut, "LUT_3D_SIZE 33\nthis is not a table\n");
    // More text than a pipe usually holds, so the decoder's error output must be read while it
    // runs. Only the last 500 characters belong in the message, which still includes the final
    // line.
    const std::string last_words = std::string(100'000, '-') + "\n[in#0] Error during demuxing: Input/output error\n";
    const std::string none = "영상에서 프레임을 하나도 읽지 못했습니다: " + src;
    const std::string cut = "영상을 끝까지 읽지 못했습니다: " + src;
    struct Case {
        const char* what;
        std::optional<std::string> lut;
        std::function<std::unique_ptr<fixtures::FakeDecoder>()> fake;  // none: the real ffmpeg
        long long analysed;
        std::string failure;  // the whole message, or its start followed by "*"
    };
    // An early end is a failure even when the decoder exits with 0, and the frame counts must
    // agree exactly: with 25 rendered, both 26 and 24 analysed are refused. Decoder output follows
    // the message after a line break; when there is none, the message ends without one.
    const Case cases[] = {
        {"the whole video", std::nullopt, nullptr, N, ""},
        {"a LUT that ffmpeg refuses: no frame", broken_lut, nullptr, N, none + "\n*"},
        {"a decoder that gives no frame and exits 0", std::nullopt,
         [] { return std::make_unique<fixtures::FakeDecoder>(0, W, H, "", 0); }, N, none},
        {"a decoder that fails after 10 frames", std::nullopt,
         [&] { return std::make_unique<fixtures::FakeDecoder>(10, W, H, last_words, 1); }, N,
         cut + "\n" + engine::utf8_tail(last_words, 500)},
        {"a decoder killed after 10 frames", std::nullopt,
         [] { return std::make_unique<fixtures::FakeDecoder>(10, W, H, "", -1); }, N, cut},
        {"a decoder that succeeds with fewer frames than the analysis saw", std::nullopt, nullptr, N + 1,
         "분석한 프레임 수(26)와 렌더한 프레임 수(25)가 다릅니다: " + src},
        {"a decoder that succeeds with more frames than the analysis saw", std::nullopt, nullptr, N - 1,
         "분석한 프레임 수(24)와 렌더한 프레임 수(25)가 다릅니다: " + src},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string out = dir / "clip_Sorvane.mp4", part = out + ".part.mp4";
        fixtures::write_file(out, "earlier copy");
        const std::string work = make_work(dir, W, H, N, 25.0, {}, {}, c.analysed);
        // Held until the end of the loop body so that a fake decoder outlives the pass that uses
        // it; it is null when the real ffmpeg runs.
        const auto fake = c.fake ? c.fake() : nullptr;
        fixtures::LogLines log;
        const auto started = std::chrono::steady_clock::now();
        std::string failure;
        try {
            engine::render(src, out, work, {}, {}, std::nullopt, c.lut, format_name(1), false, log.fn());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(fixtures::live_children().empty());
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(frame_count(out), N);
            EXPECT_EQ(log.lines.back(), "저장: " + out);
            continue;
        }
        // back() needs a non-empty string, which the branch above guarantees. ffmpeg's own wording
        // is not fixed here, so the LUT case compares the start and then looks for the name of the
        // filter.
        if (c.failure.back() == '*') {
            const std::string head = c.failure.substr(0, c.failure.size() - 1);
            EXPECT_EQ(failure.substr(0, head.size()), head);
            EXPECT_NE(failure.find("lut3d"), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, c.failure);
        }
        EXPECT_EQ(fixtures::read_file(out), "earlier copy");
        EXPECT_TRUE(fs::exists(part)) << "the interrupted copy stays under its temporary name";
        for (const auto& line : log.lines) EXPECT_EQ(line.rfind("저장: ", 0), std::string::npos) << line;
    }
}

TEST(Render, PathsThatLookLikeOptionsOrProtocols) {
    fixtures::TempDir tmp;
    // The working folder belongs to the whole process, so it is restored below even if the pass
    // throws; that is why the exception is only recorded and checked afterwards.
    const auto here = fs::current_path();
    fs::current_path(tmp.path());
    // The "./" lets ffmpeg create the clip as a file, while render gets the bare name and has to
    // protect it itself.
    fixtures::make_clip("./a:b.mp4", "testsrc2=size=160x120:rate=25", 1.0, 1);
    fs::create_directory("-out");
    const std::string out = "-out/a:b_Sorvane.mp4";
    std::string failure;
    try {
        engine::render("a:b.mp4", out, make_work(tmp, 160, 120, 25, 25.0), {}, {}, std::nullopt, std::nullopt,
                       format_name(1), false, [](const std::string&) {});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    fs::current_path(here);
    EXPECT_EQ(failure, "");
    // An absolute path, because the working folder has been changed back and `out` alone would no
    // longer lead to the copy.
    const std::string written = tmp / out;
    EXPECT_EQ(frame_count(written), 25);
    EXPECT_EQ(fixtures::count_streams(written, "a"), 1) << "the sound came from a:b.mp4";
}
