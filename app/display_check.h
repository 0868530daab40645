// The window needs a display. Without one the program says so in one line
// and ends with status 1, instead of the toolkit's abort.
#pragma once

// Whether the environment names a display or a platform for the window.
bool DisplayNamed();

// Tells that no display is named; returns the exit status.
int ReportNoDisplay();

// Under Wayland, window positions are the compositor's alone; the X11
// platform keeps stored positions working. Where both are named and no
// platform is chosen, X11 is chosen. Call before the toolkit starts.
void PreferX11();

// Between these two, a window system that cannot be reached ends the
// program with the one line and status 1. The toolkit's messages meanwhile
// are held, and passed on as usual once the window system is up.
void WatchDisplayOpen();
void EndDisplayWatch();
