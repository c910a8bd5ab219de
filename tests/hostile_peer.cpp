/*
 * Plays a broken HTTP server on raw sockets. One acceptor thread takes connections and gives each
 * its own thread, where serve() reads one request, records it, misbehaves in the chosen way and
 * closes. Requests and endings gather under mutex_ for the tests to copy. Filling the listener's
 * queue so that SYNs are dropped is also the acceptor's work: drop_syns_for() only raises an
 * atomic flag and waits for it to fall. Loops and timed waits check stopping_, which the
 * destructor sets before it joins the threads.
 */
#include "hostile_peer.hpp"

#include "fake_player.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kit {

namespace {

using namespace std::chrono_literals;

// send() may take only part of the bytes, so it is called until all are gone. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test process.
// On false, errno is still that of send(), which the drips case reads.
bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the end of the request's headers, and its body if it says it
// has one; returns what it read.
std::string read_request(int fd) {
    std::string request;
    char buffer[4096];
    const auto complete = [&request] {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        std::size_t length = 0;
        // The match must lie before the blank line, so the same text in a body does not count. 18
        // is the length of "\r\nContent-Length: ", and stoul stops at the "\r" after the digits.
        // Without the field the request ends with its headers.
        const auto field = request.find("\r\nContent-Length: ");
        if (field != std::string::npos && field < end)
            length = std::stoul(request.substr(field + 18));
        return request.size() >= end + 4 + length;
    };
    while (!complete()) {
        // An end or error here is not reported: the caller gets whatever part of the request had
        // arrived.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// How many SYNs the listeners of the calling thread's network namespace
// have dropped for a full queue: TcpExt's ListenOverflows.
long listen_overflows() {
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names;
    std::string values;
    // The file holds pairs of lines with the same prefix, names first and values second. The loop
    // stops on the names, so the next getline gives their values, and reading both word by word
    // keeps each name beside its number.
    while (std::getline(netstat, names) && names.rfind("TcpExt:", 0) != 0) {
    }
    std::getline(netstat, values);
    std::istringstream name_words(names);
    std::istringstream value_words(values);
    std::string name;
    std::string value;
    while (name_words >> name && value_words >> value)
        if (name == "ListenOverflows")
            return std::stol(value);
    throw std::runtime_error("no ListenOverflows in /proc/thread-self/net/netstat");
}

// How many connections wait in a listener's queue to be accepted.
unsigned queued(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size);
    // On a listening socket Linux reports the length of the accept queue in this field.
    return info.tcpi_unacked;
}

// Lingering for zero seconds makes close() drop the connection with a reset, so neither end passes
// through the usual FIN exchange.
void abort_connection(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

} // namespace

Hostile::Hostile(Misbehaviour misbehaviour, std::string elsewhere, const std::string& ip)
    : misbehaviour_(misbehaviour), elsewhere_(std::move(elsewhere)) {
    ip_ = take_address(
        ip,
        [this](const std::string& address) {
            listener_ = bound_socket(address, player_port, SOCK_STREAM);
            return listener_ >= 0;
        },
        "hostile peer");
    // Started in the body, not in the initialiser list: the thread uses listener_ and members
    // declared after acceptor_, which must all be ready first.
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            // Done on this thread so that no accept can empty the queue while it is being filled.
            // The flag falls last, after plugged_ or plug_failure_ is set, because drop_syns_for()
            // reads the outcome as soon as it does.
            if (plug_wanted_) {
                try {
                    plug();
                    plugged_ = true;
                } catch (const std::exception& e) {
                    const std::lock_guard lock(mutex_);
                    plug_failure_ = e.what();
                }
                plug_wanted_ = false;
            }
            // No accept may happen while plugged, since each would free a place in the queue and
            // let a SYN through.
            if (plugged_) {
                unplug_when_due();
                continue;
            }
            pollfd ready{listener_, POLLIN, 0};
            // The 50 ms limit bounds how long a stop or a request to plug goes unseen when no
            // client comes.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken before the client's thread starts, so the time to start it and to read the
            // request counts as part of the connection's life.
            const auto accepted = std::chrono::steady_clock::now();
            if (client < 0)
                continue;
            ++connections_;
            clients_.emplace_back([this, client, accepted] { serve(client, accepted); });
        }
        // Plugs remain here if the peer is stopped while plugged or if filling the queue failed.
        for (const int plug : plugs_)
            abort_connection(plug);
    });
}

void Hostile::drop_syns_for(std::chrono::milliseconds dropping) {
    // Set before plug_wanted_ is raised, as the acceptor may use it from that moment on.
    dropping_ = dropping;
    {
        const std::lock_guard lock(mutex_);
        plug_failure_.clear();
    }
    plug_wanted_ = true;
    while (plug_wanted_)
        std::this_thread::sleep_for(1ms);
    const std::lock_guard lock(mutex_);
    if (!plug_failure_.empty())
        throw std::runtime_error(plug_failure_);
}

// A listener whose queue is full drops each SYN it is sent, unanswered, and
// counts it. A backlog of 1 holds two connections: two of the peer's own
// fill it. (A backlog of 0 would answer the first with a SYN cookie, and
// the kernel would log a SYN flood.)
void Hostile::plug() {
    ::listen(listener_, 1);
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&self), &size);
    for (int i = 0; i < 2; ++i) {
        const int plug = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (plug >= 0)
            plugs_.push_back(plug); // closed with the peer, if not before
        if (plug < 0 || ::connect(plug, reinterpret_cast<const sockaddr*>(&self), size) != 0)
            throw std::runtime_error("hostile peer: its queue could not be filled");
    }
    // A connect() that has returned shows only the client's side as done, so the listener's own
    // count is polled, for about a second at most.
    for (int i = 0; i < 1000 && queued(listener_) < 2; ++i)
        std::this_thread::sleep_for(1ms);
    if (queued(listener_) < 2)
        throw std::runtime_error("hostile peer: its queue never filled");
    // Read only once the queue is full, so that earlier drops are not taken for the client's.
    overflows_before_ = listen_overflows();
}

// Empties the queue once the first dropped SYN is `dropping_` old: the
// client's next SYN is taken.
void Hostile::unplug_when_due() {
    if (!first_drop_ && listen_overflows() > *overflows_before_)
        first_drop_ = std::chrono::steady_clock::now();
    // With dropping_ at 1500 ms, a SYN resent 1 s after the first drop is dropped too, and the
    // first one sent after 1.5 s gets in.
    if (!first_drop_ || std::chrono::steady_clock::now() < *first_drop_ + dropping_) {
        std::this_thread::sleep_for(1ms);
        return;
    }
    // Each accept takes the far end of a plug, and both ends are aborted. Calling listen() again
    // afterwards only raises the backlog of the same socket.
    for (const int plug : plugs_) {
        abort_connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        abort_connection(plug);
    }
    plugs_.clear();
    ::listen(listener_, 64);
    overflows_before_.reset();
    first_drop_.reset();
    plugged_ = false;
}

// The acceptor is joined first because it alone adds to clients_; only then is the list final. The
// listener is closed last, when no thread uses it.
Hostile::~Hostile() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& client : clients_)
        client.join();
    ::close(listener_);
}

std::vector<std::string> Hostile::requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Ended> Hostile::endings() {
    const std::lock_guard lock(mutex_);
    return endings_;
}

void Hostile::serve(int client, std::chrono::steady_clock::time_point accepted) {
    {
        std::string request = read_request(client);
        const std::lock_guard lock(mutex_);
        // Recorded before any reply is sent, so a test whose client has an answer will find the
        // request in requests(). The reading is done before the lock is taken, so a slow client
        // holds up nobody.
        requests_.push_back(std::move(request));
    }
    const auto wait = [this](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return !stopping_;
    };
    const auto forbidden = [](const std::string& body) {
        return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const auto redirect = [this](const char* status) {
        return std::string("HTTP/1.1 ") + status + "\r\nLocation: http://" + elsewhere_ +
               ":8060/\r\nContent-Length: 4\r\nConnection: close\r\n\r\nroku";
    };

    // Waits up to `time` for the client to end the connection, reading and
    // dropping what it sends meanwhile; true once it has, and recorded how.
    const auto ended = [this, client, accepted](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1)
                continue;
            char bytes[4096];
            const ssize_t n = ::recv(client, bytes, sizeof bytes, 0);
            if (n > 0)
                continue;
            const std::lock_guard lock(mutex_);
            // recv() gives 0 for a FIN; an error is counted as a reset.
            endings_.push_back({n == 0 ? Ended::How::closed : Ended::How::reset, accepted,
                                std::chrono::steady_clock::now()});
            return true;
        }
        return false;
    };
    const auto still_open = [this, accepted] {
        const std::lock_guard lock(mutex_);
        endings_.push_back({Ended::How::still_open, accepted, std::chrono::steady_clock::now()});
    };

    switch (misbehaviour_) {
    case Misbehaviour::never_answers:
        if (!ended(60s))
            still_open();
        break;
    case Misbehaviour::continue_then_silence:
        if (!send_all(client, "HTTP/1.1 100 Continue\r\n\r\n") || !ended(60s))
            still_open();
        break;
    case Misbehaviour::drips: {
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        bool done = false;
        while (!done && !stopping_) {
            // The wait for the client's end also sets the pace of one byte a second.
            done = ended(1000ms);
            // A reset that came just after the wait is the send's to see.
            if (!done && !send_all(client, "r")) {
                const std::lock_guard lock(mutex_);
                // Setting done keeps still_open() from adding a second ending for this connection.
                endings_.push_back({errno == ECONNRESET ? Ended::How::reset : Ended::How::closed,
                                    accepted, std::chrono::steady_clock::now()});
                done = true;
            }
        }
        if (!done)
            still_open();
        break;
    }
    case Misbehaviour::trickles: {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nroku";
        // The first byte goes at once and the rest 2 s apart. The head is 43 bytes, so it is
        // complete only after 84 s; from then on the repeated reply serves as body.
        for (std::size_t i = 0; i < reply.size() * 1000 && wait(i == 0 ? 0ms : 2000ms); ++i)
            if (!send_all(client, std::string(1, reply[i % reply.size()])))
                break;
        break;
    }
    case Misbehaviour::garbage:
        send_all(client, "roku roku roku\r\nthis is not HTTP\r\n\r\n");
        break;
    case Misbehaviour::status_then_close:
        send_all(client, "HTTP/1.1 200 OK\r\n");
        break;
    case Misbehaviour::reset_mid_body: {
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nroku roku ");
        // Gives the client time to read the 10 bytes sent, since a reset may discard what is still
        // unread.
        wait(100ms);
        linger abort{1, 0}; // closing now sends a reset, not a goodbye
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
    }
    case Misbehaviour::redirect_301:
        send_all(client, redirect("301 Moved Permanently"));
        break;
    case Misbehaviour::redirect_302:
        send_all(client, redirect("302 Found"));
        break;
    case Misbehaviour::redirect_307:
        send_all(client, redirect("307 Temporary Redirect"));
        break;
    case Misbehaviour::streams_300_mb: {
        constexpr std::size_t total = 300u * 1024 * 1024;
        if (!send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                  "\r\n\r\nroku"))
            break;
        // One block, sent again and again: the peer itself must not be what
        // grows in memory.
        const std::string block(64 * 1024, 'r');
        // Starts at 4 because "roku" already counts towards Content-Length. The total is 4800
        // blocks, so the last piece is cut to 65532 bytes to end exactly on it.
        for (std::size_t sent = 4; sent < total && !stopping_; sent += block.size())
            if (!send_all(client, std::string_view(block).substr(0, total - sent)))
                break;
        break;
    }
    case Misbehaviour::not_utf8:
        // The length of 8 covers "roku" and four bytes of which 0xff and 0xfe can occur nowhere in
        // UTF-8.
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nroku\xff\xfe\xfd\xfc");
        break;
    case Misbehaviour::limited_mode_late:
        send_all(client, forbidden(std::string(1000 * 1000, ' ') + limited_mode_refusal));
        break;
    case Misbehaviour::forbidden:
        send_all(client, forbidden("Forbidden"));
        break;
    case Misbehaviour::chunked:
        send_all(client,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "6\r\n<root>\r\n"
                 "4\r\nroku\r\n"
                 "7\r\n</root>\r\n"
                 "0\r\n\r\n");
        break;
    case Misbehaviour::header_300_kb:
        send_all(client, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(300 * 1000, 'x') +
                             "\r\nContent-Length: 4\r\n\r\nroku");
        break;
    case Misbehaviour::continue_then_header_300_kb:
        send_all(client, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Padding: " +
                             std::string(300 * 1000, 'x') + "\r\nContent-Length: 4\r\n\r\nroku");
        break;
    case Misbehaviour::http_1_0_no_length:
        // With no length given, the close after the switch is what tells the client that the body
        // is complete.
        send_all(client, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>roku</root>");
        break;
    }
    ::close(client);
}

} // namespace kit
