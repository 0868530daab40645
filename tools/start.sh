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

end_children() {
  local pid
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
# none or one outside low to high.
setting() {
  [ -f "$config/KORVAL.ini" ] || { echo "$2"; return; }
  awk -v s="[$1]" -v k="DISP$slot" -v d="$2" -v lo="$3" -v hi="$4" '
    { sub(/\r$/, "") }
    tolower($0) == tolower(s) { in_s = 1; next }
    /^\[/ { in_s = 0 }
    in_s && toupper($0) ~ "^" k " *=" { sub(/^[^=]*= */, ""); v = $0 + 0; found = 1; exit }
    END { print ((found && v >= lo && v <= hi) ? v : d) }' "$config/KORVAL.ini"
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
