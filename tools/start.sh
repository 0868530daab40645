#!/usr/bin/env bash
# Installs what is needed, builds the station and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

if [ ! -x build/app/tallyport ]; then
  echo "Built the acquisition core; the station window is not part of this build yet."
  exit 0
fi
exec build/app/tallyport
