#!/usr/bin/env bash
# The station under a real headless Weston: through its Xwayland
# ("xwayland") and as a Wayland client of its own ("wayland", with the
# toolkit's Wayland platform). The window opens, the instrument's records
# are filed, and a close writes the settings. The compositor places the
# window itself, so the stored place is left as it was. Through Xwayland,
# whose window manager publishes no frame sizes, the window keeps its size
# without losing a shadow's worth, and maximises and restores.
#
# Usage: weston.sh <xwayland|wayland> <tallyport> <tallyport-sim>
# Exits 77 (skipped) when Weston, Xwayland or the toolkit's Wayland
# platform is missing.
set -euo pipefail
how=$1
station=$2
sim=$3

. "$(dirname "$0")/x_session.sh"
fail_tag="weston, $how"
case $how in
  xwayland) need_tools weston Xwayland xwininfo ;;
  wayland)
    need_tools weston
    compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-*.so" >/dev/null ||
      skip "the Qt platform for Wayland (qt6-wayland) is not installed" ;;
  *) fail "unknown way" ;;
esac
make_work weston
fail_logs=("$work/station.log" "$work/weston.log")
station_home "$work"
unset DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tallyport"
chmod 700 "$XDG_RUNTIME_DIR"

socket=tallyport-weston
options=(--backend=headless-backend.so "--socket=$socket" --idle-time=0 "--log=$work/weston.log")
[ "$how" = xwayland ] && options+=(--xwayland)
weston "${options[@]}" >/dev/null 2>&1 &
wait_for 20 test -S "$XDG_RUNTIME_DIR/$socket" || fail "weston did not start"
if [ "$how" = xwayland ]; then
  x_display() { sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log"; }
  wait_for 10 test -n "$(x_display)" || fail "weston started no Xwayland"
  export DISPLAY=$(x_display)
else
  export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland
fi

ini=$XDG_CONFIG_HOME/tallyport/KORVAL.ini
printf '[DISP X]\nDISP1=200\n[DISP Y]\nDISP1=150\n' >"$ini"
"$sim" --port 1 --model 1 --rate 10 >/dev/null 2>&1 &
wait_for 5 test -L "$XDG_CONFIG_HOME/tallyport/ports/COM1" || fail "the simulator did not link its port"

alive() { kill -0 "$pid" 2>/dev/null; }
start_station() {
  "$station" >>"$work/station.log" 2>&1 &
  pid=$!
  if [ "$how" = xwayland ]; then
    wait_for 15 window_shown || fail "the station shows no window"
  fi
}
# The close command's writes, as the close box makes them.
close_station() {
  kill -TERM "$pid"
  wait_for 10 eval '! alive' || fail "the station did not end on SIGTERM"
  wait "$pid" || fail "the station ended with status $?"
}
window_shown() { [ -n "$(window_id)" ]; }
window_id() { xwininfo -root -tree | awk '/"Tallyport": \("tallyport"/ { print $1; exit }'; }
size_of() { xwininfo -id "$(window_id)" | awk '/Width:/ { w = $NF } /Height:/ { h = $NF } END { print w, h }'; }
# Weston's window manager publishes no frame sizes, and its frame window
# holds a shadow: the window is as wide as the station's, and loses to
# its frame no more than a title bar's height.
normal_size() {
  local w h
  read -r w h <<<"$(size_of)"
  [ "$w" = 635 ] && [ "$h" -ge 320 ] && [ "$h" -le 370 ]
}
maximised() { [ "$(size_of | cut -d' ' -f1)" -gt 900 ]; }
expect_stored_place() {
  expect "DISP X" DISP1 200 "$1"
  expect "DISP Y" DISP1 150 "$1"
}

start_station
filed() { [ -n "$(find "$HOME/Velmora" -name '*.csv' -size +0 2>/dev/null)" ]; }
wait_for 15 filed || fail "no record was filed"
# Still there: under the Wayland platform, a window that did not open would
# have ended the program.
alive || fail "the station ended"
if [ "$how" = wayland ]; then
  close_station
  expect "COM No" DISP1 1
  expect "DISP MODE" DISP1 0
  expect_stored_place "natively"
  echo "weston, wayland: the station ran, records were filed, the close wrote the settings"
  exit 0
fi

# The compositor places the window itself: the stored place is kept for
# the next start. Maximised through the manager, it stays so.
wait_for 5 normal_size || fail "the window is $(size_of), not 635 wide with at most a title bar off 370"
wmctrl -i -r "$(window_id)" -b add,maximized_vert,maximized_horz
wait_for 5 maximised || fail "not maximised: $(size_of)"
close_station
expect "COM No" DISP1 1
expect "DISP MODE" DISP1 2 "closed maximised"
expect_stored_place "closed maximised"

start_station
wait_for 5 maximised || fail "did not start maximised: $(size_of)"
wmctrl -i -r "$(window_id)" -b remove,maximized_vert,maximized_horz
wait_for 5 normal_size || fail "restored to $(size_of)"
close_station
expect "DISP MODE" DISP1 0 "closed restored"
expect_stored_place "closed restored"
echo "weston, xwayland: the window opened at its size, records were filed, maximised and" \
  "restored through the manager, and each close kept the stored place"
