# What the end-to-end tests share, sourced after `set -euo pipefail`: a work
# folder that goes away at the end (unless KEEP is set) with every process
# started in the background, waiting with a deadline, a real X server with a
# window manager, and reading the station's windows and settings.

# The tools' output is read as UTF-8 (the windows' Japanese titles, as
# xprop prints them), whatever locale the caller has or lacks.
export LC_ALL=C.UTF-8

skip() {
  echo "SKIP: $*"
  exit 77
}

# Skips the test unless every tool named is installed.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}

# A failure names $fail_tag when set and shows the end of the logs in
# $fail_logs.
fail_tag=
fail_logs=()
fail() {
  echo "FAIL${fail_tag:+ ($fail_tag)}: $*"
  [ "${#fail_logs[@]}" -eq 0 ] || tail -n 20 "${fail_logs[@]}" 2>/dev/null || true
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$((${EPOCHREALTIME/[^0-9]/} + $1 * 1000000))
  shift
  until "$@" 2>/dev/null; do
    [ "${EPOCHREALTIME/[^0-9]/}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# $work, a fresh folder named after $1.
make_work() {
  work=$(mktemp -d "/tmp/tallyport-$1-XXXXXX")
  trap end_work EXIT
}
# Ends what the test started and is still running, the last started first:
# stations and simulators, then the manager while its X server is still up,
# then the server. A manager whose TERM lands while it waits on a server
# that is going away can hang in its signal handler for good (fluxbox
# does), and some take their time over a TERM: each gets 3 s, then KILL.
end_work() {
  local live i
  mapfile -t live < <(jobs -p)
  for ((i = ${#live[@]} - 1; i >= 0; i--)); do
    kill "${live[i]}" 2>/dev/null || true
    wait_for 3 ended "${live[i]}" || kill -KILL "${live[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# Points the station's home, settings and runtime folders into $1 and has
# it use the X server. Its lock files go to a folder of the home's, the
# home's owner's, which goes with the work folder: a station the test kills
# leaves its lock there, not in the machine's lock folder.
station_home() {
  export HOME=$1 XDG_CONFIG_HOME=$1/config XDG_RUNTIME_DIR=$1/run QT_QPA_PLATFORM=xcb
  export TALLYPORT_LOCK_FOLDER=$1/locks
  unset WAYLAND_DISPLAY XDG_STATE_HOME
  mkdir -p "$1/locks"
  chmod 700 "$1/locks"
  [ "$(id -u)" -ne 0 ] || chown --reference="$1" "$1/locks"
}

# An X server; DISPLAY names it. It takes local clients of any user, for
# tests that run the station as an ordinary user.
start_xvfb() {
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -ac 5>"$work/display" 2>"$work/xvfb.log" &
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$work/display")
}
# Starts the window manager that the arguments after $1 run, logging to
# $work/wm.log; false unless it is up within $1 seconds. A manager that
# ends before it has taken the display is started once more (its first log
# is kept beside); one that is merely slow is waited for.
start_wm() {
  local limit=$1 try wm
  shift
  for try in 1 2; do
    "$@" >"$work/wm.log" 2>&1 &
    wm=$!
    wait_for "$limit" up_or_ended "$wm" || return 1
    wait_for 2 wmctrl -m >/dev/null && return 0
    echo "note: $1 ended at start: $(tail -n 1 "$work/wm.log")"
    mv "$work/wm.log" "$work/wm-$try.log"
  done
  return 1
}
# Process $1 has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }
# The manager has taken the display, or its process $1 has ended.
up_or_ended() { wmctrl -m >/dev/null || ended "$1"; }
# Xvfb and openbox.
start_x() {
  start_xvfb
  start_wm 10 openbox || fail "openbox did not start"
}

# The top-level windows of process $1, and the first of them.
windows_of() { wmctrl -lp | awk -v pid="$1" '$3 == pid { print $1 }'; }
window_of() { windows_of "$1" | head -n 1; }
has_window() { [ -n "$(window_of "$1")" ]; }
# The window's frame as "x y width height", from the client and its extents.
frame_of() {
  local ext
  ext=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ,)
  xwininfo -id "$1" | awk -v ext="${ext:-0 0 0 0}" 'BEGIN { split(ext, e, " ") }
    /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /Width:/ { w = $NF } /Height:/ { h = $NF }
    END { print x - e[1], y - e[3], w + e[1] + e[2], h + e[3] + e[4] }'
}
frame_is() { [ "$(frame_of "$1")" = "$2" ]; }
# True while a menu of the station's is open: a top-level window of its that
# the manager does not frame.
menu_open() {
  local w info
  for w in $(xwininfo -root -children | awk '/"tallyport": \("tallyport"/ { print $1 }'); do
    info=$(xwininfo -id "$w")
    grep -q "Override Redirect State: yes" <<<"$info" && grep -q IsViewable <<<"$info" && return 0
  done
  return 1
}

# The value of key $2 in section [$1] of the settings file $ini.
ini_value() {
  awk -v s="[$1]" -v k="$2" '$0 == s { in_s = 1; next } /^\[/ { in_s = 0 }
    in_s && index($0, k "=") == 1 { sub(/^[^=]*=/, ""); print; exit }' "$ini"
}
# Fails unless key $2 in section [$1] is $3; $4, when given, names the case.
expect() {
  [ "$(ini_value "$1" "$2")" = "$3" ] ||
    fail "${4:+$4: }[$1] $2 is '$(ini_value "$1" "$2")', not '$3'"
}
