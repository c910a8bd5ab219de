#include "lookup.hpp"

#include "address.hpp"
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace lookup {

namespace {

constexpr int probe_port = 8060;
constexpr std::chrono::milliseconds probe_timeout{2000};
// A public address that no home network holds, so the kernel picks the
// interface of the default route for it. Connecting a datagram socket sends
// it nothing. (A documentation range such as 192.0.2.0/24 will not do: some
// networks use it, and then its own route wins.)
constexpr const char* far_address = "8.8.8.8";

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void fail_with_errno() { throw std::system_error(errno, std::generic_category()); }

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

} // namespace

void Results::append(const std::string& ip) {
    std::lock_guard lock(mutex_);
    addresses_.push_back(ip);
}

std::vector<std::string> Results::take() {
    std::lock_guard lock(mutex_);
    return std::move(addresses_);
}

std::string get_local_ip() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        fail_with_errno();

    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(80);
    ::inet_pton(AF_INET, far_address, &far.sin_addr);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0)
        fail_with_errno();

    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
        fail_with_errno();
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) == nullptr)
        fail_with_errno();
    return text;
}

void scan_ip(const std::string& ip, Results& results) {
    try {
        http::Request request;
        request.url = address::player_url(ip, probe_port, "/query/active-app");
        request.timeout = probe_timeout;
        if (http::perform(request).status == 200)
            results.append(ip);
    } catch (...) {
        // An address that does not answer as a player is simply not listed.
    }
}

std::vector<std::string> scan_subnet(const std::string& local_ip, const StartThread& start) {
    in_addr local{};
    if (::inet_pton(AF_INET, local_ip.c_str(), &local) != 1)
        throw std::invalid_argument("Not an IPv4 address: " + local_ip);
    const std::uint32_t network = ntohl(local.s_addr) & 0xFFFFFF00u;

    // A probe that is still running when the scan gives up holds its own
    // reference, so the list it appends to lives until it ends.
    auto results = std::make_shared<Results>();
    std::vector<std::thread> threads;
    threads.reserve(254);
    try {
        for (std::uint32_t host = 1; host <= 254; ++host) {
            in_addr probe{htonl(network | host)};
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &probe, text, sizeof text);
            threads.push_back(start([ip = std::string(text), results] { scan_ip(ip, *results); }));
        }
    } catch (...) {
        for (std::thread& thread : threads)
            thread.detach();
        throw;
    }
    for (std::thread& thread : threads)
        thread.join();
    return results->take();
}

std::vector<std::string> scan_subnet(const std::string& local_ip) {
    return scan_subnet(local_ip, start_std_thread);
}

std::vector<std::string> scan_subnet() { return scan_subnet(get_local_ip()); }

} // namespace lookup
