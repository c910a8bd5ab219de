// The window at the resolutions X servers report. Its size and paddings are
// fixed in pixels and its fonts in points, so each case builds the window the
// way the program does on an Xvfb of its own at one resolution, and checks
// that nothing ends up outside the 310 x 235 pixels.

#include "fake_player.hpp"
#include "roku.hpp"
#include "screen.hpp"
#include "tk.hpp"
#include "window.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// An 800x600 Xvfb reporting `dpi`, one per resolution, for the rest of the
// test process.
std::string display_at(int dpi) {
    static std::map<int, std::unique_ptr<kit::Xvfb>> started;
    auto& server = started[dpi];
    if (!server)
        server = std::make_unique<kit::Xvfb>(dpi, kit::Xvfb::Lifetime::process);
    return server->name();
}

struct Box {
    int left;
    int top;
    int right; // one past the last column
    int bottom;
};

// The window as the program builds it, on a display of its own.
class ResolutionTest : public WindowTest, public testing::WithParamInterface<int> {
  protected:
    ResolutionTest() : WindowTest(display_at(GetParam())) {}

    // Shows a tab and lets Tk lay it out and draw it.
    void show(const std::string& tab) {
        tk.call({roku.notebook, "select", tab});
        tk.call({"update"});
        std::this_thread::sleep_for(100ms);
        tk.call({"update"});
    }

    Box box_of(const std::string& widget) {
        const int left = integer({"winfo", "rootx", widget});
        const int top = integer({"winfo", "rooty", widget});
        return {left, top, left + integer({"winfo", "width", widget}),
                top + integer({"winfo", "height", widget})};
    }

    // Each widget has the room it asks for and lies whole inside the window.
    void expect_whole_inside_the_window(const std::vector<const std::string*>& widgets) {
        const Box window = box_of(".");
        for (const std::string* widget : widgets) {
            const Box box = box_of(*widget);
            EXPECT_TRUE(box.left >= window.left && box.top >= window.top &&
                        box.right <= window.right && box.bottom <= window.bottom)
                << *widget << " at " << box.left - window.left << "," << box.top - window.top
                << " to " << box.right - window.left << "," << box.bottom - window.top
                << " leaves the window at " << GetParam() << " dpi";
            EXPECT_GE(box.right - box.left, integer({"winfo", "reqwidth", *widget})) << *widget;
            EXPECT_GE(box.bottom - box.top, integer({"winfo", "reqheight", *widget})) << *widget;
        }
    }

    void expect_window_asks_for_no_more_than_its_size(const char* tab) {
        EXPECT_LE(integer({"winfo", "reqwidth", "."}), 310) << tab << " at " << GetParam();
        EXPECT_LE(integer({"winfo", "reqheight", "."}), 235) << tab << " at " << GetParam();
    }

    std::string display = display_at(GetParam());
};

std::string dpi_name(const testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "dpi";
}

} // namespace

TEST_P(ResolutionTest, EveryKeyAndSettingFitsTheWindow) {
    show(roku.remote_frame);
    expect_window_asks_for_no_more_than_its_size("Remote");
    expect_whole_inside_the_window(
        {&roku.up_button, &roku.left_button, &roku.ok_button, &roku.right_button, &roku.down_button,
         &roku.back_button, &roku.home_button, &roku.play_pause_button, &roku.power_button,
         &roku.vol_up_button, &roku.vol_down_button, &roku.mute_button, &roku.tuner_button});

    // The longest line the window shows: a key refused in Limited mode, with
    // where on the player to turn keys back on.
    kit::Player limited;
    limited.answer_keypress(kit::limited_mode());
    roku.roku_ip = limited.ip();
    tk.call({roku.ok_button, "invoke"});
    ASSERT_EQ(tk.cget(roku.status_label, "-text").rfind("Limited mode.", 0), 0u);

    show(roku.settings_frame);
    expect_window_asks_for_no_more_than_its_size("Settings");
    expect_whole_inside_the_window({&roku.ip_input_label, &roku.edit_ip_button,
                                    &roku.save_ip_button, &roku.ip_input, &roku.lookup_button,
                                    &roku.status_label});
}

INSTANTIATE_TEST_SUITE_P(ReportedDpi, ResolutionTest, testing::Values(96, 100, 120, 144, 192),
                         dpi_name);

// What the server shows at a high resolution: each caption of the right-hand
// column is drawn, centred on its button, inside the window.
class HighResolutionTest : public ResolutionTest {};

TEST_P(HighResolutionTest, TheThirdColumnsCaptionsAreDrawnInsideTheWindow) {
    show(roku.remote_frame);
    const kit::Screenshot shot = kit::Screenshot::of(display);
    ASSERT_EQ(shot.rgb.size(), 800u * 600u * 3u) << "no screenshot of " << display;
    const Box window = box_of(".");
    for (const std::string* button :
         {&roku.right_button, &roku.play_pause_button, &roku.vol_down_button, &roku.tuner_button}) {
        // Where the button would be drawn, as far as the window shows it.
        const Box box = box_of(*button);
        Box ink{window.right, window.bottom, window.left, window.top};
        for (int y = std::max(box.top, window.top); y < std::min(box.bottom, window.bottom); ++y)
            for (int x = std::max(box.left, window.left); x < std::min(box.right, window.right);
                 ++x)
                if (shot.is_magenta_ink(x, y)) {
                    ink = {std::min(ink.left, x), std::min(ink.top, y), std::max(ink.right, x + 1),
                           std::max(ink.bottom, y + 1)};
                }
        const std::string caption = tk.cget(*button, "-text");
        ASSERT_LT(ink.left, ink.right) << "no caption drawn for " << caption;
        // A caption cut by the window's edge is off its button's centre.
        EXPECT_NEAR(ink.left + ink.right, box.left + box.right, 4) << caption;
        EXPECT_NEAR(ink.top + ink.bottom, box.top + box.bottom, 6) << caption;
        EXPECT_GE(ink.right - ink.left, integer({"font", "measure", "TkDefaultFont", caption}) / 2)
            << caption;
    }
}

INSTANTIATE_TEST_SUITE_P(ReportedDpi, HighResolutionTest, testing::Values(192), dpi_name);
