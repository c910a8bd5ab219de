// The accessible tree: one ATK object for each widget a screen reader needs,
// mirroring the Tk widget of the same path, and the bridge that puts them on
// the accessibility bus. Loaded by the program (accessible.cpp) only when
// assistive technology is on.
//
// Every answer is read from Tk when it is asked for, so nothing here keeps a
// copy of the window that could go stale. Everything runs on the interface
// thread: GLib's main context, where the bridge's D-Bus traffic is handled,
// is run from Tk's event loop. Nothing an assistive technology asks for does
// more than a user at the keyboard could: a click on a hidden or disabled
// widget is refused, text goes into the entry only while it is editable, and
// a click runs from the event loop once the caller has its answer.

#include "accessible_module.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <tk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Node {
    std::string path;
    TolvaneRole role;
    std::string name;
    int parent;
    int labelled_by;
    std::vector<int> children;
    AtkObject* object = nullptr;
};

struct Tree {
    Tcl_Interp* interp = nullptr;
    std::vector<Node> nodes;
    AtkObject* root = nullptr;
    std::string status;
    int focused = -1;
    bool active = false;
    std::string notebook;
    std::string shown_page;
};

Tree* tree = nullptr;

// --- Tk, asked through object vectors -------------------------------------

#if TCL_MAJOR_VERSION >= 9
using Size = Tcl_Size;
#else
using Size = int;
#endif

// Runs one command; its result, or nothing when it failed (a widget that is
// gone). The interpreter's own result is left as it was: these run inside
// bindings and D-Bus calls alike.
std::optional<std::string> tk(std::initializer_list<std::string_view> words) {
    if (tree == nullptr)
        return std::nullopt;
    Tcl_Interp* interp = tree->interp;
    std::vector<Tcl_Obj*> objv;
    for (std::string_view word : words) {
        Tcl_Obj* value = Tcl_NewStringObj(word.data(), static_cast<Size>(word.size()));
        Tcl_IncrRefCount(value);
        objv.push_back(value);
    }
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    std::optional<std::string> result;
    if (Tcl_EvalObjv(interp, static_cast<Size>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) ==
        TCL_OK)
        result = Tcl_GetStringResult(interp);
    Tcl_RestoreInterpState(interp, saved);
    for (Tcl_Obj* value : objv)
        Tcl_DecrRefCount(value);
    return result;
}

bool tk_true(std::initializer_list<std::string_view> words) {
    const auto result = tk(words);
    return result && *result == "1";
}

int tk_int(std::initializer_list<std::string_view> words) {
    const auto result = tk(words);
    if (!result)
        return 0;
    try {
        return std::stoi(*result);
    } catch (...) {
        return 0;
    }
}

bool exists(const Node& node) { return tk_true({"winfo", "exists", node.path}); }

// Whether the widget is on screen: mapped, and so are all its ancestors. The
// hidden tab's widgets are not.
bool viewable(const Node& node) {
    if (node.role == tolvane_page_tab)
        return tk_true({"winfo", "viewable", tree->notebook});
    return tk_true({"winfo", "viewable", node.path});
}

bool disabled(const Node& node) {
    switch (node.role) {
    case tolvane_push_button:
        return tk_true({node.path, "instate", "disabled"});
    case tolvane_entry:
        return tk({node.path, "cget", "-state"}).value_or("disabled") == "disabled";
    default:
        return false;
    }
}

std::string focus_path() { return tk({"focus"}).value_or(""); }

std::string selected_page() { return tk({tree->notebook, "select"}).value_or(""); }

// The text the object shows: a label's caption, the entry's contents.
std::string text_of(const Node& node) {
    if (node.role == tolvane_entry)
        return tk({node.path, "get"}).value_or("");
    if (node.role == tolvane_label || node.role == tolvane_status)
        return tk({node.path, "cget", "-text"}).value_or("");
    return {};
}

// ATK counts text in characters; Tcl's strings are UTF-8.
glong characters(const std::string& text) {
    return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
}

gchar* slice(const std::string& text, gint start, gint end) {
    const glong length = characters(text);
    if (end < 0 || end > length)
        end = static_cast<gint>(length);
    if (start < 0)
        start = 0;
    if (start > end)
        start = end;
    return g_utf8_substring(text.c_str(), start, end);
}

} // namespace

// --- The GObject types -----------------------------------------------------

extern "C" {

struct TolvaneNode {
    AtkObject parent;
    int index;
};
struct TolvaneNodeClass {
    AtkObjectClass parent_class;
};
struct TolvaneApp {
    AtkObject parent;
};
struct TolvaneAppClass {
    AtkObjectClass parent_class;
};
}

namespace {

GType node_type();
GType app_type();

Node* node_of(gpointer object) {
    if (tree == nullptr)
        return nullptr;
    const int index = reinterpret_cast<TolvaneNode*>(object)->index;
    if (index < 0 || static_cast<std::size_t>(index) >= tree->nodes.size())
        return nullptr;
    return &tree->nodes[static_cast<std::size_t>(index)];
}

// AtkObject

const gchar* node_get_name(AtkObject* object) {
    const Node* node = node_of(object);
    if (node != nullptr && node->role == tolvane_announcement)
        return tree->status.c_str();
    return node != nullptr ? node->name.c_str() : "";
}

gint node_get_n_children(AtkObject* object) {
    const Node* node = node_of(object);
    return node != nullptr ? static_cast<gint>(node->children.size()) : 0;
}

AtkObject* node_ref_child(AtkObject* object, gint i) {
    const Node* node = node_of(object);
    if (node == nullptr || i < 0 || static_cast<std::size_t>(i) >= node->children.size())
        return nullptr;
    AtkObject* child =
        tree->nodes[static_cast<std::size_t>(node->children[static_cast<std::size_t>(i)])].object;
    return static_cast<AtkObject*>(g_object_ref(child));
}

gint node_get_index_in_parent(AtkObject* object) {
    const Node* node = node_of(object);
    if (node == nullptr)
        return -1;
    if (node->parent < 0)
        return 0;
    const auto& siblings = tree->nodes[static_cast<std::size_t>(node->parent)].children;
    for (std::size_t i = 0; i < siblings.size(); ++i)
        if (&tree->nodes[static_cast<std::size_t>(siblings[i])] == node)
            return static_cast<gint>(i);
    return -1;
}

AtkStateSet* node_ref_state_set(AtkObject* object) {
    AtkStateSet* states = atk_state_set_new();
    const Node* node = node_of(object);
    if (node == nullptr || !exists(*node)) {
        atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
        return states;
    }
    if (node->role == tolvane_announcement) {
        // Shown, whichever tab is, while a message stands: a key's failure
        // on the Remote tab is news to the user too.
        if (!tree->status.empty()) {
            atk_state_set_add_state(states, ATK_STATE_VISIBLE);
            atk_state_set_add_state(states, ATK_STATE_SHOWING);
        }
        return states;
    }
    const bool shown = viewable(*node);
    if (shown) {
        atk_state_set_add_state(states, ATK_STATE_VISIBLE);
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
    }
    const std::string focus = focus_path();
    const bool off = disabled(*node);
    if (!off) {
        atk_state_set_add_state(states, ATK_STATE_ENABLED);
        atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
    }
    switch (node->role) {
    case tolvane_frame:
        if (!focus.empty())
            atk_state_set_add_state(states, ATK_STATE_ACTIVE);
        break;
    case tolvane_page_tab_list:
        break;
    case tolvane_page_tab: {
        atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
        atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
        if (selected_page() == node->path) {
            atk_state_set_add_state(states, ATK_STATE_SELECTED);
            if (focus == tree->notebook)
                atk_state_set_add_state(states, ATK_STATE_FOCUSED);
        }
        break;
    }
    case tolvane_push_button:
        atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
        if (focus == node->path)
            atk_state_set_add_state(states, ATK_STATE_FOCUSED);
        break;
    case tolvane_entry:
        atk_state_set_add_state(states, ATK_STATE_SINGLE_LINE);
        if (!off) {
            atk_state_set_add_state(states, ATK_STATE_EDITABLE);
            atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
        }
        if (focus == node->path)
            atk_state_set_add_state(states, ATK_STATE_FOCUSED);
        break;
    case tolvane_label:
    case tolvane_status:
    case tolvane_announcement:
        break;
    }
    return states;
}

AtkAttributeSet* node_get_attributes(AtkObject* object) {
    const Node* node = node_of(object);
    AtkAttributeSet* attributes = nullptr;
    if (node == nullptr || node->role != tolvane_status)
        return attributes;
    // A polite live region: a new message is read once the user's current
    // speech is done, and a clear says nothing.
    for (const char* name : {"live", "container-live"}) {
        auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
        attribute->name = g_strdup(name);
        attribute->value = g_strdup("polite");
        attributes = g_slist_prepend(attributes, attribute);
    }
    return attributes;
}

// AtkComponent: the widget's place on the screen.

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// A page tab is the tab's own strip at the notebook's top, found by asking
// the notebook which tab lies under each point across it.
Box tab_box(const Node& node) {
    const std::string& notebook = tree->notebook;
    const std::string index = tk({notebook, "index", node.path}).value_or("");
    const int width = tk_int({"winfo", "width", notebook});
    // The shown page starts below the strip; a hidden one may never have
    // been laid out.
    const int strip = std::max(1, tk_int({"winfo", "y", selected_page()}));
    const std::string y = std::to_string(strip / 2);
    int first = -1;
    int last = -1;
    for (int x = 0; x < width; x += 2)
        if (tk({notebook, "identify", "tab", std::to_string(x), y}).value_or("") == index) {
            if (first < 0)
                first = x;
            last = x;
        }
    if (first < 0)
        return {};
    return {tk_int({"winfo", "rootx", notebook}) + first, tk_int({"winfo", "rooty", notebook}),
            last - first + 2, strip};
}

Box box(const Node& node) {
    if (node.role == tolvane_page_tab)
        return tab_box(node);
    const std::string& path = node.path;
    return {tk_int({"winfo", "rootx", path}), tk_int({"winfo", "rooty", path}),
            tk_int({"winfo", "width", path}), tk_int({"winfo", "height", path})};
}

void component_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                           AtkCoordType coord_type) {
    const Node* node = node_of(component);
    Box place;
    if (node != nullptr && exists(*node) && viewable(*node))
        place = box(*node);
    if (coord_type == ATK_XY_WINDOW && node != nullptr) {
        place.x -= tk_int({"winfo", "rootx", "."});
        place.y -= tk_int({"winfo", "rooty", "."});
    }
    if (x != nullptr)
        *x = place.x;
    if (y != nullptr)
        *y = place.y;
    if (width != nullptr)
        *width = place.width;
    if (height != nullptr)
        *height = place.height;
}

// Whether the user could move the keyboard focus there: a shown, enabled
// control.
bool takes_focus(const Node& node) {
    if (!exists(node) || !viewable(node) || disabled(node))
        return false;
    return node.role == tolvane_push_button || node.role == tolvane_entry ||
           node.role == tolvane_page_tab;
}

// What an assistive technology asks for runs from the event loop, once the
// caller has its answer: a key's request holds the interface thread.
struct Deferred {
    int index;
    enum Kind : bool { focus, click } kind;
};

void run_deferred(ClientData data) {
    const auto* deferred = static_cast<Deferred*>(data);
    const Deferred what = *deferred;
    delete deferred;
    if (tree == nullptr)
        return;
    const Node& node = tree->nodes[static_cast<std::size_t>(what.index)];
    // Checked again: the window may have changed while the call waited.
    if (!takes_focus(node))
        return;
    if (what.kind == Deferred::focus) {
        if (node.role == tolvane_page_tab) {
            tk({tree->notebook, "select", node.path});
            tk({"focus", tree->notebook});
        } else {
            tk({"focus", node.path});
        }
    } else if (node.role == tolvane_page_tab) {
        tk({tree->notebook, "select", node.path});
    } else {
        tk({node.path, "invoke"});
    }
}

gboolean defer(const Node* node, Deferred::Kind kind) {
    if (node == nullptr || !takes_focus(*node))
        return FALSE;
    Tcl_DoWhenIdle(run_deferred, new Deferred{static_cast<int>(node - tree->nodes.data()), kind});
    return TRUE;
}

gboolean component_grab_focus(AtkComponent* component) {
    return defer(node_of(component), Deferred::focus);
}

AtkLayer component_get_layer(AtkComponent* component) {
    const Node* node = node_of(component);
    return node != nullptr && node->role == tolvane_frame ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void component_init(AtkComponentIface* iface) {
    iface->get_extents = component_get_extents;
    iface->grab_focus = component_grab_focus;
    iface->get_layer = component_get_layer;
}

// AtkAction: "click" on a key or button, "switch" to a page.

gint action_get_n_actions(AtkAction*) { return 1; }

gboolean action_do_action(AtkAction* action, gint i) {
    if (i != 0)
        return FALSE;
    return defer(node_of(action), Deferred::click);
}

const gchar* action_get_name(AtkAction* action, gint i) {
    if (i != 0)
        return nullptr;
    const Node* node = node_of(action);
    return node != nullptr && node->role == tolvane_page_tab ? "switch" : "click";
}

const gchar* action_get_keybinding(AtkAction*, gint) { return nullptr; }

void action_init(AtkActionIface* iface) {
    iface->get_n_actions = action_get_n_actions;
    iface->do_action = action_do_action;
    iface->get_name = action_get_name;
    iface->get_keybinding = action_get_keybinding;
}

// AtkText: the labels' captions and the entry's contents, whole lines only.

gchar* text_get_text(AtkText* text, gint start, gint end) {
    const Node* node = node_of(text);
    return slice(node != nullptr ? text_of(*node) : "", start, end);
}

gint text_get_character_count(AtkText* text) {
    const Node* node = node_of(text);
    return node != nullptr ? static_cast<gint>(characters(text_of(*node))) : 0;
}

gint text_get_caret_offset(AtkText* text) {
    const Node* node = node_of(text);
    if (node == nullptr || node->role != tolvane_entry)
        return 0;
    return tk_int({node->path, "index", "insert"});
}

gunichar text_get_character_at_offset(AtkText* text, gint offset) {
    const Node* node = node_of(text);
    const std::string all = node != nullptr ? text_of(*node) : "";
    if (offset < 0 || offset >= characters(all))
        return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(all.c_str(), offset));
}

// A character for the character boundary; the whole text, one line, for
// every other.
gchar* text_get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity,
                                 gint* start, gint* end) {
    const Node* node = node_of(text);
    const std::string all = node != nullptr ? text_of(*node) : "";
    const gint length = static_cast<gint>(characters(all));
    gint from = 0;
    gint to = length;
    if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
        from = std::clamp(offset, 0, length);
        to = std::min(from + 1, length);
    }
    *start = from;
    *end = to;
    return slice(all, from, to);
}

gchar* text_get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                               gint* end) {
    return text_get_string_at_offset(text, offset,
                                     boundary == ATK_TEXT_BOUNDARY_CHAR ? ATK_TEXT_GRANULARITY_CHAR
                                                                        : ATK_TEXT_GRANULARITY_LINE,
                                     start, end);
}

void text_init(AtkTextIface* iface) {
    iface->get_text = text_get_text;
    iface->get_character_count = text_get_character_count;
    iface->get_caret_offset = text_get_caret_offset;
    iface->get_character_at_offset = text_get_character_at_offset;
    iface->get_text_at_offset = text_get_text_at_offset;
    iface->get_string_at_offset = text_get_string_at_offset;
}

// AtkEditableText: the entry, only while the user could type into it.

bool editable(const Node* node) {
    return node != nullptr && node->role == tolvane_entry && exists(*node) && viewable(*node) &&
           !disabled(*node);
}

void editable_set_text_contents(AtkEditableText* text, const gchar* contents) {
    const Node* node = node_of(text);
    if (!editable(node) || contents == nullptr || !g_utf8_validate(contents, -1, nullptr))
        return;
    tk({node->path, "delete", "0", "end"});
    tk({node->path, "insert", "0", contents});
}

void editable_insert_text(AtkEditableText* text, const gchar* contents, gint length,
                          gint* position) {
    const Node* node = node_of(text);
    if (!editable(node) || contents == nullptr || position == nullptr || length < 0 ||
        !g_utf8_validate(contents, length, nullptr))
        return;
    const std::string part(contents, static_cast<std::size_t>(length));
    tk({node->path, "insert", std::to_string(*position), part});
    *position += static_cast<gint>(characters(part));
}

void editable_delete_text(AtkEditableText* text, gint start, gint end) {
    const Node* node = node_of(text);
    if (!editable(node) || start < 0 || end < start)
        return;
    tk({node->path, "delete", std::to_string(start), std::to_string(end)});
}

void editable_init(AtkEditableTextIface* iface) {
    iface->set_text_contents = editable_set_text_contents;
    iface->insert_text = editable_insert_text;
    iface->delete_text = editable_delete_text;
}

void window_init(AtkWindowIface*) {}

void node_class_init(gpointer klass, gpointer) {
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->get_name = node_get_name;
    object->get_n_children = node_get_n_children;
    object->ref_child = node_ref_child;
    object->get_index_in_parent = node_get_index_in_parent;
    object->ref_state_set = node_ref_state_set;
    object->get_attributes = node_get_attributes;
}

void node_init(GTypeInstance* node, gpointer) { reinterpret_cast<TolvaneNode*>(node)->index = -1; }

// The application: the root of the tree.

const gchar* app_get_name(AtkObject*) { return "Tolvane"; }
gint app_get_n_children(AtkObject*) { return tree != nullptr ? 1 : 0; }
AtkObject* app_ref_child(AtkObject*, gint i) {
    if (tree == nullptr || i != 0)
        return nullptr;
    return static_cast<AtkObject*>(g_object_ref(tree->nodes[0].object));
}
gint app_get_index_in_parent(AtkObject*) { return -1; }

void app_class_init(gpointer klass, gpointer) {
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->get_name = app_get_name;
    object->get_n_children = app_get_n_children;
    object->ref_child = app_ref_child;
    object->get_index_in_parent = app_get_index_in_parent;
}

// An interface's init function as GLib calls it.
template <typename Iface, void (*init)(Iface*)> void interface_init(gpointer iface, gpointer) {
    init(static_cast<Iface*>(iface));
}

GType register_type(GType parent, const char* name, std::size_t class_size,
                    GClassInitFunc class_init, std::size_t instance_size,
                    GInstanceInitFunc instance_init) {
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(class_size);
    info.class_init = class_init;
    info.instance_size = static_cast<guint16>(instance_size);
    info.instance_init = instance_init;
    return g_type_register_static(parent, name, &info, GTypeFlags{});
}

GType node_type() {
    static const GType type = [] {
        const GType made = register_type(ATK_TYPE_OBJECT, "TolvaneNode", sizeof(TolvaneNodeClass),
                                         node_class_init, sizeof(TolvaneNode), node_init);
        const GInterfaceInfo component = {interface_init<AtkComponentIface, component_init>,
                                          nullptr, nullptr};
        g_type_add_interface_static(made, ATK_TYPE_COMPONENT, &component);
        return made;
    }();
    return type;
}

GType app_type() {
    static const GType type = register_type(ATK_TYPE_OBJECT, "TolvaneApp", sizeof(TolvaneAppClass),
                                            app_class_init, sizeof(TolvaneApp), nullptr);
    return type;
}

GType type_with(const char* name, GType interface, GInterfaceInitFunc init,
                GType second = G_TYPE_INVALID, GInterfaceInitFunc second_init = nullptr) {
    const GType type = register_type(node_type(), name, sizeof(TolvaneNodeClass), nullptr,
                                     sizeof(TolvaneNode), nullptr);
    const GInterfaceInfo first = {init, nullptr, nullptr};
    g_type_add_interface_static(type, interface, &first);
    if (second != G_TYPE_INVALID) {
        const GInterfaceInfo other = {second_init, nullptr, nullptr};
        g_type_add_interface_static(type, second, &other);
    }
    return type;
}

GType type_for(TolvaneRole role) {
    static const GType button =
        type_with("TolvaneButton", ATK_TYPE_ACTION, interface_init<AtkActionIface, action_init>);
    static const GType label =
        type_with("TolvaneLabel", ATK_TYPE_TEXT, interface_init<AtkTextIface, text_init>);
    static const GType entry =
        type_with("TolvaneEntry", ATK_TYPE_TEXT, interface_init<AtkTextIface, text_init>,
                  ATK_TYPE_EDITABLE_TEXT, interface_init<AtkEditableTextIface, editable_init>);
    static const GType frame =
        type_with("TolvaneFrame", ATK_TYPE_WINDOW, interface_init<AtkWindowIface, window_init>);
    switch (role) {
    case tolvane_push_button:
    case tolvane_page_tab:
        return button;
    case tolvane_label:
    case tolvane_status:
        return label;
    case tolvane_entry:
        return entry;
    case tolvane_frame:
        return frame;
    case tolvane_page_tab_list:
    case tolvane_announcement:
        break;
    }
    return node_type();
}

AtkRole atk_role(TolvaneRole role) {
    switch (role) {
    case tolvane_frame:
        return ATK_ROLE_FRAME;
    case tolvane_page_tab_list:
        return ATK_ROLE_PAGE_TAB_LIST;
    case tolvane_page_tab:
        return ATK_ROLE_PAGE_TAB;
    case tolvane_push_button:
        return ATK_ROLE_PUSH_BUTTON;
    case tolvane_label:
    case tolvane_status:
        return ATK_ROLE_LABEL;
    case tolvane_entry:
        return ATK_ROLE_ENTRY;
    case tolvane_announcement:
        return ATK_ROLE_NOTIFICATION;
    }
    return ATK_ROLE_UNKNOWN;
}

// --- The toolkit's side of ATK: the root and the bridge's listeners --------

struct Hook {
    guint signal;
    gulong id;
};
std::map<guint, Hook> hooks;
guint last_hook = 0;

// "Toolkit:Type:signal" or "Toolkit:Type:signal:detail", as the bridge names
// the signals it listens to: an emission hook on that signal of that type.
guint add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type) {
    gchar** parts = g_strsplit(event_type, ":", 4);
    guint result = 0;
    if (g_strv_length(parts) >= 3) {
        const GType type = g_type_from_name(parts[1]);
        if (type != G_TYPE_INVALID) {
            gpointer kept = G_TYPE_IS_INTERFACE(type) ? g_type_default_interface_ref(type)
                                                      : g_type_class_ref(type);
            const guint signal = g_signal_lookup(parts[2], type);
            if (signal != 0) {
                const GQuark detail = parts[3] != nullptr ? g_quark_from_string(parts[3]) : 0;
                const gulong id = g_signal_add_emission_hook(signal, detail, listener,
                                                             g_strdup(event_type), g_free);
                result = ++last_hook;
                hooks[result] = {signal, id};
            }
            static_cast<void>(kept);
        }
    }
    g_strfreev(parts);
    return result;
}

void remove_global_event_listener(guint id) {
    const auto found = hooks.find(id);
    if (found == hooks.end())
        return;
    g_signal_remove_emission_hook(found->second.signal, found->second.id);
    hooks.erase(found);
}

AtkObject* get_root() { return tree != nullptr ? tree->root : nullptr; }
const gchar* get_toolkit_name() { return "Tk"; }
const gchar* get_toolkit_version() { return TK_PATCH_LEVEL; }

// --- GLib's main context, run from Tk's event loop -------------------------

// Tk waits on its descriptors and timers; GLib's descriptors are added to
// them, and its next timer bounds the wait, so nothing wakes while both are
// idle. A round of GLib's own (prepare, query, check, dispatch) runs around
// each wait.
struct Pump {
    GMainContext* context = g_main_context_default();
    std::vector<GPollFD> fds;
    // Tk watches a copy of each of GLib's descriptors, made with dup(),
    // never GLib's own: GLib may close one (the bus's connection lost) before
    // the next round tells, and Tcl 9's epoll notifier ends the program when
    // asked to stop watching a descriptor that is already closed. The copy
    // stays open until Tk has stopped watching it. By GLib's descriptor,
    // with the file it stood for, so that a number reused is a new watch.
    struct Watched {
        int copy;
        int mask;
        dev_t device;
        ino_t inode;
    };
    std::map<int, Watched> watched;
    gint priority = 0;
    bool prepared = false;
    bool dispatch_queued = false;
};
Pump pump;

void ignore_ready(ClientData, int) {}

void pump_setup(ClientData, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0)
        return;
    if (pump.dispatch_queued) {
        Tcl_Time now = {0, 0};
        Tcl_SetMaxBlockTime(&now);
        return;
    }
    const bool ready = g_main_context_prepare(pump.context, &pump.priority) != FALSE;
    gint timeout = -1;
    pump.fds.resize(std::max<std::size_t>(pump.fds.size(), 8));
    for (;;) {
        const gint needed =
            g_main_context_query(pump.context, pump.priority, &timeout, pump.fds.data(),
                                 static_cast<gint>(pump.fds.size()));
        if (static_cast<std::size_t>(needed) <= pump.fds.size()) {
            pump.fds.resize(static_cast<std::size_t>(needed));
            break;
        }
        pump.fds.resize(static_cast<std::size_t>(needed));
    }
    std::map<int, Pump::Watched> now_watched;
    for (const GPollFD& fd : pump.fds) {
        int mask = 0;
        if ((fd.events & G_IO_IN) != 0)
            mask |= TCL_READABLE;
        if ((fd.events & G_IO_OUT) != 0)
            mask |= TCL_WRITABLE;
        if ((fd.events & (G_IO_PRI | G_IO_ERR | G_IO_HUP)) != 0)
            mask |= TCL_EXCEPTION;
        struct stat file = {};
        if (::fstat(fd.fd, &file) != 0)
            continue;
        const auto found = pump.watched.find(fd.fd);
        if (found != pump.watched.end() && found->second.device == file.st_dev &&
            found->second.inode == file.st_ino) {
            Pump::Watched kept = found->second;
            pump.watched.erase(found);
            if (kept.mask != mask)
                Tcl_CreateFileHandler(kept.copy, mask, ignore_ready, nullptr);
            kept.mask = mask;
            now_watched[fd.fd] = kept;
            continue;
        }
        const int copy = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            continue;
        Tcl_CreateFileHandler(copy, mask, ignore_ready, nullptr);
        now_watched[fd.fd] = {copy, mask, file.st_dev, file.st_ino};
    }
    // What is left was GLib's and is no longer watched.
    for (const auto& [fd, gone] : pump.watched) {
        Tcl_DeleteFileHandler(gone.copy);
        ::close(gone.copy);
    }
    pump.watched = std::move(now_watched);
    pump.prepared = true;
    if (ready)
        timeout = 0;
    if (timeout >= 0) {
        Tcl_Time wait = {timeout / 1000, static_cast<long>(timeout % 1000) * 1000};
        Tcl_SetMaxBlockTime(&wait);
    }
}

int pump_dispatch(Tcl_Event*, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0)
        return 0;
    pump.dispatch_queued = false;
    g_main_context_dispatch(pump.context);
    return 1;
}

void pump_check(ClientData, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0 || !pump.prepared)
        return;
    pump.prepared = false;
    for (GPollFD& fd : pump.fds)
        fd.revents = 0;
    if (!pump.fds.empty()) {
        std::vector<pollfd> polled;
        polled.reserve(pump.fds.size());
        for (const GPollFD& fd : pump.fds)
            polled.push_back({fd.fd, static_cast<short>(fd.events), 0});
        ::poll(polled.data(), polled.size(), 0);
        for (std::size_t i = 0; i < polled.size(); ++i)
            pump.fds[i].revents = static_cast<gushort>(polled[i].revents);
    }
    if (g_main_context_check(pump.context, pump.priority, pump.fds.data(),
                             static_cast<gint>(pump.fds.size())) != FALSE) {
        pump.dispatch_queued = true;
        auto* event = reinterpret_cast<Tcl_Event*>(Tcl_Alloc(sizeof(Tcl_Event)));
        event->proc = pump_dispatch;
        event->nextPtr = nullptr;
        Tcl_QueueEvent(event, TCL_QUEUE_TAIL);
    }
}

// --- What the window tells the tree ----------------------------------------

int index_of(const std::string& path) {
    for (std::size_t i = 0; i < tree->nodes.size(); ++i)
        if (tree->nodes[i].path == path && tree->nodes[i].role != tolvane_page_tab &&
            tree->nodes[i].role != tolvane_announcement)
            return static_cast<int>(i);
    return -1;
}

int page_index(const std::string& page) {
    for (std::size_t i = 0; i < tree->nodes.size(); ++i)
        if (tree->nodes[i].path == page && tree->nodes[i].role == tolvane_page_tab)
            return static_cast<int>(i);
    return -1;
}

AtkObject* object_at(int index) {
    return index < 0 ? nullptr : tree->nodes[static_cast<std::size_t>(index)].object;
}

// The object that has the keyboard focus: the notebook's is its shown tab.
int focused_index() {
    const std::string focus = focus_path();
    if (focus.empty())
        return -1;
    if (focus == tree->notebook)
        return page_index(selected_page());
    return index_of(focus);
}

void follow_focus() {
    const int now = focused_index();
    const bool active = !focus_path().empty();
    if (active != tree->active) {
        tree->active = active;
        AtkObject* frame = object_at(0);
        atk_object_notify_state_change(frame, ATK_STATE_ACTIVE, active);
        g_signal_emit_by_name(frame, active ? "activate" : "deactivate");
    }
    if (now == tree->focused)
        return;
    if (AtkObject* old = object_at(tree->focused))
        atk_object_notify_state_change(old, ATK_STATE_FOCUSED, FALSE);
    tree->focused = now;
    if (AtkObject* focused = object_at(now))
        atk_object_notify_state_change(focused, ATK_STATE_FOCUSED, TRUE);
}

void follow_page() {
    const std::string shown = selected_page();
    if (shown == tree->shown_page)
        return;
    if (AtkObject* old = object_at(page_index(tree->shown_page)))
        atk_object_notify_state_change(old, ATK_STATE_SELECTED, FALSE);
    tree->shown_page = shown;
    if (AtkObject* now = object_at(page_index(shown)))
        atk_object_notify_state_change(now, ATK_STATE_SELECTED, TRUE);
    // The focus stays on the notebook, but what it stands for changed.
    tree->focused = -2;
    follow_focus();
}

// Bound on the main window, whose tag every widget in it has.
int on_focus_event(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
    if (tree != nullptr)
        follow_focus();
    return TCL_OK;
}

int on_page_changed(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
    if (tree != nullptr)
        follow_page();
    return TCL_OK;
}

void bind(const std::string& tag, const char* event, const char* command) {
    Tcl_Obj* script[] = {Tcl_NewStringObj(command, -1)};
    Tcl_Obj* words[] = {Tcl_NewStringObj("bind", -1), Tcl_NewStringObj(tag.c_str(), -1),
                        Tcl_NewStringObj(event, -1), Tcl_NewListObj(1, script)};
    for (Tcl_Obj* word : words)
        Tcl_IncrRefCount(word);
    Tcl_EvalObjv(tree->interp, 4, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* word : words)
        Tcl_DecrRefCount(word);
}

} // namespace

extern "C" __attribute__((visibility("default"))) const char*
tolvane_accessible_start(Tcl_Interp* interp, const TolvaneWidget* widgets, int count) {
    if (tree != nullptr)
        return nullptr;
    if (count <= 0 || widgets[0].role != tolvane_frame)
        return "the window's description has no frame";
    // The bridge reports each call a client makes on an object without that
    // interface, and other clients' mistakes, as GLib warnings: any client
    // could fill the standard error stream. The program's one line about
    // accessibility is its own.
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
        nullptr, nullptr);
    tree = new Tree;
    tree->interp = interp;
    for (int i = 0; i < count; ++i) {
        const TolvaneWidget& widget = widgets[i];
        tree->nodes.push_back({widget.path,
                               widget.role,
                               widget.name,
                               widget.parent,
                               widget.labelled_by,
                               {},
                               nullptr});
        if (widget.role == tolvane_page_tab_list)
            tree->notebook = widget.path;
    }
    for (std::size_t i = 0; i < tree->nodes.size(); ++i)
        if (tree->nodes[i].parent >= 0)
            tree->nodes[static_cast<std::size_t>(tree->nodes[i].parent)].children.push_back(
                static_cast<int>(i));

    AtkUtilClass* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
    util->add_global_event_listener = add_global_event_listener;
    util->remove_global_event_listener = remove_global_event_listener;
    util->get_root = get_root;
    util->get_toolkit_name = get_toolkit_name;
    util->get_toolkit_version = get_toolkit_version;

    tree->root = ATK_OBJECT(g_object_new(app_type(), nullptr));
    atk_object_set_role(tree->root, ATK_ROLE_APPLICATION);
    for (std::size_t i = 0; i < tree->nodes.size(); ++i) {
        Node& node = tree->nodes[i];
        node.object = ATK_OBJECT(g_object_new(type_for(node.role), nullptr));
        reinterpret_cast<TolvaneNode*>(node.object)->index = static_cast<int>(i);
        atk_object_set_role(node.object, atk_role(node.role));
        // The widget's Tk path, by which tests and scripts find an object.
        const std::string id =
            node.role == tolvane_announcement ? node.path + ".announcement" : node.path;
        atk_object_set_accessible_id(node.object, id.c_str());
    }
    for (Node& node : tree->nodes) {
        atk_object_set_parent(node.object, node.parent < 0 ? tree->root : object_at(node.parent));
        if (node.labelled_by >= 0) {
            AtkObject* label = object_at(node.labelled_by);
            atk_object_add_relationship(node.object, ATK_RELATION_LABELLED_BY, label);
            atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, node.object);
        }
    }
    tree->shown_page = selected_page();

    if (!g_main_context_acquire(pump.context))
        return "GLib's main context belongs to another thread";
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0)
        return "the AT-SPI bridge did not start (NO_AT_BRIDGE=1, or no accessibility bus)";
    Tcl_CreateEventSource(pump_setup, pump_check, nullptr);

    Tcl_CreateObjCommand(interp, "roku_accessible_focus", on_focus_event, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "roku_accessible_page", on_page_changed, nullptr, nullptr);
    bind(".", "<FocusIn>", "roku_accessible_focus");
    bind(".", "<FocusOut>", "roku_accessible_focus");
    bind(tree->notebook, "<<NotebookTabChanged>>", "roku_accessible_page");
    follow_focus();
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) void tolvane_accessible_status(const char* text) {
    if (tree == nullptr)
        return;
    int index = -1;
    int announcement = -1;
    for (std::size_t i = 0; i < tree->nodes.size(); ++i) {
        if (tree->nodes[i].role == tolvane_status)
            index = static_cast<int>(i);
        if (tree->nodes[i].role == tolvane_announcement)
            announcement = static_cast<int>(i);
    }
    AtkObject* status = object_at(index);
    if (status == nullptr)
        return;
    // The same message again is news again: another press that failed.
    const std::string now = text;
    if (now.empty() && tree->status.empty())
        return;
    const std::string old = std::exchange(tree->status, now);
    if (!old.empty())
        g_signal_emit_by_name(status, "text-remove", 0, static_cast<gint>(characters(old)),
                              old.c_str());
    if (!now.empty())
        g_signal_emit_by_name(status, "text-insert", 0, static_cast<gint>(characters(now)),
                              now.c_str());
    if (AtkObject* notification = object_at(announcement)) {
        if (!old.empty())
            atk_object_notify_state_change(notification, ATK_STATE_SHOWING, FALSE);
        if (!now.empty()) {
            g_object_notify(G_OBJECT(notification), "accessible-name");
            atk_object_notify_state_change(notification, ATK_STATE_SHOWING, TRUE);
        }
    }
}
