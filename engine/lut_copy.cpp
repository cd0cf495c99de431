#include <cstdlib>

#include "engine/secure.hpp"

namespace engine {

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

}  // namespace engine
