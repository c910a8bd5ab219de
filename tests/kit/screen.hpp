#pragma once

// The screen as a user sees it: every pixel of an X display, read back from
// the server by another client after the window has drawn.

#include <cstdint>
#include <string>

namespace kit {

struct Screenshot {
    int width = 0;
    int height = 0;
    std::string rgb; // 8-bit red, green, blue, row after row

    // Empty (no pixels) if the display cannot be read.
    static Screenshot of(const std::string& display);

    // The pixel at x, y as 0xRRGGBB.
    [[nodiscard]] std::uint32_t at(int x, int y) const;

    // A button caption's pixels: magenta at full strength or, at its
    // anti-aliased edges, blended into the black of the button.
    [[nodiscard]] bool is_magenta_ink(int x, int y) const;
    // The same for cyan ink, on the dark of a button under the pointer or of
    // the status line.
    [[nodiscard]] bool is_cyan_ink(int x, int y) const;
};

} // namespace kit
