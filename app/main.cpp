// The program's entry: the main window and Tk's main loop on this thread.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app.hpp"

int main() {
    try {
        app::App window;
        window.tk.main_loop();
        // Ends here at once: a job still running is abandoned with the
        // program, and no destructor races its worker thread.
        std::fflush(nullptr);
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvane: %s\n", e.what());
        std::fflush(nullptr);
        std::_Exit(1);
    }
}
