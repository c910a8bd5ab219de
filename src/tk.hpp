#pragma once

// The program's whole binding to Tcl/Tk. Every command goes to the
// interpreter as a vector of Tcl values, so text typed by the user or sent by
// a device on the network is only ever one word of a command and never part
// of a script that Tcl would parse.

#include <tcl.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// A failure reported by Tcl: its message is the interpreter's result.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown by a handler called with the wrong number of arguments: the caller
// gets Tcl's own "wrong # args: should be "NAME USAGE"".
class WrongArgs : public Error {
  public:
    explicit WrongArgs(const std::string& usage) : Error(usage) {}
    [[nodiscard]] const char* usage() const noexcept { return what(); }
};

// One counted reference to a Tcl value.
class Obj {
  public:
    Obj(const char* text);
    Obj(std::string_view text);
    Obj(const std::string& text);
    Obj(int value);
    Obj(double value);
    // Takes a new reference to a value Tcl handed out.
    explicit Obj(Tcl_Obj* value);
    Obj(const Obj& other);
    Obj(Obj&& other) noexcept;
    Obj& operator=(Obj other) noexcept;
    ~Obj();

    // A Tcl list of the given values.
    static Obj list(std::initializer_list<Obj> items);

    [[nodiscard]] Tcl_Obj* get() const { return value_; }
    [[nodiscard]] std::string str() const;

  private:
    Tcl_Obj* value_;
};

// The arguments a command was called with, its own name left out.
using Args = std::span<Tcl_Obj* const>;
using Handler = std::function<void(Args)>;

// Reads one argument as an integer; throws Error if it is not one.
int integer(Tcl_Obj* value);

// A C++ callable registered as a Tcl command. Deleting the handle deletes the
// command, so a callback never outlives the object it calls into. Must not
// outlive the interpreter it was registered in.
class Command {
  public:
    Command(Tcl_Interp* interp, const std::string& name, Handler handler);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    Command(Command&& other) noexcept;
    Command& operator=(Command&& other) = delete;
    ~Command();

    [[nodiscard]] const std::string& name() const { return name_; }

  private:
    Tcl_Interp* interp_;
    Tcl_Command token_;
    std::string name_;
};

// Makes each way Tcl, Tk or Xlib would end the program on its own one line,
// "{program}: …", on the standard error stream, and exit status 1: a Tcl
// panic (Tcl stops on memory it cannot have, or a thread it cannot start,
// with an abort), an X protocol error that no Tk handler takes, and the loss
// of the display (Xlib's own reports run to several lines). Called once,
// before the first Interp; `program` must outlive the process.
void report_fatal_errors_as(const char* program);

// The Tcl interpreter with Tk loaded, and with it the main window ".".
// Only the thread that created it may use it.
class Interp {
  public:
    // Throws Error when Tcl or Tk cannot start, for instance without a display.
    explicit Interp(const char* argv0);
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;
    ~Interp();

    // Runs one command given as its words; returns its result, throws Error.
    Obj call(std::initializer_list<Obj> words);
    Obj call(const std::vector<Obj>& words);

    Command command(const std::string& name, Handler handler);

    // Runs the command named `command` once, `ms` milliseconds from now.
    // The timer belongs to the interpreter and dies with it.
    void after(int ms, const std::string& command);

    // Reads a widget's configuration option as text.
    std::string cget(const std::string& widget, const std::string& option);

    // Handles one pending event if there is one; returns whether it did.
    bool handle_pending_event();

    // How many pixels an icon on the display may have: the window manager's
    // icon property goes to the X server in one request, 32 bits a pixel.
    [[nodiscard]] std::uint64_t largest_icon_pixels() const;

    // The interpreter itself, for the layers that ask Tk's C interface about
    // the display.
    [[nodiscard]] Tcl_Interp* get() const { return interp_; }

    // Runs the event loop until the last window is gone.
    void main_loop();

  private:
    Tcl_Interp* interp_;
};

} // namespace tk
