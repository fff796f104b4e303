#!/usr/bin/env bash
# The Linux installer on its own, run by a plain POSIX shell the way the
# program starts it: install, update and --uninstall leave the user's folders
# as they were; the desktop entry, icons, link handler and a login-start
# entry are placed where the XDG rules put them; a failed install starts the
# program in place again and leaves its reason in the report; a read-only
# program folder and a noexec folder are tried in a private mount namespace
# when this machine allows one.
set -euo pipefail
make_installer="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
u="$tmp/user"
export HOME="$u/home" XDG_DATA_HOME="$u/data" XDG_CONFIG_HOME="$u/config"
fail() { echo "FAIL: $*" >&2; exit 1; }
APP_ID=com.varnolt.qn.desktop

# What the user had before: another program's entry and associations, and a
# login-start entry of this program for the folder installed below, written
# by an older version (with TryExec), switched off.
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$XDG_DATA_HOME/applications/other.desktop"
printf '[Default Applications]\ntext/html=other.desktop\n\n[Added Associations]\ntext/plain=other.desktop;\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
snapshot() {
  (cd "$u" && find . -not -path "./config/autostart*" -printf '%p %y %m\n' | sort &&
    find . -type f -not -path "./config/autostart*" -exec sha256sum {} + | sort)
}
before="$(snapshot)"

# A stand-in program that says which version it is when started, and its
# first argument.
program() {
  printf '#!/bin/sh\necho "%s${1:+ $1}" >>"%s/started"\n' "$1" "$tmp" >"$tmp/program-$1"
  chmod 0755 "$tmp/program-$1"
}
wait_started() {
  for _ in $(seq 1 200); do
    if [ -f "$tmp/started" ] && grep -qx "$1" "$tmp/started"; then return 0; fi
    sleep 0.05
  done
  fail "version $1 was not started: $(cat "$tmp/started" 2>/dev/null)"
}
program old
program new
# Blanks, '%' and the characters the Exec line's quoting escapes in the
# folder's name.
target="$XDG_DATA_HOME/QN 100% \"a\$b\" \`c\` d\\e 'f'"
quoted='"'"$XDG_DATA_HOME"'/QN 100%% \\"a\\$b\\" \\`c\\` d\\\\e '"'f'"'/qn-varnolt-desktop"'
printf '[Desktop Entry]\nType=Application\nTryExec=/old/place\nExec=env %s --autostart\nX-GNOME-Autostart-enabled=false\n' "$quoted" \
  >"$XDG_CONFIG_HOME/autostart/$APP_ID.desktop"
"$make_installer" --program "$tmp/program-old" --version 1.0.0 --out "$tmp/old.run"
"$make_installer" --program "$tmp/program-new" --version 1.1.0 --out "$tmp/new.run"

sh "$tmp/old.run" --passive --target "$target" --start 2>"$tmp/log-old" || fail "install: $(cat "$tmp/log-old")"
wait_started old
[ "$(ls -A "$target")" = "$(printf '.qn-varnolt-install\nqn-varnolt-desktop')" ] ||
  fail "the program's folder holds more than the program: $(ls -A "$target")"
! grep -q "started with" "$tmp/log-old" || fail "a debug line on every run"
entry="$XDG_DATA_HOME/applications/$APP_ID.desktop"
login="$XDG_CONFIG_HOME/autostart/$APP_ID.desktop"
grep -qxF "Exec=env $quoted %u" "$entry" || fail "Exec line: $(grep Exec "$entry")"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "invalid desktop entry"; fi
grep -qxF "Exec=env $quoted --autostart" "$login" || fail "the login-start entry was not pointed at the program: $(cat "$login")"
! grep -q "TryExec" "$login" || fail "the login-start entry names the old place: $(cat "$login")"
grep -qx "X-GNOME-Autostart-enabled=false" "$login" || fail "the login-start entry was switched on: $(cat "$login")"
# The way GLib desktops read them, both entries start the installed program.
if command -v gio >/dev/null; then
  rm -f "$tmp/started"
  # (gio keeps its own cache out of the user's folders compared here)
  launch() { XDG_CACHE_HOME="$tmp/gio-cache" gio launch "$@"; }
  launch "$entry" "qnvarnolt://track/a%20b" || fail "the desktop entry does not load"
  wait_started "old qnvarnolt://track/a%20b"
  launch "$login" || fail "the login-start entry does not load"
  wait_started "old --autostart"
fi
for size in 16x16 32x32 128x128 256x256; do
  [ -f "$XDG_DATA_HOME/icons/hicolor/$size/apps/$APP_ID.png" ] || fail "no $size icon"
done
if command -v xdg-mime >/dev/null; then
  grep -q "^x-scheme-handler/qnvarnolt=$APP_ID.desktop" "$XDG_CONFIG_HOME/mimeapps.list" || fail "no link handler"
fi

# A package cut short: the install fails, the old program comes back, and
# the report says which version failed and why.
size=$(stat -c %s "$tmp/new.run")
head -c $((size - 200)) "$tmp/new.run" >"$tmp/cut.run"
rm -f "$tmp/started"
if sh "$tmp/cut.run" --passive --target "$target" --start --report "$tmp/report" 2>"$tmp/log-cut"; then
  fail "a damaged package installed"
fi
grep -q "the install failed: the package is damaged" "$tmp/log-cut" || fail "no failure line: $(cat "$tmp/log-cut")"
wait_started old
[ "$(head -n 1 "$tmp/report")" = "1.1.0" ] || fail "report: $(cat "$tmp/report")"
sed -n 2p "$tmp/report" | grep -q "^the package is damaged (its archive does not match its checksum)" ||
  fail "report: $(cat "$tmp/report")"
cmp -s "$target/qn-varnolt-desktop" "$tmp/program-old" || fail "the program in place was changed"
[ "$(ls -A "$target" | grep -c '^\.incoming')" -eq 0 ] || fail "the stage folder was left behind"

# Without --start nothing is started after a failure; with
# --remove-installer the damaged package goes all the same.
rm -f "$tmp/started"
mkdir -p "$tmp/updates/one"
cp "$tmp/cut.run" "$tmp/updates/one/installer.run"
if sh "$tmp/updates/one/installer.run" --passive --target "$target" --remove-installer 2>/dev/null; then
  fail "a damaged package installed"
fi
[ ! -e "$tmp/updates/one" ] || fail "the damaged package was left behind"

# In a private mount namespace: a program folder made read-only is refused
# with its reason, and an installer on a noexec mount still runs.
if unshare -rm true 2>/dev/null; then
  rm -f "$tmp/report"
  if unshare -rm sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
      sh "$2" --passive --target "$1" --report "$3"' sh "$target" "$tmp/new.run" "$tmp/report" 2>"$tmp/log-ro"; then
    fail "installed into a read-only folder"
  fi
  grep -q "Read-only file system" "$tmp/report" || fail "read-only report: $(cat "$tmp/report" "$tmp/log-ro")"
  cmp -s "$target/qn-varnolt-desktop" "$tmp/program-old" || fail "the read-only folder changed"
  mkdir -p "$tmp/noexec"
  unshare -rm sh -c 'mount -t tmpfs -o noexec tmpfs "$1" && cp "$2" "$1/installer.run" &&
      ! "$1/installer.run" --help >/dev/null 2>&1 && sh "$1/installer.run" --help >/dev/null' \
    sh "$tmp/noexec" "$tmp/new.run" || fail "the installer does not run from a noexec folder"
else
  echo "no private mount namespace here: the read-only and noexec cases are skipped"
fi

# The update replaces the program and starts the new one.
rm -f "$tmp/started"
sh "$tmp/new.run" --passive --target "$target" --start 2>"$tmp/log-new" || fail "install: $(cat "$tmp/log-new")"
wait_started new
grep -qx "version 1.1.0" "$target/.qn-varnolt-install" || fail "record: $(cat "$target/.qn-varnolt-install")"

# An installer asked to uninstall a folder it did not set up touches nothing.
mkdir -p "$tmp/elsewhere"
touch "$tmp/elsewhere/keep"
if sh "$tmp/new.run" --uninstall --target "$tmp/elsewhere" 2>/dev/null; then fail "uninstalled a foreign folder"; fi
[ -f "$tmp/elsewhere/keep" ] || fail "a foreign folder was touched"

sh "$tmp/new.run" --uninstall --target "$target" 2>"$tmp/log-un" || fail "uninstall: $(cat "$tmp/log-un")"
[ ! -e "$XDG_CONFIG_HOME/autostart/$APP_ID.desktop" ] || fail "the login-start entry was left"
after="$(snapshot)"
[ "$before" = "$after" ] || fail "the user's folders differ after uninstall: $(diff <(echo "$before") <(echo "$after"))"

# From empty user folders, too: what the install made goes again.
rm -rf "$u"
mkdir -p "$HOME"
before="$(snapshot)"
sh "$tmp/new.run" --passive 2>"$tmp/log-default" || fail "install: $(cat "$tmp/log-default")"
[ -x "$XDG_DATA_HOME/qn-varnolt-desktop/qn-varnolt-desktop" ] || fail "not installed into the default folder"
sh "$tmp/new.run" --uninstall 2>"$tmp/log-un2" || fail "uninstall: $(cat "$tmp/log-un2")"
after="$(snapshot)"
[ "$before" = "$after" ] || fail "the empty folders differ after uninstall: $(diff <(echo "$before") <(echo "$after"))"
echo "installer tests passed"
