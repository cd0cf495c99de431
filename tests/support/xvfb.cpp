#include "tests/support/xvfb.hpp"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>

namespace fixtures {

Xvfb::Xvfb() {
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    // -displayfd: the server chooses a free number and writes it once it is
    // ready, so parallel test processes never collide.
    server_ = engine::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                            engine::PIPE_OUT);
    std::string number;
    char c = 0;
    while (engine::read_full(server_.out, &c, 1) == 1 && c != '\n') number += c;
    engine::close_fd(server_.out);
    if (number.empty()) {
        engine::kill_child(server_);
        engine::wait_child(server_);
        throw std::runtime_error("Xvfb did not start");
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

Xvfb::~Xvfb() {
    // SIGTERM lets the server remove its socket and lock file.
    ::kill(server_.pid, SIGTERM);
    engine::wait_child(server_);
    if (old_display_)
        ::setenv("DISPLAY", old_display_->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace fixtures
