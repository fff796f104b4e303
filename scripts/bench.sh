#!/usr/bin/env bash
# The same set-up as test.sh, then every benchmark under build/bench/, one
# at a time, each named before it runs (some take minutes).
# Arguments go to each benchmark (for example --benchmark_filter=Lookup).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
for b in $(find "$BUILD_DIR/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  # The caller's arguments choose the cases (a filter among them); each case
  # then runs on its own, its name anchored and escaped as a pattern.
  list="$("$b" "$@" --benchmark_list_tests=true)" || { log "$(basename "$b") could not list its cases"; exit 1; }
  mapfile -t cases <<<"$list"
  for name in "${cases[@]}"; do
    [ -n "$name" ] || continue
    log "$(basename "$b"): $name"
    # ("/" stays as it is: the library's patterns take no escaped slash.)
    pattern="$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
    "$b" "$@" --benchmark_filter="^${pattern}\$"
  done
done
