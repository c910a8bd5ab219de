// Feeds arbitrary text to the address rules and checks the one property that
// matters: text accepted as a host yields a URL that libcurl reads back with
// exactly that host, the player's port and our path, and nothing else.

#include "address.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK)
        return "(none)";
    std::string copy = text;
    curl_free(text);
    return copy;
}

void require(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool host = address::is_host(text);
    std::string url;
    try {
        url = address::player_url(text, 8060, "/keypress/home");
    } catch (const std::invalid_argument&) {
        require(!host);
        return 0;
    }
    require(host);

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    require(curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK);
    require(part(parsed.get(), CURLUPART_SCHEME) == "http");
    require(part(parsed.get(), CURLUPART_PORT) == "8060");
    require(part(parsed.get(), CURLUPART_PATH) == "/keypress/home");
    require(part(parsed.get(), CURLUPART_USER) == "(none)");
    require(part(parsed.get(), CURLUPART_QUERY) == "(none)");
    require(part(parsed.get(), CURLUPART_FRAGMENT) == "(none)");
    // libcurl may lower-case a name; it must not make another host of it.
    const std::string read_back = part(parsed.get(), CURLUPART_HOST);
    require(read_back.size() == text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        require(std::tolower(static_cast<unsigned char>(read_back[i])) ==
                std::tolower(static_cast<unsigned char>(text[i])));
    return 0;
}
