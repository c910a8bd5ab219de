#include "http.hpp"

#include "address.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer share.
struct Transfer {
    std::size_t keep_at_most = 0;
    Overflow beyond_limit = Overflow::drop;
    std::string body;
    bool too_large = false;
    std::chrono::milliseconds idle_limit{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
    // Why libcurl could not have a socket, if it could not.
    int socket_error = 0;
};

// libcurl's own opener, but for keeping the reason a socket could not be
// made: that is this computer's failure, not the peer's.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        static_cast<Transfer*>(data)->socket_error = errno;
    return fd;
}

size_t on_header(char*, size_t size, size_t count, void* data) {
    static_cast<Transfer*>(data)->last_activity = Clock::now();
    return size * count;
}

size_t on_body(char* bytes, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    const size_t length = size * count;
    transfer.last_activity = Clock::now();
    const size_t room = transfer.keep_at_most - transfer.body.size();
    if (length > room && transfer.beyond_limit == Overflow::fail) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(bytes, std::min(length, room));
    return length;
}

// libcurl has no time-out for a single wait on the peer, only for the whole
// transfer or for an average speed; this watches the time since the peer last
// sent anything (or took any of our body) instead.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(data);
    const auto now = Clock::now();
    if (uploaded != transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = now;
    }
    return now - transfer.last_activity > transfer.idle_limit ? 1 : 0;
}

std::string describe(CURLcode code, long os_errno) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Host not found";
    case CURLE_COULDNT_CONNECT:
        return os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : "Could not connect";
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
        return "Timed out";
    case CURLE_URL_MALFORMAT:
        return "Invalid address";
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

// Rounded up: a time-out cut short by the microseconds a literal address
// takes to "look up" makes libcurl wake just before the idle check's limit,
// and then not again for a second.
std::chrono::milliseconds at_least_1ms(Clock::duration time) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(time),
                    std::chrono::milliseconds{1});
}

} // namespace

bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

std::string system_description(int error) {
    // strerror's "Cannot allocate memory" names the call, not the lack.
    if (error == ENOMEM)
        return "Out of memory";
    return std::strerror(error);
}

Response perform(const Request& request) {
    if (!address::is_host(request.host))
        throw Error("Invalid address");
    // The look-up and the connect share the request's time-out, and the whole
    // request its twice.
    const auto started = Clock::now();
    const std::string ip = resolve_ipv4(request.host, request.timeout);
    const auto looking_up = Clock::now() - started;
    // Only the address goes into the URL, and so into the Host header.
    const std::string url = address::player_url(ip, request.port, request.path);

    Easy easy(curl_easy_init());
    if (!easy)
        throw LocalError(system_description(ENOMEM));
    CURL* handle = easy.get();

    HeaderList headers;
    for (const std::string& header : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
        if (longer == nullptr)
            throw LocalError(system_description(ENOMEM));
        static_cast<void>(headers.release());
        headers.reset(longer);
    }

    Transfer transfer;
    transfer.keep_at_most = request.keep_at_most;
    transfer.beyond_limit = request.beyond_limit;
    transfer.idle_limit = request.timeout;
    char error_buffer[CURL_ERROR_SIZE] = {};

    set(handle, CURLOPT_URL, url.c_str());
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Plain HTTP to a device on the LAN and nothing else: no other scheme, no
    // redirect, and no proxy from the environment.
    set(handle, CURLOPT_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
    set(handle, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(at_least_1ms(request.timeout - looking_up).count()));
    set(handle, CURLOPT_TIMEOUT_MS,
        static_cast<long>(at_least_1ms(2 * request.timeout - looking_up).count()));
    set(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(handle, CURLOPT_OPENSOCKETDATA, &transfer);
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

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.too_large)
        throw Error("Answer too large");
    if (transfer.socket_error != 0)
        throw LocalError(system_description(transfer.socket_error));
    if (code == CURLE_OUT_OF_MEMORY)
        throw LocalError(system_description(ENOMEM));
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
        throw Error(describe(code, os_errno));
    }

    Response response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

std::string status_description(long status) {
    const char* reason = nullptr;
    switch (status) {
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 303:
        reason = "See Other";
        break;
    case 304:
        reason = "Not Modified";
        break;
    case 307:
        reason = "Temporary Redirect";
        break;
    case 308:
        reason = "Permanent Redirect";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 504:
        reason = "Gateway Timeout";
        break;
    default:
        break;
    }
    std::string text = "HTTP " + std::to_string(status);
    if (reason != nullptr)
        text += std::string(" ") + reason;
    return text;
}

Library::Library() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw Error("HTTP set-up failed");
}

} // namespace http
