/*
 * Runs two 3D LUT files through ffmpeg's lut3d filter and checks the raw pixels that come back on
 * its standard output. The clip test looks at the exit status and the byte count alone. The two
 * level tests send flat grey patches through one helper and compare the channel values with
 * accepted ranges, or one look with the other.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/fixtures.hpp"

namespace {

std::string look(const std::string& name) { return fixtures::run_dir() + "/assets/looks/" + name; }

// One flat RGB patch of the given 8-bit S-Log3 code value through ffmpeg's
// lut3d filter; the patch stays RGB throughout, so no YUV rounding mixes in.
std::array<int, 3> through_lut(const std::string& cube, int code) {
    // The longest text for a code up to 255 is 22 characters plus the terminator, so 32 bytes hold
    // it; code 105 gives color=c=0x696969:s=4x4.
    char colour[32];
    std::snprintf(colour, sizeof colour, "color=c=0x%02x%02x%02x:s=4x4", code, code, code);
    auto out = fixtures::run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", colour, "-frames:v", "1", "-vf",
                                 "format=rgb24,lut3d=file=" + cube, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // A 4x4 rgb24 patch is 48 bytes. ADD_FAILURE does not stop the test, so the early return keeps
    // the reads below inside the buffer; the caller goes on with three zeros.
    if (out.size() != 4 * 4 * 3) {
        ADD_FAILURE() << "ffmpeg gave " << out.size() << " bytes";
        return {};
    }
    // Plain char may be signed, and a level such as 200 would then come out as -56.
    auto u = [&](int i) { return static_cast<int>(static_cast<unsigned char>(out[i])); };
    return {u(0), u(1), u(2)};
}

const char* const LOOKS[] = {"slog3_A.cube", "slog3_B.cube"};

}  // namespace

TEST(Luts, FfmpegAppliesBothToAClip) {
    fixtures::TempDir tmp;
    const std::string clip = tmp / "clip.mp4";
    fixtures::make_clip(clip, "testsrc2=size=64x48:rate=25", 0.4);
    for (const char* name : LOOKS) {
        SCOPED_TRACE(name);
        auto r = fixtures::run({"ffmpeg", "-v", "error", "-i", clip, "-vf", "lut3d=file=" + look(name), "-f",
                                "rawvideo", "-pix_fmt", "bgr24", "-"});
        EXPECT_EQ(r.status, 0);
        // 0.4 s at 25 frames a second is 10 frames of 9216 bytes each.
        EXPECT_EQ(r.out.size(), 10u * 64 * 48 * 3);
    }
}

TEST(Luts, SLog3LevelsLandOnDisplayLevels) {
    // 8-bit S-Log3 code values: 24 is S-Log3 black (95/1023), 105 is 18% grey
    // (420/1023), 192 lies about four and a half stops above grey.
    struct Case {
        const char* what;
        int code;
        int lo, hi;  // accepted display value, every channel
    };
    const Case cases[] = {
        {"black stays black", 24, 0, 4},
        {"18% grey lands near display mid-grey", 105, 95, 115},
        {"bright highlight rolls off below clipping", 192, 230, 252},
    };
    for (const char* name : LOOKS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            for (int v : through_lut(look(name), c.code)) {
                EXPECT_GE(v, c.lo);
                EXPECT_LE(v, c.hi);
            }
        }
    }
}

TEST(Luts, BIsWarmerThanA) {
    for (int code : {105, 150}) {
        SCOPED_TRACE(code);
        auto a = through_lut(look("slog3_A.cube"), code);
        auto b = through_lut(look("slog3_B.cube"), code);
        // The patch comes back as rgb24, so index 0 is red, 1 green and 2 blue.
        EXPECT_LE(std::abs(a[0] - a[2]), 1) << "A is neutral";
        EXPECT_GE(b[0] - b[2], 5) << "B leans to red and away from blue";
        EXPECT_GT(b[0], a[0]);
        EXPECT_LT(b[2], a[2]);
        EXPECT_LE(std::abs(b[1] - a[1]), 2) << "the tone keeps a grey's brightness";
    }
}
