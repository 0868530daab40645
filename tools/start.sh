#!/usr/bin/env bash
# Installs what is needed, builds, and starts a station. Where no instrument
# is mapped to the station's port, a simulated one is started on it, so
# records arrive in the window and under ~/Velmora at once. Without a display
# the station runs without its window and its records scroll by in the
# terminal; Ctrl-C ends it.
#
# However the script ends (the station closing, Ctrl-C, SIGTERM from a
# supervisor or kill, SIGHUP, su ending its session), what it started ends
# with it: the station first, closing as its close box does, then the
# simulator. Even SIGKILL ends them, through the parent-death signal.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the script started and still waits for; ended in this order.
step_pid='' station_pid='' sim_pid=''

# A process and every process below it, by their numbers.
tree_of() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree_of "$child"; done
  echo "$1"
}
end_children() {
  local pid tree
  # A step's own children too: cmake --build told alone waits for its
  # compilers to finish the build.
  if [ -n "$step_pid" ]; then
    mapfile -t tree < <(tree_of "$step_pid")
    kill -TERM "${tree[@]}" 2>/dev/null || true
  fi
  for pid in $step_pid $station_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  step_pid='' station_pid='' sim_pid=''
}
# Ends the children, then the script by the same signal, so whoever sent
# it sees it in the exit status.
on_signal() {
  trap '' TERM INT HUP QUIT
  end_children
  trap - EXIT "$1"
  kill -"$1" $$
}
for sig in TERM INT HUP QUIT; do trap "on_signal $sig" "$sig"; done
trap end_children EXIT

# A child that ends when the script does, however the script ends: a
# SIGKILL runs no trap, so the child is told by the parent-death signal.
guard=()
if command -v setpriv >/dev/null; then guard=(setpriv --pdeathsig TERM --); fi
# A step the script waits for, in the background so that a signal is acted
# on at once and not when the step is done. Its input stays the script's
# (a prompt may need it): a background child would get /dev/null.
step() {
  "${guard[@]}" "$@" <&0 &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=''
  return "$status"
}

station=(build/app/tallyport)
headless=
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "start.sh: no display; the station runs without its window (Ctrl-C ends it)." >&2
  headless=1
fi
# Only what building and running need: the tests bring their own tools.
step tools/install-deps.sh --run
step cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYPORT_BUILD_TESTS=OFF \
  -DTALLYPORT_BUILD_BENCH=OFF
step cmake --build build -j"$(nproc)"

config=${XDG_CONFIG_HOME:-$HOME/.config}/tallyport

# The stations' slot markers, where the station keeps them.
slot_folder() {
  local runtime=${XDG_RUNTIME_DIR:-} state=${XDG_STATE_HOME:-}
  [[ $state == /* ]] || state=$HOME/.local/state
  if [[ $runtime == /* ]] && { [ ! -e "$runtime" ] || { [ -d "$runtime" ] && [ -O "$runtime" ]; }; }; then
    echo "$runtime/tallyport"
  else
    echo "$state/tallyport"
  fi
}
# The slot (1 to 9) a station started now takes: the lowest that no running
# station has noted in its marker; 0 when all are.
free_slot() {
  local folder n pid
  folder=$(slot_folder)
  for n in 1 2 3 4 5 6 7 8 9; do
    pid=$(sed -n 's/^pid=\([0-9]*\) .*/\1/p' "$folder/korvalmx$((n - 1))" 2>/dev/null || true)
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tallyport ] && continue
    echo "$n"
    return
  done
  echo 0
}
slot=$(free_slot)
if [ "$slot" -eq 0 ]; then
  echo "start.sh: nine stations run already; close one to start another." >&2
  exit 1
fi

# A value of the slot from the settings file, or the default when it has
# none or one outside low to high. Read as the station reads it: a
# byte-order mark before the first line, blanks around names and values,
# the first section of a name only, and the value's leading digits.
setting() {
  [ -f "$config/KORVAL.ini" ] || { echo "$2"; return; }
  LC_ALL=C awk -v s="$1" -v k="DISP$slot" -v d="$2" -v lo="$3" -v hi="$4" \
    -v bom="$(printf '\357\273\277')" '
    function trim(t) { sub(/^[ \t]+/, "", t); sub(/[ \t\r]+$/, "", t); return t }
    NR == 1 && index($0, bom) == 1 { $0 = substr($0, length(bom) + 1) }
    { line = trim($0) }
    line ~ /^\[/ && index(line, "]") {
      if (seen) exit
      in_s = tolower(trim(substr(line, 2, index(line, "]") - 2))) == tolower(s)
      seen = in_s
      next
    }
    in_s && index(line, "=") && tolower(trim(substr(line, 1, index(line, "=") - 1))) == tolower(k) {
      v = trim(substr(line, index(line, "=") + 1))
      found = v != ""
      exit
    }
    END {
      if (found) { match(v, /^[+-]?[0-9]*/); n = substr(v, 1, RLENGTH) + 0 }
      print ((found && n >= lo && n <= hi) ? n : d)
    }' "$config/KORVAL.ini"
}
port=$(setting "COM No" "$slot" 1 99)
model=$(setting "MODEL No" $((slot - 1)) 0 9)
if [ "$slot" -gt 1 ]; then
  echo "start.sh: a station runs already; this one takes slot $slot, on COM$port with" \
    "model $((model + 1)) (its keys DISP$slot in $config/KORVAL.ini)." >&2
fi
if [ -n "$headless" ]; then station+=(--headless --slot "$slot"); fi

link=$config/ports/COM$port
# A link that leads to a device is a mapped instrument. One that leads
# nowhere (an adapter unplugged) is still the user's mapping: the simulator
# refuses it, and the station starts without it and waits for the adapter.
if [ ! -e "$link" ]; then
  # The simulator sends from the moment the station has opened the port.
  "${guard[@]}" build/tools/tallyport-sim --port "$port" --model $((model + 1)) &
  sim_pid=$!
  for _ in $(seq 50); do
    [ -e "$link" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "start.sh: no simulator on COM$port; the station starts without it." >&2
      wait "$sim_pid" || true
      sim_pid=''
      break
    fi
    sleep 0.1
  done
fi
"${guard[@]}" "${station[@]}" <&0 &
station_pid=$!
status=0
wait "$station_pid" || status=$?
station_pid=''
exit "$status"
