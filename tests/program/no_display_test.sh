#!/usr/bin/env bash
# The program started outside a graphical session (no display named, or one
# that cannot be opened): one line on standard error that says so, a
# non-zero exit code, and no entry in the crash log.
#
#   no_display_test.sh <program>
set -euo pipefail
program="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

while IFS='|' read -r display expected; do
  rm -rf "$tmp/user" && mkdir -p "$tmp/user/home" "$tmp/user/run" && chmod 700 "$tmp/user/run"
  set +e
  env -i PATH="$PATH" HOME="$tmp/user/home" XDG_RUNTIME_DIR="$tmp/user/run" ${display:+DISPLAY="$display"} \
    timeout 60 "$program" >"$tmp/out" 2>"$tmp/err"
  code=$?
  set -e
  [ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "display '$display': exit code $code"
  [ "$(grep -c '' "$tmp/err")" = 1 ] || fail "display '$display': not one line: $(cat "$tmp/err")"
  grep -qx "$expected" "$tmp/err" || fail "display '$display': $(cat "$tmp/err")"
  [ -z "$(find "$tmp/user" -name crash.log)" ] || fail "display '$display': a crash-log entry: $(find "$tmp/user" -name crash.log -exec cat {} +)"
done <<'CASES'
|cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set (QN VARNOLT needs a graphical session)
:4242|cannot open display :4242: QN VARNOLT needs a graphical session
CASES
echo "no display: one line, exit code $code, no crash log"
