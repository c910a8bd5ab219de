#include "failure.hpp"

#include <cerrno>
#include <cstring>

namespace net {

bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

std::string system_description(int error) {
    // strerror's "Cannot allocate memory" names the call, not the lack.
    if (error == ENOMEM)
        return "Out of memory";
    return std::strerror(error);
}

} // namespace net
