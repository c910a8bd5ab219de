// Starts a program on the display in $DISPLAY and reports how long it took
// from exec to the first top-level window being mapped (and how much of that
// its main thread spent on a CPU), and how much memory it holds once it has
// sat idle until IDLE_MS after the start: resident, proportional (each shared
// page divided among the processes that map it) and private dirty, the pages
// that are this process's alone and that the kernel cannot drop:
//
//     startup_probe IDLE_MS PROGRAM [ARGUMENT...]
//     -> map_ms=41.70 cpu_ms=38.20 rss_kib=23140 hwm_kib=23412 pss_kib=14800 private_dirty_kib=5700
//
// The watcher is connected and listening before the fork, so the map cannot
// be missed, and it sees the map as the X server reports it rather than
// polling for a window by name. Meant to run on a display nobody else uses.

#include "map_watch.hpp"
#include "process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = MapWatch::Clock;

// Time the program's main thread has spent on a CPU so far, from the
// scheduler's own count: what of the start-up was work rather than waiting.
double cpu_ms(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = -1e6;
    schedstat >> nanoseconds;
    return nanoseconds / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: startup_probe IDLE_MS PROGRAM [ARGUMENT...]\n";
        return 2;
    }
    const std::chrono::milliseconds idle{std::atol(argv[1])};
    MapWatch watch;
    if (!watch.connected()) {
        std::cerr << "startup_probe: no display\n";
        return 1;
    }

    const auto start = Clock::now();
    const pid_t pid = watch.start(argv + 2);
    if (pid < 0)
        return 1;
    std::optional<int> ended;
    const bool mapped = watch.wait_for_map(pid, std::chrono::seconds(20), ended);
    const auto map_time = Clock::now() - start;
    const double map_cpu = cpu_ms(pid);
    if (!mapped) {
        std::cerr << "startup_probe: " << argv[2] << " mapped no window\n";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }

    std::this_thread::sleep_until(start + idle);
    const std::string process = std::to_string(pid);
    const long rss = kit::proc_number(process, "status", "VmRSS");
    const long hwm = kit::proc_number(process, "status", "VmHWM");
    const long pss = kit::proc_number(process, "smaps_rollup", "Pss");
    const long private_dirty = kit::proc_number(process, "smaps_rollup", "Private_Dirty");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    std::printf(
        "map_ms=%.2f cpu_ms=%.2f rss_kib=%ld hwm_kib=%ld pss_kib=%ld private_dirty_kib=%ld\n",
        std::chrono::duration<double, std::milli>(map_time).count(), map_cpu, rss, hwm, pss,
        private_dirty);
    return 0;
}
