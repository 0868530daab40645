#!/usr/bin/env bash
# Installs from Debian's packages what building and running the station
# needs, with --package also what making its Debian package needs, and
# without an option everything the tests and benchmarks need as well.
# Packages already present are not fetched again. Needs root only when
# something is missing: as root it installs at once, as any other user
# through sudo.
#
# Without an option it also installs from npm, into the build folder and
# nowhere else (build/test-broker, or $TALLYPORT_BUILD_DIR/test-broker),
# the MQTT 3.1.1 broker the broker tests run (tests/support/aedes/), and
# into build/test-node-red Node-RED, which runs the Node-RED flow of docs/
# in its test (tests/support/node-red/).
#
# Usage: tools/install-deps.sh [--run | --package]
set -euo pipefail
. "$(dirname "$0")/as-root.sh"

packages=(
  # build; libudev tells the station when serial adapters come and go
  cmake make g++ pkgconf libudev-dev
  # SHA-256 and Ed25519 for the journal, TLS to the broker
  libssl-dev
  # MQTT, to publish to a site's broker and to collect from it
  libmosquitto-dev
  # the window, and a Japanese Gothic for its texts
  qt6-base-dev libgl-dev libxcb1-dev fonts-ipafont-gothic
)
package=(
  # the Debian package: dpkg-shlibdeps, file (CPack finds binaries with it),
  # gzip for the manual pages
  dpkg-dev file gzip
)
tests=(
  # Debian's checks of the package
  lintian desktop-file-utils appstream
  # tests and benchmarks; systemd-analyze checks the service unit, sudo
  # is tried by the installer's own test
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev systemd sudo
  # clang-tidy's checks of the sources (tools/tidy.sh)
  clang-tidy
  # the broker tests and benchmark: a real broker with its password tool,
  # and certificates made with openssl
  mosquitto openssl
  # the end-to-end tests and the benchmarks: a real X server, window managers, a D-Bus session
  # for those that want one, and tools to drive and inspect them
  xvfb openbox xfwm4 metacity mutter icewm fluxbox dbus-daemon dbus-bin wmctrl x11-utils xdotool
  # xrdb, to scale the X server's screen as a desktop does
  x11-xserver-utils
  # a headless Weston with Xwayland, and the toolkit's Wayland platform
  weston xwayland qt6-wayland
  # the accessibility bus and a client of it, to read the window as a screen reader does
  at-spi2-core python3-pyatspi
)
# Node.js and npm for the 3.1.1 broker of the broker tests. A Node.js from
# elsewhere than Debian brings its own npm, which Debian's package of npm
# would conflict with: the packages are asked for only when the commands
# are missing.
node=()
command -v node >/dev/null && command -v npm >/dev/null || node=(nodejs npm)
case "${1:-}" in
  --run) ;;
  --package) packages+=("${package[@]}") ;;
  "") packages+=("${package[@]}" "${tests[@]}" "${node[@]}") ;;
  *)
    echo "Usage: tools/install-deps.sh [--run | --package]" >&2
    exit 2 ;;
esac
# KWin (with its Breeze frame) is tested when present; it brings about 170 MB
# of KDE libraries, so it is installed only on request.
[ -z "${TALLYPORT_KWIN:-}" ] || packages+=(kwin-x11 kwin-style-breeze)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  # One command, so sudo asks once; the lock timeout waits out another apt.
  as_root "apt-get install ${missing[*]}" sh -c '
    apt="apt-get -o DPkg::Lock::Timeout=300"
    $apt update -qq && $apt install -y -qq --no-install-recommends "$@"' sh "${missing[@]}"
fi

# The tests' 3.1.1 broker and the Node-RED the flow's test runs, as their
# lock files pin them, as the caller (no root needed); each again only
# when its lock file has changed.
[ -z "${1:-}" ] && command -v npm >/dev/null || exit 0
support=$(cd "$(dirname "$0")/../tests/support" && pwd)
build=${TALLYPORT_BUILD_DIR:-$(cd "$support/../.." && pwd)/build}
npm_into() {  # <folder below tests/support> <folder below the build> <what>
  local from=$support/$1 to=$build/$2
  if ! cmp -s "$from/package-lock.json" "$to/package-lock.json" || [ ! -d "$to/node_modules" ]; then
    echo "Installing from npm into $to: $3"
    mkdir -p "$to"
    cp "$from/package.json" "$from/package-lock.json" "$to/"
    npm ci --prefix "$to" --no-audit --no-fund --loglevel=error
  fi
}
npm_into aedes test-broker aedes
npm_into node-red test-node-red node-red
