#include "http.hpp"
#include "isolation.hpp"
#include "lookup.hpp"
#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace {

// Skips every test of the program: one whose code computed a wrong address
// would send it from this machine's own network.
class WithoutANetworkOfItsOwn : public testing::Environment {
  public:
    explicit WithoutANetworkOfItsOwn(std::string why) : why_(std::move(why)) {}
    void SetUp() override {
        // A skip here reads as a pass in the summary GoogleTest prints;
        // this line is what tells the test runner it was a skip.
        std::cout << "[  SKIPPED ] " << why_ << ", and these tests send only from one\n";
        GTEST_SKIP() << why_ << ", and these tests send only from one";
    }

  private:
    std::string why_;
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // No session bus for the programs the tests start: without an address,
    // libdbus would start one on the test's display, which outlives the
    // program; and the user's own is not the tests' to use.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-tests-no-session-bus", 1);
    // Where the window's icon lies, read while this program's own path is
    // still the one /proc/self/exe names: inside a chroot, the mounts below
    // give the process a root of its own, from which that path is not seen.
    static_cast<void>(resource_path("icon.png"));
    // Before any thread starts, so that every thread and program a test starts
    // is in here too: whatever address the code under test computes, what it
    // sends can reach loopback and the test's own links, and nothing beyond.
    // Without root, as root of a user namespace of its own, where the
    // namespaces, devices and mounts the tests make are made, and die with
    // the program however it ends.
    kit::own_user_namespace();
    kit::own_mounts();
    std::optional<kit::OwnNetwork> network;
    if (const auto why_not = kit::OwnNetwork::unavailable())
        testing::AddGlobalTestEnvironment(new WithoutANetworkOfItsOwn(*why_not));
    else
        network.emplace();
    // Before any test starts a thread, as the program does at start.
    lookup::make_room_for_scans();
    http::Library curl;
    return RUN_ALL_TESTS();
}
