#pragma once

// The three requests a player is sent, each with its limits: how long it may
// take, how much of the answer is read, and what an answer must be to count.
// Knows nothing of the window or of the scan; both call it.

#include "http.hpp"

#include <optional>
#include <string>

namespace player {

// The key command's request: a POST of "{}" to /keypress/{cmd} on `host`.
http::Request keypress_request(const std::string& host, int port, const std::string& cmd);

// The key command: POSTs "{}" to /keypress/{cmd} on `host`. Returns nothing
// when the player took it, or else the failure's description for the status
// line ("Connection refused", "HTTP 404 Not Found", ...). Never throws.
std::optional<std::string> send_keypress(const std::string& host, int port, const std::string& cmd);

// The address check: whether `host` answers its root page as a player, with a
// page in UTF-8 that says "roku". Never throws.
bool answers_as_player(const std::string& host, int port);

// The discovery probe: whether `ip` answers its active app with 200. Whatever
// the peer does, that is all it tells; throws net::LocalError (or
// std::bad_alloc) only when the probe could not be sent.
bool answers_probe(const std::string& ip);

} // namespace player
