# What the end-to-end tests share, sourced after `set -euo pipefail`: a work
# folder that goes away at the end (unless KEEP is set) with every process
# started into $pids, waiting with a deadline, and a real X server with a
# window manager.

# Skips the test (status 77) unless every tool named is installed.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

fail() { echo "FAIL: $*"; exit 1; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# $work, a fresh folder named after $1.
make_work() {
  work=$(mktemp -d "/tmp/tallyport-$1-XXXXXX")
  pids=()
  trap end_work EXIT
}
end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# Xvfb and openbox; DISPLAY names the server. It takes local clients of any
# user, for tests that run the station as an ordinary user.
start_x() {
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -ac 5>"$work/display" 2>/dev/null &
  pids+=($!)
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$work/display")
  openbox >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 wmctrl -m >/dev/null || fail "openbox did not start"
}
