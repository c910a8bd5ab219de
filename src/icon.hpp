#pragma once

// What the window icon's file is, read before Tk decodes it: Tk opens the
// file it is given whatever it is (a FIFO holds it for ever) and decodes an
// image of any size (a 20000 x 20000 PNG of one colour takes gigabytes), and
// an icon larger than the X server takes in one request ends the program.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace icon {

// Why the file cannot be the icon, in one line naming it.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why the file could not be opened at all; the caller knows where else it
// looked.
class Unopenable : public Error {
  public:
    using Error::Error;
};

// Checks that `path` is a regular file holding a PNG image of at most
// `most_pixels` pixels, by its header alone. Throws Unopenable, or Error
// ("…: not a regular file", "…: not a PNG image", "…: 2048x2048 pixels is too
// large for an icon here").
void check(const std::string& path, std::uint64_t most_pixels);

} // namespace icon
