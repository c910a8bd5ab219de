#include "roku.hpp"

#include "failure.hpp"
#include "lookup.hpp"
#include "placement.hpp"
#include "player.hpp"

#include <array>
#include <span>
#include <string_view>

namespace {

// The palette and the one font.
const char* const magenta = "#FF00FF";
const char* const dark = "#181818";
const char* const gray = "#202020";
const char* const black = "#000000";
const char* const cyan = "#80DFFF";
const char* const text_style = "Arial 10";

constexpr int win_width = 310;
constexpr int win_height = 235;
constexpr int right_margin = 10;
constexpr int bottom_margin = 50;

constexpr int first_clear_ms = 4000;
constexpr int message_clear_ms = 3000;
constexpr int lookup_failure_clear_ms = 5000;

// A long message wraps at this width instead of widening the Settings grid
// past the fixed window.
constexpr int status_wrap_px = 280;

// One of Roku's widget names.
using Widget = const std::string Roku::*;

struct Key {
    int row;
    int column;
    const char* caption;
    Widget button;
    void (Roku::*handler)();
    const char* handler_name;
};

// In creation order, which is also the keyboard focus order.
const std::array<Key, 13> keys = {{
    {0, 1, "\u2191", &Roku::up_button, &Roku::up, "up"},
    {1, 0, "\u2190", &Roku::left_button, &Roku::left, "left"},
    {1, 1, "OK", &Roku::ok_button, &Roku::select, "select"},
    {1, 2, "\u2192", &Roku::right_button, &Roku::right, "right"},
    {2, 1, "\u2193", &Roku::down_button, &Roku::down, "down"},
    {3, 0, "\u21A9", &Roku::back_button, &Roku::back, "back"},
    {3, 1, "\u2302", &Roku::home_button, &Roku::home, "home"},
    {3, 2, "\u23EF\uFE0F", &Roku::play_pause_button, &Roku::play_pause, "play_pause"},
    {4, 0, "Power", &Roku::power_button, &Roku::power, "power"},
    {4, 1, "Vol +", &Roku::vol_up_button, &Roku::volume_up, "volume_up"},
    {4, 2, "Vol -", &Roku::vol_down_button, &Roku::volume_down, "volume_down"},
    {5, 0, "Mute", &Roku::mute_button, &Roku::volume_mute, "volume_mute"},
    {5, 2, "TV Tuner", &Roku::tuner_button, &Roku::input_tuner, "input_tuner"},
}};

// Every option that Tk runs as a script, on every widget here, is set by the
// program, as are the variables a widget writes to: Tk takes an option left
// unset from the X resource database, which any client of the display may
// write. Each class of widget the window has carries its own such options
// here, at the class's own defaults, and gets them wherever one is made.
struct Default {
    std::string_view option;
    std::string_view value;
};

struct WidgetClass {
    // What makes one, and for the widgets that take one the class it is
    // given there: a class left unset would be Tk's to look up too.
    std::string_view command;
    std::string_view class_name;
    std::span<const Default> defaults;
};

constexpr auto toplevel_defaults = std::to_array<Default>({{"-takefocus", "0"}});
constexpr auto frame_defaults = std::to_array<Default>({{"-takefocus", "0"}});
constexpr auto label_defaults =
    std::to_array<Default>({{"-takefocus", "0"}, {"-textvariable", ""}});
// Validation off as well, so that no resource can turn it on.
constexpr auto entry_defaults = std::to_array<Default>({{"-takefocus", ""},
                                                        {"-textvariable", ""},
                                                        {"-xscrollcommand", ""},
                                                        {"-validate", "none"},
                                                        {"-validatecommand", ""},
                                                        {"-invalidcommand", ""}});
constexpr auto notebook_defaults = std::to_array<Default>({{"-takefocus", "ttk::takefocus"}});
// A button's -command is its own, given where it is made.
constexpr auto button_defaults =
    std::to_array<Default>({{"-takefocus", "ttk::takefocus"}, {"-textvariable", ""}});

// Never made here: the main window is Tk's, its class from the program's name.
constexpr WidgetClass toplevel_class = {"toplevel", "Toplevel", toplevel_defaults};
constexpr WidgetClass frame_class = {"frame", "Frame", frame_defaults};
constexpr WidgetClass label_class = {"label", "", label_defaults};
constexpr WidgetClass entry_class = {"entry", "", entry_defaults};
constexpr WidgetClass notebook_class = {"ttk::notebook", "TNotebook", notebook_defaults};
constexpr WidgetClass button_class = {"ttk::button", "TButton", button_defaults};

// `words`, then the defaults of `kind`.
std::vector<tk::Obj> with_defaults(const WidgetClass& kind, std::vector<tk::Obj> words) {
    for (const Default& option : kind.defaults) {
        words.emplace_back(option.option);
        words.emplace_back(option.value);
    }
    return words;
}

// The command that makes a widget of `kind` at `path` with `options`.
std::vector<tk::Obj> making(const WidgetClass& kind, const std::string& path,
                            std::initializer_list<tk::Obj> options) {
    std::vector<tk::Obj> words = {kind.command, path};
    if (!kind.class_name.empty()) {
        words.emplace_back("-class");
        words.emplace_back(kind.class_name);
    }
    words.insert(words.end(), options);
    return with_defaults(kind, std::move(words));
}

} // namespace

Roku::Roku(tk::Interp& master) : Roku(master, [] { return lookup::scan_subnet(); }) {}

Roku::Roku(tk::Interp& master, Scan scan)
    : Roku(master, std::move(scan),
           [&master](int ms, const std::string& command) { master.after(ms, command); }) {}

Roku::Roku(tk::Interp& master, Scan scan, Timer timer)
    : tk_(master), scan_(std::move(scan)), timer_(std::move(timer)) {
    // Tk made the main window; its defaults go on as it is first configured.
    tk_.call(with_defaults(toplevel_class, {master_window, "configure", "-background", dark}));

    const int screen_width = std::stoi(tk_.call({"winfo", "screenwidth", master_window}).str());
    const int screen_height = std::stoi(tk_.call({"winfo", "screenheight", master_window}).str());
    const placement::Point place =
        placement::lower_right({0, 0, screen_width, screen_height}, placement::monitors(tk_),
                               {win_width, win_height}, {right_margin, bottom_margin});
    tk_.call({"wm", "geometry", master_window,
              std::to_string(win_width) + "x" + std::to_string(win_height) + "+" +
                  std::to_string(place.x) + "+" + std::to_string(place.y)});

    // On the main window, so a press or drag anywhere inside moves it.
    tk_.call({"bind", master_window, "<ButtonPress-1>",
              tk::Obj::list({point_command("start_move", &Roku::start_move), "%x", "%y"})});
    tk_.call({"bind", master_window, "<B1-Motion>",
              tk::Obj::list({point_command("do_move", &Roku::do_move), "%X", "%Y"})});

    // The layout was drawn for Arial's metrics; Debian's default sans is wider
    // and would push the third column out of the window.
    tk_.call({"font", "configure", "TkDefaultFont", "-family", "Liberation Sans"});
    tk_.call({"ttk::style", "theme", "use", "alt"});
    tk_.call({"ttk::style", "map", "Mod.TButton",                               //
              "-background", tk::Obj::list({"active", dark, "!active", black}), //
              "-foreground", tk::Obj::list({"active", cyan, "!active", magenta}), "-focuscolor",
              tk::Obj::list({"active", cyan, "!active", cyan})});

    tk_.call(making(notebook_class, notebook, {}));
    tk_.call({"pack", notebook, "-expand", 1, "-fill", "both"});
    tk_.call(making(frame_class, remote_frame, {"-background", dark}));
    tk_.call(making(frame_class, settings_frame, {"-background", dark}));
    tk_.call({notebook, "add", remote_frame, "-text", "Remote"});
    tk_.call({notebook, "add", settings_frame, "-text", "Settings"});

    clear_status_command_ = command("clear_status", [this] { clear_status(); });

    build_remote_tab();
    build_address_rows();
    build_lookup_row();
    build_status_line();

    clear_status_after(first_clear_ms);
}

void Roku::build_remote_tab() {
    for (const Key& key : keys) {
        const std::string& button = this->*key.button;
        const auto handler = key.handler;
        tk_.call(making(button_class, button,
                        {"-style", "Mod.TButton", "-width", 10, "-text", key.caption, "-command",
                         command(key.handler_name, [this, handler] { (this->*handler)(); })}));
        std::vector<tk::Obj> grid = {"grid",    button,     "-row",  key.row,
                                     "-column", key.column, "-pady", 3};
        if (key.column != 1) {
            grid.emplace_back("-padx");
            grid.emplace_back(10);
        }
        tk_.call(grid);
    }
}

void Roku::build_address_rows() {
    tk_.call(making(label_class, ip_input_label,
                    {"-text", "Roku IP:", "-foreground", magenta, "-background", dark, "-font",
                     text_style, "-anchor", "w", "-width", 7, "-padx", 10}));
    tk_.call({"grid", ip_input_label, "-row", 0, "-column", 0, "-sticky", "w"});

    tk_.call(making(button_class, edit_ip_button,
                    {"-style", "Mod.TButton", "-width", 13, "-text", "Edit", "-command",
                     command("edit_ip", [this] { edit_ip(); })}));
    tk_.call({"grid", edit_ip_button, "-row", 0, "-column", 1, "-pady", 3});

    tk_.call(making(button_class, save_ip_button,
                    {"-style", "Mod.TButton", "-width", 13, "-text", "Save", "-command",
                     command("store_ip", [this] { store_ip(); })}));
    tk_.call({"grid", save_ip_button, "-row", 0, "-column", 2, "-padx", 10, "-pady", 3});

    tk_.call(making(entry_class, ip_input,
                    {"-foreground", cyan, "-background", dark, "-width", 37, "-font", text_style,
                     "-highlightbackground", gray, "-disabledbackground", black,
                     "-disabledforeground", cyan, "-insertbackground", cyan}));
    tk_.call({"grid", ip_input, "-row", 1, "-column", 0, "-columnspan", 3, "-padx", 10, "-pady", 3,
              "-sticky", "w"});
    tk_.call({ip_input, "configure", "-state", "disabled"});
}

void Roku::build_lookup_row() {
    tk_.call(making(button_class, lookup_button,
                    {"-style", "Mod.TButton", "-width", 28, "-text", "Lookup Devices", "-command",
                     command("run_lookup", [this] { run_lookup(); })}));
    tk_.call({"grid", lookup_button, "-row", 2, "-column", 0, "-columnspan", 3, "-padx", 10,
              "-pady", 5});
}

void Roku::build_status_line() {
    tk_.call(making(label_class, status_label,
                    {"-foreground", cyan, "-background", dark, "-font", text_style, "-text", "",
                     "-wraplength", status_wrap_px}));
    tk_.call({"grid", status_label, "-row", 3, "-column", 0, "-columnspan", 3, "-sticky", "ew",
              "-pady", 15});
}

std::string Roku::command(const std::string& name, tk::Handler handler) {
    commands_.push_back(tk_.command("roku_" + name, std::move(handler)));
    return commands_.back().name();
}

std::string Roku::command(const std::string& name, std::function<void()> action) {
    tk::Handler ignore_arguments = [action = std::move(action)](tk::Args) { action(); };
    return command(name, std::move(ignore_arguments));
}

std::string Roku::point_command(const std::string& name, void (Roku::*handler)(int, int)) {
    tk::Handler take_point = [this, handler](tk::Args args) {
        // A binding always passes both; anything else is a script's mistake.
        if (args.size() != 2)
            throw tk::WrongArgs("x y");
        (this->*handler)(tk::integer(args[0]), tk::integer(args[1]));
    };
    return command(name, std::move(take_point));
}

void Roku::show_status(const std::string& message) {
    tk_.call({status_label, "configure", "-text", message});
    if (on_status)
        on_status(message);
}

// Never cancelled or moved: whatever stands on the line when it fires goes.
void Roku::clear_status_after(int ms) { timer_(ms, clear_status_command_); }

void Roku::clear_status() { show_status(""); }

// The offset is the pointer's place within the pressed widget, not within the
// window, so a drag from a button first jumps by the button's own offset.
void Roku::start_move(int x, int y) {
    _x = x;
    _y = y;
}

void Roku::do_move(int x_root, int y_root) {
    tk_.call({"wm", "geometry", master_window,
              "+" + std::to_string(x_root - _x) + "+" + std::to_string(y_root - _y)});
}

void Roku::up() { post_keypress("up"); }
void Roku::left() { post_keypress("left"); }
void Roku::select() { post_keypress("select"); }
void Roku::right() { post_keypress("right"); }
void Roku::down() { post_keypress("down"); }
void Roku::back() { post_keypress("back"); }
void Roku::home() { post_keypress("home"); }
void Roku::play_pause() { post_keypress("play"); }
void Roku::power() { post_keypress("Power"); }
void Roku::volume_up() { post_keypress("VolumeUp"); }
void Roku::volume_down() { post_keypress("VolumeDown"); }
void Roku::volume_mute() { post_keypress("VolumeMute"); }
void Roku::input_tuner() { post_keypress("InputTuner"); }

void Roku::post_keypress(const std::string& cmd) {
    if (!roku_ip) {
        show_status("Use Edit button to store Roku IP");
        clear_status_after(message_clear_ms);
        return;
    }
    if (const auto failure = player::send_keypress(*roku_ip, port, cmd)) {
        show_status(*failure);
        clear_status_after(message_clear_ms);
    }
}

void Roku::edit_ip() {
    tk_.call({ip_input, "configure", "-state", "normal"});
    tk_.call({"focus", ip_input});
    tk_.call({ip_input, "icursor", 0});
}

void Roku::store_ip() {
    const tk::Obj text = tk_.call({ip_input, "get"});
    set_roku_url(tk_.call({"string", "trim", text}).str());
    tk_.call({ip_input, "configure", "-state", "disabled"});
}

void Roku::set_roku_url(const std::string& ip) {
    if (player::answers_as_player(ip, port)) {
        roku_ip = ip;
        return;
    }
    show_status("Invalid Roku IP provided");
    // A disabled entry ignores this: Save without Edit keeps the text shown.
    tk_.call({ip_input, "delete", 0, "end"});
    roku_ip.reset();
    clear_status_after(message_clear_ms);
}

void Roku::run_lookup() {
    show_status("Scanning subnet...");
    // Only redraws and geometry, so that the line is on screen before the scan
    // holds the thread; input waits until the scan is over.
    tk_.call({"update", "idletasks"});
    try {
        const std::vector<std::string> found = scan_();
        if (found.empty()) {
            show_status("No Roku devices found");
            return;
        }
        std::string list;
        for (const std::string& ip : found)
            list += (list.empty() ? "" : ", ") + ip;
        show_status("Found: " + list);
    } catch (const std::exception& e) {
        show_status("Lookup failed: " + net::description(e));
        clear_status_after(lookup_failure_clear_ms);
    }
}
