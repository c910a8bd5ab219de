// How long a scan of a /24 takes when no host is a player: every host refusing
// at once, as on loopback, and every host silent, as on a network where most
// addresses are unused and nothing answers for them. Beside the first, nmap's
// connect scan of the same loopback /24, as the tool one would otherwise use.
//
// The silent subnet is a device that leads nowhere in a network namespace of
// the benchmark's own, so it needs root; without it that case is skipped.

#include "bench.hpp"

#include "isolation.hpp"
#include "lookup.hpp"
#include "process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// What one scan holds at its busiest. Measured on a scan of its own after the
// timed ones, since the watching costs time.
void count_peaks(benchmark::State& state, const std::string& local_ip) {
    std::atomic<int> live{0};
    std::atomic<int> most{0};
    const lookup::StartThread counting = [&](std::function<void()> body) {
        return lookup::start_probe([&live, &most, body = std::move(body)] {
            const int now = ++live;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            body();
            --live;
        });
    };
    // The kernel's own count also shows any thread libcurl might start.
    std::atomic<bool> done{false};
    long threads = 0;
    std::thread watcher([&] {
        while (!done) {
            threads = std::max(threads, kit::proc_number("self", "status", "Threads") - 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // "5" resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = kit::proc_number("self", "status", "VmRSS");
    benchmark::DoNotOptimize(lookup::scan_subnet(local_ip, counting));
    const long peak = kit::proc_number("self", "status", "VmHWM");
    done = true;
    watcher.join();

    state.counters["probes_peak"] = most.load();
    state.counters["threads_peak"] = static_cast<double>(threads);
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_added_MiB"] = static_cast<double>(peak - before) / 1024.0;
}

void BM_ScanRefusingSubnet(benchmark::State& state) {
    const std::string local = bench::loopback_network() + ".10";
    for (auto _ : state) {
        const auto found = lookup::scan_subnet(local);
        if (!found.empty()) {
            state.SkipWithError(("something listens on " + found.front()).c_str());
            return;
        }
    }
    count_peaks(state, local);
}
BENCHMARK(BM_ScanRefusingSubnet)->Unit(benchmark::kMillisecond)->UseRealTime();

// -n: no reverse look-ups, which would ask this machine's name servers.
void BM_NmapRefusingSubnet(benchmark::State& state) {
    const std::string& network = bench::loopback_network();
    // Never anything but loopback.
    if (network.rfind("127.", 0) != 0) {
        state.SkipWithError("not a loopback network");
        return;
    }
    const std::vector<std::string> nmap = {"nmap",           "-n", "-sT", "-Pn", "-p", "8060",
                                           network + ".0/24"};
    for (auto _ : state) {
        if (!kit::run_program(nmap)) {
            state.SkipWithError("nmap did not run (is it installed?)");
            return;
        }
    }
    state.counters["rss_peak_MiB"] = bench::peak_rss_mib(nmap);
}
// Slow enough that five runs, once, make a steady figure.
BENCHMARK(BM_NmapRefusingSubnet)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(1);

void BM_ScanSilentSubnet(benchmark::State& state) {
    // Never the real scan outside the namespace made for it.
    if (!bench::isolated() || kit::network_namespace() == bench::outside_namespace()) {
        state.SkipWithError("needs root, to make a network namespace");
        return;
    }
    const auto forget_neighbours = [] {
        // Each scan asks the neighbours anew, as the first one on a network does.
        benchmark::DoNotOptimize(std::system("ip neigh flush dev tolvane0 >/dev/null 2>&1"));
    };
    for (auto _ : state) {
        const auto found = lookup::scan_subnet();
        benchmark::DoNotOptimize(found.data());
        state.PauseTiming();
        forget_neighbours();
        state.ResumeTiming();
    }
    count_peaks(state, lookup::get_local_ip());
    forget_neighbours();
}
// Bounded by its time-out, so three scans say all there is.
BENCHMARK(BM_ScanSilentSubnet)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(1);

} // namespace
