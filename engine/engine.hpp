// Public interface of the processing engine: constants, shared value types and
// the passes (decode -> analyse -> decide -> grade/blur -> encode).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/objdetect.hpp>

#include "engine/process.hpp"

namespace engine {

// ---- constants -------------------------------------------------------------
extern const std::string BASE, ASSETS;  // fixed once, at load time
inline constexpr int NOWIN = 0, TEXT_EVERY = 3, STAT_EVERY = 10;
inline constexpr double FACE_TH = 0.4;
inline constexpr std::pair<double, double> GAIN{0.6, 1.6};
inline constexpr std::string_view VERSION = "1.0.0";
using Format = std::pair<std::string, std::vector<std::string>>;  // display name, ffmpeg options
extern const std::vector<Format> FORMATS;                         // table order

// ---- shared types ----------------------------------------------------------
using Box = std::array<float, 4>;  // x, y, w, h in source pixels
using FaceRow = std::array<float, 16>;
struct Info {
    double fps;
    long long n;
    int W;
    int H;
    double sec;
};
struct LabStats {
    std::array<float, 3> mean, std;
};
struct Target {
    std::array<double, 3> mean, std;
};
struct Ab {
    std::array<float, 3> gain, offset;
};
using Xf = std::map<int, Ab>;
struct Region {
    std::string kind;  // "f" face, anything else text
    Box box;
};
using Masks = std::map<long long, std::vector<Region>>;
using Keeps = std::map<long long, std::vector<Box>>;
using Log = std::function<void(const std::string&)>;
using Stop = std::function<bool()>;
void stdout_log(const std::string& s);  // default log: text and a line break to stdout
bool never();                           // default stop

// ---- media input -----------------------------------------------------------
std::string ff();
Info probe(const std::string& src);

// A path as ffmpeg must receive it: a relative path that could be read as an
// option ("-x") or a protocol ("a:b") gets "./" in front.
std::string ff_path(const std::string& p);

// Lazy frame source. The decoder starts on the first next(); the final step
// runs exactly once: at the end of the stream (close the pipe and wait for the
// decoder, keeping its exit status), or on close() or destruction, when the
// consumer stops early (close the pipe, kill the decoder, wait for it).
class Frames {
public:
    Frames(std::string src, std::optional<std::string> lut, int W, int H);
    Frames(Frames&& other) noexcept;
    Frames& operator=(Frames&&) = delete;
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    ~Frames();

    std::optional<cv::Mat> next();  // a new 8-bit BGR H x W image, or nothing at the end
    void close();                   // final step; idempotent

    // The decoder's exit status (128 + the signal's number when a signal
    // ended it) once the stream has ended by itself; nothing while it runs
    // or after an early close, whose kill is no failure of the decoder.
    std::optional<int> exit_status() const { return status_; }
    // All of the decoder's error output, once the final step has run.
    const std::string& errors() const { return errors_.text(); }

private:
    void start();
    bool fill();  // until one whole frame is buffered; false at the end of the stream
    void take(unsigned char* dst);
    void end();   // final step at the end of the stream

    enum class State { created, running, closed };
    std::string src_;
    std::optional<std::string> lut_;
    int W_, H_;
    size_t size_;  // bytes of one frame
    State state_ = State::created;
    Child decoder_;
    PipeReader errors_;
    std::optional<int> status_;
    std::vector<unsigned char> buf_;  // ring of two frames
    size_t head_ = 0;                 // first buffered byte
    size_t have_ = 0;                 // bytes buffered
};
Frames frames(const std::string& src, const std::optional<std::string>& lut, int W, int H);

// ---- the passes ------------------------------------------------------------
Target color_target(const std::vector<std::string>& paths);
void analyze(const std::string& src, const std::string& work, const std::vector<std::string>& persons,
             const std::vector<std::string>& logos, const std::optional<std::string>& lut = std::nullopt,
             const Log& log = stdout_log, const Stop& stop = never);
std::pair<Masks, Keeps> decide(const std::string& work, const Log& log = stdout_log, double sub_band = 0.0);
void render(const std::string& src, const std::string& out, const std::string& work, const Masks& masks,
            const Keeps& keeps, const std::optional<Target>& target = std::nullopt,
            const std::optional<std::string>& lut = std::nullopt,
            const std::optional<std::string>& fmt = std::nullopt, bool debug = false, const Log& log = stdout_log,
            const Stop& stop = never);

// ---- models and references -------------------------------------------------
struct Models {
    cv::Ptr<cv::FaceDetectorYN> det;
    cv::Ptr<cv::FaceRecognizerSF> rec;
    cv::dnn::TextDetectionModel_DB txt;
    cv::Ptr<cv::SIFT> sift;
    Models(int W, int H);
};
cv::Mat person_refs(Models& models, const std::vector<std::string>& paths,
                    const Log& log = stdout_log);  // 2P x 128, CV_32F
struct LogoRef {
    cv::Mat kp;   // N x 2 CV_32F keypoint positions
    cv::Mat des;  // N x 128 CV_32F descriptors
    cv::Size wh;  // scaled picture size
    std::string name;
};
std::vector<LogoRef> logo_refs(Models& models, const std::vector<std::string>& paths, const Log& log = stdout_log);

}  // namespace engine
