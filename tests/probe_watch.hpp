#pragma once

// A scan's probes seen from the seam the scan starts them through: each runs
// as the real scan runs it, on a probe's thread, and the watch notes which
// host it was for and when it began and ended. A test can then wait for one
// probe's end, or hold a scan's time against when its last probe began,
// instead of guessing what the scheduler of a busy machine will do.

#include "lookup.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class ProbeWatch {
  public:
    using Clock = std::chrono::steady_clock;

    struct Probe {
        int host = 0; // .1 to .254
        Clock::time_point began;
        Clock::time_point ended;
    };

    // The scan starts its probes from its own thread, host .1 first, in the
    // hosts' order; so the n-th start is host n's probe.
    lookup::StartThread starter() {
        return [state = state_](std::function<void()> probe) {
            int host = 0;
            {
                std::lock_guard lock(state->mutex);
                host = ++state->started;
            }
            return lookup::start_probe([state, host, probe = std::move(probe)] {
                Probe seen{host, Clock::now(), {}};
                {
                    std::lock_guard lock(state->mutex);
                    ++state->out;
                    state->most_out = std::max(state->most_out, state->out);
                }
                // The probe's result is in the scan's list before its end is
                // noted here.
                probe();
                seen.ended = Clock::now();
                std::lock_guard lock(state->mutex);
                --state->out;
                state->ended.push_back(seen);
                state->changed.notify_all();
            });
        };
    }

    // Whether the probe of `host` ended within `at_most`.
    bool wait_for_end(int host, std::chrono::milliseconds at_most) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, at_most, [&] {
            return std::any_of(state_->ended.begin(), state_->ended.end(),
                               [host](const Probe& probe) { return probe.host == host; });
        });
    }

    // The probes that have ended, in the order they ended.
    std::vector<Probe> ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }

    // The most probes that were running at the same moment.
    int most_at_once() const {
        std::lock_guard lock(state_->mutex);
        return state_->most_out;
    }

  private:
    // Shared with the probe threads, which may outlive a scan that threw.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int out = 0;
        int most_out = 0;
        std::vector<Probe> ended;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
