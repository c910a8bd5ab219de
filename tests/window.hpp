#pragma once

// A real remote window on the test display, with the scan replaced: a window
// test must never probe this machine's network.

#include "roku.hpp"
#include "startup.hpp"
#include "tk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

class WindowTest : public testing::Test {
  protected:
    using Clock = std::chrono::steady_clock;

    WindowTest() = default;
    // On the X server `display` rather than $DISPLAY's: a test that reads the
    // screen back needs one of its own, since on the shared one the windows
    // of other tests open in the same place and may lie over this one's.
    explicit WindowTest(const std::string& display) : on_display(use(display)) {}

    void SetUp() override {
        const auto mapped = [this] { return tk.call({"winfo", "ismapped", "."}).str() == "1"; };
        ASSERT_TRUE(run_until(mapped)) << "the window never appeared";
    }

    // Handles events until `done` holds or `limit` has passed; returns `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            if (!tk.handle_pending_event())
                std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Handles events until `elapsed` has passed since `since`, and then every
    // event already waiting, so that a timer due by then has run: on a busy
    // machine the loop may wake past the end without another round. Timers
    // never fire early, so a message is still there just before its clear
    // is due.
    void run_until_elapsed(Clock::time_point since, std::chrono::milliseconds elapsed) {
        run_until([&] { return Clock::now() - since >= elapsed; }, elapsed + 1s);
        for (int round = 0; round < 1000 && tk.handle_pending_event(); ++round) {
        }
    }

    void run_for(std::chrono::milliseconds time) { run_until_elapsed(Clock::now(), time); }

    // The window clears the status line once, 4 s after it is made; a test
    // that times a message's own clear starts after that.
    void wait_out_the_first_clear() {
        run_until_elapsed(created, 4100ms);
        ASSERT_EQ(status(), "");
    }

    // Whether `text` stands on the status line for `clear` after `since`, a
    // moment just before the action that showed it, and then goes. Not a poll
    // earlier: timers never fire early. Nor later than the action's own time
    // and a little slack: once the clear is overdue by that much, the line
    // may show the message to a few more rounds of event handling, not more.
    // Counting rounds rather than time leaves out the test's own scheduling
    // noise, as on a loaded machine: a round held off the CPU is one round,
    // however long, and the first one after it fires the overdue clear.
    // A clear scheduled somewhere between `since` and `scheduled_by` (the
    // constructor's own, say, made while the window is built, which takes a
    // while under emulation) is due between the two plus its delay.
    testing::AssertionResult
    shown_until_cleared(const std::string& text, Clock::time_point since,
                        std::chrono::milliseconds clear,
                        std::optional<Clock::time_point> scheduled_by = {}) {
        const Clock::time_point latest = scheduled_by.value_or(since);
        constexpr auto slack = 200ms;
        constexpr int rounds_allowed = 10;
        const auto ms = [](Clock::duration time) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
        };
        int rounds_overdue = 0;
        Clock::duration longest_pause{};
        for (auto last_poll = Clock::now();;) {
            const std::string shown = status();
            const auto now = Clock::now();
            longest_pause = std::max(longest_pause, now - last_poll);
            last_poll = now;
            if (shown.empty() && now < since + clear)
                return testing::AssertionFailure() << "\"" << text << "\" was cleared after "
                                                   << ms(now - since) << " ms, not " << ms(clear);
            if (shown.empty()) {
                RecordProperty("clear_late_ms", ms(now - since - clear));
                return testing::AssertionSuccess();
            }
            if (shown != text)
                return testing::AssertionFailure()
                       << "after " << ms(now - since) << " ms the line shows \"" << shown
                       << "\", not \"" << text << "\"";
            if (now > latest + clear + slack)
                ++rounds_overdue;
            if (rounds_overdue > rounds_allowed || now > latest + clear + 2s)
                return testing::AssertionFailure()
                       << "\"" << text << "\" still stands " << ms(now - since)
                       << " ms after it was shown, " << rounds_overdue
                       << " rounds of events after its clear at " << ms(clear)
                       << " ms was due (the test's longest pause between rounds: "
                       << ms(longest_pause) << " ms)";
            if (!tk.handle_pending_event())
                std::this_thread::sleep_for(1ms);
        }
    }

    std::string status() { return tk.cget(roku.status_label, "-text"); }
    std::string entry_text() { return tk.call({roku.ip_input, "get"}).str(); }
    std::string entry_state() { return tk.cget(roku.ip_input, "-state"); }
    void invoke(const std::string& button) { tk.call({button, "invoke"}); }

    // What a user does: Edit, type the text, Save.
    void enter_address(const std::string& text) {
        invoke(roku.edit_ip_button);
        tk.call({roku.ip_input, "delete", 0, "end"});
        tk.call({roku.ip_input, "insert", "end", text});
        invoke(roku.save_ip_button);
    }

    int integer(std::initializer_list<tk::Obj> words) { return std::stoi(tk.call(words).str()); }

    static bool use(const std::string& display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        return true;
    }

    // First: the display is chosen before the window is made on it.
    bool on_display = true;
    tk::Interp tk{"tolvane-tests"};
    bool prepared = (prepare_main_window(tk), true);
    std::function<std::vector<std::string>()> scan = [] {
        ADD_FAILURE() << "this test may not scan";
        return std::vector<std::string>{};
    };
    Clock::time_point making = Clock::now();
    Roku roku{tk, [this] { return scan(); }};
    Clock::time_point created = Clock::now();
};
