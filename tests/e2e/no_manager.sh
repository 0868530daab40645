#!/usr/bin/env bash
# The window tests that need a real X server with no window manager at all
# (the NoManager cases of window_tests): whatever the window asks of a
# manager, nobody carries it out.
#
# Usage: no_manager.sh <window_tests>
# Exits 77 (skipped) when Xvfb is missing.
set -euo pipefail
tests=$1

. "$(dirname "$0")/x_session.sh"
need_tools Xvfb
make_work no-manager
start_xvfb
QT_QPA_PLATFORM=xcb "$tests" --gtest_filter='NoManager*'
