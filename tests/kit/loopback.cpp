/*
 * Draws random loopback addresses and opens IPv4 sockets on given ones. take_address() runs the
 * retry loop: it draws an address, offers it to the caller's `take` and draws again on refusal, so
 * a collision costs one attempt and not the test.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace kit {

namespace {

int random_between(int low, int high) {
    // Seeded once per process, then shared by all later draws.
    static std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(low, high)(engine);
}

} // namespace

std::string random_loopback_network() {
    return "127." + std::to_string(random_between(1, 254)) + "." +
           std::to_string(random_between(0, 255));
}

std::string random_loopback_ip() {
    return random_loopback_network() + "." + std::to_string(random_between(1, 254));
}

int bound_socket(const std::string& ip, int port, int type, int flags) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &where.sin_addr) != 1) {
        // inet_pton() leaves errno alone for malformed text, so it is set here for callers that
        // report it.
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    if (type == SOCK_STREAM) {
        // A test's address may still hold the connections of the test before.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        // close() may overwrite the errno that explains the failure.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string take_address(const std::string& wanted,
                         const std::function<bool(const std::string&)>& take,
                         const std::string& what, const std::function<std::string()>& pick) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string address = wanted.empty() ? pick() : wanted;
        if (take(address))
            return address;
        // A fixed address gets a single try; only picked ones use all 50.
        if (!wanted.empty())
            break;
    }
    throw std::runtime_error(what + " cannot listen" +
                             (wanted.empty() ? std::string(" on loopback") : " on " + wanted));
}

} // namespace kit
