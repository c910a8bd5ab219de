#pragma once

// What the benchmarks share: the network namespace they run in, the loopback
// /24 they scan, and running another program as a timed alternative.

#include <string>
#include <vector>

namespace bench {

// The network namespace the calling thread is in, as "net:[4026531840]".
std::string network_namespace();

// True once main() has moved the benchmark's thread into a namespace of its
// own whose 10.77.0.0/24 leads nowhere; the silent scan runs only then.
bool isolated();
const std::string& outside_namespace();

// "127.A.B": one loopback /24, picked at random once per run, that every scan
// and every scanning program in this run is pointed at.
const std::string& loopback_network();

// A number from /proc/self/status ("VmRSS", "VmHWM", "Threads"); KiB for the
// sizes. -1 if the line is missing.
long self_status(const std::string& name);

// Runs a program with its errors thrown away and waits for it. True if it
// started and exited with status 0; its output goes to `output`, or nowhere.
bool run_quietly(const std::vector<std::string>& argv, std::string* output = nullptr);

// The peak resident size of one run of the program, in MiB; -1 if it failed.
double peak_rss_mib(const std::vector<std::string>& argv);

} // namespace bench
