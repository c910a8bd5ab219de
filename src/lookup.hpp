#pragma once

// Finds players on the local network without a discovery protocol: every host
// of the /24 around this machine's own address is asked for its active app at
// once, one thread each, and those that answer 200 are listed. Knows nothing
// of the window and keeps no state between scans.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lookup {

// The addresses whose probe succeeded, in the order they succeeded, and the
// first probe that could not be tried at all. Shared by the probes of one
// scan; outlives the scan if a probe does.
class Results {
  public:
    void append(const std::string& ip);
    std::vector<std::string> take();
    // A probe that this computer could not send (no descriptor, no memory):
    // the scan then knows nothing of that address, so it must fail.
    void fail(const std::string& reason);
    std::optional<std::string> failure();

  private:
    std::mutex mutex_;
    std::vector<std::string> addresses_;
    std::optional<std::string> failure_;
};

// What scans need of the process, set once at start: room for a scan's
// descriptors under the soft limit, and memory that 254 probe threads at once
// neither reserve many times over nor keep after the scan.
void make_room_for_scans();

// A thread on a stack of the size it is given, which std::thread cannot be.
// Joined or detached like std::thread, and like it, destroying one that is
// neither ends the program.
class Thread {
  public:
    // Holds no thread, as a default std::thread.
    Thread() = default;
    // Starts `body` at once. Throws std::system_error when the system cannot
    // start another thread.
    Thread(std::function<void()> body, std::size_t stack_size);
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) = delete;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    void join();
    void detach();

  private:
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts one probe thread. The scan's seam for a thread that cannot be
// started; the real one is start_probe().
using StartThread = std::function<Thread(std::function<void()>)>;

// Starts `body` on a thread with a probe's small stack.
Thread start_probe(std::function<void()> body);

// This machine's IPv4 address on the interface that leads to the internet.
// Throws std::system_error when there is no route.
std::string get_local_ip();

// Probes one address; appends it to `results` if it answers 200, or records
// in `results` why it could not be probed. Never throws.
void scan_ip(const std::string& ip, Results& results);

// Probes .1 to .254 of the /24 around `local_ip` and returns those that
// answered. Throws when a probe thread cannot be started, or when a probe
// could not be sent (std::runtime_error with the reason).
std::vector<std::string> scan_subnet(const std::string& local_ip, const StartThread& start);
std::vector<std::string> scan_subnet(const std::string& local_ip);
// The scan around get_local_ip().
std::vector<std::string> scan_subnet();

} // namespace lookup
