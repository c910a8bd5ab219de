// The main window: its place and size, its look, the status line's clears and
// the drag that moves it.

#include "process.hpp"
#include "window.hpp"

namespace {

// The window that Tk wraps around a toplevel carries its title and icon.
std::string icon_of(tk::Interp& tk, const std::string& toplevel) {
    // `winfo id` names the toplevel's inner window, so the wrapper has to be looked up as that
    // window's parent in the tree xwininfo prints.
    std::string tree =
        kit::command_output("xwininfo -tree -id " + tk.call({"winfo", "id", toplevel}).str());
    // Without a parent line the xwininfo output itself is returned: the caller's search for the
    // property then fails, and its message prints what the tool said.
    const auto parent = tree.find("Parent window id: ");
    if (parent == std::string::npos)
        return tree;
    // 18 is the length of "Parent window id: "; the id runs from there to the next space.
    const std::string wrapper = tree.substr(parent + 18, tree.find(' ', parent + 18) - parent - 18);
    // `-len 16` limits the read to 16 bytes, four 32-bit values: enough for the width and height
    // without the pixels.
    return kit::command_output("xprop -id " + wrapper +
                               " -f _NET_WM_ICON 32c -len 16 _NET_WM_ICON");
}

} // namespace

TEST_F(WindowTest, OpensFixedInTheLowerRightOfAn800x600Screen) {
    // The positions below hold only on a screen of this size, so a wrong size stops the test at
    // once: 480 + 310 leaves 10 pixels at the right, 315 + 235 leaves 50 below.
    ASSERT_EQ(integer({"winfo", "screenwidth", "."}), 800) << "the test display is 800x600";
    ASSERT_EQ(integer({"winfo", "screenheight", "."}), 600);
    // The result is not checked here: if the width never settles, the next line fails and shows
    // the actual value.
    run_until([this] { return integer({"winfo", "width", "."}) == 310; });
    EXPECT_EQ(integer({"winfo", "width", "."}), 310);
    EXPECT_EQ(integer({"winfo", "height", "."}), 235);
    EXPECT_EQ(integer({"winfo", "rootx", "."}), 480);
    EXPECT_EQ(integer({"winfo", "rooty", "."}), 315);
    EXPECT_EQ(tk.call({"wm", "resizable", "."}).str(), "0 0");
    EXPECT_EQ(tk.call({"wm", "title", "."}).str(), "Tolvane");
    EXPECT_EQ(tk.cget(".", "-background"), "#181818");
}

TEST_F(WindowTest, CarriesItsIconOnItsOwnWindowOnly) {
    // 64x64 pixels: the property starts with the icon's width and height.
    const std::string icon = icon_of(tk, ".");
    EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL) = 64, 64"), std::string::npos) << icon;

    // A window made later gets no icon by default.
    tk.call({"toplevel", ".later"});
    // The icon is read by separate processes asking the X server, so Tk must first have handled
    // the events that put the new window on the display.
    run_until([this] { return tk.call({"winfo", "ismapped", ".later"}).str() == "1"; });
    const std::string later = icon_of(tk, ".later");
    EXPECT_NE(later.find("_NET_WM_ICON:  not found"), std::string::npos) << later;
}

TEST_F(WindowTest, HasTheRemoteAndSettingsTabsWithRemoteShown) {
    // `tabs` lists the pages in order, so one comparison covers their number, their order and
    // their paths.
    EXPECT_EQ(tk.call({roku.notebook, "tabs"}).str(),
              roku.remote_frame + " " + roku.settings_frame);
    EXPECT_EQ(tk.call({roku.notebook, "tab", 0, "-text"}).str(), "Remote");
    EXPECT_EQ(tk.call({roku.notebook, "tab", 1, "-text"}).str(), "Settings");
    EXPECT_EQ(tk.call({roku.notebook, "select"}).str(), roku.remote_frame);
    EXPECT_EQ(tk.cget(roku.remote_frame, "-background"), "#181818");
    EXPECT_EQ(tk.cget(roku.settings_frame, "-background"), "#181818");
    // The notebook is the one thing in the window, and fills it.
    EXPECT_EQ(tk.call({"pack", "slaves", "."}).str(), roku.notebook);
    run_until([this] { return integer({"winfo", "width", roku.notebook}) == 310; });
    EXPECT_EQ(integer({"winfo", "x", roku.notebook}), 0);
    EXPECT_EQ(integer({"winfo", "y", roku.notebook}), 0);
    EXPECT_EQ(integer({"winfo", "width", roku.notebook}), 310);
    EXPECT_EQ(integer({"winfo", "height", roku.notebook}), 235);
}

TEST_F(WindowTest, UsesAnArialMetricFontSoEveryCaptionFitsTheWindow) {
    EXPECT_EQ(tk.call({"font", "actual", "TkDefaultFont", "-family"}).str(), "Liberation Sans");
    // Liberation Sans has the same character widths as Arial, so captions measured here take the
    // room they would take in Arial itself.
    EXPECT_EQ(tk.call({"font", "actual", "Arial 10", "-family"}).str(), "Liberation Sans");

    const auto fits = [this](const std::string& button) {
        // Root coordinates let buttons nested at different depths be compared with the window's
        // edge. With the window at 480, a button may end at 792 at most: 480 + 310 + 2.
        const int window_right = integer({"winfo", "rootx", "."}) + 310;
        const int right = integer({"winfo", "rootx", button}) + integer({"winfo", "width", button});
        const std::string caption = tk.cget(button, "-text");
        const int caption_width = integer({"font", "measure", "TkDefaultFont", caption});
        EXPECT_LE(right, window_right + 2) << button << " leaves the window";
        EXPECT_LT(caption_width, integer({"winfo", "width", button})) << button;
    };
    run_for(100ms);
    for (const auto* button :
         {&roku.right_button, &roku.play_pause_button, &roku.vol_down_button, &roku.tuner_button})
        fits(*button);
    // The Settings page is brought up and given time for its layout before its buttons are
    // measured.
    tk.call({roku.notebook, "select", roku.settings_frame});
    run_for(100ms);
    for (const auto* button : {&roku.edit_ip_button, &roku.save_ip_button, &roku.lookup_button})
        fits(*button);
}

TEST_F(WindowTest, ALongMessageWrapsInsteadOfWideningTheSettings) {
    tk.call({roku.notebook, "select", roku.settings_frame});
    run_for(100ms);
    // Both widths are taken before the message appears, as the reference for the checks after it.
    const int save_right = integer({"winfo", "rootx", roku.save_ip_button}) +
                           integer({"winfo", "width", roku.save_ip_button});
    const int line_width = integer({"winfo", "width", roku.status_label});
    // The window's scan callback calls the fixture's `scan` each time it runs, so replacing it
    // after construction works; the default one fails the test. Twelve addresses of 15 characters
    // give 180 characters before any separators.
    scan = [] {
        std::vector<std::string> many;
        for (int host = 100; host < 112; ++host)
            many.push_back("192.168.100." + std::to_string(host));
        return many;
    };
    invoke(roku.lookup_button);
    run_for(200ms);
    EXPECT_EQ(status().rfind("Found: 192.168.100.100, ", 0), 0u);
    EXPECT_EQ(integer({"winfo", "rootx", roku.save_ip_button}) +
                  integer({"winfo", "width", roku.save_ip_button}),
              save_right);
    EXPECT_EQ(integer({"winfo", "width", roku.status_label}), line_width);
    // The requested width matters too: a label can ask for more than it is given, and that request
    // is what would push the layout wider.
    EXPECT_LE(integer({"winfo", "reqwidth", roku.status_label}), line_width);
    EXPECT_GT(integer({"winfo", "height", roku.status_label}),
              2 * integer({"font", "metrics", "Arial 10", "-linespace"}))
        << "the list should wrap onto several lines";
}

TEST_F(WindowTest, TheFirstClearAtFourSecondsRemovesAnyMessage) {
    EXPECT_EQ(delays, std::vector<int>{4000}) << "the window asks for one clear as it is made";
    // The window's clock now stands at 2 s, so the message's own clear falls due at 2 + 3 = 5 s.
    // Counting from 0 ms, the check below looks at 3999 ms and again at 4000 ms.
    advance(2s);
    roku.post_keypress("up"); // no address yet: a message cleared 3 s later
    EXPECT_TRUE(shown_until_cleared("Use Edit button to store Roku IP", 0ms, 4s))
        << "the constructor's clear should fire at 4 s, before the message's own at 5 s";
    EXPECT_EQ(delays, (std::vector<int>{4000, 3000}));
}

TEST_F(WindowTest, AnEarlierClearRemovesALaterMessage) {
    wait_out_the_first_clear();
    // This is 4 s on the window's clock. The first message's clear is due at 7 s, the second's at
    // 6 + 3 = 9 s; the line must still show the text at 6999 ms and be empty at 7000 ms.
    const auto first = window_time;
    roku.post_keypress("up");
    advance(2s);
    roku.set_roku_url(""); // a second failure, with its own clear 3 s later
    EXPECT_EQ(status(), "Invalid Roku IP provided");
    EXPECT_TRUE(shown_until_cleared("Invalid Roku IP provided", first, 3s))
        << "the first message's clear should empty the line 1 s after the second appeared";
    EXPECT_EQ(delays, (std::vector<int>{4000, 3000, 3000}));
}

// The same first clear on Tk's own timers, as the program runs them: the
// one row that waits for a clear.
class TkTimers : public WindowTest {
  protected:
    // With Tk's timers nothing enters `pending`, so advance() would fire nothing here; these tests
    // must wait in real time.
    TkTimers() : WindowTest(Timers::tk) {}
};

TEST_F(TkTimers, TheFirstClearFiresAtFourSeconds) {
    run_until_elapsed(created, 2s);
    roku.post_keypress("up");
    EXPECT_EQ(status(), "Use Edit button to store Roku IP");
    // The constructor asked for its clear somewhere between `making` and `created`, so the
    // earliest allowed moment counts from the first and the latest from the second.
    EXPECT_TRUE(shown_until_tk_clears("Use Edit button to store Roku IP", making, 4s, created));
    // The message went up at least 2 s after `created`, so its own 3 s clear cannot come before 5
    // s; an end under 4.9 s must be the constructor's.
    EXPECT_LT(Clock::now() - created, 4900ms)
        << "the constructor's clear should fire at 4 s, before the message's own at 5 s";
}

TEST_F(WindowTest, DraggingPlacesTheWindowAtThePointerLessTheOffset) {
    // The press lands 30,12 into the OK button; the window jumps so that
    // the pointer sits 30,12 into the window, then follows the pointer.
    tk.call({"event", "generate", roku.ok_button, "<ButtonPress-1>", "-x", 30, "-y", 12, "-rootx",
             600, "-rooty", 360});
    // The offset stays the one from the press: 300 - 30 = 270 and 200 - 12 = 188. Taking this
    // event's own 40,22 would give 260,178 instead.
    tk.call({"event", "generate", roku.ok_button, "<B1-Motion>", "-x", 40, "-y", 22, "-rootx", 300,
             "-rooty", 200});
    EXPECT_TRUE(run_until([this] { return integer({"winfo", "rootx", "."}) == 270; }));
    EXPECT_EQ(integer({"winfo", "rooty", "."}), 188);
    tk.call({"event", "generate", roku.ok_button, "<B1-Motion>", "-x", 50, "-y", 32, "-rootx", 320,
             "-rooty", 230});
    EXPECT_TRUE(run_until([this] { return integer({"winfo", "rootx", "."}) == 290; }));
    EXPECT_EQ(integer({"winfo", "rooty", "."}), 218);
    EXPECT_EQ(integer({"winfo", "width", "."}), 310);
    EXPECT_EQ(integer({"winfo", "height", "."}), 235);
}

TEST_F(WindowTest, AClickWithoutMotionRunsTheButtonAndLeavesTheWindow) {
    // Tk's buttons keep track of whether the pointer is inside, so it enters before the press, as
    // a real one would.
    tk.call({"event", "generate", roku.ok_button, "<Enter>", "-x", 30, "-y", 12});
    tk.call({"event", "generate", roku.ok_button, "<ButtonPress-1>", "-x", 30, "-y", 12, "-rootx",
             600, "-rooty", 360});
    tk.call({"event", "generate", roku.ok_button, "<ButtonRelease-1>", "-x", 30, "-y", 12, "-rootx",
             600, "-rooty", 360});
    run_for(200ms);
    // With no address stored, this message shows that the button's command ran. The window's clock
    // stands still during run_for(), so no clear can remove it first.
    EXPECT_EQ(status(), "Use Edit button to store Roku IP") << "the click should press OK";
    EXPECT_EQ(integer({"winfo", "rootx", "."}), 480);
    EXPECT_EQ(integer({"winfo", "rooty", "."}), 315);
}

// The drag's commands are Tcl commands like any other: called by a script
// with the wrong arguments, they fail as Tcl commands do and move nothing.
TEST_F(WindowTest, TheDragCommandsRefuseArgumentsThatAreNotAPoint) {
    // `bind` without a script returns the bound one, whose first word is the command's name.
    const std::string bound = tk.call({"bind", ".", "<B1-Motion>"}).str();
    const std::string command = bound.substr(0, bound.find(' '));
    // A different binding stops the test here, before the calls below reach some other command.
    ASSERT_EQ(command.rfind("roku_", 0), 0u) << bound;
    // In turn: no arguments, one, three, a word that is no number, and a number that is no
    // integer.
    const std::vector<std::vector<tk::Obj>> calls = {
        {command}, {command, 1}, {command, 1, 2, 3}, {command, "x", 2}, {command, 1, "2.5"}};
    for (const auto& words : calls)
        EXPECT_THROW(tk.call(words), tk::Error) << words.size() - 1 << " arguments";
    try {
        // The loop has already checked that this call throws; it is repeated for its text, which
        // follows Tcl's own wording for a wrong argument count.
        tk.call({command, 1});
    } catch (const tk::Error& e) {
        EXPECT_STREQ(e.what(), ("wrong # args: should be \"" + command + " x y\"").c_str());
    }
    EXPECT_EQ(integer({"winfo", "rootx", "."}), 480);
    EXPECT_EQ(integer({"winfo", "rooty", "."}), 315);
}
