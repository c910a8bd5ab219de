// The tests' fake servers as a program of their own, for the scripts that
// start the real program. Each says "listening" once it takes requests, and
// runs until it is sent SIGTERM or SIGINT:
//
//     fake_server player ADDRESS LOG
//         serves the player's three requests on ADDRESS:8060 and writes one
//         line per request, "METHOD PATH BODY", to LOG
//     fake_server deaf-name-server ADDRESS
//         takes queries on ADDRESS:53, never answers, and prints how many
//         it took when stopped

#include "fake_player.hpp"
#include "name_server.hpp"
#include "process.hpp"

#include <fstream>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (!(kind == "player" && argc == 4) && !(kind == "deaf-name-server" && argc == 3)) {
        std::cerr << "usage: fake_server player ADDRESS LOG\n"
                     "       fake_server deaf-name-server ADDRESS\n";
        return 2;
    }
    const sigset_t stop = kit::block_stop_signals();

    if (kind == "player") {
        std::ofstream log(argv[3]);
        kit::Player player(argv[2]);
        player.on_request([&log](const kit::Recorded& request) {
            log << request.method << ' ' << request.path << ' ' << request.body << std::endl;
        });
        std::cout << "listening" << std::endl;
        kit::wait_for_stop(stop);
    } else {
        kit::DeafNameServer server(argv[2]);
        std::cout << "listening" << std::endl;
        kit::wait_for_stop(stop);
        std::cout << server.queries() << " queries" << std::endl;
    }
    return 0;
}
