/*
 * Provides two UDP name servers for tests, each on port 53 of the address it is given. One never
 * replies and counts waiting queries when asked; the other answers A queries from its zone on a
 * thread of its own. That thread and the destructor share a stop flag, and the thread is joined
 * before the socket is closed, so it never polls a closed descriptor.
 */
#include "name_server.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kit {

namespace {

// Ports below 1024 normally take root or an equivalent capability; a failed bind throws out of the
// server's constructor.
int bind_port_53(const std::string& ip) {
    const int fd = bound_socket(ip, 53, SOCK_DGRAM);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "name server on " + ip);
    return fd;
}

constexpr std::uint16_t type_a = 1;
constexpr std::size_t header_size = 12;

std::uint16_t read16(const std::string& bytes, std::size_t at) {
    // Without the unsigned casts, a byte of 0x80 or more could be sign-extended and spoil the
    // other half.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

void append16(std::string& bytes, std::uint16_t value) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xFF);
}

} // namespace

DeafNameServer::DeafNameServer(std::string ip) : ip_(std::move(ip)), fd_(bind_port_53(ip_)) {}

DeafNameServer::~DeafNameServer() { ::close(fd_); }

// Read only when asked: no thread of its own, so that a test counting the
// process's threads counts only the program's.
std::size_t DeafNameServer::queries() {
    std::array<char, 512> query{};
    // Drains the queue until recv() finds nothing more; the total carries over from one call to
    // the next.
    while (::recv(fd_, query.data(), query.size(), MSG_DONTWAIT) >= 0)
        ++queries_;
    return queries_;
}

// Members are initialised in the order the class declares them, so thread_ has to come after
// everything serve() reads.
NameServer::NameServer(Zone zone, std::string ip)
    : zone_(std::move(zone)), ip_(std::move(ip)), fd_(bind_port_53(ip_)),
      thread_([this] { serve(); }) {}

NameServer::~NameServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
}

void NameServer::serve() {
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long an idle server takes to notice the stop flag.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        std::array<char, 512> buffer{};
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&client), &length);
        // The shortest question is 5 bytes: an empty name's zero byte, then two bytes each of type
        // and class.
        if (got < static_cast<ssize_t>(header_size) + 5)
            continue;
        ++queries_;
        const std::string query(buffer.data(), static_cast<std::size_t>(got));
        // The one question: its labels, then its type and class.
        std::string name;
        std::size_t at = header_size;
        // For "foo.test" the lengths 3 and 4 stand at 12 and 16 and the closing zero at 21, so
        // question_end is 26. Names are lowercased here, so zone keys must be lowercase to match.
        while (at < query.size() && query[at] != 0) {
            const auto label = static_cast<unsigned char>(query[at]);
            if (!name.empty())
                name += '.';
            for (std::size_t i = 1; i <= label && at + i < query.size(); ++i)
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + i])));
            at += label + 1;
        }
        const std::size_t question_end = at + 5;
        if (question_end > query.size())
            continue;
        const std::uint16_t type = read16(query, at + 1);
        const auto known = zone_.find(name);

        std::string reply = query.substr(0, 2); // the query's id
        // A response to a recursive query, recursion available; NXDOMAIN for
        // a name it does not know.
        append16(reply, known == zone_.end() ? 0x8183 : 0x8180);
        append16(reply, 1);
        // A known name asked for another type, such as AAAA, gets a success code with no answers,
        // not NXDOMAIN.
        const bool answers = known != zone_.end() && type == type_a;
        append16(reply, answers ? static_cast<std::uint16_t>(known->second.size()) : 0);
        append16(reply, 0);
        append16(reply, 0);
        // The question goes back byte for byte, in the letter case the client used.
        reply += query.substr(header_size, question_end - header_size);
        if (answers) {
            for (const std::string& address : known->second) {
                in_addr value{};
                ::inet_pton(AF_INET, address.c_str(), &value);
                // Gives 0xC00C, a compression pointer to offset 12, where the question's name
                // begins.
                append16(reply, 0xC000 | header_size); // the question's name
                append16(reply, type_a);
                append16(reply, 1); // IN
                append16(reply, 0);
                append16(reply, 0); // TTL 0: nothing to keep
                append16(reply, 4);
                // inet_pton() has already put the address in network order, so its bytes are
                // copied as they are.
                reply.append(reinterpret_cast<const char*>(&value), 4);
            }
        }
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    }
}

} // namespace kit
