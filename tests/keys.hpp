#pragma once

// The Remote tab's thirteen keys as a user sees them, for the tests that
// press them all: each button, its caption, and the key name
// the player is sent.

#include "roku.hpp"

#include <string>

using Widget = const std::string Roku::*;

struct KeyCase {
    Widget button;
    const char* caption;
    const char* key;
};

// Creation order, which is also the focus order.
inline const KeyCase key_table[] = {
    {&Roku::up_button, "\u2191", "up"},
    {&Roku::left_button, "\u2190", "left"},
    {&Roku::ok_button, "OK", "select"},
    {&Roku::right_button, "\u2192", "right"},
    {&Roku::down_button, "\u2193", "down"},
    {&Roku::back_button, "\u21A9", "back"},
    {&Roku::home_button, "\u2302", "home"},
    {&Roku::play_pause_button, "\u23EF\uFE0F", "play"},
    {&Roku::power_button, "Power", "Power"},
    {&Roku::vol_up_button, "Vol +", "VolumeUp"},
    {&Roku::vol_down_button, "Vol -", "VolumeDown"},
    {&Roku::mute_button, "Mute", "VolumeMute"},
    {&Roku::tuner_button, "TV Tuner", "InputTuner"},
};
