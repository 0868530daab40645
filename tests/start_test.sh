#!/usr/bin/env bash
# start.sh with the real simulator and a stand-in station, in a copy of the
# scripts whose install and build steps do nothing: on a port that nothing
# maps, the simulator is linked there while the station runs and gone after;
# on a port linked to an unplugged adapter (a link that leads nowhere), the
# link is kept, the simulator refused and the station started all the same.
#
# Usage: start_test.sh <source folder> <tallyport-sim>
set -euo pipefail
source=$1
sim=$(realpath "$2")
work=$(mktemp -d /tmp/tallyport-start-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/tree/tools" "$work/tree/build/tools" "$work/tree/build/app" "$work/bin"
cp "$source/tools/start.sh" "$work/tree/tools/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/tools/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
ln -s "$sim" "$work/tree/build/tools/tallyport-sim"
# The station notes what its port's link names when it starts.
link=$work/config/tallyport/ports/COM1
cat >"$work/tree/build/app/tallyport" <<EOF
#!/bin/sh
echo "station \$* on \$(readlink "$link")" >"$work/station"
EOF
chmod +x "$work/tree/tools/install-deps.sh" "$work/bin/cmake" "$work/tree/build/app/tallyport"

run() {
  rm -f "$work/station"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" HOME="$work" \
    XDG_CONFIG_HOME="$work/config" bash "$work/tree/tools/start.sh" >"$work/out" 2>&1 \
    </dev/null || status=$?
  out=$(cat "$work/out")
  station=$(cat "$work/station" 2>/dev/null || true)
}

run
[ "$status" -eq 0 ] || fail "without a mapping: status $status: $out"
grep -q "^station --headless on /dev/pts/" <<<"$station" \
  || fail "without a mapping, the station did not start on the simulator: $station: $out"
[ -L "$link" ] && fail "the simulator's link outlived start.sh: $(readlink "$link")"

adapter=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5FXZ-if00-port0
mkdir -p "$(dirname "$link")"
ln -s "$adapter" "$link"
run
[ "$status" -eq 0 ] || fail "with an unplugged adapter: status $status: $out"
[ "$(readlink "$link")" = "$adapter" ] || fail "the mapping was changed: $(readlink "$link")"
[ "$station" = "station --headless on $adapter" ] \
  || fail "with an unplugged adapter, the station did not start on it: $station: $out"
grep -q "already mapped to $adapter" <<<"$out" && grep -q "starts without it" <<<"$out" \
  || fail "start.sh does not say why no simulator runs: $out"
echo "start.sh: the simulator on a free port, and a mapping to an unplugged adapter kept"
