#pragma once

// A peer on loopback port 8060 that misbehaves in one chosen way on every
// connection, written on raw sockets because no well-behaved server library
// will break HTTP on purpose.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

enum class Misbehaviour {
    never_answers,     // takes the request and sends nothing
    trickles,          // one byte every 2 s, without end
    garbage,           // a reply that is not HTTP
    status_then_close, // a status line, then the connection closes
    reset_mid_body,    // half a body, then a reset
    redirect_301,      // 301, 302 and 307 to another host
    redirect_302,
    redirect_307,
    streams_300_mb,     // a 300 MB body as fast as the reader takes it
    not_utf8,           // 200 with "roku" in a body that is not UTF-8
    limited_mode_late,  // 403 with the body of a player in Limited mode, after 1 MB
                        // of other text
    forbidden,          // 403 with a body of no interest
    chunked,            // 200 with a root page in chunks
    http_1_0_no_length, // HTTP/1.0 200, the body ended by the close
    header_300_kb,      // 200 whose header holds one line of 300 KB
};

class Hostile {
  public:
    // `elsewhere` is the host that redirects point to; `ip` the peer's own
    // address, or empty for a free loopback one.
    explicit Hostile(Misbehaviour misbehaviour, std::string elsewhere = {},
                     const std::string& ip = {});
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;
    ~Hostile();

    [[nodiscard]] const std::string& ip() const { return ip_; }
    [[nodiscard]] int connections() const { return connections_; }
    // Each request as it arrived, head and body, byte for byte.
    std::vector<std::string> requests();

  private:
    void serve(int client);

    Misbehaviour misbehaviour_;
    std::string elsewhere_;
    std::string ip_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> clients_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace kit
