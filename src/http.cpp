#include "http.hpp"

#include "address.hpp"
#include "resolve.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using net::Error;
using net::LocalError;
using net::system_description;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The thread's own handles, kept from one request to the next: a multi
// handle makes a socket pair for its wake-ups as it is made, and an easy
// handle its buffers and defaults, which would otherwise be every key
// press's to make and undo again. Each request sets every option it needs.
struct Handles {
    Multi multi;
    Easy easy;
};

// Why a libcurl init gave nothing. libcurl says only that it failed; errno
// says whether for want of a descriptor (8.x makes the multi handle's
// wake-up pair as it makes the handle) or, as before, of memory.
[[noreturn]] void init_failed(int error) {
    if (error == EMFILE || error == ENFILE)
        throw LocalError(system_description(EMFILE));
    throw LocalError(system_description(ENOMEM));
}

Handles& thread_handles() {
    thread_local Handles handles;
    if (!handles.multi) {
        errno = 0;
        handles.multi.reset(curl_multi_init());
        if (!handles.multi)
            init_failed(errno);
    }
    if (handles.easy) {
        curl_easy_reset(handles.easy.get());
    } else {
        errno = 0;
        handles.easy.reset(curl_easy_init());
        if (!handles.easy)
            init_failed(errno);
    }
    return handles;
}

// What the callbacks of one transfer and its wait loop share.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t keep_at_most = 0;
    Overflow beyond_limit = Overflow::drop;
    std::string body;
    // One of this program's own caps fired: known where it fires, since
    // libcurl reports a refusing callback only as a write error.
    bool capped = false;
    // The program stopped waiting: its time-out ran out.
    bool timed_out = false;
    // The connection is made once libcurl is about to send the request.
    bool connected = false;
    Clock::time_point last_activity;
    curl_off_t uploaded = 0;
    curl_socket_t socket = CURL_SOCKET_BAD;
    // Why libcurl could not have a socket, if it could not.
    int socket_error = 0;
    std::size_t header_bytes = 0;
    bool headers_done = false;
};

// An easy handle inside the thread's multi handle, taken out again on every
// path before the easy handle is cleaned up. The connection is closed as it
// is taken out (no connection is kept for reuse); were it kept open after
// all, it would call back into a Transfer that is about to go, so the multi
// handle goes with it, which closes it at once.
class Attached {
  public:
    Attached(Handles& handles, const Transfer& transfer) : handles_(handles), transfer_(transfer) {
        if (curl_multi_add_handle(handles_.multi.get(), handles_.easy.get()) != CURLM_OK)
            throw LocalError("HTTP set-up failed");
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        curl_multi_remove_handle(handles_.multi.get(), handles_.easy.get());
        if (transfer_.socket != CURL_SOCKET_BAD) {
            handles_.multi.reset();
            handles_.easy.reset();
        }
    }

  private:
    Handles& handles_;
    const Transfer& transfer_;
};

// libcurl's own opener, but for keeping the socket, which the wait loop
// watches for bytes, and the reason a socket could not be made: that is this
// computer's failure, not the peer's.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(data);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        transfer.socket_error = errno;
    transfer.socket = fd;
    return fd;
}

int on_connected(void* data, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(data);
    transfer.connected = true;
    transfer.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* line, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    const size_t length = size * count;
    transfer.last_activity = Clock::now();
    transfer.header_bytes += length;
    if (transfer.header_bytes > header_limit) {
        transfer.capped = true;
        return 0;
    }
    // The blank line that ends a block of headers; a 1xx block has another
    // after it.
    if (length <= 2 && (line[0] == '\r' || line[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.headers_done = status >= 200;
    }
    return length;
}

size_t on_body(char* bytes, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    const size_t length = size * count;
    transfer.last_activity = Clock::now();
    transfer.headers_done = true;
    const size_t room = transfer.keep_at_most - transfer.body.size();
    if (length > room && transfer.beyond_limit == Overflow::fail) {
        transfer.capped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(bytes, std::min(length, room));
    return length;
}

// Our body going out counts as activity too: libcurl reports it here.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(data);
    if (uploaded != transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = Clock::now();
    }
    return 0;
}

// A connection the program gave up on, or whose answer broke off before its
// header was whole, is aborted: SO_LINGER of zero makes close() reset it and
// drop whatever of the request the kernel still holds. Closed normally, the
// kernel would go on resending an unacknowledged request for seconds after
// the user was told "Timed out", and a player that gets it late would do the
// key after all; pressed again, it would do it twice. A connection whose
// whole answer was read ends with the usual FIN: the peer has answered, so
// nothing of the request is left to resend, and a reset would only tell the
// peer of a fault there was not.
int close_socket(void* data, curl_socket_t socket) {
    auto& transfer = *static_cast<Transfer*>(data);
    if (socket == transfer.socket) {
        if (transfer.timed_out || transfer.capped || !transfer.headers_done) {
            const linger abort{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        transfer.socket = CURL_SOCKET_BAD;
    }
    return ::close(socket);
}

std::string describe(CURLcode code, long os_errno) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : "Could not connect";
    case CURLE_OPERATION_TIMEDOUT:
        return "Timed out";
    case CURLE_GOT_NOTHING:
        return "Empty answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return "Connection lost";
    case CURLE_PARTIAL_FILE:
        return "Answer cut short";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "Not an HTTP answer";
    default:
        return curl_easy_strerror(code);
    }
}

// Any of these fails the same way for every request, so no peer is to blame.
template <typename Value> void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw LocalError("HTTP set-up failed");
}

// Rounded up, so that a wait never ends just short of its limit and has to be
// made again.
int wait_ms(Clock::duration time) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        std::chrono::ceil<std::chrono::milliseconds>(time).count(), 0));
}

// Runs the transfer to its end, waking for the socket or the nearest limit,
// whichever comes first. The look-up and the connect have the time-out from
// the request's start; once connected, each wait has it again, and the whole
// request, counted from the same start, has twice it: a connect made late,
// by the kernel's own resending of a lost SYN, is taken from the answer's
// time, so that no peer holds the caller past twice the time-out however it
// times its bytes. libcurl's own limits cannot give the waits:
// CONNECTTIMEOUT ends with the connect, not with each wait for data after it;
// LOW_SPEED_LIMIT and LOW_SPEED_TIME measure an average over whole seconds,
// so a wait for data cannot be 3 s to the millisecond, and a byte that has
// arrived but not yet made a whole header line does not count as activity.
// And libcurl's own clock wakes only about once a second while a peer is
// silent, which would let a wait, or the ceiling, run up to a second over.
CURLcode run(CURLM* multi, Transfer& transfer, Clock::time_point started,
             std::chrono::milliseconds timeout) {
    const auto connect_by = started + timeout;
    const auto ceiling = started + 2 * timeout;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            throw LocalError("HTTP set-up failed");
        if (running == 0 || transfer.capped)
            break;
        const auto deadline =
            transfer.connected ? std::min(transfer.last_activity + timeout, ceiling) : connect_by;
        const auto now = Clock::now();
        if (now >= deadline) {
            transfer.timed_out = true;
            return CURLE_OPERATION_TIMEDOUT;
        }
        int wait = wait_ms(deadline - now);
        long libcurl_wants = -1;
        if (curl_multi_timeout(multi, &libcurl_wants) == CURLM_OK && libcurl_wants >= 0)
            wait = std::min(wait, static_cast<int>(libcurl_wants));
        int ready = 0;
        if (curl_multi_poll(multi, nullptr, 0, wait, &ready) != CURLM_OK)
            throw LocalError("HTTP set-up failed");
        // The transfer's one socket ready is activity: a byte that arrived,
        // though libcurl takes it up only once it has a whole line, or room
        // for more of the request.
        if (transfer.connected && ready > 0)
            transfer.last_activity = Clock::now();
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE)
            return message->data.result;
    return transfer.capped ? CURLE_WRITE_ERROR : CURLE_OK;
}

// A header line reaches on_header only once it is whole, so a line longer
// than libcurl's own cap (100 KiB) is refused by libcurl before this
// program's 16 KiB cap sees any of it. 7.88 names that "out of memory", 8.6
// and later CURLE_TOO_LARGE; once the request has gone and the header is not
// yet whole, either is the peer's answer being too large, not this
// computer's shortage.
bool peer_too_large(const Transfer& transfer, CURLcode code) {
    if (!transfer.connected || transfer.headers_done)
        return false;
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE)
        return true;
#endif
    return code == CURLE_OUT_OF_MEMORY;
}

} // namespace

Response perform(const Request& request) {
    if (!address::is_host(request.host))
        throw Error("Invalid address");
    // The look-up and the connect share the request's time-out.
    const auto started = Clock::now();
    const std::string ip = net::resolve_ipv4(request.host, request.timeout);
    // Only the address goes into the URL, and so into the Host header.
    const std::string url = address::player_url(ip, request.port, request.path);

    // Outlives the handles' attachment, until whose end (the connection's
    // close) libcurl may call back into it.
    Transfer transfer;
    transfer.keep_at_most = request.keep_at_most;
    transfer.beyond_limit = request.beyond_limit;

    HeaderList headers;
    for (const std::string& header : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
        if (longer == nullptr)
            throw LocalError(system_description(ENOMEM));
        static_cast<void>(headers.release());
        headers.reset(longer);
    }

    Handles& handles = thread_handles();
    CURL* handle = handles.easy.get();
    transfer.easy = handle;

    set(handle, CURLOPT_URL, url.c_str());
    set(handle, CURLOPT_NOSIGNAL, 1L);
    // Plain HTTP to a device on the LAN and nothing else: no other scheme, no
    // redirect, and no proxy from the environment.
    set(handle, CURLOPT_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
    set(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    set(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    set(handle, CURLOPT_CLOSESOCKETDATA, &transfer);
    set(handle, CURLOPT_PREREQFUNCTION, on_connected);
    set(handle, CURLOPT_PREREQDATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
    set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_WRITEFUNCTION, on_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    if (headers)
        set(handle, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::post) {
        set(handle, CURLOPT_POST, 1L);
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    }

    CURLcode code = CURLE_OK;
    Response response;
    long os_errno = 0;
    {
        const Attached attached(handles, transfer);
        code = run(handles.multi.get(), transfer, started, request.timeout);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    }
    if (transfer.capped || peer_too_large(transfer, code))
        throw Error("Answer too large");
    if (transfer.socket_error != 0)
        throw LocalError(system_description(transfer.socket_error));
    if (code == CURLE_OUT_OF_MEMORY)
        throw LocalError(system_description(ENOMEM));
    if (code != CURLE_OK)
        throw Error(describe(code, os_errno));

    response.body = std::move(transfer.body);
    return response;
}

std::string status_description(long status) {
    // The reasons of the statuses a LAN host may answer a player's request
    // with; another is shown by its number alone.
    struct Reason {
        long status;
        const char* text;
    };
    static constexpr std::array<Reason, 18> reasons = {{
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    }};
    std::string text = "HTTP " + std::to_string(status);
    const auto* found =
        std::find_if(reasons.begin(), reasons.end(),
                     [status](const Reason& reason) { return reason.status == status; });
    if (found != reasons.end()) {
        text += ' ';
        text += found->text;
    }
    return text;
}

Library::Library() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw Error("HTTP set-up failed");
}

} // namespace http
