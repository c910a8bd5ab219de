#pragma once

// A peer on loopback port 8060 that misbehaves in one chosen way on every
// connection, written on raw sockets because no well-behaved server library
// will break HTTP on purpose.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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
    // "100 Continue", then the 300 KB header above
    continue_then_header_300_kb,
    continue_then_silence, // "100 Continue", then nothing
    drips,                 // a whole 200 header, then its body a byte a second
};

// How the client left a connection on which this peer was waiting for it
// (never_answers, continue_then_silence, drips): a reset, as a connection
// given up on is aborted, or the usual FIN. Left out for the others, which
// close first.
struct Ended {
    enum class How : std::uint8_t { still_open, closed, reset } how = How::still_open;
    std::chrono::steady_clock::time_point connected; // as it was accepted
    std::chrono::steady_clock::time_point ended;     // as the peer saw the end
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
    // How each connection the peer waited on ended, in the order accepted.
    std::vector<Ended> endings();

    // The next connection is made late, as with a device that drops the
    // first SYNs: from now on the peer's kernel drops every SYN it is sent,
    // until `dropping` after the first of them, and the client's own kernel
    // resends its SYN until one gets through. Returns once the peer drops.
    void drop_syns_for(std::chrono::milliseconds dropping);

  private:
    void serve(int client, std::chrono::steady_clock::time_point accepted);
    void plug();
    void unplug_when_due();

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
    std::vector<Ended> endings_;
    // While SYNs are dropped: the connections that fill the listener's
    // queue, and for how long after the first drop it stays full.
    std::vector<int> plugs_;
    std::chrono::milliseconds dropping_{0};
    std::atomic<bool> plug_wanted_{false};
    std::atomic<bool> plugged_{false};
    std::string plug_failure_;
    // The acceptor's own: the drops counted as the queue filled, and when
    // the first SYN was dropped.
    std::optional<long> overflows_before_;
    std::optional<std::chrono::steady_clock::time_point> first_drop_;
};

} // namespace kit
