#include "icon.hpp"

#include "descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace icon {

namespace {

std::uint32_t big_endian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
           (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
}

} // namespace

void check(const std::string& path, std::uint64_t most_pixels) {
    // Without blocking, so that a FIFO with no writer is opened, looked at and
    // refused rather than waited on.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0)
        throw Unopenable(path + ": " + std::strerror(errno));
    struct stat status = {};
    if (::fstat(file.fd(), &status) != 0)
        throw Error(path + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw Error(path + ": not a regular file");

    // The signature, then the IHDR chunk, which comes first: its length (13),
    // its type, then the width and the height.
    constexpr std::array<unsigned char, 8> signature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
    std::array<unsigned char, 24> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        const ssize_t n = ::read(file.fd(), header.data() + got, header.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < header.size() ||
        std::memcmp(header.data(), signature.data(), signature.size()) != 0 ||
        std::memcmp(header.data() + 12, "IHDR", 4) != 0)
        throw Error(path + ": not a PNG image");
    const std::uint32_t width = big_endian(header.data() + 16);
    const std::uint32_t height = big_endian(header.data() + 20);
    if (std::uint64_t{width} * height > most_pixels)
        throw Error(path + ": " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels is too large for an icon here");
}

} // namespace icon
