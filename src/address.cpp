#include "address.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace address {

namespace {

constexpr std::size_t max_name_length = 253;
constexpr std::size_t max_label_length = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> labels_of(std::string_view text) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        labels.push_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos)
            return labels;
        start = dot + 1;
    }
}

bool is_octet(std::string_view label) {
    if (label.empty() || label.size() > 3 || !std::all_of(label.begin(), label.end(), is_digit))
        return false;
    if (label.size() > 1 && label.front() == '0')
        return false; // "010" reads as octal to some resolvers
    return std::stoi(std::string(label)) <= 255;
}

// DNS's letters, digits and hyphens, and the underscore that hosts files and
// some routers' names have ("my_roku"), which the system resolver takes too.
bool is_name_label(std::string_view label) {
    if (label.empty() || label.size() > max_label_length)
        return false;
    if (label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

// A label that a resolver or URL parser may read as a number: decimal, octal
// or "0x" hexadecimal.
bool is_number_like(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return std::all_of(label.begin() + 2, label.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return std::all_of(label.begin(), label.end(), is_digit);
}

} // namespace

bool is_host(std::string_view text) {
    // One trailing dot makes an absolute DNS name ("player.lan."), and is not
    // part of its last label.
    const bool absolute = !text.empty() && text.back() == '.';
    if (absolute)
        text.remove_suffix(1);
    if (text.empty() || text.size() > max_name_length)
        return false;
    const auto labels = labels_of(text);
    // Text made of numbers alone is a dotted IPv4 address or nothing: "10.1",
    // "3232235777" and "0x7f.1" would reach an address of their own making,
    // and so would "10.0.0.1." through a resolver.
    if (std::all_of(labels.begin(), labels.end(), is_number_like))
        return !absolute && labels.size() == 4 &&
               std::all_of(labels.begin(), labels.end(), is_octet);
    return std::all_of(labels.begin(), labels.end(), is_name_label);
}

std::string player_url(std::string_view host, int port, std::string_view path) {
    if (!is_host(host))
        throw std::invalid_argument("not a host");
    std::string url = "http://";
    url += host;
    url += ':';
    url += std::to_string(port);
    url += path;
    return url;
}

} // namespace address
