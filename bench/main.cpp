// The benchmarks' own main(): libcurl's set-up and the network namespace come
// first, before Google Benchmark or any benchmark starts a thread.

#include "bench.hpp"

#include "http.hpp"
#include "isolation.hpp"
#include "loopback.hpp"
#include "process.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <optional>

namespace bench {

namespace {

std::optional<kit::OwnNetwork> own_network;
constexpr const char* player_ip = "127.0.0.44";
bool silent_subnet = false;

// The silent subnet: 10.77.0.0/24 behind a device that leads nowhere, and the
// default route through it.
bool make_silent_subnet() {
    if (kit::OwnNetwork::unavailable())
        return false;
    try {
        own_network.emplace(kit::OwnNetwork::own_files);
        own_network->add_dead_end_device();
        // The name the by-name key is sent to, from a hosts file of our own.
        own_network->replace_file("/etc/hosts", "127.0.0.1 localhost\n" + std::string(player_ip) +
                                                    " player.lan\n");
    } catch (const std::exception&) {
        return false;
    }
    silent_subnet = kit::ip("route add default via 10.77.0.1 dev tolvane0");
    return silent_subnet;
}

} // namespace

bool isolated() { return silent_subnet; }
bool names_of_our_own() { return own_network.has_value(); }
const std::string& outside_namespace() { return own_network->outside(); }

const char* named_player_ip() { return player_ip; }

const std::string& loopback_network() {
    static const std::string network = kit::random_loopback_network();
    return network;
}

double peak_rss_mib(const std::vector<std::string>& argv) {
    // Started from here, the program would be charged this process's peak too.
    std::vector<std::string> words = {
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peak_rss").string()};
    words.insert(words.end(), argv.begin(), argv.end());
    std::string output;
    if (!kit::run_program(words, &output))
        return -1;
    return std::strtod(output.c_str(), nullptr) / 1024.0;
}

} // namespace bench

int main(int argc, char** argv) {
    http::Library curl;
    if (!bench::make_silent_subnet())
        std::cerr << "No network namespace of our own: the silent subnet is skipped.\n";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
