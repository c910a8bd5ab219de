#include "startup.hpp"

#include "accessible.hpp"
#include "failure.hpp"
#include "http.hpp"
#include "icon.hpp"
#include "lookup.hpp"
#include "roku.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>

namespace {

// 96 dpi: the resolution the window's pixel geometry was drawn for.
constexpr double pixels_per_point = 96.0 / 72.0;

// Nothing here throws: a path that cannot even be examined is a path without
// the file, and the icon's loading then says why. Read once, at the first
// look-up: the program never moves, and a process that later enters a root
// of its own (as the test programs do, inside a chroot) may no longer see
// the path /proc/self/exe names.
const std::filesystem::path& program_directory() {
    static const std::filesystem::path directory = [] {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error)
            return program.parent_path();
        auto current = std::filesystem::current_path(error);
        return error ? std::filesystem::path(".") : current;
    }();
    return directory;
}

// Where a resource is looked for: beside the program, as in the build tree,
// then in the data directory of an installed program.
std::array<std::filesystem::path, 2> resource_places(const std::string& relative_path) {
    const auto& directory = program_directory();
    return {directory / relative_path, directory.parent_path() / TOLVANE_DATA_DIR / relative_path};
}

// Why neither place gave the icon, each in its own words, in one line: a
// symlink loop beside the program is not the same fault as a missing
// installation.
std::string where_the_icon_was_looked_for() {
    std::string places;
    for (const auto& place : resource_places("icon.png")) {
        places += places.empty() ? "" : "; ";
        const std::string not_used = place.string() + ": not used";
        try {
            icon::check(place.string(), 0);
            places += not_used;
        } catch (const icon::Unopenable& why) {
            places += why.what();
        } catch (const icon::Error&) {
            // It opens, so it is there: refused by the check, not missing.
            places += not_used;
        }
    }
    return places;
}

// While the window is being made, the libraries under Tk (Xlib, fontconfig,
// Xft) may meet a failed allocation they do not check, under an
// address-space limit, and crash; so does Tcl's deep recursion under a small
// stack limit. The start then ends in one line, as every other start-up
// failure does, rather than in a core dump with no word. The report runs on
// a stack of its own: a crash for want of stack has none left to run it on.
// Once the window stands the defaults come back, so that a fault later is a
// fault to debug.
class CrashesWhileStarting {
  public:
    CrashesWhileStarting() {
        stack_t own = {};
        own.ss_sp = report_stack.data();
        own.ss_size = report_stack.size();
        has_own_stack_ = ::sigaltstack(&own, &saved_stack_) == 0;
        struct sigaction report = {};
        report.sa_handler = on_crash;
        report.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
        sigemptyset(&report.sa_mask);
        for (std::size_t i = 0; i < signals.size(); ++i)
            ::sigaction(signals[i], &report, &saved_[i]);
    }
    CrashesWhileStarting(const CrashesWhileStarting&) = delete;
    CrashesWhileStarting& operator=(const CrashesWhileStarting&) = delete;
    ~CrashesWhileStarting() {
        for (std::size_t i = 0; i < signals.size(); ++i)
            ::sigaction(signals[i], &saved_[i], nullptr);
        if (has_own_stack_)
            ::sigaltstack(&saved_stack_, nullptr);
    }

  private:
    static constexpr std::array<int, 2> signals = {SIGSEGV, SIGBUS};

    // Only what a signal handler may call.
    static void on_crash(int signal) {
        const char* const text = signal == SIGBUS ? "tolvane: crashed while starting (SIGBUS)\n"
                                                  : "tolvane: crashed while starting (SIGSEGV)\n";
        const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
        static_cast<void>(written);
        ::_exit(1);
    }

    // Room for the kernel's signal frame, however large the processor's
    // state, and the few calls above. Static: the start-up runs once.
    alignas(16) static inline std::array<std::byte, std::size_t{64} * 1024> report_stack{};

    std::array<struct sigaction, 2> saved_{};
    stack_t saved_stack_{};
    bool has_own_stack_ = false;
};

} // namespace

std::string resource_path(const std::string& relative_path) {
    const auto places = resource_places(relative_path);
    std::error_code unexaminable;
    if (std::filesystem::exists(places[0], unexaminable))
        return places[0].string();
    return places[1].string();
}

void prepare_main_window(tk::Interp& interp) {
    // The window, its paddings and the status wrap are fixed in pixels, but
    // its fonts are sized in points, which Tk turns into pixels by the
    // resolution the X server reports: at 120 dpi the third column would fall
    // out of the window. Pinned to the 96 dpi the layout was drawn at, every
    // caption keeps its pixel size on every screen. Tk works out a font's
    // pixels when the font is first used, so the theme's named fonts follow,
    // provided no widget or font metric has been made before this line.
    interp.call({"tk", "scaling", pixels_per_point});
    interp.call({"wm", "resizable", ".", 0, 0});
    // Looked up here rather than before main(), so that nothing runs before
    // the start-up and its one-line failures are in place.
    const std::string icon_path = resource_path("icon.png");
    // Checked before Tk reads it: see icon.hpp.
    try {
        icon::check(icon_path, interp.largest_icon_pixels());
    } catch (const icon::Unopenable&) {
        throw icon::Error("no icon: " + where_the_icon_was_looked_for());
    }
    const tk::Obj icon =
        interp.call({"image", "create", "photo", "-file", icon_path, "-format", "png"});
    // For this window only: no -default.
    interp.call({"wm", "iconphoto", ".", icon});
    interp.call({"wm", "title", ".", "Tolvane"});
}

int run(int argc, char** argv) {
    static_cast<void>(argc);
    // Tk opens an input method with the display, and Xlib then parses the
    // locale's Compose table: thousands of lines, close to a third of the
    // start-up (docs/performance.md). The window's one text field takes host
    // names and IPv4 addresses in ASCII, which no Compose or dead-key sequence
    // is needed for, so it gets an empty table.
    ::setenv("XCOMPOSEFILE", "/dev/null", 1);
    tk::report_fatal_errors_as("tolvane");
    lookup::make_room_for_scans();
    try {
        std::optional<CrashesWhileStarting> starting(std::in_place);
        http::Library curl;
        tk::Interp interp(argv[0]);
        prepare_main_window(interp);
        Roku roku(interp);
        const accessible::Bridge accessibility(interp, roku);
        starting.reset();
        interp.main_loop();
        return 0;
    } catch (const std::bad_alloc&) {
        std::cerr << "tolvane: " << net::system_description(ENOMEM) << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tolvane: " << e.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "tolvane: unknown failure\n";
        return 1;
    }
}
