#pragma once

// A player on loopback for the tests: a real HTTP server on 127.x.y.z:8060 that
// records every request and answers as it is told. Untold, it answers as real
// players do: its device description at "/", an empty 200 to a key it knows
// and 400 to one it does not, its active app, each with the players' Server
// line; and, as their guard against DNS rebinding, an empty 403 to any
// request whose Host header is not its own address.

#include "address.hpp"
#include "loopback.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

constexpr int player_port = address::control_port;

struct Recorded {
    std::string method;
    std::string path;
    std::string version; // "HTTP/1.1"
    std::string body;
    httplib::Headers headers;
    // The client's end of the connection: a new port is a new connection.
    int remote_port = 0;
};

struct Answer {
    int status = 200;
    std::string body;
    // Waits this long before it answers.
    std::chrono::milliseconds delay{0};
    // Sends one byte every `trickle` after the headers, without end; zero sends
    // the body at once.
    std::chrono::milliseconds trickle{0};
    std::string content_type = "text/plain";
    // Called on the server's thread after `delay` and before the answer: a
    // test that must answer only once something else has happened waits here.
    std::function<void()> hold = nullptr;
};

// What players answer, word for word.
extern const char* const device_description;   // GET /, text/xml
extern const char* const home_screen;          // GET /query/active-app
extern const char* const limited_mode_refusal; // a key under Limited mode, 403
Answer limited_mode();                         // that refusal as an answer
extern const char* const server_line;          // every answer's Server header

class Player {
  public:
    // Listens on `ip`:8060; an empty `ip` picks a free loopback address.
    explicit Player(std::string ip = {});
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player();

    [[nodiscard]] const std::string& ip() const { return ip_; }

    void answer_root(Answer answer);
    void answer_keypress(Answer answer);
    void answer_probe(Answer answer);

    // Called with each request as it arrives, on the server's thread.
    void on_request(std::function<void(const Recorded&)> watcher);

    std::vector<Recorded> requests();
    std::size_t request_count();
    // The connections the server still holds open, from the kernel's table of
    // the calling thread's network namespace. The server closes its end of
    // each a moment after it has answered, on a thread of its own.
    std::size_t open_connections() const;

  private:
    void respond(const httplib::Request& request, httplib::Response& response,
                 const Answer& answer);
    bool sleep_unless_stopped(std::chrono::milliseconds time);

    std::string ip_;
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::vector<Recorded> requests_;
    std::function<void(const Recorded&)> watcher_;
    Answer root_{200, device_description, {}, {}, "text/xml; charset=\"utf-8\""};
    Answer keypress_{200, "", {}, {}, ""};
    Answer probe_{200, home_screen, {}, {}, "text/xml; charset=\"utf-8\""};
};

} // namespace kit
