#pragma once

// Where the window opens. The design's place is a fixed margin from the
// right and bottom edges of the X screen; on a desktop of several monitors
// the screen is their bounding box, and that corner may lie on none of them
// (monitors of different heights side by side leave parts of the box that no
// monitor shows). The place then moves to the same corner of the monitor
// nearest to it, the closest to the design's corner that a user can see.
// A monitor counts only by its part on the screen, and the window always
// lies on the screen where the screen is large enough for it.

#include "tk.hpp"

#include <vector>

namespace placement {

// A rectangle in the screen's pixels: its top left corner and its size.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Area&, const Area&) = default;
};

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
};

// Gaps between the window and the right and bottom edges.
struct Margins {
    int right = 0;
    int bottom = 0;
};

// The top left corner of a window of `size`, `margins` from the lower right
// corner of `screen` where the window lies there inside one of `monitors`
// (or where there are no monitors to go by), and otherwise the same margins
// from the lower right corner of the monitor nearest to that place; the
// monitors clipped to `screen` first, and the place kept on it.
Point lower_right(const Area& screen, const std::vector<Area>& monitors, Size size,
                  Margins margins);

// The monitors of the main window's screen as the X server reports them:
// RandR 1.5's monitors, or else Xinerama's screens; none when the server has
// neither.
std::vector<Area> monitors(const tk::Interp& interp);

} // namespace placement
