#pragma once

// Plain HTTP/1.1 requests on libcurl, one connection per request, made and
// finished inside perform(). Knows nothing of the window or of the player.

#include <chrono>
#include <cstddef>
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

enum class Method { get, post };

// What becomes of the part of an answer's body past Request::keep_at_most.
enum class Overflow {
    drop, // read to the end and thrown away; the request still succeeds
    fail, // the request fails with "Answer too large"
};

struct Request {
    Method method = Method::get;
    std::string url;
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
// HTTP answer arrives; any status code, 404 as well as 200, is a Response.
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
