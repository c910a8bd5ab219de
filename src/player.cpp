#include "player.hpp"

#include "address.hpp"
#include "failure.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>

namespace player {

namespace {

constexpr std::chrono::milliseconds keypress_timeout{3000};
constexpr std::chrono::milliseconds check_timeout{10000};
constexpr std::chrono::milliseconds probe_timeout{2000};
// The probe goes to the control port as a number of its own: the scan knows
// nothing of the window's port.
constexpr int probe_port = address::control_port;
// A root page this large is no player's; the cap keeps a LAN host from
// filling memory.
constexpr std::size_t root_page_limit = std::size_t{1024} * 1024;
// A player refusing a key says why in a line of text; more than this of a
// refusal is not read for its reason.
constexpr std::size_t refusal_limit = std::size_t{4} * 1024;

// What players say when they refuse a key in Limited mode, as they write it,
// and where on the player the user turns keys back on.
const char* const limited_mode_refusal = "not allowed in Limited mode";
const char* const limited_mode_message =
    "Limited mode. On the player: Settings \u203A System \u203A Advanced "
    "system settings \u203A Control by mobile apps \u203A Network access: Enabled";

http::Request get(const std::string& host, int port, std::string path,
                  std::chrono::milliseconds timeout) {
    http::Request request;
    request.host = host;
    request.port = port;
    request.path = std::move(path);
    request.timeout = timeout;
    return request;
}

} // namespace

http::Request keypress_request(const std::string& host, int port, const std::string& cmd) {
    http::Request request = get(host, port, "/keypress/" + cmd, keypress_timeout);
    request.method = http::Method::post;
    request.headers = {"Content-Type: application/json"};
    request.body = "{}";
    request.keep_at_most = refusal_limit;
    return request;
}

std::optional<std::string> send_keypress(const std::string& host, int port,
                                         const std::string& cmd) {
    try {
        const http::Response response = http::perform(keypress_request(host, port, cmd));
        if (response.status >= 200 && response.status <= 299)
            return std::nullopt;
        // A player whose network control is set to Limited (recent players'
        // own default, and what an update may set again) refuses every key
        // this way, and "Forbidden" alone does not say what to change.
        if (response.status == 403 && response.body.find(limited_mode_refusal) != std::string::npos)
            return limited_mode_message;
        return http::status_description(response.status);
    } catch (const std::bad_alloc&) {
        return net::system_description(ENOMEM);
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool answers_as_player(const std::string& host, int port) {
    try {
        http::Request request = get(host, port, "/", check_timeout);
        request.keep_at_most = root_page_limit;
        request.beyond_limit = http::Overflow::fail;
        const http::Response response = http::perform(request);
        return response.status >= 200 && response.status <= 299 && utf8::is_valid(response.body) &&
               response.body.find("roku") != std::string::npos;
    } catch (const std::exception&) {
        // Whatever went wrong, the user is told the same one line.
        return false;
    }
}

bool answers_probe(const std::string& ip) {
    try {
        return http::perform(get(ip, probe_port, "/query/active-app", probe_timeout)).status == 200;
    } catch (const net::LocalError&) {
        throw;
    } catch (const net::Error&) {
        // Refused, unreachable, silent, not HTTP: not a player.
        return false;
    }
}

} // namespace player
