#include "placement.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <tk.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

namespace placement {

namespace {

bool contains(const Area& outer, const Area& inner) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// How far apart two rectangles are along one axis: 0 where they overlap.
std::int64_t gap(int a_start, int a_length, int b_start, int b_length) {
    const std::int64_t before = std::int64_t{b_start} - (std::int64_t{a_start} + a_length);
    const std::int64_t after = std::int64_t{a_start} - (std::int64_t{b_start} + b_length);
    return std::max<std::int64_t>({0, before, after});
}

std::int64_t overlap(int a_start, int a_length, int b_start, int b_length) {
    const std::int64_t start = std::max(a_start, b_start);
    const std::int64_t end =
        std::min(std::int64_t{a_start} + a_length, std::int64_t{b_start} + b_length);
    return std::max<std::int64_t>(0, end - start);
}

// Nearer is a smaller distance between the rectangles; among monitors the
// window overlaps, all at distance 0, the one holding more of it.
struct Nearness {
    std::int64_t squared_distance;
    std::int64_t shared_area;
    bool operator<(const Nearness& other) const {
        if (squared_distance != other.squared_distance)
            return squared_distance < other.squared_distance;
        return shared_area > other.shared_area;
    }
};

Nearness nearness(const Area& window, const Area& monitor) {
    const std::int64_t dx = gap(window.x, window.width, monitor.x, monitor.width);
    const std::int64_t dy = gap(window.y, window.height, monitor.y, monitor.height);
    return {dx * dx + dy * dy, overlap(window.x, window.width, monitor.x, monitor.width) *
                                   overlap(window.y, window.height, monitor.y, monitor.height)};
}

// The part of `monitor` on `screen`, if any: the server takes any geometry
// for a monitor (xrandr --setmonitor), and past the screen's edge a monitor
// shows nothing of it.
std::optional<Area> on_screen(const Area& monitor, const Area& screen) {
    const std::int64_t left = std::max(monitor.x, screen.x);
    const std::int64_t top = std::max(monitor.y, screen.y);
    const std::int64_t right =
        std::min(std::int64_t{monitor.x} + monitor.width, std::int64_t{screen.x} + screen.width);
    const std::int64_t bottom =
        std::min(std::int64_t{monitor.y} + monitor.height, std::int64_t{screen.y} + screen.height);
    if (right <= left || bottom <= top)
        return std::nullopt;
    return Area{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                static_cast<int>(bottom - top)};
}

// `place` moved as little as it takes to keep a window of `size` on
// `screen`; a screen smaller than the window shows its top left corner.
Point within(const Area& screen, Point place, Size size) {
    const auto keep = [](int at, int length, int start, int span) {
        return std::max(start, std::min(at, start + span - length));
    };
    return {keep(place.x, size.width, screen.x, screen.width),
            keep(place.y, size.height, screen.y, screen.height)};
}

Point corner_of(const Area& area, Size size, Margins margins) {
    return {area.x + area.width - size.width - margins.right,
            area.y + area.height - size.height - margins.bottom};
}

std::vector<Area> randr_monitors(Display* display, Window root) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Asking a server without RandR 1.5 for its monitors is a protocol error.
    if (XRRQueryExtension(display, &event_base, &error_base) == 0 ||
        XRRQueryVersion(display, &major, &minor) == 0 || major < 1 || (major == 1 && minor < 5))
        return {};
    int count = 0;
    // Active ones only: a monitor whose outputs are all off shows nothing.
    const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> listed(
        XRRGetMonitors(display, root, True, &count), XRRFreeMonitors);
    std::vector<Area> found;
    for (int i = 0; listed && i < count; ++i) {
        const XRRMonitorInfo& monitor = listed.get()[i];
        if (monitor.width > 0 && monitor.height > 0)
            found.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
    }
    return found;
}

std::vector<Area> xinerama_screens(Display* display) {
    int event_base = 0;
    int error_base = 0;
    if (XineramaQueryExtension(display, &event_base, &error_base) == 0 ||
        XineramaIsActive(display) == 0)
        return {};
    int count = 0;
    const std::unique_ptr<XineramaScreenInfo, decltype(&XFree)> listed(
        XineramaQueryScreens(display, &count), XFree);
    std::vector<Area> found;
    for (int i = 0; listed && i < count; ++i) {
        const XineramaScreenInfo& screen = listed.get()[i];
        if (screen.width > 0 && screen.height > 0)
            found.push_back({screen.x_org, screen.y_org, screen.width, screen.height});
    }
    return found;
}

} // namespace

Point lower_right(const Area& screen, const std::vector<Area>& listed, Size size, Margins margins) {
    const Point design = corner_of(screen, size, margins);
    const Area window{design.x, design.y, size.width, size.height};
    std::vector<Area> monitors;
    for (const Area& monitor : listed)
        if (const auto shown = on_screen(monitor, screen))
            monitors.push_back(*shown);
    if (monitors.empty() ||
        std::any_of(monitors.begin(), monitors.end(),
                    [&window](const Area& monitor) { return contains(monitor, window); }))
        return within(screen, design, size);
    // Of the monitors that hold the window with its margins, if any does;
    // the first listed wins a tie.
    std::vector<Area> candidates;
    std::copy_if(monitors.begin(), monitors.end(), std::back_inserter(candidates),
                 [&](const Area& monitor) {
                     return monitor.width >= size.width + margins.right &&
                            monitor.height >= size.height + margins.bottom;
                 });
    if (candidates.empty())
        candidates = monitors;
    const auto nearest = std::min_element(candidates.begin(), candidates.end(),
                                          [&window](const Area& a, const Area& b) {
                                              return nearness(window, a) < nearness(window, b);
                                          });
    // A monitor too small for the window and its margins shows its top left
    // corner, where the window is grabbed to move it, as far as the window
    // stays on the screen.
    const Point corner = corner_of(*nearest, size, margins);
    return within(screen, {std::max(corner.x, nearest->x), std::max(corner.y, nearest->y)}, size);
}

std::vector<Area> monitors(const tk::Interp& interp) {
    const Tk_Window main_window = Tk_MainWindow(interp.get());
    Display* display = Tk_Display(main_window);
    std::vector<Area> found =
        randr_monitors(display, RootWindow(display, Tk_ScreenNumber(main_window)));
    return found.empty() ? xinerama_screens(display) : found;
}

} // namespace placement
