#pragma once

// Networks of a test's own. A test that starts the real program, scans, or
// looks a name up does it in a network namespace it made itself, so that
// nothing it sends can reach this machine's network, even when the code under
// test is broken; and where names are looked up, with a resolv.conf or an
// /etc/hosts of its own, so that no real name server is asked.

#include <optional>
#include <set>
#include <string>

namespace kit {

// Run by a test program before any thread starts. Started as root, it does
// nothing; started as anyone else, it moves the program into a user namespace
// of its own in which its user is root, so that it may make the network and
// mount namespaces, devices and mounts the tests need, all of them inside and
// gone with the program. Returns why that failed, if it did.
std::optional<std::string> own_user_namespace();

// Run by a test program after own_user_namespace(), before any thread
// starts: moves it into a mount namespace of its own, where what its X
// servers compile as root (their keymaps, in /var/lib/xkb) goes to a tmpfs
// that ends with the program. Returns why that failed, if it did; the tests
// then run all the same.
std::optional<std::string> own_mounts();

// Root of the machine's own user namespace, not merely of one of its own:
// the one whose processes no process limit holds back.
bool machine_root();

// The network namespace of the calling thread, as "net:[4026531840]": the
// one its sockets, and the threads and processes it starts, live in.
std::string network_namespace();

// Runs `ip` with the arguments; true if it succeeded. Its output goes to
// `output` if given, else nowhere.
bool ip(const std::string& arguments, std::string* output = nullptr);

// The network devices of the calling thread's namespace, sorted, one per line.
std::string links();

class OwnNetwork {
  public:
    enum Files : bool { shared_files = false, own_files = true };

    // Moves the calling thread, and what it starts from now on, into a new
    // network namespace holding only its loopback, which is brought up; with
    // `own_files`, into a mount namespace of its own too, whose mounts stay
    // in it. Throws if that fails for any reason but a missing permission.
    explicit OwnNetwork(Files files = shared_files);

    // Why this process cannot have a network of its own, if it cannot: the
    // namespaces take root, of the machine or of a user namespace of its own.
    // Tests skip with it.
    static std::optional<std::string> unavailable();

    // A device that leads nowhere, 10.77.0.10/24 on it: a dummy device drops
    // all it is sent, and where there is none (this kernel may lack it) a
    // veth pair with both ends here and no address on the far end leaves
    // every neighbour unanswered. Returns the devices now here, as links().
    std::string add_dead_end_device();

    // The namespace the thread was in before.
    [[nodiscard]] const std::string& outside() const;

    // Puts `text` in place of the system file at `path` (/etc/resolv.conf,
    // /etc/hosts), for this namespace only; needs `own_files`.
    void replace_file(const std::string& path, const std::string& text);

  private:
    std::string outside_;
    std::set<std::string> replaced_;
};

// A resolver that asks the name server at `ip` and waits `timeout_s` for each
// of `attempts`.
std::string resolv_conf(const std::string& ip, int timeout_s = 1, int attempts = 1);

} // namespace kit
