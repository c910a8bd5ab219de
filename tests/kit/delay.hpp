#pragma once

// Links with real delay, as a home network's Wi-Fi has, between the test's own
// network namespace and namespaces behind it. The kernel's netem is not in
// every kernel the tests run on (some are built without it, and where it is
// a module a user namespace cannot load it), so the delay is vde2's, in user
// space: a tap device here on a vde_switch hub, and wirefilter between that
// hub and a second tap, moved into the far namespace; both directions wait
// `one_way`. Neighbour entries on both ends are static, so that no ARP
// exchange crosses the delay before the first packet: what a test measures
// is the connect and the answer alone.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A program left running in the background until its object goes.
class Background {
  public:
    // Starts `argv` with its standard input a pipe held open here (wirefilter
    // ends on end of file) and its output in `log`.
    Background(const std::vector<std::string>& argv, const std::string& log);
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background();

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// A network namespace of its own, for the hosts behind a link, holding only
// its loopback, which is up. It is held by a descriptor of this process, not
// named under /run/netns: it goes with its object, or with the process
// however that ends, and making it takes no root of the machine.
class Namespace {
  public:
    Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    ~Namespace();

    // The namespace as `ip` takes it after "netns".
    [[nodiscard]] const std::string& path() const { return path_; }
    // Runs `ip` with the arguments in this namespace; throws if it fails.
    // Its output goes to `output` if given.
    void ip(const std::string& arguments, std::string* output = nullptr) const;
    // Runs `body` on a thread inside this namespace and waits for it: what it
    // makes there (a listening socket, a fake player and its threads) stays
    // there.
    void run(const std::function<void()>& body) const;

  private:
    int fd_ = -1;
    std::string path_;
};

class DelayedLink {
  public:
    // This end, on the device "slow0", and the far one.
    static constexpr const char* near_ip = "10.78.0.1";
    static constexpr const char* far_ip = "10.78.0.2";

    // How much sooner than `one_way` a frame may cross. wirefilter keeps
    // time in whole milliseconds: it stamps a frame with its arrival's
    // millisecond, truncated, plus the delay, and sends it on once the
    // clock's millisecond reaches that; so a crossing may be up to just
    // under a millisecond short, and never more (measured: two crossings,
    // 2,000 times, idle and beside 30 busy loops, were at most 0.68 ms
    // short). wirefilter's clock (the system's time of day) and the tests'
    // steady clock run at one rate (5 ns apart over 30 s), so no other
    // error adds to it.
    static constexpr std::chrono::milliseconds granularity{1};

    // The least time `crossings` crossings of a link of `one_way` take: a
    // lower bound that a wait ending a whole delay early still misses.
    static constexpr std::chrono::milliseconds least(std::chrono::milliseconds one_way,
                                                     int crossings) {
        return crossings * (one_way - granularity);
    }

    // Needs root and vde2 (vde-switch, vde-wirefilter); throws if the link
    // cannot be made.
    explicit DelayedLink(std::chrono::milliseconds one_way);
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;
    ~DelayedLink();

    // How long a round trip to the far end takes now: a connect to a port
    // where nothing listens, refused by its kernel. Load adds to the delay
    // the link is made with; a test expects what it measures.
    [[nodiscard]] std::chrono::steady_clock::duration round_trip() const;

    // From now on, loses `percent` of the frames going from this end to the
    // far one (100 all of them, 0 none), as a poor Wi-Fi does; the other way
    // is left as it is. Throws if wirefilter does not take it.
    void lose_outgoing(int percent);

    // The far end's namespace, where 10.78.0.2/24 is.
    [[nodiscard]] const Namespace& far() const { return *far_; }

    // Why no such link can be made here, if it cannot.
    static std::optional<std::string> unavailable();

  private:
    std::string directory_;
    std::unique_ptr<Namespace> far_;
    std::unique_ptr<Background> hub_;
    std::unique_ptr<Background> filter_;
    // wirefilter's console, connected while its socket still has a name.
    int console_ = -1;
    bool console_prompted_ = false;
};

} // namespace kit
