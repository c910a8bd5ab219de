#pragma once

// The program's start-up: the libraries brought up in order, the main window
// prepared and the window made on it, the event loop, and every failure on
// the way ended in one line on the standard error stream.

#include "tk.hpp"

#include <string>

// The absolute path of a resource file: beside the program in the build tree,
// or in the data directory of an installed program.
std::string resource_path(const std::string& relative_path);

// The start-up's own steps on the main window, before Roku builds it: fixed
// size, the icon, the title. Throws tk::Error when the icon cannot be read.
void prepare_main_window(tk::Interp& interp);

// The program: the window, its icon and title, and the event loop until the
// window is closed. Returns the exit status.
int run(int argc, char** argv);
