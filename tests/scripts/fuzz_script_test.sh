#!/usr/bin/env bash
# scripts/fuzz.sh hands QN_JOBS to the build and ends with one line that
# sums the run up, passed or failed. cmake is a stand-in that records its
# calls and the fuzz targets are stand-ins, so no clang tree is built.
set -euo pipefail
ROOT="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/bin" "$WORK/build-fuzz/fuzz"
cat >"$WORK/bin/cmake" <<'SH'
#!/bin/sh
echo "$*" >>"$CMAKE_CALLS"
SH
# A target stand-in: passes unless its name is in FAIL_TARGETS.
cat >"$WORK/target" <<'SH'
#!/bin/sh
name="$(basename "$0")"
case " $FAIL_TARGETS " in *" ${name#fuzz_} "*) echo "==1== ERROR: deadly signal"; exit 1 ;; esac
echo "Done 5 runs in 0 second(s)"
SH
chmod +x "$WORK/bin/cmake" "$WORK/target"
for name in url semver json_read; do cp "$WORK/target" "$WORK/build-fuzz/fuzz/fuzz_$name"; done

# Runs the script on the three targets; its output is in $WORK/out, its
# exit code in CODE.
run_fuzz() {
  set +e
  PATH="$WORK/bin:$PATH" CMAKE_CALLS="$WORK/calls" QN_FUZZ_BUILD_DIR="$WORK/build-fuzz" QN_FUZZ_RUNS=5 \
    QN_JOBS=3 FAIL_TARGETS="$1" bash "$ROOT/scripts/fuzz.sh" url semver json_read >"$WORK/out" 2>&1
  CODE=$?
  set -e
}

run_fuzz ""
[ "$CODE" = 0 ] || fail "passing run ended with $CODE: $(cat "$WORK/out")"
grep -qE -- '--build .*--parallel 3( |$)' "$WORK/calls" || fail "QN_JOBS not handed to the build: $(cat "$WORK/calls")"
last="$(tail -n 1 "$WORK/out")"
[[ "$last" =~ ^fuzz:\ all\ 3\ targets\ passed,\ 5\ runs\ each,\ [0-9]+s$ ]] || fail "summary of a passing run: $last"

run_fuzz "semver json_read"
[ "$CODE" = 1 ] || fail "failing run ended with $CODE: $(cat "$WORK/out")"
last="$(tail -n 1 "$WORK/out")"
[[ "$last" =~ ^fuzz:\ 2\ of\ 3\ targets\ failed\ \(semver\ json_read\),\ logs\ in\ .*/fuzz-out/,\ [0-9]+s$ ]] \
  || fail "summary of a failing run: $last"
grep -q "deadly signal" "$WORK/out" || fail "a failing target's log is not shown"
echo "fuzz script as expected"
