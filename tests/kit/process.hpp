#pragma once

// Running the helper commands that some tests need (xprop, xvfb-run, the program
// itself) and reading what they print.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kit {

enum class Errors : bool { dropped, kept };

// Runs a program and waits for it; true if it started and exited with status
// 0. What it prints goes to `output`, with its errors if `kept`, or nowhere.
bool run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                 Errors errors = Errors::dropped);

// A shell command's output, for the tests that need a pipeline.
inline std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
        output += buffer.data();
    return output;
}

// One "Name:   1234 kB" line of /proc/PROCESS/FILE, as a number (KiB for
// sizes); -1 if missing. status (VmRSS, VmHWM, Threads) and smaps_rollup (Pss,
// Private_Dirty, summed over all of the process's mappings) are written so.
inline long proc_number(const std::string& process, const char* file, const std::string& name) {
    std::ifstream lines("/proc/" + process + "/" + file);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// How many entries a directory holds: of /proc/self/fd, the open descriptors;
// of /proc/self/task, the threads.
inline std::size_t entries_in(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

// Runs `body` on a thread of its own, and returns once that thread has left
// /proc/self/task: join() returns as soon as the thread is done, a moment
// before the kernel takes it off that list, so a count of threads read right
// after a join may still hold it.
inline void run_on_a_thread_until_gone(const std::function<void()>& body) {
    pid_t id = 0;
    std::thread([&] {
        id = ::gettid();
        body();
    }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(id);
    for (int i = 0; i < 5000 && std::filesystem::exists(entry); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Lowers this process's soft limit on open descriptors to what is open now
// and `room` more, until it goes out of scope. Each test runs in a process of
// its own, so nothing else feels it.
class DescriptorLimit {
  public:
    // The sanitizers' runtime opens a pipe of its own to check memory, and
    // reports a false fault where it cannot.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr bool sanitized = true;
#else
    static constexpr bool sanitized = false;
#endif

    explicit DescriptorLimit(std::size_t room) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = entries_in("/proc/self/fd") + room;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// For the fake servers run as programs of their own: SIGTERM and SIGINT are
// blocked before the server starts its threads, which inherit the mask, so
// that only the main thread's wait_for_stop() takes them.
inline sigset_t block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

inline void wait_for_stop(const sigset_t& stop) {
    int signal = 0;
    sigwait(&stop, &signal);
}

} // namespace kit
