#pragma once

// The Remote tab's thirteen keys as a user sees them, for the tests that
// press them all: each button, its grid cell and caption, and the key name
// the player is sent.

#include "roku.hpp"

#include <string>

using Widget = const std::string Roku::*;

struct KeyCase {
    Widget button;
    int row;
    int column;
    const char* caption;
    const char* key;
};

// Creation order, which is also the focus order.
inline const KeyCase key_table[] = {
    {&Roku::up_button, 0, 1, "\u2191", "up"},
    {&Roku::left_button, 1, 0, "\u2190", "left"},
    {&Roku::ok_button, 1, 1, "OK", "select"},
    {&Roku::right_button, 1, 2, "\u2192", "right"},
    {&Roku::down_button, 2, 1, "\u2193", "down"},
    {&Roku::back_button, 3, 0, "\u21A9", "back"},
    {&Roku::home_button, 3, 1, "\u2302", "home"},
    {&Roku::play_pause_button, 3, 2, "\u23EF\uFE0F", "play"},
    {&Roku::power_button, 4, 0, "Power", "Power"},
    {&Roku::vol_up_button, 4, 1, "Vol +", "VolumeUp"},
    {&Roku::vol_down_button, 4, 2, "Vol -", "VolumeDown"},
    {&Roku::mute_button, 5, 0, "Mute", "VolumeMute"},
    {&Roku::tuner_button, 5, 2, "TV Tuner", "InputTuner"},
};
