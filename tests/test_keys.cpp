// The Remote tab: its buttons and the key commands they send.

#include "fake_player.hpp"
#include "keys.hpp"
#include "load.hpp"
#include "window.hpp"

#include <set>

namespace {

std::string header(const kit::Recorded& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? "(none)" : found->second;
}

} // namespace

class KeyTest : public WindowTest {
  protected:
    // A player whose address has passed the check.
    void accept_player() {
        enter_address(player.ip());
        ASSERT_EQ(roku.roku_ip, player.ip());
        ASSERT_EQ(player.request_count(), 1u);
    }

    std::vector<kit::Recorded> keypresses() {
        auto requests = player.requests();
        requests.erase(requests.begin()); // the address check
        return requests;
    }

    kit::Player player;
};

TEST_F(KeyTest, EachButtonSendsItsKeyAsAnEmptyJsonPost) {
    accept_player();
    for (const auto& key : key_table)
        invoke(roku.*key.button);

    const auto sent = keypresses();
    ASSERT_EQ(sent.size(), std::size(key_table));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(key_table[i].key);
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].path, std::string("/keypress/") + key_table[i].key);
        EXPECT_EQ(sent[i].body, "{}");
        EXPECT_EQ(header(sent[i], "Content-Type"), "application/json");
        EXPECT_EQ(header(sent[i], "Content-Length"), "2");
        EXPECT_EQ(header(sent[i], "Host"), player.ip() + ":8060");
    }
    EXPECT_EQ(status(), "") << "a key that worked shows nothing";
}

TEST_F(KeyTest, TwoQuickPressesAreTwoRequestsOnTwoConnections) {
    accept_player();
    invoke(roku.vol_up_button);
    invoke(roku.vol_up_button);
    const auto sent = keypresses();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/keypress/VolumeUp");
    EXPECT_EQ(sent[1].path, "/keypress/VolumeUp");
    const auto all = player.requests();
    std::set<int> ports;
    for (const auto& request : all)
        ports.insert(request.remote_port);
    EXPECT_EQ(ports.size(), all.size()) << "every request has a connection of its own";
}

TEST_F(KeyTest, WithoutAnAddressEveryKeyAsksForOneAndSendsNothing) {
    for (const auto& key : key_table) {
        tk.call({roku.status_label, "configure", "-text", ""});
        invoke(roku.*key.button);
        EXPECT_EQ(status(), "Use Edit button to store Roku IP") << key.key;
    }
    EXPECT_EQ(player.request_count(), 0u);

    wait_out_the_first_clear();
    invoke(roku.home_button);
    EXPECT_TRUE(shown_until_cleared("Use Edit button to store Roku IP", 3s));
}

// What each answer makes of a key is tested on its own (test_answers.cpp);
// here, what the window does with a failure.
TEST_F(KeyTest, AFailureIsShownForThreeSecondsTheAddressKeptAndTheNextPressTriesAgain) {
    accept_player();
    wait_out_the_first_clear();
    player.answer_keypress(kit::limited_mode());

    invoke(roku.ok_button);
    const std::string limited =
        "Limited mode. On the player: Settings \u203A System \u203A Advanced system "
        "settings \u203A Control by mobile apps \u203A Network access: Enabled";
    EXPECT_EQ(status(), limited);
    EXPECT_EQ(roku.roku_ip, player.ip()) << "a failed key keeps the address";
    EXPECT_TRUE(shown_until_cleared(limited, 3s));

    player.answer_keypress({200, ""});
    invoke(roku.ok_button);
    EXPECT_EQ(keypresses().size(), 2u);
    EXPECT_EQ(status(), "");

    // A failure that is not an answer at all is shown the same way.
    roku.roku_ip = kit::random_loopback_ip(); // nobody listens there
    invoke(roku.left_button);
    EXPECT_EQ(status(), "Connection refused");
}

// A key's wait for the answer is its 3 s to the millisecond, not "3 s and
// whenever libcurl next looks": an answer just past it is a time-out shown at
// once, and one just inside it is taken.
TEST_F(KeyTest, AKeyAnsweredPastThreeSecondsTimesOutAtThreeAndOneInsideIsTaken) {
    accept_player();
    wait_out_the_first_clear();
    struct Case {
        std::chrono::milliseconds answer_after;
        const char* shows;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds less_than;
    };
    for (const Case& tested : {Case{3400ms, "Timed out", 3000ms, 3000ms + kit::load_allowance},
                               Case{2700ms, "", 2700ms, 2700ms + kit::load_allowance}}) {
        SCOPED_TRACE(std::to_string(tested.answer_after.count()) + " ms");
        player.answer_keypress({200, "", tested.answer_after});
        const auto clicked = Clock::now();
        invoke(roku.ok_button);
        const auto took = Clock::now() - clicked;
        EXPECT_EQ(status(), tested.shows);
        EXPECT_GE(took, tested.at_least);
        EXPECT_LT(took, tested.less_than);
        roku.clear_status();
    }
}
