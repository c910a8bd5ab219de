#include "http.hpp"
#include "isolation.hpp"
#include "lookup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

// Skips every test of the program: one whose code computed a wrong address
// would send it from this machine's own network.
class WithoutANetworkOfItsOwn : public testing::Environment {
  public:
    explicit WithoutANetworkOfItsOwn(std::string why) : why_(std::move(why)) {}
    void SetUp() override { GTEST_SKIP() << why_ << ", and these tests send only from one"; }

  private:
    std::string why_;
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Before any thread starts, so that every thread and program a test starts
    // is in here too: whatever address the code under test computes, what it
    // sends can reach loopback and the test's own links, and nothing beyond.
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
