// A private X server for tests that open windows: Xvfb on a display number it
// picks itself, with DISPLAY pointing at it for the life of the object.
#pragma once

#include <optional>
#include <string>

#include "engine/process.hpp"

namespace fixtures {

class Xvfb {
public:
    Xvfb();   // returns once the server accepts connections
    ~Xvfb();  // stops the server and restores DISPLAY
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

private:
    engine::Child server_;
    std::optional<std::string> old_display_;
};

}  // namespace fixtures
