#!/usr/bin/env bash
# Installs what is needed, builds everything, runs clang-tidy's checks
# (tools/tidy.sh) and every test, and the unit tests once more built with
# the sanitizers. Run as root, it then runs the whole suite again as an
# ordinary user (the one that TALLYPORT_TEST_USER names, else tpuser,
# created when missing): tty exclusivity and file permissions only bite
# ordinary users.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
# The tests and benchmarks, also where start.sh configured this build without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYPORT_BUILD_TESTS=ON -DTALLYPORT_BUILD_BENCH=ON \
      -DTALLYPORT_WERROR=ON
cmake --build build -j"$(nproc)"
# The unit tests once more, built with AddressSanitizer and UBSan (with the
# watch on the machine's lock folder that every test needs): an
# overrun, a use after free or undefined behaviour ends its test.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLYPORT_SANITIZE=ON -DTALLYPORT_WERROR=ON \
      -DTALLYPORT_BUILD_APP=OFF -DTALLYPORT_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(nproc)" --target platform_tests serial_tests core_tests journal_tests \
      lock_watch

log=$(mktemp /tmp/tallyport-ctest-XXXXXX)
summaries=()
failed=0
# Runs ctest in the folder given second, through the command in the array
# `as` (a user switch, or nothing), with any further ctest options, and
# keeps ctest's summary under the name given first.
as=()
suite() {
  local who=$1 dir=$2 start=$SECONDS status=0
  shift 2
  echo "== The suite as $who"
  "${as[@]}" bash -c 'cd "$1" && shift && exec ctest --output-on-failure -j"$(nproc)" "$@"' \
    ctest "$dir" "$@" | tee "$log" || status=$?
  [ "$status" -eq 0 ] || failed=1
  summaries+=("as $who: $(grep -E '^[0-9]+% tests passed' "$log" || echo "ctest ended with status $status"), $((SECONDS - start)) s")
}

# The ordinary user runs the tests the first run built: their list is copied
# into a folder of the user's, the programs and their folders stay read-only
# to it, so a test that writes anywhere but its own temporary folders fails.
# Where the user cannot reach the build (a checkout in root's home), it
# builds a copy of its own. The user gets no locale of the caller's: the
# tests set what they need.
as_user_too() {
  local user=${TALLYPORT_TEST_USER:-tpuser}
  if ! id "$user" >/dev/null 2>&1; then
    echo "== Creating the user $user for the second run"
    useradd -m "$user"
  fi
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  local as_user=(runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" USER="$user"
                 LOGNAME="$user" CI="${CI:-}")
  local tests dir
  tests=$(mktemp -d /tmp/tallyport-tests-XXXXXX)
  if "${as_user[@]}" test -r "$PWD/build/CMakeCache.txt"; then
    (cd build && find . -name CTestTestfile.cmake -exec cp --parents {} "$tests" \;)
    # The staging installs of the package and unit tests note their files
    # in the build tree.
    install -m 644 -o "$user" /dev/null build/install_manifest.txt
    chown -R "$user:" "$tests"
    dir=$tests
  else
    echo "== $user cannot read $PWD/build; building a copy as $user"
    tar -C . --exclude='./build*' -cf - . | tar -C "$tests" -xf -
    chown -R "$user:" "$tests"
    dir=$tests/build
    if ! "${as_user[@]}" bash -c 'cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
                                  cmake --build "$1/build" -j"$(nproc)"' build "$tests" >/dev/null; then
      summaries+=("as $user: the build failed")
      failed=1
      rm -rf "$tests"
      return
    fi
  fi
  as=("${as_user[@]}")
  suite "$user" "$dir"
  as=()
  rm -rf "$tests"
}

# clang-tidy's checks of the product's sources, as this build compiles them.
# A finding fails the run, after the suites have run too.
tidy_start=$SECONDS
if tools/tidy.sh build; then tidy=clean; else tidy="findings, shown above"; failed=1; fi
summaries+=("clang-tidy: $tidy, $((SECONDS - tidy_start)) s")
suite "$(id -un)" build
suite "$(id -un), the unit tests sanitized" build-asan -L gtest
[ "$(id -u)" -ne 0 ] || as_user_too
rm -f "$log"
printf '== %s\n' "${summaries[@]}"
exit "$failed"
