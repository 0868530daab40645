#!/usr/bin/env bash
# Runs clang-tidy, with the checks in the root .clang-tidy, over the
# product's sources (everything but tests/) as the build in the folder given
# (default: build) compiles them, a file to each core. Any finding fails the
# run. The build must have been built: some sources include what it generates.
#
# Usage: tools/tidy.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
root=$(pwd -P)
if [ ! -r "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json: configure and build first" >&2
  exit 2
fi
# Each source in the checkout once (the fuzz targets compile the libraries'
# sources again), but the tests' and what the build generates.
product_sources() {
  local file
  grep -o '"file": "[^"]*"' "$build/compile_commands.json" | cut -d'"' -f4 | sort -u |
    while IFS= read -r file; do
      case $file in
        "$build"/* | "$root"/tests/*) ;;
        "$root"/*) echo "$file" ;;
      esac
    done
}
sources=$(product_sources)
if [ -z "$sources" ]; then
  echo "tidy.sh: no product sources in $build/compile_commands.json" >&2
  exit 2
fi
# One file's findings, told in one piece so that the files checked at the
# same time do not mix their lines. The build's compiler judges the warnings
# it was asked for: -Wno-error keeps a -Werror build's from coming back as
# clang's errors. The count clang-tidy gives of the warnings it did not show
# is noise here.
tidy_file() {
  local out status=0
  out=$(clang-tidy -p "$build" --quiet --warnings-as-errors='*' --extra-arg=-Wno-error "$1" 2>&1) ||
    status=$?
  out=$(grep -vE '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' <<<"$out" || true)
  [ -z "$out" ] || printf '%s\n' "$out"
  return "$status"
}
export -f tidy_file
export build
status=0
xargs -r -d '\n' -P"$(nproc)" -n1 bash -c 'tidy_file "$1"' tidy_file <<<"$sources" || status=$?
[ "$status" -eq 0 ] || echo "tidy.sh: clang-tidy found the above" >&2
exit "$status"
