// The program against the resources any client of its display may set (xrdb,
// -merge or -load) and the user's ~/.Xdefaults: none of them runs a script,
// changes a widget's class, embeds the window in another, stops the start-up
// or changes what the window looks like.

#include "process.hpp"
#include "screen.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where the resources come from: merged into the display's database, loaded
// as the whole of it, or read from ~/.Xdefaults when the display has none.
enum class Source { merged, loaded, xdefaults };

struct Resources {
    const char* name;
    // "{marker}" is a file that must never appear; "{foreign}" the id of
    // another client's window.
    const char* text;
};

const Resources resources[] = {
    // The Remote tab's frame made as a Button: the pointer entering it would
    // raise an error in Button's <Enter> binding, and Tk's error dialog would
    // take its text widget's scroll command from the same database.
    {"AClassAndTheErrorDialogsScrollCommand",
     "*remote_frame.class: Button\n*ErrorDialog*Text.xScrollCommand: exec touch {marker} ;#\n"},
    {"TheMainWindowEmbeddedInAnother", "Tolvane.use: {foreign}\n"},
    {"TheMainWindowAContainer", "Tolvane.container: 1\n*container: 1\n"},
    {"ANotebookStyleThatIsNone", "*TNotebook.style: Nope\n"},
    {"ALabelBitmapThatCannotBeRead", "*Label.bitmap: @/dev/zero\n"},
    {"Fonts", "*font: Courier 16 bold\n*Label.font: Courier 16\n*Entry.font: Courier 16\n"},
    {"ColoursAndBorders",
     "*background: #00FF00\n*foreground: #FF0000\n*Frame.background: #0000FF\n"
     "*highlightBackground: #FFFF00\n*highlightThickness: 6\n*borderWidth: 5\n"
     "*relief: groove\n*disabledBackground: #FF00FF\n*TNotebook.padding: 20\n"},
};

void PrintTo(const Resources& row, std::ostream* out) { *out << row.name; }
void PrintTo(Source source, std::ostream* out) {
    static const char* const names[] = {"xrdb -merge", "xrdb -load", "~/.Xdefaults"};
    *out << names[static_cast<int>(source)];
}

std::string read(const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// Another client's window on `display`, mapped, for as long as the object
// lives.
class ForeignWindow {
  public:
    explicit ForeignWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr)
            return;
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;
    ~ForeignWindow() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    [[nodiscard]] std::string id() const {
        std::ostringstream text;
        text << "0x" << std::hex << window_;
        return text.str();
    }

  private:
    Display* display_;
    Window window_ = 0;
};

// The program on `display`, with `home` as its HOME, until the object ends.
class Program {
  public:
    Program(const std::string& display, const fs::path& home, const fs::path& errors) {
        std::vector<std::string> environment = {"DISPLAY=" + display, "HOME=" + home.string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("HOME=", 0) != 0 &&
                entry.rfind("XENVIRONMENT=", 0) != 0)
                environment.push_back(entry);
        }
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = TOLVANE_BINARY;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    [[nodiscard]] bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

  private:
    pid_t pid_ = -1;
};

// The top-level windows that carry a class (a window manager's or Tk's own
// wrapper windows carry one), as xwininfo lists them: one line each.
std::vector<std::string> classed_top_levels(const std::string& display) {
    const std::string listing =
        kit::command_output("xwininfo -display " + display + " -root -children 2>&1");
    static const std::regex classed(R"(^\s+0x[0-9a-f]+ .*\(".*" ".*"\).*$)");
    std::vector<std::string> lines;
    std::istringstream stream(listing);
    for (std::string line; std::getline(stream, line);)
        if (std::regex_match(line, classed))
            lines.push_back(line);
    return lines;
}

// The window as the design places it on an 800x600 screen, on its own.
bool window_alone_in_place(const std::string& display) {
    const auto windows = classed_top_levels(display);
    return windows.size() == 1 &&
           windows[0].find(R"(("tolvane" "Tolvane")  310x235+480+315)") != std::string::npos;
}

struct Outcome {
    bool in_place = false;
    std::vector<std::string> top_levels;
    kit::Screenshot shot;
    bool still_running = false;
    std::string errors;
};

// Starts the program on `display`, lets the pointer enter the Remote tab's
// frame, where no button is, and reads back what it did.
Outcome run_on(const std::string& display, const fs::path& home) {
    Outcome run;
    const fs::path errors = home / "errors";
    const Program program(display, home, errors);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!window_alone_in_place(display) && program.running() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    // In from outside, then to a point of the frame beside the first column.
    kit::run_program({"env", "DISPLAY=" + display, "xdotool", "mousemove", "470", "420"});
    std::this_thread::sleep_for(100ms);
    kit::run_program({"env", "DISPLAY=" + display, "xdotool", "mousemove", "484", "420"});
    std::this_thread::sleep_for(700ms);
    run.in_place = window_alone_in_place(display);
    run.top_levels = classed_top_levels(display);
    run.shot = kit::Screenshot::of(display);
    run.still_running = program.running();
    run.errors = read(errors);
    return run;
}

int differing_pixels(const kit::Screenshot& a, const kit::Screenshot& b) {
    int differing = 0;
    for (int y = 315; y < 315 + 235; ++y)
        for (int x = 480; x < 480 + 310; ++x)
            differing += a.at(x, y) != b.at(x, y) ? 1 : 0;
    return differing;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ResourceDatabase : public testing::TestWithParam<std::tuple<Resources, Source>> {
  protected:
    void SetUp() override {
        const std::string row = testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = fs::temp_directory_path() /
              ("tolvane-resources-" + std::to_string(::getpid()) + "-" + replaced(row, "/", "-"));
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The window as it looks on a display without resources, made once.
    static const kit::Screenshot& clean_shot() {
        static const kit::Screenshot shot = [] {
            const fs::path home = fs::temp_directory_path() /
                                  ("tolvane-resources-clean-" + std::to_string(::getpid()));
            fs::create_directories(home);
            const kit::Xvfb display;
            Outcome clean = run_on(display.name(), home);
            fs::remove_all(home);
            return clean.in_place ? clean.shot : kit::Screenshot{};
        }();
        return shot;
    }

    fs::path dir;
};

} // namespace

TEST_P(ResourceDatabase, NothingRunsAndTheWindowIsItsOwnAndLooksAsWithout) {
    const auto& [tested, source] = GetParam();
    ASSERT_FALSE(clean_shot().rgb.empty()) << "the program without resources never came up";

    const kit::Xvfb display;
    const ForeignWindow foreign(display.name());
    const fs::path marker = dir / "marker";
    const std::string text =
        replaced(replaced(tested.text, "{marker}", marker.string()), "{foreign}", foreign.id());
    std::ofstream(source == Source::xdefaults ? dir / "home/.Xdefaults" : dir / "resources")
        << text;
    if (source != Source::xdefaults) {
        ASSERT_TRUE(kit::run_program({"env", "DISPLAY=" + display.name(), "xrdb", "-nocpp",
                                      source == Source::merged ? "-merge" : "-load",
                                      (dir / "resources").string()}));
    }
    // What Tk would read: the display's database, or without one the file.
    std::string query;
    kit::run_program({"env", "DISPLAY=" + display.name(), "xrdb", "-query"}, &query);
    EXPECT_EQ(query.empty(), source == Source::xdefaults) << query;

    const Outcome run = run_on(display.name(), dir / "home");
    EXPECT_TRUE(run.still_running) << "the start-up stopped: " << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(fs::exists(marker)) << "a resource's script ran";
    EXPECT_TRUE(run.in_place) << "not a top-level of its own, alone, where it belongs:\n"
                              << testing::PrintToString(run.top_levels);
    const std::string foreign_children = kit::command_output("xwininfo -display " + display.name() +
                                                             " -children -id " + foreign.id());
    EXPECT_NE(foreign_children.find("0 children"), std::string::npos) << foreign_children;
    ASSERT_FALSE(run.shot.rgb.empty());
    EXPECT_EQ(differing_pixels(run.shot, clean_shot()), 0)
        << "pixels of the window that differ from the window without resources";
}

namespace {

std::string row_name(const testing::TestParamInfo<std::tuple<Resources, Source>>& row) {
    static const char* const sources[] = {"Merged", "Loaded", "InXdefaults"};
    return std::string(std::get<0>(row.param).name) +
           sources[static_cast<int>(std::get<1>(row.param))];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Resources, ResourceDatabase,
                         testing::Combine(testing::ValuesIn(resources),
                                          testing::Values(Source::merged, Source::loaded,
                                                          Source::xdefaults)),
                         row_name);
