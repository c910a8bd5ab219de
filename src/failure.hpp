#pragma once

// The two ways a request to a peer fails, shared by the name look-up and the
// HTTP layer above it: the peer's fault, or this computer's.

#include <stdexcept>
#include <string>

namespace net {

// A request that failed, for the peer's fault or, as LocalError, for want of
// something on this computer. what() is one short line fit for the status
// line; it never holds the URL.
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

// Whether an errno says this computer ran short of something (descriptors,
// memory, threads), rather than anything about the peer.
bool is_shortage(int error);

// The plain description of an errno, in the system's words: "Too many open
// files", "Cannot allocate memory".
std::string system_description(int error);

// What a failure says on the status line: its own description, and for a
// failed allocation the system's words rather than a C++ type's name
// ("std::bad_alloc").
std::string description(const std::exception& failure);

} // namespace net
