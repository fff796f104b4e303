#!/usr/bin/env bash
# The Linux installer on its own: it installs a program into a target folder
# and starts it; when the install fails after the program has ended (a
# damaged package), the program that is in place is started again.
set -euo pipefail
make_installer="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A stand-in program that says which version it is when started.
program() {
  printf '#!/bin/sh\necho %s >>"%s/started"\n' "$1" "$tmp" >"$tmp/program-$1"
  chmod 0755 "$tmp/program-$1"
}
wait_started() {
  for _ in $(seq 1 100); do
    if [ -f "$tmp/started" ] && grep -qx "$1" "$tmp/started"; then return 0; fi
    sleep 0.05
  done
  fail "version $1 was not started: $(cat "$tmp/started" 2>/dev/null)"
}
program old
program new
target="$tmp/app"

"$make_installer" --program "$tmp/program-old" --version 1.0.0 --out "$tmp/old.run"
"$tmp/old.run" --passive --target "$target" --start 2>"$tmp/log-old" || fail "install: $(cat "$tmp/log-old")"
wait_started old
[ "$(ls -A "$target" | grep -c '^\.incoming')" -eq 0 ] || fail "the stage folder was left behind"

# A package cut short: the install fails and the old program comes back.
"$make_installer" --program "$tmp/program-new" --version 1.1.0 --out "$tmp/new.run"
size=$(stat -c %s "$tmp/new.run")
head -c $((size - 200)) "$tmp/new.run" >"$tmp/cut.run"
chmod 0755 "$tmp/cut.run"
rm -f "$tmp/started"
if "$tmp/cut.run" --passive --target "$target" --start 2>"$tmp/log-cut"; then fail "a damaged package installed"; fi
grep -q "the install failed" "$tmp/log-cut" || fail "no failure line: $(cat "$tmp/log-cut")"
wait_started old
cmp -s "$target/qn-varnolt-desktop" "$tmp/program-old" || fail "the program in place was changed"
[ "$(ls -A "$target" | grep -c '^\.incoming')" -eq 0 ] || fail "the stage folder was left behind"

# Without --start nothing is started after a failure; with
# --remove-installer the damaged package goes all the same.
rm -f "$tmp/started"
mkdir -p "$tmp/updates/one"
cp "$tmp/cut.run" "$tmp/updates/one/installer.run"
if "$tmp/updates/one/installer.run" --passive --target "$target" --remove-installer 2>/dev/null; then
  fail "a damaged package installed"
fi
sleep 0.3
[ ! -f "$tmp/started" ] || fail "started without --start"
[ ! -e "$tmp/updates/one" ] || fail "the damaged package was left behind"

# The good package replaces the program and starts the new one.
"$tmp/new.run" --passive --target "$target" --start 2>"$tmp/log-new" || fail "install: $(cat "$tmp/log-new")"
wait_started new
echo "installer tests passed"
