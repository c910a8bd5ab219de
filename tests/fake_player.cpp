/*
 * Plays a network player for tests: an HTTP server on a thread of its own gives canned answers,
 * which the test changes from its own thread while it runs. A request goes through its route,
 * which copies the current answer, to respond(), which logs it, waits if told to, and then refuses
 * it or sends the copy. One mutex guards the answers, the log, the watcher and the stop flag, and
 * is free during the waits. Destruction wakes the timed waits before it joins the thread.
 */
#include "fake_player.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kit {

namespace {

// The key names players know, as they take them: in any case.
bool is_known_key(std::string name) {
    // Entries must be lower case: the name is lowered before the comparison, so "VolumeUp" matches
    // "volumeup".
    static const char* const known[] = {
        "home",       "rev",        "fwd",      "play",       "select",        "left",
        "right",      "down",       "up",       "back",       "instantreplay", "info",
        "backspace",  "search",     "enter",    "volumedown", "volumemute",    "volumeup",
        "poweroff",   "poweron",    "power",    "inputtuner", "inputhdmi1",    "inputhdmi2",
        "inputhdmi3", "inputhdmi4", "inputav1", "channelup",  "channeldown",   "findremote"};
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(known), std::end(known), name) != std::end(known);
}

} // namespace

const char* const device_description = R"(<?xml version="1.0" encoding="UTF-8" ?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:roku-com:device:player:1-0</deviceType>
<friendlyName>Living Room</friendlyName>
<manufacturer>Roku</manufacturer>
<manufacturerURL>http://www.roku.com/</manufacturerURL>
<modelDescription>Roku Streaming Player Network Media</modelDescription>
<modelName>Roku Express</modelName>
<modelNumber>3930X</modelNumber>
<serialNumber>X00000000000</serialNumber>
<UDN>uuid:29780000-0000-1000-8000-000000000000</UDN>
<serviceList>
<service>
<serviceType>urn:roku-com:service:ecp:1</serviceType>
<serviceId>urn:roku-com:serviceId:ecp1-0</serviceId>
<controlURL/>
<eventSubURL/>
<SCPDURL>ecp_SCPD.xml</SCPDURL>
</service>
</serviceList>
</device>
</root>
)";

const char* const home_screen = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                                "<active-app>\n\t<app>Roku</app>\n</active-app>\n";

const char* const limited_mode_refusal = "ECP command not allowed in Limited mode.";

Answer limited_mode() {
    return {403, limited_mode_refusal, {}, {}, "text/plain; charset=\"utf-8\""};
}

const char* const server_line = "Roku UPnP/1.0 MiniUPnPd/1.4";

Player::Player(std::string ip) {
    // One request per connection: the server closes it after answering, so a client has to connect
    // again for its next key.
    server_.set_keep_alive_max_count(1);
    // Each route answers as the test last told it to.
    using Setting = Answer Player::*;
    // Takes a pointer to the member, not its value, so the answer is looked up at each request.
    // The lock is released before respond(), which locks the same mutex itself and may wait for
    // long.
    const auto route = [this](Setting answer) {
        return [this, answer](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            const Answer current = this->*answer;
            lock.unlock();
            respond(request, response, current);
        };
    };
    server_.Get("/", route(&Player::root_));
    server_.Post(R"(/keypress/.*)", route(&Player::keypress_));
    server_.Get("/query/active-app", route(&Player::probe_));

    // Binding and setting ip_ both come before the thread starts: listen_after_bind() serves the
    // socket bound here, and respond() compares the Host header with ip_.
    ip_ = take_address(
        ip,
        [this](const std::string& address) { return server_.bind_to_port(address, player_port); },
        "fake player");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not begun, and the
    // destructor would then wait on it for ever.
    for (int waited = 0; !server_.is_running(); ++waited) {
        // At least five seconds, in steps of 1 ms or more. The destructor does not run when a
        // constructor throws, so the thread has to be joined here: destroying a joinable
        // std::thread ends the program.
        if (waited == 5000) {
            server_.stop();
            thread_.join();
            throw std::runtime_error("fake player never started serving on " + ip_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The flag is set under the mutex so that no sleeper can miss it between its check and its wait.
// join() then waits for requests in progress, so a test must let a blocked hold() return first.
Player::~Player() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_.stop();
    thread_.join();
}

// Counts the player's own ends only: a client's socket on the same machine has this address in the
// remote column and is passed over.
std::size_t Player::open_connections() const {
    // Addresses in the table are the raw 32 bits of the address as this
    // machine reads them, and the port in hexadecimal.
    in_addr address{};
    ::inet_pton(AF_INET, ip_.c_str(), &address);
    char ours[16];
    std::snprintf(ours, sizeof ours, "%08X:%04X", address.s_addr, player_port);

    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    std::size_t open = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // 0A is a listening socket; inode 0 one that no descriptor holds any
        // more, closed and only waiting out TCP's goodbyes.
        if (local == ours && state != "0A" && inode != "0")
            ++open;
    }
    return open;
}

// A request whose route has already copied its answer keeps the old one; the change shows from the
// next copy on.
void Player::answer_root(Answer answer) {
    std::lock_guard lock(mutex_);
    root_ = std::move(answer);
}

void Player::answer_keypress(Answer answer) {
    std::lock_guard lock(mutex_);
    keypress_ = std::move(answer);
}

void Player::answer_probe(Answer answer) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(answer);
}

// The watcher runs on a server thread with the mutex held, so it must not call requests() or any
// other method here that locks. An empty function switches it off.
void Player::on_request(std::function<void(const Recorded&)> watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
}

std::vector<Recorded> Player::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t Player::request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// True when the whole time passed, false as soon as the player is stopping, at once if it already
// was. The mutex is released during the wait.
bool Player::sleep_unless_stopped(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return !stopping_.wait_for(lock, time, [this] { return stopped_; });
}

void Player::respond(const httplib::Request& request, httplib::Response& response,
                     const Answer& answer) {
    {
        std::lock_guard lock(mutex_);
        // Logged before any wait or refusal, so a test can see a request that is still unanswered,
        // and refused ones count too.
        requests_.push_back({request.method, request.path, request.version, request.body,
                             request.headers, request.remote_port});
        if (watcher_)
            watcher_(requests_.back());
    }
    if (answer.delay.count() > 0 && !sleep_unless_stopped(answer.delay))
        return;
    if (answer.hold)
        answer.hold();
    response.set_header("Server", server_line);
    // A name in the Host header is refused before anything else is looked at.
    const std::string host = request.get_header_value("Host");
    if (host != ip_ && host != ip_ + ":" + std::to_string(player_port)) {
        response.status = 403;
        response.set_content("", "");
        return;
    }
    const bool unknown_key = request.method == "POST" &&
                             !is_known_key(request.path.substr(std::string("/keypress/").size()));
    // Only a success turns into 400: a refusal set by the test, such as limited_mode(), stands for
    // unknown keys too.
    if (unknown_key && answer.status >= 200 && answer.status <= 299) {
        response.status = 400;
        response.set_content("", "");
        return;
    }
    response.status = answer.status;
    if (answer.trickle.count() == 0) {
        response.set_content(answer.body, answer.content_type);
        return;
    }
    const auto interval = answer.trickle;
    // The body has no end: one byte per interval until the player stops or the write fails. The
    // interval is copied because the provider runs after respond() has returned, when `answer` is
    // gone.
    response.set_chunked_content_provider("text/plain",
                                          [this, interval](size_t, httplib::DataSink& sink) {
                                              if (!sleep_unless_stopped(interval))
                                                  return false;
                                              return sink.write("r", 1);
                                          });
}

} // namespace kit
