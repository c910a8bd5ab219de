// A fake player as a program of its own, for the end-to-end run: serves the
// player's three requests on ADDRESS:8060 and writes one line per request,
// "METHOD PATH BODY", to LOG. Runs until it is sent SIGTERM or SIGINT.

#include "fake_player.hpp"
#include "process.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fake_player ADDRESS LOG\n";
        return 2;
    }
    const sigset_t stop = block_stop_signals();

    std::ofstream log(argv[2]);
    fake::Player player(argv[1]);
    player.on_request([&log](const fake::Recorded& request) {
        log << request.method << ' ' << request.path << ' ' << request.body << std::endl;
    });
    wait_for_stop(stop);
    return 0;
}
