#!/usr/bin/env bash
# The start-up benchmark keeps to itself whatever its caller's environment
# names: the user folders, the display and the session bus below belong to
# "the user", and none of them may be touched or needed. The start-up runs
# only: every run starts its processes the same way.
#
#   bench_private_test.sh <bench_program>
set -euo pipefail
BENCH="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

USER_DIR="$WORK/user"
mkdir -p "$USER_DIR"/{home,config,data,cache,state,run,localappdata}
chmod 700 "$USER_DIR/run"
# A display and a bus that do not exist: a process that used them could not
# open its window, and the benchmark would report an error.
set +e
env -u QN_BENCH_WRAPPED \
  HOME="$USER_DIR/home" XDG_CONFIG_HOME="$USER_DIR/config" XDG_DATA_HOME="$USER_DIR/data" \
  XDG_CACHE_HOME="$USER_DIR/cache" XDG_STATE_HOME="$USER_DIR/state" XDG_RUNTIME_DIR="$USER_DIR/run" \
  LOCALAPPDATA="$USER_DIR/localappdata" DISPLAY=:4711 WAYLAND_DISPLAY=wayland-4711 \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$USER_DIR/run/bus" \
  "$BENCH" --benchmark_filter=StartTo --benchmark_format=json --benchmark_out="$WORK/result.json" >"$WORK/out" 2>&1
code=$?
set -e
[ "$code" = 0 ] || fail "the benchmark ended with $code: $(tail -n 20 "$WORK/out")"

python3 - "$WORK/result.json" <<'PY' || fail "benchmark results: $(cat "$WORK/result.json" 2>/dev/null | head -c 2000)"
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
names = sorted(r["name"].split("/iterations")[0] for r in runs)
assert names == ["BM_BaselineWindowStartToLoaded", "BM_ProgramStartToWebReady/sandbox:0",
                 "BM_ProgramStartToWebReady/sandbox:1"], names
for r in runs:
    assert not r.get("error_occurred"), (r["name"], r.get("error_message"))
    assert r["idle_pss_MB"] > 0, r
PY

left="$(find "$USER_DIR" -mindepth 2 | head -20)"
[ -z "$left" ] || fail "the benchmark wrote into the user's folders: $left"
echo "start-up benchmark kept to itself"
