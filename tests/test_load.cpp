// Many requests in one process: nothing may pile up, neither descriptors nor
// threads nor memory.

#include "fake_player.hpp"
#include "lookup.hpp"
#include "process.hpp"
#include "window.hpp"

#include <filesystem>
#include <fstream>

class LoadTest : public WindowTest {
  protected:
    // The server closes its end of a connection on a thread of its own, a
    // moment after the answer: a count taken before then holds its descriptor.
    void wait_for_the_player_to_close() {
        ASSERT_TRUE(run_until([this] { return player.open_connections() == 0; }, 5s))
            << player.open_connections() << " connections still open on the player";
    }

    kit::Player player;
};

TEST_F(LoadTest, AThousandKeysThenFiftyLookupsLeaveNothingBehind) {
    enter_address(player.ip());
    ASSERT_EQ(roku.roku_ip, player.ip());
    // Warm up, so that one-time allocations are not counted as growth: among
    // them the 254 probe stacks that glibc keeps after the first scan for the
    // next one, some 5 MiB resident.
    for (int i = 0; i < 20; ++i)
        invoke(roku.ok_button);
    const std::string network = kit::random_loopback_network();
    scan = [&] { return lookup::scan_subnet(network + ".10"); };
    invoke(roku.lookup_button);
    ASSERT_EQ(status(), "No Roku devices found");
    roku.clear_status(); // so that a key's failure would show below
    wait_for_the_player_to_close();
    const std::size_t descriptors = kit::entries_in("/proc/self/fd");
    const std::size_t threads = kit::entries_in("/proc/self/task");
    const long resident = kit::proc_number("self", "status", "VmRSS");

    for (int i = 0; i < 1000; ++i)
        invoke(roku.ok_button);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(player.request_count(), 1u + 20u + 1000u);

    for (int i = 0; i < 50; ++i) {
        invoke(roku.lookup_button);
        ASSERT_EQ(status(), "No Roku devices found") << "lookup " << i;
    }

    wait_for_the_player_to_close();
    EXPECT_EQ(kit::entries_in("/proc/self/fd"), descriptors) << "descriptors left open";
    // The last probes are joined, but may not yet have left the kernel's list.
    EXPECT_TRUE(run_until([&] { return kit::entries_in("/proc/self/task") == threads; }, 2s))
        << kit::entries_in("/proc/self/task") - threads << " threads left running";
    // 1 000 requests and 12 700 probe threads; a leak of even a few hundred
    // bytes each would show.
    const long growth = kit::proc_number("self", "status", "VmRSS") - resident;
    RecordProperty("resident_growth_kib", std::to_string(growth));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // AddressSanitizer holds freed memory back on purpose; LeakSanitizer
    // checks for leaks at exit instead. ThreadSanitizer keeps what it knows of
    // every thread that has ended, and shadow memory for their stacks: tens of
    // MiB after 12 700 probes, whatever their stacks' size.
    static_cast<void>(growth);
#else
    EXPECT_LT(growth, 8 * 1024) << "KiB more resident";
#endif
}
