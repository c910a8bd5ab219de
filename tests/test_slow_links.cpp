// The player's three requests over links as slow as a poor Wi-Fi's, each a
// real delay between this test's network and the player's: connecting has the
// whole time-out, and each wait for data has it again, so an answer that comes
// in time is taken however slow the link; one that does not is given up at
// its time-out, not a second later. Load lengthens the link's delay, so a
// test that expects an answer expects it after the round trips it measured.

#include "delay.hpp"
#include "fake_player.hpp"
#include "isolation.hpp"
#include "load.hpp"
#include "lookup.hpp"
#include "own_names.hpp"
#include "roku.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string in_ms(Clock::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

class SlowLink : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto why_not = kit::DelayedLink::unavailable())
            GTEST_SKIP() << *why_not;
    }

    // A player behind a link that delays each way by `one_way`: a round
    // trip, and so a connect, takes twice that, and so does the answer.
    void player_behind(std::chrono::milliseconds one_way) {
        link.emplace(one_way);
        link->far().run([this] { player.emplace(kit::DelayedLink::far_ip); });
    }

    void TearDown() override {
        player.reset(); // before its namespace goes
        link.reset();
    }

    std::optional<kit::DelayedLink> link;
    std::optional<kit::Player> player;
};

} // namespace

TEST_F(SlowLink, AProbeConnectingIn1100msAndAnswered1100msLaterIsListed) {
    player_behind(550ms);
    const auto trip = link->round_trip();
    bool listed = false;
    const auto took = kit::timed([&] { listed = lookup::answers_probe(kit::DelayedLink::far_ip); });
    EXPECT_TRUE(listed) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, 2200ms);
    EXPECT_LT(took, 2 * trip + kit::load_allowance)
        << "the player answered after two round trips of " << in_ms(trip);
}

TEST_F(SlowLink, AProbeThatCannotConnectIn2sIsNotListedAndTheScanEndsInTime) {
    player_behind(1100ms);
    bool listed = true;
    const auto took = kit::timed([&] { listed = lookup::answers_probe(kit::DelayedLink::far_ip); });
    EXPECT_FALSE(listed);
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 2000ms + kit::load_allowance) << "given up at the probe's time-out";

    // The scan of the link's /24, from the address the default route gives.
    std::string output;
    ASSERT_TRUE(kit::ip("route add default via 10.78.0.254 dev slow0", &output)) << output;
    std::vector<std::string> found;
    const auto scanned = kit::timed([&] { found = lookup::scan_subnet(); });
    EXPECT_EQ(found, std::vector<std::string>{});
    EXPECT_LT(scanned, 4000ms + kit::load_allowance) << "within twice the probe's time-out";
}

TEST_F(SlowLink, AKeyConnectingIn2600msAndAnswered2600msLaterIsTaken) {
    player_behind(1300ms);
    const auto trip = link->round_trip();
    std::optional<std::string> failure;
    const auto took = kit::timed(
        [&] { failure = send_keypress(kit::DelayedLink::far_ip, kit::player_port, "select"); });
    EXPECT_EQ(failure, std::nullopt) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, 5200ms);
    EXPECT_LT(took, 2 * trip + kit::load_allowance) << "two round trips of " << in_ms(trip);
    ASSERT_EQ(player->request_count(), 1u);
    EXPECT_EQ(player->requests()[0].path, "/keypress/select");
}

TEST_F(SlowLink, AnAddressCheckConnectingIn6sAndAnswered6sLaterAccepts) {
    player_behind(3000ms);
    const auto trip = link->round_trip();
    bool accepted = false;
    const auto took = kit::timed(
        [&] { accepted = answers_as_player(kit::DelayedLink::far_ip, kit::player_port); });
    EXPECT_TRUE(accepted) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, 12000ms);
    EXPECT_LT(took, 2 * trip + kit::load_allowance) << "two round trips of " << in_ms(trip);
}

namespace {

// A home LAN behind the program's slow link: a bridge in the link's far
// namespace, and on it one namespace per host at 10.78.0.N/24, each with
// static neighbour entries both ways.
class Lan {
  public:
    enum class Host { player, not_found, refusing, dropping };

    explicit Lan(std::chrono::milliseconds one_way) : link_(one_way) {
        const kit::Namespace& far = link_.far();
        far.ip("link add lan0 type bridge");
        far.ip("link set lan0 up");
        far.ip("addr flush dev slow1");
        far.ip("link set slow1 master lan0");
        std::string output;
        kit::ip("-br link show slow0", &output);
        near_mac_ = word(output, 2);
    }
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;
    ~Lan() {
        for (auto& member : members_)
            member->player.reset();
    }

    void add(int number, Host host) {
        auto member = std::make_unique<Member>();
        const std::string ip = "10.78.0." + std::to_string(number);
        const std::string port = "lan" + std::to_string(number);
        const kit::Namespace& far = link_.far();
        far.ip("link add " + port + " type veth peer name eth0 netns " + member->host.path());
        far.ip("link set " + port + " master lan0");
        far.ip("link set " + port + " up");
        member->host.ip("addr add " + ip + "/24 dev eth0");
        member->host.ip("link set eth0 up");
        member->host.ip("neigh replace " + std::string(kit::DelayedLink::near_ip) + " lladdr " +
                        near_mac_ + " dev eth0 nud permanent");
        std::string output;
        member->host.ip("-br link show eth0", &output);
        std::string added;
        if (!kit::ip("neigh replace " + ip + " lladdr " + word(output, 2) +
                         " dev slow0 nud permanent",
                     &added))
            throw std::runtime_error("neighbour " + ip + ": " + added);
        switch (host) {
        case Host::player:
        case Host::not_found:
            member->host.run([&member, &ip, host] {
                member->player.emplace(ip);
                if (host == Host::not_found)
                    member->player->answer_probe({404, "not here"});
            });
            break;
        case Host::refusing:
            break; // nothing listens: the kernel refuses
        case Host::dropping:
            // What it would send back goes nowhere, as behind a firewall that
            // drops the port.
            member->host.ip("route add blackhole " + std::string(kit::DelayedLink::near_ip) +
                            "/32");
            break;
        }
        members_.push_back(std::move(member));
    }

  private:
    struct Member {
        kit::Namespace host;
        std::optional<kit::Player> player;
    };

    // The `index`th word of a line, as `ip -br` prints its columns.
    static std::string word(const std::string& line, int index) {
        std::istringstream words(line);
        std::string found;
        for (int i = 0; i <= index; ++i)
            words >> found;
        return found;
    }

    kit::DelayedLink link_;
    std::string near_mac_;
    std::vector<std::unique_ptr<Member>> members_;
};

// Sixty hosts of every kind on one bridge, 40 ms away, five of them players.
class SlowLan : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto why_not = kit::DelayedLink::unavailable())
            GTEST_SKIP() << *why_not;
        lan.emplace(40ms);
        for (int number = 3; number < 63; ++number) {
            const int kind = number % 12;
            if (kind == 0) {
                lan->add(number, Lan::Host::player);
                players.push_back("10.78.0." + std::to_string(number));
            } else if (kind <= 2) {
                lan->add(number, Lan::Host::not_found);
            } else if (kind <= 8) {
                lan->add(number, Lan::Host::refusing);
            } else {
                lan->add(number, Lan::Host::dropping);
            }
        }
        std::sort(players.begin(), players.end());
        ASSERT_EQ(players.size(), 5u);
        std::string output;
        ASSERT_TRUE(kit::ip("route add default via 10.78.0.254 dev slow0", &output)) << output;
    }

    // Scans `times` times; each scan lists the five players and nothing else.
    // Returns how long the slowest took.
    Clock::duration scans(int times) {
        Clock::duration slowest{};
        for (int scan = 0; scan < times; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            const auto started = Clock::now();
            std::vector<std::string> found = lookup::scan_subnet();
            slowest = std::max(slowest, Clock::now() - started);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, players);
        }
        return slowest;
    }

    std::optional<Lan> lan;
    std::vector<std::string> players;
};

class SlowLanSoak : public SlowLan {};

} // namespace

// A scan waits out its slowest probe's 2 s, at once for all of them.
TEST_F(SlowLan, EveryLookupListsExactlyThePlayers) {
    const auto slowest = scans(2);
    EXPECT_GE(slowest, 2000ms);
    EXPECT_LT(slowest, 4000ms + kit::load_allowance) << "within twice the probe's time-out";
}

// Thirty scans more, one after another, on the same hosts: none misses a
// player or lists another host.
TEST_F(SlowLanSoak, ThirtyLookupsInARowListExactlyThePlayers) { scans(30); }
