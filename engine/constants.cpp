#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "engine/engine.hpp"

namespace engine {
namespace {

// The folder of the running executable, read from the kernel's link so that
// the assets are found from any current folder.
std::string exe_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path().string();
    return exe.parent_path().string();
}

}  // namespace

const std::string BASE = exe_dir();
const std::string ASSETS = (std::filesystem::path(BASE) / "assets").string();

const std::vector<Format> FORMATS = {
    {"검수본 (MP4 640px, 가벼움)",
     {"-vf", "scale=640:-2", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-c:a", "aac", "-b:a", "96k"}},
    {"완성본 MP4 (H.264 원본 크기)",
     {"-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "320k"}},
    {"완성본 MOV (ProRes 422 HQ, 편집용)",
     {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}},
};

void stdout_log(const std::string& s) { std::cout << s << std::endl; }
bool never() { return false; }

}  // namespace engine
