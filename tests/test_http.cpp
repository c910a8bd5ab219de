// The HTTP layer against peers on loopback.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "http.hpp"
#include "isolation.hpp"
#include "load.hpp"
#include "own_names.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

http::Request get(const std::string& ip, std::chrono::milliseconds timeout = 1000ms,
                  std::size_t keep = 0, http::Overflow beyond = http::Overflow::drop) {
    http::Request request;
    request.host = ip;
    request.port = 8060;
    request.path.push_back('/'); // not "= \"/\"": a false -Wrestrict in GCC 12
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
