#pragma once

// A name server that has died without going away, as behind a router whose
// DNS hangs: a UDP socket on a loopback address, port 53, that takes every
// query and never answers. Without anything bound there the kernel would
// refuse the queries at once, and the resolver would give up at once.

#include <cstddef>
#include <string>

namespace fake {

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

} // namespace fake
