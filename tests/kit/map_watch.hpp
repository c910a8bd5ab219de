#pragma once

// Watching the X server for a program's top-level window being mapped. The
// watcher is connected and listening before the program is forked, so a map
// cannot be missed, however fast the program is or however late a poller
// would have looked.

#include <X11/Xlib.h>

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

class MapWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects to the display in $DISPLAY; check connected() before use.
    MapWatch() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr)
            return;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;
    ~MapWatch() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    bool connected() const { return display_ != nullptr; }

    // Forks and runs argv[0] with the watcher's connection closed in the
    // child; -1 if it could not fork.
    pid_t start(char** argv) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ConnectionNumber(display_));
            ::execvp(argv[0], argv);
            std::perror("exec");
            ::_exit(127);
        }
        return pid;
    }

    // Waits up to `limit` for a MapNotify of a direct child of the root window
    // that is not an override-redirect one (a menu, a tooltip), or for `pid`
    // to end. Returns whether a window was mapped; `status` receives the wait
    // status if the program ended first.
    bool wait_for_map(pid_t pid, Clock::duration limit, std::optional<int>& status) {
        const auto deadline = Clock::now() + limit;
        pollfd connection{ConnectionNumber(display_), POLLIN, 0};
        while (Clock::now() < deadline) {
            // What came before the program ended counts, so read first.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display_) &&
                    !event.xmap.override_redirect)
                    return true;
            }
            int ended = 0;
            if (!status && ::waitpid(pid, &ended, WNOHANG) == pid) {
                status = ended;
                // One round trip more: whatever the program asked of the
                // server before it ended has been reported by now.
                XSync(display_, False);
                continue;
            }
            if (status)
                return false;
            ::poll(&connection, 1, 20);
        }
        return false;
    }

  private:
    Display* display_;
};
