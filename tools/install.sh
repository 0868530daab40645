#!/usr/bin/env bash
# Builds the station's Debian package and installs it with apt; with --remove
# removes it again. As root it does so at once, as any other user through
# sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/as-root.sh

case "${1:-}" in
  "") ;;
  --remove)
    as_root "apt-get remove tallyport" apt-get remove -y tallyport
    exit ;;
  *)
    echo "Usage: tools/install.sh [--remove]" >&2
    exit 2 ;;
esac

tools/install-deps.sh --package
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYPORT_BUILD_TESTS=OFF -DTALLYPORT_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)"
rm -f build/tallyport_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(echo "$PWD"/build/tallyport_*.deb)
as_root "apt-get install $deb" apt-get install -y "$deb"
