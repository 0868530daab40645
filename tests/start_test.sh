#!/usr/bin/env bash
# start.sh with the real simulator and a stand-in station, in a copy of the
# scripts whose install and build steps do nothing: on a port that nothing
# maps, the simulator is linked there while the station runs and gone after;
# on a port linked to an unplugged adapter (a link that leads nowhere), the
# link is kept, the simulator refused and the station started all the same.
# With the real station (a third argument): start.sh ended by a signal ends
# the station and the simulator with it, and a second start.sh while one
# runs starts its simulator on the port of the slot its station takes.
#
# Usage: start_test.sh <source folder> <tallyport-sim> [<tallyport>]
set -euo pipefail
source=$1
sim=$(realpath "$2")
station_binary=${3:+$(realpath "$3")}
work=$(mktemp -d /tmp/tallyport-start-XXXXXX)
sessions=()
# Each start.sh runs in a session of its own: whatever is left in one is
# the script's.
session_pids() { ps -o pid= -s "$1" 2>/dev/null | tr -d ' ' || true; }
session_empty() { [ -z "$(session_pids "$1")" ]; }
wait_for() {
  local deadline=$((${EPOCHREALTIME/[^0-9]/} + $1 * 1000000))
  shift
  until "$@" 2>/dev/null; do
    [ "${EPOCHREALTIME/[^0-9]/}" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
# What a failed case left is ended before its files go.
cleanup() {
  local sid pid
  for sid in "${sessions[@]}"; do
    for pid in $(session_pids "$sid"); do kill -TERM "$pid" 2>/dev/null || true; done
    wait_for 10 session_empty "$sid" || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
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
ls "$work/config/tallyport/ports" >"$work/ports"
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
grep -q "^station --headless --slot 1 on /dev/pts/" <<<"$station" \
  || fail "without a mapping, the station did not start on the simulator: $station: $out"
[ -L "$link" ] && fail "the simulator's link outlived start.sh: $(readlink "$link")"

adapter=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5FXZ-if00-port0
mkdir -p "$(dirname "$link")"
ln -s "$adapter" "$link"
run
[ "$status" -eq 0 ] || fail "with an unplugged adapter: status $status: $out"
[ "$(readlink "$link")" = "$adapter" ] || fail "the mapping was changed: $(readlink "$link")"
[ "$station" = "station --headless --slot 1 on $adapter" ] \
  || fail "with an unplugged adapter, the station did not start on it: $station: $out"
grep -q "already mapped to $adapter" <<<"$out" && grep -q "starts without it" <<<"$out" \
  || fail "start.sh does not say why no simulator runs: $out"
echo "start.sh: the simulator on a free port, and a mapping to an unplugged adapter kept"

# The settings as the station reads them: a byte-order mark before the
# first line, blanks around names and values, and only the first section
# of a name.
rm -f "$link"
printf '\357\273\277[ com no ]\r\n\tDISP1 = 3 \r\n[COM No]\r\nDISP1=5\r\n' \
  >"$work/config/tallyport/KORVAL.ini"
run
[ "$(cat "$work/ports")" = COM3 ] \
  || fail "the simulator is not on the station's COM3: $(cat "$work/ports"): $out"
rm "$work/config/tallyport/KORVAL.ini"

[ -n "$station_binary" ] || exit 0
ln -sf "$station_binary" "$work/tree/build/app/tallyport"
rm -f "$link"
mkdir -m 0700 "$work/run"

# start.sh in a session of its own, in the background: $started is its
# process and session, its output in $work/<name>.out and .err. SIGINT
# as in a terminal's foreground: a background child would ignore it.
start_in_session() {
  env --default-signal=INT -u DISPLAY -u WAYLAND_DISPLAY -u XDG_STATE_HOME PATH="$work/bin:$PATH" HOME="$work" \
    XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
    setsid bash "$work/tree/tools/start.sh" >"$work/$1.out" 2>"$work/$1.err" </dev/null &
  started=$!
  disown "$started"  # its end by a signal is the case, not news
  sessions+=("$started")
}
says() { grep -q -- "$2" "$work/$1.err"; }
# Its station has taken `slot` on COM<slot>, the simulator's link.
up() {
  says "$1" "slot $2, COM$2 ($work/config/tallyport/ports/COM$2)" && [ -s "$work/$1.out" ]
}
ended() { ! kill -0 "$1"; }

# However start.sh is ended, nothing it started outlives it: SIGKILL runs
# no trap, and the children learn of it all the same.
for sig in TERM HUP INT KILL; do
  start_in_session "$sig"
  pid=$started
  wait_for 20 up "$sig" 1 || fail "SIG$sig: no station on the simulator: $(cat "$work/$sig.err")"
  kill -"$sig" "$pid"
  wait_for 10 ended "$pid" || fail "SIG$sig: start.sh still runs"
  wait_for 10 session_empty "$pid" \
    || fail "SIG$sig to start.sh left: $(ps -o pid=,args= -s "$pid")"
  [ -L "$link" ] && fail "SIG$sig: the simulator's link outlived start.sh"
  # Ended by a trap, start.sh ends the station before the simulator. A
  # SIGKILL runs no trap: both learn of it at once, and the station may see
  # its simulator go first and say so on its way out.
  if [ "$sig" != KILL ]; then
    says "$sig" "ポートが開けません" && fail "SIG$sig: $(cat "$work/$sig.err")"
  fi
done

# Ended while it builds, it ends the build with it: cmake --build waits
# for its make and compilers when a TERM reaches it alone, as this one does.
cat >"$work/bin/cmake" <<EOF
#!/bin/bash
[ "\$1" = --build ] || exit 0
trap : TERM
sleep 1000 &
echo \$! >"$work/compiler"
while kill -0 \$! 2>/dev/null; do wait \$!; done
EOF
for sig in TERM HUP INT; do
  rm -f "$work/compiler"
  start_in_session "build-$sig"
  pid=$started
  wait_for 20 test -s "$work/compiler" || fail "SIG$sig: the build never started"
  kill -"$sig" "$pid"
  wait_for 10 ended "$pid" || fail "SIG$sig while it builds: start.sh still runs"
  wait_for 10 session_empty "$pid" \
    || fail "SIG$sig while it builds left: $(ps -o pid=,args= -s "$pid")"
done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"

# A second start.sh while one runs: its station takes slot 2, and its
# simulator plays slot 2's port and model.
start_in_session first
first=$started
wait_for 20 up first 1 || fail "first start.sh: $(cat "$work/first.err")"
start_in_session second
second=$started
wait_for 20 up second 2 || fail "second start.sh: $(cat "$work/second.err")"
says second "this one takes slot 2, on COM2 with model 2" \
  || fail "the second start.sh does not say which slot it takes: $(cat "$work/second.err")"
says second "ポートが開けません" && fail "second start.sh: $(cat "$work/second.err")"
kill -TERM "$second" "$first"
wait_for 10 session_empty "$first" && wait_for 10 session_empty "$second" \
  || fail "the two start.sh left processes behind"
echo "start.sh: ended by any signal, it ends what it started; a second one takes slot 2"
