#include "delay.hpp"

#include "isolation.hpp"
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kit {

namespace {

std::atomic<int> links_made{0};

void ip_or_throw(const std::string& arguments) {
    std::string output;
    if (!ip(arguments, &output))
        throw std::runtime_error("ip " + arguments + ": " + output);
}

// The MAC address of a device, from `ip -br link`.
std::string mac_of(const std::string& device, const std::string& in_namespace = {}) {
    std::string output;
    ip((in_namespace.empty() ? "" : "-n " + in_namespace + " ") + "-br link show " + device,
       &output);
    // "slow0  UP  12:51:db:45:03:4d <BROADCAST,…>"
    std::istringstream words(output);
    std::string name;
    std::string state;
    std::string mac;
    words >> name >> state >> mac;
    return mac;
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

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    ip_or_throw("netns add " + name_);
    ip_or_throw("-n " + name_ + " link set lo up");
}

Namespace::~Namespace() { ip("netns del " + name_); }

void Namespace::ip(const std::string& arguments) const {
    ip_or_throw("-n " + name_ + " " + arguments);
}

void Namespace::run(const std::function<void()>& body) const {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                throw std::system_error(errno, std::generic_category(), "setns " + name_);
            ::close(fd);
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
    for (const char* program : {"vde_switch", "wirefilter"})
        if (!run_program({"sh", "-c", std::string("command -v ") + program}))
            return std::string("a delayed link needs vde2's ") + program +
                   " (apt-get install vde-switch vde-wirefilter)";
    return std::nullopt;
}

DelayedLink::DelayedLink(std::chrono::milliseconds one_way) {
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(links_made++);
    directory_ = (std::filesystem::temp_directory_path() / ("tolvane-link-" + tag)).string();
    std::filesystem::create_directories(directory_);
    far_ = std::make_unique<Namespace>("tolvane-far-" + tag);
    ip_or_throw("tuntap add slow0 mode tap");
    ip_or_throw("tuntap add slow1 mode tap");
    hub_ = std::make_unique<Background>(std::vector<std::string>{"vde_switch", "--hub", "--tap",
                                                                 "slow0", "--sock",
                                                                 directory_ + "/hub"},
                                        directory_ + "/hub.log");
    // wirefilter connects once the hub takes plugs.
    for (int i = 0; i < 500 && !std::filesystem::exists(directory_ + "/hub/ctl"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    filter_ = std::make_unique<Background>(
        std::vector<std::string>{"wirefilter", "-v", directory_ + "/hub:tap://slow1", "-d",
                                 std::to_string(one_way.count()), "-M", directory_ + "/filter"},
        directory_ + "/filter.log");
    // The far tap goes to its namespace once wirefilter holds it open.
    bool moved = false;
    for (int i = 0; i < 500 && !moved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        moved = ip("link set slow1 netns " + far_->name());
    }
    if (!moved)
        throw std::runtime_error("the far end of the link could not be moved");
    ip_or_throw("addr add " + std::string(near_ip) + "/24 dev slow0");
    ip_or_throw("link set slow0 up");
    far_->ip("addr add " + std::string(far_ip) + "/24 dev slow1");
    far_->ip("link set slow1 up");
    far_->ip("neigh replace " + std::string(near_ip) + " lladdr " + mac_of("slow0") +
             " dev slow1 nud permanent");
    ip_or_throw("neigh replace " + std::string(far_ip) + " lladdr " +
                mac_of("slow1", far_->name()) + " dev slow0 nud permanent");
}

void DelayedLink::lose_outgoing(int percent) {
    // wirefilter's console: a prompt, then one reply per command, "1000
    // Success" or a code of failure. Its left side is the hub, this end.
    const int console = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory_ + "/filter";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (console < 0 ||
        ::connect(console, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (console >= 0)
            ::close(console);
        throw std::system_error(error, std::generic_category(), "wirefilter's console");
    }
    const std::string command = "loss LR" + std::to_string(percent) + "\n";
    std::string reply;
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
    ::close(console);
    if (reply.find("1000 Success") == std::string::npos)
        throw std::runtime_error("wirefilter refused \"" + command.substr(0, command.size() - 1) +
                                 "\": " + reply);
}

DelayedLink::~DelayedLink() {
    filter_.reset();
    hub_.reset();
    ip("link del slow0");
    far_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

} // namespace kit
