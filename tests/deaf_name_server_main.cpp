// A name server that never answers, as a program of its own for the scripts
// that start the real program: takes queries on ADDRESS:53 until it is sent
// SIGTERM or SIGINT, then prints how many it took.

#include "name_server.hpp"
#include "process.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: deaf_name_server ADDRESS\n";
        return 2;
    }
    const sigset_t stop = block_stop_signals();

    fake::DeafNameServer server(argv[1]);
    std::cout << "listening" << std::endl;
    wait_for_stop(stop);
    std::cout << server.queries() << " queries" << std::endl;
    return 0;
}
