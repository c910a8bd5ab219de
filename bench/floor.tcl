# The start-up floor: the remote's window built by plain wish, widget for
# widget, with nothing behind the buttons. What Tcl and Tk cost to start and
# draw this window is all this measures, so the program can be compared
# with it. Usage: wish8.6 floor.tcl ICON

set dark #181818
set gray #202020
set black #000000
set magenta #FF00FF
set cyan #80DFFF
set text_style {Arial 10}

wm resizable . 0 0
wm iconphoto . [image create photo -file [lindex $argv 0] -format png]
wm title . Tolvane

. configure -background $dark
set x [expr {[winfo screenwidth .] - 310 - 10}]
set y [expr {[winfo screenheight .] - 235 - 50}]
wm geometry . 310x235+$x+$y
proc start_move {x y} {}
proc do_move {x y} {}
bind . <ButtonPress-1> {start_move %x %y}
bind . <B1-Motion> {do_move %X %Y}

font configure TkDefaultFont -family "Liberation Sans"
ttk::style theme use alt
ttk::style map Mod.TButton \
    -background [list active $dark !active $black] \
    -foreground [list active $cyan !active $magenta] \
    -focuscolor [list active $cyan !active $cyan]

ttk::notebook .notebook
pack .notebook -expand 1 -fill both
frame .notebook.remote_frame -background $dark
frame .notebook.settings_frame -background $dark
.notebook add .notebook.remote_frame -text Remote
.notebook add .notebook.settings_frame -text Settings
proc clear_status {} { .notebook.settings_frame.status_label configure -text "" }

set r .notebook.remote_frame
foreach {row column caption name} [list \
        0 1 \u2191 up_button \
        1 0 \u2190 left_button \
        1 1 OK ok_button \
        1 2 \u2192 right_button \
        2 1 \u2193 down_button \
        3 0 \u21A9 back_button \
        3 1 \u2302 home_button \
        3 2 \u23EF\uFE0F play_pause_button \
        4 0 Power power_button \
        4 1 "Vol +" vol_up_button \
        4 2 "Vol -" vol_down_button \
        5 0 Mute mute_button \
        5 2 "TV Tuner" tuner_button] {
    ttk::button $r.$name -style Mod.TButton -width 10 -text $caption -command [list $name]
    if {$column != 1} {
        grid $r.$name -row $row -column $column -pady 3 -padx 10
    } else {
        grid $r.$name -row $row -column $column -pady 3
    }
}

set s .notebook.settings_frame
label $s.ip_input_label -text "Roku IP:" -foreground $magenta -background $dark \
    -font $text_style -anchor w -width 7 -padx 10
grid $s.ip_input_label -row 0 -column 0 -sticky w
ttk::button $s.edit_ip_button -style Mod.TButton -width 13 -text Edit -command edit_ip
grid $s.edit_ip_button -row 0 -column 1 -pady 3
ttk::button $s.save_ip_button -style Mod.TButton -width 13 -text Save -command store_ip
grid $s.save_ip_button -row 0 -column 2 -padx 10 -pady 3
entry $s.ip_input -foreground $cyan -background $dark -width 37 -font $text_style \
    -highlightbackground $gray -disabledbackground $black -disabledforeground $cyan \
    -insertbackground $cyan
grid $s.ip_input -row 1 -column 0 -columnspan 3 -padx 10 -pady 3 -sticky w
$s.ip_input configure -state disabled
ttk::button $s.lookup_button -style Mod.TButton -width 28 -text "Lookup Devices" \
    -command run_lookup
grid $s.lookup_button -row 2 -column 0 -columnspan 3 -padx 10 -pady 5
label $s.status_label -foreground $cyan -background $dark -font $text_style -text "" \
    -wraplength 280
grid $s.status_label -row 3 -column 0 -columnspan 3 -sticky ew -pady 15

after 4000 clear_status
