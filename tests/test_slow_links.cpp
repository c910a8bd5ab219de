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
#include "player.hpp"
#include "probe_watch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string in_ms(Clock::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

// The TCP connections with `ip`:`port` at one end in the calling thread's
// network namespace, by the kernel's state code ("01" established, "03" a
// half-open one, "04" closing with data unacknowledged, "09" closing with its
// FIN unacknowledged); listeners are left out, and so are connections in
// TIME_WAIT, which send nothing more.
std::vector<std::string> connections_with(const std::string& ip, int port) {
    in_addr address{};
    ::inet_pton(AF_INET, ip.c_str(), &address);
    char end[16];
    std::snprintf(end, sizeof end, "%08X:%04X", address.s_addr, static_cast<unsigned>(port));
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    std::vector<std::string> states;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if ((local == end || remote == end) && state != "0A" && state != "06")
            states.push_back(state);
    }
    return states;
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
        one_way_ = one_way;
        link.emplace(one_way);
        link->far().run([this] { player.emplace(kit::DelayedLink::far_ip); });
    }

    void TearDown() override {
        player.reset(); // before its namespace goes
        // A connection of this end still closing when the link goes would
        // never hear the far end again, and would stay in this namespace for
        // minutes, resending its FIN, for the next test, whose link has the
        // same addresses, to find. Its close ends once the far end's answer
        // has crossed the link: waited for here.
        if (link) {
            const auto until = Clock::now() + 4 * one_way_ + 3s;
            std::vector<std::string> closing;
            for (;;) {
                closing = connections_with(kit::DelayedLink::far_ip, kit::player_port);
                if (closing.empty() || Clock::now() >= until)
                    break;
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(closing, std::vector<std::string>{})
                << "a connection with the player was still closing as the link went";
        }
        link.reset();
    }

    std::optional<kit::DelayedLink> link;
    std::optional<kit::Player> player;

  private:
    std::chrono::milliseconds one_way_{0};
};

} // namespace

TEST_F(SlowLink, AProbeConnectingIn1100msAndAnswered1100msLaterIsListed) {
    player_behind(550ms);
    const auto trip = link->round_trip();
    bool listed = false;
    const auto took = kit::timed([&] { listed = player::answers_probe(kit::DelayedLink::far_ip); });
    EXPECT_TRUE(listed) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, kit::DelayedLink::least(550ms, 4));
    EXPECT_LT(took, 2 * trip + kit::load_allowance)
        << "the player answered after two round trips of " << in_ms(trip);
}

TEST_F(SlowLink, AProbeThatCannotConnectIn2sIsNotListedAndTheScanEndsInTime) {
    player_behind(1100ms);
    bool listed = true;
    const auto took = kit::timed([&] { listed = player::answers_probe(kit::DelayedLink::far_ip); });
    EXPECT_FALSE(listed);
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 2000ms + kit::load_allowance) << "given up at the probe's time-out";

    // The scan of the link's /24, from the address the default route gives.
    // There every probe but the one to this end's own address waits out its
    // time-out, all of them together, so the scan ends a time-out after its
    // last probe began. How long starting 254 threads takes is the
    // machine's business, and is not held against the scan.
    std::string output;
    ASSERT_TRUE(kit::ip("route add default via 10.78.0.254 dev slow0", &output)) << output;
    ProbeWatch probes;
    std::vector<std::string> found;
    const auto scan_began = Clock::now();
    found = lookup::scan_subnet(lookup::get_local_ip(), probes.starter());
    const auto scan_ended = Clock::now();
    EXPECT_EQ(found, std::vector<std::string>{});
    const auto ended = probes.ended();
    ASSERT_EQ(ended.size(), 254u);
    EXPECT_GT(probes.most_at_once(), 254 / 2)
        << "the probes should wait out their time-outs together";
    Clock::duration longest{};
    Clock::time_point last_began = scan_began;
    for (const ProbeWatch::Probe& probe : ended) {
        longest = std::max(longest, probe.ended - probe.began);
        last_began = std::max(last_began, probe.began);
    }
    EXPECT_LT(longest, 2000ms + kit::load_allowance) << "each probe given up at its time-out";
    EXPECT_LT(scan_ended - last_began, 2000ms + kit::load_allowance)
        << "the scan should end with its probes; the last began " << in_ms(last_began - scan_began)
        << " after the scan";
}

TEST_F(SlowLink, AKeyConnectingIn2600msAndAnswered2600msLaterIsTaken) {
    player_behind(1300ms);
    const auto trip = link->round_trip();
    std::optional<std::string> failure;
    const auto took = kit::timed([&] {
        failure = player::send_keypress(kit::DelayedLink::far_ip, kit::player_port, "select");
    });
    EXPECT_EQ(failure, std::nullopt) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, kit::DelayedLink::least(1300ms, 4));
    EXPECT_LT(took, 2 * trip + kit::load_allowance) << "two round trips of " << in_ms(trip);
    ASSERT_EQ(player->request_count(), 1u);
    EXPECT_EQ(player->requests()[0].path, "/keypress/select");
}

TEST_F(SlowLink, AnAddressCheckConnectingIn6sAndAnswered6sLaterAccepts) {
    player_behind(3000ms);
    const auto trip = link->round_trip();
    bool accepted = false;
    const auto took = kit::timed(
        [&] { accepted = player::answers_as_player(kit::DelayedLink::far_ip, kit::player_port); });
    EXPECT_TRUE(accepted) << "round trips of " << in_ms(trip);
    EXPECT_GE(took, kit::DelayedLink::least(3000ms, 4));
    EXPECT_LT(took, 2 * trip + kit::load_allowance) << "two round trips of " << in_ms(trip);
}

namespace {

// What leaves this end of the link towards the player's port, as a packet
// capture on the link's device sees it: each TCP segment's time, flags and
// payload length. On a packet socket of its own, inside the test's network
// namespace, for as long as the object lives.
class Capture {
  public:
    struct Segment {
        Clock::time_point at;
        bool syn;
        bool reset;
        std::size_t payload;
    };

    explicit Capture(const char* device) {
        // Of every protocol: the kernel shows a socket of one protocol only
        // what arrives, not what leaves.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "packet socket");
        sockaddr_ll on{};
        on.sll_family = AF_PACKET;
        on.sll_protocol = htons(ETH_P_ALL);
        on.sll_ifindex = static_cast<int>(::if_nametoindex(device));
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&on), sizeof on) != 0)
            throw std::system_error(errno, std::generic_category(), "packet socket");
        reader_ = std::thread([this] { read(); });
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        stopping_ = true;
        reader_.join();
        ::close(fd_);
    }

    std::vector<Segment> segments() {
        const std::lock_guard lock(mutex_);
        return segments_;
    }

    // When the first SYN left, waiting up to `limit` for it.
    std::optional<Clock::time_point> first_syn(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            for (const Segment& segment : segments())
                if (segment.syn)
                    return segment.at;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

  private:
    static std::string address_at(const unsigned char* bytes) {
        in_addr address{};
        std::memcpy(&address, bytes, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        return text;
    }

    void read() {
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1)
                continue;
            unsigned char frame[2048];
            const ssize_t n = ::recv(fd_, frame, sizeof frame, 0);
            const auto at = Clock::now();
            if (n < 40)
                continue;
            const std::size_t ip_header = (frame[0] & 0x0FU) * 4U;
            const std::size_t total = (std::size_t{frame[2]} << 8U) | frame[3];
            // IPv4, from this end to the far one.
            if ((frame[0] >> 4U) != 4 || frame[9] != IPPROTO_TCP ||
                address_at(frame + 12) != kit::DelayedLink::near_ip ||
                address_at(frame + 16) != kit::DelayedLink::far_ip ||
                static_cast<std::size_t>(n) < ip_header + 20)
                continue;
            const unsigned char* tcp = frame + ip_header;
            const int port = (tcp[2] << 8) | tcp[3];
            if (port != kit::player_port)
                continue;
            const std::size_t tcp_header = (tcp[12] >> 4U) * 4U;
            const unsigned char flags = tcp[13];
            const std::lock_guard lock(mutex_);
            segments_.push_back(
                {at, (flags & 0x02U) != 0, (flags & 0x04U) != 0, total - ip_header - tcp_header});
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Segment> segments_;
};

} // namespace

// The link loses everything this end sends from just after the SYN: the
// connection is made (the player's SYN-ACK comes back), the key's request is
// lost, and the key is given up 3 s after the connect. Its connection is
// reset then, so nothing of the request is sent again once the link carries
// frames again, and the player never does a key the user was told timed
// out. (Closed normally, the kernel would resend it some seconds later, and
// the player would do it.)
TEST_F(SlowLink, AKeyThatTimedOutIsNeverSentAfterwards) {
    player_behind(300ms);
    Capture capture("slow0");
    std::optional<std::string> failure;
    Clock::time_point given_up;
    std::thread key([&] {
        failure = player::send_keypress(kit::DelayedLink::far_ip, kit::player_port, "Power");
        given_up = Clock::now();
    });
    const auto syn = capture.first_syn(2000ms);
    if (syn) {
        // The SYN is through the filter and the SYN-ACK on its way back; the
        // request will reach the filter 600 ms after the SYN.
        std::this_thread::sleep_until(*syn + 450ms);
        link->lose_outgoing(100);
    }
    key.join();
    ASSERT_TRUE(syn.has_value()) << "no SYN left in 2 s";
    EXPECT_EQ(failure.value_or(""), "Timed out");
    EXPECT_EQ(connections_with(kit::DelayedLink::far_ip, kit::player_port),
              std::vector<std::string>{})
        << "this end still holds the connection, and may resend the request";

    // The link carries frames again. The player's half-open connection ends
    // when its next SYN-ACK, 7 s after its first, meets this end's reset.
    link->lose_outgoing(0);
    std::vector<std::string> half_open;
    const auto until = Clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        link->far().run(
            [&] { half_open = connections_with(kit::DelayedLink::far_ip, kit::player_port); });
    } while (!half_open.empty() && Clock::now() < until);
    EXPECT_EQ(half_open, std::vector<std::string>{}) << "the player's connection never ended";
    EXPECT_EQ(player->request_count(), 0u) << "the player did a key given up on";

    std::ostringstream timeline;
    std::size_t sent_before = 0;
    std::size_t sent_after = 0;
    for (const Capture::Segment& segment : capture.segments()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(segment.at - *syn);
        const bool after = segment.at > given_up;
        timeline << "+" << ms.count() << " ms "
                 << (segment.syn     ? "SYN"
                     : segment.reset ? "RST"
                                     : "ACK")
                 << (segment.payload > 0 ? " " + std::to_string(segment.payload) + " bytes" : "")
                 << (after ? " (after Timed out)" : "") << "\n";
        if (segment.payload > 0)
            ++(after ? sent_after : sent_before);
    }
    std::cout << "Given up at +"
              << std::chrono::duration_cast<std::chrono::milliseconds>(given_up - *syn).count()
              << " ms; what left this end for the player's port:\n"
              << timeline.str();
    EXPECT_GE(sent_before, 1u) << "the request was never sent:\n" << timeline.str();
    EXPECT_EQ(sent_after, 0u) << "the request was sent after Timed out:\n" << timeline.str();
}

// A player that drips its answer to a key, each byte well within a wait, is
// given up twice the time-out after the request began, the second the
// connect takes over the link included: counted from the connection, the
// window would be held a second longer than the key's 6 s.
TEST_F(SlowLink, ADrippingAnswerIsGivenUpTwiceTheTimeOutAfterTheStart) {
    player_behind(500ms);
    player->answer_keypress({200, "", 0ms, 1500ms});
    Capture capture("slow0");
    const auto started = Clock::now();
    const auto failure =
        player::send_keypress(kit::DelayedLink::far_ip, kit::player_port, "select");
    const auto ended = Clock::now();
    EXPECT_EQ(failure.value_or(""), "Timed out");

    // Connected as this end sends the handshake's last ACK, as measured on
    // the link, however long the link took on this machine.
    std::optional<Clock::time_point> connected;
    std::ostringstream timeline;
    for (const Capture::Segment& segment : capture.segments()) {
        if (!segment.syn && !segment.reset && !connected)
            connected = segment.at;
        timeline
            << "+"
            << std::chrono::duration_cast<std::chrono::milliseconds>(segment.at - started).count()
            << " ms "
            << (segment.syn     ? "SYN"
                : segment.reset ? "RST"
                                : "ACK")
            << " " << segment.payload << " bytes\n";
    }
    ASSERT_TRUE(connected.has_value()) << "no connection was made:\n" << timeline.str();
    const auto ms = [](Clock::duration time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
    };
    RecordProperty("connect_ms", ms(*connected - started));
    RecordProperty("given_up_ms", ms(ended - started));
    EXPECT_GE(*connected - started, kit::DelayedLink::least(500ms, 2))
        << "the connect was to take a round trip";
    EXPECT_GE(ended - started, 6000ms) << "given up before 6 s after the start:\n"
                                       << timeline.str();
    EXPECT_LT(ended - started, 6000ms + kit::load_allowance)
        << "given up later than 6 s after the start:\n"
        << timeline.str();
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
