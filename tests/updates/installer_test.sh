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
  # An update that cannot write the desktop entry keeps the entry and icons
  # in place, and its record still lists them.
  desktop_files="$(find "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons" -name "$APP_ID.*" | sort)"
  unshare -rm sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && sh "$2" --passive --target "$3"' \
    sh "$XDG_DATA_HOME/applications" "$tmp/new.run" "$target" 2>"$tmp/log-ro-apps" ||
    fail "update with a read-only applications folder: $(cat "$tmp/log-ro-apps")"
  [ "$desktop_files" = "$(find "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons" -name "$APP_ID.*" | sort)" ] ||
    fail "a failed registration removed the earlier one: $(cat "$tmp/log-ro-apps")"
  printf '%s\n' "$desktop_files" | while IFS= read -r file; do
    grep -qxF "placed $file" "$target/.qn-varnolt-install" || fail "the record lost $file"
  done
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

# Targets that are not a folder for the program alone are refused before
# anything changes, as are folders of the user's that hold files and were
# not set up by the installer: a folder of icons of the user's among them.
mkdir -p "$u/Apps/icons/hicolor" "$u/empty"
echo mine >"$u/Apps/icons/hicolor/mine.png"
before="$(snapshot)"
while IFS='|' read -r spelling why; do
  [ -n "$spelling" ] || continue
  spelling="$(eval "printf '%s' \"$spelling\"")"
  if sh "$tmp/new.run" --passive --target "$spelling" 2>"$tmp/log-refused"; then fail "installed into $spelling"; fi
  grep -q "refused: .*$why" "$tmp/log-refused" || fail "$spelling: $(cat "$tmp/log-refused")"
  [ ! -e "/qn-varnolt-desktop" ] && [ ! -e "/.qn-varnolt-install" ] || fail "$spelling: installed into /"
  [ "$before" = "$(snapshot)" ] || fail "$spelling: the user's folders changed"
done <<'CASES'
/|the root of the file system
//|the root of the file system
/./|the root of the file system
/usr/..|the root of the file system
///tmp/../|the root of the file system
$HOME|your home folder
$HOME/|your home folder
$HOME/./|your home folder
$XDG_DATA_HOME|an XDG base folder
$XDG_CONFIG_HOME//|an XDG base folder
$HOME/.cache|an XDG base folder
$u/Apps|holds files and was not set up by this installer
$u/Apps/icons|holds files and was not set up by this installer
CASES
sh "$tmp/new.run" --uninstall --target "$u/Apps" 2>/dev/null && fail "uninstalled a folder of the user's"
[ "$before" = "$(snapshot)" ] || fail "--uninstall changed a folder of the user's"

# A FIFO in the record's place is not read (nothing would ever write it).
mkdir -p "$u/fifo" && mkfifo "$u/fifo/.qn-varnolt-install"
before="$(snapshot)"
for action in --passive --uninstall; do
  set +e
  timeout 60 sh "$tmp/new.run" "$action" --target "$u/fifo" 2>"$tmp/log-fifo"
  code=$?
  set -e
  [ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "$action with a FIFO for the record: exit code $code"
done
grep -q "no QN VARNOLT installed" "$tmp/log-fifo" || fail "uninstall with a FIFO for the record: $(cat "$tmp/log-fifo")"
[ "$before" = "$(snapshot)" ] || fail "a FIFO for the record: the user's folders changed"
rm -rf "$u/fifo"
# Nor is a FIFO in the desktop entry's place, which is not this copy's (in
# folders of its own: what the entry's copy placed stays).
(
  export XDG_DATA_HOME="$tmp/fifo/data" XDG_CONFIG_HOME="$tmp/fifo/config"
  sh "$tmp/new.run" --passive --target "$tmp/fifo/qn" 2>/dev/null || fail "install"
  rm "$XDG_DATA_HOME/applications/$APP_ID.desktop" && mkfifo "$XDG_DATA_HOME/applications/$APP_ID.desktop"
  timeout 60 sh "$tmp/new.run" --uninstall --target "$tmp/fifo/qn" 2>"$tmp/log-fifo" ||
    fail "uninstall with a FIFO for the desktop entry: $(cat "$tmp/log-fifo")"
  [ ! -e "$tmp/fifo/qn" ] && [ -p "$XDG_DATA_HOME/applications/$APP_ID.desktop" ] ||
    fail "uninstall with a FIFO for the desktop entry: $(cat "$tmp/log-fifo")"
)
rm -rf "$tmp/fifo"

# A folder of the installer's keeps what the user put there since, across an
# update and --uninstall; the folder itself stays for it.
sh "$tmp/old.run" --passive --target "$u/empty" 2>/dev/null || fail "install into an empty folder"
echo mine >"$u/empty/notes.txt"
mkdir -p "$u/empty/icons" && echo mine >"$u/empty/icons/mine.png"
# (a record edited by hand or damaged names them: still the user's)
printf 'placed %s\n' "$u/empty/notes.txt" "$u/empty/../empty/icons/mine.png" >>"$u/empty/.qn-varnolt-install"
sh "$tmp/new.run" --passive --target "$u/empty" 2>/dev/null || fail "update"
sh "$tmp/new.run" --uninstall --target "$u/empty" 2>/dev/null || fail "uninstall"
[ "$(cd "$u/empty" && find . | sort | tr '\n' ' ')" = ". ./icons ./icons/mine.png ./notes.txt " ] ||
  fail "the user's files in the program's folder: $(cd "$u/empty" && find .)"
rm -rf "$u/Apps" "$u/empty"

# A record of an earlier installer (which kept icons and a script beside the
# program), in a folder of the user's and in the home folder itself:
# --uninstall removes the program and the record only.
for old_place in "$u/old" "$HOME"; do
  mkdir -p "$old_place/icons"
  echo mine >"$old_place/icons/mine.png"
  echo mine >"$old_place/install-desktop-entry.sh"
  printf '# QN VARNOLT install record\nversion 0.9.0\n' >"$old_place/.qn-varnolt-install"
  cp "$tmp/program-old" "$old_place/qn-varnolt-desktop"
  sh "$tmp/new.run" --uninstall --target "$old_place" 2>"$tmp/log-old-record" || fail "uninstall: $(cat "$tmp/log-old-record")"
  [ "$(cd "$old_place" && find . | sort | tr '\n' ' ')" = ". ./icons ./icons/mine.png ./install-desktop-entry.sh " ] ||
    fail "an earlier installer's record in $old_place: $(cd "$old_place" && find .)"
  rm -rf "$old_place/icons" "$old_place/install-desktop-entry.sh"
done
rmdir "$u/old"

# A copy cut inside its shell header says so, fails and changes nothing.
before="$(snapshot)"
header_size="$(grep -a -b -m 1 -x "__QN_PAYLOAD_BELOW__" "$tmp/new.run" | cut -d: -f1)"
for size in 200 4000 $((header_size - 20)); do
  head -c "$size" "$tmp/new.run" >"$tmp/header.run"
  if sh "$tmp/header.run" --passive 2>"$tmp/log-header"; then fail "a header cut at $size bytes ended with success"; fi
  grep -q "incomplete or damaged" "$tmp/log-header" || fail "cut at $size: $(cat "$tmp/log-header")"
  [ "$before" = "$(snapshot)" ] || fail "a header cut at $size bytes changed the user's folders"
done

# Without HOME (the XDG folders given) the install is whole.
env -u HOME sh "$tmp/new.run" --passive --target "$tmp/no-home" 2>"$tmp/log-nohome" ||
  fail "install without HOME: $(cat "$tmp/log-nohome")"
[ -x "$tmp/no-home/qn-varnolt-desktop" ] && [ -f "$XDG_DATA_HOME/applications/$APP_ID.desktop" ] ||
  fail "install without HOME: $(cat "$tmp/log-nohome")"
env -u HOME sh "$tmp/new.run" --uninstall --target "$tmp/no-home" 2>/dev/null || fail "uninstall without HOME"
[ "$before" = "$(snapshot)" ] || fail "install and uninstall without HOME: $(diff <(echo "$before") <(snapshot))"

# Two copies: the default one, then another one, which takes over the menu
# entry and the link handler. Uninstalling the first leaves the second whole;
# a login-start entry of the second stays too.
sh "$tmp/old.run" --passive 2>/dev/null || fail "install the default copy"
two="$u/second copy"
sh "$tmp/new.run" --passive --target "$two" 2>/dev/null || fail "install the second copy"
mkdir -p "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nExec="%s/qn-varnolt-desktop" --autostart\n' "$two" >"$login"
# (the second copy's record may take over folders the first one made)
files() { (cd "$u" && find . -type f -not -path ./data/qn-varnolt-desktop/\* -not -name .qn-varnolt-install -exec sha256sum {} + | sort); }
kept="$(files)"
sh "$tmp/new.run" --uninstall 2>"$tmp/log-two" || fail "uninstall the default copy: $(cat "$tmp/log-two")"
[ ! -e "$XDG_DATA_HOME/qn-varnolt-desktop" ] || fail "the default copy is still there"
[ "$kept" = "$(files)" ] || fail "uninstalling one copy changed the other: $(diff <(echo "$kept") <(files))"
sh "$tmp/new.run" --uninstall --target "$two" 2>/dev/null || fail "uninstall the second copy"
[ ! -e "$login" ] || fail "the second copy's login-start entry was left"
rmdir "$XDG_CONFIG_HOME/autostart"
[ "$before" = "$(snapshot)" ] || fail "two copies: $(diff <(echo "$before") <(snapshot))"

# xdg-open's generic mode (LXQt, LXDE, i3, no desktop named) starts the
# program a link is for, as a browser hands it over (it only looks for the
# handler when there is a display; the stand-in program needs none).
if command -v xdg-open >/dev/null && command -v xdg-mime >/dev/null; then
  sh "$tmp/new.run" --passive 2>/dev/null || fail "install"
  rm -f "$tmp/started"
  env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u GNOME_DESKTOP_SESSION_ID -u KDE_FULL_SESSION \
    -u MATE_DESKTOP_SESSION_ID -u XDG_SESSION_DESKTOP -u WAYLAND_DISPLAY -u BROWSER DISPLAY="${DISPLAY:-:99}" \
    xdg-open "qnvarnolt://track/42" >"$tmp/log-open" 2>&1 || fail "xdg-open: $(cat "$tmp/log-open")"
  wait_started "new qnvarnolt://track/42"
  sh "$tmp/new.run" --uninstall 2>/dev/null || fail "uninstall"
fi

# In a private mount namespace: a full disk names its cause and a failed
# first install leaves nothing behind; without HOME and the XDG folders the
# home folder comes from the user database.
if unshare -rm true 2>/dev/null; then
  { printf '#!/bin/sh\nexit 0\n'; head -c 2000000 /dev/urandom; } >"$tmp/program-big"
  "$make_installer" --program "$tmp/program-big" --version 1.2.0 --out "$tmp/big.run" --no-strip
  mkdir -p "$tmp/small"
  if unshare -rm sh -c 'mount -t tmpfs -o size=512k tmpfs "$1" && mkdir "$1/config" &&
      XDG_DATA_HOME="$1" XDG_CONFIG_HOME="$1/config" sh "$2" --passive --report "$3" 2>"$4";
      code=$?; find "$1" -mindepth 1 >"$5"; exit $code' \
      sh "$tmp/small" "$tmp/big.run" "$tmp/report-full" "$tmp/log-full" "$tmp/left-full"; then
    fail "installed onto a full disk"
  fi
  grep -q "No space left on device" "$tmp/report-full" || fail "full disk: $(cat "$tmp/report-full" "$tmp/log-full")"
  [ "$(cat "$tmp/left-full")" = "$tmp/small/config" ] ||
    fail "a failed first install left: $(cat "$tmp/left-full")"

  unshare -rm sh -c 'home="$(getent passwd 0 | cut -d: -f6)" && mount -t tmpfs tmpfs "$home" &&
      env -u HOME -u XDG_DATA_HOME -u XDG_CONFIG_HOME sh "$1" --passive --target "$2" 2>"$3" &&
      [ -x "$2/qn-varnolt-desktop" ] && [ -f "$home/.local/share/applications/com.varnolt.qn.desktop.desktop" ]' \
    sh "$tmp/new.run" "$tmp/no-home-2" "$tmp/log-nohome2" || fail "install without HOME: $(cat "$tmp/log-nohome2")"
  rm -rf "$tmp/no-home-2"
fi

# A machine without a library the program needs: the installer names it
# and installs nothing.
if command -v cc >/dev/null; then
  mkdir -p "$tmp/lib" "$tmp/missing"
  printf 'int qn_missing(void) { return 0; }\n' >"$tmp/lib/missing.c"
  printf 'int qn_missing(void);\nint main(void) { return qn_missing(); }\n' >"$tmp/lib/main.c"
  cc -shared -fPIC -Wl,-soname,libqnmissing.so.1 -o "$tmp/lib/libqnmissing.so.1" "$tmp/lib/missing.c"
  cc -o "$tmp/lib/program-elf" "$tmp/lib/main.c" "$tmp/lib/libqnmissing.so.1"
  LD_LIBRARY_PATH="$tmp/lib" "$make_installer" --program "$tmp/lib/program-elf" --version 1.3.0 --out "$tmp/elf.run" --no-strip
  tail -n +"$(awk '/^__QN_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$tmp/elf.run")" "$tmp/elf.run" |
    tar -xzOf - ./libraries | grep -qx "libc.so.6 libc6" || fail "the package does not name the C library's package"
  before="$(snapshot)"
  if sh "$tmp/elf.run" --passive --target "$tmp/missing/qn" 2>"$tmp/log-lib"; then fail "installed without its library"; fi
  grep -q "this system lacks libraries the program needs: libqnmissing.so.1" "$tmp/log-lib" || fail "missing library: $(cat "$tmp/log-lib")"
  [ -z "$(ls -A "$tmp/missing")" ] && [ "$before" = "$(snapshot)" ] || fail "a failed install left files"
fi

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
