// A fake player as a program of its own, for the end-to-end run: serves the
// player's three requests on ADDRESS:8060 and writes one line per request,
// "METHOD PATH BODY", to LOG. Runs until it is sent SIGTERM or SIGINT.

#include "fake_player.hpp"

#include <csignal>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fake_player ADDRESS LOG\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the server starts its threads, so that only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::ofstream log(argv[2]);
    fake::Player player(argv[1]);
    player.on_request([&log](const fake::Recorded& request) {
        log << request.method << ' ' << request.path << ' ' << request.body << std::endl;
    });
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
