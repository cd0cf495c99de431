#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "engine/engine.hpp"
#include "engine/secure.hpp"

namespace engine {

std::string _models_dir() { return (std::filesystem::path(ASSETS) / "models").string(); }

std::string model_path(const std::string& name) {
    return (std::filesystem::path(_models_dir()) / (name + ".onnx")).string();
}

cv::dnn::Net model_net(const std::string& name) {
    const std::string p = model_path(name);
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::filesystem::filesystem_error("cannot read model", p, std::error_code(errno, std::generic_category()));
    const std::vector<uchar> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    return cv::dnn::readNetFromONNX(bytes);
}

}  // namespace engine
