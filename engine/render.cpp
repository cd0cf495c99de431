// The render pass: decode the video again, grade every frame by its shot,
// blur (final copy) or mark (review copy) it, and pipe it into an ffmpeg
// encoder that also takes the source's sound. The encoder writes to a ".part"
// file that is moved over `out` only when the encoder has succeeded.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "engine/workfiles.hpp"

namespace engine {
namespace {

// `out` + ".part" + the extension of `out`, so ffmpeg still picks the
// container from the name's ending.
std::string part_path(const std::string& out) {
    const auto slash = out.find_last_of('/');
    const auto dot = out.find_last_of('.');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return out + ".part" + (has_ext ? out.substr(dot) : "");
}

const std::vector<std::string>& format_options(const std::optional<std::string>& fmt) {
    if (!fmt || fmt->empty()) return FORMATS.front().second;
    for (const auto& [name, opts] : FORMATS)
        if (name == *fmt) return opts;
    throw std::out_of_range("FORMATS has no entry \"" + *fmt + "\"");
}

template <class T>
const std::vector<T>& entry_or_empty(const std::map<long long, std::vector<T>>& table, long long f) {
    static const std::vector<T> empty;
    const auto it = table.find(f);
    return it == table.end() ? empty : it->second;
}

std::runtime_error encoding_failure(const Encoder& encoder) {
    return std::runtime_error("인코딩 실패: " + utf8_tail(encoder.errors(), 500));
}

cv::Point truncated(float x, float y) { return {static_cast<int>(x), static_cast<int>(y)}; }

// Length in bytes of the UTF-8 sequence at bytes[i] and whether it is valid;
// an invalid one is cut at its longest valid start (one U+FFFD per cut).
std::pair<size_t, bool> utf8_step(const std::string& bytes, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b = at(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) return {1, true};
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    size_t k = 1;
    for (; k <= need && i + k < bytes.size(); ++k) {
        const unsigned char c = at(i + k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    }
    return {k, k == need + 1};
}

}  // namespace

std::string utf8_tail(const std::string& bytes, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < bytes.size(); ++count) i += utf8_step(bytes, i).first;
    size_t skip = count > n ? count - n : 0;
    std::string tail;
    for (size_t i = 0; i < bytes.size();) {
        const auto [len, valid] = utf8_step(bytes, i);
        if (skip > 0)
            --skip;
        else if (valid)
            tail.append(bytes, i, len);
        else
            tail += "\xEF\xBF\xBD";
        i += len;
    }
    return tail;
}

std::vector<std::string> encoder_args(const std::string& src, const std::string& part, int W, int H, double fps,
                                      const std::vector<std::string>& opts) {
    std::vector<std::string> args = {
        "-v", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", std::to_string(W) + "x" + std::to_string(H),
        "-r", shortest_repr(fps), "-i", "-",
        "-i", ff_path(src),
        "-map", "0:v", "-map", "1:a?",
    };
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("-shortest");
    args.push_back(ff_path(part));
    return args;
}

void draw_marks(cv::Mat& fr, const std::vector<Region>& masks, const std::vector<Box>& keeps, long long f,
                double fps) {
    const cv::Scalar green(0, 255, 0), red(0, 0, 255), magenta(255, 0, 255), yellow(0, 255, 255);
    for (const Box& b : keeps) cv::rectangle(fr, truncated(b[0], b[1]), truncated(b[0] + b[2], b[1] + b[3]), green, 4);
    const cv::Point grow(6, 6);  // outlines lie outside the blurred box
    for (const Region& r : masks) {
        const Box& b = r.box;
        cv::rectangle(fr, truncated(b[0], b[1]) - grow, truncated(b[0] + b[2], b[1] + b[3]) + grow,
                      r.kind == "f" ? red : magenta, 5);
    }
    cv::putText(fr, cv::format("%7.2fs", f / fps), {20, 60}, cv::FONT_HERSHEY_SIMPLEX, 2, yellow, 4);
}

Encoder::Encoder(const std::vector<std::string>& argv) : child_(spawn(argv, PIPE_IN | PIPE_ERR, NOWIN)) {
    // A full-size frame is megabytes: a larger pipe saves most of the
    // switches between writer and encoder. Only a speed-up, so a refusal
    // (a lower system limit) leaves the default size.
    fcntl(child_.in, F_SETPIPE_SZ, 1 << 20);
    try {
        errors_ = PipeReader(child_.err);
    } catch (...) {
        close_fd(child_.in);
        close_fd(child_.err);
        kill_child(child_);
        wait_child(child_);
        throw;
    }
}

Encoder::~Encoder() { finish(); }

void Encoder::write(const cv::Mat& fr) {
    CV_Assert(fr.isContinuous());
    write_all(child_.in, fr.data, fr.total() * fr.elemSize());
}

int Encoder::finish() noexcept {
    if (status_) return *status_;
    close_fd(child_.in);  // end of input: the encoder completes the file
    errors_.wait();
    status_ = wait_child(child_);
    return *status_;
}

const std::string& Encoder::errors() const { return errors_.text(); }

void render(const std::string& src, const std::string& out, const std::string& work, const Masks& masks,
            const Keeps& keeps, const std::optional<Target>& target, const std::optional<std::string>& lut,
            const std::optional<std::string>& fmt, bool debug, const Log& log, const Stop& stop) {
    const auto meta = read_meta(work);
    const auto& info = meta.at("info");
    const int W = info.at("W").get<int>();
    const int H = info.at("H").get<int>();
    const long long N = info.at("n").get<long long>();
    const double fps = info.at("fps").get<double>();
    const auto cuts = meta.at("cuts").get<std::vector<long long>>();
    const long long analysed = read_frame_count(work);
    const Xf xf = _shot_xform(meta, target);
    const std::string part = part_path(out);
    const auto& opts = format_options(fmt);

    std::vector<std::string> argv = {ff()};
    for (auto& a : encoder_args(src, part, W, H, fps, opts)) argv.push_back(std::move(a));
    Encoder encoder(argv);
    // Made after the encoder, so the decoder is shut down first, also when a
    // failure or a stop leaves the loop.
    Frames source = frames(src, lut, W, H);
    long long f = 0;
    while (std::optional<cv::Mat> arrived = source.next()) {
        if (stop()) throw std::runtime_error("멈춤");
        cv::Mat fr = std::move(*arrived);
        if (const auto ab = xf.find(shot_of(cuts, f)); ab != xf.end()) fr = _grade(fr, ab->second);
        const auto& regions = entry_or_empty(masks, f);
        if (debug)
            draw_marks(fr, regions, entry_or_empty(keeps, f), f, fps);
        else
            _blur(fr, regions, W, H);
        try {
            encoder.write(fr);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::broken_pipe) throw;
            // The encoder has gone; its own words say why.
            source.close();
            if (encoder.finish() != 0) throw encoding_failure(encoder);
            throw;
        }
        if (f % 300 == 0)
            log(cv::format("렌더 %lld / %lld 프레임 (%.0f%%)", f, N,
                           100.0 * static_cast<double>(f) / static_cast<double>(std::max(1LL, N))));
        ++f;
    }
    const int status = encoder.finish();
    check_decoded(source, f, src);
    if (status != 0) throw encoding_failure(encoder);
    // Frames beyond those the analysis saw carry no regions, so such a copy
    // must never become the final one.
    if (f != analysed)
        throw std::runtime_error(cv::format("분석한 프레임 수(%lld)와 렌더한 프레임 수(%lld)가 다릅니다: %s", analysed, f,
                                            src.c_str()));
    std::filesystem::rename(part, out);
    log("저장: " + out);
}

}  // namespace engine
