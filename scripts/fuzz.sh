#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# over its committed seed inputs (fuzz/corpus/<name>/), then for a fixed
# number of mutated inputs drawn from a fixed seed. The seeds replay exactly;
# the mutations follow the same random sequence every time, though the
# coverage that steers them can differ a little with memory layout, so two
# runs explore nearly, not always exactly, the same inputs.
#
#   scripts/fuzz.sh                 every target, QN_FUZZ_RUNS runs each (default 100000)
#   scripts/fuzz.sh url semver      only these targets
#
# A target that crashes, leaks or breaks a property fails the script (after
# the other targets have run), showing its log; the input that did it is
# left in build-fuzz/fuzz-out/<name>/. The last line sums the run up.
# QN_JOBS caps the compile jobs and QN_CMAKE_ARGS adds configure settings,
# as in the other scripts.
# For a longer search, run a target by hand, for example:
#   build-fuzz/fuzz/fuzz_url -max_total_time=600 /tmp/url-corpus fuzz/corpus/url
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_BUILD_DIR="${QN_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS="${QN_FUZZ_RUNS:-100000}"
CLANG_CXX="${QN_FUZZ_CXX:-clang++-16}"
CLANG_C="${QN_FUZZ_CC:-clang-16}"

install_packages fuzz
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
log "building the fuzz targets into $FUZZ_BUILD_DIR"
cmake -S "$ROOT" -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CLANG_CXX" -DCMAKE_C_COMPILER="$CLANG_C" \
  -DQN_FUZZ=ON -DQN_BUILD_GUI=OFF -DQN_BUILD_TESTS=OFF -DQN_BUILD_BENCH=OFF -DQN_WERROR="$werror" ${QN_CMAKE_ARGS:-} >/dev/null
cmake --build "$FUZZ_BUILD_DIR" --parallel ${QN_JOBS:-} --target qn_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$ROOT"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

failed=()
run_start=$SECONDS
for name in "${targets[@]}"; do
  binary="$FUZZ_BUILD_DIR/fuzz/fuzz_$name"
  seeds="$ROOT/fuzz/corpus/$name"
  out="$FUZZ_BUILD_DIR/fuzz-out/$name"
  [ -x "$binary" ] || { echo "no fuzz target $name" >&2; exit 2; }
  [ -d "$seeds" ] || { echo "no seed inputs for $name in $seeds" >&2; exit 2; }
  # New inputs go to a scratch folder, never into the committed seeds.
  rm -rf "$out"
  mkdir -p "$out/corpus"
  start=$SECONDS
  if "$binary" -runs="$RUNS" -seed=1 -reload=0 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/" "$out/corpus" "$seeds" >"$out/log.txt" 2>&1; then
    printf '    %-16s %s runs, %ss\n' "$name" "$RUNS" "$((SECONDS - start))"
  else
    printf '    %-16s FAILED (log: %s)\n' "$name" "$out/log.txt"
    tail -n 40 "$out/log.txt"
    failed+=("$name")
  fi
done

took="$((SECONDS - run_start))s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed (${failed[*]}), logs in $FUZZ_BUILD_DIR/fuzz-out/, $took"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed, $RUNS runs each, $took"
