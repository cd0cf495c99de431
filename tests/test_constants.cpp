/*
 * Pins the engine's base folder, output format table and tuning numbers to fixed values. The
 * folder check starts the test_constants program again from a temporary folder, filtered down to
 * PrintBase, and looks for the base path in the output of that second run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/engine.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;

TEST(Constants, BaseIsTheExecutablesFolderWhateverTheCurrentFolder) {
    // The run folder of the build holds every executable, tests included.
    EXPECT_EQ(fs::canonical(engine::BASE), fs::canonical(fixtures::run_dir()));
    EXPECT_EQ(engine::ASSETS, engine::BASE + "/assets");
    fixtures::TempDir elsewhere;
    auto here = fs::current_path();
    fs::current_path(elsewhere.path());
    auto r = fixtures::run({(fs::path(fixtures::run_dir()) / "test_constants").string(),
                            "--gtest_filter=Constants.PrintBase"});
    // The current folder belongs to the whole process, so it is put back before the check and
    // before later tests run.
    fs::current_path(here);
    EXPECT_NE(r.out.find("BASE=" + engine::BASE + "\n"), std::string::npos) << r.out;
}

// Asserts nothing itself: it is the child half of the folder test, which searches for this exact
// "BASE=...\n" text, so both must change together.
TEST(Constants, PrintBase) { std::printf("BASE=%s\n", engine::BASE.c_str()); }

TEST(Constants, FormatsInTableOrder) {
    ASSERT_EQ(engine::FORMATS.size(), 3u);
    EXPECT_EQ(engine::FORMATS[0].first, "검수본 (MP4 640px, 가벼움)");
    EXPECT_EQ(engine::FORMATS[1].first, "완성본 MP4 (H.264 원본 크기)");
    EXPECT_EQ(engine::FORMATS[2].first, "완성본 MOV (ProRes 422 HQ, 편집용)");
    using V = std::vector<std::string>;
    // Vectors compare element by element, so the order of the arguments is pinned as well as their
    // values.
    EXPECT_EQ(engine::FORMATS[0].second, (V{"-vf", "scale=640:-2", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                                            "30", "-c:a", "aac", "-b:a", "96k"}));
    EXPECT_EQ(engine::FORMATS[1].second, (V{"-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt",
                                            "yuv420p", "-c:a", "aac", "-b:a", "320k"}));
    EXPECT_EQ(engine::FORMATS[2].second,
              (V{"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}));
}

TEST(Constants, TuningValues) {
    EXPECT_EQ(engine::NOWIN, 0);
    EXPECT_EQ(engine::TEXT_EVERY, 3);
    EXPECT_EQ(engine::STAT_EVERY, 10);
    EXPECT_DOUBLE_EQ(engine::FACE_TH, 0.4);
    EXPECT_DOUBLE_EQ(engine::GAIN.first, 0.6);
    EXPECT_DOUBLE_EQ(engine::GAIN.second, 1.6);
    EXPECT_EQ(engine::VERSION, "1.0.0");
}
