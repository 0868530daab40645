#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian's own tools do (lintian
# without an error or a warning, the desktop entry and the AppStream data
# valid), then what it installs and depends on, and that the programs it
# installs answer on the command line without a display. As root, also that
# apt can resolve it on this machine.
#
# Usage: package_test.sh <build folder>
set -euo pipefail
build=$1
for tool in dpkg-deb lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$(mktemp -d /tmp/tallyport-deb-XXXXXX)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tallyport_*.deb)

# Debian's checks, the pedantic ones too, and the hardening that Debian's
# own builds have (lintian tells its lack only as information). Lintian
# warns on stderr when run as root; that is not the package's doing.
# Its temporary files go in the test's folder: lintian leaves some behind.
report=$(TMPDIR=$out lintian --pedantic --display-info --fail-on error,warning,pedantic "$deb" \
           2>/dev/null) || fail "lintian: $report"
if grep -E "hardening-no-(bindnow|fortify-functions|relro|pie)" <<<"$report"; then
  fail "lintian: the programs are not hardened: $report"
fi
root=$out/root
dpkg -x "$deb" "$root"
hints=$(desktop-file-validate "$root/usr/share/applications/tallyport.desktop" 2>&1) \
  && [ -z "$hints" ] || fail "desktop-file-validate: $hints"
report=$(appstreamcli validate-tree --no-net "$root" 2>&1) || fail "appstreamcli: $report"
metainfo=$root/usr/share/metainfo/org.tallyport.Tallyport.metainfo.xml
grep -q '<url type="homepage">https://' "$metainfo" && grep -q '<image>https://.*\.png</image>' "$metainfo" \
  || fail "the AppStream data lacks its home page or its screenshot: $(cat "$metainfo")"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tallyport ./usr/bin/tallyport-sim ./usr/share/applications/tallyport.desktop \
            ./usr/share/man/man1/tallyport.1.gz ./usr/share/man/man1/tallyport-sim.1.gz \
            ./usr/share/icons/hicolor/16x16/apps/tallyport.png \
            ./usr/share/icons/hicolor/256x256/apps/tallyport.png \
            ./usr/share/icons/hicolor/scalable/apps/tallyport.svg \
            ./usr/lib/systemd/user/tallyport@.service \
            ./usr/lib/systemd/user/tallyport-collect.service; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
if grep -qE 'gtest|benchmark|_tests|_bench' <<<"$contents"; then
  fail "test or benchmark files in the package"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libc6 fonts-ipafont-gothic; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw qt6-wayland <<<"$recommends" || fail "Recommends lacks qt6-wayland: $recommends"

# The installed programs, with no display at all.
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
station=$root/usr/bin/tallyport
sim=$root/usr/bin/tallyport-sim
version=$(dpkg-deb -f "$deb" Version)
# Runs a program, keeping its status, stdout and stderr apart.
run() {
  status=0
  timeout 30 "${no_display[@]}" "$@" >"$out/stdout" 2>"$out/stderr" || status=$?
  stdout=$(cat "$out/stdout")
  stderr=$(cat "$out/stderr")
}
expect() {  # status, then a pattern that stdout or stderr (">2") must match
  local want=$1 stream=$2 pattern=$3 text
  [ "$status" -eq "$want" ] || fail "$label: status $status, not $want ($stderr)"
  text=$stdout
  [ "$stream" = ">2" ] && text=$stderr
  grep -qE "$pattern" <<<"$text" || fail "$label: '$text' does not match '$pattern'"
}
label="tallyport --version"; run "$station" --version; expect 0 ">1" "^tallyport $version\$"
label="tallyport --help"; run "$station" --help; expect 0 ">1" "^Usage: tallyport "
label="tallyport-sim --version"; run "$sim" --version; expect 0 ">1" "^tallyport-sim $version\$"
label="tallyport-sim --help"; run "$sim" --help; expect 0 ">1" "^Usage: tallyport-sim "
label="tallyport --bogus"; run "$station" --bogus; expect 2 ">2" "^Usage: tallyport "
label="tallyport without a display"; run "$station"; expect 1 ">2" "^tallyport: no display.*tallyport --headless\$"
[ "$(wc -l <"$out/stderr")" -eq 1 ] && [ -z "$stdout" ] || fail "$label says more than one line: $stderr"
label="tallyport on a display that is not there"; run env DISPLAY=:999 "$station"
expect 1 ">2" "^tallyport: cannot open the display.*tallyport --headless\$"
[ "$(wc -l <"$out/stderr")" -eq 1 ] || fail "$label says more than one line: $stderr"

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  apt-get install --simulate -qq "$deb" >/dev/null || fail "apt cannot install $deb"
fi
echo "package: $(basename "$deb"), Depends: $depends"
