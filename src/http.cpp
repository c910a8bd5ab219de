#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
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
};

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

template <typename Value> void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw Error("HTTP set-up failed");
}

} // namespace

Response perform(const Request& request) {
    Easy easy(curl_easy_init());
    if (!easy)
        throw Error("HTTP set-up failed");
    CURL* handle = easy.get();

    HeaderList headers;
    for (const std::string& header : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
        if (longer == nullptr)
            throw Error("HTTP set-up failed");
        static_cast<void>(headers.release());
        headers.reset(longer);
    }

    Transfer transfer;
    transfer.keep_at_most = request.keep_at_most;
    transfer.beyond_limit = request.beyond_limit;
    transfer.idle_limit = request.timeout;
    char error_buffer[CURL_ERROR_SIZE] = {};

    set(handle, CURLOPT_URL, request.url.c_str());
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
    // Covers the name look-up as well as the connect.
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A look-up runs on a thread of libcurl's own, and getaddrinfo() cannot be
    // stopped: a name server that never answers holds it for as long as the
    // system resolver keeps asking (resolv.conf's timeout times its attempts,
    // for each name server listed: 10 s each by default, up to 90 s). By
    // default libcurl joins that thread when the transfer ends, and so holds
    // the window or a probe just as long; this leaves it behind, detached, and
    // it frees its own share (its name, its sockets) when getaddrinfo()
    // returns.
    set(handle, CURLOPT_QUICK_EXIT, 1L);
    set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * request.timeout.count()));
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
