#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test: the web
# client's tests, then the native tests (CTest prints the final summary).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
if [ -f "$ROOT/web/package.json" ]; then
  log "web client tests"
  (cd "$ROOT/web" && npm test --silent)
fi
log "native tests"
cd "$BUILD_DIR"
with_display ctest --output-on-failure --parallel "$(nproc)" --timeout 600
