#!/usr/bin/env bash
# Installs what building, running and testing the station needs, from
# Debian's packages. Packages already present are not fetched again.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkgconf
  # the Debian package: dpkg-shlibdeps, and file, which CPack uses to find binaries
  dpkg-dev file
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  # the window, and a Japanese Gothic for its texts
  qt6-base-dev libgl-dev libxcb1-dev fonts-ipafont-gothic
  # the end-to-end tests: a real X server, window managers, a D-Bus session
  # for those that want one, and tools to drive and inspect them
  xvfb openbox xfwm4 metacity mutter icewm fluxbox dbus-daemon dbus-bin wmctrl x11-utils xdotool
)
# KWin (with its Breeze frame) is tested when present; it brings about 170 MB
# of KDE libraries, so it is installed only on request.
[ -z "${TALLYPORT_KWIN:-}" ] || packages+=(kwin-x11 kwin-style-breeze)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
