// faces.npz and meta.json against their real peers: Debian's numpy reads what
// write_faces writes and writes what read_faces reads; Python's json module
// gives back meta.json byte for byte.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "engine/workfiles.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the script with Debian's Python and returns what run_ok hands back, which the tests read as
// the script's printed output. With -c, Python puts "-c" itself in sys.argv[0], so the first entry
// of args is sys.argv[1] in the script.
std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {SORVANE_PYTHON, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixtures::run_ok(argv);
}

// The table's bytes as they lie in memory, two lowercase digits each, the same form as numpy's
// tobytes().hex(). Comparing bytes instead of floats tells -0.0 from 0.0. The walk starts at
// m.data and ignores row steps, so the matrix must be continuous, not a region cut out of a wider
// one. A table without rows gives an empty string.
std::string hex_of(const cv::Mat& m) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < m.total() * m.elemSize(); ++i) {
        // High half first: the byte 0x3f becomes "3f".
        out += digits[m.data[i] >> 4];
        out += digits[m.data[i] & 15];
    }
    return out;
}

// A table of floats that is the same on each run for the same seed. With rows == 0 nothing is
// filled, but the matrix still carries its width, which the tests of empty tables rely on. With
// rows, the width must be at least 4, because the first four cells are set by hand.
cv::Mat random_table(int rows, int width, uint64_t seed) {
    cv::Mat m(rows, width, CV_32F);
    if (rows > 0) {
        cv::RNG(seed).fill(m, cv::RNG::UNIFORM, -5000.0, 5000.0);
        // Values whose bytes a careless conversion would change.
        m.at<float>(0, 0) = -0.0f;
        m.at<float>(0, 1) = 1e-40f;  // subnormal
        m.at<float>(0, 2) = FLT_MAX;
        m.at<float>(0, 3) = 16777216.0f;
    }
    return m;
}

// ---- shortest_repr -----------------------------------------------------------

struct ReprCase {
    double v;
    const char* text;
};
// Python's repr writes plain decimals from 1e-4 up to just below 1e16 and an exponent outside that
// range. The nextafter entries sit one double below each switch: 0.0001 stays plain while its
// lower neighbour becomes 9.999999999999999e-05, and 1e16 gets an exponent while its lower
// neighbour stays 9999999999999998.0. The widened floats need more digits than their literals,
// since the text must identify the double, not the float.
const ReprCase REPR_CASES[] = {
    {25.0, "25.0"},
    {29.97, "29.97"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1e-5, "1e-05"},
    {1.5e-5, "1.5e-05"},
    {0.0001, "0.0001"},
    {std::nextafter(0.0001, 0.0), "9.999999999999999e-05"},
    {0.00012345, "0.00012345"},
    {1e16, "1e+16"},
    {std::nextafter(1e16, 0.0), "9999999999999998.0"},
    {1e15, "1000000000000000.0"},
    {123456789012345.6, "123456789012345.6"},
    {static_cast<double>(0.1f), "0.10000000149011612"},
    {static_cast<double>(-3.3f), "-3.299999952316284"},
    {-2.5, "-2.5"},
    {-1e-7, "-1e-07"},
    {5e-324, "5e-324"},
    {DBL_MAX, "1.7976931348623157e+308"},
    {1e100, "1e+100"},
    {100.0, "100.0"},
};

TEST(ShortestRepr, KnownForms) {
    for (const auto& c : REPR_CASES) EXPECT_EQ(engine::shortest_repr(c.v), c.text) << c.text;
}

// Python is the reference here: the values go to it in a file, one per line, and its repr lines
// come back in the same order, so line i belongs to values[i].
TEST(ShortestRepr, AgreesWithPythonRepr) {
    std::vector<double> values;
    for (const auto& c : REPR_CASES) values.push_back(c.v);
    // A fixed seed, so a failure comes back with the same values on the next run.
    std::mt19937_64 rng(7);
    // Less the 4 taken off below, the power of ten runs from -12 to 14. With up to five digits in
    // front, 12345 gives about 1.2345e-08 at the low end and 1.2345e+18 at the high end, beyond
    // both switches of form.
    std::uniform_int_distribution<int> exp10(-8, 18);
    for (int i = 0; i < 1500; ++i) {
        // Random bit patterns spread over the whole range of exponents, unlike a uniform draw of
        // numbers. Patterns that are NaN or infinite are left out.
        const uint64_t bits = rng();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any)) values.push_back(any);
        const uint32_t fbits = static_cast<uint32_t>(rng());
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        if (std::isfinite(f)) values.push_back(f);  // widened
        // Short decimals across the two switches between the forms.
        values.push_back(static_cast<double>(rng() % 100000) * std::pow(10.0, exp10(rng) - 4));
    }
    fixtures::TempDir dir;
    std::string hex;
    // %a writes a double exactly in hexadecimal and float.fromhex reads it back exactly, so no
    // decimal conversion comes between the two sides.
    for (double v : values) hex += cv::format("%a\n", v);
    fixtures::write_file(dir / "values", hex);
    const std::string out =
        python("import sys\nfor l in open(sys.argv[1]).read().split(): print(repr(float.fromhex(l)))", {dir / "values"});
    std::istringstream lines(out);
    std::string line;
    // Declared outside the loop because the count is checked after it.
    size_t i = 0;
    for (; std::getline(lines, line) && i < values.size(); ++i)
        ASSERT_EQ(engine::shortest_repr(values[i]), line) << cv::format("%a", values[i]);
    // If Python gave fewer lines than there are values, the loop would end early without a
    // failure; this count catches that.
    EXPECT_EQ(i, values.size());
}

// ---- meta.json ---------------------------------------------------------------

engine::MetaFile small_meta() {
    // A small file with each kind of gap and empty list. Two cuts make shots 0 to 2, and shot 1 is
    // left out of shot_stats. 48 frames at 25 a second give the 1.92 seconds.
    engine::MetaFile m;
    m.info = {25.0, 48, 320, 240, 1.92};
    m.cuts = {7, 30};
    // 0.1f and 12.001f have no exact float, so once widened to double they print as
    // 0.10000000149011612 and 12.00100040435791.
    m.shot_stats[0] = {{128.5f, 127.0f, 0.1f}, {12.001f, 3.0f, 4.5f}};
    m.shot_stats[2] = {{60.0f, 130.25f, 126.0f}, {0.001f, 1.0f, 2.0f}};  // shot 1 had no sample
    m.texts[0] = {{10.0f, 20.5f, 100.0f, 8.0f}};
    // The key is kept with an empty list, which is written as "3": [] and so stays distinct from a
    // frame that has no key at all.
    m.texts[3] = {};
    m.keeplogo[0] = {};
    m.keeplogo[3] = {{-4.0f, 2.0f, 50.0f, 25.0f}};
    return m;
}

// Fixes the order of the keys, the spaces and the map numbers written as string keys. The file
// must hold the same text as meta_text, with no newline at the end.
TEST(MetaJson, ExactText) {
    struct Case {
        const char* name;
        engine::MetaFile meta;
        const char* text;
    };
    // Info is present but the lists and maps are empty, so cuts must print as [] and the three
    // maps as {}.
    engine::MetaFile nothing_decoded;
    nothing_decoded.info = {29.97, 120, 640, 360, 120 / 29.97};
    const Case cases[] = {
        {"searched frames, shots with and without samples", small_meta(),
         R"({"info": {"fps": 25.0, "n": 48, "W": 320, "H": 240, "sec": 1.92}, "cuts": [7, 30], )"
         R"("shot_stats": {"0": [[128.5, 127.0, 0.10000000149011612], [12.00100040435791, 3.0, 4.5]], )"
         R"("2": [[60.0, 130.25, 126.0], [0.0010000000474974513, 1.0, 2.0]]}, )"
         R"("texts": {"0": [[10.0, 20.5, 100.0, 8.0]], "3": []}, "keeplogo": {"0": [], "3": [[-4.0, 2.0, 50.0, 25.0]]}})"},
        {"no frame decoded", nothing_decoded,
         R"({"info": {"fps": 29.97, "n": 120, "W": 640, "H": 360, "sec": 4.004004004004004}, "cuts": [], )"
         R"("shot_stats": {}, "texts": {}, "keeplogo": {}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::meta_text(c.meta), c.text) << c.name;
        fixtures::TempDir work;
        engine::write_meta(work.path(), c.meta);
        EXPECT_EQ(fixtures::read_file(work / "meta.json"), c.text) << c.name;
    }
}

// json.loads keeps the order of keys, and json.dumps uses repr for floats and ", " and ": " as
// separators. Equal bytes therefore mean that the file already had the exact form Python would
// give it.
TEST(MetaJson, PythonJsonGivesBackTheSameBytes) {
    // Each awkward number goes into the double slots and, as a float, into a
    // box and a colour statistic.
    const double awkward[] = {25.0,  29.97,   1e-5,  0.0001,           1e16, 123456789012345.6, 0.1f,
                              -3.3f, -1e-7,   0.0,   -0.0,             1e-40f, 3.4028234663852886e38, 59.94,
                              -0.5,  1e15,    5e-5f, 9.999999999999999e-05};
    fixtures::TempDir dir;
    std::vector<std::string> paths;
    std::vector<engine::MetaFile> metas;
    for (double v : awkward) {
        engine::MetaFile m = small_meta();
        m.info.fps = v;
        m.info.sec = -v;
        // The largest entry of awkward is FLT_MAX, so the cast stays finite. A larger one would
        // become infinite, and write_meta throws on that.
        const float f = static_cast<float>(v);
        m.texts[3] = {{f, -f, f * 0.5f, 1.0f}};
        m.shot_stats[2].mean[1] = f;
        // Numbered by the count before this entry is added, so the folders are "work 0", "work 1"
        // and so on, and the same index fits paths, metas and awkward.
        const std::string work = dir / ("work " + std::to_string(metas.size()));
        fs::create_directory(work);
        // Longer than the new text, so any remainder would stand behind the closing brace and make
        // json.loads fail.
        fixtures::write_file(work + "/meta.json", std::string(5000, 'x'));  // replaced, not overwritten in part
        engine::write_meta(work, m);
        paths.push_back(work + "/meta.json");
        metas.push_back(m);
    }
    // One Python process reads all the files and prints a line for each. Opening them as ASCII
    // makes Python fail on any byte above 127.
    const std::string out = python(
        "import json, sys\n"
        "for p in sys.argv[1:]: print(json.dumps(json.loads(open(p, encoding='ascii').read())))",
        paths);
    std::istringstream lines(out);
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, fixtures::read_file(paths[i])) << awkward[i];

        // read_meta takes the folder, not the file, hence parent_path.
        const nlohmann::json j = engine::read_meta(fs::path(paths[i]).parent_path().string());
        std::set<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.insert(k);
        EXPECT_EQ(keys, (std::set<std::string>{"info", "cuts", "shot_stats", "texts", "keeplogo"}));
        // Here 0.0 and -0.0 compare equal; the sign of zero is covered by the byte comparison
        // above.
        EXPECT_EQ(j["info"]["fps"].get<double>(), metas[i].info.fps);
        EXPECT_EQ(j["info"]["sec"].get<double>(), metas[i].info.sec);
        EXPECT_EQ(j["info"]["n"].get<long long>(), 48);
        // The stored number is the float widened to double, so it is compared with the widened
        // float and not with the entry of awkward.
        EXPECT_EQ(j["texts"]["3"][0][0].get<double>(), static_cast<double>(metas[i].texts[3][0][0]));
        EXPECT_EQ(j["shot_stats"]["2"][0][1].get<double>(), static_cast<double>(metas[i].shot_stats[2].mean[1]));
        EXPECT_FALSE(j["shot_stats"].contains("1"));
    }
}

// JSON has no way to write NaN or an infinity. The bad number is tried once in a float box through
// write_meta and once in a double through meta_text.
TEST(MetaJson, NumberWithoutJsonFormIsRefusedAndNothingIsWritten) {
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        fixtures::TempDir work;
        engine::MetaFile m = small_meta();
        // keeplogo[3] comes last in the text, so the failure arrives when nearly everything has
        // been converted, and still no file may be there.
        m.keeplogo[3][0][2] = static_cast<float>(bad);
        EXPECT_THROW(engine::write_meta(work.path(), m), std::domain_error) << bad;
        EXPECT_FALSE(fs::exists(work / "meta.json")) << bad;
        m = small_meta();
        m.info.fps = bad;
        EXPECT_THROW(engine::meta_text(m), std::domain_error) << bad;
    }
}

TEST(MetaJson, MissingOrDamagedFileFailsWithTheLibrarysError) {
    fixtures::TempDir work;
    EXPECT_THROW(engine::read_meta(work.path()), fs::filesystem_error);
    const std::string whole = engine::meta_text(small_meta());
    // Half of the text lacks at least the closing brace, so it cannot parse.
    fixtures::write_file(work / "meta.json", whole.substr(0, whole.size() / 2));
    EXPECT_THROW(engine::read_meta(work.path()), nlohmann::json::parse_error);
}

// ---- faces.npz ---------------------------------------------------------------

struct FacesCase {
    const char* name;
    // K is the number of rows in both rows and embs; pref has two rows for each P, so P = 2 gives
    // 4 x 128.
    int K, P;
    long long n;
};
// The last n, 5000000000, does not fit in 32 bits, so a narrower integer anywhere on the way would
// show.
const FacesCase FACES_CASES[] = {
    {"detections and person photos", 3, 2, 57},
    {"no detection, no usable photo, no frame", 0, 0, 0},
    {"detections without person photos", 1, 0, 5000000000LL},
};

// embs and pref have the same width, so each table gets its own seed to make their contents
// differ. The seeds are fixed: calling this again for the same case gives the same tables.
engine::FacesFile faces_of(const FacesCase& c) {
    return {random_table(c.K, 16, 1), random_table(c.K, 128, 2), c.n, random_table(2 * c.P, 128, 3)};
}

TEST(FacesNpz, NumpyLoadsWhatIsWritten) {
    // Per member: the header text, where the data begin, dtype, shape and
    // bytes as numpy sees them; and the ZIP entries as zipfile sees them.
    const char* script = R"(
import json, sys, zipfile, numpy as np
p = sys.argv[1]
infos = zipfile.ZipFile(p).infolist()
whole = open(p, 'rb').read()
out = {'order': [i.filename for i in infos],
       'deflated': [i.compress_type == zipfile.ZIP_DEFLATED for i in infos],
       # general-purpose flag bits 1-2 tell the deflate level: clear for zlib's default
       'level bits': [[i.flag_bits & 6, int.from_bytes(whole[i.header_offset + 6:i.header_offset + 8], 'little') & 6]
                      for i in infos],
       'files': np.load(p).files, 'arrays': {}}
with np.load(p) as z:
    for k in z.files:
        a = z[k]
        raw = zipfile.ZipFile(p).read(k + '.npy')
        hlen = int.from_bytes(raw[8:10], 'little')
        out['arrays'][k] = {'dtype': a.dtype.str, 'shape': list(a.shape), 'hex': a.tobytes().hex(),
                            'header': raw[10:10 + hlen].decode('latin1'), 'offset': 10 + hlen,
                            'version': list(raw[6:8])}
print(json.dumps(out))
)";
    for (const auto& c : FACES_CASES) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        // A space and letters outside ASCII in the path, which the writer, Python's arguments and
        // the reader must all carry through.
        const std::string work = dir / "작업 폴더";
        fs::create_directory(work);
        fixtures::write_file(work + "/faces.npz", "an earlier file that is not a ZIP");
        const engine::FacesFile f = faces_of(c);
        engine::write_faces(work, f);

        const auto j = nlohmann::json::parse(python(script, {work + "/faces.npz"}));
        // numpy lists the members without their .npy ending, zipfile with it; both must follow the
        // order in which the members stand in the archive.
        const std::vector<std::string> order = {"rows", "embs", "n", "pref"};
        EXPECT_EQ(j["files"].get<std::vector<std::string>>(), order);
        EXPECT_EQ(j["order"].get<std::vector<std::string>>(),
                  (std::vector<std::string>{"rows.npy", "embs.npy", "n.npy", "pref.npy"}));
        EXPECT_EQ(j["deflated"].get<std::vector<bool>>(), std::vector<bool>(4, true));
        EXPECT_EQ(j["level bits"], nlohmann::json::parse("[[0, 0], [0, 0], [0, 0], [0, 0]]"))
            << "central directory and local header of each member";

        struct Expect {
            const char* name;
            const char* dtype;
            // Empty for n, which is stored as an array of no dimensions.
            std::vector<long long> shape;
            std::string hex;
        };
        // The eight bytes of n, lowest first, as '<i8' stores them: 57 is 0x39 and gives
        // "3900000000000000".
        std::string n_hex;
        for (int i = 0; i < 8; ++i) n_hex += cv::format("%02x", static_cast<unsigned>((c.n >> (8 * i)) & 0xff));
        const Expect expect[] = {
            {"rows", "<f4", {c.K, 16}, hex_of(f.rows)},
            {"embs", "<f4", {c.K, 128}, hex_of(f.embs)},
            {"n", "<i8", {}, n_hex},
            {"pref", "<f4", {2 * c.P, 128}, hex_of(f.pref)},
        };
        for (const auto& e : expect) {
            const auto& a = j["arrays"][e.name];
            EXPECT_EQ(a["dtype"], e.dtype) << e.name;
            EXPECT_EQ(a["shape"].get<std::vector<long long>>(), e.shape) << e.name;
            EXPECT_EQ(a["hex"], e.hex) << e.name;
            EXPECT_EQ(a["version"].get<std::vector<int>>(), (std::vector<int>{1, 0})) << e.name;
            // The data must begin at a multiple of 64 bytes, counting the 10 bytes in front of the
            // header text.
            EXPECT_EQ(a["offset"].get<int>() % 64, 0) << e.name;
            const std::string shape = e.shape.empty() ? "()" : cv::format("(%lld, %lld)", e.shape[0], e.shape[1]);
            const std::string dict = std::string("{'descr': '") + e.dtype + "', 'fortran_order': False, 'shape': " +
                                     shape + ", }";
            const std::string header = a["header"];
            // Spaces fill the header up to its final newline. For shape (3, 16) the dictionary has
            // 60 characters, and 10 + 60 + 1 = 71, so data that begin at byte 128 leave 57 spaces.
            EXPECT_EQ(header, dict + std::string(header.size() - dict.size() - 1, ' ') + "\n") << e.name;
        }

        // And our own reader gives the same tables back, widths kept.
        const engine::FacesFile back = engine::read_faces(work);
        EXPECT_EQ(back.n, c.n);
        for (const auto& [got, want] : {std::pair{&back.rows, &f.rows}, {&back.embs, &f.embs}, {&back.pref, &f.pref}}) {
            EXPECT_EQ(got->type(), CV_32F);
            // For tables without rows both hex strings are empty, and only the size tells 0 x 16
            // from 0 x 128.
            EXPECT_EQ(got->size(), want->size());
            EXPECT_EQ(hex_of(*got), hex_of(*want));
        }
    }
}

// The opposite direction: numpy makes the archives and prints the bytes of its arrays, which
// read_faces must reproduce.
TEST(FacesNpz, ReadsWhatNumpySavezCompressedWrites) {
    const char* script = R"(
import json, sys, numpy as np
rng = np.random.default_rng(5)
out = {}
for name, k, p, n in [('some', 4, 1, 12345678901), ('empty', 0, 0, 0)]:
    a = {'rows': rng.standard_normal((k, 16)).astype(np.float32) * 1000,
         'embs': rng.standard_normal((k, 128)).astype(np.float32),
         'n': np.int64(n),
         'pref': rng.standard_normal((2 * p, 128)).astype(np.float32)}
    np.savez_compressed(sys.argv[1] + '/' + name + '.npz', **a)
    out[name] = {key: v.tobytes().hex() for key, v in a.items()}
print(json.dumps(out))
)";
    fixtures::TempDir dir;
    const auto j = nlohmann::json::parse(python(script, {dir.path()}));
    struct Case {
        const char* name;
        int K, P;
        long long n;
    };
    // These numbers repeat the list in the script and must change together with it.
    for (const Case& c : {Case{"some", 4, 1, 12345678901LL}, Case{"empty", 0, 0, 0}}) {
        const std::string work = dir / c.name;
        fs::create_directory(work);
        // The script writes some.npz and empty.npz side by side, but read_faces looks for
        // faces.npz inside a folder, so each is moved into a folder of its own.
        fs::rename(work + ".npz", work + "/faces.npz");
        const engine::FacesFile f = engine::read_faces(work);
        EXPECT_EQ(f.n, c.n) << c.name;
        // cv::Size is width first, so this means K rows of 16.
        EXPECT_EQ(f.rows.size(), cv::Size(16, c.K)) << c.name;
        EXPECT_EQ(f.embs.size(), cv::Size(128, c.K)) << c.name;
        EXPECT_EQ(f.pref.size(), cv::Size(128, 2 * c.P)) << c.name;
        EXPECT_EQ(hex_of(f.rows), j[c.name]["rows"]) << c.name;
        EXPECT_EQ(hex_of(f.embs), j[c.name]["embs"]) << c.name;
        EXPECT_EQ(hex_of(f.pref), j[c.name]["pref"]) << c.name;
    }
}

TEST(FacesNpz, MissingOrDamagedFileFailsWithTheLibrarysError) {
    // Each case is made by Python: numpy for wrong arrays, zipfile for members
    // that numpy would not write, byte surgery for a damaged archive.
    const char* script = R"(
import io, os, struct, sys, zipfile, numpy as np
d = sys.argv[1]
def arrays(**change):
    a = {'rows': np.ones((2, 16), np.float32), 'embs': np.ones((2, 128), np.float32), 'n': np.int64(9),
         'pref': np.zeros((0, 128), np.float32)}
    a.update(change)
    return {k: v for k, v in a.items() if v is not None}
def npz(name, **change):
    os.makedirs(d + '/' + name)
    np.savez_compressed(d + '/' + name + '/faces.npz', **arrays(**change))
def raw(name, data):
    os.makedirs(d + '/' + name)
    open(d + '/' + name + '/faces.npz', 'wb').write(data)
npz('good')
good = open(d + '/good/faces.npz', 'rb').read()
raw('not a zip', b'PK? no archive here' * 10)
raw('cut short', good[:len(good) // 2])
flipped = bytearray(good)
h = zipfile.ZipFile(d + '/good/faces.npz').getinfo('rows.npy').header_offset
name_len, extra_len = struct.unpack('<HH', good[h + 26:h + 30])
flipped[h + 30 + name_len + extra_len + 10] ^= 0xff   # inside the deflated data of rows.npy
raw('damaged data', bytes(flipped))
npz('no pref', pref=None)
npz('double rows', rows=np.ones((2, 16), np.float64))
npz('n as a vector', n=np.array([9], np.int64))
npz('narrow rows', rows=np.ones((2, 15), np.float32))
npz('fortran rows', rows=np.asfortranarray(np.ones((3, 16), np.float32)))
os.makedirs(d + '/short data')
with zipfile.ZipFile(d + '/short data/faces.npz', 'w', zipfile.ZIP_DEFLATED) as z:
    for k, v in arrays().items():
        b = io.BytesIO(); np.save(b, v); b = b.getvalue()
        z.writestr(k + '.npy', b[:-4] if k == 'embs' else b)
os.makedirs(d + '/not npy')
with zipfile.ZipFile(d + '/not npy/faces.npz', 'w', zipfile.ZIP_DEFLATED) as z:
    for k, v in arrays().items():
        b = io.BytesIO(); np.save(b, v)
        z.writestr(k + '.npy', b'just some bytes' if k == 'n' else b.getvalue())
)";
    fixtures::TempDir dir;
    python(script, {dir.path()});
    struct Case {
        const char* work;
        const char* text;  // what the error says after the file's path
    };
    // Two of the causes are not obvious. A ZIP keeps its directory at the end, so the first half
    // of an archive reads as no archive at all. For "short data", embs is 2 x 128 floats of 4
    // bytes, 1024 in all, and the script drops the last 4. The text for "damaged data" ends before
    // the library's own words, and "missing" is a folder the script never makes.
    const Case cases[] = {
        {"missing", "faces.npz: No such file"},
        {"not a zip", "faces.npz: Not a zip archive"},
        {"cut short", "faces.npz: Not a zip archive"},
        {"damaged data", "faces.npz: rows.npy: "},
        {"no pref", "faces.npz: pref.npy: No such file"},
        {"double rows", "faces.npz: rows.npy: element type '<f8', expected '<f4'"},
        {"n as a vector", "faces.npz: n.npy: not a zero-dimensional array"},
        {"narrow rows", "faces.npz: rows.npy: shape is not (K, 16)"},
        {"fortran rows", "faces.npz: rows.npy: Fortran-ordered array"},
        {"short data", "faces.npz: embs.npy: 1020 data bytes, expected 1024"},
        {"not npy", "faces.npz: n.npy: not an NPY 1.0 array"},
    };
    // The other archives vary this one, so it must load first; otherwise the errors below would
    // prove nothing about the changes.
    ASSERT_NO_THROW(engine::read_faces(dir / "good"));
    for (const auto& c : cases) {
        const std::string work = dir / c.work;
        try {
            engine::read_faces(work);
            ADD_FAILURE() << c.work << ": no error";
        } catch (const std::runtime_error& e) {
            // rfind from position 0 can match only at the start, so this tests a prefix: the
            // message must open with the full path, and whatever follows the expected text is left
            // open.
            EXPECT_EQ(std::string(e.what()).rfind(work + "/" + c.text, 0), 0u) << c.work << ": " << e.what();
        }
    }
}

TEST(WorkFiles, NumberWithoutJsonFormLeavesNeitherFile) {
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        fixtures::TempDir work;
        engine::MetaFile m = small_meta();
        // Only the meta side is bad and the tables are valid, so the empty folder shows that a
        // failure in the meta text leaves no faces.npz behind either.
        m.texts[0][0][1] = static_cast<float>(bad);
        EXPECT_THROW(engine::write_work(work.path(), faces_of(FACES_CASES[0]), m), std::domain_error) << bad;
        EXPECT_TRUE(fs::is_empty(work.path())) << bad;
    }
    fixtures::TempDir work;
    const engine::FacesFile f = faces_of(FACES_CASES[0]);
    engine::write_work(work.path(), f, small_meta());
    EXPECT_EQ(fixtures::read_file(work / "meta.json"), engine::meta_text(small_meta()));
    EXPECT_EQ(engine::read_faces(work.path()).n, f.n);
}

TEST(WorkFiles, WritingIntoAMissingFolderFails) {
    fixtures::TempDir dir;
    // Named but never created. Both writers must fail without making the folder themselves, each
    // with its own type of exception.
    const std::string gone = dir / "gone";
    const engine::FacesFile f = faces_of(FACES_CASES[0]);
    EXPECT_THROW(engine::write_faces(gone, f), std::runtime_error);
    EXPECT_THROW(engine::write_meta(gone, small_meta()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(gone));
}

TEST(WorkFiles, TableOfTheWrongWidthIsRefused) {
    fixtures::TempDir work;
    engine::FacesFile f = faces_of(FACES_CASES[0]);
    // Three rows match the K of the other tables, so the width, 127 instead of 128, is the only
    // thing wrong.
    f.embs = random_table(3, 127, 4);
    EXPECT_THROW(engine::write_faces(work.path(), f), std::invalid_argument);
    EXPECT_FALSE(fs::exists(work / "faces.npz"));
}

}  // namespace
