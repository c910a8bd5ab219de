#pragma once

// What tests share beside the kit's own pieces: a network with name files of
// the test's own around any fixture, and timing a request.

#include "isolation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kit {

// A network and name files of the test's own, around either a bare test or a
// window test: the calling thread's own, and those of the threads it starts
// from then on, libcurl's look-ups and the fake players' servers.
template <typename Base> class WithOwnNames : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        if (const auto why_not = kit::OwnNetwork::unavailable())
            GTEST_SKIP() << *why_not;
        network.emplace(kit::OwnNetwork::own_files);
        isolated = kit::network_namespace() != network->outside();
    }

    void replace_file(const std::string& path, const std::string& text) {
        network->replace_file(path, text);
    }

    std::optional<kit::OwnNetwork> network;
    bool isolated = false;
};

// Runs `request` and returns how long it took.
template <typename Request> std::chrono::steady_clock::duration timed(Request request) {
    const auto started = std::chrono::steady_clock::now();
    request();
    return std::chrono::steady_clock::now() - started;
}

// The same, and records the time in the test's results as `name`, in
// milliseconds.
template <typename Request>
std::chrono::steady_clock::duration timed_as(const char* name, Request request) {
    const auto took = timed(request);
    testing::Test::RecordProperty(
        name, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return took;
}

} // namespace kit
