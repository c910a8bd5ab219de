// Runs a program on the display in $DISPLAY for up to SECONDS and reports
// whether it mapped a top-level window and how it ended:
//
//     watch_maps SECONDS PROGRAM [ARGUMENT...]
//     -> mapped=yes status=running      (still running at the end; stopped)
//     -> mapped=no status=1             (it exited with status 1)
//     -> mapped=no signal=6             (it was killed by SIGABRT)
//
// The program's own output passes through.

#include "map_watch.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: watch_maps SECONDS PROGRAM [ARGUMENT...]\n";
        return 2;
    }
    MapWatch watch;
    if (!watch.connected()) {
        std::cerr << "watch_maps: no display\n";
        return 1;
    }
    const auto deadline = MapWatch::Clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const pid_t pid = watch.start(argv + 2);
    if (pid < 0) {
        std::perror("watch_maps: fork");
        return 1;
    }
    std::optional<int> status;
    const bool mapped = watch.wait_for_map(pid, deadline - MapWatch::Clock::now(), status);
    while (!status && MapWatch::Clock::now() < deadline) {
        int ended = 0;
        if (::waitpid(pid, &ended, WNOHANG) == pid)
            status = ended;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "mapped=" << (mapped ? "yes" : "no") << ' ';
    if (!status) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::cout << "status=running\n";
    } else if (WIFSIGNALED(*status)) {
        std::cout << "signal=" << WTERMSIG(*status) << '\n';
    } else {
        std::cout << "status=" << WEXITSTATUS(*status) << '\n';
    }
    return 0;
}
