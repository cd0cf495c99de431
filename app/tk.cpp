#include "app/tk.hpp"

#include <tcl.h>
#include <tk.h>

#include <mutex>
#include <string_view>

namespace tk {
namespace {

// The new object has no reference yet; whoever gets it must take one or pass it to a Tcl function
// that does.
Tcl_Obj* word(const std::string& s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }

std::string text(Tcl_Obj* obj) {
    int n = 0;
    // The pointer leads into the object's own buffer, so the text is copied out by length.
    const char* s = Tcl_GetStringFromObj(obj, &n);
    return std::string(s, static_cast<size_t>(n));
}

std::string result(Tcl_Interp* interp) { return text(Tcl_GetObjResult(interp)); }

// Holds a reference for the life of a scope, so an object made here is freed
// on every way out.
class Ref {
public:
    explicit Ref(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
    ~Ref() { Tcl_DecrRefCount(obj_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Tcl_Obj* get() const { return obj_; }

private:
    Tcl_Obj* obj_;
};

std::vector<std::string> elements(Tcl_Interp* interp, Tcl_Obj* obj) {
    int n = 0;
    Tcl_Obj** items = nullptr;
    // The array belongs to the list object, so the caller keeps obj referenced until the texts are
    // copied.
    if (Tcl_ListObjGetElements(interp, obj, &n, &items) != TCL_OK) throw Error(result(interp));
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(text(items[i]));
    return out;
}

// Exceptions stop here because they must not unwind through Tcl's C frames.
int run_callback(ClientData data, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
    try {
        (*static_cast<std::function<void()>*>(data))();
        return TCL_OK;
    } catch (const std::exception& e) {
        Tcl_SetObjResult(interp, word(e.what()));
        return TCL_ERROR;
    }
}

// Tcl calls this when the command is deleted or replaced, which ends the life of the copy made in
// command().
void free_callback(ClientData data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string list(const std::vector<std::string>& items) {
    Ref l(Tcl_NewListObj(0, nullptr));
    for (const auto& s : items) Tcl_ListObjAppendElement(nullptr, l.get(), word(s));
    return text(l.get());
}

Interp::Interp() {
    // Sets up Tcl's encodings and finds its script library; once per process.
    static std::once_flag found;
    std::call_once(found, [] {
        Tcl_FindExecutable(nullptr);
        // File names are UTF-8 on this platform and the rest of the program
        // passes them on as bytes. A locale that names another encoding (C,
        // POSIX) would make Tcl decode them as that one: mojibake in the file
        // dialog and doubly encoded paths. Set before the first interpreter,
        // so its environment variables are read as UTF-8 too.
        if (std::string_view(Tcl_GetEncodingName(nullptr)) != "utf-8" &&
            Tcl_SetSystemEncoding(nullptr, "utf-8") != TCL_OK)
            throw Error("Tcl has no utf-8 encoding");
    });
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        const std::string why = result(interp_);
        Tcl_DeleteInterp(interp_);
        throw Error(why);
    }
}

Interp::~Interp() {
    // If the user closed the window, "." is already gone and there is no main window to destroy.
    if (Tk_MainWindow(interp_)) Tcl_Eval(interp_, "destroy .");
    Tcl_DeleteInterp(interp_);
}

std::string Interp::call(const std::vector<std::string>& words) {
    std::vector<Tcl_Obj*> objs;
    objs.reserve(words.size());
    for (const auto& w : words) {
        objs.push_back(word(w));
        Tcl_IncrRefCount(objs.back());
    }
    const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
    // Released before the check, so a failing command gives up its words too.
    for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
    if (rc != TCL_OK) throw Error(result(interp_));
    return result(interp_);
}

std::vector<std::string> Interp::call_list(const std::vector<std::string>& words) {
    // The result text is parsed again as a list: "a {b c}" gives "a" and "b c".
    Ref r(word(call(words)));
    return elements(interp_, r.get());
}

void Interp::set(const std::string& var, const std::string& value) {
    if (!Tcl_SetVar2Ex(interp_, var.c_str(), nullptr, word(value), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw Error(result(interp_));
}

std::string Interp::get(const std::string& var) {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, var.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) throw Error(result(interp_));
    return text(v);
}

bool Interp::get_bool(const std::string& var) {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, var.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    int b = 0;
    if (!v || Tcl_GetBooleanFromObj(interp_, v, &b) != TCL_OK) throw Error(result(interp_));
    return b != 0;
}

void Interp::command(const std::string& name, std::function<void()> fn) {
    Tcl_CreateObjCommand(interp_, name.c_str(), run_callback, new std::function<void()>(std::move(fn)),
                         free_callback);
}

void Interp::main_loop() { Tk_MainLoop(); }

bool Interp::do_one_event(bool wait) { return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : TCL_ALL_EVENTS | TCL_DONT_WAIT); }

}  // namespace tk
