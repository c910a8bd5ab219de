#pragma once

// Name look-ups, bounded in time, for the requests above them.

#include <chrono>
#include <string>

namespace net {

// The address to send a request for `host` to: `host` itself when it is a
// dotted IPv4 address, or else the first IPv4 address that the system's
// resolver gives for the name, looked up afresh each time. Waits at most
// `limit`; a look-up still out then is left to end on its own thread. Throws
// Error ("Host not found", "Host has no IPv4 address", "Timed out") or
// LocalError.
std::string resolve_ipv4(const std::string& host, std::chrono::milliseconds limit);

} // namespace net
