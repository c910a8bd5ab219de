// The player given by a host name: looked up through a resolv.conf and an
// /etc/hosts of the test's own, bind-mounted in a mount namespace of its own
// inside a network namespace of its own, so that no test asks this machine's
// name servers. Taking root, they are skipped without it.

#include "fake_player.hpp"
#include "http.hpp"
#include "isolation.hpp"
#include "keys.hpp"
#include "lookup.hpp"
#include "name_server.hpp"
#include "own_names.hpp"
#include "player.hpp"
#include "process.hpp"
#include "roku.hpp"
#include "window.hpp"

#include <chrono>
#include <optional>
#include <thread>

using Clock = std::chrono::steady_clock;

// The player's requests by name, made directly.
using Names = kit::WithOwnNames<testing::Test>;
// What a user does with a name: types it, Saves, and presses keys.
using NamesOnWindow = kit::WithOwnNames<WindowTest>;

constexpr int port = kit::player_port;

// The name server of a home router that has hung. The system resolver would
// keep asking it for a minute and a half; each request gives up on the name
// with its own time-out, as on a peer that never answers.
TEST_F(Names, ANameServerThatNeverAnswersHoldsEachRequestOnlyForItsTimeOut) {
    ASSERT_TRUE(isolated);
    kit::DeafNameServer server;
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 30, 3));
    // libcurl checks its time-outs about as often as this.
    const auto margin = 500ms;

    std::optional<std::string> failure;
    auto took = kit::timed_as(
        "key_ms", [&] { failure = player::send_keypress("player.lan", port, "select"); });
    EXPECT_EQ(failure, "Timed out");
    EXPECT_GE(took, 3s - margin);
    EXPECT_LT(took, 3s + margin) << "the key command";

    bool accepted = true;
    took = kit::timed_as("check_ms",
                         [&] { accepted = player::answers_as_player("player.lan", port); });
    EXPECT_FALSE(accepted);
    EXPECT_GE(took, 10s - margin);
    EXPECT_LT(took, 10s + margin) << "the address check";

    bool listed = true;
    took = kit::timed_as("probe_ms", [&] { listed = player::answers_probe("player.lan"); });
    EXPECT_FALSE(listed);
    EXPECT_GE(took, 2s - margin);
    EXPECT_LT(took, 2s + margin) << "the probe";

    EXPECT_GE(server.queries(), 3u) << "the name server was never asked";
}

// What a request gives up on is a look-up still running on a thread of its
// own, with a socket to the name server; it ends when the resolver gives up
// on its own, and must take both with it. (Under AddressSanitizer, LeakSanitizer checks at the exit
// that it also freed what it held.)
TEST_F(Names, AbandonedLookUpsEndWithTheResolverAndLeaveNothingBehind) {
    ASSERT_TRUE(isolated);
    kit::DeafNameServer server;
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 3, 1));
    // ThreadSanitizer's runtime starts a thread of its own along with the
    // first one a process makes: let that happen, and the first thread end,
    // before counting.
    kit::run_on_a_thread_until_gone([] {});
    const std::size_t descriptors = kit::entries_in("/proc/self/fd");
    const std::size_t threads = kit::entries_in("/proc/self/task");

    http::Request request;
    request.host = "player.lan";
    request.port = 8060;
    request.path = "/";
    request.timeout = 300ms;
    const auto started = Clock::now();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto took = kit::timed_as("request_ms", [&] {
            try {
                http::perform(request);
                ADD_FAILURE() << "no name server answered, yet the request succeeded";
            } catch (const net::Error& error) {
                EXPECT_STREQ(error.what(), "Timed out");
            }
        });
        EXPECT_LT(took, 800ms);
    }
    // Within the resolver's 3 s, all five look-ups are still out.
    ASSERT_LT(Clock::now() - started, 2500ms) << "too slow to see the look-ups still out";
    EXPECT_EQ(kit::entries_in("/proc/self/task"), threads + 5)
        << "a look-up per request, left behind";
    EXPECT_GT(kit::entries_in("/proc/self/fd"), descriptors);

    // The resolver gives up after 3 s, and a look-up a moment later.
    const auto ended = [&] {
        return kit::entries_in("/proc/self/task") == threads &&
               kit::entries_in("/proc/self/fd") == descriptors;
    };
    while (!ended() && Clock::now() - started < 15s)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended()) << kit::entries_in("/proc/self/task") - threads << " threads and "
                         << kit::entries_in("/proc/self/fd") - descriptors << " descriptors left";
    EXPECT_GE(Clock::now() - started, 2500ms) << "the look-ups ended before the resolver gave up";
    EXPECT_GE(server.queries(), 5u);
}

// A player that guards its Host header, as real ones do, is asked under its
// address: the name is looked up here and only the address goes out.
TEST_F(NamesOnWindow, ANameFromTheHostsFileIsCheckedAndSentKeysUnderItsAddress) {
    ASSERT_TRUE(isolated);
    kit::DeafNameServer server;
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 30, 3));
    kit::Player player;
    player.answer_keypress({202, ""}); // older players' answer
    replace_file("/etc/hosts", "127.0.0.1 localhost\n" + player.ip() + " living-room.lan\n");

    enter_address("living-room.lan");
    ASSERT_EQ(roku.roku_ip, "living-room.lan") << status();
    EXPECT_EQ(status(), "");
    for (const KeyCase& key : key_table) {
        invoke(roku.*key.button);
        EXPECT_EQ(status(), "") << key.key;
    }

    const auto requests = player.requests();
    ASSERT_EQ(requests.size(), 14u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[3].path, "/keypress/select");
    EXPECT_EQ(requests[13].path, "/keypress/InputTuner");
    for (const kit::Recorded& request : requests) {
        const auto host = request.headers.find("Host");
        ASSERT_NE(host, request.headers.end()) << request.path;
        EXPECT_EQ(host->second, player.ip() + ":8060") << request.path;
    }
    EXPECT_EQ(server.queries(), 0u) << "the hosts file answers before any name server";

    // Nothing is remembered between requests: a player that moved is
    // followed at the next press.
    kit::Player moved;
    replace_file("/etc/hosts", "127.0.0.1 localhost\n" + moved.ip() + " living-room.lan\n");
    invoke(roku.home_button);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(moved.request_count(), 1u);
    EXPECT_EQ(player.request_count(), 14u);
}

// Names the system resolver takes that DNS's letter-digit-hyphen rule does
// not: an underscore from a hosts file, and an absolute name with its
// trailing dot, which glibc's hosts file does not match but DNS does.
TEST_F(Names, AnUnderscoreAndATrailingDotAreNamesLikeAnyOther) {
    ASSERT_TRUE(isolated);
    kit::Player by_hosts_file;
    kit::Player by_dns;
    kit::NameServer server({{"player.lan", {by_dns.ip()}}});
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 2, 2));
    replace_file("/etc/hosts", "127.0.0.1 localhost\n" + by_hosts_file.ip() + " my_roku\n");

    const std::pair<const char*, kit::Player*> names[] = {{"my_roku", &by_hosts_file},
                                                          {"player.lan.", &by_dns}};
    for (const auto& [name, player] : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(player::answers_as_player(name, port));
        EXPECT_EQ(player::send_keypress(name, port, "select"), std::nullopt);
        const auto requests = player->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].path, "/keypress/select");
        EXPECT_EQ(requests[1].headers.find("Host")->second, player->ip() + ":8060");
    }
    EXPECT_GE(server.queries(), 2u);
}

// Of a name with several addresses, the first IPv4 one the resolver gives is
// asked, and only that one. Here the first refuses: the failure is its own,
// and the player at the second address hears nothing.
TEST_F(Names, OfSeveralAddressesOnlyTheFirstIsAsked) {
    ASSERT_TRUE(isolated);
    // Nearer 127.0.0.1 than the player, so that it also comes first by any
    // sorting of destination addresses.
    const std::string refusing = "127.0.0.21";
    kit::Player player("127.200.0.21");
    kit::NameServer server({{"tv.lan", {refusing, player.ip()}}});
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 2, 2));

    EXPECT_EQ(player::send_keypress("tv.lan", port, "select"), "Connection refused");
    EXPECT_FALSE(player::answers_as_player("tv.lan", port));
    EXPECT_FALSE(player::answers_probe("tv.lan"));
    EXPECT_EQ(player.request_count(), 0u) << "the second address was asked";
}

// Players speak IPv4 only, so a name without an IPv4 address is told so.
TEST_F(Names, ANameWithOnlyAnIpv6AddressSaysSo) {
    ASSERT_TRUE(isolated);
    kit::DeafNameServer server;
    replace_file("/etc/resolv.conf", kit::resolv_conf(server.ip(), 30, 3));
    replace_file("/etc/hosts", "127.0.0.1 localhost\n::1 six.lan\n");

    EXPECT_EQ(player::send_keypress("six.lan", port, "select"), "Host has no IPv4 address");
    EXPECT_FALSE(player::answers_as_player("six.lan", port));
    EXPECT_EQ(server.queries(), 0u);
}
