#pragma once

// The C interface between the program and its accessible-tree module, which
// the program loads with dlopen only when assistive technology is on.

#include <tcl.h>

#include <cstdint>

extern "C" {

enum TolvaneRole : std::uint8_t {
    tolvane_frame,
    tolvane_page_tab_list,
    // Its path is the page's frame, which the notebook shows for it.
    tolvane_page_tab,
    tolvane_push_button,
    tolvane_label,
    tolvane_entry,
    // The status line: a label announced when a message appears.
    tolvane_status,
    // The status line's message as a notification that shows while the
    // message stands: what Orca 43 speaks of a message that appears, since
    // it reads no text changes of a label it does not stand on.
    tolvane_announcement,
};

struct TolvaneWidget {
    const char* path;
    TolvaneRole role;
    const char* name;
    // Indexes into the same table; -1 for none. The frame is the first.
    int parent;
    int labelled_by;
};

// Puts the tree on the accessibility bus. Returns nullptr when it stands
// there, or why it could not. The module keeps a copy of the table.
using TolvaneAccessibleStart = const char* (*)(Tcl_Interp* interp, const TolvaneWidget* widgets,
                                               int count);
// The status line now shows `text` ("" when it clears).
using TolvaneAccessibleStatus = void (*)(const char* text);

#define TOLVANE_ACCESSIBLE_START "tolvane_accessible_start"
#define TOLVANE_ACCESSIBLE_STATUS "tolvane_accessible_status"
}
