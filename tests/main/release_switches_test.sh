#!/usr/bin/env bash
# A release configuration builds the program without the end-to-end tests'
# switches, even when asked for them.
set -euo pipefail
SRC="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$SRC" -B "$WORK" -G Ninja -DQN_RELEASE=ON -DQN_TEST_SWITCHES=ON -DQN_BUILD_TESTS=OFF \
  -DQN_BUILD_BENCH=OFF >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; fail "configure"; }
grep -qx "QN_TEST_SWITCHES:BOOL=OFF" "$WORK/CMakeCache.txt" || fail "a release keeps the test switches"

# The one place that reads them, compiled as the release compiles it.
OBJECT=src/main/CMakeFiles/qn_main.dir/test_report.cpp.o
cmake --build "$WORK" --target "$OBJECT" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; fail "build"; }
if strings "$WORK/$OBJECT" | grep -q "QN_TEST_"; then fail "the release object reads a test switch"; fi
# ... and no other source names one in its code.
OTHERS="$(grep -rlF '"QN_TEST_' "$SRC/src" | grep -v "/src/main/test_report\.cpp$" || true)"
[ -z "$OTHERS" ] || fail "test switches read elsewhere: $OTHERS"
echo "release has no test switches"
