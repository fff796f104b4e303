#!/usr/bin/env bash
# Runs a command under an X server of its own. Xvfb picks a free display
# number itself (-displayfd), so runs started side by side never race for one
# the way `xvfb-run -a` can. The screen is QN_XVFB_SCREEN (1600x1000x24 unless
# set). Exits with the command's code; the server ends with it.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/qn-display.XXXXXX")"
server=""
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

Xvfb -displayfd 3 -screen 0 "${QN_XVFB_SCREEN:-1600x1000x24}" -nolisten tcp 3>"$work/display" 2>"$work/log" &
server=$!
# The server writes its display number and a newline once it takes clients.
for _ in $(seq 600); do
  if grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "error: Xvfb did not start:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^[0-9][0-9]*$' "$work/display"; then
  echo "error: Xvfb gave no display number within 60 s" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
set +e
"$@"
code=$?
set -e
exit "$code"
