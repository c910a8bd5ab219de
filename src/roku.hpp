#pragma once

// The remote's window: a "Remote" tab of key buttons that each send one key
// command to the player, and a "Settings" tab to enter and check the player's
// address, look for players on the local network, and read the status line.
// It holds all of the window's state. It does not remember anything between
// runs, and every request is made on the interface thread: the window is meant
// to stay still while a request is out, as a hardware remote would.

#include "address.hpp"
#include "tk.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class Roku {
  public:
    // Finds the players on the network; the program's own is
    // lookup::scan_subnet().
    using Scan = std::function<std::vector<std::string>()>;
    // Runs the Tcl command `command` once, `ms` milliseconds from now; the
    // window's one-shot clears go through it. The program's own is Tk's
    // `after`, whose timers belong to the interpreter and die with it.
    using Timer = std::function<void(int ms, const std::string& command)>;

    explicit Roku(tk::Interp& master);
    Roku(tk::Interp& master, Scan scan);
    Roku(tk::Interp& master, Scan scan, Timer timer);
    Roku(const Roku&) = delete;
    Roku& operator=(const Roku&) = delete;

    void clear_status();
    void start_move(int x, int y);
    void do_move(int x_root, int y_root);

    void up();
    void left();
    void select();
    void right();
    void down();
    void back();
    void home();
    void play_pause();
    void power();
    void volume_up();
    void volume_down();
    void volume_mute();
    void input_tuner();
    void post_keypress(const std::string& cmd);

    void edit_ip();
    void store_ip();
    void set_roku_url(const std::string& ip);

    void run_lookup();

    // The widgets, by their Tk path names.
    const std::string master_window = ".";
    const std::string notebook = ".notebook";
    const std::string remote_frame = ".notebook.remote_frame";
    const std::string settings_frame = ".notebook.settings_frame";
    const std::string up_button = remote_frame + ".up_button";
    const std::string left_button = remote_frame + ".left_button";
    const std::string ok_button = remote_frame + ".ok_button";
    const std::string right_button = remote_frame + ".right_button";
    const std::string down_button = remote_frame + ".down_button";
    const std::string back_button = remote_frame + ".back_button";
    const std::string home_button = remote_frame + ".home_button";
    const std::string play_pause_button = remote_frame + ".play_pause_button";
    const std::string power_button = remote_frame + ".power_button";
    const std::string vol_up_button = remote_frame + ".vol_up_button";
    const std::string vol_down_button = remote_frame + ".vol_down_button";
    const std::string mute_button = remote_frame + ".mute_button";
    const std::string tuner_button = remote_frame + ".tuner_button";
    const std::string ip_input_label = settings_frame + ".ip_input_label";
    const std::string edit_ip_button = settings_frame + ".edit_ip_button";
    const std::string save_ip_button = settings_frame + ".save_ip_button";
    const std::string ip_input = settings_frame + ".ip_input";
    const std::string lookup_button = settings_frame + ".lookup_button";
    const std::string status_label = settings_frame + ".status_label";

    // Told each message the status line shows, and "" when it clears: the
    // accessible tree announces it (accessible.hpp).
    std::function<void(const std::string&)> on_status;

    // The address of the player that passed the check, if any.
    std::optional<std::string> roku_ip;
    int port = address::control_port;

  private:
    void build_remote_tab();
    void build_address_rows();
    void build_lookup_row();
    void build_status_line();
    void show_status(const std::string& message);
    void clear_status_after(int ms);
    // Registers "roku_{name}" for as long as the window lives; returns that name.
    std::string command(const std::string& name, tk::Handler handler);
    std::string command(const std::string& name, std::function<void()> action);
    // A command that takes a point, x and y, from a binding.
    std::string point_command(const std::string& name, void (Roku::*handler)(int, int));

    tk::Interp& tk_;
    Scan scan_;
    Timer timer_;
    std::vector<tk::Command> commands_;
    std::string clear_status_command_;
    int _x = 0;
    int _y = 0;
};
