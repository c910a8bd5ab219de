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
    // Whose clock the window's one-shot timers run on: the test's (see
    // advance()), or Tk's, as in the program.
    enum class Timers { driven, tk };

    WindowTest() = default;
    explicit WindowTest(Timers timers) : real_timers(timers == Timers::tk) {}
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
    // machine the loop may wake past the end without another round.
    void run_until_elapsed(Clock::time_point since, std::chrono::milliseconds elapsed) {
        run_until([&] { return Clock::now() - since >= elapsed; }, elapsed + 1s);
        for (int round = 0; round < 1000 && tk.handle_pending_event(); ++round) {
        }
    }

    void run_for(std::chrono::milliseconds time) { run_until_elapsed(Clock::now(), time); }

    // The window's one-shot timers run on the test's own clock: each is kept
    // with the moment it falls due and fires, through the very command the
    // window gave, when the test moves the clock past that moment. Nothing
    // waits. A fixture made with Timers::tk hands them to Tk as the program
    // does, and so waits for them.
    struct Pending {
        std::chrono::milliseconds due;
        std::string command;
    };

    // Moves the window's clock on by `time`, firing every timer due by then in
    // the order they fall due (those due together in the order asked).
    void advance(std::chrono::milliseconds time) {
        const auto end = window_time + time;
        for (;;) {
            const auto next =
                std::min_element(pending.begin(), pending.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
            if (next == pending.end() || next->due > end)
                break;
            window_time = next->due;
            const std::string command = next->command;
            pending.erase(next);
            tk.call({command});
        }
        window_time = end;
    }

    // The window clears the status line once, 4 s after it is made; a row
    // that follows a message's own clear moves the clock past it first.
    void wait_out_the_first_clear() {
        advance(4000ms - window_time);
        ASSERT_EQ(status(), "");
    }

    // Whether `text`, on the line now, stands until `clear` after `since` on
    // the window's clock (now, unless given), and is gone just then.
    testing::AssertionResult shown_until_cleared(const std::string& text,
                                                 std::chrono::milliseconds clear) {
        return shown_until_cleared(text, window_time, clear);
    }
    testing::AssertionResult shown_until_cleared(const std::string& text,
                                                 std::chrono::milliseconds since,
                                                 std::chrono::milliseconds clear) {
        const auto asked_for = [this] {
            std::string list;
            for (const int ms : delays)
                list += (list.empty() ? "" : ", ") + std::to_string(ms);
            return " (the window asked for clears after " + list + " ms)";
        };
        if (status() != text)
            return testing::AssertionFailure()
                   << "the line shows \"" << status() << "\", not \"" << text << "\"";
        advance(since + clear - 1ms - window_time);
        if (status() != text)
            return testing::AssertionFailure() << "\"" << text << "\" was gone before "
                                               << clear.count() << " ms" << asked_for();
        advance(1ms);
        if (!status().empty())
            return testing::AssertionFailure() << "the line still shows \"" << status() << "\" at "
                                               << clear.count() << " ms" << asked_for();
        return testing::AssertionSuccess();
    }

    // Whether `text` stands on the status line for `clear` after `since`, a
    // moment just before the action that showed it, and then goes, on Tk's own
    // timers (Timers::tk). Not a poll earlier: timers never fire early. Nor
    // later than the action's own time and a little slack: once the clear is
    // overdue by that much, the line may show the message to a few more
    // rounds of event handling, not more. Counting rounds rather than time
    // leaves out the test's own scheduling noise, as on a loaded machine: a
    // round held off the CPU is one round, however long, and the first one
    // after it fires the overdue clear. A clear scheduled somewhere between
    // `since` and `scheduled_by` (the constructor's own, say, made while the
    // window is built, which takes a while under emulation) is due between
    // the two plus its delay.
    testing::AssertionResult
    shown_until_tk_clears(const std::string& text, Clock::time_point since,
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
    // The window's clock (Timers::driven): where it stands, the timers not yet
    // fired, and every delay the window asked for, in order.
    bool real_timers = false;
    std::chrono::milliseconds window_time{0};
    std::vector<Pending> pending;
    std::vector<int> delays;
    Roku::Timer timer = [this](int ms, const std::string& command) {
        delays.push_back(ms);
        if (real_timers)
            tk.after(ms, command);
        else
            pending.push_back({window_time + std::chrono::milliseconds(ms), command});
    };
    Clock::time_point making = Clock::now();
    Roku roku{tk, [this] { return scan(); }, timer};
    Clock::time_point created = Clock::now();
};
