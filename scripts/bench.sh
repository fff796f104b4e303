#!/usr/bin/env bash
# The same set-up as test.sh, then every benchmark under build/bench/.
# Arguments go to each benchmark (for example --benchmark_filter=Lookup).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
for b in $(find "$BUILD_DIR/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  log "$(basename "$b")"
  "$b" "$@"
done
