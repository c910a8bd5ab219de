#pragma once

// What may stand for a player in a URL. The user's text becomes the host of a
// URL, so anything beyond a host (a port, a path, a user name, a second URL)
// must be refused before it gets there.

#include <string>
#include <string_view>

namespace address {

// The port that players take their commands on, every one of the three
// requests alike.
constexpr int control_port = 8060;

// True for a dotted IPv4 address ("192.168.1.20") or a host name of letters,
// digits, '-', '_' and '.' ("living-room.lan", "my_roku", "player.lan.").
bool is_host(std::string_view text);

// "http://{host}:{port}{path}". Throws std::invalid_argument if `host` is not
// a host by is_host(), so no request is ever sent for it.
std::string player_url(std::string_view host, int port, std::string_view path);

} // namespace address
