#pragma once

// Plain HTTP/1.1 requests on libcurl, one connection per request, made and
// finished inside perform(). Knows nothing of the window or of the player.
// A host given by name is looked up here, and the request then goes to the
// address the name gave, under that address: players refuse a request whose
// Host header holds a name (their guard against DNS rebinding).

#include "failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace http {

enum class Method : std::uint8_t { get, post };

// What becomes of the part of an answer's body past Request::keep_at_most.
enum class Overflow : std::uint8_t {
    drop, // read to the end and thrown away; the request still succeeds
    fail, // the request fails with "Answer too large"
};

struct Request {
    Method method = Method::get;
    // A dotted IPv4 address, or a host name to look up; perform() refuses
    // anything else (address::is_host) before it sends a byte.
    std::string host;
    int port = 0;
    // The request target, from the caller's own text: "/", "/keypress/up".
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    // Looking up the host's name and connecting have this long, together;
    // then every wait for data has it again, counted from the last byte that
    // went either way. The request as a whole, look-up and connect included,
    // has twice this, so a peer that connects late and then trickles a byte
    // now and then cannot hold the caller longer, while an answer that comes
    // in time on a slow link is never cut.
    std::chrono::milliseconds timeout{0};
    // How much of the answer's body to keep, and what to do with the rest.
    std::size_t keep_at_most = 0;
    Overflow beyond_limit = Overflow::drop;
};

struct Response {
    long status = 0;
    std::string body;
};

// More of an answer's header than this is no device's: the request fails with
// "Answer too large" (a peer's fault), whatever libcurl's own cap would say.
constexpr std::size_t header_limit = std::size_t{16} * 1024;

// Sends the request and reads the whole answer. Throws net::Error when no
// complete HTTP answer arrives (net::LocalError when it could not be sent at
// all); any status code, 404 as well as 200, is a Response.
Response perform(const Request& request);

// "HTTP 404 Not Found": the description of a status the caller refuses.
std::string status_description(long status);

// libcurl's process-wide set-up, made once before any thread starts. It is
// never torn down: see the destructor.
class Library {
  public:
    Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // libcurl stays set up until the process ends: probes left running by a
    // scan that failed to start all its threads may still be inside it when
    // the window closes, and curl_global_cleanup() must not run under them.
    ~Library() = default;
};

} // namespace http
