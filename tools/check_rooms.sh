#!/usr/bin/env bash
# Holds the rooms to their one-way dependencies: a room's code includes its
# own headers and those of the rooms below it, never one above or beside it.
# Each line names a room and the rooms it may use; "tallyport/" is the
# version the build writes, for any room.
#
# Usage: check_rooms.sh <source tree>
set -euo pipefail
cd "$1"

declare -A below=(
  [platform]=""
  [serial]="platform"
  [core]="serial platform"
  [journal]="core serial platform"
  [site]="journal core serial platform"
  [cli]="site journal core serial platform"
  [window]="site journal core serial platform"
)

bad=0
for room in "${!below[@]}"; do
  allowed=" $room ${below[$room]} tallyport "
  while IFS=: read -r file line text; do
    used=${text#*\"}
    used=${used%%/*}
    if [[ $allowed != *" $used "* ]]; then
      echo "$file:$line: $room/ includes $used/, which is not below it: $text"
      bad=1
    fi
  done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$room"/*.h "$room"/*.cpp)
done
# A folder of code that is in no room would escape the check.
for dir in */; do
  dir=${dir%/}
  [[ -n ${below[$dir]+set} ]] && continue
  case $dir in bench | docs | res | tests | tools | build*) continue ;; esac
  if compgen -G "$dir/*.cpp" >/dev/null || compgen -G "$dir/*.h" >/dev/null; then
    echo "$dir/: code in no room; name it in tools/check_rooms.sh with the rooms below it"
    bad=1
  fi
done
exit "$bad"
