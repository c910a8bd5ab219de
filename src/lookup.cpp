#include "lookup.hpp"

#include "descriptor.hpp"
#include "failure.hpp"
#include "player.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace lookup {

namespace {

// A probe's thread makes one request to an address given by number, so no
// name is looked up on it (the HTTP layer looks names up on a thread of its
// own in any case). Measured, whatever the peer does (refuses, answers, times out,
// sends garbage): a painted stack shows 13.2 KiB touched at the deepest in a
// debug build, 5.1 KiB of it the thread's descriptor and thread-local storage,
// which glibc takes from the same block; the probe runs in 16 KiB stacks, and
// under AddressSanitizer, whose frames are larger, in 20 KiB. Three times that
// leaves room for other builds of libcurl and glibc. Against the default of
// 8 MiB, it lets glibc keep all 254 stacks for the next scan (its cache holds
// 40 MiB) rather than map and unmap most of them anew, each unmapping a TLB
// shoot-down on every other CPU.
constexpr std::size_t probe_stack_size = std::size_t{64} * 1024;
// A public address that no home network holds, so the kernel picks the
// interface of the default route for it. Connecting a datagram socket sends
// it nothing. (A documentation range such as 192.0.2.0/24 will not do: some
// networks use it, and then its own route wins.)
constexpr const char* far_address = "8.8.8.8";

[[noreturn]] void fail_with_errno() { throw std::system_error(errno, std::generic_category()); }

void* run_thread_body(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    // As with std::thread, an exception that escapes the body ends the program.
    [&]() noexcept { (*owned)(); }();
    return nullptr;
}

} // namespace

void make_room_for_scans() {
    // A scan holds three descriptors per probe (its socket and libcurl's
    // wake-up pair), 254 probes at once; the soft limit many desktops and
    // containers keep, 1024 or less, leaves little room or none. Up to the hard
    // limit, as any process may, but no higher than a scan and the window could
    // ever use.
    constexpr rlim_t enough = 4096;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < enough) {
        files.rlim_cur =
            files.rlim_max == RLIM_INFINITY ? enough : std::min(files.rlim_max, enough);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // glibc gives threads that meet at malloc() arenas of their own, up to
    // eight per core, each reserving 64 MiB of address space and keeping what
    // it once held: 254 probes made a scan map gigabytes, fail under any
    // address-space limit, and leave more memory behind after every scan. The
    // probes spend their lives waiting on the network, not allocating, so
    // they share the one arena the window uses.
    ::mallopt(M_ARENA_MAX, 1);
}

Thread::Thread(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0)
        throw std::system_error(error, std::generic_category());
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    int error = ::pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0)
        error = ::pthread_create(&handle_, &attributes, run_thread_body, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category());
    static_cast<void>(owned.release()); // the thread's now
    joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread::~Thread() {
    if (joinable_)
        std::terminate();
}

void Thread::join() {
    if (!joinable_)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (const int error = ::pthread_join(handle_, nullptr); error != 0)
        throw std::system_error(error, std::generic_category());
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (const int error = ::pthread_detach(handle_); error != 0)
        throw std::system_error(error, std::generic_category());
    joinable_ = false;
}

Thread start_probe(std::function<void()> body) {
    // glibc refuses a stack below the platform's least: 16 KiB on x86-64, but
    // 128 KiB on 64-bit ARM, whose kernels may use 64 KiB pages. There every
    // probe would fail to start, and so would every Lookup.
    const long least = ::sysconf(_SC_THREAD_STACK_MIN);
    const std::size_t stack_size =
        least > 0 ? std::max(probe_stack_size, static_cast<std::size_t>(least)) : probe_stack_size;
    return Thread(std::move(body), stack_size);
}

void Results::append(const std::string& ip) {
    std::lock_guard lock(mutex_);
    addresses_.push_back(ip);
}

std::vector<std::string> Results::take() {
    std::lock_guard lock(mutex_);
    return std::move(addresses_);
}

void Results::fail(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!failure_)
        failure_ = reason;
}

std::optional<std::string> Results::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::string get_local_ip() {
    const Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        fail_with_errno();

    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(80);
    ::inet_pton(AF_INET, far_address, &far.sin_addr);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0)
        fail_with_errno();

    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
        fail_with_errno();
    // A default route on a device without an IPv4 address of its own leaves
    // the socket unbound: there is no network of ours to scan.
    if (own.sin_addr.s_addr == htonl(INADDR_ANY))
        throw std::system_error(std::make_error_code(std::errc::network_unreachable));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) == nullptr)
        fail_with_errno();
    return text;
}

void scan_ip(const std::string& ip, Results& results) {
    try {
        if (player::answers_probe(ip))
            results.append(ip);
    } catch (const std::bad_alloc&) {
        results.fail(net::system_description(ENOMEM));
    } catch (const std::exception& e) {
        results.fail(e.what());
    }
}

std::vector<std::string> scan_subnet(const std::string& local_ip, const StartThread& start) {
    in_addr local{};
    if (::inet_pton(AF_INET, local_ip.c_str(), &local) != 1)
        throw std::invalid_argument("Not an IPv4 address: " + local_ip);
    const std::uint32_t network = ntohl(local.s_addr) & 0xFFFFFF00u;

    // A probe that is still running when the scan gives up holds its own
    // reference, so the list it appends to lives until it ends.
    auto results = std::make_shared<Results>();
    std::vector<Thread> threads;
    threads.reserve(254);
    try {
        for (std::uint32_t host = 1; host <= 254; ++host) {
            in_addr probe{htonl(network | host)};
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &probe, text, sizeof text);
            threads.push_back(start([ip = std::string(text), results] { scan_ip(ip, *results); }));
        }
    } catch (...) {
        for (Thread& thread : threads)
            thread.detach();
        throw;
    }
    for (Thread& thread : threads)
        thread.join();
    // Had a probe not been sent, a player there would be missing from the list.
    if (const auto failure = results->failure())
        throw std::runtime_error(*failure);
    return results->take();
}

std::vector<std::string> scan_subnet(const std::string& local_ip) {
    return scan_subnet(local_ip, start_probe);
}

std::vector<std::string> scan_subnet() { return scan_subnet(get_local_ip()); }

} // namespace lookup
