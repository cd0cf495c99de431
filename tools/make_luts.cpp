// Writes the two built-in base LUTs, slog3_A.cube and slog3_B.cube, into the
// folder given as the only argument: 33-point 3D LUTs from S-Log3 /
// S-Gamut3.Cine camera footage to a standard Rec.709 display look.
//
// Per grid point: S-Log3 code value -> scene-linear reflectance (Sony's
// published S-Log3 curve) -> S-Gamut3.Cine to Rec.709 primaries (matrix
// derived below from the published chromaticities of both gamuts and the D65
// white point) -> camera tone (white-balance gains) -> gentle highlight
// roll-off -> Rec.709 transfer curve. 18% grey (S-Log3 code value 420/1023,
// about 0.41) lands near display mid-grey (about 0.41).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr int GRID = 33;

struct Chromaticities {
    double rx, ry, gx, gy, bx, by;
};
constexpr double D65_X = 0.3127, D65_Y = 0.3290;
constexpr Chromaticities S_GAMUT3_CINE{0.766, 0.275, 0.225, 0.800, 0.089, -0.087};
constexpr Chromaticities REC709{0.640, 0.330, 0.300, 0.600, 0.150, 0.060};

Vec3 mul(const Mat3& m, const Vec3& v) {
    Vec3 r{};
    for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// RGB -> XYZ of a gamut: the primaries' XYZ columns scaled so that RGB 1,1,1
// gives the white point at Y = 1.
Mat3 rgb_to_xyz(const Chromaticities& c) {
    auto xyz = [](double x, double y) { return Vec3{x / y, 1.0, (1.0 - x - y) / y}; };
    const Vec3 r = xyz(c.rx, c.ry), g = xyz(c.gx, c.gy), b = xyz(c.bx, c.by);
    const Mat3 primaries{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    const Vec3 s = mul(inverse(primaries), xyz(D65_X, D65_Y));
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = primaries[i][j] * s[j];
    return m;
}

// Sony's S-Log3 curve, code value (0..1 of 10-bit full range) to reflectance.
double slog3_to_linear(double v) {
    const double cv = v * 1023.0;
    if (cv >= 171.2102946929) return std::pow(10.0, (cv - 420.0) / 261.5) * (0.18 + 0.01) - 0.01;
    return (cv - 95.0) * 0.01125 / (171.2102946929 - 95.0);
}

// Linear up to the knee, then a rational shoulder with matching slope that
// approaches 1 only slowly, so the whole S-Log3 range above diffuse white
// (up to about 38 times it) rolls off instead of clipping.
double roll_off(double x) {
    constexpr double knee = 0.5;
    if (x <= knee) return x;
    return knee + (x - knee) / (1.0 + (x - knee) / (1.0 - knee));
}

double rec709_oetf(double l) {
    if (l < 0.018) return 4.5 * l;
    return 1.099 * std::pow(l, 0.45) - 0.099;
}

// White-balance gains in linear Rec.709, scaled to leave a grey's luminance alone.
Vec3 tone_gains(double r, double b) {
    const double y = 0.2126 * r + 0.7152 + 0.0722 * b;
    return {r / y, 1.0 / y, b / y};
}

struct Look {
    const char* file;
    const char* title;
    Vec3 gains;
};

bool write_cube(const std::filesystem::path& path, const Look& look, const Mat3& gamut) {
    std::ofstream out(path, std::ios::trunc);
    out << "TITLE \"" << look.title << "\"\n"
        << "LUT_3D_SIZE " << GRID << "\n"
        << "DOMAIN_MIN 0.0 0.0 0.0\n"
        << "DOMAIN_MAX 1.0 1.0 1.0\n";
    char line[64];
    // .cube order: red changes fastest, then green, then blue.
    for (int bi = 0; bi < GRID; ++bi)
        for (int gi = 0; gi < GRID; ++gi)
            for (int ri = 0; ri < GRID; ++ri) {
                const Vec3 code{ri / (GRID - 1.0), gi / (GRID - 1.0), bi / (GRID - 1.0)};
                Vec3 lin{slog3_to_linear(code[0]), slog3_to_linear(code[1]), slog3_to_linear(code[2])};
                lin = mul(gamut, lin);
                Vec3 disp{};
                for (int c = 0; c < 3; ++c) {
                    const double l = std::max(0.0, lin[c] * look.gains[c]);
                    disp[c] = std::clamp(rec709_oetf(roll_off(l)), 0.0, 1.0);
                }
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", disp[0], disp[1], disp[2]);
                out << line;
            }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_luts <output folder>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "make_luts: " << dir.string() << ": " << ec.message() << "\n";
        return 1;
    }
    const Mat3 gamut = mul(inverse(rgb_to_xyz(REC709)), rgb_to_xyz(S_GAMUT3_CINE));
    const Look looks[] = {
        {"slog3_A.cube", "S-Log3 S-Gamut3.Cine to Rec.709, neutral", tone_gains(1.0, 1.0)},
        {"slog3_B.cube", "S-Log3 S-Gamut3.Cine to Rec.709, warm", tone_gains(1.06, 0.90)},
    };
    for (const Look& look : looks) {
        if (!write_cube(dir / look.file, look, gamut)) {
            std::cerr << "make_luts: cannot write " << (dir / look.file).string() << "\n";
            return 1;
        }
    }
    return 0;
}
