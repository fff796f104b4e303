#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test: the web
# client's tests, then the native tests (CTest prints the final summary).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
log "web client tests"
test_web
# The fuzz targets need a second, clang-built tree: CI runs them every time,
# elsewhere QN_FUZZ=1 asks for them (or run scripts/fuzz.sh).
if [ "${CI:-}" = "true" ] || [ "${QN_FUZZ:-}" = "1" ]; then
  log "fuzz targets"
  "$ROOT/scripts/fuzz.sh"
fi
# The unit and integration tests again under ASan+UBSan, and the concurrent
# modules' tests under TSan: CI every time, elsewhere with QN_SANITIZE_RUN=1.
if [ "${CI:-}" = "true" ] || [ "${QN_SANITIZE_RUN:-}" = "1" ]; then
  log "sanitizer runs"
  "$ROOT/scripts/sanitize.sh" address thread
fi
log "native tests"
cd "$BUILD_DIR"
with_display ctest --output-on-failure --parallel "$(nproc)" --timeout 600
