#!/usr/bin/env bash
# Installs what is needed, builds, and starts a station. Where no instrument
# is mapped to the station's port, a simulated one is started on it, so
# records arrive in the window and under ~/Velmora at once. Without a display
# the station runs without its window and its records scroll by in the
# terminal; Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

station=(build/app/tallyport)
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "start.sh: no display; the station runs without its window (Ctrl-C ends it)." >&2
  station+=(--headless)
fi
# Only what building and running need: the tests bring their own tools.
tools/install-deps.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYPORT_BUILD_TESTS=OFF -DTALLYPORT_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)"

config=${XDG_CONFIG_HOME:-$HOME/.config}/tallyport
# A value of the first slot from the settings file, or a default.
setting() {
  [ -f "$config/KORVAL.ini" ] || { echo "$2"; return; }
  awk -v s="[$1]" -v d="$2" '
    tolower($0) == tolower(s) { in_s = 1; next }
    /^\[/ { in_s = 0 }
    in_s && toupper($0) ~ /^DISP1 *=/ { sub(/^[^=]*= */, ""); v = $0 + 0; found = 1; exit }
    END { print found ? v : d }' "$config/KORVAL.ini"
}
port=$(setting "COM No" 1)
model=$(setting "MODEL No" 0)

sim_pid=
link=$config/ports/COM$port
# A link that leads to a device is a mapped instrument. One that leads
# nowhere (an adapter unplugged) is still the user's mapping: the simulator
# refuses it, and the station starts without it and waits for the adapter.
if [ ! -e "$link" ] && [ "$model" -ge 0 ] && [ "$model" -le 9 ]; then
  # The simulator sends from the moment the station has opened the port.
  build/tools/tallyport-sim --port "$port" --model $((model + 1)) &
  sim_pid=$!
  trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; wait' EXIT
  for _ in $(seq 50); do
    [ -e "$link" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "start.sh: no simulator on COM$port; the station starts without it." >&2
      sim_pid=
      break
    fi
    sleep 0.1
  done
fi
"${station[@]}"
