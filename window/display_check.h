// The window needs a display. Without one the program says so in one line
// and ends with status 1, instead of the toolkit's abort.
#pragma once

#include <string>

// Whether the environment names a display or a platform for the window.
bool DisplayNamed();

// What the environment names for the window.
struct DisplayEnvironment {
    bool x11 = false;      // DISPLAY
    bool wayland = false;  // WAYLAND_DISPLAY
    std::string named;     // "QT_QPA_PLATFORM=..., WAYLAND_DISPLAY=..., DISPLAY=..."
};

// The one line, with its end, for a window that could not be opened: why,
// and what to do about it.
std::string NoWindowMessage(const DisplayEnvironment& env, bool waylandPlugin);

// Tells that no display is named; returns the exit status.
int ReportNoDisplay();

// Under Wayland, window positions are the compositor's alone; the X11
// platform keeps stored positions working. Where both are named and no
// platform is chosen, X11 is chosen; where only Wayland is, Wayland (the
// toolkit would otherwise try X11 alone). Call before the toolkit starts.
void PreferX11();

// Between these two, a window system that cannot be reached ends the
// program with the one line and status 1. The toolkit's messages meanwhile
// are held, and passed on as usual once the window system is up.
void WatchDisplayOpen();
void EndDisplayWatch();
