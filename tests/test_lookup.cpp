// The scan of a /24 for players, run on a /24 of loopback addresses: there
// every host without a fake player refuses at once, and nothing leaves the
// machine.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "lookup.hpp"
#include "probe_watch.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string host(const std::string& network, int number) {
    return network + "." + std::to_string(number);
}

// A listener on every address of a loopback /24, .0 and .255 too, that counts
// the connections each one takes. It holds every probe unanswered until all
// 254 are in at the same time, then answers them all 200; if that has not
// happened before the first held would give up (its 2 s wait), it stops
// waiting and answers each as it comes.
class Subnet {
  public:
    static constexpr int everyone = 254;

    Subnet() {
        network_ = kit::take_address(
            {}, [this](const std::string& network) { return try_listen(network); },
            "a whole loopback /24", kit::random_loopback_network);
        if (::pipe2(wake_.data(), O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category());
        thread_ = std::thread([this] { serve(); });
    }
    Subnet(const Subnet&) = delete;
    Subnet& operator=(const Subnet&) = delete;
    ~Subnet() {
        // Nothing else is ever written to the pipe, so the one byte always fits.
        [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : listeners_)
            ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    [[nodiscard]] const std::string& network() const { return network_; }

    int connections(int host_number) {
        std::lock_guard lock(mutex_);
        return connections_[static_cast<std::size_t>(host_number)];
    }
    std::vector<std::string> requests(int host_number) {
        std::lock_guard lock(mutex_);
        return requests_[static_cast<std::size_t>(host_number)];
    }
    int most_held_at_once() {
        std::lock_guard lock(mutex_);
        return most_held_;
    }

  private:
    struct Connection {
        int fd;
        int host;
        std::string received;
        bool held = false;
        Clock::time_point since;
    };

    bool try_listen(const std::string& network) {
        std::vector<int> bound;
        for (int number = 0; number <= 255; ++number) {
            const int fd = kit::bound_socket(host(network, number), kit::player_port, SOCK_STREAM,
                                             SOCK_NONBLOCK);
            if (fd < 0) {
                for (int other : bound)
                    ::close(other);
                return false;
            }
            bound.push_back(fd);
        }
        listeners_ = std::move(bound);
        return true;
    }

    void serve() {
        std::vector<Connection> open;
        bool waiting = true;
        while (true) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            for (int fd : listeners_)
                watched.push_back({fd, POLLIN, 0});
            for (const Connection& connection : open)
                watched.push_back({connection.fd, connection.held ? short{0} : short{POLLIN}, 0});
            ::poll(watched.data(), watched.size(), 20);
            if (watched[0].revents != 0)
                break;

            for (std::size_t i = 0; i < open.size(); ++i) {
                if (watched[1 + listeners_.size() + i].revents != 0)
                    read_request(open[i]);
            }
            std::erase_if(open, [](const Connection& connection) { return connection.fd < 0; });
            for (std::size_t number = 0; number < listeners_.size(); ++number) {
                if (watched[1 + number].revents == 0)
                    continue;
                const int fd =
                    ::accept4(listeners_[number], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    continue;
                std::lock_guard lock(mutex_);
                ++connections_[number];
                open.push_back({fd, static_cast<int>(number), {}, false, {}});
            }

            int held = 0;
            bool waited_too_long = false;
            for (const Connection& connection : open) {
                if (connection.held) {
                    ++held;
                    waited_too_long |= Clock::now() - connection.since > 1800ms;
                }
            }
            {
                std::lock_guard lock(mutex_);
                most_held_ = std::max(most_held_, held);
            }
            if (held == everyone || waited_too_long)
                waiting = false;
            if (waiting)
                continue;
            for (Connection& connection : open) {
                if (connection.held)
                    answer(connection);
            }
            std::erase_if(open, [](const Connection& connection) { return connection.fd < 0; });
        }
        for (const Connection& connection : open)
            ::close(connection.fd);
    }

    void read_request(Connection& connection) {
        std::array<char, 1024> buffer{};
        const ssize_t length = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (length <= 0) {
            ::close(connection.fd);
            connection.fd = -1;
            return;
        }
        connection.received.append(buffer.data(), static_cast<std::size_t>(length));
        if (connection.received.find("\r\n\r\n") == std::string::npos)
            return;
        connection.held = true;
        connection.since = Clock::now();
        std::lock_guard lock(mutex_);
        requests_[static_cast<std::size_t>(connection.host)].push_back(
            connection.received.substr(0, connection.received.find("\r\n")));
    }

    static void answer(Connection& connection) {
        static constexpr char ok[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        static_cast<void>(::send(connection.fd, ok, sizeof ok - 1, MSG_NOSIGNAL));
        ::close(connection.fd);
        connection.fd = -1;
    }

    std::string network_;
    std::vector<int> listeners_;
    std::array<int, 2> wake_{-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::array<int, 256> connections_{};
    std::array<std::vector<std::string>, 256> requests_{};
    int most_held_ = 0;
};

} // namespace

TEST(Lookup, ProbesEveryHostOfTheSubnetOnceAndAllAtOnce) {
    Subnet subnet;
    const std::string local = host(subnet.network(), 10);

    const std::vector<std::string> found = lookup::scan_subnet(local);

    // Probes one after another, or a few at a time, would have one or a few
    // waiting together. All 254 are, unless the machine is too busy to start
    // so many threads inside a probe's wait; more than half then still are.
    EXPECT_GT(subnet.most_held_at_once(), Subnet::everyone / 2)
        << "the probes should be out at the same time, not one after another";
    std::vector<std::string> every_host;
    for (int number = 1; number <= 254; ++number)
        every_host.push_back(host(subnet.network(), number));
    std::vector<std::string> sorted = found;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(a.rfind('.') + 1)) < std::stoi(b.substr(b.rfind('.') + 1));
    });
    EXPECT_EQ(sorted, every_host) << "each answering host is listed once, this one's own too";

    EXPECT_EQ(subnet.connections(0), 0) << "the network's own address is no host";
    EXPECT_EQ(subnet.connections(255), 0) << "the broadcast address is no host";
    for (int number = 1; number <= 254; ++number) {
        SCOPED_TRACE(host(subnet.network(), number));
        EXPECT_EQ(subnet.connections(number), 1);
        EXPECT_EQ(subnet.requests(number),
                  std::vector<std::string>{"GET /query/active-app HTTP/1.1"});
    }
}

struct OrderCase {
    int late;
    int early;
};

void PrintTo(const OrderCase& order, std::ostream* out) {
    *out << "." << order.late << " late, ." << order.early << " early";
}

class AnswerOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(AnswerOrder, PlayersAreListedInTheOrderTheyAnswered) {
    // The late player answers once the early one's probe has ended, so the
    // order is the answers' own whatever the machine's load does to the
    // probes' threads; well inside the probe's time-out, which the late
    // player's probe is still waiting out. Made before the players, whose
    // server may still be holding when the scan has ended.
    ProbeWatch probes;
    std::atomic<bool> early_ended_first = false;
    const std::string network = kit::random_loopback_network();
    kit::Player late(host(network, GetParam().late));
    kit::Player early(host(network, GetParam().early));
    kit::Answer held{200, "<active-app/>"};
    held.hold = [&] { early_ended_first = probes.wait_for_end(GetParam().early, 1500ms); };
    late.answer_probe(held);

    EXPECT_EQ(lookup::scan_subnet(host(network, 10), probes.starter()),
              (std::vector<std::string>{early.ip(), late.ip()}));
    EXPECT_TRUE(early_ended_first) << "the early player's probe should have ended in 1.5 s";
}

// Both ways round, so that the order cannot be the addresses' own.
INSTANTIATE_TEST_SUITE_P(Lookup, AnswerOrder, testing::Values(OrderCase{20, 30}, OrderCase{30, 20}),
                         [](const testing::TestParamInfo<OrderCase>& tested) {
                             return "Late" + std::to_string(tested.param.late);
                         });

TEST(Lookup, ListsOnlyAHostThatAnswers200InTime) {
    const std::string network = kit::random_loopback_network();
    kit::Player player(host(network, 20));
    kit::Player not_found(host(network, 21));
    not_found.answer_probe({404, "not here"});
    kit::Player no_content(host(network, 22));
    no_content.answer_probe({204, ""});
    kit::Player moved(host(network, 23));
    moved.answer_probe({301, ""});
    kit::Player broken(host(network, 24));
    broken.answer_probe({500, "oops"});
    // 200 after the probe's two seconds of waiting.
    kit::Player slow(host(network, 25));
    slow.answer_probe({200, "<active-app/>", 2500ms});
    // 200 whose body never ends: the probe is cut off at twice its wait.
    kit::Player endless(host(network, 26));
    endless.answer_probe({200, "", 0ms, 100ms});
    kit::Hostile silent(kit::Misbehaviour::never_answers, {}, host(network, 27));
    // A header past what the program reads fails that one probe, not the
    // scan, and not as this computer's shortage.
    kit::Hostile huge_header(kit::Misbehaviour::header_300_kb, {}, host(network, 28));

    EXPECT_EQ(lookup::scan_subnet(host(network, 10)), std::vector<std::string>{player.ip()});
    EXPECT_EQ(huge_header.connections(), 1);
    for (kit::Player* asked : {&player, &not_found, &no_content, &moved, &broken, &slow, &endless})
        EXPECT_EQ(asked->request_count(), 1u) << asked->ip() << " should be probed once";
}

struct LimitCase {
    const char* name;
    std::size_t room;    // descriptors free for the scan
    const char* failure; // nullptr: the scan finds the player
    // From the start of this host's probe on, the test takes every
    // descriptor still free (0: never), so that the probes after it find
    // none however their threads are scheduled.
    int run_out_at = 0;
};

void PrintTo(const LimitCase& limit, std::ostream* out) { *out << limit.name; }

class UnderADescriptorLimit : public testing::TestWithParam<LimitCase> {};

// A probe that could not get a socket asked nobody: the scan cannot say that
// no player is there, so it fails, whichever probe ran short; with room for
// every probe (three descriptors each, and here one more for the listener's
// end), every host is found. Half-way, the descriptors run out by the test's
// hand: with room for half left to the probes themselves, where starting
// threads is slow (under emulation, on a busy machine) the first ones could
// end and give theirs back before the last began, and the scan would find
// everyone.
TEST_P(UnderADescriptorLimit, AScanThatCouldNotProbeEveryHostFails) {
    if (kit::DescriptorLimit::sanitized)
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    Subnet subnet;
    std::vector<std::string> found;
    std::string failure;
    {
        const kit::DescriptorLimit limit(GetParam().room);
        // The scan starts its probes on this thread, host .1 first.
        std::vector<int> taken;
        int starts = 0;
        const lookup::StartThread start = [&](std::function<void()> probe) {
            if (++starts == GetParam().run_out_at) {
                for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
                     fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
                    taken.push_back(fd);
            }
            return lookup::start_probe(std::move(probe));
        };
        try {
            found = lookup::scan_subnet(host(subnet.network(), 10), start);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        for (const int fd : taken)
            ::close(fd);
        if (GetParam().run_out_at != 0) {
            EXPECT_FALSE(taken.empty()) << "half-way, some descriptors were still free";
        }
    }
    if (GetParam().failure != nullptr) {
        EXPECT_EQ(failure, GetParam().failure);
        EXPECT_EQ(found, std::vector<std::string>{});
    } else {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(found.size(), 254u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, UnderADescriptorLimit,
    testing::Values(LimitCase{"RoomForNone", 0, "Too many open files"},
                    LimitCase{"RoomForAFew", 12, "Too many open files"},
                    LimitCase{"RoomForHalf", 4 * 127, "Too many open files", 128},
                    LimitCase{"RoomForAll", 4 * 254 + 32, nullptr}),
    [](const testing::TestParamInfo<LimitCase>& tested) { return std::string(tested.param.name); });

TEST(Lookup, FindsNothingWhereNoHostListens) {
    EXPECT_EQ(lookup::scan_subnet(host(kit::random_loopback_network(), 10)),
              std::vector<std::string>{});
}

TEST(Lookup, RefusesALocalAddressThatIsNotIPv4BeforeAnyProbe) {
    const lookup::StartThread no_thread = [](std::function<void()>) -> lookup::Thread {
        ADD_FAILURE() << "no probe may start";
        return {};
    };
    for (const char* local : {"", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.0.0.1 ", "::1",
                              "localhost", "127.0.0.1/24"}) {
        SCOPED_TRACE(local);
        EXPECT_THROW(lookup::scan_subnet(local, no_thread), std::invalid_argument);
    }
}

namespace {

// What the test shares with the probe threads it starts for the scan: held
// by them too, so that it outlives the test if a probe does.
struct Probes {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int finished = 0;
};

} // namespace

class FailedThreadStart : public testing::TestWithParam<int> {
  protected:
    static constexpr int players_at_start = 4;
};

// The first start that fails is the one for host .N. The probes started before
// it wait until the scan has thrown, and hosts .1 to .4 among them are players
// that answer 200: those probes write to the scan's results after the scan has
// gone.
TEST_P(FailedThreadStart, ThrowsAtOnceAndTheStartedProbesEndSafely) {
    const int failing = GetParam();
    const int started = failing - 1;
    const std::string network = kit::random_loopback_network();
    // Only players that will be asked: one stopped before its server has
    // started waiting for clients may never stop.
    std::vector<std::unique_ptr<kit::Player>> players;
    for (int number = 1; number <= std::min(started, players_at_start); ++number)
        players.push_back(std::make_unique<kit::Player>(host(network, number)));

    auto probes = std::make_shared<Probes>();
    int starts = 0;
    const lookup::StartThread start = [&](std::function<void()> probe) {
        if (++starts == failing)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        return lookup::start_probe([probes, probe = std::move(probe)]() mutable {
            {
                // Bounded, so that a scan that waits for its probes fails the
                // test instead of hanging it.
                std::unique_lock lock(probes->mutex);
                probes->changed.wait_for(lock, 5s, [&] { return probes->released; });
            }
            {
                // The probe and its share of the results end before the count
                // says so.
                std::function<void()> run;
                run.swap(probe);
                run();
            }
            std::lock_guard lock(probes->mutex);
            ++probes->finished;
            probes->changed.notify_all();
        });
    };

    int finished_when_thrown = -1;
    try {
        lookup::scan_subnet(host(network, 10), start);
        ADD_FAILURE() << "the failed start should reach the caller";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    }
    {
        std::lock_guard lock(probes->mutex);
        finished_when_thrown = probes->finished;
        probes->released = true;
    }
    probes->changed.notify_all();
    EXPECT_EQ(starts, failing) << "no start is tried after the one that failed";
    EXPECT_EQ(finished_when_thrown, 0) << "the scan should not wait for the probes it started";

    std::unique_lock lock(probes->mutex);
    EXPECT_TRUE(probes->changed.wait_for(lock, 20s, [&] { return probes->finished == started; }))
        << probes->finished << " of " << started << " probes ended";
    lock.unlock();
    for (const auto& player : players)
        EXPECT_EQ(player->request_count(), 1u) << player->ip();
}

// The first start, the one after the players', and the last.
INSTANTIATE_TEST_SUITE_P(Lookup, FailedThreadStart, testing::Values(1, 5, 254),
                         [](const testing::TestParamInfo<int>& tested) {
                             return "ForHost" + std::to_string(tested.param);
                         });
