// Files the engine takes from outside its own code: the ASCII-named temporary
// copy of a base LUT and the installed recognition models.
#pragma once

#include <string>

#include <opencv2/dnn.hpp>

namespace engine {

std::string ascii_copy(const std::string& p);
std::string _models_dir();
std::string model_path(const std::string& name);
cv::dnn::Net model_net(const std::string& name);

// The system temporary folder (TMPDIR, else /tmp).
std::string temp_dir();

}  // namespace engine
