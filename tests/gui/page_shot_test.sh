#!/usr/bin/env bash
# A page on a real X display (Xvfb, xcb): one test of a GUI suite shows it as a window and saves PICTURE
# in QV_SHOT_DIR, which must be there and not blank. Xvfb is ended by its process id.
# Usage: page_shot_test.sh SUITE TEST_FILTER PICTURE
set -euo pipefail

suite=$1
filter=$2
picture=$3
work=$(mktemp -d)
xvfb=
cleanup() {
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

command -v Xvfb >/dev/null || { echo "FAIL: Xvfb is not installed" >&2; exit 1; }
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1100x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb gave no display" >&2; cat "$work/xvfb.log" >&2; exit 1; }

# xkbcommon reads past a string's end under strict checks. The X libraries keep process-lifetime
# allocations that only a full unwind on every malloc lets the suppressions match, which makes a themed page
# take minutes under a loaded machine: the shot runs without the leak check (the offscreen suites keep it).
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb QV_SHOT_DIR="$work" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    "$suite" --gtest_filter="$filter"
[ -s "$work/$picture" ] || { echo "FAIL: no $picture" >&2; exit 1; }
echo "ok"
