/*
 * Checks how video and still pictures get into the program: locating ffmpeg, quoting paths and LUT
 * filters for it, probing a clip, streaming its frames and reading images. The FfLayout tests
 * start a copy of this same binary with a gtest filter, so the two plain Ff tests double as the
 * child's workload. FramesTest makes one clip and one reference dump of its pixels for the suite,
 * and its tests compare streamed frames with that dump byte by byte. It also counts live child
 * processes around each test, because a frame source owns a running decoder. Environment variables
 * and the working directory belong to the whole process, so tests change them through scoped
 * objects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <tuple>

#include "engine/detail.hpp"
#include "engine/engine.hpp"
#include "engine/secure.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using fixtures::write_file;

namespace {

// An identity-inverting 3D LUT: every channel becomes 1 - x.
const std::string INVERT =
    "LUT_3D_SIZE 2\n1 1 1\n0 1 1\n1 0 1\n0 0 1\n1 1 0\n0 1 0\n1 0 0\n0 0 0\n";

// Moves the whole process to another folder for one scope, so that a test can use relative file
// names.
class ScopedCwd {
public:
    // The old folder is read in the initializer list, before the body switches; if the switch
    // throws, no destructor runs, but the folder has not changed either.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// True when the pixels of fr equal raw from offset on. The length is tested first, so a dump that
// is too short gives false and memcmp does not read past its end. The pixels are compared as one
// block, which requires a Mat without gaps between its rows.
bool same_bytes(const cv::Mat& fr, const std::string& raw, size_t offset) {
    const size_t n = fr.total() * fr.elemSize();
    return offset + n <= raw.size() && std::memcmp(fr.data, raw.data() + offset, n) == 0;
}

// Drains the source but leaves it with the caller, who can still ask it for its exit status, its
// error output or another frame. Moving a frame hands over the Mat without copying pixels, so
// frames that shared a buffer would stay visible as such.
std::vector<cv::Mat> take_all(engine::Frames& src) {
    std::vector<cv::Mat> out;
    while (auto fr = src.next()) out.push_back(std::move(*fr));
    return out;
}

}  // namespace

// ---- ff ----------------------------------------------------------------------

TEST(Ff, Print) { std::printf("FF=%s\n", engine::ff().c_str()); }

// Besides running on its own, this is what the child runs in
// TheDecoderRunsTheProgramFoundBesideTheExecutable, where its result shows which ffmpeg was
// started.
TEST(Ff, DecodesOneFrameOfTheTestVideo) {
    auto src = engine::frames(fixtures::testdata("Megamind.avi"), std::nullopt, 720, 528);
    EXPECT_TRUE(src.next().has_value());
}

// Each layout runs a copy of this test binary, whose own folder is then BASE.
struct FfLayout : ::testing::Test {
    fixtures::TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    const std::string exe = dir / "test_media_input";
    void SetUp() override { fs::copy_file(fs::path(fixtures::run_dir()) / "test_media_input", exe); }
    // Runs the copied binary with a single test selected; out then holds what that test printed,
    // such as the FF= line of Ff.Print.
    fixtures::RunResult run(const std::string& filter) { return fixtures::run({exe, "--gtest_filter=" + filter}); }
};

// Lays out files beside the copied binary, lets it print the ffmpeg it chose and compares that
// line. Being present is enough for a candidate: an empty file is accepted, and so is a folder.
TEST_F(FfLayout, FirstExistingCandidateElseTheBareName) {
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::function<void()> lay;
        std::string want;
    };
    const Case cases[] = {
        {"nothing installed", [] {}, "ffmpeg"},
        {"beside the executable", [&] { write_file(d + "/ffmpeg", ""); }, d + "/ffmpeg"},
        {"in the ffmpeg folder, not executable",
         [&] {
             fs::create_directory(d + "/ffmpeg");
             write_file(d + "/ffmpeg/ffmpeg", "");
         },
         d + "/ffmpeg/ffmpeg"},
        {"dangling link in the ffmpeg folder: the folder itself is the second candidate",
         [&] {
             fs::create_directory(d + "/ffmpeg");
             // The target is not created, so a check that follows links finds nothing here
             // although the folder has an entry of that name.
             fs::create_symlink(d + "/nowhere", d + "/ffmpeg/ffmpeg");
         },
         d + "/ffmpeg"},
        {"link to the real program in the ffmpeg folder",
         [&] {
             fs::create_directory(d + "/ffmpeg");
             fs::create_symlink("/usr/bin/ffmpeg", d + "/ffmpeg/ffmpeg");
         },
         d + "/ffmpeg/ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Every case starts from a bare folder; otherwise the plain file ffmpeg of the second case
        // would be in the way of the folder that the third creates. remove_all deletes a link
        // itself and not its target, so /usr/bin/ffmpeg stays.
        fs::remove_all(d + "/ffmpeg", ec);
        c.lay();
        // The newline closes the match: without it, a wanted d/ffmpeg would also be found inside
        // d/ffmpeg/ffmpeg.
        EXPECT_NE(run("Ff.Print").out.find("FF=" + c.want + "\n"), std::string::npos);
    }
}

TEST_F(FfLayout, TheDecoderRunsTheProgramFoundBesideTheExecutable) {
    fs::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
    fixtures::TempDir empty;
    // With an empty folder as the search path the bare name ffmpeg finds nothing, so a decoded
    // frame can come only from the link beside the executable.
    fixtures::ScopedEnv path("PATH", empty.path());
    const auto r = run("Ff.DecodesOneFrameOfTheTestVideo");
    EXPECT_EQ(r.status, 0) << r.out;
}

// ---- ff_path -------------------------------------------------------------------

TEST(FfPath, RelativePathsThatReadAsOptionsOrProtocolsGetDotSlash) {
    // A leading dash, or a colon before the first slash, calls for the prefix. In dir/a:b.mp4 the
    // colon comes after a slash, and an absolute path starts with one, so both stay as they are. A
    // lone dash would mean standard input or output to ffmpeg.
    const std::pair<std::string, std::string> cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"dir/a:b.mp4", "dir/a:b.mp4"},
        {"-out/clip.mp4", "./-out/clip.mp4"},
        {"-", "./-"},
        {"a:b.mp4", "./a:b.mp4"},
        {"file:clip.mp4", "./file:clip.mp4"},
        {"한글:이름 'q'.mp4", "./한글:이름 'q'.mp4"},
        {"/abs/-out/a:b.mp4", "/abs/-out/a:b.mp4"},
        {"/-x", "/-x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine::ff_path(in), want) << in;
}

// ---- probe ---------------------------------------------------------------------

TEST(Probe, ReadsRateCountAndSize) {
    fixtures::TempDir dir;
    // 2 s at 25 frames per second give the 50 frames expected below.
    fixtures::make_clip(dir / "clip.mp4", "testsrc2=size=160x120:rate=25", 2);
    struct Case {
        std::string src;
        double fps;
        long long n;
        int W, H;
    };
    const Case cases[] = {
        {dir / "clip.mp4", 25.0, 50, 160, 120},
        {fixtures::testdata("Megamind.avi"), 2997.0 / 125, 270, 720, 528},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        const engine::Info info = engine::probe(c.src);
        EXPECT_NEAR(info.fps, c.fps, 1e-3);
        EXPECT_EQ(info.n, c.n);
        EXPECT_EQ(info.W, c.W);
        EXPECT_EQ(info.H, c.H);
        // Computed from the probed rate and not from the table's, which may differ by up to 1e-3.
        // The made clip gives 50 / 25 = 2 s.
        EXPECT_DOUBLE_EQ(info.sec, static_cast<double>(info.n) / info.fps);
    }
}

TEST(Probe, AVideoThatDoesNotOpenFailsWithItsPath) {
    fixtures::TempDir dir;
    write_file(dir / "text.mp4", "not a video at all");
    write_file(dir / "empty.mp4", "");
    // A missing file, one that is no video and one of zero bytes must all end in the same message,
    // with the path as it was given.
    for (const std::string& src : {dir / "missing.mp4", dir / "text.mp4", dir / "empty.mp4"}) {
        try {
            engine::probe(src);
            ADD_FAILURE() << src;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), ("영상을 열지 못했습니다: " + src).c_str());
        }
    }
}

// ---- _lutf ---------------------------------------------------------------------

TEST(Lutf, NoLutGivesNoArgumentsAndNoCopy) {
    fixtures::TempDir tmp;
    // The temporary folder starts empty, so a copy made for either kind of "no LUT", nullopt or an
    // empty string, would show in the last check.
    fixtures::ScopedEnv env("TMPDIR", tmp.path());
    EXPECT_TRUE(engine::_lutf(std::nullopt).empty());
    EXPECT_TRUE(engine::_lutf(std::string()).empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Compares text only; ffmpeg is not started here. A colon separates options in an ffmpeg filter,
// so a:b\c:d has to appear as a\:b/c\:d. TheBaseLutAppliesThroughItsAsciiCopy puts such a path
// through ffmpeg itself.
TEST(Lutf, FilterTextQuotesTheCopyWithColonsEscapedAndBackslashesTurned) {
    fixtures::TempDir dir;
    write_file(dir / "look.cube", INVERT);
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"c:olon", "c\\:olon"},
        {"back\\slash", "back/slash"},
        {"a:b\\c:d", "a\\:b/c\\:d"},
    };
    for (const auto& [folder, written] : cases) {
        SCOPED_TRACE(folder);
        fs::create_directory(dir / folder);
        fixtures::ScopedEnv env("TMPDIR", dir / folder);
        const auto args = engine::_lutf(dir / "look.cube");
        // Asks for the copy a second time and expects the name that _lutf used, so the name must
        // be repeatable for the same file. TMPDIR has to be still in force here.
        const std::string copy = fs::path(engine::ascii_copy(dir / "look.cube")).filename();
        EXPECT_EQ(args, (std::vector<std::string>{"-vf", "lut3d=file='" + (dir / written) + "/" + copy + "'"}));
        // regex_match covers the whole name, so nothing of the source name look may be left in it.
        EXPECT_TRUE(std::regex_match(copy, std::regex("mv_[0-9a-f]{10}\\.cube"))) << copy;
    }
}

// ---- frames --------------------------------------------------------------------

// One 2 s clip and the bytes that ffmpeg itself writes for it.
class FramesTest : public ::testing::Test {
protected:
    static constexpr int W = 160, H = 120, N = 50;
    // 160 * 120 * 3 = 57,600 bytes, three per pixel; the 50 frames of the dump make 2,880,000.
    static constexpr size_t FRAME = W * H * 3;
    static void SetUpTestSuite() {
        dir_ = std::make_unique<fixtures::TempDir>();
        clip_ = *dir_ / "clip.mp4";
        fixtures::make_clip(clip_, "testsrc2=size=160x120:rate=25", 2);
        // The reference comes from ffmpeg directly, not through engine::frames. bgr24 has the byte
        // order of a CV_8UC3 Mat, so both sides compare without conversion.
        raw_ = fixtures::run({"ffmpeg", "-v", "error", "-i", clip_, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"}).out;
        // A dump of another size would make every later offset i * FRAME meaningless.
        ASSERT_EQ(raw_.size(), N * FRAME);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // Checked before and after each test, so a leftover decoder is charged to the test that left
    // it. A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(fixtures::live_children().empty()); }
    void TearDown() override { EXPECT_TRUE(fixtures::live_children().empty()); }

    // A pointer, so that the folder is made when the suite starts and not while the program's
    // statics are initialized.
    static inline std::unique_ptr<fixtures::TempDir> dir_;
    static inline std::string clip_, raw_;
};

// The requested size does not scale the video; it only sets where the byte stream is cut. At
// 160x121 a frame takes 58,080 bytes, so 2,880,000 bytes give 49 whole frames and a dropped rest;
// at 480x240 they give 8.
TEST_F(FramesTest, WholeFramesExactlyAsTheDecoderWritesThemEachInItsOwnImage) {
    // A size that does not divide the output leaves a short last piece, which is dropped.
    const std::pair<int, int> sizes[] = {{W, H}, {W, H + 1}, {W + 1, H}, {W * 3, H * 2}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const size_t frame = static_cast<size_t>(w) * h * 3;
        auto src = engine::frames(clip_, std::nullopt, w, h);
        const auto all = take_all(src);  // all kept: a shared buffer would show as overwritten frames
        ASSERT_EQ(all.size(), raw_.size() / frame);
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_EQ(all[i].type(), CV_8UC3);
            ASSERT_EQ(all[i].size(), cv::Size(w, h));
            ASSERT_TRUE(same_bytes(all[i], raw_, i * frame)) << "frame " << i;
        }
        EXPECT_FALSE(src.next().has_value());
    }
}

TEST_F(FramesTest, NothingStartsBeforeTheFirstRequest) {
    // The LUT does not exist, yet building the source must not throw: preparing the LUT waits for
    // the first request just as the decoder does.
    auto src = engine::frames(clip_, std::string("/no/such/look.cube"), W, H);
    EXPECT_TRUE(fixtures::live_children().empty());
}

// Ends the source by close(), by leaving the scope and by an exception thrown past it; each way
// must end the decoder process too.
TEST_F(FramesTest, AConsumerThatStopsEarlyLeavesNoDecoder) {
    enum Stop { close, drop, consumer_throws };
    for (const Stop how : {close, drop, consumer_throws}) {
        SCOPED_TRACE(how);
        try {
            auto src = engine::frames(clip_, std::nullopt, W, H);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(same_bytes(*src.next(), raw_, i * FRAME));
            // After 3 of 50 frames about 2.7 MB are still to come, far more than a pipe holds, so
            // the decoder cannot have finished by itself.
            ASSERT_EQ(fixtures::live_children().size(), 1u);  // the decoder, waiting on the full pipe
            // Unwinding destroys src before the handler runs, so the check after the try block
            // sees the work of the destructor.
            if (how == consumer_throws) throw std::runtime_error("consumer failed");
            if (how == close) {
                src.close();
                EXPECT_TRUE(fixtures::live_children().empty());
                EXPECT_FALSE(src.next().has_value());
                EXPECT_TRUE(fixtures::live_children().empty());  // no second decoder
            }
        } catch (const std::runtime_error&) {
            EXPECT_EQ(how, consumer_throws);
        }
        EXPECT_TRUE(fixtures::live_children().empty());
    }
}

// The decoder belongs to exactly one source. The emptied one must report the end and must not
// start a decoder of its own, while the new one continues at frame 1 and yields the remaining 49.
TEST_F(FramesTest, AMovedSourceGoesOnWithTheSameDecoder) {
    auto a = engine::frames(clip_, std::nullopt, W, H);
    ASSERT_TRUE(same_bytes(*a.next(), raw_, 0));
    engine::Frames b(std::move(a));
    EXPECT_FALSE(a.next().has_value());
    EXPECT_EQ(fixtures::live_children().size(), 1u);
    const auto rest = take_all(b);
    ASSERT_EQ(rest.size(), N - 1u);
    EXPECT_TRUE(same_bytes(rest[0], raw_, FRAME));
}

// Unlike probe, which throws for the same three kinds of file, the frame source simply ends at
// once.
TEST_F(FramesTest, AnUnreadableVideoGivesAnEmptySequence) {
    write_file(*dir_ / "text.mp4", "not a video at all");
    write_file(*dir_ / "empty.mp4", "");
    for (const std::string& src : {*dir_ / "missing.mp4", *dir_ / "text.mp4", *dir_ / "empty.mp4"}) {
        auto frames = engine::frames(src, std::nullopt, W, H);
        EXPECT_FALSE(frames.next().has_value()) << src;
    }
}

TEST_F(FramesTest, TheStreamsOwnEndKeepsTheDecodersExitStatusAndErrorOutput) {
    fixtures::TempDir tmp;
    fixtures::ScopedEnv env("TMPDIR", tmp.path());
    write_file(tmp / "broken.cube", "LUT_3D_SIZE 33\nthis is not a table\n");
    // The closing words show whether the tail survived: all 8,000,011 bytes must come back, not
    // just the first part.
    const std::string flood = std::string(8'000'000, 'x') + "last words\n";
    struct Case {
        const char* name;
        std::optional<std::string> lut;
        // A factory rather than an object, so that a fake decoder comes into being only when its
        // own case runs and the cases before it still meet the real ffmpeg.
        std::function<std::unique_ptr<fixtures::FakeDecoder>()> fake;  // none: the real ffmpeg
        size_t frames;
        // The decoder's exit code, or 128 plus the signal number when it was killed: SIGKILL is 9,
        // which gives 137.
        int status;
        std::function<void(const std::string&)> check_errors;
    };
    const Case cases[] = {
        {"the whole video", std::nullopt, nullptr, N, 0, [](const std::string& e) { EXPECT_EQ(e, ""); }},
        {"a LUT that ffmpeg refuses", tmp / "broken.cube", nullptr, 0, 1,
         [](const std::string& e) { EXPECT_NE(e.find("lut3d"), std::string::npos) << e; }},
        // Far more than a pipe holds, written before any frame.
        {"a decoder that floods its error output and fails",
         std::nullopt,
         [&] { return std::make_unique<fixtures::FakeDecoder>(3, W, H, flood, 3); },
         3,
         3,
         [&](const std::string& e) { EXPECT_TRUE(e == flood) << e.size() << " bytes"; }},
        {"a decoder killed by a signal", std::nullopt,
         [&] { return std::make_unique<fixtures::FakeDecoder>(2, W, H, "", -1); }, 2, 128 + SIGKILL,
         [](const std::string& e) { EXPECT_EQ(e, ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fake = c.fake ? c.fake() : nullptr;
        // Runs on a thread of its own, so that a deadlock becomes a failure after 60 s. It would
        // arise if the source waited for frames while the decoder waited for room in its error
        // pipe. Without launch::async the call could be deferred, and wait_for would not report
        // ready.
        auto run = std::async(std::launch::async, [&] {
            auto src = engine::frames(clip_, c.lut, W, H);
            EXPECT_FALSE(src.exit_status()) << "no status before the end";
            const size_t count = take_all(src).size();
            // Read after take_all has reached the end and while src still exists; before that end
            // there is no status.
            return std::make_tuple(count, src.exit_status(), src.errors());
        });
        if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the frame source is blocked by the decoder's error output";
            // The future of std::async waits for its thread when destroyed, so merely returning
            // from the test would hang.
            std::_Exit(1);  // the blocked thread cannot be joined
        }
        const auto [count, status, errors] = run.get();
        EXPECT_EQ(count, c.frames);
        // The status is an optional; an empty one is unequal to any number, so a missing status
        // fails here as well.
        EXPECT_EQ(status, c.status);
        c.check_errors(errors);
    }
}

// The counterpart of the previous test: a stream that the consumer cuts short has no status, so
// callers can tell it from a decoder that failed.
TEST_F(FramesTest, AnEarlyCloseIsNoFailureOfTheDecoder) {
    auto src = engine::frames(clip_, std::nullopt, W, H);
    ASSERT_TRUE(src.next().has_value());
    src.close();
    EXPECT_FALSE(src.exit_status()) << "the kill of an early close is no exit status of the decoder";
    EXPECT_EQ(src.errors(), "");
}

TEST_F(FramesTest, PathsWithKoreanLettersBlanksQuotesAndColons) {
    fs::create_directories(*dir_ / "c:d");
    fs::create_directories(*dir_ / "-out");
    const std::string names[] = {
        *dir_ / "한글 이름.mp4", *dir_ / "it's \"quoted\" [x] $y.mp4", *dir_ / "c:d/clip.mp4",
        "a:b.mp4",              "file:clip2.mp4",                     "-clip.mp4",
        "-out/a:b.mp4",
    };
    // The last four names are relative and must be resolved inside the clip folder. Only relative
    // names can be mistaken for options or protocols, such as file:clip2.mp4 for a file named
    // clip2.mp4.
    ScopedCwd cwd(dir_->path());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        fs::copy_file(clip_, name);
        const engine::Info info = engine::probe(name);
        EXPECT_EQ(info.n, N);
        EXPECT_EQ(info.W, W);
        auto src = engine::frames(name, std::nullopt, info.W, info.H);
        const auto all = take_all(src);
        ASSERT_EQ(all.size(), size_t{N});
        // With the count right, a match of the last frame shows that the stream stayed aligned up
        // to its end.
        EXPECT_TRUE(same_bytes(all.back(), raw_, (N - 1) * FRAME));
    }
}

TEST_F(FramesTest, TheBaseLutAppliesThroughItsAsciiCopy) {
    fixtures::TempDir tmp;
    // The colon in the temporary folder has to survive ffmpeg's own filter parser, and the LUT's
    // name adds Korean letters, blanks and quotes.
    fs::create_directory(tmp / "t:mp");
    fixtures::ScopedEnv env("TMPDIR", tmp / "t:mp");
    const std::string lut = tmp / "한글 'look' a:b.cube";
    write_file(lut, INVERT);
    auto src = engine::frames(clip_, lut, W, H);
    const auto all = take_all(src);
    ASSERT_EQ(all.size(), size_t{N});
    // A header over the bytes of raw_, not a copy: it shows the first frame without the LUT.
    const cv::Mat plain(H, W, CV_8UC3, raw_.data());
    cv::Mat sum;
    // Summed in 16 bits, because 8-bit addition stops at 255 and would hide a result that is too
    // bright.
    cv::add(all[0], plain, sum, cv::noArray(), CV_16UC3);
    double lo, hi;
    cv::minMaxLoc(sum.reshape(1), &lo, &hi);
    // An inverted value and its original add up to 255, for example 100 + 155. The margin of 2
    // leaves room for rounding in the colour conversions.
    EXPECT_GE(lo, 253);
    EXPECT_LE(hi, 257);
}

TEST_F(FramesTest, FailuresToStartComeAtTheFirstRequestWithTheSystemsText) {
    // The PATH case depends on this: a program found by its full path would start whatever the
    // search path says.
    ASSERT_EQ(engine::ff(), "ffmpeg");  // nothing installed in the run folder: found on PATH
    fixtures::TempDir tmp;
    write_file(tmp / "look.cube", INVERT);
    write_file(tmp / "a file", "");
    fs::create_directory(tmp / "read-only");
    fs::permissions(tmp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::optional<std::string> lut;
        const char* var;
        std::string value;
        std::errc error;
    };
    const Case cases[] = {
        {"no ffmpeg on the search path", std::nullopt, "PATH", tmp.path(), std::errc::no_such_file_or_directory},
        {"missing LUT", tmp / "missing.cube", "TMPDIR", tmp.path(), std::errc::no_such_file_or_directory},
        {"missing temporary folder", tmp / "look.cube", "TMPDIR", tmp / "missing",
         std::errc::no_such_file_or_directory},
        {"temporary folder is a file", tmp / "look.cube", "TMPDIR", tmp / "a file", std::errc::not_a_directory},
        {"read-only temporary folder", tmp / "look.cube", "TMPDIR", tmp / "read-only", std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == std::errc::permission_denied && geteuid() == 0) continue;  // root writes anyway
        // Must last until next() is called, since the environment matters when the work starts and
        // not when the source is built.
        fixtures::ScopedEnv env(c.var, c.value);
        auto src = engine::frames(clip_, c.lut, W, H);
        try {
            src.next();
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& e) {
            // Two error codes are equal only if value and category agree, so the same number in
            // the system category would not pass.
            EXPECT_EQ(e.code(), std::make_error_code(c.error));
            EXPECT_NE(std::string(e.what()).find(std::make_error_code(c.error).message()), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(src.next().has_value());  // closed: nothing is retried
    }
}

// The size is checked in the call to frames itself, not at the first request like the failures
// above; the file need not exist.
TEST(Frames, SizeMustBePositive) {
    const std::pair<int, int> sizes[] = {{0, 120}, {160, 0}, {-2, 120}};
    for (const auto& [w, h] : sizes)
        EXPECT_THROW(engine::frames("clip.mp4", std::nullopt, w, h), std::invalid_argument) << w << "x" << h;
}

// ---- _imread -------------------------------------------------------------------

TEST(Imread, EightBitBgrWithThreeChannels) {
    struct Case {
        const char* file;
        cv::Size size;
    };
    // Sizes are width by height, the reverse of the rows and columns order of a Mat.
    const Case cases[] = {
        {"messi5.jpg", {548, 342}},
        {"opencv-logo.png", {600, 794}},  // RGBA: alpha dropped
        {"box.png", {324, 223}},          // grey: three equal channels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const cv::Mat img = engine::_imread(fixtures::testdata(c.file));
        EXPECT_EQ(img.type(), CV_8UC3);
        EXPECT_EQ(img.size(), c.size);
    }
    std::vector<cv::Mat> ch;
    cv::split(engine::_imread(fixtures::testdata("box.png")), ch);
    // NORM_INF is the largest difference of any pixel, so 0 means that the channels are identical.
    EXPECT_EQ(cv::norm(ch[0], ch[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(ch[0], ch[2], cv::NORM_INF), 0);
}

TEST(Imread, PathsWithKoreanLettersBlanksQuotesAndColons) {
    fixtures::TempDir dir;
    const cv::Mat want = engine::_imread(fixtures::testdata("messi5.jpg"));
    for (const std::string name : {"한글 이름.jpg", "it's \"q\" a:b.jpg", "-x.jpg"}) {
        fs::copy_file(fixtures::testdata("messi5.jpg"), dir / name);
        EXPECT_EQ(cv::norm(engine::_imread(dir / name), want, cv::NORM_INF), 0) << name;
    }
}

TEST(Imread, Failures) {
    fixtures::TempDir dir;
    write_file(dir / "text.png", "not a picture");
    write_file(dir / "empty.png", "");
    // These files can be read but not decoded, which gives the engine's own message with the path.
    for (const std::string& p : {dir / "text.png", dir / "empty.png"}) {
        try {
            engine::_imread(p);
            ADD_FAILURE() << p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), ("그림을 열지 못했습니다: " + p).c_str());
        }
    }
    // A file that cannot be read keeps the file system's own error.
    const std::pair<std::string, std::errc> unreadable[] = {
        {dir / "missing.png", std::errc::no_such_file_or_directory},
        {dir.path(), std::errc::is_a_directory},
    };
    // filesystem_error is itself a runtime_error, so a caller that wants to tell the two kinds of
    // failure apart must catch it first.
    for (const auto& [p, error] : unreadable) {
        try {
            engine::_imread(p);
            ADD_FAILURE() << p;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(error)) << p;
        }
    }
}
