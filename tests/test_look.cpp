// The window as it is drawn, read back from the X server as a user would see
// it: where each widget lies, to the pixel, each caption whole on its button,
// and the colours a button takes under the pointer and away from it.

#include "keys.hpp"
#include "process.hpp"
#include "screen.hpp"
#include "window.hpp"
#include "xvfb.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace {

// A rectangle in the window, in pixels from its top left corner.
struct Box {
    int left;
    int top;
    int width;
    int height;
    friend bool operator==(const Box&, const Box&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Box& box) {
        return out << box.width << "x" << box.height << "+" << box.left << "+" << box.top;
    }
};

struct Placed {
    Widget widget;
    Box box;
    const char* caption; // as a user reads it; "" for none
};

// The three columns of keys in six rows, the cell under "↓" empty but for the
// one row between;
// the address rows, the lookup button and the status line.
const Placed remote_tab[] = {
    {&Roku::up_button, {102, 29, 81, 27}, "\u2191"},
    {&Roku::left_button, {11, 62, 81, 27}, "\u2190"},
    {&Roku::ok_button, {102, 62, 81, 27}, "OK"},
    {&Roku::right_button, {193, 62, 81, 27}, "\u2192"},
    {&Roku::down_button, {102, 95, 81, 27}, "\u2193"},
    {&Roku::back_button, {11, 128, 81, 27}, "\u21A9"},
    {&Roku::home_button, {102, 128, 81, 27}, "\u2302"},
    {&Roku::play_pause_button, {193, 128, 81, 27}, "\u23EF\uFE0F"},
    {&Roku::power_button, {11, 161, 81, 27}, "Power"},
    {&Roku::vol_up_button, {102, 161, 81, 27}, "Vol +"},
    {&Roku::vol_down_button, {193, 161, 81, 27}, "Vol -"},
    {&Roku::mute_button, {11, 194, 81, 27}, "Mute"},
    {&Roku::tuner_button, {193, 194, 81, 27}, "TV Tuner"},
};
const Placed settings_tab[] = {
    {&Roku::ip_input_label, {1, 32, 71, 20}, "Roku IP:"},
    {&Roku::edit_ip_button, {72, 29, 102, 27}, "Edit"},
    {&Roku::save_ip_button, {184, 29, 102, 27}, "Save"},
    {&Roku::ip_input, {11, 62, 265, 22}, ""},
    {&Roku::lookup_button, {45, 92, 207, 27}, "Lookup Devices"},
    {&Roku::status_label, {1, 139, 295, 20}, ""},
};

constexpr std::uint32_t dark = 0x181818;
constexpr std::uint32_t black = 0x000000;

} // namespace

class LookTest : public WindowTest {
  protected:
    LookTest() : WindowTest(display().name()) {}

    static const kit::Xvfb& display() {
        static const kit::Xvfb server(96, kit::Xvfb::Lifetime::process);
        return server;
    }

    void show(const std::string& tab) {
        tk.call({roku.notebook, "select", tab});
        run_for(150ms);
        tk.call({"update"});
    }

    // The pointer to a place on the screen, as the mouse moves it, and the
    // window redrawn for it.
    void point_at(int x, int y) {
        kit::command_output("DISPLAY=" + display().name() + " xdotool mousemove " +
                            std::to_string(x) + " " + std::to_string(y));
        run_for(150ms);
        tk.call({"update"});
    }

    Box box_of(const std::string& widget) {
        return {integer({"winfo", "rootx", widget}) - integer({"winfo", "rootx", "."}),
                integer({"winfo", "rooty", widget}) - integer({"winfo", "rooty", "."}),
                integer({"winfo", "width", widget}), integer({"winfo", "height", widget})};
    }

    // On the screen: the smallest rectangle holding the ink that `is_ink`
    // finds inside the widget, in the window's pixels; width 0 if none.
    template <typename IsInk> Box ink_in(const std::string& widget, IsInk is_ink) {
        const kit::Screenshot shot = kit::Screenshot::of(display().name());
        const int window_x = integer({"winfo", "rootx", "."});
        const int window_y = integer({"winfo", "rooty", "."});
        const Box box = box_of(widget);
        int left = box.left + box.width, top = box.top + box.height, right = box.left,
            bottom = box.top;
        for (int y = box.top; y < box.top + box.height; ++y)
            for (int x = box.left; x < box.left + box.width; ++x)
                if (is_ink(shot, window_x + x, window_y + y)) {
                    left = std::min(left, x);
                    top = std::min(top, y);
                    right = std::max(right, x + 1);
                    bottom = std::max(bottom, y + 1);
                }
        return right > left ? Box{left, top, right - left, bottom - top} : Box{0, 0, 0, 0};
    }

    // The colour the button is filled with, just inside its border.
    std::uint32_t fill_of(const std::string& button) {
        const kit::Screenshot shot = kit::Screenshot::of(display().name());
        return shot.at(integer({"winfo", "rootx", button}) + 4,
                       integer({"winfo", "rooty", button}) + 4);
    }
};

TEST_F(LookTest, EveryWidgetIsDrawnInItsPlace) {
    show(roku.remote_frame);
    for (const auto& [widget, box, caption] : remote_tab) {
        EXPECT_EQ(box_of(roku.*widget), box) << roku.*widget;
        EXPECT_EQ(tk.cget(roku.*widget, "-text"), caption);
    }
    show(roku.settings_frame);
    for (const auto& [widget, box, caption] : settings_tab) {
        EXPECT_EQ(box_of(roku.*widget), box) << roku.*widget;
        if (*caption != '\0') {
            EXPECT_EQ(tk.cget(roku.*widget, "-text"), caption);
        }
    }
}

// Each caption's ink lies whole inside its button, centred on it, and is as
// wide as the caption's text in the button's font.
TEST_F(LookTest, EachCaptionIsDrawnWholeOnItsButton) {
    point_at(0, 0);
    const std::span<const Placed> tabs[] = {remote_tab, settings_tab};
    for (const auto& tab : tabs) {
        show(tab.data() == remote_tab ? roku.remote_frame : roku.settings_frame);
        for (const auto& [widget, box, caption_shown] : tab) {
            const std::string& name = roku.*widget;
            if (tk.call({"winfo", "class", name}).str() != "TButton")
                continue;
            const std::string caption = caption_shown;
            const Box ink = ink_in(name, [](const kit::Screenshot& shot, int x, int y) {
                return shot.is_magenta_ink(x, y);
            });
            ASSERT_GT(ink.width, 0) << "no caption drawn on " << name;
            EXPECT_NEAR(2 * ink.left + ink.width, 2 * box.left + box.width, 4) << caption;
            EXPECT_NEAR(2 * ink.top + ink.height, 2 * box.top + box.height, 6) << caption;
            // An arrow's ink is narrower than its advance; a cut caption is
            // narrower still.
            EXPECT_GE(3 * ink.width, integer({"font", "measure", "TkDefaultFont", caption}))
                << caption;
            // Clear of the button's border on every side.
            EXPECT_GT(ink.left, box.left + 2) << caption;
            EXPECT_LT(ink.left + ink.width, box.left + box.width - 2) << caption;
            EXPECT_GT(ink.top, box.top + 2) << caption;
            EXPECT_LT(ink.top + ink.height, box.top + box.height - 2) << caption;
        }
    }
}

// Away from the pointer a button is magenta on black; under it, cyan on dark.
TEST_F(LookTest, AButtonUnderThePointerIsCyanOnDarkAndMagentaOnBlackAway) {
    show(roku.remote_frame);
    const auto magenta = [](const kit::Screenshot& shot, int x, int y) {
        return shot.is_magenta_ink(x, y);
    };
    const auto cyan = [](const kit::Screenshot& shot, int x, int y) {
        return shot.is_cyan_ink(x, y);
    };
    point_at(0, 0);
    EXPECT_EQ(fill_of(roku.ok_button), black);
    EXPECT_GT(ink_in(roku.ok_button, magenta).width, 0);
    EXPECT_EQ(ink_in(roku.ok_button, cyan).width, 0);

    point_at(integer({"winfo", "rootx", roku.ok_button}) + 40,
             integer({"winfo", "rooty", roku.ok_button}) + 13);
    EXPECT_EQ(fill_of(roku.ok_button), dark);
    EXPECT_GT(ink_in(roku.ok_button, cyan).width, 0);
    EXPECT_EQ(ink_in(roku.ok_button, magenta).width, 0);
    // Its neighbour stays as it was.
    EXPECT_EQ(fill_of(roku.left_button), black);

    point_at(0, 0);
    EXPECT_EQ(fill_of(roku.ok_button), black);
}

// The label's text is magenta and the disabled entry black, on the dark of
// the tab.
TEST_F(LookTest, TheAddressRowIsDrawnInItsColours) {
    show(roku.settings_frame);
    const kit::Screenshot shot = kit::Screenshot::of(display().name());
    const int x = integer({"winfo", "rootx", "."});
    const int y = integer({"winfo", "rooty", "."});
    EXPECT_EQ(shot.at(x + 150, y + 130), dark) << "the tab's own background";
    EXPECT_EQ(shot.at(x + 100, y + 73), black) << "inside the disabled entry";
    EXPECT_GT(ink_in(roku.ip_input_label, [](const kit::Screenshot& s, int px,
                                             int py) { return s.is_magenta_ink(px, py); })
                  .width,
              30);
}

// The keyboard's focus order is the keys' table order, as Tab moves it.
TEST_F(LookTest, TabMovesTheFocusThroughTheKeysInTheirOrder) {
    show(roku.remote_frame);
    std::string focus = roku.up_button;
    for (const auto& [widget, box, caption] : remote_tab) {
        EXPECT_EQ(focus, roku.*widget) << caption;
        focus = tk.call({"tk_focusNext", focus}).str();
    }
}
