/*
 * Checks engine::ascii_copy, which copies a LUT file into the folder named by TMPDIR under an
 * ASCII name and returns the new path. The name depends on the path text, while the content
 * decides whether an existing copy is kept or replaced. The fixture gives each test an empty
 * source folder and an empty TMPDIR, so listing the latter shows exactly what the calls left
 * there. Inode numbers tell a kept file from a replaced one, which content alone could not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "engine/secure.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;

namespace {

const std::string LUT = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// lstat does not follow links, so for a symbolic link this is the inode of the link itself, not of
// its target.
ino_t inode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Directory order is unspecified, so callers compare the count or a single name.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Members are initialised in order of declaration: tmp has to stay above env, which reads its
// path. Keeping sources in luts leaves tmp holding nothing but copies.
struct LutCopy : ::testing::Test {
    fixtures::TempDir luts;
    fixtures::TempDir tmp;
    fixtures::ScopedEnv env{"TMPDIR", tmp.path()};
};

}  // namespace

// The odd names separate splitext from simpler rules: leading dots belong to the stem, so
// ".hidden" and "..cube" have no extension, "trail." has ".", and the dot in "dir.d/noext" does
// not count.
TEST_F(LutCopy, NamedAfterTheDigestOfThePathTextAndItsExtension) {
    // Python's hashlib and os.path.splitext are the reference for the name rule.
    const std::vector<std::string> names = {
        "look.cube",   "한글 이름 'q' \"d\" a:b.cube", "UPPER.CUBE", "noext", ".hidden", "..cube",
        "a.b.cube",    "trail.",                      "dir.d/noext", "dir.d/../look.cube",
    };
    // Needed for "dir.d/../look.cube" as well, since the path resolves only if dir.d exists.
    fs::create_directory(luts / "dir.d");
    std::vector<std::string> argv = {SORVANE_PYTHON, "-c",
                                     "import hashlib, os, sys\n"
                                     "for p in sys.argv[2:]:\n"
                                     "    d = hashlib.md5(os.fsencode(p)).hexdigest()[:10]\n"
                                     "    print(os.path.join(sys.argv[1], 'mv_' + d + os.path.splitext(p)[1]))\n",
                                     tmp.path()};
    for (const auto& n : names) argv.push_back(luts / n);
    // One Python run prints one line per name in argument order, and the loop below reads them
    // back in that same order.
    std::istringstream expected(fixtures::run_ok(argv));

    for (const auto& n : names) {
        SCOPED_TRACE(n);
        write_file(luts / n, LUT);
        std::string want;
        std::getline(expected, want);
        const std::string q = engine::ascii_copy(luts / n);
        EXPECT_EQ(q, want);
        const std::string base = fs::path(q).filename().string();
        // Taking unsigned char matters: where char is signed, UTF-8 bytes above 127 would be
        // negative and pass the test.
        EXPECT_TRUE(std::all_of(base.begin(), base.end(), [](unsigned char c) { return c < 128; })) << base;
        EXPECT_EQ(read_file(q), LUT);
    }
    // Two path texts of one file ("look.cube" and "dir.d/../look.cube") give two copies.
    EXPECT_EQ(entries(tmp.path()).size(), names.size());
}

TEST_F(LutCopy, ReusedWhileTheContentIsTheSameCopiedAgainWhenItChanges) {
    struct Case {
        const char* name;
        std::string rewritten;
        bool copied_again;
    };
    // The header line is 14 characters long, so replace(14, 5, ...) swaps the first "0 0 0" for "1
    // 1 1" at equal length; a check of size alone would miss it. The shrunk row drops the last 6
    // characters, "1 1 1" and its newline.
    const Case cases[] = {
        {"unchanged", LUT, false},
        {"grown", LUT + "1 1 1\n", true},
        {"shrunk", LUT.substr(0, LUT.size() - 6), true},
        {"same size, other content", std::string(LUT).replace(14, 5, "1 1 1"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = luts / (std::string(c.name) + ".cube");
        write_file(p, LUT);
        const std::string q = engine::ascii_copy(p);
        const ino_t first = inode(q);
        write_file(p, c.rewritten);
        EXPECT_EQ(engine::ascii_copy(p), q);
        EXPECT_EQ(read_file(q), c.rewritten);
        // A new inode means a fresh file took over the name. Rewriting the old copy in place would
        // keep the number and fail here.
        EXPECT_EQ(inode(q) != first, c.copied_again);
    }
    EXPECT_EQ(entries(tmp.path()).size(), std::size(cases));  // no temporary files left behind
}

// Whatever already sits at the copy's name must be replaced, not followed or written into. The
// link to a file with equal content shows that matching content is no reason to keep a link.
TEST_F(LutCopy, NothingIsWrittenThroughAnEntryPlacedAtTheCopysName) {
    enum Kind { symlink, hardlink };
    struct Case {
        const char* name;
        Kind kind;
        std::string victim;
    };
    const Case cases[] = {
        {"symbolic link to another file", symlink, "precious"},
        {"symbolic link to a file with the LUT's content", symlink, LUT},
        {"hard link to another file", hardlink, "precious"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = luts / "look.cube", victim = luts / "victim";
        write_file(p, LUT);
        write_file(victim, c.victim);
        // The first call serves to learn the name; its result is then removed to make room for the
        // link.
        const std::string q = engine::ascii_copy(p);
        fs::remove(q);
        if (c.kind == symlink)
            fs::create_symlink(victim, q);
        else
            fs::create_hard_link(victim, q);

        EXPECT_EQ(engine::ascii_copy(p), q);
        EXPECT_EQ(read_file(victim), c.victim);
        // symlink_status looks at the entry itself; status would follow a link and report a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(q)));
        // This catches a surviving hard link, which also counts as a regular file.
        EXPECT_NE(inode(q), inode(victim));
        EXPECT_EQ(read_file(q), LUT);
        EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{fs::path(q).filename().string()});
    }
}

TEST_F(LutCopy, FailsWithTheFileSystemsOwnText) {
    write_file(luts / "look.cube", LUT);
    write_file(luts / "a file", "");
    fs::create_directory(luts / "read-only");
    fs::permissions(luts / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::string lut;
        std::string tmpdir;
        std::errc error;
    };
    const Case cases[] = {
        {"missing LUT", luts / "missing.cube", tmp.path(), std::errc::no_such_file_or_directory},
        {"LUT is a folder", luts.path(), tmp.path(), std::errc::is_a_directory},
        {"missing temporary folder", luts / "look.cube", luts / "missing", std::errc::no_such_file_or_directory},
        {"temporary folder is a file", luts / "look.cube", luts / "a file", std::errc::not_a_directory},
        {"read-only temporary folder", luts / "look.cube", luts / "read-only", std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == std::errc::permission_denied && geteuid() == 0) continue;  // root writes anyway
        // Overrides the fixture's TMPDIR for this one iteration.
        fixtures::ScopedEnv t("TMPDIR", c.tmpdir);
        try {
            engine::ascii_copy(c.lut);
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& e) {
            // Equality of error codes compares the category as well as the number, so the
            // exception must carry a generic-category code.
            EXPECT_EQ(e.code(), std::make_error_code(c.error));
            EXPECT_NE(std::string(e.what()).find(std::make_error_code(c.error).message()), std::string::npos)
                << e.what();
        }
    }
    // The two rows with an unusable LUT do point at tmp, so a copy begun before the failure would
    // show up here.
    EXPECT_TRUE(entries(tmp.path()).empty());
}
