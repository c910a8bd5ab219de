#pragma once

// What the benchmarks share: the network namespace they run in, the loopback
// /24 they scan, and the peak memory of another program, a timed alternative.

#include <string>
#include <vector>

namespace bench {

// True once main() has moved the benchmark's thread into a namespace of its
// own whose 10.77.0.0/24 leads nowhere; the silent scan runs only then.
bool isolated();
const std::string& outside_namespace();
// True once main() has given the benchmark an /etc/hosts of its own, in which
// "player.lan" is named_player_ip().
bool names_of_our_own();
const char* named_player_ip();

// "127.A.B": one loopback /24, picked at random once per run, that every scan
// and every scanning program in this run is pointed at.
const std::string& loopback_network();

// The peak resident size of one run of the program, in MiB; -1 if it failed.
double peak_rss_mib(const std::vector<std::string>& argv);

} // namespace bench
