// The Settings tab's address rows: the entry, Edit, Save, and the check that
// accepts an address only when a player answers there.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "isolation.hpp"
#include "own_names.hpp"
#include "window.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// Puts text through the address entry with enter_address, then compares four things: the address
// the window stored, the entry's text and state, the status line, and the requests a fake player
// recorded. The recorded requests show whether a refusal came before or after the player was
// asked. Whatever the check depends on, such as the player's root page, the name files or the
// environment, has to be set before enter_address or the Save button runs it. AddressByName adds
// name files of the test's own, and RejectionTest takes one flow through a table of refused texts.
class AddressTest : public WindowTest {
  protected:
    kit::Player player;
};

TEST_F(AddressTest, TheDisabledEntryTakesNoTypingUntilEdit) {
    tk.call({roku.notebook, "select", roku.settings_frame});
    run_for(100ms);
    tk.call({roku.ip_input, "insert", "end", "typed"});
    EXPECT_EQ(entry_text(), "");
    EXPECT_EQ(tk.call({"tk_focusNext", roku.save_ip_button}).str(), roku.lookup_button)
        << "keyboard traversal skips the disabled entry";

    invoke(roku.edit_ip_button);
    EXPECT_EQ(entry_state(), "normal");
    // The test display has no window manager to hand the window the focus.
    EXPECT_EQ(tk.call({"focus", "-lastfor", "."}).str(), roku.ip_input);
    tk.call({roku.ip_input, "insert", "end", "typed"});
    // The cursor now stands at 5, after the five characters of "typed", so an Edit that left it
    // alone would give "5" below, not "0".
    tk.call({roku.ip_input, "icursor", "end"});
    invoke(roku.edit_ip_button);
    EXPECT_EQ(tk.call({roku.ip_input, "index", "insert"}).str(), "0")
        << "Edit puts the cursor first";
}

TEST_F(AddressTest, ATrimmedAddressIsCheckedAndAcceptedSilently) {
    enter_address(" \t " + player.ip() + "  ");
    EXPECT_EQ(roku.roku_ip, player.ip());
    EXPECT_EQ(entry_text(), " \t " + player.ip() + "  ") << "the entry keeps what was typed";
    EXPECT_EQ(entry_state(), "disabled");
    EXPECT_EQ(status(), "");
    const auto requests = player.requests();
    // Stops the test here on a wrong count, because requests[0] on an empty list would be
    // undefined behaviour.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(AddressTest, WhiteSpaceOfEveryKindIsTrimmed) {
    // The last four are several bytes long in UTF-8, so each space is a string and trimming byte
    // by byte against the ASCII set would miss them.
    for (const std::string space :
         {" ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\u2003", "\u3000", "\u2028"}) {
        SCOPED_TRACE(testing::PrintToString(space));
        // Without the reset, the address accepted in the previous round would satisfy the check
        // below even if this round stored nothing.
        roku.roku_ip.reset();
        std::string padded = space;
        padded.append(space).append(player.ip()).append(space);
        enter_address(padded);
        EXPECT_EQ(roku.roku_ip, player.ip());
        EXPECT_EQ(status(), "");
    }
}

// Names are looked up through name files of the test's own, never through
// this machine's.
using AddressByName = kit::WithOwnNames<AddressTest>;

TEST_F(AddressByName, ANameThatDoesNotResolveIsRefused) {
    // A name server where nothing listens.
    replace_file("/etc/resolv.conf", kit::resolv_conf("127.0.0.53"));
    enter_address("no-such-player.invalid");
    EXPECT_EQ(status(), "Invalid Roku IP provided");
    EXPECT_EQ(roku.roku_ip, std::nullopt);
}

TEST_F(AddressTest, ALaterSuccessReplacesAnEarlierAddress) {
    kit::Player second;
    enter_address(player.ip());
    enter_address(second.ip());
    EXPECT_EQ(roku.roku_ip, second.ip());
    invoke(roku.home_button);
    EXPECT_EQ(second.requests().back().path, "/keypress/home");
    // The one request is the first address check, so the key press went to the second player
    // alone.
    EXPECT_EQ(player.request_count(), 1u);
}

TEST_F(AddressByName, AHostNameThatResolvesIsAcceptedLikeAnAddress) {
    // The player at 127.0.0.1:8060, named in the test's own /etc/hosts.
    replace_file("/etc/hosts", "127.0.0.1 localhost\n");
    kit::Player local("127.0.0.1");
    enter_address("localhost");
    EXPECT_EQ(roku.roku_ip, "localhost");
    EXPECT_EQ(local.request_count(), 1u);
}

struct Rejection {
    const char* name;
    kit::Answer root;  // what the player serves as its root page
    std::string typed; // "{ip}" stands for the player's address
    // Whether the check gets as far as asking the player. It is false for "{ip}:99" although that
    // text contains the player's address, because the text is refused first.
    bool reaches_player;
    // googletest finds this by argument-dependent lookup and prints the row's name instead of the
    // bytes of the whole struct.
    friend void PrintTo(const Rejection& r, std::ostream* out) { *out << r.name; }
};

class RejectionTest : public AddressTest, public testing::WithParamInterface<Rejection> {
  protected:
    // The table cannot hold the address, since each test has its own player, so it is filled in
    // here. Only the first "{ip}" is replaced: "{ip}}{" becomes the address followed by "}{", and
    // a text without the placeholder, such as "::1", is returned unchanged.
    std::string typed() {
        std::string text = GetParam().typed;
        const auto at = text.find("{ip}");
        if (at != std::string::npos)
            text.replace(at, 4, player.ip());
        return text;
    }
};

TEST_P(RejectionTest, FailsTheCheckEmptiesTheEntryAndForgetsTheAddress) {
    // An earlier address, to be forgotten: a loopback one, so that nothing
    // leaves this machine even if it were not.
    roku.roku_ip = kit::random_loopback_ip();
    player.answer_root(GetParam().root);
    enter_address(typed());
    EXPECT_EQ(status(), "Invalid Roku IP provided");
    EXPECT_EQ(entry_text(), "") << "after Edit the entry is emptied";
    EXPECT_EQ(entry_state(), "disabled");
    // Fatal, because the Up button pressed next would send a key to any address still stored.
    ASSERT_EQ(roku.roku_ip, std::nullopt);
    EXPECT_EQ(player.request_count(), GetParam().reaches_player ? 1u : 0u);

    invoke(roku.up_button);
    EXPECT_EQ(status(), "Use Edit button to store Roku IP");
    // The count is the same as before the key press, so without a stored address no key reached
    // the player.
    EXPECT_EQ(player.request_count(), GetParam().reaches_player ? 1u : 0u);
}

// A page the check accepts, so the rows that use it can fail only because of the text typed.
const kit::Answer player_page{200, "<root>roku</root>"};

// NotAPlayersPage alone expects a request: its text is a plain address, and the 404 refuses it
// even though the body says "roku". The last argument names each case after its row, and
// googletest needs those names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Typed, RejectionTest,
    testing::Values(Rejection{"Empty", player_page, "", false},
                    Rejection{"Blank", player_page, " \t ", false},
                    // Which pages are a player's is the check's own table
                    // (test_answers.cpp); here, one that is not, as the window takes it.
                    Rejection{"NotAPlayersPage", {404, "roku"}, "{ip}", true},
                    Rejection{"Refused", player_page, "127.0.0.0", false},
                    Rejection{"PathAfterAddress", player_page, "{ip}/x", false},
                    Rejection{"PortAfterAddress", player_page, "{ip}:8060", false},
                    Rejection{"OtherPort", player_page, "{ip}:99", false},
                    Rejection{"UserBeforeAddress", player_page, "user@{ip}", false},
                    Rejection{"InnerSpace", player_page, "{ip} x", false},
                    Rejection{"TwoWords", player_page, "a b", false},
                    Rejection{"Scheme", player_page, "http://{ip}", false},
                    Rejection{"TclVariable", player_page, "$tcl_version", false},
                    Rejection{"TclBraces", player_page, "{ip}}{", false},
                    Rejection{"TclBackslash", player_page, "{ip}\\", false},
                    Rejection{"TclSemicolon", player_page, "{ip}; exit", false},
                    Rejection{"PastedNewline", player_page, "{ip}\nexit", false},
                    Rejection{"PastedTab", player_page, "{ip}\t1", false},
                    Rejection{"TenThousandCharacters", player_page, std::string(10000, 'a'), false},
                    Rejection{"NonAsciiLetters", player_page, "caf\u00e9.lan", false},
                    Rejection{"Ipv6Literal", player_page, "::1", false},
                    Rejection{"Ipv6InBrackets", player_page, "[::1]", false},
                    Rejection{"HexNumber", player_page, "0x7f.1", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AddressTest, TextMeantForTclIsOnlyText) {
    // The process id keeps test runs going on at the same time from seeing each other's marker.
    const auto marker = std::filesystem::temp_directory_path() /
                        ("tolvane-" + std::to_string(::getpid()) + "-executed");
    // A file left by an earlier process with the same id would otherwise look like an executed
    // command.
    std::filesystem::remove(marker);
    for (const std::string& text :
         {"[exec touch " + marker.string() + "]", "[exec touch " + marker.string() + "];",
          "\\[exec touch " + marker.string() + "\\]", "{*}[exec touch " + marker.string() + "]"}) {
        enter_address(text);
        EXPECT_EQ(status(), "Invalid Roku IP provided") << text;
        EXPECT_EQ(entry_text(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a command in the entry was run";
    EXPECT_EQ(player.request_count(), 0u);
}

TEST_F(AddressTest, SaveWithoutEditRechecksTheShownTextAndKeepsIt) {
    enter_address(player.ip());
    ASSERT_EQ(roku.roku_ip, player.ip());
    // Still a 200, but without "roku" in the body, so the address that was just accepted now fails
    // on the page alone.
    player.answer_root({200, "no player here"});
    invoke(roku.save_ip_button);
    EXPECT_EQ(status(), "Invalid Roku IP provided");
    EXPECT_EQ(entry_text(), player.ip()) << "a disabled entry keeps its text";
    EXPECT_EQ(roku.roku_ip, std::nullopt);
    // One request from the first check and one from the second, so Save asked the player again
    // instead of reusing the earlier result.
    EXPECT_EQ(player.request_count(), 2u);
}

TEST_F(AddressTest, TheRejectionIsClearedAfterThreeSeconds) {
    wait_out_the_first_clear();
    enter_address("not an address");
    EXPECT_TRUE(shown_until_cleared("Invalid Roku IP provided", 3s));
}

TEST_F(AddressTest, ProxiesFromTheEnvironmentAreIgnored) {
    // A proxy that would swallow every request.
    kit::Hostile proxy(kit::Misbehaviour::never_answers);
    const std::string url = "http://" + proxy.ip() + ":8060";
    // libcurl reads http_proxy in lower case only and the other variables in either case, so both
    // spellings of each are set.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::setenv(name, url.c_str(), 1);
    enter_address(player.ip());
    invoke(roku.back_button);
    // Cleared before the expectations: the environment belongs to the whole process, and the fatal
    // assertion below could leave the test early with the proxy still set for later tests.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    EXPECT_EQ(roku.roku_ip, player.ip());
    EXPECT_EQ(status(), "");
    // The address check and the Back key both reached the player directly. Fatal, since the next
    // line reads the second request.
    ASSERT_EQ(player.request_count(), 2u);
    EXPECT_EQ(player.requests()[1].path, "/keypress/back");
}
