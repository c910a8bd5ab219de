#pragma once

// Addresses and listening sockets on loopback for the tests' fake servers.
// Each server picks its own address at random, so that tests running side
// by side never meet, and tries another when one is taken.

#include <functional>
#include <string>

namespace kit {

// A loopback address of the form 127.{a}.{b}.{c}, picked at random.
std::string random_loopback_ip();
// A /24 of loopback addresses, "127.{a}.{b}", likewise.
std::string random_loopback_network();

// A socket of `type` (SOCK_STREAM, listening, or SOCK_DGRAM) bound to
// `ip`:`port`, close-on-exec, with `flags` (say SOCK_NONBLOCK) added; -1 with
// errno set if it cannot be had.
int bound_socket(const std::string& ip, int port, int type, int flags = 0);

// Calls `take` with `wanted`, or, when `wanted` is empty, with what `pick`
// gives until `take` succeeds. Returns what was taken; throws, naming `what`,
// when nothing could be.
std::string take_address(const std::string& wanted,
                         const std::function<bool(const std::string&)>& take,
                         const std::string& what,
                         const std::function<std::string()>& pick = random_loopback_ip);

} // namespace kit
