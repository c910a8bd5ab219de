#include "tk.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <tk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tk {

namespace {

// Tcl 9 counts in Tcl_Size, which Tcl 8.6's headers do not have.
#if TCL_MAJOR_VERSION >= 9
using Size = Tcl_Size;
#else
using Size = int;
#endif

Tcl_Obj* new_string(std::string_view text) {
    return Tcl_NewStringObj(text.data(), static_cast<Size>(text.size()));
}

std::string result_text(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

// The C entry point of every registered command. No C++ exception may unwind
// through Tcl's C frames, so everything is caught here and becomes TCL_ERROR.
int invoke(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    try {
        auto& handler = *static_cast<Handler*>(data);
        handler(Args(objv + 1, static_cast<std::size_t>(objc - 1)));
        return TCL_OK;
    } catch (const WrongArgs& e) {
        Tcl_WrongNumArgs(interp, 1, objv, e.usage());
    } catch (const std::bad_alloc&) {
        // The system's words, not the type's name.
        Tcl_SetObjResult(interp, new_string(std::strerror(ENOMEM)));
    } catch (const std::exception& e) {
        Tcl_SetObjResult(interp, new_string(e.what()));
    } catch (...) {
        Tcl_SetObjResult(interp, new_string("unknown failure"));
    }
    return TCL_ERROR;
}

void forget(ClientData data) { delete static_cast<Handler*>(data); }

const char* program_name = "tk";

// Each ends the process at once: what failed may be the memory or the display
// that an orderly exit would need.
[[noreturn]] void end_with(const char* text) {
    std::fprintf(stderr, "%s: %s\n", program_name, text);
    ::_exit(1);
}

void on_panic(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Tcl's own words for a failed allocation ("unable to alloc N bytes"),
    // said as the system says it.
    end_with(std::strncmp(format, "unable to alloc", 15) == 0 ? std::strerror(ENOMEM) : text);
}

int on_x_error(Display* display, XErrorEvent* event) {
    char name[256] = {};
    XGetErrorText(display, event->error_code, name, sizeof name);
    char text[320];
    std::snprintf(text, sizeof text, "X error: %s", name);
    end_with(text);
}

int on_display_lost(Display*) { end_with("lost the connection to the display"); }

// A script that fails outside any call of the program's (in a binding, a
// timer) goes here rather than to Tk's own handler, whose dialog is made of
// widgets like any other: one line on the standard error stream, and the
// window goes on. Called as Tcl's `interp bgerror` handler, with the
// message and its options, or as `bgerror` with the message alone.
int on_background_error(ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    const char* const message = objc >= 2 ? Tcl_GetString(objv[1]) : "background error";
    const std::size_t first_line = std::strcspn(message, "\n");
    std::fprintf(stderr, "%s: %.*s\n", program_name, static_cast<int>(first_line), message);
    return TCL_OK;
}

} // namespace

} // namespace tk

// Tk sets every option a widget is not given from its option database, which
// it fills, once, from the display's RESOURCE_MANAGER property, or without
// one from ~/.Xdefaults. Any client of the display may write that property
// (xrdb), and the options so taken include a widget's class, the window
// another client's window would embed this one in, and styles and bitmaps
// that stop the start-up: no resource is this program's to take. Tk's one
// read of the property goes through here, for the whole process, and finds
// it empty, so that Tk reads no file in its place either; the database then
// holds only what Tk's own library and the program put in it. Every other
// property is read as Xlib reads it.
extern "C" int XGetWindowProperty(Display* display, Window window, Atom property, long offset,
                                  long length, Bool remove, Atom type, Atom* actual_type,
                                  int* actual_format, unsigned long* items,
                                  unsigned long* bytes_after, unsigned char** value) {
    using Read = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*,
                         unsigned long*, unsigned long*, unsigned char**);
    if (property == XA_RESOURCE_MANAGER) {
        // As Xlib returns a text property: a terminating zero, freed by XFree.
        auto* const empty = static_cast<unsigned char*>(std::calloc(1, 1));
        if (empty == nullptr)
            return BadAlloc;
        *actual_type = XA_STRING;
        *actual_format = 8;
        *items = 0;
        *bytes_after = 0;
        *value = empty;
        return Success;
    }
    static const auto xlib = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "XGetWindowProperty"));
    if (xlib == nullptr)
        return BadImplementation;
    return xlib(display, window, property, offset, length, remove, type, actual_type, actual_format,
                items, bytes_after, value);
}

namespace tk {

void report_fatal_errors_as(const char* program) {
    program_name = program;
    Tcl_SetPanicProc(on_panic);
    // Set before Tk opens the display: Tk keeps the handler it finds as the
    // one for the errors its own handlers do not take.
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_display_lost);
}

Obj::Obj(const char* text) : Obj(std::string_view(text)) {}
Obj::Obj(std::string_view text) : value_(new_string(text)) { Tcl_IncrRefCount(value_); }
Obj::Obj(const std::string& text) : Obj(std::string_view(text)) {}
Obj::Obj(int value) : value_(Tcl_NewIntObj(value)) { Tcl_IncrRefCount(value_); }
Obj::Obj(double value) : value_(Tcl_NewDoubleObj(value)) { Tcl_IncrRefCount(value_); }
Obj::Obj(Tcl_Obj* value) : value_(value) { Tcl_IncrRefCount(value_); }
Obj::Obj(const Obj& other) : value_(other.value_) { Tcl_IncrRefCount(value_); }
Obj::Obj(Obj&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

Obj& Obj::operator=(Obj other) noexcept {
    std::swap(value_, other.value_);
    return *this;
}

Obj::~Obj() {
    if (value_ != nullptr)
        Tcl_DecrRefCount(value_);
}

Obj Obj::list(std::initializer_list<Obj> items) {
    std::vector<Tcl_Obj*> values;
    values.reserve(items.size());
    for (const Obj& item : items)
        values.push_back(item.get());
    return Obj(Tcl_NewListObj(static_cast<Size>(values.size()), values.data()));
}

std::string Obj::str() const {
    Size length = 0;
    const char* text = Tcl_GetStringFromObj(value_, &length);
    return {text, static_cast<std::size_t>(length)};
}

int integer(Tcl_Obj* value) {
    int result = 0;
    if (Tcl_GetIntFromObj(nullptr, value, &result) != TCL_OK)
        throw Error("expected an integer");
    return result;
}

Command::Command(Tcl_Interp* interp, const std::string& name, Handler handler)
    : interp_(interp), name_(name) {
    auto* data = new Handler(std::move(handler));
    token_ = Tcl_CreateObjCommand(interp, name.c_str(), invoke, data, forget);
}

Command::Command(Command&& other) noexcept
    : interp_(std::exchange(other.interp_, nullptr)), token_(other.token_),
      name_(std::move(other.name_)) {}

Command::~Command() {
    if (interp_ != nullptr)
        Tcl_DeleteCommandFromToken(interp_, token_);
}

Interp::Interp(const char* argv0) {
    Tcl_FindExecutable(argv0);
    interp_ = Tcl_CreateInterp();
    // Tk names the application, and its window class, after argv0: "tolvane"
    // becomes the class "Tolvane" that the desktop entry matches windows by.
    Tcl_SetVar2(interp_, "argv0", nullptr, argv0, TCL_GLOBAL_ONLY);
    // Tk 9.0 asks the desktop how it scales as it starts (library/scaling.tcl:
    // `ps -e | grep` for three desktops' sessions, xrdb, xrandr and
    // ~/.config/monitors.xml), which more than doubles its start-up. This
    // program pins its own scaling (prepare_main_window), so that answer
    // would be thrown away: Tk is told the probe has been made. Tk 8.6 has
    // no probe and never reads the variable.
    Tcl_CreateNamespace(interp_, "::tk", nullptr, nullptr);
    Tcl_SetVar2(interp_, "::tk::doneScalingInitX11", nullptr, "1", TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string message = result_text(interp_);
        Tcl_DeleteInterp(interp_);
        throw Error(message);
    }
    // Tk registers every application under its name on the display, and its
    // `send` then runs any script that another client of the display sends
    // to that name: with the display's cookie, or as a user let in by xhost,
    // that is any of them. Deleting the command also takes the name off the
    // display's registry, so that no client finds the window to send to.
    Tcl_DeleteCommand(interp_, "send");
    // Tk's own `bgerror` would be loaded from its library on the first
    // background error: the program's is defined first, and made the handler.
    Tcl_CreateObjCommand(interp_, "bgerror", on_background_error, nullptr, nullptr);
    const Obj handler[] = {"interp", "bgerror", "", "bgerror"};
    Tcl_Obj* const words[] = {handler[0].get(), handler[1].get(), handler[2].get(),
                              handler[3].get()};
    if (Tcl_EvalObjv(interp_, 4, words, TCL_EVAL_GLOBAL) != TCL_OK) {
        std::string message = result_text(interp_);
        Tcl_DeleteInterp(interp_);
        throw Error(message);
    }
}

Interp::~Interp() {
    if (Tk_MainWindow(interp_) != nullptr) {
        // Not through call(): a destructor has no one to throw a failure to.
        const Obj destroy("destroy");
        const Obj main_window(".");
        Tcl_Obj* const words[] = {destroy.get(), main_window.get()};
        Tcl_EvalObjv(interp_, 2, words, TCL_EVAL_GLOBAL);
    }
    Tcl_DeleteInterp(interp_);
}

Obj Interp::call(std::initializer_list<Obj> words) { return call(std::vector<Obj>(words)); }

Obj Interp::call(const std::vector<Obj>& words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Obj& word : words)
        objv.push_back(word.get());
    // `words` holds a reference to every value for the whole evaluation.
    if (Tcl_EvalObjv(interp_, static_cast<Size>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
        TCL_OK)
        throw Error(result_text(interp_));
    return Obj(Tcl_GetObjResult(interp_));
}

Command Interp::command(const std::string& name, Handler handler) {
    return Command(interp_, name, std::move(handler));
}

void Interp::after(int ms, const std::string& command) { call({"after", ms, command}); }

std::string Interp::cget(const std::string& widget, const std::string& option) {
    return call({widget, "cget", option}).str();
}

bool Interp::handle_pending_event() { return Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0; }

std::uint64_t Interp::largest_icon_pixels() const {
    Display* display = Tk_Display(Tk_MainWindow(interp_));
    long words = XExtendedMaxRequestSize(display);
    if (words == 0)
        words = XMaxRequestSize(display);
    // The request's own header, seven words with BIG-REQUESTS, and the
    // property's width and height ahead of the pixels.
    constexpr long overhead = 7 + 2;
    return words > overhead ? static_cast<std::uint64_t>(words - overhead) : 0;
}

void Interp::main_loop() { Tk_MainLoop(); }

} // namespace tk
