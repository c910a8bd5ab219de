#pragma once

// Running the helper commands that some tests need (xprop, xev, the program
// itself) and reading what they print.

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

inline std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
        output += buffer.data();
    return output;
}

// Starting the program is only allowed where it cannot reach this machine's
// network: in a network namespace of its own, which takes root to make.
inline bool can_isolate_network() { return ::geteuid() == 0; }
