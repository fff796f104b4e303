#!/usr/bin/env bash
# Registers the program with the user's desktop: its menu entry, its icons and
# the handler of qnvarnolt: links (x-scheme-handler/qnvarnolt), so that a
# browser hands such a link to the program as its only argument.
#
#   install-desktop-entry.sh /path/to/qn-varnolt-desktop
#
# The icons come from context/icons/ of this tree, or from QN_ICON_DIR (the
# installer's copy).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icon_dir="${QN_ICON_DIR:-$ROOT/context/icons}"
APP_ID="com.varnolt.qn.desktop"
program="$(realpath "${1:?usage: $0 /path/to/qn-varnolt-desktop}")"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data_home/applications"
entry="$apps/$APP_ID.desktop"

# Exec quoting of the desktop entry format: plain paths stay bare; anything
# else is double-quoted, with ", `, $ and \ escaped, every \ doubled once
# more because the value itself is a string with escapes, and % doubled so
# that it starts no field code. GLib looks for the command's first word before
# it reads "%%" as "%", and skips an entry whose program it cannot find: a
# path with a % is handed to env.
exec_quote() {
  local s="$1"
  if [[ "$s" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
    printf '%s' "$s"
    return
  fi
  [[ "$s" != *%* ]] || printf 'env '
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//\`/\\\`}"
  s="${s//\$/\\\$}"
  s="${s//\\/\\\\}"
  s="${s//%/%%}"
  printf '"%s"' "$s"
}

mkdir -p "$apps"
cat >"$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=QN VARNOLT
Name[th]=QN VARNOLT
Comment=Listen to QN VARNOLT
Comment[th]=ฟังเพลงบน QN VARNOLT
Exec=$(exec_quote "$program") %u
Icon=$APP_ID
Terminal=false
StartupNotify=true
StartupWMClass=$APP_ID
Categories=AudioVideo;Audio;Player;
MimeType=x-scheme-handler/qnvarnolt;
ENTRY
mv "$entry.tmp" "$entry"

for icon in "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png"; do
  size="${icon%%:*}"
  dir="$data_home/icons/hicolor/$size/apps"
  mkdir -p "$dir"
  cp "$icon_dir/${icon#*:}" "$dir/$APP_ID.png"
done

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default "$APP_ID.desktop" x-scheme-handler/qnvarnolt || true
fi
