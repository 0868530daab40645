#!/bin/bash
# The demos of the README and of the manual page, run as they are written
# (the blocks marked as demos, taken from the documents themselves) by a
# user who has records of their own: each demo must file its records in a
# home of its own, leave the user's home exactly as it was (so that
# `tallyport verify` of it still passes), and stop everything it started
# once Ctrl-C ends it.
#
# usage: demos_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$(cd "$2" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d)
group=
cleanup() {
    # The demo's process group is ours: whatever it left running goes.
    [ -n "$group" ] && kill -TERM -- "-$group" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# Polls for a condition, up to 60 s (a loaded machine is slow to start
# windows), never as a fixed wait.
wait_for() {
    local deadline=$((SECONDS + 60))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# The user: a home with data of their own, a runtime folder, their own
# settings folder named as a desktop may name it.
user=$tmp/user
mkdir -p "$user" "$tmp/run" "$tmp/tmp" "$tmp/project"
chmod 700 "$tmp/run"
ln -s "$build" "$tmp/project/build"
export HOME=$user XDG_CONFIG_HOME=$user/.config XDG_RUNTIME_DIR=$tmp/run TMPDIR=$tmp/tmp
export QT_QPA_PLATFORM=offscreen
unset XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY

lines_in() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

make_own_records() {
    "$build/tools/tallyport-sim" --port 1 --model 1 --count 3 --rate 20 >"$tmp/own-sim.out" 2>&1 &
    local sim=$!
    "$build/app/tallyport" --headless --slot 1 >"$tmp/own.out" 2>"$tmp/own.err" &
    local station=$!
    wait_for lines_in "$tmp/own.out" 3 || fail "the user's own station filed nothing: $(cat "$tmp/own.err")"
    kill -TERM "$station"
    wait "$station"
    wait "$sim"
}

snapshot() {
    (cd "$user" && find . -printf '%p %y %s %l\n' | LC_ALL=C sort &&
        find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

own_data_verifies() {
    local out
    out=$("$build/app/tallyport" verify 2>&1) || fail "the user's own data after $1: $out"
    case $out in
    *": intact"*) ;;
    *) fail "the user's own data after $1: $out" ;;
    esac
}

# The blocks below a demo marker: the README's fenced ones, the manual's
# .nf ones with the troff escapes they need read back as the shell's text.
readme_demos() {
    awk -v dir="$tmp/blocks" '
        /^<!-- demo -->$/ { armed = 1; next }
        armed && /^```/ { armed = 0; inside = 1; n++; file = sprintf("%s/readme-%d.sh", dir, n); next }
        inside && /^```/ { inside = 0; close(file); next }
        inside { print > file }
    ' "$src/README.md"
}

manual_demos() {
    awk -v dir="$tmp/blocks" '
        /^\.\\" demo$/ { armed = 1; next }
        armed && /^\.nf$/ { armed = 0; inside = 1; n++; file = sprintf("%s/man-%d.sh", dir, n); next }
        inside && /^\.fi$/ { inside = 0; close(file); next }
        inside { gsub(/\\-/, "-"); gsub(/\\e/, "\\"); print > file }
    ' "$src/docs/man/tallyport.1.in"
}

# A port's records: a file below any model folder of the demo's data root.
filed_on_port() {
    local f
    for f in "$tmp"/tmp/*/Velmora/*/*/"COM_$1"/*; do
        [[ $f == */Velmora/journal/* ]] && continue
        [ -s "$f" ] && return 0
        [ -d "$f" ] && [ -n "$(find "$f" -type f -size +0)" ] && return 0
    done
    return 1
}

every_port_filed() {
    local p
    for p in $ports; do filed_on_port "$p" || return 1; done
}

filed_or_touched() { every_port_filed || [ "$(snapshot)" != "$before" ]; }

group_ended() { ! kill -0 -- "-$group" 2>/dev/null; }

run_demo() {
    local block=$1 name
    name=$(basename "$block" .sh)
    rm -rf "$tmp"/tmp/*
    # The ports its simulators play: named, or counted by a loop.
    ports=$(grep -o -- '--port [0-9]*' "$block" | awk '{print $2}')
    grep -q -- '--port \$n' "$block" && ports+=" $(sed -n 's/^for n in \([0-9 ]*\);.*sim.*/\1/p' "$block")"
    [ -n "${ports// /}" ] || fail "$name runs no simulator"
    # The manual's commands are the installed ones; the README's name the
    # build tree, which stands where the README has it.
    local path=$PATH
    [[ $name == man-* ]] && path=$build/app:$build/tools:$PATH
    # A session of its own: the demo is what a terminal's Ctrl-C reaches.
    (cd "$tmp/project" && PATH=$path exec setsid bash -c "$(cat "$block")") </dev/null \
        >"$tmp/$name.out" 2>&1 &
    group=$!
    wait_for filed_or_touched || fail "$name filed nothing on ports $ports: $(cat "$tmp/$name.out")"
    [ "$(snapshot)" = "$before" ] || fail "$name filed into the user's home: $(diff <(echo "$before") <(snapshot))"
    kill -INT -- "-$group"
    wait_for group_ended || fail "$name left processes running after Ctrl-C: $(ps -o pid,args -g "$group")"
    group=
    if grep -q 'tallyport verify' "$block"; then
        grep -q ': intact' "$tmp/$name.out" || fail "$name's own verify: $(cat "$tmp/$name.out")"
    fi
    local home
    for home in "$tmp"/tmp/*/; do
        [ -d "$home/Velmora" ] || fail "$name made no data root of its own in $home"
        HOME=$home XDG_CONFIG_HOME= "$build/app/tallyport" verify "$home/Velmora" >"$tmp/$name.verify" 2>&1 ||
            fail "$name's own records: $(cat "$tmp/$name.verify")"
    done
    [ "$(snapshot)" = "$before" ] || fail "$name changed the user's home: $(diff <(echo "$before") <(snapshot))"
    own_data_verifies "$name"
    echo "ok: $name"
}

make_own_records
own_data_verifies "the user's own station"
before=$(snapshot)

mkdir -p "$tmp/blocks"
readme_demos
manual_demos
count=0
for block in "$tmp"/blocks/*.sh; do
    [ -f "$block" ] || continue
    run_demo "$block"
    count=$((count + 1))
done
[ -f "$tmp/blocks/readme-1.sh" ] || fail "no demo found in README.md"
[ -f "$tmp/blocks/man-1.sh" ] || fail "no demo found in the manual page"
echo "all $count demos kept to their own homes"
