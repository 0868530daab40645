#!/usr/bin/env bash
# The station window on a scaled screen, under a real X server and openbox:
# twice the pixels, set as the desktop sets it (Xft.dpi: 192 in the X
# resources, "xft") or for the program alone (QT_SCALE_FACTOR=2, "qt").
# Ten starts and closes in a row leave the window, and its saved place,
# where the user put it; a saved place beyond the screen comes back onto
# it; a saved 0,0 is the screen's corner.
#
# Usage: hidpi.sh <xft|qt> <tallyport> <tallyport-sim>
# Exits 77 (skipped) when a tool is missing.
set -euo pipefail
how=$1
station=$2
sim=$3

. "$(dirname "$0")/x_session.sh"
tools=(Xvfb openbox wmctrl xwininfo xprop)
[ "$how" = xft ] && tools+=(xrdb)
need_tools "${tools[@]}"
fail_tag="scaled by $how"
make_work hidpi
fail_logs=("$work/station.log")
station_home "$work"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tallyport"
chmod 700 "$XDG_RUNTIME_DIR"
start_x
case $how in
  xft) xrdb -merge <<<"Xft.dpi: 192" ;;
  qt) export QT_SCALE_FACTOR=2 ;;
  *) fail "unknown scaling" ;;
esac

ini=$XDG_CONFIG_HOME/tallyport/KORVAL.ini
"$sim" --port 1 --model 1 --rate 2 >/dev/null 2>&1 &
wait_for 5 test -L "$XDG_CONFIG_HOME/tallyport/ports/COM1" || fail "the simulator did not link its port"

alive() { kill -0 "$pid" 2>/dev/null; }
start_station() {
  "$station" >>"$work/station.log" 2>&1 &
  pid=$!
  wait_for 15 has_window "$pid" || fail "the station shows no window"
  win=$(window_of "$pid")
}
close_station() {
  wmctrl -i -c "$win" || fail "no window to close"
  wait_for 10 eval '! alive' || fail "the station did not end on close"
  wait "$pid" || fail "the station ended with status $?"
}
# The frame's top left, in the screen's pixels.
place_of() { frame_of "$win" | cut -d' ' -f1-2; }
# Within a pixel of $1: the toolkit places the window inside the frame in
# scaled pixels, two of the screen's, and a frame one pixel wide then
# cannot start on an odd one.
place_is() { near "$(place_of)" "$1"; }
near() {
  local x y
  read -r x y <<<"$1"
  set -- $2
  [ $((x - $1)) -ge -1 ] && [ $((x - $1)) -le 1 ] && [ $((y - $2)) -ge -1 ] && [ $((y - $2)) -le 1 ]
}
# The whole frame lies on the 1280 x 1024 screen.
on_screen() {
  local x y w h
  read -r x y w h <<<"$(frame_of "$win")"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1280 ] && [ $((y + h)) -le 1024 ]
}
saved_place() { echo "$(ini_value "DISP X" DISP1) $(ini_value "DISP Y" DISP1)"; }

printf '[DISP X]\nDISP1=300\n[DISP Y]\nDISP1=200\n' >"$ini"
for run in 1 2 3 4 5 6 7 8 9 10; do
  start_station
  wait_for 5 place_is "300 200" || fail "start $run: the window is at $(place_of), not 300 200"
  close_station
  [ "$(saved_place)" = "300 200" ] || fail "start $run: saved at $(saved_place), not 300 200"
done

# Moved by the user, the new place is kept.
start_station
wmctrl -i -r "$win" -e 0,500,400,-1,-1
moved() { [ "$(place_of)" != "300 200" ]; }
wait_for 5 moved || fail "the window did not move"
moved_to=$(place_of)
close_station
near "$(saved_place)" "$moved_to" || fail "moved to $moved_to, saved at $(saved_place)"
saved=$(saved_place)
for run in 1 2 3; do
  start_station
  wait_for 5 place_is "$moved_to" || fail "moved to $moved_to, back at $(place_of)"
  close_station
  [ "$(saved_place)" = "$saved" ] || fail "moved, start $run: saved at $(saved_place), not $saved"
done

# Beyond the screen (a monitor since unplugged): on the screen again.
printf '[DISP X]\nDISP1=5000\n[DISP Y]\nDISP1=3000\n' >"$ini"
start_station
wait_for 5 on_screen || fail "a place beyond the screen left the window at $(frame_of "$win")"
close_station

# 0,0: the frame at the screen's corner.
printf '[DISP X]\nDISP1=0\n[DISP Y]\nDISP1=0\n' >"$ini"
start_station
wait_for 5 place_is "0 0" || fail "a saved 0,0 put the window at $(place_of)"
close_station

echo "scaled by $how: ten starts kept the place, a move was kept, beyond the screen came back, 0,0 at the corner"
