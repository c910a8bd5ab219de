#pragma once

// What a screen reader needs of the window, through AT-SPI: the desktop's
// accessibility interface, reached by ATK and its D-Bus bridge.
//
// Nobody who does not use assistive technology pays for it. Once the window
// is up, the session bus is asked whether accessibility is on
// (org.a11y.Status: IsEnabled or ScreenReaderEnabled), through libdbus
// loaded then; and watched, so that a screen reader started later still
// finds the window. Only when it is on is the accessible tree loaded: a
// module of its own (accessible_tree.cpp) with ATK, GLib and the bridge,
// whose libraries would otherwise lengthen every start-up.
//
// Everything runs on the interface thread, from Tk's event loop, and waits
// for nothing: a bus that is missing, stalls or dies leaves the remote as it
// was, with at most one line on the standard error stream.

#include "roku.hpp"
#include "tk.hpp"

#include <memory>
#include <string>

namespace accessible {

// The names the screen reader speaks for the thirteen keys, by their button.
std::string spoken_name(const Roku& roku, const std::string& button);

class Bridge {
  public:
    // Asks the bus once the event loop runs; `roku` must outlive this.
    Bridge(tk::Interp& interp, Roku& roku);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace accessible
