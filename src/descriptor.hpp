#pragma once

// The one owner of a file descriptor: closes it when it goes, on every path.
// Not copyable, so that no descriptor is closed twice.

#include <unistd.h>

class Descriptor {
  public:
    // Takes `fd`, which may be negative: a failed open(), socket(), ...
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_;
};
