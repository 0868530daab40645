#!/bin/bash
# The README's "A site in one place", followed as written on one machine:
# its openssl commands make the certificates, its broker settings and
# logins run a real mosquitto, its station and collector settings connect
# a station and the collector over TLS, and its check passes.
#
# What a test cannot do as written is done the nearest way, and only that
# is changed in the README's commands: the broker's name and port become
# 127.0.0.1 and a free port (and it listens on 127.0.0.1 alone), its
# folders /etc/mosquitto stand in a temporary folder, sudo and the package's
# installation are left out, the key's group is the tester's own (no
# mosquitto user to read it), and mosquitto is started by the test instead
# of by systemctl. The passwords are typed on standard input, one file for
# each prompt.
#
# usage: site_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$(cd "$2" && pwd)
for tool in mosquitto openssl mosquitto_passwd; do
    command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || {
        echo "SKIP: no $tool"
        exit 77
    }
done
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

tmp=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

wait_for() {
    local deadline=$((SECONDS + 60))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# A port nobody listens on; mosquitto's start tells if it was taken since.
port=
for try in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Htln "sport = :$p")" ] && port=$p && break
done
[ -n "$port" ] || fail "no free port"

etc=$tmp/etc/mosquitto
mkdir -p "$etc/conf.d" "$tmp/work" "$tmp/station" "$tmp/collector"
chmod 700 "$tmp/station" "$tmp/collector"
export PATH=$build/app:$build/tools:$PATH
unset XDG_CONFIG_HOME XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY

# The README's block for one step, with only the machine's differences
# put in.
step() {
    awk -v name="$1" '
        $0 == "<!-- site: " name " -->" { armed = 1; next }
        armed && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }
    ' "$src/README.md" | sed \
        -e 's/DNS:broker\.example/IP:127.0.0.1/g' \
        -e 's/broker\.example/127.0.0.1/g' \
        -e "s/8883/$port/g" \
        -e "s/^listener $port\$/listener $port 127.0.0.1/" \
        -e "s#/etc/mosquitto#$etc#g" \
        -e '/^sudo apt install /d' \
        -e '/^sudo systemctl restart mosquitto$/d' \
        -e 's/^sudo //' \
        -e "s/-g mosquitto /-g $(id -gn) /" \
        -e "s#^\(mosquitto_passwd .* \)\([a-z0-9]*\)\$#\1\2 <$tmp/\2.typed#"
}

# What is typed at each password prompt: each login's password, twice for
# mosquitto_passwd, which takes all its input at once.
for login in line1 collector; do printf '%s-secret\n%s-secret\n' $login $login >"$tmp/$login.typed"; done

run_step() {
    local name=$1 input=$2
    local text
    text=$(step "$name")
    [ -n "$text" ] || fail "no step \"$name\" in README.md"
    (cd "$tmp/work" && printf '%s' "$input" | bash -e -c "$text") >"$tmp/$name.log" 2>&1 ||
        fail "step $name: $(cat "$tmp/$name.log")"
}

run_step certificates ""
run_step broker ""

# The package's main settings file includes conf.d; as root mosquitto
# would become its own user, who may not enter the test's folder.
{
    echo "persistence_location $tmp/"
    [ "$(id -u)" = 0 ] && echo "user root"
    echo "include_dir $etc/conf.d"
} >"$etc/mosquitto.conf"
setsid "$mosquitto" -c "$etc/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)
listening() { [ -n "$(ss -Htln "sport = :$port")" ]; }
wait_for listening || fail "mosquitto: $(cat "$tmp/mosquitto.log")"

# The station: its settings from the README, then an instrument and the
# station without a window.
export HOME=$tmp/station XDG_RUNTIME_DIR=$tmp/station
run_step station "$(cat "$tmp/line1.typed")"
setsid tallyport-sim --port 1 --model 1 --count 5 --rate 20 >"$tmp/sim.log" 2>&1 &
pids+=($!)
setsid tallyport --headless --slot 1 >"$tmp/station.out" 2>"$tmp/station.err" &
station=$!
pids+=($station)
five() { [ -f "$tmp/station.out" ] && [ "$(wc -l <"$tmp/station.out")" -ge 5 ]; }
wait_for five || fail "the station filed nothing: $(cat "$tmp/station.err")"
(cd "$tmp/work" && cp ~/.config/tallyport/journal.pub line1.pub) || fail "no journal.pub"

# The collector, as the README starts it, until it is ended.
export HOME=$tmp/collector XDG_RUNTIME_DIR=$tmp/collector
text=$(step collector)
[ -n "$text" ] || fail "no step \"collector\" in README.md"
(cd "$tmp/work" && exec setsid bash -c "$text") <"$tmp/collector.typed" >"$tmp/collector.log" 2>&1 &
pids+=($!)

# The station ends and seals; the collector's copy gets it all.
tree=$tmp/collector/site/line1
records_arrived() { [ "$(cat "$tree"/TRV-410/*/COM_1/*.csv 2>/dev/null | wc -l)" -ge 5 ]; }
wait_for records_arrived || fail "no records in $tree: $(cat "$tmp/collector.log" "$tmp/station.err")"
kill -TERM "$station"
wait "$station"
sealed() { grep -qs '"event":"seal"' "$tree"/journal/*/COM_1/*.jsonl; }
wait_for sealed || fail "the seal did not reach $tree: $(cat "$tmp/collector.log")"

text=$(step check)
[ -n "$text" ] || fail "no step \"check\" in README.md"
out=$(cd "$tmp/work" && bash -e -c "$text" 2>&1) || fail "the check: $out"
case $out in
*": intact"*) echo "ok: the site as the README sets it up: $(echo "$out" | head -2 | tr '\n' ' ')" ;;
*) fail "the check: $out" ;;
esac
