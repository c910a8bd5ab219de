/*
 * Tells assistive technology about the window's widgets, but only once the desktop says it is
 * wanted. Building a Bridge makes a table of widgets and leaves the rest to Tcl's event loop:
 * libdbus is loaded, a detached thread opens the session bus, and a Tcl event brings the
 * connection back. From then on libdbus's descriptors and dispatching are driven by Tcl file
 * handlers and idle calls. A true IsEnabled or ScreenReaderEnabled, in a reply or a signal, loads
 * the separate module, which is handed the table and afterwards each status text. A failure costs
 * at most one line on stderr, and the remote goes on working.
 */
#include "accessible.hpp"

#include "accessible_module.hpp"

#include <dbus/dbus.h>
#include <dlfcn.h>

#include <array>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace accessible {

namespace {

// A key's widget, by the member of Roku that holds its path.
using Widget = const std::string Roku::*;

struct Spoken {
    Widget button;
    const char* name;
};

// Words a screen reader speaks well, rather than the arrows and symbols the
// keys show.
const std::array<Spoken, 13> spoken_keys = {{
    {&Roku::up_button, "Up"},
    {&Roku::left_button, "Left"},
    {&Roku::ok_button, "OK"},
    {&Roku::right_button, "Right"},
    {&Roku::down_button, "Down"},
    {&Roku::back_button, "Back"},
    {&Roku::home_button, "Home"},
    {&Roku::play_pause_button, "Play/Pause"},
    {&Roku::power_button, "Power"},
    {&Roku::vol_up_button, "Volume up"},
    {&Roku::vol_down_button, "Volume down"},
    {&Roku::mute_button, "Mute"},
    {&Roku::tuner_button, "TV Tuner"},
}};

// libdbus, loaded only once the window is up: linked in, it and the
// libraries it brings would be loaded at every start.
struct DBus {
// A declaration of the name, which no parentheses may enclose.
#define TOLVANE_DBUS(name) decltype(&::name) name = nullptr // NOLINT(bugprone-macro-parentheses)
    // The pointer's type comes from the header through decltype, which needs no symbol at link
    // time. A function added here needs its TOLVANE_FIND line in load() too, or its pointer stays
    // null and the first call through it crashes.
    TOLVANE_DBUS(dbus_error_init);
    TOLVANE_DBUS(dbus_error_free);
    TOLVANE_DBUS(dbus_bus_get_private);
    TOLVANE_DBUS(dbus_bus_add_match);
    TOLVANE_DBUS(dbus_connection_set_exit_on_disconnect);
    TOLVANE_DBUS(dbus_connection_set_watch_functions);
    TOLVANE_DBUS(dbus_connection_set_timeout_functions);
    TOLVANE_DBUS(dbus_connection_set_dispatch_status_function);
    TOLVANE_DBUS(dbus_connection_add_filter);
    TOLVANE_DBUS(dbus_connection_dispatch);
    TOLVANE_DBUS(dbus_connection_send_with_reply);
    TOLVANE_DBUS(dbus_connection_close);
    TOLVANE_DBUS(dbus_connection_unref);
    TOLVANE_DBUS(dbus_watch_get_unix_fd);
    TOLVANE_DBUS(dbus_watch_get_flags);
    TOLVANE_DBUS(dbus_watch_get_enabled);
    TOLVANE_DBUS(dbus_watch_handle);
    TOLVANE_DBUS(dbus_message_new_method_call);
    TOLVANE_DBUS(dbus_message_append_args);
    TOLVANE_DBUS(dbus_message_unref);
    TOLVANE_DBUS(dbus_message_get_type);
    TOLVANE_DBUS(dbus_message_is_signal);
    TOLVANE_DBUS(dbus_message_iter_init);
    TOLVANE_DBUS(dbus_message_iter_get_arg_type);
    TOLVANE_DBUS(dbus_message_iter_recurse);
    TOLVANE_DBUS(dbus_message_iter_get_basic);
    TOLVANE_DBUS(dbus_message_iter_next);
    TOLVANE_DBUS(dbus_pending_call_set_notify);
    TOLVANE_DBUS(dbus_pending_call_steal_reply);
    TOLVANE_DBUS(dbus_pending_call_unref);
#undef TOLVANE_DBUS

    // Never unloaded: a library that started threads or atexit work of its
    // own may not be.
    bool load() {
        // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later; the
        // functions here are reached through the pointers alone.
        void* library = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        bool all = true;
        // One missing symbol makes the whole load fail, though the pointers found by then stay
        // set. ask() gives up on false, so a half-filled table is never called through.
        const auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library, name));
            all = all && function != nullptr;
        };
#define TOLVANE_FIND(name) find(name, #name)
        TOLVANE_FIND(dbus_error_init);
        TOLVANE_FIND(dbus_error_free);
        TOLVANE_FIND(dbus_bus_get_private);
        TOLVANE_FIND(dbus_bus_add_match);
        TOLVANE_FIND(dbus_connection_set_exit_on_disconnect);
        TOLVANE_FIND(dbus_connection_set_watch_functions);
        TOLVANE_FIND(dbus_connection_set_timeout_functions);
        TOLVANE_FIND(dbus_connection_set_dispatch_status_function);
        TOLVANE_FIND(dbus_connection_add_filter);
        TOLVANE_FIND(dbus_connection_dispatch);
        TOLVANE_FIND(dbus_connection_send_with_reply);
        TOLVANE_FIND(dbus_connection_close);
        TOLVANE_FIND(dbus_connection_unref);
        TOLVANE_FIND(dbus_watch_get_unix_fd);
        TOLVANE_FIND(dbus_watch_get_flags);
        TOLVANE_FIND(dbus_watch_get_enabled);
        TOLVANE_FIND(dbus_watch_handle);
        TOLVANE_FIND(dbus_message_new_method_call);
        TOLVANE_FIND(dbus_message_append_args);
        TOLVANE_FIND(dbus_message_unref);
        TOLVANE_FIND(dbus_message_get_type);
        TOLVANE_FIND(dbus_message_is_signal);
        TOLVANE_FIND(dbus_message_iter_init);
        TOLVANE_FIND(dbus_message_iter_get_arg_type);
        TOLVANE_FIND(dbus_message_iter_recurse);
        TOLVANE_FIND(dbus_message_iter_get_basic);
        TOLVANE_FIND(dbus_message_iter_next);
        TOLVANE_FIND(dbus_pending_call_set_notify);
        TOLVANE_FIND(dbus_pending_call_steal_reply);
        TOLVANE_FIND(dbus_pending_call_unref);
#undef TOLVANE_FIND
        return all;
    }
};

// Filled by load() on the interface thread before the connecting thread is started, and only read
// after that, so it needs no lock.
DBus dbus;

// These names serve both in the match rules given to the bus and in the checks on what arrives, so
// the two must stay in step.
const char* const status_service = "org.a11y.Bus";
const char* const status_path = "/org/a11y/bus";
const char* const status_interface = "org.a11y.Status";
const char* const properties_interface = "org.freedesktop.DBus.Properties";

// Where the module is: beside the program, as in the build tree, or in the
// program's own library directory once installed.
std::string module_path() {
    std::error_code error;
    // Taking an error_code rather than throwing: if the link cannot be read, the current directory
    // stands in for the program's. A program at /opt/x/bin/prog is looked beside in /opt/x/bin
    // first, then in TOLVANE_MODULE_DIR under /opt/x.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto directory = error ? std::filesystem::path(".") : program.parent_path();
    const auto beside = directory / "accessible.so";
    if (std::filesystem::exists(beside, error))
        return beside.string();
    // Not checked for existence: if the module is missing here too, dlopen in turn_on() fails and
    // supplies the message.
    return (directory.parent_path() / TOLVANE_MODULE_DIR / "accessible.so").string();
}

// The connection the session bus gives, made on a thread of its own: libdbus
// waits for the bus's greeting, and a bus that stalls must not hold the
// window. The thread hands the connection over by a Tcl event.
struct Connecting {
    // Guards abandoned. The struct is shared by the Impl, the thread and the queued event, so the
    // lock is still there for whichever of them finishes last, even after the Impl is gone.
    std::mutex lock;
    bool abandoned = false;
};

} // namespace

class Bridge::Impl {
  public:
    // Does no bus work itself. It builds the table from the paths Roku already holds, so the
    // widgets' paths must be set before a Bridge is made, and then queues the idle command that
    // leads to ask().
    Impl(tk::Interp& interp, Roku& roku) : tk_(interp), roku_(roku) {
        build_table();
        ask_ = std::make_unique<tk::Command>(
            tk_.command("roku_accessible_ask", [this](tk::Args) { ask(); }));
        // Once the window is up: Tk maps it when the event loop is first
        // idle, and sends the request when it next waits, so the bus is
        // asked a moment after that, not in between.
        wait_ = std::make_unique<tk::Command>(tk_.command(
            "roku_accessible_wait", [this](tk::Args) { tk_.after(ask_delay_ms, ask_->name()); }));
        tk_.call({"after", "idle", wait_->name()});
    }

    // Tcl and libdbus are given this object's address as callback data, so it may be neither
    // copied nor moved.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        // The callback set in turn_on() captures this, so it must not outlive the object.
        roku_.on_status = nullptr;
        // Set only between ask() and connected(). Marking it abandoned passes the duty of closing
        // the connection to the thread, or to on_connected if the event is already queued; neither
        // then touches this object.
        if (connecting_) {
            const std::lock_guard<std::mutex> held(connecting_->lock);
            connecting_->abandoned = true;
        }
        if (connection_ != nullptr) {
            // The watch functions come off before the close, so that libdbus cannot call back into
            // an object being destroyed. Any file handlers still listed in watches_ are then
            // removed from Tcl.
            dbus.dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
            for (const auto& [fd, watches] : watches_)
                Tcl_DeleteFileHandler(fd);
            // A private connection has to be closed by its owner before the last reference is
            // dropped; unref alone is not enough.
            dbus.dbus_connection_close(connection_);
            dbus.dbus_connection_unref(connection_);
        }
        Tcl_CancelIdleCall(dispatch_when_idle, this);
    }

  private:
    // The header must stay the first member: Tcl sees only a Tcl_Event, and on_connected casts
    // that address back to the whole struct.
    struct Connected {
        Tcl_Event header;
        std::shared_ptr<Connecting> connecting;
        DBusConnection* connection;
        Impl* impl;
    };

    // Lays the widgets out as a tree in one array, where parent is an index into it and -1 means
    // none. The frame is 0, the tabs 1, the Remote page 2, its thirteen keys 3 to 15, the Settings
    // page 16 and what it holds 17 to 23. A parent has to be added before its children, since
    // add() returns the index they need.
    void build_table() {
        const auto add = [this](const std::string& path, TolvaneRole role, const char* name,
                                int parent) {
            names_.emplace_back(name);
            paths_.push_back(path);
            widgets_.push_back({nullptr, role, nullptr, parent, -1});
            return static_cast<int>(widgets_.size() - 1);
        };
        const int frame = add(roku_.master_window, tolvane_frame, "Tolvane", -1);
        const int tabs = add(roku_.notebook, tolvane_page_tab_list, "", frame);
        const int remote = add(roku_.remote_frame, tolvane_page_tab, "Remote", tabs);
        for (const Spoken& key : spoken_keys)
            add(roku_.*key.button, tolvane_push_button, key.name, remote);
        const int settings = add(roku_.settings_frame, tolvane_page_tab, "Settings", tabs);
        const int label = add(roku_.ip_input_label, tolvane_label, "Roku IP:", settings);
        add(roku_.edit_ip_button, tolvane_push_button, "Edit", settings);
        add(roku_.save_ip_button, tolvane_push_button, "Save", settings);
        const int entry = add(roku_.ip_input, tolvane_entry, "Roku IP:", settings);
        // Ties the entry, index 20, to the label at 17, so the field can be announced by the text
        // next to it.
        widgets_[static_cast<std::size_t>(entry)].labelled_by = label;
        add(roku_.lookup_button, tolvane_push_button, "Lookup Devices", settings);
        const int status = add(roku_.status_label, tolvane_status, "", settings);
        // The status label appears twice under one path: once as a status in the tree and once, as
        // that status's child, as an announcement.
        add(roku_.status_label, tolvane_announcement, "", status);
        // The C string pointers are filled in only after the last add(), when neither the strings
        // nor the array will change again.
        for (std::size_t i = 0; i < widgets_.size(); ++i) {
            widgets_[i].path = paths_[i].c_str();
            widgets_[i].name = names_[i].c_str();
        }
    }

    // The first look at the bus, once the window is up.
    void ask() {
        if (!dbus.load())
            return say("libdbus-1.so.3 could not be loaded");
        // The thread gets its own reference to the shared state. It also gets this, but only to
        // carry it along in the event: the pointer is not followed until on_connected, back on the
        // interface thread, has seen that nothing was abandoned.
        connecting_ = std::make_shared<Connecting>();
        std::thread(connect, connecting_, Tcl_GetCurrentThread(), this).detach();
    }

    // Runs on the detached thread. It hands over a null connection as well when the bus cannot be
    // reached, so that connected() can end the attempt.
    static void connect(const std::shared_ptr<Connecting>& connecting, Tcl_ThreadId interface,
                        Impl* impl) {
        DBusError error;
        dbus.dbus_error_init(&error);
        DBusConnection* connection = dbus.dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus.dbus_error_free(&error);
        // Taken only after the slow call, so the destructor never waits for the bus. It is held
        // until the event is queued: the destructor comes either before the check, and the
        // connection is closed here, or after the queueing, and on_connected closes it.
        const std::lock_guard<std::mutex> held(connecting->lock);
        if (connecting->abandoned) {
            if (connection != nullptr) {
                dbus.dbus_connection_close(connection);
                dbus.dbus_connection_unref(connection);
            }
            return;
        }
        // Tcl frees a handled event itself, so the memory has to come from Tcl's allocator. That
        // memory is raw, which is why the shared_ptr is constructed in place below and destroyed
        // by hand in on_connected.
        auto* event =
            reinterpret_cast<Connected*>(Tcl_Alloc(static_cast<unsigned>(sizeof(Connected))));
        event->header.proc = on_connected;
        event->header.nextPtr = nullptr;
        new (&event->connecting) std::shared_ptr<Connecting>(connecting);
        event->connection = connection;
        event->impl = impl;
        Tcl_ThreadQueueEvent(interface, &event->header, TCL_QUEUE_TAIL);
        // Wakes the interface thread, which may be asleep in its event loop and would not
        // otherwise notice the new event.
        Tcl_ThreadAlert(interface);
    }

    static int on_connected(Tcl_Event* header, int flags) {
        // Returning 0 leaves the event in the queue for a later pass, as when Tcl is serving other
        // kinds of event only. Returning 1 tells Tcl that it is done with and may be freed.
        if ((flags & TCL_FILE_EVENTS) == 0)
            return 0;
        auto* event = reinterpret_cast<Connected*>(header);
        // Moved to a local first, so that the mutex outlives both the event's own reference and
        // the reset in connected().
        std::shared_ptr<Connecting> connecting = std::move(event->connecting);
        event->connecting.~shared_ptr<Connecting>();
        {
            const std::lock_guard<std::mutex> held(connecting->lock);
            if (connecting->abandoned) {
                if (event->connection != nullptr) {
                    dbus.dbus_connection_close(event->connection);
                    dbus.dbus_connection_unref(event->connection);
                }
                return 1;
            }
        }
        try {
            event->impl->connected(event->connection);
        } catch (...) {
            // Nothing unwinds into Tcl's event loop: the remote goes on
            // without accessibility.
            event->impl->say_without_throwing("it could not start");
        }
        return 1;
    }

    void connected(DBusConnection* connection) {
        // From here the destructor has a connection_ to close, or nothing at all, instead of an
        // attempt to abandon.
        connecting_.reset();
        // Without a session bus no assistive technology can have asked for
        // the window, and a program started outside a desktop session, as
        // under ssh, has none: nothing to say.
        if (connection == nullptr)
            return;
        connection_ = connection;
        // By default libdbus ends the process when a bus connection drops; losing the session bus
        // must not close the remote.
        dbus.dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        // libdbus calls add_watch at once for the watches the connection already has, so watches_
        // is filled by this call.
        dbus.dbus_connection_set_watch_functions(connection_, add_watch, remove_watch, toggle_watch,
                                                 this, nullptr);
        // Every call here waits without end for its answer, so libdbus never
        // needs a timer.
        dbus.dbus_connection_set_timeout_functions(
            connection_, [](DBusTimeout*, void*) -> dbus_bool_t { return TRUE; },
            [](DBusTimeout*, void*) {}, nullptr, nullptr, nullptr);
        dbus.dbus_connection_set_dispatch_status_function(connection_, dispatch_status, this,
                                                          nullptr);
        dbus.dbus_connection_add_filter(connection_, on_message, this, nullptr);
        // The desktop sets these properties when a screen reader is turned
        // on or off.
        const std::string rule = std::string("type='signal',sender='") + status_service +
                                 "',path='" + status_path + "',interface='" + properties_interface +
                                 "',member='PropertiesChanged'";
        // With a null error libdbus only sends the request and does not wait for the answer, so
        // the interface thread is not held. Both rules go out before the properties are asked for,
        // so a change made between the two is still signalled.
        dbus.dbus_bus_add_match(connection_, rule.c_str(), nullptr);
        // And the service itself, which a desktop may start after the
        // program: its properties are asked again when it appears.
        const std::string appears =
            std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                        "arg0='") +
            status_service + "'";
        dbus.dbus_bus_add_match(connection_, appears.c_str(), nullptr);
        ask_property("IsEnabled");
        ask_property("ScreenReaderEnabled");
        // Messages may have been queued before the status function was set, and it reports only
        // changes, so the first dispatch is asked for here.
        schedule_dispatch();
    }

    // Sends Properties.Get without waiting; the answer comes to on_reply during a later dispatch.
    // If memory runs out or the connection is gone, no question is sent and accessibility stays as
    // it was.
    void ask_property(const char* name) {
        DBusMessage* call = dbus.dbus_message_new_method_call(status_service, status_path,
                                                              properties_interface, "Get");
        if (call == nullptr)
            return;
        // dbus_message_append_args takes the address of a string pointer, so the constant is
        // copied to a local first.
        const char* interface = status_interface;
        dbus.dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                      DBUS_TYPE_INVALID);
        DBusPendingCall* pending = nullptr;
        if (dbus.dbus_connection_send_with_reply(connection_, call, &pending,
                                                 DBUS_TIMEOUT_INFINITE) &&
            pending != nullptr) {
            dbus.dbus_pending_call_set_notify(pending, on_reply, this, nullptr);
            // Only this function's reference is dropped: libdbus keeps its own until the reply has
            // been delivered, and likewise keeps the queued message after the unref below.
            dbus.dbus_pending_call_unref(pending);
        }
        dbus.dbus_message_unref(call);
    }

    static void on_reply(DBusPendingCall* pending, void* data) {
        auto* self = static_cast<Impl*>(data);
        // Stealing the reply makes it this function's to unref. An error reply, as when the
        // service does not exist, is passed over silently.
        DBusMessage* reply = dbus.dbus_pending_call_steal_reply(pending);
        if (reply == nullptr)
            return;
        DBusMessageIter iter;
        if (dbus.dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
            dbus.dbus_message_iter_init(reply, &iter))
            self->take_boolean(&iter);
        dbus.dbus_message_unref(reply);
    }

    // A variant holding a boolean that is true turns accessibility on.
    void take_boolean(DBusMessageIter* variant) {
        if (dbus.dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_VARIANT)
            return;
        DBusMessageIter value;
        dbus.dbus_message_iter_recurse(variant, &value);
        if (dbus.dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
            return;
        dbus_bool_t on = FALSE;
        dbus.dbus_message_iter_get_basic(&value, &on);
        // False is ignored, so nothing here ever turns accessibility off again. With IsEnabled
        // false and ScreenReaderEnabled true, the second alone turns it on.
        if (on)
            turn_on_when_idle();
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated).
    static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (dbus.dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged"))
            return self->on_owner_changed(message);
        if (!dbus.dbus_message_is_signal(message, properties_interface, "PropertiesChanged"))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessageIter iter;
        if (!dbus.dbus_message_iter_init(message, &iter) ||
            dbus.dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const char* interface = nullptr;
        dbus.dbus_message_iter_get_basic(&iter, static_cast<void*>(&interface));
        if (std::string_view(interface) != status_interface ||
            !dbus.dbus_message_iter_next(&iter) ||
            dbus.dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessageIter entries;
        dbus.dbus_message_iter_recurse(&iter, &entries);
        // Each entry is a name followed by a variant. The loop ends when the iterator runs off the
        // array, as the type is then no longer a dict entry; the list of invalidated names after
        // the array is not read.
        while (dbus.dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus.dbus_message_iter_recurse(&entries, &entry);
            const char* name = nullptr;
            if (dbus.dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
                dbus.dbus_message_iter_get_basic(&entry, static_cast<void*>(&name));
                const std::string_view property(name);
                if ((property == "IsEnabled" || property == "ScreenReaderEnabled") &&
                    dbus.dbus_message_iter_next(&entry))
                    self->take_boolean(&entry);
            }
            dbus.dbus_message_iter_next(&entries);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // NameOwnerChanged(s name, s old_owner, s new_owner): the status service
    // has a new owner, whose properties are asked for.
    DBusHandlerResult on_owner_changed(DBusMessage* message) {
        DBusMessageIter iter;
        std::array<const char*, 3> words = {};
        if (!dbus.dbus_message_iter_init(message, &iter))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // A message with fewer than three strings is left alone, because the iterator then reports
        // another type before the array is full.
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (dbus.dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            dbus.dbus_message_iter_get_basic(&iter, static_cast<void*>(&words[i]));
            dbus.dbus_message_iter_next(&iter);
        }
        // An empty new owner means the service has gone away. Owners "" then ":1.42" lead to two
        // questions; ":1.42" then "" lead to none.
        if (std::string_view(words[0]) == status_service && *words[2] != '\0') {
            ask_property("IsEnabled");
            ask_property("ScreenReaderEnabled");
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // Not from inside libdbus's own dispatch: loading the module and the
    // bridge takes the bus's connection for calls of its own.
    void turn_on_when_idle() {
        // Both properties are often true together; turning_on_ covers the time between the first
        // request and its idle call, and on_ the time after it, so the module is started once.
        if (on_ || turning_on_)
            return;
        turning_on_ = true;
        Tcl_DoWhenIdle(
            [](ClientData data) {
                try {
                    static_cast<Impl*>(data)->turn_on();
                } catch (...) {
                    static_cast<Impl*>(data)->say_without_throwing("it could not start");
                }
            },
            this);
    }

    void turn_on() {
        turning_on_ = false;
        if (on_)
            return;
        // Set before the loading is tried, so a module that fails is not tried again at the next
        // signal.
        on_ = true;
        const std::string path = module_path();
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            return say(why != nullptr ? why : path + " could not be loaded");
        }
        auto start =
            reinterpret_cast<TolvaneAccessibleStart>(::dlsym(module, TOLVANE_ACCESSIBLE_START));
        status_ =
            reinterpret_cast<TolvaneAccessibleStatus>(::dlsym(module, TOLVANE_ACCESSIBLE_STATUS));
        if (start == nullptr || status_ == nullptr)
            return say(path + " is not the program's accessibility module");
        // The module receives the address of the table itself, and null from start means success,
        // otherwise the reason. The table must therefore not grow or move after this point.
        if (const char* why = start(tk_.get(), widgets_.data(), static_cast<int>(widgets_.size())))
            return say(why);
        // Connected last, once status_ is known to be set and the module has started; a failure
        // above leaves Roku without a callback.
        roku_.on_status = [this](const std::string& text) { status_(text.c_str()); };
    }

    // The one line, at most, that accessibility ever prints.
    void say(const std::string& why) {
        if (said_)
            return;
        said_ = true;
        std::cerr << "tolvane: accessibility off: " << why << '\n';
    }

    // From a catch that stands between a failure and Tcl's C frames.
    void say_without_throwing(const char* why) noexcept {
        try {
            say(why);
        } catch (...) { // NOLINT(bugprone-empty-catch): no way is left to say it
        }
    }

    // --- libdbus's descriptors, watched from Tk's event loop -------------

    static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
        auto* self = static_cast<Impl*>(data);
        // libdbus usually keeps separate watches for reading and writing on one socket, hence a
        // list for each descriptor.
        self->watches_[dbus.dbus_watch_get_unix_fd(watch)].push_back(watch);
        self->rewatch(dbus.dbus_watch_get_unix_fd(watch));
        return TRUE;
    }

    static void remove_watch(DBusWatch* watch, void* data) {
        auto* self = static_cast<Impl*>(data);
        const int fd = dbus.dbus_watch_get_unix_fd(watch);
        auto& list = self->watches_[fd];
        // The watch may not be used once this callback returns, so it leaves the list before the
        // mask is worked out again.
        std::erase(list, watch);
        self->rewatch(fd);
    }

    static void toggle_watch(DBusWatch* watch, void* data) {
        static_cast<Impl*>(data)->rewatch(dbus.dbus_watch_get_unix_fd(watch));
    }

    // Tcl keeps one handler a descriptor: the union of its enabled watches.
    void rewatch(int fd) {
        int mask = 0;
        for (DBusWatch* watch : watches_[fd]) {
            if (!dbus.dbus_watch_get_enabled(watch))
                continue;
            const unsigned flags = dbus.dbus_watch_get_flags(watch);
            if ((flags & DBUS_WATCH_READABLE) != 0)
                mask |= TCL_READABLE;
            if ((flags & DBUS_WATCH_WRITABLE) != 0)
                mask |= TCL_WRITABLE;
        }
        // With nothing enabled the handler goes, but the entry stays while it still lists watches,
        // so that toggle_watch can bring it back. With a read watch on and a write watch off the
        // mask is TCL_READABLE; when output has to wait and the write watch is enabled, it becomes
        // both.
        if (mask == 0) {
            Tcl_DeleteFileHandler(fd);
            if (watches_[fd].empty())
                watches_.erase(fd);
            return;
        }
        // Replaces any handler the descriptor already had, so a changed mask needs no deletion
        // first.
        Tcl_CreateFileHandler(fd, mask, on_ready, reinterpret_cast<ClientData>(this));
    }

    static void on_ready(ClientData data, int mask) {
        auto* self = static_cast<Impl*>(data);
        // Tcl does not say which descriptor; each is looked at.
        std::vector<std::pair<DBusWatch*, unsigned>> due;
        // The watches are gathered before they are handled, because dbus_watch_handle can call the
        // watch functions above, which change watches_ during the walk.
        for (const auto& [fd, watches] : self->watches_)
            for (DBusWatch* watch : watches)
                if (dbus.dbus_watch_get_enabled(watch)) {
                    unsigned flags = 0;
                    const unsigned wanted = dbus.dbus_watch_get_flags(watch);
                    if ((mask & TCL_READABLE) != 0 && (wanted & DBUS_WATCH_READABLE) != 0)
                        flags |= DBUS_WATCH_READABLE;
                    if ((mask & TCL_WRITABLE) != 0 && (wanted & DBUS_WATCH_WRITABLE) != 0)
                        flags |= DBUS_WATCH_WRITABLE;
                    if (flags != 0)
                        due.emplace_back(watch, flags);
                }
        for (const auto& [watch, flags] : due)
            dbus.dbus_watch_handle(watch, flags);
        // Handling a watch only moves bytes and queues messages; the filter and the reply
        // callbacks run in the dispatch.
        self->schedule_dispatch();
    }

    // libdbus forbids dispatching from inside this callback, so it only asks for an idle call.
    static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
        if (status == DBUS_DISPATCH_DATA_REMAINS)
            static_cast<Impl*>(data)->schedule_dispatch();
    }

    void schedule_dispatch() {
        if (dispatch_scheduled_)
            return;
        dispatch_scheduled_ = true;
        Tcl_DoWhenIdle(dispatch_when_idle, this);
    }

    static void dispatch_when_idle(ClientData data) {
        auto* self = static_cast<Impl*>(data);
        // Cleared before dispatching, so that a callback made during the loop can schedule the
        // next round.
        self->dispatch_scheduled_ = false;
        if (self->connection_ == nullptr)
            return;
        // A few at a time, so that a flood of signals does not hold the
        // window: the rest wait for the next idle moment.
        for (int i = 0; i < 16; ++i)
            if (dbus.dbus_connection_dispatch(self->connection_) != DBUS_DISPATCH_DATA_REMAINS)
                return;
        // Forty waiting messages take three rounds of 16, 16 and 8. An idle call made from within
        // an idle call waits for the next pass, so window events get their turn in between.
        self->schedule_dispatch();
    }

    tk::Interp& tk_;
    Roku& roku_;
    static constexpr int ask_delay_ms = 100;
    std::unique_ptr<tk::Command> wait_;
    std::unique_ptr<tk::Command> ask_;
    // Own the text that widgets_ points into, here and in paths_, so they have to live and stay
    // unchanged as long as the module uses the table.
    std::deque<std::string> names_;
    std::deque<std::string> paths_;
    std::vector<TolvaneWidget> widgets_;
    std::shared_ptr<Connecting> connecting_;
    // Null until connected() receives a connection, and for good when there is no session bus.
    DBusConnection* connection_ = nullptr;
    std::map<int, std::vector<DBusWatch*>> watches_;
    bool dispatch_scheduled_ = false;
    bool turning_on_ = false;
    bool on_ = false;
    bool said_ = false;
    TolvaneAccessibleStatus status_ = nullptr;
};

// Gives the spoken word for a key from its Tk path, such as "Volume up" for the path in
// vol_up_button, and an empty string for a widget that is not one of the keys.
std::string spoken_name(const Roku& roku, const std::string& button) {
    for (const Spoken& key : spoken_keys)
        if (roku.*key.button == button)
            return key.name;
    return {};
}

Bridge::Bridge(tk::Interp& interp, Roku& roku) : impl_(std::make_unique<Impl>(interp, roku)) {}

// Defaulted here rather than in the class, because unique_ptr can destroy an Impl only where its
// definition is complete.
Bridge::~Bridge() = default;

} // namespace accessible
