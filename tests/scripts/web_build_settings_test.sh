#!/usr/bin/env bash
# The scripts build the web client again when the service settings it takes
# from the environment (PUBLIC_QN_SERVICE_ORIGIN, PUBLIC_QN_MEDIA_HOST) differ
# from its last build's, and only then when its sources did not change.
# node and npm are stand-ins; npm records each build.
set -euo pipefail
ROOT="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

TREE="$WORK/tree"
mkdir -p "$TREE/scripts" "$TREE/web/node_modules" "$TREE/www" "$WORK/bin"
cp "$ROOT/scripts/common.sh" "$TREE/scripts/"
cp "$ROOT/web/package.json" "$ROOT/web/package-lock.json" "$TREE/web/"
touch "$TREE/web/node_modules/.package-lock.json"
printf '#!/bin/sh\necho v99.0.0\n' >"$WORK/bin/node"
printf '#!/bin/sh\n[ "$1 $2" = "run build" ] && echo "$PUBLIC_QN_SERVICE_ORIGIN" >>"%s"\nexit 0\n' "$WORK/builds" >"$WORK/bin/npm"
chmod +x "$WORK/bin/node" "$WORK/bin/npm"

builds() { if [ -f "$WORK/builds" ]; then wc -l <"$WORK/builds"; else echo 0; fi; }
# Runs the web build step with the given environment; says whether it built.
step() {
  local before after
  before="$(builds)"
  env -u PUBLIC_QN_SERVICE_ORIGIN -u PUBLIC_QN_MEDIA_HOST PATH="$WORK/bin:$PATH" "$@" \
    bash -c 'source "$0/scripts/common.sh"; build_web' "$TREE" >/dev/null
  after="$(builds)"
  [ "$after" -gt "$before" ] && echo built || echo kept
}

for case in \
  "built|first build" \
  "kept|same settings" \
  "built|service origin set|PUBLIC_QN_SERVICE_ORIGIN=https://qn.real.test" \
  "kept|same origin again|PUBLIC_QN_SERVICE_ORIGIN=https://qn.real.test" \
  "built|media host set too|PUBLIC_QN_SERVICE_ORIGIN=https://qn.real.test PUBLIC_QN_MEDIA_HOST=media.real.test" \
  "built|back to the defaults"; do
  IFS='|' read -r want what settings <<<"$case"
  # shellcheck disable=SC2086
  got="$(step $settings)"
  [ "$got" = "$want" ] || fail "$what: the web client was $got, expected $want"
done
echo "web build follows its service settings"
