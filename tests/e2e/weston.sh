#!/usr/bin/env bash
# The station under a real headless Weston: through its Xwayland
# ("xwayland") and as a Wayland client of its own ("wayland", with the
# toolkit's Wayland platform). The window opens, the instrument's records
# are filed, and a close writes the settings; natively, where the
# compositor places the window and tells nobody where, the stored place is
# left as it was.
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

"$station" >"$work/station.log" 2>&1 &
pid=$!
alive() { kill -0 "$pid" 2>/dev/null; }
if [ "$how" = xwayland ]; then
  shows_window() { xwininfo -root -tree | grep -q '"Tallyport": ("tallyport"'; }
  wait_for 15 shows_window || fail "the station shows no window"
fi
filed() { [ -n "$(find "$HOME/Velmora" -name '*.csv' -size +0 2>/dev/null)" ]; }
wait_for 15 filed || fail "no record was filed"
# Still there: under the Wayland platform, a window that did not open would
# have ended the program.
alive || fail "the station ended"

# The close command's writes, as the close box makes them.
kill -TERM "$pid"
wait_for 10 eval '! alive' || fail "the station did not end on SIGTERM"
wait "$pid" || fail "the station ended with status $?"
expect "COM No" DISP1 1
expect "DISP MODE" DISP1 0
if [ "$how" = wayland ]; then
  expect "DISP X" DISP1 200 "natively"
  expect "DISP Y" DISP1 150 "natively"
fi
echo "weston, $how: the window opened, records were filed, the close wrote the settings"
