#include "failure.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace net {

bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

std::string system_description(int error) { return std::strerror(error); }

std::string description(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr)
        return system_description(ENOMEM);
    return failure.what();
}

} // namespace net
