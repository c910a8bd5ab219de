/*
 * Captures a whole X display by running `import` and parsing the binary PPM it writes to a pipe,
 * then classifies single pixels. at() packs three bytes into one number, which the ink tests split
 * again to compare channels.
 */
#include "screen.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kit {

Screenshot Screenshot::of(const std::string& display) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("import -display " + display + " -window root -depth 8 ppm:-").c_str(), "r"),
        ::pclose);
    Screenshot shot;
    // fgetc() takes the one whitespace byte that ends the header; left unread, it would shift
    // every channel by one.
    if (!pipe || std::fscanf(pipe.get(), "P6 %d %d 255", &shot.width, &shot.height) != 2 ||
        std::fgetc(pipe.get()) == EOF)
        return {};
    shot.rgb.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) *
                    3);
    if (std::fread(shot.rgb.data(), 1, shot.rgb.size(), pipe.get()) != shot.rgb.size())
        return {};
    return shot;
}

std::uint32_t Screenshot::at(int x, int y) const {
    // At width 800, pixel (2, 1) starts at byte (800 + 2) * 3 = 2406. Nothing is checked here, so
    // x and y must lie within the picture.
    const auto index = static_cast<std::size_t>(y * width + x) * 3;
    return (std::uint32_t{static_cast<unsigned char>(rgb[index])} << 16U) |
           (std::uint32_t{static_cast<unsigned char>(rgb[index + 1])} << 8U) |
           std::uint32_t{static_cast<unsigned char>(rgb[index + 2])};
}

bool Screenshot::is_magenta_ink(int x, int y) const {
    const std::uint32_t pixel = at(x, y);
    const int red = static_cast<int>(pixel >> 16U);
    const int green = static_cast<int>((pixel >> 8U) & 0xFFU);
    const int blue = static_cast<int>(pixel & 0xFFU);
    // Half-strength 0x800080 passes, while grey 0x808080 fails on green.
    return red > 60 && green < 30 && blue > 60 && std::abs(red - blue) < 30;
}

bool Screenshot::is_cyan_ink(int x, int y) const {
    const std::uint32_t pixel = at(x, y);
    const int red = static_cast<int>(pixel >> 16U);
    const int green = static_cast<int>((pixel >> 8U) & 0xFFU);
    const int blue = static_cast<int>(pixel & 0xFFU);
    // #80DFFF over #181818: blue leads green, green leads red.
    return blue > 90 && green > 70 && blue >= green && green > red + 20;
}

} // namespace kit
