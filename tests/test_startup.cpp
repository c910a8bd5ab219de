// Starting the program itself: where it finds its icon, and what happens
// without one. Each run gets its own display, watched for windows being
// mapped, and its own empty network namespace.

#include "isolation.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::string ended; // "status=N", "signal=N" or "status=running"
    std::string errors;
    bool mapped_a_window;
};

class StartupTest : public testing::Test {
  protected:
    void SetUp() override {
        // The program is started only in a network namespace of its own.
        if (const auto why_not = kit::OwnNetwork::unavailable())
            GTEST_SKIP() << *why_not;
        dir = fs::temp_directory_path() / ("tolvane-startup-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `program` for up to two seconds on a fresh display, as root or as
    // a user for whom root's bypass of file permissions does not hold.
    Outcome start(const fs::path& program, bool as_nobody = false) {
        const std::string user =
            as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        // -ac: the other user may use the display too.
        const std::string report =
            command_output("unshare -n xvfb-run -a -s '-screen 0 800x600x24 -dpi 96 -ac' '" +
                           std::string(WATCH_MAPS_BINARY) + "' 2 " + user + "'" + program.string() +
                           "' 2> '" + (dir / "stderr").string() + "'");
        const auto space = report.find(' ');
        if (report.rfind("mapped=", 0) != 0 || space == std::string::npos)
            return {"no report: " + report, read(dir / "stderr"), false};
        return {report.substr(space + 1, report.find('\n') - space - 1), read(dir / "stderr"),
                report.rfind("mapped=yes", 0) == 0};
    }

    static std::string read(const fs::path& file) {
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        return text.str();
    }

    fs::path dir;
};

} // namespace

TEST_F(StartupTest, FindsItsIconBesideItself) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
    const Outcome run = start(dir / "tolvane");
    EXPECT_EQ(run.ended, "status=running") << "it should run until stopped";
    EXPECT_TRUE(run.mapped_a_window);
    EXPECT_EQ(run.errors, "");
}

TEST_F(StartupTest, FindsItsIconWhereItIsInstalled) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share/tolvane");
    fs::copy_file(TOLVANE_BINARY, dir / "bin/tolvane");
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png",
                  dir / "share/tolvane/icon.png");
    const Outcome run = start(dir / "bin/tolvane");
    EXPECT_EQ(run.ended, "status=running");
    EXPECT_TRUE(run.mapped_a_window);
}

TEST_F(StartupTest, WithoutItsIconItStopsWithOneLineAndNoWindow) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "not an image" : "missing");
        if (unreadable)
            std::ofstream(dir / "icon.png") << "not a PNG";
        const Outcome run = start(dir / "tolvane");
        EXPECT_EQ(run.ended, "status=1") << "it should stop by itself, failing";
        EXPECT_FALSE(run.mapped_a_window);
        EXPECT_EQ(run.errors.rfind("tolvane: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    }
}

// An icon path that cannot even be examined ends the same way, in one line
// and status 1, not in an uncaught exception and a core dump.
TEST_F(StartupTest, AnIconPathThatCannotBeExaminedStopsItWithOneLine) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool as_nobody;
    };
    const Case cases[] = {
        {"a symlink loop", [&] { fs::create_symlink("icon.png", dir / "icon.png"); }, false},
        {"a link into a directory the user may not search",
         [&] {
             fs::create_directory(dir / "locked");
             fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png",
                           dir / "locked/icon.png");
             fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink("locked/icon.png", dir / "icon.png");
         },
         true},
    };
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        fs::remove(dir / "icon.png");
        tested.arrange();
        const Outcome run = start(dir / "tolvane", tested.as_nobody);
        EXPECT_EQ(run.ended, "status=1") << run.errors;
        EXPECT_FALSE(run.mapped_a_window);
        EXPECT_EQ(run.errors.rfind("tolvane: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_EQ(run.errors.find("terminate"), std::string::npos) << run.errors;
    }
}
