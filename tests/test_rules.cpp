// The program's rules that need nothing around them: what may stand in a URL
// as a player, how a refused status reads, and what file may be the window's
// icon. No test here opens a socket or a display, so this program runs
// anywhere, a package build among them, without a network of its own.

#include "address.hpp"
#include "failure.hpp"
#include "http.hpp"
#include "icon.hpp"
#include "placement.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

// Both loops stream the text itself into the failure message, so a failing run names the host that
// was judged wrongly. The accepted and the refused lists hold near neighbours: "player.lan."
// against "player.lan..", "3com.example" against "1.2.3", "_roku.lan" against "-lead.example".
TEST(Address, AcceptsDottedAddressesAndHostNamesOnly) {
    // One trailing dot is accepted after a name, but "1.2.3.4." in the list below is refused: the
    // dot makes a name absolute and has no meaning after an address. A leading digit is no
    // obstacle, as "3com.example" shows, as long as the whole does not read as a number.
    for (const char* host : {"192.168.1.20", "10.0.0.1", "255.255.255.255", "0.0.0.0", "localhost",
                             "living-room", "roku.lan", "a1.b-2.example", "3com.example", "my_roku",
                             "_roku.lan", "player.lan.", "living-room."})
        EXPECT_TRUE(address::is_host(host)) << host;

    // One letter more than the 63 that DNS allows in a label.
    const std::string long_label(64, 'a');
    std::string long_name;
    // Nine characters a turn: 28 turns give 252, still under 254, so a 29th makes it 261. Each
    // label is eight letters long, so the total length is the one ground for refusing this name;
    // even without its last dot it has 260 characters, above the 253 that DNS allows.
    while (long_name.size() < 254)
        long_name += "abcdefgh.";
    for (const std::string& text : {std::string(),
                                    std::string("1.2.3.4:99"),
                                    std::string("1.2.3.4/x"),
                                    std::string("user@1.2.3.4"),
                                    std::string("a b"),
                                    std::string("1.2.3.4 "),
                                    std::string("http://1.2.3.4"),
                                    std::string("1.2.3"),
                                    std::string("1.2.3.4.5"),
                                    std::string("1.2.3.4."),
                                    std::string("player.lan.."),
                                    std::string("."),
                                    std::string(".."),
                                    std::string("256.1.1.1"),
                                    std::string("01.2.3.4"),
                                    std::string("3232235777"),
                                    std::string("0x7f.1"),
                                    std::string("0x7f000001"),
                                    std::string("1.0xff.0.1"),
                                    std::string("-lead.example"),
                                    std::string("trail-.example"),
                                    std::string("a..b"),
                                    std::string(".a"),
                                    std::string("[::1]"),
                                    std::string("::1"),
                                    std::string("caf\xc3\xa9"),
                                    std::string("a\nb"),
                                    std::string("a\tb"),
                                    std::string("$tcl_version"),
                                    std::string("[exec ls]"),
                                    std::string("a;b"),
                                    std::string("a%2fb"),
                                    std::string("a#b"),
                                    std::string("a?b"),
                                    std::string("a\\b"),
                                    std::string("a\0b", 3),
                                    long_label,
                                    long_name})
        EXPECT_FALSE(address::is_host(text)) << text;
}

TEST(Address, BuildsThePlayerUrlOrRefuses) {
    EXPECT_EQ(address::player_url("10.0.0.7", 8060, "/keypress/home"),
              "http://10.0.0.7:8060/keypress/home");
    EXPECT_EQ(address::player_url("tv.lan", 8060, "/"), "http://tv.lan:8060/");
    EXPECT_THROW(address::player_url("10.0.0.7:1", 8060, "/"), std::invalid_argument);
    EXPECT_THROW(address::player_url("evil/", 8060, "/"), std::invalid_argument);
}

TEST(Http, DescribesARefusedStatusByItsCodeAndName) {
    // The last two rows have a number for which no name is given: the text then ends after the
    // number, without a trailing space.
    const std::pair<long, const char*> cases[] = {{404, "HTTP 404 Not Found"},
                                                  {403, "HTTP 403 Forbidden"},
                                                  {301, "HTTP 301 Moved Permanently"},
                                                  {503, "HTTP 503 Service Unavailable"},
                                                  {418, "HTTP 418"},
                                                  {199, "HTTP 199"}};
    for (const auto& [status, text] : cases)
        EXPECT_EQ(http::status_description(status), text);
}

// The window is 310x235 and is kept 10 pixels from the right edge and 50 from the bottom. On an
// 800x600 screen that puts its top left at 800-310-10 = 480 and 600-235-50 = 315. Where no monitor
// shows the whole window there, the same sum is done with the edges of the nearest monitor that
// can hold it.
TEST(Placement, KeepsTheDesignsCornerWhereAMonitorShowsItAndElseTheNearestMonitors) {
    using placement::Area;
    using placement::Point;
    struct Row {
        const char* name;
        std::vector<Area> monitors; // the screen is the box around them
        // The window's expected top left corner, in screen coordinates.
        Point place;
    };
    // Two rows traced. "Six pixels short": the 3280x1080 screen gives {2960, 795}, whose lower
    // edge 795+235 = 1030 passes the right monitor's 1024, so y becomes 1024-235-50 = 739. "Only
    // monitors too small": the second monitor's top left is {200, 0}, but a 400 wide screen leaves
    // room for x up to 400-310 = 90, hence {90, 0}.
    const Row rows[] = {
        {"no monitors reported", {}, {480, 315}},
        {"one monitor", {{0, 0, 800, 600}}, {480, 315}},
        {"two of one height side by side",
         {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
         {3520, 795}},
        {"the right one shorter, tops aligned",
         {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}},
         {4160, 795}},
        {"the same, the right one listed first",
         {{2560, 0, 1920, 1080}, {0, 0, 2560, 1440}},
         {4160, 795}},
        {"the right one shorter, bottoms aligned",
         {{0, 0, 2560, 1440}, {2560, 360, 1920, 1080}},
         {4160, 1155}},
        {"the right one taller", {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}, {4160, 1155}},
        {"stacked, one width", {{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}, {1600, 1875}},
        {"stacked, the lower one narrower",
         {{0, 0, 2560, 1440}, {0, 1440, 1920, 1080}},
         {1600, 2235}},
        {"stacked, the upper one narrower",
         {{0, 0, 1920, 1080}, {0, 1080, 2560, 1440}},
         {2240, 2235}},
        {"the right one six pixels short of the corner",
         {{0, 0, 1920, 1080}, {2000, 0, 1280, 1024}},
         {2960, 739}},
        {"a monitor too small for the window, nearer than the other",
         {{0, 0, 1920, 1080}, {1920, 880, 200, 200}},
         {1600, 795}},
        {"only monitors too small: the top left of the nearest, kept on the screen",
         {{0, 0, 200, 200}, {200, 0, 200, 200}},
         {90, 0}},
    };
    for (const Row& row : rows) {
        // Used as it stands by the row without monitors, which therefore expects the same place as
        // a single 800x600 monitor.
        Area screen{0, 0, 800, 600};
        if (!row.monitors.empty()) {
            screen = row.monitors.front();
            for (const Area& monitor : row.monitors) {
                // A monitor's far edge is its offset plus its size: 2560x1440 at 0 with 1920x1080
                // at 2560 makes the screen 4480 wide and 1440 high.
                screen.width = std::max(screen.width, monitor.x + monitor.width);
                screen.height = std::max(screen.height, monitor.y + monitor.height);
            }
        }
        EXPECT_EQ(placement::lower_right(screen, row.monitors, {310, 235}, {10, 50}), row.place)
            << row.name;
    }
}

// A failure says what the system says: for a failed allocation anywhere (a
// key, a check, a Lookup), never the C++ type's name.
TEST(Failure, AFailedAllocationReadsInTheSystemsWords) {
    // The expected words are glibc's for ENOMEM in the C locale; another C library or a translated
    // locale may word it differently.
    EXPECT_EQ(net::system_description(ENOMEM), "Cannot allocate memory");
    EXPECT_EQ(net::description(std::bad_alloc()), "Cannot allocate memory");
    // This type derives from std::bad_alloc and is what new[] throws for an impossible length, so
    // it has to read the same as its base.
    EXPECT_EQ(net::description(std::bad_array_new_length()), "Cannot allocate memory");
    // An exception that is no failed allocation keeps its own message unchanged.
    EXPECT_EQ(net::description(std::runtime_error("Connection refused")), "Connection refused");
}

// The server takes any geometry for a monitor: one may reach past the screen,
// where it shows nothing.
TEST(Placement, GoesByTheMonitorsPartsOnTheScreenAndStaysOnIt) {
    using placement::Area;
    using placement::Point;
    // The screen is a field of its own here, not worked out from the monitors as in the other
    // placement test: a box drawn around them would take in the very parts that must lie outside
    // it.
    struct Row {
        const char* name;
        Area screen;
        std::vector<Area> monitors;
        Point place;
    };
    // In the first row the limits are 800-310 = 490 and 600-235 = 365, both below the monitor's
    // 600 and 400. A monitor that starts at x = 800 on an 800 wide screen has no column left on
    // it, since the last is 799. In the last row 200-310-10 and 100-235-50 are both negative and
    // are raised to 0.
    const Row rows[] = {
        // Clipped, 200x200+600+400: too small, so the window's top left goes
        // to its top left, as far as the window stays on the screen; it
        // then covers all that the monitor shows.
        {"a monitor reaching past the lower right",
         {0, 0, 800, 600},
         {{600, 400, 800, 600}},
         {490, 365}},
        {"a monitor wholly past the edge: the screen",
         {0, 0, 800, 600},
         {{900, 0, 800, 600}},
         {480, 315}},
        {"one past the edge beside one on the screen",
         {0, 0, 800, 600},
         {{0, 0, 800, 600}, {800, 0, 1920, 1080}},
         {480, 315}},
        {"a screen smaller than the window: its top left", {0, 0, 200, 100}, {}, {0, 0}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(placement::lower_right(row.screen, row.monitors, {310, 235}, {10, 50}), row.place)
            << row.name;
}

// The rows come in pairs around each limit of the encoding, one just inside and one just outside,
// so a comparison that is off by one fails a row that names the limit.
TEST(Utf8, TakesEveryCodePointInItsShortestFormAndNothingElse) {
    struct Row {
        const char* name;
        // A std::string, since a NUL is valid text: the s suffix on "roku\0x" keeps all six bytes,
        // where a plain literal would stop after "roku".
        std::string bytes;
        bool valid;
    };
    using namespace std::string_literals;
    // Several limits lie in the second byte, not the lead. E0 A0 80 decodes to U+0800, but E0 9F
    // BF to U+07FF, which fits two bytes and so is overlong. In the same way ED may be followed by
    // 9F at most, F0 by 90 at least, and F4 by 8F at most: F4 90 80 80 would be U+110000.
    const Row rows[] = {
        {"empty", "", true},
        {"ASCII with NUL", "roku\0x"s, true},
        {"U+0080, first of two bytes", "\xC2\x80", true},
        {"U+07FF, last of two bytes", "\xDF\xBF", true},
        {"U+0800, first of three bytes", "\xE0\xA0\x80", true},
        {"U+D7FF, last before the surrogates", "\xED\x9F\xBF", true},
        {"U+E000, first after the surrogates", "\xEE\x80\x80", true},
        {"U+FFFF, last of three bytes", "\xEF\xBF\xBF", true},
        {"U+10000, first of four bytes", "\xF0\x90\x80\x80", true},
        {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", true},
        {"mixed text", "caf\xC3\xA9 \xE2\x8C\x82 \xF0\x9F\x93\xBA roku", true},

        {"U+110000, above the last code point", "\xF4\x90\x80\x80", false},
        {"U+13FFFF, above the last code point", "\xF4\xBF\xBF\xBF", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"six-byte form", "\xFC\x84\x80\x80\x80\x80", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB3\xBA", false},
        {"overlong NUL in two bytes", "\xC0\x80", false},
        {"overlong U+007F in two bytes", "\xC1\xBF", false},
        {"overlong NUL in three bytes", "\xE0\x80\x80", false},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false},
        {"overlong NUL in four bytes", "\xF0\x80\x80\x80", false},
        {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false},
        {"lone continuation 80", "roku \x80", false},
        {"lone continuation BF", "\xBF roku", false},
        {"two bytes of three, then text", "\xE2\x82 roku", false},
        {"three bytes of four at the end", "roku \xF0\x9F\x93", false},
        {"lead byte at the end", "roku \xC3", false},
        {"continuation replaced by a lead", "\xE2\xC2\x80", false},
        {"F5, never a lead", "\xF5\x80\x80\x80", false},
        {"F7, never a lead", "\xF7\xBF\xBF\xBF", false},
        {"FE", "roku \xFE", false},
        {"FF", "roku \xFF", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(utf8::is_valid(row.bytes), row.valid) << row.name;
}

namespace {

// The start of a PNG: the signature and the IHDR chunk's length, type, width
// and height, which is all the check reads.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // PNG stores its numbers with the highest byte first: 4096 is appended as 00 00 10 00.
    const auto big_endian = [&bytes](std::uint32_t value) {
        // The shift is signed because the loop ends when it drops from 0 to -8; an unsigned one
        // would wrap round and go on.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU));
    };
    // The length of the IHDR data: four bytes each for width and height and the five that end the
    // string.
    big_endian(13);
    bytes += "IHDR";
    big_endian(width);
    big_endian(height);
    return bytes + std::string(5, '\0'); // depth, colour type, methods
}

// Works on its own copy of the bytes. The position counts from 0, while the file names in the
// table count from 1, so "byte5.png" changes position 4. A position past the end throws instead of
// writing outside the string.
std::string changed(std::string bytes, std::size_t at, char to) {
    bytes.at(at) = to;
    return bytes;
}

// Gives each test a fresh directory of its own and removes it with all its content afterwards, so
// file names can repeat between tests and between runs side by side.
class Icon : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "tolvane-icon-XXXXXX";
        // mkdtemp() writes the name it chose over the X's, so it needs a writable buffer, and the
        // path is known only after the call. If it fails, the assertion leaves SetUp() and
        // GoogleTest skips the test's body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before the path is returned. Writing a std::string keeps the NULs that the headers contain.
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

// What check() says of `path`: "" when it takes it.
std::string refusal(const std::string& path, std::uint64_t most_pixels) {
    // Only icon::Error becomes text. Another exception type passes through and fails the test, so
    // it cannot be mistaken for a refusal.
    try {
        icon::check(path, most_pixels);
    } catch (const icon::Error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST_F(Icon, TakesAPngByItsHeaderUpToTheMostPixels) {
    // The limit is on the product of the sides, not on either side: 4096x1 is exactly 4096 pixels
    // and passes, while 64x65 is 4160 and does not.
    const std::uint64_t most = 64 * 64;
    struct Case {
        const char* name;
        std::string bytes;
        const char* refused; // after "PATH: "; nullptr when taken
    };
    // The check needs 24 bytes: 8 of signature, 4 of length, 4 of type and 4 for each side.
    // "short.png" has 23 and so lacks the last byte of the height. "late-header.png" gives its
    // length of 16 explicitly, as its literal contains NULs, and then appends a header without its
    // first 8 bytes, the signature.
    const Case cases[] = {
        {"icon.png", png_header(64, 64), nullptr},
        {"flat.png", png_header(4096, 1), nullptr},
        {"over.png", png_header(64, 65), "64x65 pixels is too large for an icon here"},
        // 2^32 pixels: the product must not wrap to 0.
        {"wrap.png", png_header(65536, 65536), "65536x65536 pixels is too large for an icon here"},
        {"short.png", png_header(64, 64).substr(0, 23), "not a PNG image"},
        {"empty.png", "", "not a PNG image"},
        {"photo.jpg", "\xff\xd8\xff\xe0" + png_header(64, 64).substr(4), "not a PNG image"},
        // The signature's second half, "\r\n\x1a\n", is what a copy that
        // converts line ends mangles; each of its bytes counts.
        {"byte5.png", changed(png_header(64, 64), 4, '\n'), "not a PNG image"},
        {"byte6.png", changed(png_header(64, 64), 5, '\r'), "not a PNG image"},
        {"byte7.png", changed(png_header(64, 64), 6, '\0'), "not a PNG image"},
        {"byte8.png", changed(png_header(64, 64), 7, '\r'), "not a PNG image"},
        // Another chunk first: IHDR must lead.
        {"late-header.png",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\0IEND", 16) + png_header(64, 64).substr(8),
         "not a PNG image"},
    };
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        const std::string path = file(tested.name, tested.bytes);
        // The message starts with the full path, which differs from run to run, so the expected
        // text is put together here.
        EXPECT_EQ(refusal(path, most),
                  tested.refused == nullptr ? "" : path + ": " + tested.refused);
    }
}

TEST_F(Icon, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
    // A FIFO that no one writes to would hold a plain open() for ever.
    const std::string fifo = dir_ + "/fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir_ + "/directory.png";
    std::filesystem::create_directory(directory);
    // /dev/null opens at once, so this entry shows that the kind of file decides, not whether
    // opening it succeeds; the other two end in ".png", which does not help them either.
    for (const std::string& path : {fifo, directory, std::string("/dev/null")})
        EXPECT_EQ(refusal(path, 64 * 64), path + ": not a regular file");

    const std::string link = dir_ + "/link.png";
    // A link is judged by what it points to: the target is a regular file of 16x16 = 256 pixels,
    // so the link is taken.
    std::filesystem::create_symlink(file("target.png", png_header(16, 16)), link);
    EXPECT_EQ(refusal(link, 64 * 64), "");

    const std::string missing = dir_ + "/missing.png";
    // Checked for its type here and for its text below, because refusal() catches the base type
    // and would not tell Unopenable from another icon::Error.
    EXPECT_THROW(icon::check(missing, 64 * 64), icon::Unopenable);
    EXPECT_EQ(refusal(missing, 64 * 64), missing + ": No such file or directory");
}
