#!/usr/bin/env bash
# How a station ends and how its port lives, under a real X server and
# window manager, run as an ordinary user (root runs the stations as tpuser,
# else nobody):
# - a close signal while a box is open (the start-up port box, the port box
#   after a list change, the About box, a file-error box, the tenth copy's
#   box) dismisses the box, makes the close command's writes (none for the
#   tenth copy) and ends the program;
# - every end (the close box, Esc, a signal) gives the port back: a restart
#   on a port the simulator still holds opens it, and the tty has its line
#   settings back;
# - an instrument that goes away and comes back shows in the title only;
# - an adapter plugged in while the start-up port box is up is opened and
#   logs without a click, and the box goes.
#
# Usage: lifecycle.sh <tallyport> <tallyport-sim>
set -euo pipefail
station=$1
sim=$2

. "$(dirname "$0")/x_session.sh"
need_tools Xvfb openbox wmctrl xdotool xprop xwininfo setpriv stty flock
make_work lifecycle
chmod 755 "$work"

# The ordinary user the stations run as.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  user=tpuser
  id "$user" >/dev/null 2>&1 || user=nobody
  run_as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups)
else
  user=$(id -un)
fi
as_user() { "${run_as[@]}" "$@"; }
# A build the user cannot reach (a checkout in root's home) is run from
# copies in the work folder, the window program beside the station, where
# the station looks for it first.
if ! as_user test -x "$station" || ! as_user test -x "$sim"; then
  install -d -m 755 "$work/bin"
  cp "$station" "$(dirname "$station")/tallyport-window" "$sim" "$work/bin/"
  station=$work/bin/$(basename "$station")
  sim=$work/bin/$(basename "$sim")
fi

start_x

# A fresh home for the user; $home, $ini and the environment follow it.
new_home() {
  home=$work/$1
  install -d -m 700 -o "$user" "$home" "$home/run"
  as_user mkdir -p "$home/config/tallyport/ports"
  ini=$home/config/tallyport/KORVAL.ini
  station_home "$home"
}
as_user_write() { as_user tee "$1" >/dev/null; }

# Starts a program as the user in the background; its pid in $last.
spawn() {
  local log=$1; shift
  "${run_as[@]}" "$@" >"$log" 2>&1 &
  last=$!
}
start_sim() { spawn "$home/sim.log" "$sim" --port 1 --model 3 --rate 20; sim_pid=$last; \
  wait_for 5 test -L "$XDG_CONFIG_HOME/tallyport/ports/COM1" || fail "the simulator did not link COM1"; }
# A failure shows the station's log and the simulator's.
start_station() { spawn "$home/station-$1.log" "$station"; pid=$last; \
  fail_logs=("$home/station-$1.log" "$home/sim.log"); }

title_of() { xprop -id "$1" _NET_WM_NAME | sed 's/^[^"]*"//; s/"$//'; }
# True when process $1 shows a window titled $2.
shows() {
  local w
  for w in $(windows_of "$1"); do [ "$(title_of "$w")" = "$2" ] && return 0; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# Sends signal $2 to $1 and waits for its end; fails unless it ends with 0.
end_by_signal() {
  local t0=$SECONDS
  kill "-$2" "$1"
  wait_for 5 gone "$1" || fail "$3: still running 5 s after SIG$2"
  local rc=0
  wait "$1" || rc=$?
  [ "$rc" -eq 0 ] || fail "$3: ended with status $rc"
  echo "  $3: ended $((SECONDS - t0)) s after SIG$2"
}

expect_close_writes() {  # port, model, case
  [ -f "$ini" ] || fail "$3: no settings written"
  expect "COM No" DISP1 "$1" "$3"
  expect "MODEL No" DISP1 "$2" "$3"
  expect "DISP MODE" DISP1 0 "$3"
  [ -n "$(ini_value "DISP X" DISP1)" ] || fail "$3: no position written"
}

app=$(basename "$station")
year=$(date +%Y)
records() { cat "$HOME"/Velmora/TRL-260/"$year"/COM_1/*.csv 2>/dev/null | wc -l; }
more_records_than() { [ "$(records)" -gt "$1" ]; }

echo "A close signal while a box is open"

new_home startup-box
as_user ln -s /dev/no-such-adapter "$XDG_CONFIG_HOME/tallyport/ports/COM1"
start_station a
wait_for 15 shows "$pid" "$app" || fail "start-up: no port box"
end_by_signal "$pid" TERM "start-up port box"
expect_close_writes 1 0 "start-up port box"
grep -q "ポートが開けません: /dev/no-such-adapter: No such file or directory" "$home/station-a.log" \
  || fail "start-up: the reason is not on stderr"

new_home choice-box
start_sim
as_user ln -s /dev/no-such-adapter "$XDG_CONFIG_HOME/tallyport/ports/COM2"
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
start_station a
wait_for 15 shows "$pid" Tallyport || fail "list change: no window"
win=$(window_of "$pid")
xdotool windowactivate --sync "$win" key Down  # the port list has the focus: COM02
wait_for 10 shows "$pid" "$app" || fail "list change: no port box"
end_by_signal "$pid" INT "port box after a list change"
expect_close_writes 2 2 "port box after a list change"

new_home about-box
start_sim
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
start_station a
wait_for 15 shows "$pid" Tallyport || fail "about: no window"
win=$(window_of "$pid")
xdotool windowactivate --sync "$win" mousemove --window "$win" 500 20 click 3
wait_for 5 menu_open || fail "about: no context menu"
xdotool key Up Return  # its last entry: About
wait_for 10 shows "$pid" "Tallyport のﾊﾞｰｼﾞｮﾝ情報" || fail "about: no About box"
end_by_signal "$pid" HUP "About box"
expect_close_writes 1 2 "About box"

new_home file-box
start_sim
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
as_user touch "$HOME/Velmora"  # a file where the data folder belongs
start_station a
wait_for 15 shows "$pid" "$app" || fail "file error: no box"
end_by_signal "$pid" TERM "file-error box"
expect_close_writes 1 2 "file-error box"

new_home tenth-box
as_user mkdir -m 700 "$XDG_RUNTIME_DIR/tallyport"
# Each slot is held by one process, so that ending it frees the slot.
slot=$XDG_RUNTIME_DIR/tallyport/korvalmx
# This script holds the nine slots itself, on the user's own marker files:
# a lock is the open file's, whoever opened it.
held=()
for i in 0 1 2 3 4 5 6 7 8; do
  as_user touch "$slot$i"
  exec {fd}<"$slot$i"
  flock -n "$fd" || fail "tenth: slot $i not held"
  held+=("$fd")
done
start_station a
wait_for 15 shows "$pid" "$app" || fail "tenth: no box"
end_by_signal "$pid" TERM "tenth copy's box"
[ ! -e "$ini" ] || fail "tenth copy's box: settings written"
for fd in "${held[@]}"; do exec {fd}<&-; done

echo "Every end gives the port back, as $user"

new_home restart
start_sim
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
slave=$(readlink "$XDG_CONFIG_HOME/tallyport/ports/COM1")
before=$(as_user stty -F "$slave" -g)
# Exclusive, the tty would refuse this open of an ordinary user's.
not_exclusive() { as_user timeout 5 bash -c 'exec 3<>"$1"' _ "$slave"; }
port_given_back() {
  not_exclusive || fail "$1: the tty is still exclusive"
  [ "$(as_user stty -F "$slave" -g)" = "$before" ] || fail "$1: the tty's settings were not restored"
}
for end in close-box escape signal; do
  start_station "$end"
  wait_for 15 shows "$pid" Tallyport || fail "$end: no window"
  win=$(window_of "$pid")
  n=$(records)
  wait_for 10 more_records_than "$n" || fail "$end: no records; $(cat "$home/station-$end.log")"
  ! grep -q "ポートが開けません" "$home/station-$end.log" || fail "$end: $(cat "$home/station-$end.log")"
  case $end in
    close-box) wmctrl -i -c "$win" ;;
    escape) xdotool windowactivate --sync "$win" key Escape ;;
    signal) kill -TERM "$pid" ;;
  esac
  wait_for 5 gone "$pid" || fail "$end: the station did not end"
  port_given_back "$end"
done

echo "An instrument that goes away and comes back"

new_home unplug
start_sim
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
start_station a
wait_for 15 shows "$pid" Tallyport || fail "unplug: no window"
kill -TERM "$sim_pid"  # the simulator ends: its pty hangs up and its link goes
wait_for 10 shows "$pid" "Tallyport - COM01 切断" || fail "unplug: the title does not say so"
[ "$(windows_of "$pid" | wc -l)" -eq 1 ] || fail "unplug: a box appeared"
start_sim
wait_for 10 shows "$pid" Tallyport || fail "replug: the title still says lost"
n=$(records)
wait_for 10 more_records_than "$n" || fail "replug: no records after the return"
[ "$(windows_of "$pid" | wc -l)" -eq 1 ] || fail "replug: a box appeared"
end_by_signal "$pid" TERM "after the return"

echo "An adapter plugged in while the start-up box is up"

new_home plug-in
printf '[MODEL No]\nDISP1=2\n' | as_user_write "$ini"
as_user ln -s /dev/no-such-adapter "$XDG_CONFIG_HOME/tallyport/ports/COM1"
start_station a
wait_for 15 shows "$pid" "$app" || fail "plug-in: no start-up port box"
as_user rm "$XDG_CONFIG_HOME/tallyport/ports/COM1"
start_sim  # the adapter, linked as COM1
box_gone() { ! shows "$pid" "$app"; }
wait_for 10 box_gone || fail "plug-in: the box is still up; $(cat "$home/station-a.log")"
wait_for 10 more_records_than 0 || fail "plug-in: no records; $(cat "$home/station-a.log")"
wait_for 15 shows "$pid" Tallyport || fail "plug-in: no window"
end_by_signal "$pid" TERM "after the plug-in"

echo "lifecycle: every box ends on a signal, every end gives the port back, a lost port returns"
