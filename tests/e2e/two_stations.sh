#!/usr/bin/env bash
# Two stations under a real X server and window manager, each fed by its own
# simulated instrument: records land in their files, closing through the
# window manager keeps each slot's settings, and a restart puts each window
# back where it was.
#
# Usage: two_stations.sh <tallyport> <tallyport-sim>
set -euo pipefail
station=$1
sim=$2

. "$(dirname "$0")/x_session.sh"
need_tools Xvfb openbox wmctrl xwininfo xprop
make_work e2e

station_home "$work"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tallyport"
chmod 700 "$XDG_RUNTIME_DIR"

start_x

ini=$XDG_CONFIG_HOME/tallyport/KORVAL.ini
cat >"$ini" <<'INI'
[COM No]
DISP1=1
DISP2=2
[MODEL No]
DISP1=2
DISP2=9
[DISP X]
DISP1=40
DISP2=500
[DISP Y]
DISP1=30
DISP2=300
INI

"$sim" --port 1 --model 3 --rate 20 >/dev/null &
"$sim" --port 2 --model 10 --rate 20 >/dev/null &
wait_for 5 test -L "$XDG_CONFIG_HOME/tallyport/ports/COM1" -a -L "$XDG_CONFIG_HOME/tallyport/ports/COM2" \
  || fail "simulators did not link their ports"


start_station() {
  "$station" >"$work/station-$1.log" 2>&1 &
  local pid=$!
  wait_for 15 has_window "$pid" || fail "station $1 shows no window"
  eval "pid_$1=$pid win_$1=$(window_of "$pid")"
}

start_station a
start_station b
wait_for 5 frame_is "$win_a" "40 30 635 370" || fail "station a at $(frame_of "$win_a"), not 40 30 635 370"
wait_for 5 frame_is "$win_b" "500 300 635 370" || fail "station b at $(frame_of "$win_b"), not 500 300 635 370"

# Records in their files, as each model writes them.
year=$(date +%Y)
records_a() { cat "$HOME"/Velmora/TRL-260/"$year"/COM_1/*.csv 2>/dev/null; }
# A station that starts while its instrument is in the middle of a file gets
# that file's last lines without their header, as single records: skip them.
singles_b() {
  cat "$HOME"/Velmora/VK-6840/"$year"/COM_2/*/1_*.csv 2>/dev/null |
    awk 'begun || !/^[1-5],0\.[0-9]{3},[0-9]\.[0-9]{3}\r$/ { begun = 1; print }'
}
capture_b() { cat "$HOME"/Velmora/VK-6840/"$year"/COM_2/*/2_* 2>/dev/null; }
at_least() { [ "$("$2" | wc -l)" -ge "$1" ]; }
wait_for 20 at_least 10 records_a || fail "station a filed too few records"
wait_for 20 at_least 5 singles_b || fail "station b filed too few records"
wait_for 20 at_least 5 capture_b || fail "station b captured no file"
records_a | head -n 10 | grep -avqP '^\d\d/\d\d/\d\d \d\d:\d\d;\d\d,\d+\.\d{3},0\.\d{3},OK\r$' \
  && fail "station a wrote an unexpected record: $(records_a | head -n 3)"
singles_b | head -n 5 | grep -avqP '^\d\.\d\d\r$' && fail "unexpected model-10 record"
capture_b | head -n 5 | grep -avqP '^[1-5],0\.\d{3},\d\.\d{3}\r$' && fail "unexpected capture line"

# Station b is moved by hand; both are closed through the window manager
# once the manager has settled where the move leaves it: away from where it
# was, and there twice in a row.
wmctrl -i -r "$win_b" -e 0,700,200,-1,-1
moved_b=
moved() {
  local at
  at=$(frame_of "$win_b" | cut -d' ' -f1-2)
  [ "$at" != "500 300" ] && [ "$at" = "$moved_b" ] && return 0
  moved_b=$at
  return 1
}
wait_for 5 moved || fail "station b did not move"
wmctrl -i -c "$win_a"
wmctrl -i -c "$win_b"
wait "$pid_a" || fail "station a ended with status $?"
wait "$pid_b" || fail "station b ended with status $?"

expect "COM No" DISP1 1
expect "COM No" DISP2 2
expect "MODEL No" DISP1 2
expect "MODEL No" DISP2 9
expect "DISP X" DISP1 40
expect "DISP Y" DISP1 30
expect "DISP X" DISP2 "${moved_b% *}"
expect "DISP Y" DISP2 "${moved_b#* }"
expect "DISP MODE" DISP1 0
expect "DISP MODE" DISP2 0

# Restarted, each comes back where it was left.
start_station a
start_station b
wait_for 5 frame_is "$win_a" "40 30 635 370" || fail "station a came back at $(frame_of "$win_a")"
wait_for 5 frame_is "$win_b" "$moved_b 635 370" || fail "station b came back at $(frame_of "$win_b"), not $moved_b"
wmctrl -i -c "$win_a"
wmctrl -i -c "$win_b"
wait "$pid_a" "$pid_b"
echo "two stations: records filed, settings kept, positions restored"
