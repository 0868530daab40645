#!/usr/bin/env bash
# The package installer through a real sudo, run by a throwaway account with
# a real sudoers entry, without a terminal (as under 'ssh host cmd'): where
# the entry needs no password it installs without asking, although another
# of the account's entries would want one; where a password is needed it
# says what to run as root and stops. dpkg-query and apt-get are stand-ins
# (the entry points sudo's own PATH at them), so nothing is installed.
#
# Usage: sudo_test.sh <source folder>
set -euo pipefail
source=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: only root may make an account and a sudoers entry"; exit 77; }
for tool in sudo visudo useradd userdel setsid; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

user=tpsudo$$
entry=/etc/sudoers.d/tallyport-test-$$
work=$(mktemp -d /tmp/tallyport-sudo-XXXXXX)
trap 'rm -f "$entry"; userdel "$user" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

useradd --no-create-home --shell /usr/sbin/nologin "$user"
chmod 755 "$work"
# The scripts are copied where the account can read them.
mkdir "$work/bin" "$work/tools"
cp "$source/tools/install-deps.sh" "$source/tools/as-root.sh" "$work/tools/"
script=$work/tools/install-deps.sh
for tool in bash sh dirname grep env basename cat id true sudo; do
  ln -s "$(type -P "$tool")" "$work/bin/$tool"
done
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$1"; chmod 755 "$1"; }
stub "$work/bin/dpkg-query" 'exit 1'  # nothing is installed
stub "$work/bin/apt-get" \
  "echo \"apt-get \$* uid=\$(id -u) DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>$work/calls"

# Makes the account's sudoers entry from the lines given, checked first.
sudoers() {
  {
    echo "Defaults:$user secure_path=\"$work/bin\""
    printf '%s\n' "$@"
  } >"$work/entry"
  visudo -cqf "$work/entry" || fail "visudo refuses: $(cat "$work/entry")"
  install -m 440 "$work/entry" "$entry"
}
# Runs the script as the account with no terminal; keeps status and output.
run() {
  rm -f "$work/calls"
  install -m 666 /dev/null "$work/calls"
  status=0
  runuser -u "$user" -- setsid -w env -i PATH="$work/bin" HOME=/ "$work/bin/bash" "$script" \
    >"$work/out" 2>&1 </dev/null || status=$?
  calls=$(cat "$work/calls")
  out=$(cat "$work/out")
}

# As a user of group sudo with a NOPASSWD entry after it: sudo -v would ask
# for a password here, and without a terminal fail.
sudoers "$user ALL=(ALL:ALL) ALL" "$user ALL=(root) NOPASSWD: ALL"
run
[ "$status" -eq 0 ] || fail "with NOPASSWD: status $status: $out"
grep -q "^apt-get .* install -y .* cmake .*uid=0 DEBIAN_FRONTEND=noninteractive$" <<<"$calls" \
  || fail "with NOPASSWD, apt-get ran as: $calls"
grep -qi "password" <<<"$out" && fail "with NOPASSWD, a password was asked for: $out"

sudoers "$user ALL=(ALL:ALL) ALL"
run
[ "$status" -eq 1 ] || fail "with a password and no terminal: status $status: $out"
[ -z "$calls" ] || fail "with a password and no terminal, apt-get ran: $calls"
grep -q "sudo refused" <<<"$out" && grep -q "apt-get install cmake" <<<"$out" \
  || fail "with a password and no terminal, the script does not say what to do: $out"
echo "install-deps.sh through sudo: without a password where none is needed, else refused"
