// What the player's three requests make of each kind of answer: the key
// command, the address check and the lookup's probe, each driven directly
// against peers that answer as players do, refuse, or break HTTP on purpose.
// What the window shows of a failure is the window tests' business.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "load.hpp"
#include "own_names.hpp"
#include "player.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using kit::Misbehaviour;

struct NothingListens {};

const char* const limited_mode_line =
    "Limited mode. On the player: Settings \u203A System \u203A Advanced system "
    "settings \u203A Control by mobile apps \u203A Network access: Enabled";

// Who is at the address: nobody, a peer that misbehaves, or a player that
// answers every key with the given answer and everything else as players do.
using Peer = std::variant<NothingListens, Misbehaviour, kit::Answer>;

// The players' Limited-mode refusal, whose words end at byte `end` of the
// body and its full stop one byte later.
kit::Answer limited_mode_ending_at(std::size_t end) {
    const std::string words = kit::limited_mode_refusal;
    return {403, std::string(end + 1 - words.size(), ' ') + words};
}

struct Row {
    const char* name;
    Peer peer;
    const char* key_shows; // "" when the key counts as sent
    bool check_accepts;
    bool probe_lists;
    // The key command and the check wait at least this long before they
    // give up.
    std::chrono::milliseconds key_at_least{0};
    std::chrono::milliseconds check_at_least{0};
    // Each request is given up on a peer that holds its connection open,
    // and the connection is then aborted, not closed.
    bool reset_when_given_up = false;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

const Row rows[] = {
    {"Refuses", NothingListens{}, "Connection refused", false, false},
    // Every wait on the peer is bounded by the key's 3 s, the check's 10 s and
    // the probe's 2 s.
    {"NeverAnswers", Misbehaviour::never_answers, "Timed out", false, false, 3000ms, 0ms, true},
    // An interim answer is not the answer: its blank line ends no header.
    {"ContinueThenSilence", Misbehaviour::continue_then_silence, "Timed out", false, false, 3000ms,
     0ms, true},
    // A byte of the header every 2 s, never a whole line: each byte that
    // arrives is activity, so only the key's 6 s and the check's 20 s from
    // the start end it.
    {"TricklesEveryTwoSeconds", Misbehaviour::trickles, "Timed out", false, false, 6000ms, 20000ms},
    // Past one 3 s wait but short of the key's 6 s ceiling.
    {"KeyAnsweredAfterFiveSeconds", kit::Answer{200, "", 5000ms}, "Timed out", true, true, 3000ms},
    // Each byte within the 3 s wait: only the whole request's 6 s from the
    // start ends it.
    {"KeyTricklesEveryOneAndAHalfSeconds", kit::Answer{200, "", 0ms, 1500ms}, "Timed out", true,
     true, 6000ms},
    {"Garbage", Misbehaviour::garbage, "Not an HTTP answer", false, false},
    // A status line ended by the close is a whole answer with no headers.
    {"StatusThenClose", Misbehaviour::status_then_close, "", false, true},
    {"ResetMidBody", Misbehaviour::reset_mid_body, "Connection lost", false, false},
    {"Redirect301", Misbehaviour::redirect_301, "HTTP 301 Moved Permanently", false, false},
    {"Redirect302", Misbehaviour::redirect_302, "HTTP 302 Found", false, false},
    {"Redirect307", Misbehaviour::redirect_307, "HTTP 307 Temporary Redirect", false, false},
    // A 200 is a 200, however long: read to its end and dropped as it comes.
    {"Streams300MB", Misbehaviour::streams_300_mb, "", false, true},
    {"NotUtf8", Misbehaviour::not_utf8, "", false, true},
    // Players in Limited mode refuse keys and answer everything else; the
    // line says where on the player keys are turned back on.
    {"LimitedMode", kit::limited_mode(), limited_mode_line, true, true},
    {"LimitedModeWithANewline", kit::Answer{403, std::string(kit::limited_mode_refusal) + "\n"},
     limited_mode_line, true, true},
    {"LimitedModeInsideAPage",
     kit::Answer{403,
                 std::string("<html><body><p>") + kit::limited_mode_refusal + "</p></body></html>",
                 {},
                 {},
                 "text/html"},
     limited_mode_line, true, true},
    // Saying "Limited mode" is not the players' refusal.
    {"KeyForbiddenNotInLimitedMode", kit::Answer{403, "Command not in Limited mode."},
     "HTTP 403 Forbidden", true, true},
    // Only the first 4 KiB of a refusal are read for its reason; the rest is
    // dropped, and the refusal is still a refusal.
    {"LimitedModePast4KiB", Misbehaviour::limited_mode_late, "HTTP 403 Forbidden", false, false},
    {"LimitedModeEndingAt4KiB", limited_mode_ending_at(4096), limited_mode_line, true, true},
    {"LimitedModeEndingOneBytePast4KiB", limited_mode_ending_at(4097), "HTTP 403 Forbidden", true,
     true},
    {"ForbiddenWithOtherText", Misbehaviour::forbidden, "HTTP 403 Forbidden", false, false},
    {"KeyForbiddenEmpty", kit::Answer{403, ""}, "HTTP 403 Forbidden", true, true},
    {"KeyNotFound", kit::Answer{404, "no such key"}, "HTTP 404 Not Found", true, true},
    // Only a refusal is read for its reason, even in the players' words.
    {"KeyNotFoundSayingLimited", kit::Answer{404, kit::limited_mode_refusal}, "HTTP 404 Not Found",
     true, true},
    {"KeyServerError", kit::Answer{500, ""}, "HTTP 500 Internal Server Error", true, true},
    {"KeyAccepted", kit::Answer{202, ""}, "", true, true},
    {"ChunkedRootPage", Misbehaviour::chunked, "", true, true},
    {"Http10WithoutLength", Misbehaviour::http_1_0_no_length, "", true, true},
    // One header line past libcurl's own cap is the peer's fault, not this
    // computer's memory.
    {"Header300KB", Misbehaviour::header_300_kb, "Answer too large", false, false},
    {"ContinueThenHeader300KB", Misbehaviour::continue_then_header_300_kb, "Answer too large",
     false, false},
};

// What a request holds that a player goes by: the request line, the Host,
// Content-Type and Content-Length headers where there are any, and the body,
// in that order, as "POST /keypress/up HTTP/1.1\nHost: …\n\n{}".
std::string essentials(const std::string& request_line, const std::string& host,
                       const std::string& content_type, const std::string& content_length,
                       const std::string& body) {
    std::string text = request_line + "\nHost: " + host + "\n";
    if (!content_type.empty())
        text += "Content-Type: " + content_type + "\n";
    if (!content_length.empty())
        text += "Content-Length: " + content_length + "\n";
    return text + "\n" + body;
}

std::string essentials(const kit::Recorded& request) {
    const auto field = [&request](const char* name) {
        const auto found = request.headers.find(name);
        return found == request.headers.end() ? std::string() : found->second;
    };
    return essentials(request.method + " " + request.path + " " + request.version, field("Host"),
                      field("Content-Type"), field("Content-Length"), request.body);
}

// The same of a request as a raw peer read it off the wire.
std::string essentials(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    const auto field = [&head](const std::string& name) {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    };
    return essentials(head.substr(0, head.find("\r\n")), field("Host"), field("Content-Type"),
                      field("Content-Length"),
                      head_end == std::string::npos ? "" : raw.substr(head_end + 4));
}

// What every peer must have received from the three requests, in order,
// whatever it answered.
std::vector<std::string> expected_requests(const std::string& ip) {
    const std::string host = ip + ":8060";
    return {
        essentials("POST /keypress/select HTTP/1.1", host, "application/json", "2", "{}"),
        essentials("GET / HTTP/1.1", host, "", "", ""),
        essentials("GET /query/active-app HTTP/1.1", host, "", "", ""),
    };
}

const char* describe(kit::Ended::How how) {
    switch (how) {
    case kit::Ended::How::still_open:
        return "still open";
    case kit::Ended::How::closed:
        return "closed with a FIN";
    case kit::Ended::How::reset:
        return "reset";
    }
    return "?";
}

// How the peer's connections ended, once `count` of them have, or 2 s on:
// the peer sees the last end a moment after the request that made it.
std::vector<kit::Ended> endings_of(kit::Hostile& peer, std::size_t count) {
    const auto until = Clock::now() + 2s;
    std::vector<kit::Ended> endings = peer.endings();
    while (endings.size() < count && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        endings = peer.endings();
    }
    return endings;
}

long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class Answers : public testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        const Peer& peer = GetParam().peer;
        if (const auto* misbehaviour = std::get_if<Misbehaviour>(&peer)) {
            hostile.emplace(*misbehaviour, elsewhere.ip());
            ip = hostile->ip();
        } else if (const auto* key_answer = std::get_if<kit::Answer>(&peer)) {
            player.emplace();
            player->answer_keypress(*key_answer);
            ip = player->ip();
        } else {
            ip = kit::random_loopback_ip();
        }
    }

    // Runs `request`, checks that it ended within its ceiling, and returns
    // how long it took.
    template <typename Request>
    Clock::duration within(std::chrono::milliseconds timeout, const char* what, Request request) {
        const auto took = kit::timed_as((std::string(what) + "_ms").c_str(), request);
        // The whole request's ceiling: twice the time-out from its start.
        EXPECT_LT(took, 2 * timeout + kit::load_allowance) << what << " took too long";
        return took;
    }

    kit::Player elsewhere; // where redirects point; must never be asked
    std::optional<kit::Hostile> hostile;
    std::optional<kit::Player> player;
    std::string ip;
};

TEST_P(Answers, EachRequestEndsInTimeWithItsOutcome) {
    const Row& row = GetParam();
    const long peak_before = peak_resident_kib();

    std::optional<std::string> key_failure;
    const auto key_took = within(
        3s, "key", [&] { key_failure = player::send_keypress(ip, kit::player_port, "select"); });
    EXPECT_EQ(key_failure.value_or(""), row.key_shows);
    EXPECT_EQ(key_failure.has_value(), *row.key_shows != '\0') << "a failure always says why";
    EXPECT_GE(key_took, row.key_at_least);

    bool accepted = false;
    const auto check_took =
        within(10s, "check", [&] { accepted = player::answers_as_player(ip, kit::player_port); });
    EXPECT_EQ(accepted, row.check_accepts);
    EXPECT_GE(check_took, row.check_at_least);

    bool listed = false;
    within(2s, "probe", [&] {
        // It throws only for this computer's own failures, which no peer causes.
        try {
            listed = player::answers_probe(ip);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the probe threw: " << e.what();
        }
    });
    EXPECT_EQ(listed, row.probe_lists);

    std::vector<std::string> received;
    if (hostile)
        for (const std::string& raw : hostile->requests())
            received.push_back(essentials(raw));
    if (player)
        for (const kit::Recorded& request : player->requests())
            received.push_back(essentials(request));
    if (std::holds_alternative<NothingListens>(row.peer))
        EXPECT_TRUE(received.empty());
    else
        EXPECT_EQ(received, expected_requests(ip));
    EXPECT_EQ(elsewhere.request_count(), 0u) << "a redirect was followed";
    if (row.reset_when_given_up) {
        const std::vector<kit::Ended> endings = endings_of(*hostile, 3);
        EXPECT_EQ(endings.size(), 3u);
        for (const kit::Ended& ending : endings)
            EXPECT_EQ(ending.how, kit::Ended::How::reset)
                << "a connection given up on was " << describe(ending.how);
    }
    // Bodies are dropped or capped as they arrive, never held whole.
    const long peak_growth = peak_resident_kib() - peak_before;
    RecordProperty("peak_growth_kib", std::to_string(peak_growth));
    EXPECT_LT(peak_growth, 32 * 1024) << "KiB more at the peak";
}

INSTANTIATE_TEST_SUITE_P(Peers, Answers, testing::ValuesIn(rows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A device that drops the first SYNs, so that this computer's kernel makes
// the connection late by sending its SYN again, and then sends its answer a
// byte a second, each byte well within a wait: each request still ends twice
// its time-out after it began, the late connect included, and its
// connection is aborted. Counted from the connection instead, a key would
// hold the window 7 s, Save 27 s and a probe its scan 5 s.
TEST(LateConnect, ThenADripEndsEachRequestTwiceItsTimeOutAfterItsStart) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        // SYNs are dropped for this long after the first: the connection is
        // made by the first SYN sent after it.
        std::chrono::milliseconds dropping;
        std::function<std::string(const std::string& ip)> request;
        const char* outcome;
    };
    const Case cases[] = {
        {"key", 3s, 500ms,
         [](const std::string& ip) {
             return player::send_keypress(ip, kit::player_port, "select").value_or("taken");
         },
         "Timed out"},
        {"check", 10s, 4500ms,
         [](const std::string& ip) {
             return player::answers_as_player(ip, kit::player_port) ? "accepted" : "refused";
         },
         "refused"},
        {"probe", 2s, 500ms,
         [](const std::string& ip) { return player::answers_probe(ip) ? "listed" : "not listed"; },
         "not listed"},
    };
    // The peer drops SYNs by filling its listener's queue, which it reads
    // with TCP_INFO; qemu-user answers that with an int, not the structure.
    if (std::getenv("TOLVANE_EMULATED") != nullptr)
        GTEST_SKIP() << "under qemu-user the peer cannot read its listener's queue (TCP_INFO)";
    kit::Hostile peer(Misbehaviour::drips);
    std::size_t made = 0;
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        peer.drop_syns_for(tested.dropping);
        const auto started = Clock::now();
        const std::string outcome = tested.request(peer.ip());
        const auto took = Clock::now() - started;
        EXPECT_EQ(outcome, tested.outcome);
        const std::vector<kit::Ended> endings = endings_of(peer, ++made);
        ASSERT_EQ(endings.size(), made) << "no connection was made, or it never ended";
        const kit::Ended& ending = endings.back();
        const auto connect = ending.connected - started;
        const auto ms = [](Clock::duration time) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
        };
        RecordProperty(std::string(tested.name) + "_connect_ms", std::to_string(ms(connect)));
        RecordProperty(std::string(tested.name) + "_ms", std::to_string(ms(took)));
        std::cout << tested.name << ": connected after " << ms(connect) << " ms, ended after "
                  << ms(took) << " ms (time-out " << tested.timeout.count() << " ms)\n";
        EXPECT_GE(connect, tested.dropping) << "the connect was to be late";
        EXPECT_LT(connect, tested.timeout) << "the connect was to be in time";
        EXPECT_GE(took, 2 * tested.timeout) << "given up before the whole request's time";
        EXPECT_LT(took, 2 * tested.timeout + kit::load_allowance)
            << "held past twice the time-out from the start";
        EXPECT_EQ(ending.how, kit::Ended::How::reset)
            << "the connection given up on was " << describe(ending.how);
    }
}

namespace {

// The root pages a player could serve, and whether the address check takes
// them as a player's: a 2xx whose body is UTF-8, no longer than 1 MiB, and
// has "roku" in it, in lower case.
struct Page {
    const char* name;
    kit::Answer root;
    bool accepted;
    friend void PrintTo(const Page& page, std::ostream* out) { *out << page.name; }
};

const std::size_t mebibyte = std::size_t{1024} * 1024;

const Page pages[] = {
    {"DeviceDescription",
     {200, kit::device_description, {}, {}, "text/xml; charset=\"utf-8\""},
     true},
    {"RokuAnywhere", {200, "<root>roku</root>"}, true},
    {"AnyOther2xx", {203, "roku"}, true},
    {"Utf8AroundIt", {200, "caf\u00e9 roku \u2302"}, true},
    {"ExactlyOneMebibyte", {200, "roku" + std::string(mebibyte - 4, 'x')}, true},
    {"OneByteOverOneMebibyte", {200, "roku" + std::string(mebibyte - 3, 'x')}, false},
    {"OnlyCapitals", {200, "<root>ROKU Roku</root>"}, false},
    {"NotUtf8", {200, "roku \xff\xfe"}, false},
    {"Overlong", {200, "roku \xc0\xaf"}, false},
    {"Surrogate", {200, "roku \xed\xa0\x80"}, false},
    {"AboveU10FFFF", {200, "roku \xf4\x90\x80\x80"}, false},
    {"FiveByteForm", {200, "roku \xf8\x88\x80\x80\x80"}, false},
    {"SixByteForm", {200, "roku \xfc\x84\x80\x80\x80\x80"}, false},
    {"LastCodePoint", {200, "roku \xf4\x8f\xbf\xbf"}, true},
    {"NotFound", {404, "roku"}, false},
    {"Redirect", {301, "roku"}, false},
    {"Empty", {200, ""}, false},
};

} // namespace

class RootPage : public testing::TestWithParam<Page> {};

TEST_P(RootPage, TheCheckTakesOnlyAPlayersPage) {
    kit::Player player;
    player.answer_root(GetParam().root);
    EXPECT_EQ(player::answers_as_player(player.ip(), kit::player_port), GetParam().accepted);
    EXPECT_EQ(player.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pages, RootPage, testing::ValuesIn(pages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The Limited line reads the players' refusal, which is a 403. The same words
// under any other status are that status: a player's help page, or a proxy's
// error page quoting it, is no refusal of the key.
TEST(LimitedMode, OnlyAForbiddenKeyReadsAsLimitedMode) {
    struct Case {
        int status;
        std::string shows;
    };
    const Case cases[] = {
        {403, limited_mode_line},
        {404, "HTTP 404 Not Found"},
        {400, "HTTP 400 Bad Request"},
        {401, "HTTP 401 Unauthorized"},
        {405, "HTTP 405 Method Not Allowed"},
        {500, "HTTP 500 Internal Server Error"},
        {503, "HTTP 503 Service Unavailable"},
    };
    kit::Player player;
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.status);
        player.answer_keypress({tested.status, kit::limited_mode_refusal});
        EXPECT_EQ(player::send_keypress(player.ip(), kit::player_port, "select").value_or(""),
                  tested.shows);
    }
}
