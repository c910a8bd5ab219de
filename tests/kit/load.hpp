#pragma once

// How late a wait that ends on time may be seen to end on a busy machine.

#include <chrono>

namespace kit {

// What load may add to a wait that ends when it should: a waiting thread,
// or a program it waits for, is woken late on a busy machine. A time-out
// half a second off, or a wait that ends a second late, still falls outside
// it, whatever the load, since load only ever makes a wait longer.
inline constexpr std::chrono::milliseconds load_allowance{400};

} // namespace kit
