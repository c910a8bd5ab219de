#include "utf8.hpp"

#include <cstddef>

namespace utf8 {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// How many bytes a sequence starting with `lead` has, and the range its
// second byte must lie in: that range alone rules out the overlong forms,
// the surrogates and everything above U+10FFFF. 0 for a byte that starts no
// sequence (a continuation byte, C0, C1, F5 to FF).
struct Lead {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2U && byte <= 0xDFU)
        return {2, 0x80U, 0xBFU};
    if (byte == 0xE0U)
        return {3, 0xA0U, 0xBFU};
    if (byte == 0xEDU)
        return {3, 0x80U, 0x9FU};
    if (byte >= 0xE1U && byte <= 0xEFU)
        return {3, 0x80U, 0xBFU};
    if (byte == 0xF0U)
        return {4, 0x90U, 0xBFU};
    if (byte >= 0xF1U && byte <= 0xF3U)
        return {4, 0x80U, 0xBFU};
    if (byte == 0xF4U)
        return {4, 0x80U, 0x8FU};
    return {0, 0, 0};
}

} // namespace

bool is_valid(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80U) {
            ++at;
            continue;
        }
        const Lead lead = lead_of(byte);
        if (lead.length == 0 || bytes.size() - at < lead.length)
            return false;
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        if (second < lead.second_low || second > lead.second_high)
            return false;
        for (std::size_t i = 2; i < lead.length; ++i)
            if (!is_continuation(static_cast<unsigned char>(bytes[at + i])))
                return false;
        at += lead.length;
    }
    return true;
}

} // namespace utf8
