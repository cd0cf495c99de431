// Media input: the ffmpeg program, video probing, the base-LUT filter, the
// decoded frame source and still pictures.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "engine/detail.hpp"
#include "engine/engine.hpp"
#include "engine/process.hpp"
#include "engine/secure.hpp"

namespace fs = std::filesystem;

namespace engine {

std::string ff() {
    // BASE is the folder of the running executable, so both candidates hang off it.
    for (const fs::path& p : {fs::path(BASE) / "ffmpeg" / "ffmpeg", fs::path(BASE) / "ffmpeg"}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p.string();
    }
    return "ffmpeg";
}

std::string ff_path(const std::string& p) {
    if (p.empty() || p.front() == '/') return p;
    if (p.front() == '-' || p.find(':') < p.find('/')) return "./" + p;
    return p;
}

Info probe(const std::string& src) {
    // OpenCV opens files through libavformat, which would read "a:b.mp4" as a protocol too.
    cv::VideoCapture cap(ff_path(src));
    const double fps = cap.get(cv::CAP_PROP_FPS);
    const double n = cap.get(cv::CAP_PROP_FRAME_COUNT);
    const double W = cap.get(cv::CAP_PROP_FRAME_WIDTH);
    const double H = cap.get(cv::CAP_PROP_FRAME_HEIGHT);
    cap.release();
    Info info{fps == 0 ? 29.97 : fps, static_cast<long long>(n), static_cast<int>(W), static_cast<int>(H), 0.0};
    if (info.n <= 0 || info.W <= 0) throw std::runtime_error("영상을 열지 못했습니다: " + src);
    info.sec = static_cast<double>(info.n) / info.fps;
    return info;
}

std::vector<std::string> _lutf(const std::optional<std::string>& lut) {
    if (!lut || lut->empty()) return {};
    // Escaped for the filter's option parser; the quotes protect the rest from the graph parser.
    std::string q;
    for (char c : ascii_copy(*lut)) {
        if (c == '\\')
            q += '/';
        else if (c == ':')
            q += "\\:";
        else
            q += c;
    }
    return {"-vf", "lut3d=file='" + q + "'"};
}

// ---- frame source ------------------------------------------------------------

namespace {

// Every frame, and every graded copy of it, is a fresh image of megabytes.
// Left to its defaults the allocator maps and unmaps each one, paying
// thousands of page faults per frame; keeping freed blocks on the heap lets
// the next frame reuse them.
void keep_frame_buffers() {
    static const bool once = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)once;
}

}  // namespace

Frames::Frames(std::string src, std::optional<std::string> lut, int W, int H)
    : src_(std::move(src)), lut_(std::move(lut)), W_(W), H_(H) {
    if (W <= 0 || H <= 0) throw std::invalid_argument("frame size must be positive");
    keep_frame_buffers();
    size_ = static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
}

Frames::Frames(Frames&& other) noexcept
    : src_(std::move(other.src_)),
      lut_(std::move(other.lut_)),
      W_(other.W_),
      H_(other.H_),
      size_(other.size_),
      state_(other.state_),
      decoder_(other.decoder_),
      errors_(std::move(other.errors_)),
      status_(other.status_),
      buf_(std::move(other.buf_)),
      head_(other.head_),
      have_(other.have_) {
    other.state_ = State::closed;
    other.decoder_ = Child{};
}

Frames::~Frames() { close(); }

void Frames::start() {
    std::vector<std::string> argv = {ff(), "-v", "error", "-i", ff_path(src_)};
    const auto vf = _lutf(lut_);
    argv.insert(argv.end(), vf.begin(), vf.end());
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
    buf_.resize(2 * size_);
    // Not our standard input: ffmpeg would take a terminal there into raw
    // mode, and a decoder that is killed never gives it back.
    decoder_ = spawn(argv, PIPE_OUT | PIPE_ERR | NULL_IN, NOWIN);
    state_ = State::running;
    errors_ = PipeReader(decoder_.err);
    // A larger pipe lets a frame cross in a few reads instead of a hundred; the default stays if refused.
    ::fcntl(decoder_.out, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(size_, 1 << 20)));
}

bool Frames::fill() {
    const size_t cap = buf_.size();
    while (have_ < size_) {
        // Read as much as has arrived into the free stretch after the buffered bytes.
        const size_t tail = (head_ + have_) % cap;
        const size_t room = tail >= head_ ? cap - tail : head_ - tail;
        const ssize_t k = ::read(decoder_.out, buf_.data() + tail, room);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read from ffmpeg");
        }
        if (k == 0) return false;
        have_ += static_cast<size_t>(k);
    }
    return true;
}

void Frames::take(unsigned char* dst) {
    // The ring holds exactly two frames, so a frame starts at 0 or at size_ and never wraps.
    std::memcpy(dst, buf_.data() + head_, size_);
    head_ = (head_ + size_) % buf_.size();
    have_ -= size_;
}

std::optional<cv::Mat> Frames::next() {
    if (state_ == State::closed) return std::nullopt;
    try {
        if (state_ == State::created) start();
        if (!fill()) {
            end();  // a short last piece is dropped
            return std::nullopt;
        }
        cv::Mat fr(H_, W_, CV_8UC3);
        take(fr.data);
        return fr;
    } catch (...) {
        close();
        throw;
    }
}

void Frames::end() {
    // The decoder closed its output: it is exiting by itself, and how it
    // exits tells whether the video was read to its end.
    state_ = State::closed;
    close_fd(decoder_.out);
    errors_.wait();
    status_ = wait_child(decoder_);
    buf_ = {};
}

void Frames::close() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    close_fd(decoder_.out);
    kill_child(decoder_);
    wait_child(decoder_);  // killed here: its exit status says nothing about the video
    errors_.wait();
    buf_ = {};
}

Frames frames(const std::string& src, const std::optional<std::string>& lut, int W, int H) {
    return Frames(src, lut, W, H);
}

void check_decoded(const Frames& source, long long decoded, const std::string& src) {
    if (decoded > 0 && source.exit_status() == 0) return;
    std::string what = decoded == 0 ? "영상에서 프레임을 하나도 읽지 못했습니다: " : "영상을 끝까지 읽지 못했습니다: ";
    what += src;
    if (const std::string& said = source.errors(); !said.empty()) {
        what += '\n';
        what += utf8_tail(said, 500);
    }
    throw std::runtime_error(what);
}

// ---- still pictures ------------------------------------------------------------

std::string read_bytes(const std::string& p) {
    const auto size = fs::file_size(p);  // a missing file or a folder fails here
    std::ifstream f(p, std::ios::binary);
    std::string data(size, '\0');
    if (!f || !f.read(data.data(), static_cast<std::streamsize>(size)))
        throw fs::filesystem_error("cannot read", p, std::error_code(errno, std::generic_category()));
    return data;
}

cv::Mat _imread(const std::string& p) {
    const std::string bytes = read_bytes(p);
    cv::Mat img;
    if (!bytes.empty())
        img = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                           cv::IMREAD_COLOR);
    if (img.empty()) throw std::runtime_error("그림을 열지 못했습니다: " + p);
    return img;
}

}  // namespace engine
