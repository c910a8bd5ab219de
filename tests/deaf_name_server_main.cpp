// A name server that never answers, as a program of its own for the scripts
// that start the real program: takes queries on ADDRESS:53 until it is sent
// SIGTERM or SIGINT, then prints how many it took.

#include "name_server.hpp"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: deaf_name_server ADDRESS\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    fake::DeafNameServer server(argv[1]);
    std::cout << "listening" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    std::cout << server.queries() << " queries" << std::endl;
    return 0;
}
