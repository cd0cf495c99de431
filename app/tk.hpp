// A thin layer over Tcl/Tk's C API. Every command is an argument vector with
// one Tcl_Obj per word, so user text (paths with blanks, braces, brackets, "$"
// or Korean letters) always stays one word and is never parsed as script.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct Tcl_Interp;

namespace tk {

// A Tcl command that ended with TCL_ERROR; what() is the interpreter's result.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of a Tcl list holding `items` as its elements, quoted by Tcl
// itself; for option values that Tk reads as lists (-values, -filetypes).
std::string list(const std::vector<std::string>& items);

// One Tcl interpreter with Tk loaded; its main window is ".". Used only on the
// thread that made it.
class Interp {
public:
    Interp();   // throws Error when Tk cannot start (for example no display)
    ~Interp();  // destroys "." if it still exists, then the interpreter
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs words[0] with the other words as its arguments; the result text.
    std::string call(const std::vector<std::string>& words);
    // Same, with the result read as a Tcl list.
    std::vector<std::string> call_list(const std::vector<std::string>& words);

    // Global variables.
    void set(const std::string& var, const std::string& value);
    std::string get(const std::string& var);
    bool get_bool(const std::string& var);  // Tcl's boolean forms: 1/0, true/false, yes/no, on/off

    // Makes `name` a Tcl command that runs `fn`, whatever arguments it gets.
    // An exception from `fn` becomes a Tcl error carrying its text.
    void command(const std::string& name, std::function<void()> fn);

    // Tk's main loop: returns once the main window has been destroyed.
    void main_loop();
    // Handles one pending event, or waits for one when `wait`; false when
    // nothing was handled.
    bool do_one_event(bool wait);

    Tcl_Interp* raw() const { return interp_; }

private:
    Tcl_Interp* interp_;
};

}  // namespace tk
