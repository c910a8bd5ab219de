// Peers that break HTTP on purpose, against each of the three requests the
// remote makes: a key command, the address check and the lookup's probe.

#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "lookup.hpp"
#include "window.hpp"

#include <optional>
#include <sys/resource.h>

namespace {

struct Row {
    const char* name;
    std::optional<fake::Misbehaviour> misbehaviour; // none: nothing listens
    const char* key_shows;                          // "" when the key counts as sent
    bool check_accepts;
    bool probe_lists;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

using fake::Misbehaviour;

const Row rows[] = {
    {"Refuses", std::nullopt, "Connection refused", false, false},
    {"NeverAnswers", Misbehaviour::never_answers, "Timed out", false, false},
    {"Trickles", Misbehaviour::trickles, "Timed out", false, false},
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
    {"LimitedMode", Misbehaviour::limited_mode,
     "HTTP 403 Forbidden: network control is Limited on the player", false, false},
    // Only the first 4 KiB of a refusal are read for its reason; the rest is
    // dropped, and the refusal is still a refusal.
    {"LimitedModePast4KiB", Misbehaviour::limited_mode_late, "HTTP 403 Forbidden", false, false},
    {"Forbidden", Misbehaviour::forbidden, "HTTP 403 Forbidden", false, false},
    {"ChunkedRootPage", Misbehaviour::chunked, "", true, true},
    {"Http10WithoutLength", Misbehaviour::http_1_0_no_length, "", true, true},
};

long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class HostileTest : public WindowTest, public testing::WithParamInterface<Row> {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (GetParam().misbehaviour)
            peer.emplace(*GetParam().misbehaviour, elsewhere.ip());
        ip = peer ? peer->ip() : fake::random_loopback_ip();
    }

    // Runs `request` and checks that it ended within twice its time-out.
    template <typename Request>
    void within(std::chrono::milliseconds timeout, const char* what, Request request) {
        const auto started = Clock::now();
        request();
        EXPECT_LT(Clock::now() - started, 2 * timeout + 1s) << what << " took too long";
    }

    fake::Player elsewhere; // where redirects point; must never be asked
    std::optional<fake::Hostile> peer;
    std::string ip;
};

TEST_P(HostileTest, EveryRequestEndsInTimeWithTheRightOutcome) {
    const long peak_before = peak_resident_kib();

    roku.roku_ip = ip;
    within(3s, "the key command", [&] { roku.post_keypress("select"); });
    EXPECT_EQ(status(), GetParam().key_shows);
    EXPECT_EQ(roku.roku_ip, ip) << "a failed key keeps the address";

    tk.call({roku.status_label, "configure", "-text", ""});
    within(10s, "the address check", [&] { roku.set_roku_url(ip); });
    if (GetParam().check_accepts) {
        EXPECT_EQ(status(), "");
        EXPECT_EQ(roku.roku_ip, ip);
    } else {
        EXPECT_EQ(status(), "Invalid Roku IP provided");
        EXPECT_EQ(roku.roku_ip, std::nullopt);
    }

    lookup::Results results;
    within(2s, "the probe", [&] { lookup::scan_ip(ip, results); });
    EXPECT_EQ(results.take(),
              GetParam().probe_lists ? std::vector<std::string>{ip} : std::vector<std::string>{});

    EXPECT_EQ(elsewhere.request_count(), 0u) << "a redirect was followed";
    // Bodies are dropped or capped as they arrive, never held whole.
    const long peak_growth = peak_resident_kib() - peak_before;
    RecordProperty("peak_growth_kib", std::to_string(peak_growth));
    EXPECT_LT(peak_growth, 32 * 1024) << "KiB more at the peak";

    // The window still answers.
    roku.roku_ip.reset();
    invoke(roku.up_button);
    EXPECT_EQ(status(), "Use Edit button to store Roku IP");
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileTest, testing::ValuesIn(rows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
