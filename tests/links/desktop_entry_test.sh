#!/usr/bin/env bash
# The desktop entry installed by the run command makes the desktop hand a
# qnvarnolt: link to the program as its only argument, also when the
# program's path needs quoting.
set -euo pipefail
ROOT="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_DATA_DIRS="$XDG_DATA_HOME:/usr/share" XDG_CURRENT_DESKTOP=none
mkdir -p "$HOME"

bin_dir="$work/odd \$dir \"q\" \\x 100%"
mkdir -p "$bin_dir"
program="$bin_dir/qn-varnolt-desktop"
cat >"$program" <<PROGRAM
#!/bin/sh
printf '%s\n' "\$#" "\$@" > "$work/args.tmp" && mv "$work/args.tmp" "$work/args"
PROGRAM
chmod +x "$program"

"$ROOT/scripts/install-desktop-entry.sh" "$program"
entry="$XDG_DATA_HOME/applications/com.varnolt.qn.desktop.desktop"
desktop-file-validate "$entry"
[ "$(xdg-mime query default x-scheme-handler/qnvarnolt)" = "com.varnolt.qn.desktop.desktop" ]
[ -f "$XDG_DATA_HOME/icons/hicolor/128x128/apps/com.varnolt.qn.desktop.png" ]

link='qnvarnolt://auth/callback?code=a%20b&state=x'
gio open "$link"
for _ in $(seq 100); do [ -f "$work/args" ] && break; sleep 0.05; done
expected="$(printf '%s\n' 1 "$link")"
if [ "$(cat "$work/args")" != "$expected" ]; then
  echo "the program got:"; cat "$work/args"; exit 1
fi
echo "ok"
