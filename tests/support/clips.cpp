/*
 * Builds test clips by drawing frames in memory and piping their raw pixels into an ffmpeg child,
 * and turns clips back into frames through the engine's own probe and frame source. The drawing
 * helpers supply the content: a picture is loaded, scaled and pasted onto a ground, and the
 * callback given to the writer returns the result.
 */
#include "tests/support/clips.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/detail.hpp"
#include "tests/support/fixtures.hpp"

namespace fixtures {

const std::vector<std::string> LOSSLESS = {"-c:v", "ffv1", "-pix_fmt", "bgr0"};
const std::vector<std::string> H264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"};

void write_video(const std::string& path, int n, double fps, const std::function<cv::Mat(int)>& draw,
                 const std::vector<std::string>& codec) {
    if (n <= 0) throw std::invalid_argument("write_video: no frames");
    // Raw video carries no size, so frame 0 is drawn before ffmpeg starts to supply the -s option.
    // It is reused in the loop, so `draw` runs once per frame.
    const cv::Mat first = draw(0);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
                                     "-s", std::to_string(first.cols) + "x" + std::to_string(first.rows),
                                     "-r", std::to_string(fps), "-i", "-"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path);
    engine::Child c = engine::spawn(argv, engine::PIPE_IN);
    try {
        for (int i = 0; i < n; ++i) {
            const cv::Mat fr = i == 0 ? first : draw(i);
            // ffmpeg splits the stream by byte count alone; one frame of another size would shift
            // all later ones.
            CV_Assert(fr.type() == CV_8UC3 && fr.size() == first.size() && fr.isContinuous());
            engine::write_all(c.in, fr.data, fr.total() * fr.elemSize());
        }
    } catch (...) {
        // Closing comes before waiting: ffmpeg reads until its input ends and would otherwise
        // never exit.
        engine::close_fd(c.in);
        engine::wait_child(c);
        throw;
    }
    engine::close_fd(c.in);
    if (engine::wait_child(c) != 0) throw std::runtime_error("ffmpeg could not write " + path);
}

cv::Mat picture(const std::string& name) { return engine::_imread(testdata(name)); }

cv::Mat ground(cv::Size size) {
    cv::Mat g(size, CV_8UC3);
    for (int y = 0; y < g.rows; ++y)
        for (int x = 0; x < g.cols; ++x) {
            // u runs from 0 to at most 79 and v to at most 59, so the channels stay within 40-119,
            // 90-149 and 60-129.
            const int u = x * 80 / g.cols, v = y * 60 / g.rows;
            g.at<cv::Vec3b>(y, x) = cv::Vec3b(40 + u, 90 + v, 60 + (u + v) / 2);
        }
    return g;
}

void paste(cv::Mat& canvas, const cv::Mat& pic, cv::Rect where) {
    cv::Mat scaled;
    cv::resize(pic, scaled, where.size(), 0, 0, cv::INTER_AREA);
    // Pasting 50 x 50 at x = -10 leaves 40 columns inside the canvas, taken from column 10 of the
    // scaled picture.
    const cv::Rect inside = where & cv::Rect(0, 0, canvas.cols, canvas.rows);
    scaled(inside - where.tl()).copyTo(canvas(inside));
}

std::vector<cv::Mat> decode_all(const std::string& path) {
    const engine::Info info = engine::probe(path);
    engine::Frames source = engine::frames(path, std::nullopt, info.W, info.H);
    std::vector<cv::Mat> all;
    while (auto fr = source.next()) all.push_back(std::move(*fr));
    return all;
}

}  // namespace fixtures
