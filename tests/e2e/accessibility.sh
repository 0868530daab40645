#!/usr/bin/env bash
# The station window as a screen reader finds it over AT-SPI, on a real X
# server with a real accessibility bus in a D-Bus session of its own: the
# port list, the model list and the pane, each named and described in
# Japanese, and no hidden test button.
#
# Usage: accessibility.sh <tallyport> <tallyport-sim>
# Exits 77 (skipped) when Xvfb, D-Bus or the AT-SPI Python bindings are
# missing.
set -euo pipefail
station=$1
sim=$2

. "$(dirname "$0")/x_session.sh"
need_tools Xvfb dbus-run-session
python=/usr/bin/python3
[ -x "$python" ] && "$python" -c 'import pyatspi' 2>/dev/null ||
  skip "the AT-SPI Python bindings (python3-pyatspi) are not installed"
if [ -z "${TALLYPORT_E2E_BUS:-}" ]; then
  TALLYPORT_E2E_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

make_work a11y
fail_logs=("$work/station.log")
station_home "$work"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tallyport"
chmod 700 "$XDG_RUNTIME_DIR"
start_xvfb
"$sim" --port 1 --model 1 --rate 2 >/dev/null 2>&1 &
wait_for 5 test -L "$XDG_CONFIG_HOME/tallyport/ports/COM1" || fail "the simulator did not link its port"

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$station" >"$work/station.log" 2>&1 &
pid=$!

# Prints what the station's window holds, one "role<TAB>name<TAB>description"
# a line; fails while its window is not on the bus yet.
cat >"$work/tree.py" <<'PY'
import sys, pyatspi

def station():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "tallyport" and app.childCount > 0:
            return app
    return None

app = station()
if app is None:
    sys.exit("no application named tallyport on the accessibility bus")

def walk(node, depth=0):
    if node is None or depth > 6:
        return
    print("%s\t%s\t%s" % (node.getRoleName(), node.name, node.description))
    for child in node:
        walk(child, depth + 1)

walk(app)
PY
tree() { "$python" "$work/tree.py" >"$work/tree" 2>"$work/tree.err"; }
wait_for 20 tree || fail "$(cat "$work/tree.err")"
has() { grep -qP "^$1\t$2\t.+" "$work/tree" || fail "no $1 named $2 with a description in: $(head -c 2000 "$work/tree")"; }
has "combo box" "ポート"
has "combo box" "計測器の機種"
has "text" "記録"
! grep -qP "\tButton1\t" "$work/tree" || fail "the hidden test button is exposed: $(grep Button1 "$work/tree")"

kill -TERM "$pid"
wait_for 10 ended "$pid" || fail "the station did not end on SIGTERM"
echo "AT-SPI: the port list, the model list and the pane are named and described; no hidden button"
