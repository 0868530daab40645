#!/usr/bin/env bash
# The station window under one real window manager on a real X server: it
# opens at the stored place, maximises and restores through the window
# manager and through its title bar and comes back exactly, keeps the mode
# it is closed in, does not keep a size dragged at its corner, keeps Return
# in the pane, and its About box offers no minimise or maximise.
#
# Usage: window_managers.sh <manager> <tallyport> <tallyport-sim>
# where <manager> is openbox, xfwm4, metacity, mutter, kwin, icewm or fluxbox.
# Exits 77 (skipped) when the manager or a tool is missing, or when a
# manager that is optional here does not start headless.
# TRACE=1 shows each step with its time; KEEP=1 keeps the work folder.
set -euo pipefail
[ -z "${TRACE:-}" ] || { PS4='+ $EPOCHREALTIME '; set -x; }
wm=$1
station=$2
sim=$3

. "$(dirname "$0")/x_session.sh"
fail_tag=$wm

# How each manager starts, whether it needs a D-Bus session, whether it must
# run here or may be skipped when it will not start, how its title bar
# maximises (a double click, or the middle of its three buttons) and where a
# corner drag takes hold: inside the visible border, or on the invisible one
# just outside it.
case $wm in
  openbox) command=(openbox) bus=0 needed=1 title=double grab=-2 ;;
  xfwm4) command=(xfwm4 --compositor=off --sm-client-disable) bus=1 needed=1 title=double grab=-2 ;;
  metacity) command=(metacity --no-composite --sm-disable) bus=1 needed=0 title=double grab=-2 ;;
  mutter) command=(mutter --x11 --sm-disable) bus=1 needed=1 title=double grab=3 ;;
  kwin) command=(kwin_x11) bus=1 needed=0 title=double grab=3 ;;
  icewm) command=(icewm) bus=0 needed=0 title=double grab=-2 ;;
  fluxbox) command=(fluxbox) bus=0 needed=0 title=button grab=-2 ;;
  *) fail "unknown window manager" ;;
esac

tools=(Xvfb wmctrl xwininfo xprop xdotool "${command[0]}")
[ "$bus" = 0 ] || tools+=(dbus-run-session dbus-update-activation-environment)
need_tools "${tools[@]}"
if [ "$bus" = 1 ] && [ -z "${TALLYPORT_E2E_BUS:-}" ]; then
  TALLYPORT_E2E_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

make_work wm
fail_logs=("$work/station.log" "$work/wm.log" "$work/xvfb.log")
station_home "$work"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tallyport"
chmod 700 "$XDG_RUNTIME_DIR"

start_xvfb
# Services the bus starts on demand (KDE's shortcuts, Xfce's settings) need
# the display too.
[ "$bus" = 0 ] || dbus-update-activation-environment DISPLAY HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR

if ! start_wm 60 "${command[@]}"; then
  [ "$needed" = 1 ] && fail "${command[0]} did not start"
  skip "${command[0]} did not start headless within 60 s"
fi

ini=$XDG_CONFIG_HOME/tallyport/KORVAL.ini
printf '[DISP X]\nDISP1=200\n[DISP Y]\nDISP1=150\n' >"$ini"

top_extent() { xprop -id "$win" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d , | cut -d' ' -f3; }
states() { xprop -id "$1" _NET_WM_STATE WM_STATE; }
maximised() {
  local s
  s=$(states "$win")
  grep -q MAXIMIZED_VERT <<<"$s" && grep -q MAXIMIZED_HORZ <<<"$s" &&
    [ "$(frame_of "$win" | cut -d' ' -f3)" -gt 635 ]
}
minimised() { states "$win" | grep -q Iconic; }

expect_place() {
  expect "DISP X" DISP1 "$1" "$3"
  expect "DISP Y" DISP1 "$2" "$3"
}

# Each station gets an instrument of its own on COM1, so that no start
# depends on how the station before it left the port.
sim_pid=
link=$XDG_CONFIG_HOME/tallyport/ports/COM1
start_instrument() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid"
    wait "$sim_pid" || true
  fi
  rm -f "$link"
  "$sim" --port 1 --model 1 --rate 2 >/dev/null 2>&1 &
  sim_pid=$!
  wait_for 5 test -L "$link" || fail "the simulator did not link its port"
}

start_station() {
  start_instrument
  "$station" >>"$work/station.log" 2>&1 &
  pid=$!
  wait_for 15 has_window "$pid" || fail "the station shows no window"
  win=$(window_of "$pid")
}
close_station() {
  wmctrl -i -c "$win" || fail "no window to close"
  wait_for 10 ended "$pid" || fail "the station did not end on close"
  wait "$pid" || fail "the station ended with status $?"
}
expect_normal() {
  wait_for 5 frame_is "$win" "$1" || fail "$2: the window is at $(frame_of "$win"), not $1"
}

stored="200 150 635 370"
restored() { frame_is "$win" "$stored"; }

# A click on the title bar, as the operator maximises and restores.
title_bar_click() {
  local x y w top
  read -r x y w _ <<<"$(frame_of "$win")"
  top=$(top_extent)
  if [ "$title" = button ]; then
    xdotool mousemove $((x + w - top * 3 / 2)) $((y + top / 2)) click 1
  else
    xdotool mousemove $((x + w / 2)) $((y + top / 2)) click --repeat 2 --delay 80 1
  fi
}
# Through the manager ($1 = manager) or its title bar ($1 = title), until
# the window is as the rest of the arguments want it. A manager too busy to
# see two clicks as a double click gets them again.
by() {
  local way=$1 action=$2 attempt
  shift 2
  if [ "$way" = manager ]; then
    wmctrl -i -r "$win" -b "$action,maximized_vert,maximized_horz"
    wait_for 5 "$@"
    return
  fi
  for attempt in 1 2 3; do
    title_bar_click
    wait_for 3 "$@" && return 0
  done
  return 1
}
other() { if [ "$1" = manager ]; then echo title; else echo manager; fi; }

# Three times: maximised, restored and closed maximised, by the manager and
# by the title bar in turn; the next start comes up maximised and restores
# to exactly the stored place.
for cycle in 1 2 3; do
  if [ $((cycle % 2)) = 1 ]; then way=manager; else way=title; fi
  start_station
  if [ "$cycle" = 1 ]; then
    expect_normal "$stored" "at start"
    # Moved by hand first: a restore still goes to the stored place.
    xdotool windowmove "$win" 400 300
    moved() { [ "$(frame_of "$win" | cut -d' ' -f1)" -gt 300 ]; }
    wait_for 5 moved || fail "not moved: $(frame_of "$win")"
  else
    wait_for 5 maximised ||
      fail "cycle $cycle: a start after closing maximised is at $(frame_of "$win"), $(states "$win" | tr -s "\n\t " " ")"
    by "$(other $way)" remove restored ||
      fail "cycle $cycle: restored after starting maximised to $(frame_of "$win"), not $stored"
  fi
  by $way add maximised || fail "cycle $cycle: not maximised through the $way"
  by "$(other $way)" remove restored ||
    fail "cycle $cycle: restored to $(frame_of "$win"), not $stored"
  by "$(other $way)" add maximised || fail "cycle $cycle: not maximised again"
  close_station
  expect "DISP MODE" DISP1 2 "closed maximised, cycle $cycle"
  expect_place 200 150 "closed maximised, cycle $cycle"
done

# Restored and closed in normal mode after the three cycles: not a pixel off.
start_station
wait_for 5 maximised || fail "did not start maximised: $(frame_of "$win"), $(states "$win" | tr -s "\n\t " " ")"
by manager remove restored || fail "restored after three cycles to $(frame_of "$win"), not $stored"
close_station
expect "DISP MODE" DISP1 0 "closed in normal mode"
expect_place 200 150 "closed in normal mode after three cycles"

# Minimised by the manager: kept as minimised, back as a normal window.
start_station
expect_normal "$stored" "at start after a normal close"
xdotool windowminimize "$win"
wait_for 5 minimised || fail "not minimised"
close_station
expect "DISP MODE" DISP1 1 "closed minimised"
expect_place 200 150 "closed minimised"

# A corner drag, Return in the pane and the About box, in one run.
start_station
expect_normal "$stored" "a start after closing minimised"

# The window ends at 635 x 370 whatever the manager let the drag do (resize
# it, move it, or nothing).
read -r x y w h <<<"$(frame_of "$win")"
xdotool mousemove $((x + w + grab)) $((y + h + grab)) mousedown 1
for _ in 1 2 3 4 5; do xdotool mousemove_relative 20 15; done
xdotool mouseup 1
size_is_normal() { [ "$(frame_of "$win" | cut -d' ' -f3-4)" = "635 370" ]; }
wait_for 5 size_is_normal || fail "a corner drag left the window at $(frame_of "$win")"

# Return in the pane, the next in tab order after the port list, stays in
# the pane: the station is still there for the About box and the close.
xdotool windowactivate --sync "$win" key Tab Return

# The About box, from the window's context menu: a close button but none to
# minimise or maximise (the Motif decorations, which every manager here
# draws by), and no maximise or resize at all.
about_of() { windows_of "$pid" | grep -vx "$win"; }
has_about() { [ -n "$(about_of)" ]; }
about_closable() { xprop -id "$(about_of)" _NET_WM_ALLOWED_ACTIONS | grep -q CLOSE; }
xdotool mousemove --window "$win" 500 20 click 3
wait_for 5 menu_open || fail "no context menu"
xdotool key Up Return  # the last entry
wait_for 5 has_about || fail "no About box"
about=$(about_of)
wait_for 5 about_closable || fail "the About box cannot be closed"
actions=$(xprop -id "$about" _NET_WM_ALLOWED_ACTIONS)
for action in MAXIMIZE_HORZ MAXIMIZE_VERT RESIZE; do
  grep -q "_NET_WM_ACTION_$action" <<<"$actions" && fail "the About box allows $action: $actions"
done
decorations=$(xprop -id "$about" _MOTIF_WM_HINTS | sed -n 's/.*= //p' | cut -d, -f3)
[ $((decorations & (32 | 64))) = 0 ] || fail "the About box has minimise or maximise buttons"
wmctrl -i -c "$about"
wait_for 5 eval '! has_about' || fail "the About box did not close"

# The close stores where the drag left the window.
dragged=$(frame_of "$win")
close_station
expect "DISP MODE" DISP1 0 "closed after the drag"
expect_place "$(cut -d' ' -f1 <<<"$dragged")" "$(cut -d' ' -f2 <<<"$dragged")" "closed after the drag"

# Return on the port list ends the station at once, without writing.
cp "$ini" "$work/before.ini"
start_station
wait_for 5 size_is_normal || fail "not at its size at start"
xdotool windowactivate --sync "$win" key Return
wait_for 10 ended "$pid" || fail "Return on the port list did not end the station"
wait "$pid" || fail "the station ended with status $? on Return"
cmp -s "$ini" "$work/before.ini" || fail "Return on the port list wrote the settings"

echo "$wm: start, maximise and restore by the manager and the title bar, three cycles," \
  "minimise, corner drag, Return in the pane and on the list, About box"
