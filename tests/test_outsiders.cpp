// What the other clients of the display can make the window do: nothing. Tk
// runs a script that another client sends to an application by its name,
// and takes every option a widget leaves unset from the resource database,
// which any client may write (xrdb) and the user's ~/.Xdefaults feeds.

#include "keys.hpp"
#include "process.hpp"
#include "screen.hpp"
#include "window.hpp"
#include "xvfb.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

namespace {

// Runs `script` in a second Tk client, wish, while the window in this
// process keeps taking its events as a program of its own would; returns
// what wish printed.
std::string in_another_client(const std::string& display, const std::string& script,
                              const std::function<void(const std::function<bool()>&)>& wait) {
    std::string said;
    std::atomic<bool> done = false;
    std::thread other([&] {
        kit::run_program({"env", "DISPLAY=" + display, "timeout", "20", "sh", "-c",
                          "printf '%s' \"$1\" | wish", "sh", script},
                         &said, kit::Errors::kept);
        done = true;
    });
    wait([&done] { return done.load(); });
    other.join();
    return said;
}

std::filesystem::path scratch(const std::string& what) {
    auto path = std::filesystem::temp_directory_path() /
                ("tolvane-" + std::to_string(::getpid()) + "-" + what);
    std::filesystem::remove_all(path);
    return path;
}

} // namespace

// On a display of its own: on a shared one, a test program starting beside
// this one may register under the name this window gave up, and the row
// would find that one's name instead.
class SendTest : public WindowTest {
  protected:
    SendTest() : WindowTest(own_display().name()) {}

    static const kit::Xvfb& own_display() {
        static const kit::Xvfb server(96, kit::Xvfb::Lifetime::process);
        return server;
    }
};

TEST_F(SendTest, NoOtherClientOfTheDisplayCanSendItAScript) {
    EXPECT_EQ(tk.call({"info", "commands", "send"}).str(), "");
    const auto marker = scratch("sent");
    const std::string own = tk.call({"tk", "appname"}).str();
    const std::string said =
        in_another_client(own_display().name(),
                          "wm withdraw .\n"
                          "set own {" +
                              own +
                              "}\n"
                              "puts [lsearch -exact [winfo interps] $own]\n"
                              "catch {send $own [list exec touch " +
                              marker.string() + "]} why\nputs $why\nexit\n",
                          [this](const std::function<bool()>& done) { run_until(done, 30s); });
    EXPECT_EQ(said, "-1\nno application named \"" + own + "\"\n")
        << "the first line is where the display lists the window's name";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a script sent from outside ran";

    // The window's own commands still work.
    invoke(roku.ok_button);
    EXPECT_EQ(status(), "Use Edit button to store Roku IP");
}

namespace {

// Each option that Tk runs as a script, by the resource class and name it is
// looked up under. "." is looked up by the application's name.
struct ScriptOption {
    const char* widgets;
    const char* option;
};
const ScriptOption script_options[] = {
    {"tolvane-tests", "takeFocus"}, {"*Frame", "takeFocus"},      {"*Label", "takeFocus"},
    {"*TNotebook", "takeFocus"},    {"*TButton", "takeFocus"},    {"*TButton", "command"},
    {"*Entry", "takeFocus"},        {"*Entry", "xScrollCommand"}, {"*Entry", "validateCommand"},
    {"*Entry", "invalidCommand"},
};
// The widgets that read or write a variable named by an option.
const char* const variable_options[] = {"*Label", "*TButton", "*Entry"};

std::string marker_name(const ScriptOption& row) {
    std::string name = std::string(row.widgets) + "." + row.option;
    name.erase(std::remove(name.begin(), name.end(), '*'), name.end());
    return name;
}

std::string outside_variable(const char* widgets) {
    return std::string("::outside_") + (widgets + 1);
}

} // namespace

// The window on a display whose resource database names a script for every
// option of every widget that runs one (each touches a marker file of its
// own; ";#" drops the arguments Tk appends), and a variable for every widget
// that shows or writes one.
class ResourceTest : public WindowTest {
  protected:
    ResourceTest() : WindowTest(loaded().name()) {}

    // The markers, and the resource file beside them, go with the tests.
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(markers(), ignored);
    }

    static std::filesystem::path markers() {
        static const std::filesystem::path directory = scratch("markers");
        return directory;
    }

    static const kit::Xvfb& loaded() {
        static const kit::Xvfb server(96, kit::Xvfb::Lifetime::process);
        static const bool merged = merge_resources(server.name());
        static_cast<void>(merged);
        return server;
    }

    static bool merge_resources(const std::string& display) {
        std::filesystem::create_directories(markers());
        std::ofstream resources(markers() / "resources");
        for (const ScriptOption& row : script_options)
            resources << row.widgets << "." << row.option << ": exec touch "
                      << (markers() / marker_name(row)).string() << " ;#\n";
        // Validation on every edit and focus change, so that its commands
        // would run.
        resources << "*Entry.validate: all\n";
        for (const char* widgets : variable_options)
            resources << widgets << ".textVariable: " << outside_variable(widgets) << "\n";
        resources.close();
        return kit::run_program({"env", "DISPLAY=" + display, "xrdb", "-nocpp", "-merge",
                                 (markers() / "resources").string()});
    }

    void xdotool(const std::string& words) {
        kit::command_output("DISPLAY=" + loaded().name() + " xdotool " + words);
        run_for(150ms);
    }

    // As a pointer moves: into the window first, then the press.
    void click(const std::string& widget, int x, int y) {
        const int root_x = integer({"winfo", "rootx", widget}) + x;
        const int root_y = integer({"winfo", "rooty", widget}) + y;
        xdotool("mousemove " + std::to_string(root_x + 1) + " " + std::to_string(root_y));
        xdotool("mousemove " + std::to_string(root_x) + " " + std::to_string(root_y) + " click 1");
    }
    void click_middle(const std::string& widget) {
        click(widget, integer({"winfo", "width", widget}) / 2,
              integer({"winfo", "height", widget}) / 2);
    }

    // Where the focus goes at each of `presses` Tabs.
    std::vector<std::string> tab_through(int presses) {
        std::vector<std::string> order;
        for (int i = 0; i < presses; ++i) {
            xdotool("key Tab");
            order.push_back(tk.call({"focus"}).str());
        }
        return order;
    }
};

TEST_F(ResourceTest, RunsNoScriptAndLinksNoVariableOfTheResourceDatabase) {
    // The display holds every row; the window's database, none.
    std::string query;
    kit::run_program({"env", "DISPLAY=" + loaded().name(), "xrdb", "-query"}, &query);
    ASSERT_NE(query.find("tolvane-tests.takeFocus:\texec touch " +
                         (markers() / "tolvane-tests.takeFocus").string() + " ;#"),
              std::string::npos)
        << query;
    EXPECT_EQ(tk.call({"option", "get", ".", "takeFocus", "TakeFocus"}).str(), "");
    EXPECT_EQ(tk.call({"option", "get", roku.ip_input, "xScrollCommand", "ScrollCommand"}).str(),
              "");

    // Settings: the entry drawn, Edit, typing, a round of Tab.
    click(roku.notebook, 95, 12);
    ASSERT_EQ(tk.call({roku.notebook, "select"}).str(), roku.settings_frame);
    click_middle(roku.edit_ip_button);
    ASSERT_EQ(tk.call({"focus"}).str(), roku.ip_input);
    xdotool("type --delay 20 player.lan");
    EXPECT_EQ(entry_text(), "player.lan");
    EXPECT_EQ(tab_through(5),
              (std::vector<std::string>{roku.lookup_button, roku.notebook, roku.edit_ip_button,
                                        roku.save_ip_button, roku.ip_input}))
        << "the focus order is Tk's own";

    // Remote: a round of Tab, then Space on OK.
    click(roku.notebook, 30, 12);
    ASSERT_EQ(tk.call({roku.notebook, "select"}).str(), roku.remote_frame);
    std::vector<std::string> cycle = {roku.notebook};
    for (const KeyCase& key : key_table)
        cycle.push_back(roku.*key.button);
    std::vector<std::string> order = tab_through(static_cast<int>(cycle.size()));
    ASSERT_FALSE(order.empty());
    const auto first = std::find(cycle.begin(), cycle.end(), order.front());
    ASSERT_NE(first, cycle.end()) << order.front();
    std::rotate(cycle.begin(), first, cycle.end());
    EXPECT_EQ(order, cycle) << "the focus order is Tk's own";
    for (std::size_t i = 0; i < cycle.size() && tk.call({"focus"}).str() != roku.ok_button; ++i)
        xdotool("key Tab");
    ASSERT_EQ(tk.call({"focus"}).str(), roku.ok_button);
    xdotool("key space");
    EXPECT_EQ(status(), "Use Edit button to store Roku IP") << "OK ran its own command";

    for (const ScriptOption& row : script_options)
        EXPECT_FALSE(std::filesystem::exists(markers() / marker_name(row)))
            << row.widgets << "." << row.option << " ran";
    for (const char* widgets : variable_options)
        EXPECT_EQ(tk.call({"info", "exists", outside_variable(widgets)}).str(), "0")
            << widgets << ".textVariable was linked";
}

// Drawn beside the same window on a display without the resources, both
// tabs look the same to the pixel.
TEST_F(ResourceTest, LooksAsWithoutTheResources) {
    static const kit::Xvfb clean_display(96, kit::Xvfb::Lifetime::process);
    use(clean_display.name());
    tk::Interp clean_tk{"tolvane-tests"};
    prepare_main_window(clean_tk);
    Roku clean{clean_tk, [this] { return scan(); }};
    ASSERT_TRUE(run_until([&] { return clean_tk.call({"winfo", "ismapped", "."}).str() == "1"; }));
    ASSERT_EQ(clean_tk.call({"option", "get", ".", "takeFocus", "TakeFocus"}).str(), "");

    for (const std::string& tab : {roku.remote_frame, roku.settings_frame}) {
        tk.call({roku.notebook, "select", tab});
        clean_tk.call({clean.notebook, "select", tab});
        run_for(300ms);
        tk.call({"update"});
        clean_tk.call({"update"});
        const kit::Screenshot loaded_shot = kit::Screenshot::of(loaded().name());
        const kit::Screenshot clean_shot = kit::Screenshot::of(clean_display.name());
        ASSERT_FALSE(clean_shot.rgb.empty());
        int differing = 0;
        for (int y = 315; y < 315 + 235; ++y)
            for (int x = 480; x < 480 + 310; ++x)
                differing += loaded_shot.at(x, y) != clean_shot.at(x, y) ? 1 : 0;
        EXPECT_EQ(differing, 0) << "pixels that differ on " << tab;
    }
}

// A script that fails in the background, as a binding broken by a resource
// would: one line on the standard error stream, and no dialog, whose widgets
// would take their options from the same database.
TEST_F(WindowTest, ABackgroundErrorIsOneLineAndNoDialog) {
    testing::internal::CaptureStderr();
    tk.call({"after", 0, tk::Obj::list({"error", "a broken binding\nand its trace"})});
    tk.call({"event", "generate", ".", "<Enter>"});
    run_for(300ms);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(said, std::regex("[a-z-]+: a broken binding\n"))) << said;
    EXPECT_EQ(tk.call({"winfo", "children", "."}).str(), roku.notebook) << "a dialog was made";
    EXPECT_EQ(tk.call({"interp", "bgerror", ""}).str(), "bgerror");
    invoke(roku.ok_button);
    EXPECT_EQ(status(), "Use Edit button to store Roku IP") << "the window goes on";
}
