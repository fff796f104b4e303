#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts the program
# (under Xvfb when there is no display). Arguments go to the program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
log "registering the program and its qnvarnolt: links for this user"
"$ROOT/scripts/install-desktop-entry.sh" "$BUILD_DIR/qn-varnolt-desktop"
log "starting build/qn-varnolt-desktop"
with_display "$BUILD_DIR/qn-varnolt-desktop" "$@"
