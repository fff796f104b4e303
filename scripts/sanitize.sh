#!/usr/bin/env bash
# Builds the unit and integration tests (no GTK program, no end-to-end
# tests) twice more and runs them there:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: every test
#   build-tsan/  ThreadSanitizer: the concurrent modules (runtime and
#                blocking pool, HTTP engine with the proxy, cache and router,
#                Web with the asset server, Shell)
# CI runs it every time (scripts/test.sh); elsewhere QN_SANITIZE_RUN=1 asks
# for it, or run it by hand:
#   scripts/sanitize.sh            both
#   scripts/sanitize.sh address    one of them
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)

# The modules whose tests run under TSan: everything that shares state
# between threads. Only their executables are built there.
TSAN_TARGETS=(test_common test_http test_web_updates test_asset_server test_desktop)
TSAN_TESTS="^($(IFS='|'; echo "${TSAN_TARGETS[*]}"))\$"

install_packages test audio
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# A failure names the test and stops the run; UBSan's findings count as
# failures too. Leak checks stay on under ASan.
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

failed=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) dir="${QN_ASAN_BUILD_DIR:-$ROOT/build-asan}"; filter=(); targets=() ;;
    thread) dir="${QN_TSAN_BUILD_DIR:-$ROOT/build-tsan}"; filter=(-R "$TSAN_TESTS"); targets=(--target "${TSAN_TARGETS[@]}") ;;
    *) echo "unknown sanitizer $kind (address or thread)" >&2; exit 2 ;;
  esac
  log "building the tests with the $kind sanitizer into $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_SANITIZE="$kind" \
    -DQN_BUILD_GUI=OFF -DQN_BUILD_BENCH=OFF -DQN_WERROR="$werror" ${QN_CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" --parallel ${QN_JOBS:-} "${targets[@]}"
  log "tests under the $kind sanitizer"
  if ! (cd "$dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 900 -LE e2e "${filter[@]}"); then
    failed+=("$kind")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "tests failed under the sanitizers: ${failed[*]}" >&2
  exit 1
fi
