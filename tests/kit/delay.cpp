#include "delay.hpp"

#include "isolation.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kit {

namespace {

std::atomic<int> links_made{0};

void ip_or_throw(const std::string& arguments, std::string* output = nullptr) {
    std::string said;
    if (!ip(arguments, &said))
        throw std::runtime_error("ip " + arguments + ": " + said);
    if (output != nullptr)
        *output = said;
}

// The MAC address of a device, from its line of `ip -br link`:
// "slow0  UP  12:51:db:45:03:4d <BROADCAST,…>".
std::string mac_in(const std::string& line) {
    std::istringstream words(line);
    std::string name;
    std::string state;
    std::string mac;
    words >> name >> state >> mac;
    return mac;
}

// Whether process `pid` has the tap `device` open: its descriptor's fdinfo
// names the device it is attached to ("iff:\tslow1").
bool holds_tap(pid_t pid, const std::string& device) {
    std::error_code failed;
    const std::filesystem::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(fdinfo, failed)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line == "iff:\t" + device)
                return true;
    }
    return false;
}

} // namespace

Background::Background(const std::vector<std::string>& argv, const std::string& log) {
    int pipe_ends[2] = {-1, -1};
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    std::vector<char*> words;
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = ::posix_spawnp(&pid_, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[0]);
    input_ = pipe_ends[1];
    if (failed != 0) {
        ::close(input_);
        throw std::system_error(failed, std::generic_category(), argv.front());
    }
}

Background::~Background() {
    ::kill(pid_, SIGTERM);
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

Namespace::Namespace() {
    // Made on a thread of its own, which leaves it with nothing but this
    // descriptor holding it.
    int error = 0;
    std::thread([this, &error] {
        if (::unshare(CLONE_NEWNET) == 0)
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        error = errno;
    }).join();
    if (fd_ < 0)
        throw std::system_error(error, std::generic_category(), "a network namespace");
    path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    ip("link set lo up");
}

Namespace::~Namespace() { ::close(fd_); }

void Namespace::ip(const std::string& arguments, std::string* output) const {
    // `ip` runs where the thread that starts it is.
    run([&] { ip_or_throw(arguments, output); });
}

void Namespace::run(const std::function<void()>& body) const {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (::setns(fd_, CLONE_NEWNET) != 0)
                throw std::system_error(errno, std::generic_category(), "setns " + path_);
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<std::string> DelayedLink::unavailable() {
    if (const auto why_not = OwnNetwork::unavailable())
        return why_not;
    // Debian's udev lets everyone open it (mode 0666); some machines keep it
    // for their root, which no user namespace is.
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0)
        return std::string("a delayed link needs taps, and /dev/net/tun: ") + std::strerror(errno);
    ::close(tun);
    for (const char* program : {"vde_switch", "wirefilter"})
        if (!run_program({"sh", "-c", std::string("command -v ") + program}))
            return std::string("a delayed link needs vde2's ") + program +
                   " (apt-get install vde-switch vde-wirefilter)";
    return std::nullopt;
}

namespace {

// A connection to wirefilter's console at `path`, once wirefilter has made it.
int connect_console(const std::string& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int console = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (console < 0 ||
        ::connect(console, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (console >= 0)
            ::close(console);
        throw std::system_error(error, std::generic_category(), "wirefilter's console");
    }
    return console;
}

} // namespace

DelayedLink::DelayedLink(std::chrono::milliseconds one_way) {
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(links_made++);
    directory_ = (std::filesystem::temp_directory_path() / ("tolvane-link-" + tag)).string();
    std::filesystem::create_directories(directory_);
    far_ = std::make_unique<Namespace>();
    ip_or_throw("tuntap add slow0 mode tap");
    ip_or_throw("tuntap add slow1 mode tap");
    hub_ = std::make_unique<Background>(std::vector<std::string>{"vde_switch", "--hub", "--tap",
                                                                 "slow0", "--sock",
                                                                 directory_ + "/hub"},
                                        directory_ + "/hub.log");
    // wirefilter connects once the hub takes plugs; a busy machine may take
    // seconds to start either.
    for (int i = 0; i < 1000 && !std::filesystem::exists(directory_ + "/hub/ctl"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    filter_ = std::make_unique<Background>(
        std::vector<std::string>{"wirefilter", "-v", directory_ + "/hub:tap://slow1", "-d",
                                 std::to_string(one_way.count()), "-M", directory_ + "/filter"},
        directory_ + "/filter.log");
    // The far tap goes to its namespace once wirefilter holds it open: moved
    // before, it would leave wirefilter to make a tap of its own here, and
    // the link would lead nowhere.
    for (int i = 0; i < 1000 && !holds_tap(filter_->pid(), "slow1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!holds_tap(filter_->pid(), "slow1"))
        throw std::runtime_error("wirefilter never opened the far end of the link");
    ip_or_throw("link set slow1 netns " + far_->path());
    ip_or_throw("addr add " + std::string(near_ip) + "/24 dev slow0");
    ip_or_throw("link set slow0 up");
    far_->ip("addr add " + std::string(far_ip) + "/24 dev slow1");
    far_->ip("link set slow1 up");
    std::string near;
    std::string far;
    ip_or_throw("-br link show slow0", &near);
    far_->ip("-br link show slow1", &far);
    far_->ip("neigh replace " + std::string(near_ip) + " lladdr " + mac_in(near) +
             " dev slow1 nud permanent");
    ip_or_throw("neigh replace " + std::string(far_ip) + " lladdr " + mac_in(far) +
                " dev slow0 nud permanent");
    console_ = connect_console(directory_ + "/filter");
    // Connected, the hub and the filter need their sockets' names no more:
    // gone now, nothing of the link is left on disk should this process be
    // killed.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::chrono::steady_clock::duration DelayedLink::round_trip() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    ::inet_pton(AF_INET, far_ip, &far.sin_addr);
    // A link that passes nothing would leave connect() retrying for minutes.
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const auto started = std::chrono::steady_clock::now();
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0;
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    if (connected || error != ECONNREFUSED)
        throw std::runtime_error(std::string("the far end did not refuse: ") +
                                 std::strerror(connected ? 0 : error));
    return took;
}

void DelayedLink::lose_outgoing(int percent) {
    // wirefilter's console: a prompt, then one reply per command, "1000
    // Success" or a code of failure, and the prompt again. Its left side is
    // the hub, this end. The link keeps one console connection, so the prompt
    // after an earlier command has been read already.
    const int console = console_;
    const std::string command = "loss LR" + std::to_string(percent) + "\n";
    std::string reply = console_prompted_ ? "$ " : "";
    bool sent = false;
    for (int i = 0; i < 200; ++i) {
        pollfd ready{console, POLLIN, 0};
        if (::poll(&ready, 1, 10) == 1) {
            char bytes[512];
            const ssize_t n = ::read(console, bytes, sizeof bytes);
            if (n <= 0)
                break;
            reply.append(bytes, static_cast<std::size_t>(n));
        }
        if (!sent && reply.find("$ ") != std::string::npos) {
            sent = ::write(console, command.data(), command.size()) ==
                   static_cast<ssize_t>(command.size());
            reply.clear();
        }
        if (sent && reply.find("$ ") != std::string::npos)
            break;
    }
    if (reply.find("1000 Success") == std::string::npos)
        throw std::runtime_error("wirefilter refused \"" + command.substr(0, command.size() - 1) +
                                 "\": " + reply);
    console_prompted_ = reply.find("$ ") != std::string::npos;
}

DelayedLink::~DelayedLink() {
    if (console_ >= 0)
        ::close(console_);
    filter_.reset();
    hub_.reset();
    ip("link del slow0");
    far_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

} // namespace kit
