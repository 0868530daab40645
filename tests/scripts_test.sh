#!/usr/bin/env bash
# The package installer's handling of accounts. dpkg-query, apt-get and id
# are stand-ins that note how they were called, so nothing is installed: as
# root it installs at once, and where sudo is missing it says what to run as
# root and stops. sudo_test.sh tries the way through a real sudo.
#
# Usage: scripts_test.sh <source folder>
set -euo pipefail
script=$1/tools/install-deps.sh
work=$(mktemp -d /tmp/tallyport-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The tools the script may use, and nothing else: no sudo or real apt-get.
mkdir -p "$work/bin"
for tool in bash sh dirname grep env basename cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$1"; chmod +x "$1"; }
stub "$work/bin/dpkg-query" 'exit 1'  # nothing is installed
stub "$work/bin/apt-get" "echo \"apt-get \$* DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>$work/calls"
stub "$work/bin/id" "[ \"\$1\" = -u ] && echo \"\$AS_UID\""

# Runs the script as uid $1 with the PATH $2 and the options after them;
# keeps its status and output.
run() {
  rm -f "$work/calls"
  touch "$work/calls"
  status=0
  env -i PATH="$2" AS_UID="$1" "$work/bin/bash" "$script" "${@:3}" \
    >"$work/out" 2>&1 </dev/null || status=$?
  calls=$(cat "$work/calls")
  out=$(cat "$work/out")
}
installs_noninteractive() {
  grep -q "^apt-get .* update .*DEBIAN_FRONTEND=noninteractive$" <<<"$calls" \
    && grep -q "^apt-get .* install -y .* cmake .*DEBIAN_FRONTEND=noninteractive$" <<<"$calls"
}

run 0 "$work/bin"
[ "$status" -eq 0 ] || fail "as root: status $status: $out"
installs_noninteractive || fail "as root, apt-get ran as: $calls"
grep -q " xvfb " <<<"$calls" || fail "the test tools are not installed: $calls"

# Trying the station needs no test tools.
run 0 "$work/bin" --run
installs_noninteractive && grep -q " qt6-base-dev " <<<"$calls" \
  || fail "--run does not install the build: $calls"
grep -qE " (dpkg-dev|libgtest-dev|clang|lintian|xvfb|openbox) " <<<"$calls" \
  && fail "--run installs what only the package or the tests need: $calls"

# No install, and a plain word on what to do instead.
run 1000 "$work/bin"
[ "$status" -eq 1 ] || fail "without sudo: status $status: $out"
grep -q "^apt-get" <<<"$calls" && fail "without sudo, apt-get ran: $calls"
grep -q "sudo is not installed" <<<"$out" && grep -q "apt-get install cmake" <<<"$out" \
  || fail "without sudo, the script does not say what to do: $out"
echo "install-deps.sh: as root, and without sudo"
