#!/usr/bin/python3
"""The tests' AT-SPI client: what a screen reader sees of the remote and does
with it, through the accessibility bus the test started. Each command checks
one behaviour, prints what it saw, and exits 1 on the first mismatch.

Usage: atspi_client.py COMMAND [ARGS]
  tree                     the tree as a table, and its places on the screen
  keys PLAYER_IP LOG       the address set and keys clicked through AT-SPI
  refused LOG              what a keyboard user could not do is refused
  focus WINDOW             Tab, Shift+Tab and the notebook's keys, as focus events
  status                   each status message announced once, clears not
  nonsense                 calls a screen reader would never make
  alive                    the tree still answers
"""

import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

# The tree as the Remote tab opens: path (the widget's Tk path), role, name,
# states. The window has not had the keyboard focus yet, so the frame is not
# active. The hidden tab's widgets are neither showing nor visible; the
# disabled entry is neither enabled nor focusable.
KEY_STATES = "enabled focusable sensitive showing visible"
HIDDEN_BUTTON = "enabled focusable sensitive"
KEYS = ["Up", "Left", "OK", "Right", "Down", "Back", "Home", "Play/Pause", "Power",
        "Volume up", "Volume down", "Mute", "TV Tuner"]
KEY_PATHS = ["up", "left", "ok", "right", "down", "back", "home", "play_pause", "power",
             "vol_up", "vol_down", "mute", "tuner"]
REMOTE = ".notebook.remote_frame"
SETTINGS = ".notebook.settings_frame"
TREE = [
    ("", "application", "Tolvane", ""),
    (".", "frame", "Tolvane", "enabled sensitive showing visible"),
    (".notebook", "page tab list", "", "enabled sensitive showing visible"),
    (REMOTE, "page tab", "Remote", "enabled focusable selectable selected sensitive showing visible"),
] + [(f"{REMOTE}.{path}_button", "push button", name, KEY_STATES)
     for path, name in zip(KEY_PATHS, KEYS)] + [
    (SETTINGS, "page tab", "Settings", "enabled focusable selectable sensitive showing visible"),
    (f"{SETTINGS}.ip_input_label", "label", "Roku IP:", "enabled sensitive"),
    (f"{SETTINGS}.edit_ip_button", "push button", "Edit", HIDDEN_BUTTON),
    (f"{SETTINGS}.save_ip_button", "push button", "Save", HIDDEN_BUTTON),
    (f"{SETTINGS}.ip_input", "entry", "Roku IP:", "single line"),
    (f"{SETTINGS}.lookup_button", "push button", "Lookup Devices", HIDDEN_BUTTON),
    (f"{SETTINGS}.status_label", "label", "", "enabled sensitive"),
    # The status line's message, which shows while it stands.
    (f"{SETTINGS}.status_label.announcement", "notification", "", ""),
]


def fail(why):
    print(f"FAIL: {why}")
    sys.exit(1)


def pump(seconds):
    """Lets the bus's events in for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.005)


def until(condition, seconds=5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        pump(0.02)
    return condition()


def application(seconds=10):
    found = []

    def look():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "Tolvane":
                found.append(app)
                return True
        return False

    if not until(look, seconds):
        fail("no application named Tolvane on the accessibility bus")
    return found[0]


def states(accessible):
    return " ".join(sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates()))


def walk(accessible):
    yield accessible
    for child in accessible:
        yield from walk(child)


def objects():
    """Every object of the tree, by its Tk path."""
    return {o.accessibleId: o for o in walk(application())}


# By the role itself: AT-SPI's names for some roles changed between
# releases ("push button" is "button" from at-spi2-core 2.52 on).
ROLE_NAMES = {
    pyatspi.ROLE_APPLICATION: "application",
    pyatspi.ROLE_FRAME: "frame",
    pyatspi.ROLE_PAGE_TAB_LIST: "page tab list",
    pyatspi.ROLE_PAGE_TAB: "page tab",
    pyatspi.ROLE_PUSH_BUTTON: "push button",
    pyatspi.ROLE_LABEL: "label",
    pyatspi.ROLE_ENTRY: "entry",
    pyatspi.ROLE_NOTIFICATION: "notification",
}


def role_name(accessible):
    role = accessible.getRole()
    return ROLE_NAMES.get(role, accessible.getRoleName())


def table(root):
    return [(o.accessibleId, role_name(o), o.name, states(o)) for o in walk(root)]


def show(rows):
    width = max(len(r[0]) for r in rows)
    return "\n".join(f"  {r[0]:<{width}} | {r[1]:<13} | {r[2]:<14} | {r[3]}" for r in rows)


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def tree(*_):
    rows = table(application())
    print(show(rows))
    if rows != TREE:
        fail("the tree differs from:\n" + show(TREE))
    by_path = objects()
    entry = by_path[f"{SETTINGS}.ip_input"]
    label = by_path[f"{SETTINGS}.ip_input_label"]
    relations = {r.getRelationType(): r.getTarget(0) for r in entry.getRelationSet()}
    if relations.get(pyatspi.RELATION_LABELLED_BY) != label:
        fail("the entry is not labelled by 'Roku IP:'")
    if not any(r.getRelationType() == pyatspi.RELATION_LABEL_FOR for r in label.getRelationSet()):
        fail("'Roku IP:' labels nothing")
    # Every shown object lies inside the frame, which is the window.
    fx, fy, fw, fh = extents(by_path["."])
    if (fw, fh) != (310, 235):
        fail(f"the frame is {fw}x{fh}, not the window's 310x235")
    for path, accessible in by_path.items():
        if path and "showing" in states(accessible).split():
            x, y, w, h = extents(accessible)
            if w <= 0 or h <= 0 or x < fx or y < fy or x + w > fx + fw or y + h > fy + fh:
                fail(f"{path} is at {x},{y} {w}x{h}, outside the frame {fx},{fy} {fw}x{fh}")
    power = by_path[f"{REMOTE}.power_button"]
    action = power.queryAction()
    if action.nActions != 1 or action.getName(0) != "click":
        fail("Power has no one action 'click'")
    print("PASS: the tree, its relations, places on the screen and actions")


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, -1)


def click(accessible):
    if not accessible.queryAction().doAction(0):
        fail(f"{accessible.accessibleId}: the click was refused")


def received(log, lines):
    def all_there():
        with open(log, encoding="utf-8") as file:
            got = file.read().splitlines()
        return got[-len(lines):] == lines

    return until(all_there, 5)


def keys(player_ip, log):
    by_path = objects()
    entry = by_path[f"{SETTINGS}.ip_input"]
    click(by_path[SETTINGS])
    edit = by_path[f"{SETTINGS}.edit_ip_button"]
    if not until(lambda: "showing" in states(edit).split()):
        fail("the Settings tab's switch did not show Edit")
    click(edit)
    if not until(lambda: "editable" in states(entry).split()):
        fail("Edit did not make the entry editable")
    # Editable, but on the hidden tab: a user could not type there.
    click(by_path[REMOTE])
    if not until(lambda: "showing" not in states(entry).split()):
        fail("the Remote tab's switch left the entry showing")
    entry.queryEditableText().setTextContents("192.0.2.9")
    pump(0.3)
    if text_of(entry) != "":
        fail(f"text went into the hidden entry: {text_of(entry)!r}")
    click(by_path[SETTINGS])
    if not until(lambda: "showing" in states(entry).split()):
        fail("the Settings tab's switch did not show the entry")
    if not entry.queryEditableText().setTextContents(player_ip):
        fail("the editable entry refused its text")
    if not until(lambda: text_of(entry) == player_ip):
        fail(f"the entry reads {text_of(entry)!r}, not {player_ip!r}")
    click(by_path[f"{SETTINGS}.save_ip_button"])
    if not received(log, ["GET / "]):
        fail("Save sent no address check")
    if not until(lambda: "editable" not in states(entry).split()):
        fail("Save left the entry editable")
    click(by_path[REMOTE])
    sent = []
    for path, key in [("power", "Power"), ("up", "up"), ("ok", "select"),
                      ("vol_up", "VolumeUp"), ("mute", "VolumeMute")]:
        button = by_path[f"{REMOTE}.{path}_button"]
        if not until(lambda b=button: "showing" in states(b).split()):
            fail("the Remote tab's switch did not show its keys")
        click(button)
        sent.append(f"POST /keypress/{key} {{}}")
        if not received(log, sent):
            fail(f"the player did not receive {sent}")
    print(f"PASS: address {player_ip} set and saved, and {len(sent)} keys sent, through AT-SPI")


def refused(log):
    by_path = objects()
    entry = by_path[f"{SETTINGS}.ip_input"]
    with open(log, encoding="utf-8") as file:
        before = file.read()
    # The entry is disabled until Edit: a user could not type there.
    was = text_of(entry)
    entry.queryEditableText().setTextContents("192.0.2.1")
    entry.queryEditableText().insertText(0, "192.0.2.1", 9)
    entry.queryEditableText().deleteText(0, 100)
    pump(0.5)
    if text_of(entry) != was:
        fail(f"text went into the disabled entry: {text_of(entry)!r}")
    # Nor could a user click what the hidden tab holds. The bridge answers a
    # click before it hands it over, so that no caller waits on it: what
    # shows a click was refused is that nothing came of it.
    for path in ["edit_ip_button", "save_ip_button", "lookup_button"]:
        by_path[f"{SETTINGS}.{path}"].queryAction().doAction(0)
        if by_path[f"{SETTINGS}.{path}"].queryComponent().grabFocus():
            fail(f"the hidden {path} took the focus")
    line = by_path[f"{SETTINGS}.status_label"]
    for number in [-1, 1, 1000]:
        by_path[f"{REMOTE}.power_button"].queryAction().doAction(number)
    pump(0.5)
    if "editable" in states(entry).split():
        fail("a click on the hidden Edit made the entry editable")
    if text_of(line) != "":
        fail(f"a refused click showed {text_of(line)!r}")
    if "selected" not in states(by_path[REMOTE]).split():
        fail("a refused click left the Remote tab")
    with open(log, encoding="utf-8") as file:
        if file.read() != before:
            fail("a refused action sent a request")
    print("PASS: no text into the disabled entry, no click or focus on the hidden tab")


def focus(window):
    seen = []

    def on_focus(event):
        if event.detail1 == 1:
            seen.append(event.source.name or role_name(event.source))

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    pump(0.5)
    seen.clear()
    presses = ["Tab"] * 15 + ["shift+Tab", "shift+Tab", "Tab", "Tab"]
    for key in presses:
        subprocess.run(["xdotool", "key", key], check=True)
        pump(0.15)
    expected = ["Remote"] + KEYS + ["Remote", "TV Tuner", "Mute", "TV Tuner", "Remote"]
    print("focus:", ", ".join(seen))
    if seen != expected:
        fail(f"expected {', '.join(expected)}")
    # The notebook's own key: Right shows the next tab, and the focus
    # stands for it.
    seen.clear()
    subprocess.run(["xdotool", "key", "Right"], check=True)
    pump(0.5)
    settings = objects()[SETTINGS]
    print("after Right:", ", ".join(seen), "|", states(settings))
    if seen != ["Settings"] or "selected" not in states(settings).split():
        fail("Right on the notebook did not focus and select Settings")
    subprocess.run(["xdotool", "key", "Left"], check=True)
    pump(0.5)
    print("PASS: Tab, Shift+Tab and the notebook's Right, in the keys' order")


def status(*_):
    by_path = objects()
    line = by_path[f"{SETTINGS}.status_label"]
    attributes = line.getAttributes()
    if "container-live:polite" not in attributes:
        fail(f"the status line is not a polite live region: {attributes}")
    announcement = by_path[f"{SETTINGS}.status_label.announcement"]
    inserted = []
    removed = []
    shown = []

    def on_text(event):
        if event.source != line:
            return
        (inserted if event.type.endswith("insert") else removed).append(event.any_data)

    def on_showing(event):
        if event.source == announcement and event.detail1 == 1:
            shown.append(event.source.name)

    pyatspi.Registry.registerEventListener(on_text, "object:text-changed")
    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    # Without an address, a key asks for one; the line clears 3 s later.
    click(by_path[f"{REMOTE}.power_button"])
    message = "Use Edit button to store Roku IP"
    if not until(lambda: inserted == [message]):
        fail(f"announced: {inserted}")
    if text_of(line) != message:
        fail(f"the status line reads {text_of(line)!r}")
    pump(4)
    print("text inserted:", inserted, "removed:", removed, "notification shown:", shown)
    if inserted != [message] or removed != [message] or text_of(line) != "":
        fail("the message was not announced once and cleared once")
    if shown != [message] or "showing" in states(announcement).split():
        fail("the message was not shown once as a notification, or still shows")
    print("PASS: the status message announced once, its clear silent")


def nonsense(*_):
    from gi.repository import Gio
    application()
    address = Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
        GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 2000).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None)
    base = "/org/a11y/atspi/accessible/"

    def name_of(owner):
        try:
            return bus.call_sync(owner, base + "root", "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")),
                                 None, Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
        except GLib.Error:
            return None

    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", None, None, Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
    owners = [n for n in names if n.startswith(":") and name_of(n) == "Tolvane"]
    if len(owners) != 1:
        fail(f"not one connection on the accessibility bus is Tolvane: {owners}")
    bus_name = owners[0]
    calls = [
        (base + "99999", "org.a11y.atspi.Accessible", "GetChildAtIndex", GLib.Variant("(i)", (0,))),
        (base + "nonsense", "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,))),
        ("/", "org.a11y.atspi.Accessible", "GetChildren", None),
        (base + "root", "org.a11y.atspi.Accessible", "GetChildAtIndex", GLib.Variant("(s)", ("x",))),
        (base + "root", "org.a11y.atspi.Accessible", "GetChildAtIndex", GLib.Variant("(i)", (-5,))),
        (base + "root", "org.a11y.atspi.Accessible", "GetChildAtIndex", GLib.Variant("(i)", (2 ** 31 - 1,))),
        (base + "root", "org.a11y.atspi.Nothing", "Nothing", None),
        (base + "root", "org.freedesktop.DBus.Properties", "Get",
         GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "NoSuchProperty"))),
        (base + "root", "org.freedesktop.DBus.Properties", "Set",
         GLib.Variant("(ssv)", ("org.a11y.atspi.Accessible", "Name", GLib.Variant("s", "x")))),
    ]
    for i in range(1, 40):
        calls.append((base + str(i), "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (-9, 2 ** 30))))
        calls.append((base + str(i), "org.a11y.atspi.Text", "GetStringAtOffset",
                      GLib.Variant("(iu)", (2 ** 30, 9))))
        calls.append((base + str(i), "org.a11y.atspi.Component", "GetExtents", GLib.Variant("(u)", (7,))))
        calls.append((base + str(i), "org.a11y.atspi.EditableText", "SetTextContents",
                      GLib.Variant("(s)", ("\u00e9" * 5000,))))
        calls.append((base + str(i), "org.a11y.atspi.Action", "GetName", GLib.Variant("(i)", (-1,))))
    answered = 0
    for path, interface, method, args in calls:
        try:
            bus.call_sync(bus_name, path, interface, method, args, None,
                          Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error as error:
            if "Timeout" in str(error) or "NoReply" in str(error):
                fail(f"{path} {interface}.{method}: no answer ({error})")
        answered += 1
    # Thousands at once, without waiting for the answers.
    flood = 5000
    start = time.monotonic()
    for i in range(flood):
        bus.call(bus_name, base + str(i % 60), "org.a11y.atspi.Accessible", "GetState", None,
                 None, Gio.DBusCallFlags.NONE, -1, None, None, None)
    bus.flush_sync(None)
    reply = bus.call_sync(bus_name, base + "root", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")), None,
                          Gio.DBusCallFlags.NONE, 30000, None)
    print(f"{answered} nonsense calls answered; {flood} calls sent in "
          f"{time.monotonic() - start:.1f} s, then the root's name: {reply.unpack()[0]!r}")
    if reply.unpack()[0] != "Tolvane":
        fail("the root lost its name")
    alive()


def alive(*_):
    rows = table(application())
    if len(rows) != len(TREE) or rows[0][2] != "Tolvane":
        fail("the tree no longer answers as it did")
    print("PASS: the tree still answers")


COMMANDS = {"tree": tree, "keys": keys, "refused": refused, "focus": focus, "status": status,
            "nonsense": nonsense, "alive": alive}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__)
        sys.exit(2)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
