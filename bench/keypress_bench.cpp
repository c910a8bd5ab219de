// One key press against the fake player on loopback, four ways:
//
//   KeyButton     the OK button invoked in a real window, as a click does:
//                 Tcl's dispatch, Roku::post_keypress and the request
//   HttpPerform   the same request through http::perform alone
//   BareTcp       the floor: connect, send the bytes libcurl sends for it,
//                 read the whole answer, close
//   CurlProcess   `curl -X POST` started as a program for each key
//
// CPU time is the calling thread's own: for KeyButton that is all the work
// the key puts on the interface thread. KeyButton needs a display.

#include "bench.hpp"

#include "address.hpp"
#include "fake_player.hpp"
#include "hostile_peer.hpp"
#include "http.hpp"
#include "player.hpp"
#include "process.hpp"
#include "roku.hpp"
#include "tk.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const std::string key = "select";

std::string key_url(const kit::Player& player) {
    return address::player_url(player.ip(), kit::player_port, "/keypress/" + key);
}

void check_all_arrived(benchmark::State& state, kit::Player& player) {
    if (player.request_count() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("the player did not receive every key");
}

void BM_KeyButton(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    kit::Player player;
    tk::Interp interp("tolvane-bench");
    Roku roku(interp, [] { return std::vector<std::string>{}; });
    roku.roku_ip = player.ip();
    // The window's own start (mapping, the first redraws) settles first, so
    // that what is left afterwards is the keys' doing.
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(200)) {
        if (interp.handle_pending_event())
            quiet_since = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto timers = [&] { return interp.call({"llength", interp.call({"after", "info"})}); };
    const std::string timers_before = timers().str();

    for (auto _ : state)
        interp.call({roku.ok_button, "invoke"});

    check_all_arrived(state, player);
    if (interp.cget(roku.status_label, "-text") != "")
        state.SkipWithError(("a key failed: " + interp.cget(roku.status_label, "-text")).c_str());
    // What the keys left for the interface thread to do afterwards: queued
    // events (redraws, geometry) and timers. A key that succeeds should leave
    // neither.
    int events = 0;
    while (interp.handle_pending_event())
        ++events;
    state.counters["ui_events_left"] = events;
    state.counters["ui_timers_added"] = std::stod(timers().str()) - std::stod(timers_before);
}
BENCHMARK(BM_KeyButton)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The program's own key command to `host`, once per iteration.
void send_keys(benchmark::State& state, kit::Player& player, const std::string& host) {
    const http::Request request = player::keypress_request(host, kit::player_port, key);
    for (auto _ : state) {
        if (http::perform(request).status != 200) {
            state.SkipWithError("the player refused the key");
            return;
        }
    }
    check_all_arrived(state, player);
}

void BM_HttpPerform(benchmark::State& state) {
    kit::Player player;
    send_keys(state, player, player.ip());
}
BENCHMARK(BM_HttpPerform)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same key to the player by the name the hosts file gives it: what a
// name costs over an address is its look-up, on a thread of its own.
void BM_HttpPerformByName(benchmark::State& state) {
    if (!bench::names_of_our_own()) {
        state.SkipWithError("needs a network namespace and a hosts file of our own");
        return;
    }
    kit::Player player(bench::named_player_ip());
    send_keys(state, player, "player.lan");
}
BENCHMARK(BM_HttpPerformByName)->Unit(benchmark::kMicrosecond)->UseRealTime();

// How far past its 3 s a key's wait for an answer that never comes ends:
// twenty keys to a peer that takes the request and never answers.
void BM_KeyWaitOvershoot(benchmark::State& state) {
    kit::Hostile silent(kit::Misbehaviour::never_answers);
    std::vector<double> overshoot_ms;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const auto failure = player::send_keypress(silent.ip(), kit::player_port, key);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            if (failure != "Timed out") {
                state.SkipWithError("the key did not time out");
                return;
            }
            overshoot_ms.push_back(took.count() - 3000.0);
        }
    }
    std::sort(overshoot_ms.begin(), overshoot_ms.end());
    state.counters["overshoot_min_ms"] = overshoot_ms.front();
    state.counters["overshoot_median_ms"] = overshoot_ms[overshoot_ms.size() / 2];
    state.counters["overshoot_max_ms"] = overshoot_ms.back();
}
BENCHMARK(BM_KeyWaitOvershoot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One whole exchange on a socket of its own; false unless a complete 200
// answer came back.
bool round_trip(const sockaddr_in& where, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // As libcurl does.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool complete = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        std::string answer;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (answer.size() < wanted) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(got));
            const auto end = answer.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                const auto length = answer.find("Content-Length: ");
                if (length == std::string::npos || length > end)
                    break;
                wanted = end + 4 + std::stoul(answer.substr(length + 16));
            }
        }
        complete = answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.size() == wanted;
    }
    ::close(fd);
    return complete;
}

void BM_BareTcp(benchmark::State& state) {
    kit::Player player;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kit::player_port);
    ::inet_pton(AF_INET, player.ip().c_str(), &where.sin_addr);
    // Byte for byte what http::perform sends for the key.
    const std::string request = "POST /keypress/" + key +
                                " HTTP/1.1\r\n"
                                "Host: " +
                                player.ip() +
                                ":8060\r\n"
                                "Accept: */*\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: 2\r\n"
                                "\r\n"
                                "{}";
    for (auto _ : state) {
        if (!round_trip(where, request)) {
            state.SkipWithError("no complete answer");
            return;
        }
    }
    check_all_arrived(state, player);
}
BENCHMARK(BM_BareTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// -q first: no ~/.curlrc; --noproxy: never a proxy from the environment.
void BM_CurlProcess(benchmark::State& state) {
    kit::Player player;
    const std::vector<std::string> curl = {
        "curl",      "-q",   "-s",           "--fail",
        "--noproxy", "*",    "-o",           "/dev/null", //
        "-X",        "POST", "-H",           "Content-Type: application/json",
        "-d",        "{}",   key_url(player)};
    for (auto _ : state) {
        if (!kit::run_program(curl)) {
            state.SkipWithError("curl failed (is it installed?)");
            return;
        }
    }
    check_all_arrived(state, player);
    // One more key, outside the timing.
    state.counters["rss_peak_MiB"] = bench::peak_rss_mib(curl);
}
BENCHMARK(BM_CurlProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
