/*
 * Moves a test program into Linux namespaces, then works inside them through direct mount calls
 * and the `ip` command. An unprivileged user needs own_user_namespace() first, because it makes
 * the effective uid 0, which OwnNetwork::unavailable() looks for; the reason for a failure there
 * is kept at file level and read back by unavailable(). The OwnNetwork constructor unshares,
 * compares namespace links to prove the move and brings loopback up, after which a device and
 * replacement files can be added. The functions that return an optional string report trouble as
 * text, while OwnNetwork's own steps throw.
 */
#include "isolation.hpp"

#include "process.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kit {

namespace {

// Why own_user_namespace() failed, once it has.
std::optional<std::string> no_user_namespace;

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // The text sits in the stream's buffer until here, so a map the kernel refuses shows up in
    // fail() only after the close.
    file.close();
    return !file.fail();
}

} // namespace

std::optional<std::string> own_user_namespace() {
    if (::geteuid() == 0)
        return std::nullopt;
    // Both ids are read before unshare(): in the new namespace, with no map written yet, they
    // would read as the overflow id instead of the user's own.
    const auto user = std::to_string(::geteuid());
    const auto group = std::to_string(::getegid());
    // A user namespace takes a process of one thread; its user maps to
    // root, and its group to root's group once it gives up setgroups(),
    // which an unprivileged map requires.
    if (::unshare(CLONE_NEWUSER) != 0)
        no_user_namespace = std::string("a user namespace of its own: ") + std::strerror(errno);
    else if (!write_file("/proc/self/uid_map", "0 " + user + " 1\n") ||
             !write_file("/proc/self/setgroups", "deny\n") ||
             !write_file("/proc/self/gid_map", "0 " + group + " 1\n"))
        no_user_namespace = "a user namespace of its own would not map this user to root";
    return no_user_namespace;
}

std::optional<std::string> own_mounts() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("a mount namespace of its own: ") + std::strerror(errno);
    // The new namespace begins with copies of mounts that may still be shared with the old one;
    // left so, the tmpfs below could propagate out to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    const char* keymaps = "/var/lib/xkb";
    if (std::filesystem::is_directory(keymaps) &&
        ::mount("tmpfs", keymaps, "tmpfs", 0, "mode=755") != 0)
        return std::string("a tmpfs on /var/lib/xkb: ") + std::strerror(errno);
    return std::nullopt;
}

bool machine_root() {
    // The machine's own namespace maps every user to itself.
    std::ifstream map("/proc/self/uid_map");
    std::string inside;
    std::string outside;
    std::string count;
    map >> inside >> outside >> count;
    // After own_user_namespace() by uid 1000 the map reads "0 1000 1", so `outside` is "1000" and
    // the answer is false. An unreadable map leaves the strings empty, which is false too.
    return ::geteuid() == 0 && inside == "0" && outside == "0" && count == "4294967295";
}

std::string network_namespace() {
    // unshare() moves only the calling thread, so the link is read through thread-self; /proc/self
    // would show the main thread's namespace.
    return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

bool ip(const std::string& arguments, std::string* output) {
    std::vector<std::string> words{"ip"};
    // Splits at whitespace with no quoting and no shell, so a single argument cannot contain a
    // space.
    std::istringstream split(arguments);
    for (std::string word; split >> word;)
        words.push_back(word);
    return run_program(words, output, Errors::kept);
}

std::string links() {
    std::string listing;
    // If `ip` cannot be started the listing stays empty and so does the result, which the
    // constructor's comparison with "lo\n" then refuses.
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
        // In the example `start` is 1 and `end` is 11, so 8 characters are taken from index 3:
        // "tolvane0".
        names.insert(line.substr(start + 2, end - start - 2));
    }
    std::string sorted;
    for (const std::string& name : names)
        sorted += name + "\n";
    return sorted;
}

const std::string& OwnNetwork::outside() const { return outside_; }

std::optional<std::string> OwnNetwork::unavailable() {
    if (no_user_namespace)
        return "a network namespace of its own takes root, or " + *no_user_namespace;
    if (::geteuid() != 0)
        return "a network namespace of its own takes root, or a user namespace of its own";
    return std::nullopt;
}

OwnNetwork::OwnNetwork(Files files) : outside_(network_namespace()) {
    // One call asks for both namespaces, so a failure leaves the thread in neither.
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
    // The far end is set up as well because a veth device has a carrier only while its peer is up.
    if (!ip("link add tolvane0 type dummy") &&
        !(ip("link add tolvane0 type veth peer name tolvane1") && ip("link set tolvane1 up")))
        throw std::runtime_error("cannot add a device");
    if (!ip("link set tolvane0 up") || !ip("addr add 10.77.0.10/24 dev tolvane0"))
        throw std::runtime_error("cannot give the device its address");
    // After the constructor this gives "lo\ntolvane0\n" with a dummy device, and a further
    // "tolvane1\n" with the veth pair.
    return links();
}

void OwnNetwork::replace_file(const std::string& path, const std::string& text) {
    // Once ours, the file under `path` is this namespace's own copy, and is
    // rewritten where it is.
    if (replaced_.count(path) != 0) {
        std::ofstream(path) << text;
        return;
    }
    // For /etc/hosts in process 4242 this is /tmp/tolvane-own-4242-hosts, so programs running side
    // by side do not share a file.
    const std::string ours = "/tmp/tolvane-own-" + std::to_string(::getpid()) + "-" +
                             std::filesystem::path(path).filename().string();
    std::ofstream(ours) << text;
    const bool mounted = ::mount(ours.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // Saved at once, since remove() may change errno before the exception is built.
    const int error = errno;
    std::filesystem::remove(ours); // the mount holds the file
    if (!mounted)
        throw std::system_error(error, std::generic_category(), "mount --bind over " + path);
    // Recorded only after the mount succeeded, so a call after a failed one mounts afresh and does
    // not write to the system's file.
    replaced_.insert(path);
}

std::string resolv_conf(const std::string& ip, int timeout_s, int attempts) {
    return "nameserver " + ip + "\noptions timeout:" + std::to_string(timeout_s) +
           " attempts:" + std::to_string(attempts) + "\n";
}

} // namespace kit
