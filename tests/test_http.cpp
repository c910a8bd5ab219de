// The HTTP layer against peers on loopback.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "http.hpp"
#include "isolation.hpp"
#include "load.hpp"
#include "name_server.hpp"
#include "own_names.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

http::Request get(const std::string& ip, std::chrono::milliseconds timeout = 1000ms,
                  std::size_t keep = 0, http::Overflow beyond = http::Overflow::drop) {
    http::Request request;
    request.host = ip;
    request.port = 8060;
    request.path = "/";
    request.timeout = timeout;
    request.keep_at_most = keep;
    request.beyond_limit = beyond;
    return request;
}

std::string failure_of(const http::Request& request) {
    try {
        http::perform(request);
    } catch (const net::Error& e) {
        return e.what();
    }
    return "(no failure)";
}

} // namespace

TEST(Http, KeepsABodyUpToItsLimitThenDropsOrFailsAsAsked) {
    kit::Player player;
    const std::size_t limit = 1024 * 1024;
    const std::string whole = std::string(limit, 'x') + "y";
    // libcurl hands the body over in pieces of up to 16 KiB, so the limit
    // falls inside one.
    struct Case {
        const char* name;
        std::size_t length;
        http::Overflow beyond;
        const char* failure; // nullptr: succeeds with the first `limit` bytes
    };
    const Case cases[] = {
        {"up to the limit, failing past it", limit, http::Overflow::fail, nullptr},
        {"past the limit, failing past it", limit + 1, http::Overflow::fail, "Answer too large"},
        {"up to the limit, dropping past it", limit, http::Overflow::drop, nullptr},
        {"past the limit, dropping past it", limit + 1, http::Overflow::drop, nullptr},
    };
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        player.answer_root({200, whole.substr(0, tested.length)});
        const http::Request request = get(player.ip(), 3000ms, limit, tested.beyond);
        if (tested.failure != nullptr) {
            EXPECT_EQ(failure_of(request), tested.failure);
            continue;
        }
        const auto response = http::perform(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, std::string(limit, 'x'));
    }

    // Without a limit the body is read to its end and dropped.
    player.answer_root({200, std::string(8 * limit, 'x')});
    const auto response = http::perform(get(player.ip(), 3000ms));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
}

// The answer's header may hold up to 16 KiB, whatever libcurl itself would
// take: a header in lines of ordinary length past that is no player's.
TEST(Http, AHeaderPast16KiBIsTooLarge) {
    std::atomic<std::size_t> filler_lines = 0;
    httplib::Server server;
    server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        for (std::size_t line = 0; line < filler_lines; ++line)
            response.set_header("X-Filler-" + std::to_string(line), std::string(1000, 'x'));
        response.set_content("roku", "text/plain");
    });
    const std::string ip = kit::random_loopback_ip();
    ASSERT_TRUE(server.bind_to_port(ip, 8060));
    std::thread serving([&] { server.listen_after_bind(); });

    // Each line is 1,000 bytes of value and 15 or 16 of name: 15 of them and
    // the server's own lines fit in 16 KiB, 17 do not.
    filler_lines = 15;
    EXPECT_EQ(failure_of(get(ip, 1000ms, 64)), "(no failure)");
    filler_lines = 17;
    EXPECT_EQ(failure_of(get(ip, 1000ms, 64)), "Answer too large");
    server.stop();
    serving.join();
}

TEST(Http, ARedirectIsAStatusNotAJourney) {
    kit::Player elsewhere;
    httplib::Server redirecting;
    redirecting.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://" + elsewhere.ip() + ":8060/");
    });
    const std::string ip = kit::random_loopback_ip();
    ASSERT_TRUE(redirecting.bind_to_port(ip, 8060));
    std::thread serving([&] { redirecting.listen_after_bind(); });

    EXPECT_EQ(http::perform(get(ip)).status, 302);
    redirecting.stop();
    serving.join();
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Http, AHostThatIsMoreThanAHostIsRefusedBeforeAnythingIsSent) {
    kit::Player player;
    const auto marker = "/tmp/tolvane-http-" + std::to_string(::getpid());
    std::ofstream(marker) << "secret";
    for (const std::string& host :
         {"file://" + marker, "ftp://" + player.ip(), player.ip() + ":8060/x", player.ip() + "/x",
          "user@" + player.ip(), player.ip() + "#", player.ip() + "?a", std::string()}) {
        http::Request request = get(host);
        request.keep_at_most = 1024;
        EXPECT_EQ(failure_of(request), "Invalid address") << host;
    }
    std::remove(marker.c_str());
    EXPECT_EQ(player.request_count(), 0u);
}

TEST(Http, EveryWaitHasTheTimeOutAndTheWholeRequestTwice) {
    kit::Player player;
    // A pause shorter than the time-out is waited out.
    player.answer_root({200, "late", 600ms});
    EXPECT_EQ(http::perform(get(player.ip(), 1000ms, 64)).body, "late");

    // A longer pause is not.
    player.answer_root({200, "too late", 1500ms});
    auto started = Clock::now();
    EXPECT_EQ(failure_of(get(player.ip(), 1000ms)), "Timed out");
    EXPECT_LT(Clock::now() - started, 1000ms + kit::load_allowance);

    // A byte every 600 ms never lets one wait run out; the ceiling ends it.
    player.answer_root({200, "", 0ms, 600ms});
    started = Clock::now();
    EXPECT_EQ(failure_of(get(player.ip(), 1000ms)), "Timed out");
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2600ms);
}

namespace {

// Whether the calling thread's network namespace holds a connection in
// TIME_WAIT with `ip`:8060 at one end.
bool time_wait_with(const std::string& ip) {
    in_addr address{};
    ::inet_pton(AF_INET, ip.c_str(), &address);
    char end[16];
    std::snprintf(end, sizeof end, "%08X:%04X", address.s_addr, 8060U);
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if ((local == end || remote == end) && state == "06")
            return true;
    }
    return false;
}

} // namespace

// An exchange whose whole answer was read ends with the usual FIN, which
// leaves the end that closed first in TIME_WAIT; a reset would leave
// nothing, and tell the player of a fault there was not.
TEST(Http, AWholeAnswerEndsTheConnectionWithAFinNotAReset) {
    kit::Player player;
    EXPECT_EQ(http::perform(get(player.ip(), 3000ms, 64)).status, 200);
    const auto until = Clock::now() + 2s;
    bool found = time_wait_with(player.ip());
    while (!found && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        found = time_wait_with(player.ip());
    }
    EXPECT_TRUE(found) << "no TIME_WAIT with the player: the connection was reset";
}

TEST(Http, DescribesFailuresInOneShortLine) {
    kit::Hostile silent(kit::Misbehaviour::never_answers);
    const std::string nobody = kit::random_loopback_ip();
    EXPECT_EQ(failure_of(get(nobody)), "Connection refused");
    EXPECT_EQ(failure_of(get(silent.ip(), 500ms)), "Timed out");
}

// Names are looked up through name files of the test's own, never through
// this machine's.
using HttpByName = kit::WithOwnNames<testing::Test>;

TEST_F(HttpByName, AnUnknownHostIsHostNotFound) {
    // A name server where nothing listens.
    replace_file("/etc/resolv.conf", kit::resolv_conf("127.0.0.53"));
    EXPECT_EQ(failure_of(get("no-such-player.invalid", 2000ms)), "Host not found");
}

namespace {

// A listener whose queue of connections not yet taken is full: the kernel
// drops any further SYN, so a connect to it waits, as to a host that is down.
class FullListener {
  public:
    FullListener() : ip_(kit::random_loopback_ip()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8060);
        ::inet_pton(AF_INET, ip_.c_str(), &address.sin_addr);
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A backlog of 0 queues one connection; this one, never taken.
        if (::bind(listener_, at, sizeof address) != 0 || ::listen(listener_, 0) != 0 ||
            ::connect(queued_, at, sizeof address) != 0)
            throw std::runtime_error("no full listener on " + ip_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    ~FullListener() {
        ::close(queued_);
        ::close(listener_);
    }
    [[nodiscard]] const std::string& ip() const { return ip_; }

  private:
    std::string ip_;
    int listener_ = -1;
    int queued_ = -1;
};

} // namespace

// The look-up and the connect share the time-out: a name the first name
// server does not answer (the second does, a second later) given to a host
// that does not take the connection ends at the time-out, counted from
// before the look-up.
TEST_F(HttpByName, ALookUpAndAConnectShareTheTimeOut) {
    const FullListener stalled;
    const kit::DeafNameServer deaf("127.0.0.53");
    const kit::NameServer names({{"stalled.lan", {stalled.ip()}}}, "127.0.0.54");
    replace_file("/etc/resolv.conf",
                 "nameserver 127.0.0.53\nnameserver 127.0.0.54\noptions timeout:1 attempts:1\n");
    const auto started = Clock::now();
    EXPECT_EQ(failure_of(get("stalled.lan", 1500ms)), "Timed out");
    const auto took = Clock::now() - started;
    EXPECT_GT(names.queries(), 0u) << "the second name server was never asked";
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1900ms) << "the look-up's second came on top of the time-out";
}
