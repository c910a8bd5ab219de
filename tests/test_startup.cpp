// Starting the program itself: where it finds its icon, and what happens
// without one. Each run gets its own display, watched for windows being
// mapped, and its own empty network namespace.

#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::string exit_status;
    std::string errors;
    bool mapped_a_window;
};

class StartupTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!can_isolate_network())
            GTEST_SKIP() << "starting the program needs a network namespace, which needs root";
        dir = fs::temp_directory_path() / ("tolvane-startup-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `program` for up to two seconds on a fresh display.
    Outcome start(const fs::path& program) {
        const auto script = dir / "run.sh";
        std::ofstream(script) << "xev -root -event substructure > '" << (dir / "xev").string()
                              << "' & sleep 0.5\n"
                              << "timeout 2 '" << program.string() << "' 2> '"
                              << (dir / "stderr").string() << "'\n"
                              << "echo $? > '" << (dir / "status").string() << "'\n"
                              << "sleep 0.3; kill %1\n";
        command_output("unshare -n xvfb-run -a -s '-screen 0 800x600x24 -dpi 96' sh '" +
                       script.string() + "'");
        return {read(dir / "status"), read(dir / "stderr"),
                read(dir / "xev").find("MapNotify") != std::string::npos};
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
    EXPECT_EQ(run.exit_status, "124\n") << "it should run until stopped";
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
    EXPECT_EQ(run.exit_status, "124\n");
    EXPECT_TRUE(run.mapped_a_window);
}

TEST_F(StartupTest, WithoutItsIconItStopsWithOneLineAndNoWindow) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "not an image" : "missing");
        if (unreadable)
            std::ofstream(dir / "icon.png") << "not a PNG";
        const Outcome run = start(dir / "tolvane");
        EXPECT_NE(run.exit_status, "0\n");
        EXPECT_NE(run.exit_status, "124\n") << "it should stop by itself";
        EXPECT_FALSE(run.mapped_a_window);
        EXPECT_EQ(run.errors.rfind("tolvane: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    }
}
