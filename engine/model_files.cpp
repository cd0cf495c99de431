// The installed model files: where they lie and how the text detector's
// network is loaded.
#include <filesystem>

#include "engine/detail.hpp"
#include "engine/secure.hpp"

namespace engine {

std::string _models_dir() { return (std::filesystem::path(ASSETS) / "models").string(); }

std::string model_path(const std::string& name) {
    return (std::filesystem::path(_models_dir()) / (name + ".onnx")).string();
}

cv::dnn::Net model_net(const std::string& name) {
    const std::string bytes = read_bytes(model_path(name));
    return cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
}

}  // namespace engine
