#pragma once

// A name server that has died without going away, as behind a router whose
// DNS hangs: a UDP socket on a loopback address, port 53, that takes every
// query and never answers. Without anything bound there the kernel would
// refuse the queries at once, and the resolver would give up at once.

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kit {

class DeafNameServer {
  public:
    // 127.0.0.53 unless told: in a network namespace of a test's own, where
    // nothing else can listen on port 53 of it.
    explicit DeafNameServer(std::string ip = "127.0.0.53");
    DeafNameServer(const DeafNameServer&) = delete;
    DeafNameServer& operator=(const DeafNameServer&) = delete;
    ~DeafNameServer();

    [[nodiscard]] const std::string& ip() const { return ip_; }
    // How many queries it has taken so far.
    std::size_t queries();

  private:
    std::string ip_;
    int fd_ = -1;
    std::size_t queries_ = 0;
};

// A name server that answers: A records for the names it is given, in the
// order given, an empty answer for any other type of a known name, and
// NXDOMAIN for the rest. On its own thread, on UDP port 53 of a loopback
// address of a test's own network namespace.
class NameServer {
  public:
    // Names without their trailing dot, in lower case.
    using Zone = std::map<std::string, std::vector<std::string>>;
    explicit NameServer(Zone zone, std::string ip = "127.0.0.53");
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    ~NameServer();

    [[nodiscard]] const std::string& ip() const { return ip_; }
    [[nodiscard]] std::size_t queries() const { return queries_; }

  private:
    void serve();

    Zone zone_;
    std::string ip_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> queries_{0};
    std::thread thread_;
};

} // namespace kit
