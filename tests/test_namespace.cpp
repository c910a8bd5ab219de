// The program's own scan, around the address it finds for itself, run where
// it cannot reach this machine's network: each test moves its process into a
// new network namespace that holds only what the test puts there. Taking root,
// they are skipped without it.

#include "failure.hpp"
#include "fake_player.hpp"
#include "http.hpp"
#include "isolation.hpp"
#include "lookup.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

using namespace std::chrono_literals;

namespace {

class Namespace : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto why_not = kit::OwnNetwork::unavailable())
            GTEST_SKIP() << *why_not << ", and the real scan may only run in one";
        network.emplace();
        isolated = kit::network_namespace() != network->outside();
    }

    // Runs `ip` with the arguments in this namespace; fails the test if it
    // fails.
    static void ip(const std::string& arguments) {
        std::string output;
        if (!kit::ip(arguments, &output))
            ADD_FAILURE() << "ip " << arguments << ": " << output;
    }

    void add_dead_end_device() { expected_links = network->add_dead_end_device(); }

    std::optional<kit::OwnNetwork> network;
    bool isolated = false;
    std::string expected_links = "lo\n";
};

} // namespace

TEST_F(Namespace, ScansTheSubnetOfTheDefaultRouteAndListsItsPlayers) {
    add_dead_end_device();
    ip("route add default via 10.77.0.1 dev tolvane0");
    // Local addresses: their traffic goes through loopback.
    ip("addr add 10.77.0.20/32 dev lo");
    ip("addr add 10.77.0.30/32 dev lo");
    kit::Player first("10.77.0.20");
    kit::Player second("10.77.0.30");
    ASSERT_EQ(kit::links(), expected_links) << "every device here ends here";
    ASSERT_TRUE(isolated);

    EXPECT_EQ(lookup::get_local_ip(), "10.77.0.10");
    std::vector<std::string> found = lookup::scan_subnet();

    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"10.77.0.20", "10.77.0.30"}));
    EXPECT_EQ(first.request_count(), 1u);
    EXPECT_EQ(second.request_count(), 1u);
}

// On a quiet network all 254 probes wait at once, for the whole 2 s. The
// scan must then fit in the address space that a limit such as `ulimit -v`
// leaves the program: 192 MiB, of which the idle program maps some 47 MiB.
// The limit here is what this process maps now and that room again, whatever
// the test process itself holds.
TEST_F(Namespace, AScanOfAQuietNetworkFitsInASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space of their own";
#endif
    add_dead_end_device();
    ip("route add default via 10.77.0.1 dev tolvane0");
    ip("addr add 10.77.0.20/32 dev lo");
    kit::Player player("10.77.0.20");
    ASSERT_TRUE(isolated);
    // A thread first, so that what a process makes once for its threads is
    // mapped before the limit is counted from here.
    kit::run_on_a_thread_until_gone([] {});
    constexpr rlim_t room = rlim_t{192 - 47} * 1024 * 1024;
    const rlim_t mapped = static_cast<rlim_t>(kit::proc_number("self", "status", "VmSize")) * 1024;
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    rlimit limited = saved;
    limited.rlim_cur = mapped + room;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    std::vector<std::string> found;
    try {
        found = lookup::scan_subnet();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the scan failed: " << e.what();
    }
    const long peak = kit::proc_number("self", "status", "VmPeak");
    ::setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(found, std::vector<std::string>{"10.77.0.20"});
    RecordProperty("mapped_during_scan_kib",
                   std::to_string(peak - static_cast<long>(mapped / 1024)));
}

// Under an address-space limit whose room the heap has used up, but for a
// little, each Lookup fails in the words the status line shows: the system's
// for a failed allocation, never a C++ type's name. Each scan runs in a child
// of its own, where the limit cannot hurt the test; the first has all the
// room it needs.
TEST_F(Namespace, AScanShortOfMemorySaysSoInTheSystemsWords) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space of their own";
#endif
    if (std::getenv("TOLVANE_EMULATED") != nullptr)
        GTEST_SKIP() << "under qemu-user the limit counts the emulator's own reservation "
                        "of the guest's address space";
    // The whole /24 local: every probe is refused at once.
    ip("addr add 10.77.0.20/24 dev lo");
    ip("route add default via 10.77.0.1 dev lo");
    ASSERT_TRUE(isolated);
    ASSERT_EQ(lookup::get_local_ip(), "10.77.0.20");
    constexpr std::size_t block = 4096;
    std::vector<std::string> said;
    for (const int left : {-1, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256}) {
        int pipe_ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(pipe_ends), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            const rlim_t mapped =
                static_cast<rlim_t>(kit::proc_number("self", "status", "VmSize")) * 1024;
            const rlimit limited{mapped + (rlim_t{64} << 20U), RLIM_INFINITY};
            std::string line = "found nothing";
            if (::setrlimit(RLIMIT_AS, &limited) != 0)
                ::_exit(2);
            if (left >= 0) {
                // Every block the heap gives, chained through themselves;
                // then `left` of them back.
                void* chain = nullptr;
                while (void* taken = std::malloc(block)) {
                    *static_cast<void**>(taken) = chain;
                    chain = taken;
                }
                for (int i = 0; i < left && chain != nullptr; ++i) {
                    void* next = *static_cast<void**>(chain);
                    std::free(chain);
                    chain = next;
                }
            }
            try {
                if (!lookup::scan_subnet().empty())
                    line = "found a player";
            } catch (const std::exception& e) {
                line = "Lookup failed: " + net::description(e);
            }
            const ssize_t written = ::write(pipe_ends[1], line.data(), line.size());
            ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
        }
        ::close(pipe_ends[1]);
        std::string line;
        char buffer[256];
        for (ssize_t got = 0; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            line.append(buffer, static_cast<std::size_t>(got));
        ::close(pipe_ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        said.push_back(
            std::to_string(left) + " blocks left: " +
            (WIFEXITED(status) ? line : "ended by signal " + std::to_string(WTERMSIG(status))));
    }
    const std::string all = testing::PrintToString(said);
    EXPECT_EQ(said.front(), "-1 blocks left: found nothing") << "the scan itself failed";
    for (const std::string& line : said) {
        EXPECT_EQ(line.find("std::"), std::string::npos) << line;
        EXPECT_EQ(line.find("signal"), std::string::npos) << line;
    }
    RecordProperty("outcomes", all);
    // Where a thread's stack is a large part of the room (a 32-bit address
    // space), the probes' threads may run out before any allocation does:
    // then no scan here shows the words, and this says so rather than pass.
    if (all.find("Cannot allocate memory") == std::string::npos && sizeof(void*) < 8)
        GTEST_SKIP() << "no scan ran short of memory before its threads did: " << all;
    EXPECT_NE(all.find("Lookup failed: Cannot allocate memory"), std::string::npos)
        << "no scan ran short of memory: " << all;
}

// A probe's thread runs on the small stack it was given, not on the 8 MiB
// that threads have by default: 254 of those would map 2 GiB for one scan.
TEST(Lookup, AProbeThreadRunsOnASmallStack) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer gives threads stacks of a size of its own";
#endif
    std::size_t size = 0;
    lookup::Thread thread = lookup::start_probe([&size] {
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &size);
            ::pthread_attr_destroy(&attributes);
        }
    });
    thread.join();
    // 64 KiB, or the least the platform allows where that is more (64-bit ARM,
    // 128 KiB), below which the thread would not start at all: no less, no
    // more.
    const auto least = static_cast<std::size_t>(std::max(::sysconf(_SC_THREAD_STACK_MIN), 0L));
    EXPECT_EQ(size, std::max(std::size_t{64} * 1024, least));
}

// A home network may use any range, even one set aside for documentation:
// the address used to find the default route's interface must not be inside
// it, or that network's own route wins.
TEST_F(Namespace, TheDefaultRouteWinsOverEveryOtherNetwork) {
    add_dead_end_device();
    ip("route add default via 10.77.0.1 dev tolvane0");
    ip("link add tolvane2 type veth peer name tolvane3");
    ip("link set tolvane2 up");
    ip("link set tolvane3 up");
    for (const char* other : {"192.0.2.2/24", "198.51.100.2/24", "203.0.113.2/24", "192.168.1.2/24",
                              "172.16.0.2/12", "10.0.0.2/16"})
        ip(std::string("addr add ") + other + " dev tolvane2");
    ASSERT_TRUE(isolated);
    EXPECT_EQ(lookup::get_local_ip(), "10.77.0.10");
}

// A default route on a device with no IPv4 address gives the scan's socket
// the address 0.0.0.0: that is no network to scan, and no reason to say that
// no player was found.
TEST_F(Namespace, ADefaultRouteOnADeviceWithoutAnAddressIsNoNetwork) {
    ip("link add tolvane4 type veth peer name tolvane5");
    ip("link set tolvane4 up");
    ip("link set tolvane5 up");
    ip("route add default dev tolvane4");
    ASSERT_TRUE(isolated);

    try {
        const std::string found = lookup::get_local_ip();
        ADD_FAILURE() << "found the address " << found;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::network_unreachable) << error.what();
    }
    EXPECT_THROW(lookup::scan_subnet(), std::system_error);
}

class WithoutDefaultRoute : public Namespace, public testing::WithParamInterface<bool> {
  protected:
    // A player that has answered once: one stopped before its server has
    // started waiting for clients may never stop.
    void add_player(const std::string& ip) {
        players.push_back(std::make_unique<kit::Player>(ip));
        http::Request request;
        request.host = ip;
        request.port = 8060;
        request.path = "/";
        request.timeout = 2s;
        EXPECT_EQ(http::perform(request).status, 200) << ip;
    }

    std::vector<std::unique_ptr<kit::Player>> players;
};

TEST_P(WithoutDefaultRoute, FindsNoAddressAndProbesNothing) {
    add_player("127.0.0.20");
    if (GetParam()) {
        add_dead_end_device();
        ip("addr add 10.77.0.20/32 dev lo");
        add_player("10.77.0.20");
    }
    ASSERT_EQ(kit::links(), expected_links);
    ASSERT_TRUE(isolated);

    try {
        lookup::get_local_ip();
        ADD_FAILURE() << "there is no route to find an address by";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::network_unreachable) << error.what();
    }
    EXPECT_THROW(lookup::scan_subnet(), std::system_error);
    // Not the loopback's /24 in place of the missing one, nor the device's.
    for (const auto& player : players)
        EXPECT_EQ(player->request_count(), 1u) << player->ip() << " was asked by the scan";
}

INSTANTIATE_TEST_SUITE_P(Namespace, WithoutDefaultRoute, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& tested) {
                             return tested.param ? "WithADevice" : "LoopbackOnly";
                         });
