#!/usr/bin/env bash
# Builds the Debian package and checks what it installs and depends on; as
# root, also that apt can resolve it on this machine.
#
# Usage: package_test.sh <build folder>
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
out=$(mktemp -d /tmp/tallyport-deb-XXXXXX)
trap 'rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tallyport_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tallyport ./usr/bin/tallyport-sim ./usr/share/applications/tallyport.desktop \
            ./usr/share/icons/hicolor/32x32/apps/tallyport.png ./usr/share/icons/hicolor/16x16/apps/tallyport.png; do
  grep -q " $path\$" <<<"$contents" || { echo "FAIL: $path is not in the package"; exit 1; }
done
if grep -qE 'gtest|benchmark|_tests|_bench' <<<"$contents"; then
  echo "FAIL: test or benchmark files in the package"; exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libc6 fonts-ipafont-gothic; do
  grep -q "$dep" <<<"$depends" || { echo "FAIL: Depends lacks $dep: $depends"; exit 1; }
done
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  apt-get install --simulate -qq "$deb" >/dev/null || { echo "FAIL: apt cannot install $deb"; exit 1; }
fi
echo "package: $(basename "$deb"), Depends: $depends"
