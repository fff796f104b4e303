#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program, not the
# tests and benchmarks) into build/ and starts it (under Xvfb when there is
# no display). Arguments go to the program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build_web
build_native "$PROGRAM_TARGET"
log "registering the program and its qnvarnolt: links for this user"
"$ROOT/scripts/install-desktop-entry.sh" "$BUILD_DIR/$PROGRAM_TARGET"
log "starting build/qn-varnolt-desktop"
with_display "$BUILD_DIR/$PROGRAM_TARGET" "$@"
