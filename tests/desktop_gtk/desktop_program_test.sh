#!/usr/bin/env bash
# The real program under a display and a bus of its own: the page's desktop
# commands answer and change the records, the tray item shows the menu in
# the page's language, its items reach the page, and its quit ends the
# program with code 0.
set -euo pipefail
PROGRAM="$1"

# Always a display and a session bus of its own, whatever the caller has:
# the program's windows, tray item and media player stay out of a real
# desktop.
if [ -z "${QN_DESKTOP_TEST_WRAPPED:-}" ]; then
  export QN_DESKTOP_TEST_WRAPPED=1 LIBGL_ALWAYS_SOFTWARE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  exec "$(dirname "$0")/../../scripts/private-display.sh" dbus-run-session -- bash "$0" "$@"
fi

WORK="$(mktemp -d)"
PID=""
WATCHER=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  [ -n "$WATCHER" ] && kill "$WATCHER" 2>/dev/null || true
  # The web engine's helper processes outlive the program by a moment and may
  # still be writing their shader cache here: try again until they are gone.
  for _ in $(seq 50); do
    rm -rf "$WORK" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "warning: could not remove $WORK" >&2
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache"
unset LOCALAPPDATA
# A runtime folder of its own, so that no other running copy of the program
# takes these starts over as second starts.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
DATA="$XDG_CONFIG_HOME/com.varnolt.qn.desktop"
OUT="$WORK/out.log"

fail() {
  echo "FAIL: $*" >&2
  echo "--- program output" >&2
  cat "$OUT" >&2 || true
  exit 1
}

# Waits until the program's output has a line matching $1.
wait_for() {
  for _ in $(seq 300); do
    grep -qE -- "$1" "$OUT" && return 0
    kill -0 "$PID" 2>/dev/null || fail "the program ended while waiting for: $1"
    sleep 0.1
  done
  fail "no line matching: $1"
}

# Waits up to $1 tenths of a second for the program to end; its exit code
# is then in CODE.
wait_exit() {
  for _ in $(seq "$1"); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  set +e
  wait "$PID"
  CODE=$?
  set -e
  PID=""
}

cat > "$WORK/page.js" <<'JS'
(async () => {
  if (window.__qnDesktopTest) return;
  window.__qnDesktopTest = true;
  window.addEventListener('qn:desktop-media', (e) => console.log('page-event media ' + e.detail));
  window.addEventListener('qn:desktop-feature', (e) => console.log('page-event feature ' + e.detail));
  // The client itself tells the program its language and marks today at
  // every load: switch the client to English first, so both say the same.
  if (localStorage.getItem('qn-language') !== 'en') {
    localStorage.setItem('qn-language', 'en');
    location.reload();
    return;
  }
  const now = new Date();
  const day = [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
  const ipc = window.__QN_IPC__;
  const steps = [
    ['desktop_info', {}],
    ['desktop_reported', {}],
    ['desktop_language', { language: 'en' }],
    ['desktop_close_to_tray', { enabled: false }],
    ['desktop_mark_active', { day }],
    ['desktop_mark_active', { day }],
    ['desktop_autostart', { enabled: true }],
    ['desktop_autostart', {}],
    ['desktop_info', {}],
  ];
  for (const [cmd, args] of steps) {
    try { await ipc.invoke(cmd, args); } catch (e) { console.log('step failed ' + cmd + ' ' + e); }
  }
  console.log('page-steps done');
})();
JS

QN_TEST_REPORT=1 QN_TEST_SCRIPT="$WORK/page.js" "$PROGRAM" > "$OUT" 2>&1 &
PID=$!
wait_for "page-steps done"
grep -q "step failed" "$OUT" && fail "a desktop command failed"

# The window's icon, as the window manager reads it: the program's icon in
# every size of its group; the 32-pixel one is the logo's badge (a pink
# frame around black), not a generic picture.
WID="$(xdotool search --sync --onlyvisible --name '^QN VARNOLT$' | head -1)"
[ -n "$WID" ] || fail "no window named QN VARNOLT"
xprop -id "$WID" -notype -f _NET_WM_ICON 32c _NET_WM_ICON > "$WORK/icon.txt" || fail "xprop"
python3 - "$WORK/icon.txt" <<'PY' || fail "window icon: $(head -c 300 "$WORK/icon.txt")"
import sys
text = open(sys.argv[1]).read()
values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()]
images = {}
while len(values) >= 2:
    w, h = values[0], values[1]
    images[(w, h)] = values[2:2 + w * h]
    values = values[2 + w * h:]
sizes = sorted(images)
assert sizes == [(s, s) for s in (16, 24, 32, 48, 64, 256)], sizes
pixels = images[(32, 32)]
argb = lambda x, y: [(pixels[y * 32 + x] >> shift) & 0xff for shift in (24, 16, 8, 0)]
a, r, g, b = argb(16, 8)     # the black field inside the frame, above the letters
assert a == 255 and max(r, g, b) < 40, argb(16, 8)
a, r, g, b = argb(16, 1)     # the frame's top edge
assert a > 200 and r > 150 and g < 130 and b < 150, argb(16, 1)
assert argb(0, 0)[0] == 0, argb(0, 0)  # a round corner: transparent
PY

# desktop_info on a first start, then after the commands.
grep -qE 'ipc desktop_info .* ok \{"version":"[0-9.]+","installId":"pc-[0-9a-f]{32}","firstRun":true,"updatedFrom":null,"how":"icon","reported":false,"autostart":false,"closeToTray":true\}' "$OUT" \
  || fail "first desktop_info"
grep -qE 'ipc desktop_info .* ok \{.*"reported":true,"autostart":true,"closeToTray":false\}' "$OUT" || fail "later desktop_info"
[ "$(grep -cE 'ipc desktop_mark_active .* ok true' "$OUT")" = 1 ] || fail "mark_active true once"
grep -qE 'ipc desktop_mark_active .* ok false' "$OUT" || fail "mark_active false the second time"
grep -q 'page-event feature close_to_tray_off' "$OUT" || fail "close_to_tray_off event"
grep -q 'page-event feature autostart_on' "$OUT" || fail "autostart_on event"

# The records and the login entry.
grep -q "\"activeDay\": \"$(date +%F)\"" "$DATA/install.json" || fail "install.json activeDay"
[ "$(tail -c 1 "$DATA/install.json")" = "}" ] || fail "install.json ends with }"
printf '{\n  "closeToTray": false,\n  "toldAboutTray": false\n}' | cmp -s - "$DATA/settings.json" || fail "settings.json"
grep -qE '^Exec=".*" --autostart$' "$XDG_CONFIG_HOME/autostart/com.varnolt.qn.desktop.desktop" || fail "login entry"

# The tray item: English menu with the switches' marks.
ITEM="org.kde.StatusNotifierItem-$PID-1"
LAYOUT="$(gdbus call --session --dest "$ITEM" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')"
for label in "Open QN VARNOLT" "Play / Pause" "Next song" "Previous song" "Start when you log in" "Keep playing when closed" "Quit QN VARNOLT"; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "menu label $label: $LAYOUT"
done
grep -qF "'label': <'Start when you log in'>, 'enabled': <true>, 'visible': <true>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>" <<<"$LAYOUT" \
  || fail "autostart mark: $LAYOUT"
grep -qF "'label': <'Keep playing when closed'>, 'enabled': <true>, 'visible': <true>, 'toggle-type': <'checkmark'>, 'toggle-state': <0>" <<<"$LAYOUT" \
  || fail "close_to_tray mark: $LAYOUT"
TOOLTIP="$(gdbus call --session --dest "$ITEM" --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip)"
grep -qF "'QN VARNOLT'" <<<"$TOOLTIP" || fail "tooltip: $TOOLTIP"

# "Next song" reaches the page, then the tray feature event.
gdbus call --session --dest "$ITEM" --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<0>' 0 > /dev/null
wait_for "page-event feature tray"
grep -A1 "page-event media next" "$OUT" | grep -q "page-event feature tray" || fail "media next, then feature tray"

# Quit from the tray: the program ends with code 0.
gdbus call --session --dest "$ITEM" --object-path /MenuBar --method com.canonical.dbusmenu.Event 10 clicked '<0>' 0 > /dev/null || true
wait_exit 100
[ "$CODE" = 0 ] || fail "exit code $CODE after quit"

# The web engine's folders: the page's storage (its language above) beside
# the program's data, the engine's caches in the user's cache folder.
WEB_DATA="$XDG_DATA_HOME/com.varnolt.qn.desktop/webview"
WEB_CACHE="$XDG_CACHE_HOME/com.varnolt.qn.desktop/webview"
[ -n "$(find "$WEB_DATA" -path '*localstorage*' -type f 2>/dev/null | head -1)" ] \
  || fail "no page storage in $WEB_DATA: $(find "$WORK" | sed "s|$WORK||" | head -40)"
[ -n "$(find "$WEB_CACHE" -mindepth 1 2>/dev/null | head -1)" ] \
  || fail "no web engine cache in $WEB_CACHE: $(find "$WORK" | sed "s|$WORK||" | head -40)"
[ ! -e "$WEB_DATA/cache" ] || fail "web engine cache left in the data folder"

# A second start, as the login entry makes it, on a desktop without a tray
# (no StatusNotifierWatcher on the bus): the window shows, since nothing
# could bring a hidden one back. Launch kind "autostart", the same install
# id, reported false again; desktop_quit ends it with code 0 although
# keep-playing would hide a playing window.
FIRST_ID="$(grep -oE '"installId":"pc-[0-9a-f]{32}"' "$OUT" | head -1)"
cat > "$WORK/page.js" <<'JS'
(async () => {
  if (window.__qnDesktopTest) return;
  window.__qnDesktopTest = true;
  await window.__QN_IPC__.invoke('desktop_info', {});
  await window.__QN_IPC__.invoke('desktop_close_to_tray', { enabled: true });
  window.__QN_IPC__.invoke('desktop_quit', {});
})();
JS
QN_TEST_REPORT=1 QN_TEST_SCRIPT="$WORK/page.js" "$PROGRAM" --autostart > "$OUT" 2>&1 &
PID=$!
wait_exit 300
[ "$CODE" = 0 ] || fail "exit code $CODE after desktop_quit"
grep -q "qn-test: window main shown" "$OUT" || fail "window shown at an autostart without a tray"
grep -qE "ipc desktop_info .* ok \{\"version\":\"[0-9.]+\",$FIRST_ID,\"firstRun\":false,\"updatedFrom\":null,\"how\":\"autostart\",\"reported\":false,\"autostart\":true,\"closeToTray\":false\}" "$OUT" \
  || fail "desktop_info at the second start"

# With a tray on the desktop, a start by the login entry stays hidden.
/usr/bin/python3 -m dbusmock --session org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher \
  > "$WORK/watcher.log" 2>&1 &
WATCHER=$!
for _ in $(seq 300); do
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s '' '' \
    > /dev/null 2>&1 && break
  kill -0 "$WATCHER" 2>/dev/null || { cat "$WORK/watcher.log" >&2; fail "the fake tray ended"; }
  sleep 0.1
done
QN_TEST_REPORT=1 QN_TEST_SCRIPT="$WORK/page.js" "$PROGRAM" --autostart > "$OUT" 2>&1 &
PID=$!
wait_exit 300
[ "$CODE" = 0 ] || fail "exit code $CODE after desktop_quit"
grep -q "qn-test: window main hidden" "$OUT" || fail "window hidden at an autostart with a tray"
echo "ok"
