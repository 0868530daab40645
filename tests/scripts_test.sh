#!/usr/bin/env bash
# The package installer's handling of accounts. dpkg-query, apt-get, id and
# sudo are stand-ins that note how they were called, so nothing is installed:
# as root it installs at once, as another user through sudo with
# DEBIAN_FRONTEND kept, and where sudo is missing or refuses it says what to
# run as root and stops.
#
# Usage: scripts_test.sh <source folder>
set -euo pipefail
script=$1/tools/install-deps.sh
work=$(mktemp -d /tmp/tallyport-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The tools the script may use, and nothing else: no real sudo or apt-get.
mkdir -p "$work/bin" "$work/sudo"
for tool in bash sh dirname grep env basename cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$1"; chmod +x "$1"; }
stub "$work/bin/dpkg-query" 'exit 1'  # nothing is installed
stub "$work/bin/apt-get" "echo \"apt-get \$* DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>$work/calls"
stub "$work/bin/id" "[ \"\$1\" = -u ] && echo \"\$AS_UID\""
stub "$work/sudo/sudo" "echo \"sudo \$1\" >>$work/calls
[ \"\$1\" = -v ] && exit \${SUDO_REFUSES:-0}
exec \"\$@\""

# Runs the script as uid $1 with the PATH $2; keeps its status and output.
run() {
  rm -f "$work/calls"
  touch "$work/calls"
  status=0
  env -i PATH="$2" AS_UID="$1" SUDO_REFUSES="${SUDO_REFUSES:-0}" "$work/bin/bash" "$script" \
    >"$work/out" 2>&1 </dev/null || status=$?
  calls=$(cat "$work/calls")
  out=$(cat "$work/out")
}
installs_noninteractive() {
  grep -q "^apt-get .* update .*DEBIAN_FRONTEND=noninteractive$" <<<"$calls" \
    && grep -q "^apt-get .* install -y .* cmake .*DEBIAN_FRONTEND=noninteractive$" <<<"$calls"
}

run 0 "$work/bin:$work/sudo"
[ "$status" -eq 0 ] || fail "as root: status $status: $out"
installs_noninteractive || fail "as root, apt-get ran as: $calls"
grep -q '^sudo' <<<"$calls" && fail "as root, sudo was used: $calls"

run 1000 "$work/bin:$work/sudo"
[ "$status" -eq 0 ] || fail "with sudo: status $status: $out"
installs_noninteractive || fail "with sudo, apt-get ran as: $calls"
[ "$(grep -c '^sudo' <<<"$calls")" -eq 2 ] && grep -q '^sudo -v$' <<<"$calls" \
  || fail "with sudo, more than one password prompt is possible: $calls"

# No install, and a plain word on what to do instead.
refused() {
  [ "$status" -eq 1 ] || fail "$1: status $status: $out"
  grep -q "^apt-get" <<<"$calls" && fail "$1, apt-get ran: $calls"
  grep -q "$2" <<<"$out" && grep -q "apt-get install cmake" <<<"$out" \
    || fail "$1, the script does not say what to do: $out"
}
run 1000 "$work/bin"
refused "without sudo" "sudo is not installed"
SUDO_REFUSES=1 run 1000 "$work/bin:$work/sudo"
refused "with sudo refusing" "sudo refused"
echo "install-deps.sh: as root, through sudo, and without it"
