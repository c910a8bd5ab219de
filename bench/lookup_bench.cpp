// How long a scan of a /24 takes when no host is a player: every host refusing
// at once, as on loopback, and every host silent, as on a network where most
// addresses are unused and nothing answers for them.
//
// The silent subnet is a device that leads nowhere in a network namespace of
// the benchmark's own, so it needs root; without it that case is skipped.

#include "http.hpp"
#include "lookup.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

namespace {

std::string network_namespace() {
    return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Set once the benchmark's thread, and so every probe thread it starts, is in
// a namespace of its own with 10.77.0.10/24 on a dead-end device.
std::string outside_namespace;
bool isolated = false;

// As in the tests: a dummy device drops all it is sent; where there is none, a
// veth pair with both ends here and no address on the far end leaves every
// neighbour unanswered.
bool make_silent_subnet() {
    if (::geteuid() != 0)
        return false;
    outside_namespace = network_namespace();
    if (::unshare(CLONE_NEWNET) != 0 || network_namespace() == outside_namespace)
        return false;
    if (!sh("ip link set lo up"))
        return false;
    if (!sh("ip link add tolvane0 type dummy") &&
        !(sh("ip link add tolvane0 type veth peer name tolvane1") && sh("ip link set tolvane1 up")))
        return false;
    return sh("ip link set tolvane0 up") && sh("ip addr add 10.77.0.10/24 dev tolvane0") &&
           sh("ip route add default via 10.77.0.1 dev tolvane0");
}

void BM_ScanRefusingSubnet(benchmark::State& state) {
    std::mt19937 random{std::random_device{}()};
    const auto octet = [&](int low) {
        return std::to_string(low + static_cast<int>(random() % 200));
    };
    const std::string local = "127." + octet(1) + "." + octet(0) + ".10";
    for (auto _ : state) {
        const auto found = lookup::scan_subnet(local);
        if (!found.empty()) {
            state.SkipWithError(("something listens on " + found.front()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_ScanRefusingSubnet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanSilentSubnet(benchmark::State& state) {
    // Never the real scan outside the namespace made for it.
    if (!isolated || network_namespace() == outside_namespace) {
        state.SkipWithError("needs root, to make a network namespace");
        return;
    }
    for (auto _ : state) {
        const auto found = lookup::scan_subnet();
        benchmark::DoNotOptimize(found.data());
        // Each scan asks the neighbours anew, as the first one on a network does.
        state.PauseTiming();
        sh("ip neigh flush dev tolvane0");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ScanSilentSubnet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts, as the program does.
    http::Library curl;
    isolated = make_silent_subnet();
    if (!isolated)
        std::cerr << "No network namespace of our own: the silent subnet is skipped.\n";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
