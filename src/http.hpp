#pragma once

// Plain HTTP/1.1 requests on libcurl, one connection per request, made and
// finished inside perform(). Knows nothing of the window or of the player.
// A host given by name is looked up here, and the request then goes to the
// address the name gave, under that address: players refuse a request whose
// Host header holds a name (their guard against DNS rebinding).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {

// A failed request. what() is one short line fit for the status line; it never
// holds the URL.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A request that could not even be tried, for want of something on this
// computer: a descriptor, memory, a thread. It says nothing about the peer.
class LocalError : public Error {
  public:
    using Error::Error;
};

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
    // Applies to looking up the host's name and connecting, together, and again
    // to every wait for data. The request as a whole is cut off at twice this,
    // so a peer trickling a byte now and then cannot hold the caller without
    // end.
    std::chrono::milliseconds timeout{0};
    // How much of the answer's body to keep, and what to do with the rest.
    std::size_t keep_at_most = 0;
    Overflow beyond_limit = Overflow::drop;
};

struct Response {
    long status = 0;
    std::string body;
};

// Sends the request and reads the whole answer. Throws Error when no complete
// HTTP answer arrives (LocalError when it could not be sent at all); any
// status code, 404 as well as 200, is a Response.
Response perform(const Request& request);

// The address to send a request for `host` to: `host` itself when it is a
// dotted IPv4 address, or else the first IPv4 address that the system's
// resolver gives for the name, looked up afresh each time. Waits at most
// `limit`; a look-up still out then is left to end on its own thread. Throws
// Error ("Host not found", "Host has no IPv4 address", "Timed out") or
// LocalError.
std::string resolve_ipv4(const std::string& host, std::chrono::milliseconds limit);

// Whether an errno says this computer ran short of something (descriptors,
// memory, threads), rather than anything about the peer.
bool is_shortage(int error);
// The plain description of an errno: "Too many open files", "Out of memory".
std::string system_description(int error);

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
