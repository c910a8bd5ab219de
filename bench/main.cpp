// The benchmarks' own main(): libcurl's set-up and the network namespace come
// first, before Google Benchmark or any benchmark starts a thread.

#include "bench.hpp"

#include "http.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

extern char** environ;

namespace bench {

namespace {

std::string outside;
bool in_own_namespace = false;

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// As in the tests: a dummy device drops all it is sent; where there is none, a
// veth pair with both ends here and no address on the far end leaves every
// neighbour unanswered.
bool make_silent_subnet() {
    if (::geteuid() != 0)
        return false;
    outside = network_namespace();
    if (::unshare(CLONE_NEWNET) != 0 || network_namespace() == outside)
        return false;
    if (!sh("ip link set lo up"))
        return false;
    if (!sh("ip link add tolvane0 type dummy") &&
        !(sh("ip link add tolvane0 type veth peer name tolvane1") && sh("ip link set tolvane1 up")))
        return false;
    return sh("ip link set tolvane0 up") && sh("ip addr add 10.77.0.10/24 dev tolvane0") &&
           sh("ip route add default via 10.77.0.1 dev tolvane0");
}

} // namespace

std::string network_namespace() {
    return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

bool isolated() { return in_own_namespace; }
const std::string& outside_namespace() { return outside; }

const std::string& loopback_network() {
    static const std::string network = [] {
        std::mt19937 random{std::random_device{}()};
        return "127." + std::to_string(1 + random() % 200) + "." + std::to_string(random() % 200);
    }();
    return network;
}

long self_status(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

bool run_quietly(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> words;
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        ::close(pipe_ends[1]);
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(got));
        ::close(pipe_ends[0]);
    }
    if (failed != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double peak_rss_mib(const std::vector<std::string>& argv) {
    // Started from here, the program would be charged this process's peak too.
    std::vector<std::string> words = {
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peak_rss").string()};
    words.insert(words.end(), argv.begin(), argv.end());
    std::string output;
    if (!run_quietly(words, &output))
        return -1;
    return std::strtod(output.c_str(), nullptr) / 1024.0;
}

} // namespace bench

int main(int argc, char** argv) {
    http::Library curl;
    bench::in_own_namespace = bench::make_silent_subnet();
    if (!bench::in_own_namespace)
        std::cerr << "No network namespace of our own: the silent subnet is skipped.\n";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
