// Starting the program itself: where it finds its icon, and what happens
// without one. Each run gets its own display, watched for windows being
// mapped, and its own empty network namespace.

#include "isolation.hpp"
#include "process.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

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

    // Runs `program` for up to two seconds on a fresh display, after
    // `prefix`: a limit, or a user for whom root's bypass of file permissions
    // does not hold.
    Outcome start(const fs::path& program, const std::string& prefix = "") {
        const std::string& user = prefix;
        // -ac: the other user may use the display too.
        const std::string report =
            kit::command_output("unshare -n xvfb-run -a -s '-screen 0 800x600x24 -dpi 96 -ac' '" +
                                std::string(WATCH_MAPS_BINARY) + "' 2 " + user + "'" +
                                program.string() + "' 2> '" + (dir / "stderr").string() + "'");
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

namespace {

// A PNG of one grey, `width` by `height`, as any image program writes it; a
// large one compresses to almost nothing, as a decompression bomb does.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    std::ofstream out(path, std::ios::binary);
    const auto big_endian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24U), static_cast<char>(value >> 16U),
                           static_cast<char>(value >> 8U), static_cast<char>(value)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string typed = type + data;
        const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                 static_cast<uInt>(typed.size()));
        out << big_endian(static_cast<std::uint32_t>(data.size())) << typed
            << big_endian(static_cast<std::uint32_t>(crc));
    };
    out << "\x89PNG\r\n\x1a\n";
    // 8-bit grey, no interlace.
    chunk("IHDR", big_endian(width) + big_endian(height) + std::string("\x08\0\0\0\0", 5));
    z_stream stream{};
    deflateInit(&stream, Z_BEST_SPEED);
    std::string row(width + 1, '\0'); // each row: no filter, then its pixels
    std::string compressed;
    std::vector<unsigned char> buffer(1 << 16);
    for (std::uint32_t y = 0; y <= height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
        const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            compressed.append(reinterpret_cast<char*>(buffer.data()),
                              buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    chunk("IDAT", compressed);
    chunk("IEND", "");
}

// A start that fails: how the program's files are arranged, who starts it
// under which limits, and the one line it must end with, status 1, before
// any window is mapped.
struct Failure {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    // Put before the program: a limit, a user; "{user}" stands for
    // own_user().
    std::string prefix;
    // "{dir}" stands for the program's directory, "{parent}" for the one
    // above it; matched as a regular expression.
    std::string expected;
    friend void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }
};

const std::string nobody = "{user}";
const std::string nowhere = "; \\{parent\\}/share/tolvane/icon\\.png: No such file or directory";

const Failure failures[] = {
    {"Missing", [](const fs::path&) {}, "",
     "no icon: \\{dir\\}/icon\\.png: No such file or directory" + nowhere},
    {"NotAnImage", [](const fs::path& dir) { std::ofstream(dir / "icon.png") << "not a PNG"; }, "",
     "\\{dir\\}/icon\\.png: not a PNG image"},
    {"SymlinkLoop", [](const fs::path& dir) { fs::create_symlink("icon.png", dir / "icon.png"); },
     "", "no icon: \\{dir\\}/icon\\.png: Too many levels of symbolic links" + nowhere},
    {"LinkIntoADirectoryTheUserMayNotSearch",
     [](const fs::path& dir) {
         fs::create_directory(dir / "locked");
         fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png",
                       dir / "locked/icon.png");
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink("locked/icon.png", dir / "icon.png");
     },
     nobody, "no icon: \\{dir\\}/icon\\.png: Permission denied" + nowhere},
    // Opened as Tk would open it, a FIFO without a writer would hold the
    // start for ever.
    {"Fifo", [](const fs::path& dir) { ::mkfifo((dir / "icon.png").c_str(), 0644); }, "",
     "\\{dir\\}/icon\\.png: not a regular file"},
    {"Directory", [](const fs::path& dir) { fs::create_directory(dir / "icon.png"); }, "",
     "\\{dir\\}/icon\\.png: not a regular file"},
    {"Device", [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "icon.png"); }, "",
     "\\{dir\\}/icon\\.png: not a regular file"},
    // Its icon property would exceed the X server's largest request, which
    // ends the program with Xlib's report after the window is mapped.
    {"LargerThanTheDisplayTakes",
     [](const fs::path& dir) { write_png(dir / "icon.png", 2048, 2048); }, "",
     "\\{dir\\}/icon\\.png: 2048x2048 pixels is too large for an icon here"},
    // 390 KB that decode to 400 MB, refused from its header, within the
    // address space of a small machine.
    {"DecompressionBomb", [](const fs::path& dir) { write_png(dir / "icon.png", 20000, 20000); },
     "prlimit --as=268435456 ",
     "\\{dir\\}/icon\\.png: 20000x20000 pixels is too large for an icon here"},
    // Tcl ends the process with an abort when it cannot start its notifier's
    // thread (or allocate: AddressSpaceTooSmall below).
    {"NoThreadForTheUser",
     [](const fs::path& dir) {
         fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
     },
     nobody + "prlimit --nproc=1 ", "Tcl_WaitForEvent: unable to start notifier thread"},
    // Tcl's recursion overflows a stack this small while Tk starts: the
    // report runs on a stack of its own.
    {"StackOf32KiB",
     [](const fs::path& dir) {
         fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
     },
     "prlimit --stack=32768 ", "crashed while starting \\(SIGSEGV\\)"},
    {"StackOf64KiB",
     [](const fs::path& dir) {
         fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
     },
     "prlimit --stack=65536 ", "crashed while starting \\(SIGSEGV\\)"},
};

// A user for whom root's bypass of file permissions does not hold, and whose
// processes are counted against a process limit apart from every other
// process of the machine: the user of a user namespace of its own, in which
// it owns no file and has made no process yet. The machine's root keeps its
// exemption from process limits in any namespace, so it becomes nobody first.
std::string own_user() {
    return std::string(kit::machine_root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                           : "") +
           "unshare --user ";
}

// Why own_user() cannot run a program here, if it cannot: a chroot, or a
// system that refuses user namespaces to anyone.
std::optional<std::string> own_user_refused() {
    const std::string said = kit::command_output(own_user() + "true 2>&1 || echo failed");
    if (said.empty())
        return std::nullopt;
    return "this system gives no user namespace to another user: " +
           said.substr(0, said.find('\n'));
}

// What the program needs to read that the test's environment has it find in
// the build tree, copied into `dir` for a user who may not read that tree (a
// clone in a home only its owner may enter): the fontconfig file, with a cache
// there that user may write. Returns what to put before the user's command.
std::string readable_by_another_user(const fs::path& dir) {
    const char* fonts_conf = std::getenv("FONTCONFIG_FILE");
    if (fonts_conf == nullptr)
        return "";
    std::stringstream text;
    text << std::ifstream(fonts_conf).rdbuf();
    const fs::path cache = dir / "fontconfig-cache";
    fs::create_directory(cache);
    fs::permissions(cache, fs::perms::all);
    std::ofstream(dir / "fonts.conf")
        << std::regex_replace(text.str(), std::regex("<cachedir>[^<]*</cachedir>"),
                              "<cachedir>" + cache.string() + "</cachedir>");
    return "env FONTCONFIG_FILE=" + (dir / "fonts.conf").string() + " ";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A path as a regular expression matching exactly it.
std::string escaped(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

class StartupFailure : public StartupTest, public testing::WithParamInterface<Failure> {};

TEST_P(StartupFailure, EndsWithItsOneLineAndStatus1BeforeAnyWindow) {
    const Failure& failure = GetParam();
    std::string prefix = failure.prefix;
    if (prefix.find("{user}") != std::string::npos) {
        if (const auto why_not = own_user_refused())
            GTEST_SKIP() << *why_not;
        prefix = readable_by_another_user(dir) + replaced(prefix, "{user}", own_user());
    }
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space before main():
    // under an address-space limit the sanitized program cannot start at all.
    if (const auto at = prefix.find("prlimit --as="); at != std::string::npos)
        prefix.erase(at, prefix.find(' ', at + 8) + 1 - at);
    // Nor does it under a stack limit this small: its own start needs more.
    if (prefix.find("prlimit --stack=") != std::string::npos)
        GTEST_SKIP() << "AddressSanitizer needs more stack than the limit leaves";
#endif
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    failure.arrange(dir);
    const auto started = std::chrono::steady_clock::now();
    const Outcome run = start(dir / "tolvane", prefix);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run.ended, "status=1") << run.errors;
    EXPECT_FALSE(run.mapped_a_window);
    const std::string pattern =
        "tolvane: " +
        replaced(replaced(failure.expected, "\\{dir\\}", escaped(dir.string())), "\\{parent\\}",
                 escaped(dir.parent_path().string())) +
        "\n";
    EXPECT_TRUE(std::regex_match(run.errors, std::regex(pattern)))
        << "said: " << run.errors << "expected: " << pattern;
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupFailure, testing::ValuesIn(failures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The display going away under a running window (the X server ended, the
// session closed) ends the program with one line of its own, as a start-up
// failure does, not with Xlib's report.
TEST_F(StartupTest, LosingTheDisplayEndsItWithOneLine) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
    std::optional<kit::Xvfb> display(std::in_place);
    std::thread end_the_display([&display] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        display.reset();
    });
    const std::string ended = kit::command_output("DISPLAY=" + display->name() + " timeout 10 '" +
                                                  (dir / "tolvane").string() + "' 2>'" +
                                                  (dir / "stderr").string() + "'; echo status=$?");
    end_the_display.join();
    EXPECT_EQ(ended, "status=1\n");
    EXPECT_EQ(read(dir / "stderr"), "tolvane: lost the connection to the display\n");
}

// A scan holds some 760 descriptors at once; under the soft limit of 1024
// that many desktops keep, the program raises its own to 4096, as far as the
// hard limit allows, before anything else.
TEST_F(StartupTest, RaisesItsSoftDescriptorLimitForAScan) {
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
    struct Case {
        const char* limit;
        const char* soft_then_hard;
    };
    for (const Case& tested : {Case{"1024:8192", "4096 8192"}, Case{"1024:2048", "2048 2048"},
                               Case{"8192:8192", "8192 8192"}}) {
        SCOPED_TRACE(tested.limit);
        const std::string limits = kit::command_output(
            "xvfb-run -a -s '-screen 0 800x600x24' sh -c 'prlimit --nofile=" +
            std::string(tested.limit) + " \"" + (dir / "tolvane").string() +
            "\" & sleep 1; sed -n \"s/^Max open files *\\([0-9]*\\) *\\([0-9]*\\).*/\\1 \\2/p\" "
            "/proc/$!/limits; kill $!'");
        EXPECT_EQ(limits, std::string(tested.soft_then_hard) + "\n");
    }
}

// Too little address space for Tcl: it stops with an abort when it cannot
// allocate or start its notifier's thread, and the program turns that into
// its one line. Where the limit lies depends on the release's libraries:
// below some size the dynamic loader itself refuses, before the program has
// run a line. So the limit is raised from 32 MiB until the loader is content,
// and from there every limit must end in the one line, until one lets the
// window come up.
TEST_F(StartupTest, AddressSpaceTooSmallForTclEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
#endif
    fs::copy_file(TOLVANE_BINARY, dir / "tolvane");
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "resources/icon.png", dir / "icon.png");
    const std::regex tcl_failed("tolvane: (Cannot allocate memory|Tcl_WaitForEvent: unable to "
                                "start notifier thread)\n");
    const std::regex one_line("tolvane: [^\n]+\n");
    int ended_by_us = 0;
    int tcl_stopped = 0;
    for (int mib = 32; mib <= 96; mib += 2) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const Outcome run =
            start(dir / "tolvane", "prlimit --as=" + std::to_string(mib << 20) + " ");
        if (run.errors.find("error while loading shared libraries") != std::string::npos) {
            ASSERT_EQ(ended_by_us, 0) << "the loader refused after the program had run";
            continue;
        }
        if (run.ended == "status=running")
            break; // enough for the window
        // Past Tcl, Tk or Xft may be the first to run short: any of them
        // ends the same way.
        EXPECT_EQ(run.ended, "status=1") << run.errors;
        EXPECT_FALSE(run.mapped_a_window);
        // Fontconfig writes its own complaints when it runs short while it
        // reads its configuration files (at some 34 MiB here, the size
        // moving with the libraries the program links), and no caller can
        // silence them; the program's own line still follows them.
        static const std::regex fontconfig_says("Fontconfig (error|warning): [^\n]*\n");
        const std::string own = std::regex_replace(run.errors, fontconfig_says, "");
        EXPECT_TRUE(std::regex_match(own, one_line)) << "said: " << run.errors;
        EXPECT_EQ(own.find("std::"), std::string::npos) << "a C++ type's name: " << run.errors;
        EXPECT_EQ(own.find("unable to alloc"), std::string::npos) << "Tcl's words: " << run.errors;
        tcl_stopped += std::regex_match(own, tcl_failed) ? 1 : 0;
        ++ended_by_us;
    }
    EXPECT_GT(tcl_stopped, 0) << "no limit let the program start and still stopped Tcl";
}
