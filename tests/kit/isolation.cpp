#include "isolation.hpp"

#include "process.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kit {

std::string network_namespace() {
    return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

bool ip(const std::string& arguments, std::string* output) {
    std::vector<std::string> words{"ip"};
    std::istringstream split(arguments);
    for (std::string word; split >> word;)
        words.push_back(word);
    return run_program(words, output, Errors::kept);
}

std::string links() {
    std::string listing;
    ip("-o link show", &listing);
    std::set<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // "2: tolvane0@tolvane1: <BROADCAST,…" names the device between the
        // first ": " and the next '@' or ':'.
        const auto start = line.find(": ");
        if (start == std::string::npos)
            continue;
        const auto end = line.find_first_of("@:", start + 2);
        names.insert(line.substr(start + 2, end - start - 2));
    }
    std::string sorted;
    for (const std::string& name : names)
        sorted += name + "\n";
    return sorted;
}

const std::string& OwnNetwork::outside() const { return outside_; }

std::optional<std::string> OwnNetwork::unavailable() {
    if (::geteuid() != 0)
        return "a network namespace of its own takes root";
    return std::nullopt;
}

OwnNetwork::OwnNetwork(Files files) : outside_(network_namespace()) {
    if (::unshare(CLONE_NEWNET | (files == own_files ? CLONE_NEWNS : 0)) != 0)
        throw std::system_error(errno, std::generic_category(), "unshare");
    if (network_namespace() == outside_)
        throw std::runtime_error("still in the namespace outside");
    // Mounts made from here on stay in this namespace.
    if (files == own_files && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "mount --make-rprivate /");
    if (links() != "lo\n")
        throw std::runtime_error("a new network namespace holds more than its loopback");
    if (!ip("link set lo up"))
        throw std::runtime_error("cannot bring loopback up");
}

std::string OwnNetwork::add_dead_end_device() {
    if (!ip("link add tolvane0 type dummy") &&
        !(ip("link add tolvane0 type veth peer name tolvane1") && ip("link set tolvane1 up")))
        throw std::runtime_error("cannot add a device");
    if (!ip("link set tolvane0 up") || !ip("addr add 10.77.0.10/24 dev tolvane0"))
        throw std::runtime_error("cannot give the device its address");
    return links();
}

void OwnNetwork::replace_file(const std::string& path, const std::string& text) {
    // Once ours, the file under `path` is this namespace's own copy, and is
    // rewritten where it is.
    if (replaced_.count(path) != 0) {
        std::ofstream(path) << text;
        return;
    }
    const std::string ours = "/tmp/tolvane-own-" + std::to_string(::getpid()) + "-" +
                             std::filesystem::path(path).filename().string();
    std::ofstream(ours) << text;
    const bool mounted = ::mount(ours.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    std::filesystem::remove(ours); // the mount holds the file
    if (!mounted)
        throw std::system_error(error, std::generic_category(), "mount --bind over " + path);
    replaced_.insert(path);
}

std::string resolv_conf(const std::string& ip, int timeout_s, int attempts) {
    return "nameserver " + ip + "\noptions timeout:" + std::to_string(timeout_s) +
           " attempts:" + std::to_string(attempts) + "\n";
}

} // namespace kit
