// The engine's private operations, shared by its own files and the tests.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/process.hpp"

namespace engine {

std::vector<std::string> _lutf(const std::optional<std::string>& lut);
// Fails unless the stream of `source`, which ended by itself after
// `decoded` frames, ended as a whole video does: at least one frame, and a
// decoder that exited with status 0. The message names `src` and carries
// the decoder's last error output.
void check_decoded(const Frames& source, long long decoded, const std::string& src);
cv::Mat _imread(const std::string& p);
// The whole content of file p; a file that cannot be read fails with the
// file system's own error text.
std::string read_bytes(const std::string& p);
// The last path component from its last dot on; empty when no dot follows
// another character of the name (".cube" and "look" have none).
std::string path_extension(const std::string& p);

LabStats _lab_stats(const cv::Mat& img);
Xf _shot_xform(const nlohmann::json& meta, const std::optional<Target>& target);
cv::Mat _grade(const cv::Mat& fr, const Ab& ab);
// The per-channel tables that _grade applies: entry v of channel c is
// v * gain[c] + offset[c] in single precision, clipped to 0..255, truncated.
std::array<std::array<uint8_t, 256>, 3> grade_tables(const Ab& ab);

// The geometry with which _blur treats one item: the window (columns x0 to
// x1 - 1, rows y0 to y1 - 1, clipped to the W x H frame), the window's blur
// sigma, the ellipse in window coordinates and the sigma that softens it.
struct BlurPlan {
    int x0, y0, x1, y1;
    double sigma;
    cv::Point centre;
    cv::Size axes;
    double mask_sigma;
    bool skipped() const { return x1 - x0 < 4 || y1 - y0 < 4; }  // too small to blur
    cv::Rect window() const { return {x0, y0, x1 - x0, y1 - y0}; }
};
BlurPlan blur_plan(const Region& item, int W, int H);
// The blending mask of a window: the filled ellipse, softened; one float
// (0..1) per window pixel.
cv::Mat blur_mask(const BlurPlan& p);
void _blur(cv::Mat& fr, const std::vector<Region>& items, int W, int H);

// Size at which a person photo is searched: longer side at most 1600, never
// enlarged, each side truncated.
cv::Size reduced_size(cv::Size size);
// A detection row of a picture `width` pixels wide, as it lies in the picture
// mirrored left to right.
cv::Mat mirror_row(const cv::Mat& row, int width);

// The recogniser's 128 values `e` (CV_32F) at unit length: each divided by
// (their norm + 1e-9), the norm taken as a float and the sum formed in single
// precision; written to out[0..127].
void unit_feature(const cv::Mat& e, float* out);
// The feature of the face that detection `row` locates in `img`: the
// recogniser's values for the aligned crop through unit_feature.
void face_feature(Models& models, const cv::Mat& img, const cv::Mat& row, float* out);

std::vector<Box> _find_logos(Models& models, const cv::Mat& gray, const std::vector<LogoRef>& refs, double scale);

bool _sure(const FaceRow& r);
double _iou(const Box& a, const Box& b);
bool _center_in(const Box& b, const Box& k, float m = 0.0f);

// Shot index of frame f: the number of cuts <= f (cuts ascending).
int shot_of(const std::vector<long long>& cuts, long long f);

// ---- render pass -------------------------------------------------------------
// The encoder's arguments after the program: raw BGR frames of W x H at `fps`
// from standard input, the sound of `src`, the format options `opts`, written
// to `part`.
std::vector<std::string> encoder_args(const std::string& src, const std::string& part, int W, int H, double fps,
                                      const std::vector<std::string>& opts);
// The review copy's outlines of keeps and masks and the time label of frame f.
void draw_marks(cv::Mat& fr, const std::vector<Region>& masks, const std::vector<Box>& keeps, long long f,
                double fps);
// The last n characters of `bytes` decoded as UTF-8, each invalid sequence
// becoming U+FFFD.
std::string utf8_tail(const std::string& bytes, size_t n);

// One encoder child process: frames go to its standard input while its
// error output is collected, so a chatty encoder never stalls the writer.
// The destructor finishes it like finish().
class Encoder {
public:
    explicit Encoder(const std::vector<std::string>& argv);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes the frame's bytes in one piece; a dead encoder gives EPIPE.
    void write(const cv::Mat& fr);
    // Closes the input, reads the error output to its end and waits; the
    // exit status. Only the first call does the work.
    int finish() noexcept;
    // All of the error output, after finish().
    const std::string& errors() const;

private:
    Child child_;
    PipeReader errors_;
    std::optional<int> status_;
};

}  // namespace engine
