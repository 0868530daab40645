#!/usr/bin/env bash
# The service units as an installation puts them: the station's starts the
# installed program as a station without a window in the instance's slot,
# the collector's starts it as the collector on its settings file, and
# systemd's own check (systemd-analyze verify) finds nothing wrong with the
# template, an instance of it or the collector's.
#
# Usage: unit_test.sh <build folder>
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d /tmp/tallyport-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
unit=$root/usr/lib/systemd/user/tallyport@.service
[ -f "$unit" ] || fail "the unit is not installed in /usr/lib/systemd/user"
grep -qx 'ExecStart=/usr/bin/tallyport --headless --slot %i' "$unit" \
  || fail "ExecStart: $(grep ExecStart "$unit")"
collect=$root/usr/lib/systemd/user/tallyport-collect.service
[ -f "$collect" ] || fail "the collector's unit is not installed in /usr/lib/systemd/user"
grep -qx 'ExecStart=/usr/bin/tallyport collect --config %E/tallyport/collect.ini' "$collect" \
  || fail "the collector's ExecStart: $(grep ExecStart "$collect")"

# systemd checks that the program exists, so the copies checked here start
# the one just installed; the manual page is looked up where it was put.
mkdir -p "$work/units" "$work/run"
chmod 700 "$work/run"
for name in 'tallyport@.service' 'tallyport@3.service'; do
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/units/$name"
done
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$collect" >"$work/units/tallyport-collect.service"
man=no
command -v man >/dev/null && man=yes
status=0
out=$(cd "$work" && XDG_RUNTIME_DIR=$work/run MANPATH=$root/usr/share/man \
      systemd-analyze verify --user --man=$man units/tallyport@.service units/tallyport@3.service \
        units/tallyport-collect.service 2>&1) \
  || status=$?
if grep -q "Failed to initialize manager" <<<"$out"; then
  echo "SKIP: systemd-analyze cannot run here: $out"
  exit 77
fi
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $status): $out"
echo "tallyport@.service, tallyport-collect.service: verified (manual page looked up: $man)"
