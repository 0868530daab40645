// Where the station keeps its things on this system.
//
// Every place is derived from the environment at the moment of the call, so
// a test can point the whole station at a temporary home by setting HOME,
// XDG_CONFIG_HOME and XDG_RUNTIME_DIR before it starts a station.
//
// The home is $HOME when it is an absolute path, else the user database's
// entry for this user.
//
//   data root      $HOME/Velmora
//   settings       ${XDG_CONFIG_HOME:-$HOME/.config}/tallyport/KORVAL.ini
//   port links     ${XDG_CONFIG_HOME:-$HOME/.config}/tallyport/ports/COM<n>
//   slot markers   $XDG_RUNTIME_DIR/tallyport, unless that folder is another
//                  user's
//                  (else the state folder)
//   state          ${XDG_STATE_HOME:-$HOME/.local/state}/tallyport: what the
//                  station must remember across restarts, such as how far
//                  the broker has taken each port's journal
#pragma once

#include <string>

namespace tallyport::platform {

// Without a trailing slash; empty when neither HOME nor the user database
// names a home.
std::string HomeDir();
std::string ConfigDir();
std::string DataRoot();
std::string PortsDir();
std::string SlotDir();
std::string StateDir();

// The window's toolkit wants a runtime folder of the user's own and warns
// on stderr without one (no XDG_RUNTIME_DIR, as under `su -`, or another
// user's, kept through `su`). Gives it one, "runtime" in the state folder,
// made private, by setting XDG_RUNTIME_DIR; SlotDir() goes on naming the
// folder it named before, so the window and the station without a window
// still share their slots. Call once, before the toolkit starts and before
// any thread.
void ProvideRuntimeFolder();

// This machine's name and this user's, for the journal; "?" where the
// system gives none.
std::string HostName();
std::string UserName();

// The folder whose by-id and by-path folders hold the serial devices'
// stable names, as udev keeps them: /dev/serial. For tests, where no
// adapter is plugged in, $TALLYPORT_SERIAL_LINKS (an absolute path) names a
// tree of links to pseudo-terminals that stands in for it.
std::string SerialLinksDir();

// The device that port number n opens: the link COM<n> in PortsDir() when it
// exists (followed at every open, so re-pointing it needs no restart), else
// /dev/ttyS<n-1>. Numbers below 1 name no device: the result is empty.
std::string PortDevicePath(int n);
// The link of port n, whether it exists or not.
std::string PortLinkPath(int n);

}  // namespace tallyport::platform
