// Lookup Devices on the Settings tab: the status line before, during and after
// the scan.

#include "fake_player.hpp"
#include "lookup.hpp"
#include "process.hpp"
#include "screen.hpp"
#include "window.hpp"
#include "xvfb.hpp"

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <stdexcept>

// Reading the screen needs a display of the test's own.
class LookupOnScreen : public WindowTest {
  protected:
    // The base class needs the display's name before any part of this object exists; display() can
    // be called this early because it is static.
    LookupOnScreen() : WindowTest(display().name()) {}

    // How many pixels of the widget's area on the screen are the status
    // line's cyan: what a user would see.
    int cyan_pixels_on_screen(const std::string& widget) {
        // One picture serves the whole count. Tk's rootx and rooty are positions on the screen, so
        // they index the picture directly, with no offset to add.
        const kit::Screenshot shot = kit::Screenshot::of(display().name());
        const int left = integer({"winfo", "rootx", widget});
        const int top = integer({"winfo", "rooty", widget});
        int cyan = 0;
        // The picture's own height and width end the loops where a widget reaches past the edge of
        // the screen.
        for (int y = top; y < top + integer({"winfo", "height", widget}) && y < shot.height; ++y)
            for (int x = left; x < left + integer({"winfo", "width", widget}) && x < shot.width;
                 ++x)
                cyan += shot.at(x, y) == 0x80DFFF ? 1 : 0;
        return cyan;
    }

    // One for the test process, made by the first test that needs it.
    static const kit::Xvfb& display() {
        // A function-local static is built on the first call, so a run that picks none of these
        // tests starts no server.
        static const kit::Xvfb server(96, kit::Xvfb::Lifetime::process);
        return server;
    }
};

TEST_F(LookupOnScreen, ShowsScanningSubnetWhileTheScanHoldsTheWindow) {
    // On another display the window would be missing from the picture, and the count of zero below
    // would pass without proving anything.
    ASSERT_EQ(tk.call({"winfo", "screen", "."}).str(), display().name() + ".0");
    // The label can be seen only while its tab is the selected one, and the window needs time to
    // draw it before the picture is taken.
    tk.call({roku.notebook, "select", roku.settings_frame});
    run_for(300ms);
    ASSERT_EQ(cyan_pixels_on_screen(roku.status_label), 0) << "the line starts empty";

    // No count can be -1, so if the scan is never called the check for 20 pixels fails.
    int cyan_during_scan = -1;
    std::string text_during_scan;
    // Stands in for the scan and looks at the window from inside it. What it sees is kept in
    // locals and checked after the button's command has returned.
    scan = [&] {
        text_during_scan = status();
        cyan_during_scan = cyan_pixels_on_screen(roku.status_label);
        return std::vector<std::string>{};
    };
    invoke(roku.lookup_button);

    EXPECT_EQ(text_during_scan, "Scanning subnet...");
    // A dozen letters of 10-point text; their stems are solid cyan.
    EXPECT_GE(cyan_during_scan, 20) << "the message should be drawn before the scan starts";
}

namespace {

struct Outcome {
    const char* name;
    std::function<std::vector<std::string>()> scan;
    const char* message;
    // True where the message goes away by itself after five seconds.
    bool cleared;
};

std::vector<std::string> two_players() { return {"192.168.1.20", "192.168.1.31"}; }

const Outcome outcomes[] = {
    {"Found", two_players, "Found: 192.168.1.20, 192.168.1.31", false},
    {"FoundOne", [] { return std::vector<std::string>{"10.0.0.7"}; }, "Found: 10.0.0.7", false},
    {"NoneFound", [] { return std::vector<std::string>{}; }, "No Roku devices found", false},
    {"Failed",
     []() -> std::vector<std::string> {
         // The exception's text is what follows "Lookup failed: " in the expected message.
         throw std::runtime_error("Resource temporarily unavailable");
     },
     "Lookup failed: Resource temporarily unavailable", true},
    // The system's words for a failed allocation, not the C++ type's name.
    {"OutOfMemory", []() -> std::vector<std::string> { throw std::bad_alloc(); },
     "Lookup failed: Cannot allocate memory", true},
};

// GoogleTest finds this overload through the argument's type and shows the message, not the raw
// bytes, when a case fails.
void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.message; }

} // namespace

// WindowTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LookupOutcome : public WindowTest, public testing::WithParamInterface<Outcome> {};

TEST_P(LookupOutcome, ShowsTheOutcomeAndClearsOnlyAFailureAfterFiveSeconds) {
    wait_out_the_first_clear();
    scan = GetParam().scan;
    invoke(roku.lookup_button);
    EXPECT_EQ(status(), GetParam().message);

    if (GetParam().cleared) {
        EXPECT_TRUE(shown_until_cleared(GetParam().message, 5s))
            << "a failure should be cleared five seconds after it is shown";
    } else {
        EXPECT_EQ(delays, std::vector<int>{4000}) << "only the window's own first clear";
        advance(1h);
        EXPECT_EQ(status(), GetParam().message) << "a scan's findings stay until replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Lookup, LookupOutcome, testing::ValuesIn(outcomes),
                         [](const testing::TestParamInfo<Outcome>& tested) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique, so the rows have names apart from their
                             // messages.
                             return std::string(tested.param.name);
                         });

TEST_F(WindowTest, LookupLeavesTheStoredAddressAlone) {
    kit::Player player;
    enter_address(player.ip());
    ASSERT_EQ(roku.roku_ip, player.ip());
    const std::string state = entry_state();

    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        scan = outcome.scan;
        invoke(roku.lookup_button);
        EXPECT_EQ(status(), outcome.message);
        EXPECT_EQ(entry_text(), player.ip());
        EXPECT_EQ(entry_state(), state);
        EXPECT_EQ(roku.roku_ip, player.ip());
    }
    EXPECT_EQ(player.request_count(), 1u) << "only the address check reached the player";
}

TEST_F(WindowTest, LookupThroughTheRealScanListsTheAnsweringPlayer) {
    const std::string network = kit::random_loopback_network();
    kit::Player player(network + ".77");
    kit::Player other(network + ".78");
    other.answer_probe({404, ""});
    scan = [&] { return lookup::scan_subnet(network + ".10"); };

    invoke(roku.lookup_button);

    EXPECT_EQ(status(), "Found: " + player.ip());
    EXPECT_EQ(player.requests().at(0).path, "/query/active-app");
    // Shows that the other host was left out because of its 404, not because it was never asked.
    EXPECT_EQ(other.request_count(), 1u);
}

// A scan that ran short of descriptors says so, and the remote goes on
// working once it is over.
TEST_F(WindowTest, ALookupThatRanOutOfDescriptorsFailsAndKeysStillGo) {
    if (kit::DescriptorLimit::sanitized)
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    const std::string network = kit::random_loopback_network();
    kit::Player player(network + ".77");
    // Comes before the limit is set, since checking the address takes a descriptor too.
    enter_address(player.ip());
    ASSERT_EQ(roku.roku_ip, player.ip());
    scan = [&] {
        // Lives only as long as the scan: it is destroyed when the exception leaves this lambda,
        // so the key press below has descriptors again.
        const kit::DescriptorLimit none_free(0);
        return lookup::scan_subnet(network + ".10");
    };

    invoke(roku.lookup_button);
    EXPECT_EQ(status(), "Lookup failed: Too many open files");

    // Emptied by hand, so that the check after the key press cannot be reading the lookup's
    // failure.
    tk.call({roku.status_label, "configure", "-text", ""});
    invoke(roku.ok_button);
    EXPECT_EQ(status(), "");
    // (A probe may have reached it too, with a descriptor freed mid-scan.)
    const auto requests = player.requests();
    // Stops the test here if nothing arrived, because back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/keypress/select");
}
