// getaddrinfo() cannot be stopped: behind a name server that never answers it
// keeps asking for as long as resolv.conf says (its timeout times its
// attempts, for each name server listed: up to a minute and a half by
// default). So it runs on a thread of its own, and the caller waits for it
// only as long as its request may take. A look-up given up on is left behind,
// detached; it holds only its own share of the state below, and frees that
// and its sockets when getaddrinfo() returns.

#include "resolve.hpp"

#include "failure.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace net {

namespace {

// What the look-up's thread hands back, and the caller waits on.
struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;       // getaddrinfo()'s
    int system_error = 0; // errno, for EAI_SYSTEM
    std::optional<in_addr> ipv4;
    bool other_families = false;
};

void look_up(const std::string& name, Pending& pending) {
    addrinfo hints{};
    // Both families, so that a name with IPv6 addresses alone is told from a
    // name that does not exist.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    const int error = errno;
    std::optional<in_addr> ipv4;
    bool other_families = false;
    if (status == 0) {
        // The resolver's own order (RFC 6724, gai.conf): the first IPv4 one.
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
                break;
            }
            other_families = true;
        }
        ::freeaddrinfo(found);
    }
    const std::lock_guard lock(pending.mutex);
    pending.status = status;
    pending.system_error = error;
    pending.ipv4 = ipv4;
    pending.other_families = other_families;
    pending.done = true;
    pending.finished.notify_all();
}

} // namespace

std::string resolve_ipv4(const std::string& host, std::chrono::milliseconds limit) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1)
        return host;

    auto pending = std::make_shared<Pending>();
    try {
        std::thread([name = host, pending] { look_up(name, *pending); }).detach();
    } catch (const std::system_error& e) {
        throw LocalError(system_description(e.code().value()));
    }

    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, limit, [&] { return pending->done; }))
        throw Error("Timed out");
    switch (pending->status) {
    case 0:
        break;
    case EAI_MEMORY:
        throw LocalError(system_description(ENOMEM));
    case EAI_SYSTEM:
        if (is_shortage(pending->system_error))
            throw LocalError(system_description(pending->system_error));
        throw Error("Host not found");
    default:
        // EAI_NONAME, EAI_NODATA, EAI_AGAIN (no name server answered in
        // resolv.conf's time), EAI_FAIL.
        throw Error("Host not found");
    }
    const std::optional<in_addr> ipv4 = pending->ipv4;
    if (!ipv4.has_value()) {
        if (pending->other_families)
            throw Error("Host has no IPv4 address");
        throw Error("Host not found");
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4.value(), text, sizeof text);
    return text;
}

} // namespace net
