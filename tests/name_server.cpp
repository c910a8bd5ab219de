#include "name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace fake {

DeafNameServer::DeafNameServer(std::string ip) : ip_(std::move(ip)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    ::inet_pton(AF_INET, ip_.c_str(), &where.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw std::system_error(error, std::generic_category(), "name server on " + ip_);
    }
}

DeafNameServer::~DeafNameServer() { ::close(fd_); }

// Read only when asked: no thread of its own, so that a test counting the
// process's threads counts only the program's.
std::size_t DeafNameServer::queries() {
    std::array<char, 512> query{};
    while (::recv(fd_, query.data(), query.size(), MSG_DONTWAIT) >= 0)
        ++queries_;
    return queries_;
}

} // namespace fake
