#!/bin/sh
# QN VARNOLT @VERSION@ for Linux (@ARCH@): a self-extracting installer. It
# installs the program into a folder of the user's (no root needed) and
# registers its desktop entry, icons and the handler of qnvarnolt: links.
#
#   sh installer.run [--passive] [--target DIR] [--wait-pid PID] [--start] [--remove-installer] [--report FILE]
#   sh installer.run --uninstall [--target DIR]
#
#   --passive           install without asking
#   --target DIR        the program's folder (default: $XDG_DATA_HOME/qn-varnolt-desktop)
#   --wait-pid PID      wait until that process has ended before installing
#   --start             start the installed program when done (the one in place when the install fails)
#   --remove-installer  delete this file (and its folder, when empty) when done
#   --report FILE       when the install fails, write the version and the reason there
#   --uninstall         remove the program and everything this installer placed for it
#
# The program's updater starts it with all but --uninstall. The archive
# follows the line __QN_PAYLOAD_BELOW__ as a gzip-compressed tar. Written for
# any POSIX shell: it is started as "sh installer.run", so it runs from a
# folder mounted noexec too.
set -eu

APP_ID=com.varnolt.qn.desktop
PROGRAM=qn-varnolt-desktop
RECORD=.qn-varnolt-install
VERSION='@VERSION@'

log() { printf 'qn-installer: %s\n' "$*" >&2; }
usage() { sed -n '6,15s/^# \{0,1\}//p' "$self"; }

self="$(readlink -f "$0")"
passive=0 target="" wait_pid="" start=0 remove_installer=0 report="" uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --passive) passive=1 ;;
    --target) [ $# -ge 2 ] || { usage >&2; exit 2; }; target="$2"; shift ;;
    --wait-pid) [ $# -ge 2 ] || { usage >&2; exit 2; }; wait_pid="$2"; shift ;;
    --start) start=1 ;;
    --remove-installer) remove_installer=1 ;;
    --report) [ $# -ge 2 ] || { usage >&2; exit 2; }; report="$2"; shift ;;
    --uninstall) uninstall=1 ;;
    -h | --help) usage; exit 0 ;;
    *) log "unknown argument: $1"; usage >&2; exit 2 ;;
  esac
  shift
done

# Folders whose names hold a control character cannot be written into a
# desktop entry or the install record: refused.
plain_path() {
  case "$1" in *[[:cntrl:]]*) log "$2 has a control character in its name: not supported"; exit 2 ;; esac
}
xdg_home() { # variable value, fallback under HOME
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) [ -n "${HOME:-}" ] || { log "HOME is not set"; exit 2; }; printf '%s/%s' "$HOME" "$2" ;;
  esac
}
data_home="$(xdg_home "${XDG_DATA_HOME:-}" .local/share)"
config_home="$(xdg_home "${XDG_CONFIG_HOME:-}" .config)"
[ -n "$target" ] || target="$data_home/qn-varnolt-desktop"
case "$target" in /*) ;; *) target="$PWD/$target" ;; esac
target="${target%/}"
plain_path "$target" "the program's folder"
plain_path "$data_home" "the data folder"
plain_path "$config_home" "the settings folder"

apps="$data_home/applications"
entry="$apps/$APP_ID.desktop"
autostart="$config_home/autostart/$APP_ID.desktop"
icons="$data_home/icons/hicolor"

# The Exec value that runs the program with `rest` after it: the path always
# quoted ('"', '`', '$' and '\' escaped), then escaped once more for a string
# value of the key file, and '%' doubled so that it starts no field code. GLib
# looks for the command's first word before it turns "%%" back into "%", and
# drops an entry whose program it cannot find: a path with a '%' is handed to
# env instead.
exec_line() {
  case "$1" in *%*) printf 'env ' ;; esac
  printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/^/"/' -e 's/$/"/' -e 's/\\/\\\\/g' -e 's/%/%%/g'
  printf ' %s' "$2"
}

# Copies a desktop entry with `exec` as the Exec value of its main group
# (added when the group has none) and without TryExec, which would name the
# old place.
point_autostart() {
  QN_EXEC="$1" awk '
    function close_group() { if (main && !done) print "Exec=" ENVIRON["QN_EXEC"]; done = done || main }
    /^\[/ { close_group(); main = ($0 == "[Desktop Entry]"); print; next }
    main && /^[ \t]*(Try)?Exec[ \t]*=/ {
      if ($0 ~ /^[ \t]*Exec/ && !done) { print "Exec=" ENVIRON["QN_EXEC"]; done = 1 }
      next
    }
    { print }
    END { close_group() }'
}

# --- Uninstall -----------------------------------------------------------

# Removes this program's id from the values of a mimeapps.list; a group left
# empty by that goes too. The file goes when the install made it and nothing
# is left in it.
unregister_handler() {
  list="$1"
  [ -f "$list" ] || return 0
  awk -v id="$APP_ID.desktop" '
    function flush() { if (header != "" && (kept || !dropped)) { print header; for (i = 1; i <= n; i++) print body[i] }
                       header = ""; n = 0; kept = 0; dropped = 0 }
    /^\[/ { flush(); header = $0; next }
    {
      line = $0
      if (index(line, "=") > 0 && line !~ /^[ \t]*#/) {
        key = substr(line, 1, index(line, "=") - 1); value = substr(line, index(line, "=") + 1)
        m = split(value, parts, ";"); out = ""; found = 0
        for (j = 1; j <= m; j++) { if (parts[j] == id) found = 1; else if (parts[j] != "") out = out parts[j] ";" }
        if (found && out == "") { dropped = 1; next }
        if (found) line = key "=" out
      }
      if (header == "") { print line; next }
      body[++n] = line; if (line !~ /^[ \t]*$/) kept = 1
    }
    END { flush() }' "$list" >"$list.qn-tmp" && mv -f "$list.qn-tmp" "$list"
  if recorded made-file "$list" && ! grep -q '[^[:space:]]' "$list"; then rm -f "$list"; fi
}

recorded() { # kind path: whether the install record lists it
  [ -f "$target/$RECORD" ] && grep -qxF "$1 $2" "$target/$RECORD"
}

do_uninstall() {
  if [ ! -f "$target/$RECORD" ] &&
    ! { [ -f "$target/install-desktop-entry.sh" ] && [ -d "$target/icons" ]; }; then
    log "no QN VARNOLT installed by this installer in $target (give its folder with --target)"
    exit 1
  fi
  rm -f "$entry" "$autostart"
  for icon in "$icons"/*/apps/"$APP_ID".png "$icons"/*/apps/"$APP_ID".svg; do
    [ -e "$icon" ] && rm -f "$icon"
  done
  unregister_handler "$config_home/mimeapps.list"
  unregister_handler "$apps/mimeapps.list"
  if recorded made-file "$apps/mimeinfo.cache"; then
    rm -f "$apps/mimeinfo.cache"
  elif [ -d "$apps" ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$apps" 2>/dev/null || true
  fi
  # Folders the install made, the deepest first, when nothing else is in them.
  made_dirs="$(sed -n 's/^made-dir //p' "$target/$RECORD" 2>/dev/null | sort -r)" || made_dirs=""
  rm -f "$target/$PROGRAM" "$target/$RECORD" "$target/install-desktop-entry.sh"
  rm -rf "$target/icons" "$target"/.incoming-*
  rmdir "$target" 2>/dev/null || log "kept $target: it holds files this installer did not place"
  printf '%s\n' "$made_dirs" | while IFS= read -r dir; do
    [ -n "$dir" ] && [ "$dir" != "$target" ] && rmdir "$dir" 2>/dev/null || true
  done
  log "removed QN VARNOLT from $target (your settings and data stay in $config_home/$APP_ID and $data_home/$APP_ID)"
}

if [ "$uninstall" -eq 1 ]; then
  do_uninstall
  exit 0
fi

# --- Install -------------------------------------------------------------

if [ "$passive" -eq 0 ]; then
  if [ ! -t 0 ]; then
    log "not a terminal: run with --passive to install without asking"
    exit 2
  fi
  printf 'Install QN VARNOLT %s into %s? [y/N] ' "$VERSION" "$target"
  read -r answer || answer=""
  case "$answer" in y | Y | yes) ;; *) log "nothing installed"; exit 1 ;; esac
fi

if [ -n "$wait_pid" ]; then
  case "$wait_pid" in *[!0-9]*) log "--wait-pid takes a process id"; exit 2 ;; esac
  # The program ends in order once it has started this installer.
  i=0
  while [ "$i" -lt 600 ] && kill -0 "$wait_pid" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  if kill -0 "$wait_pid" 2>/dev/null; then log "process $wait_pid still runs; installing anyway"; fi
fi

start_program() {
  cd "${HOME:-/}"
  if command -v setsid >/dev/null 2>&1; then
    setsid "$target/$PROGRAM" </dev/null &
  else
    "$target/$PROGRAM" </dev/null &
  fi
  log "started $target/$PROGRAM (pid $!)"
}

# What the install made that was not there before: folders and shared
# files. The record keeps them for --uninstall, across updates too.
made=""
if [ -f "$target/$RECORD" ]; then made="$(grep -E '^made-(dir|file) ' "$target/$RECORD" || true)"; fi
note_made() { # kind path
  case "
$made
" in *"
$1 $2
"*) return 0 ;; esac
  made="${made:+$made
}$1 $2"
}
make_dir_error=""
make_dir() { # like mkdir -p, noting each folder it makes
  [ -d "$1" ] && return 0
  make_dir "$(dirname "$1")" || return 1
  if ! make_dir_error="$(mkdir "$1" 2>&1)"; then
    [ -d "$1" ] && return 0
    return 1
  fi
  note_made made-dir "$1"
}

# The reason of a failed step, for the log and the report.
reason=""
fail() {
  reason="$1"
  exit 1
}
step() { # what, command...: runs the command, and fails with its last error line
  what="$1"
  shift
  if ! out="$("$@" 2>&1)"; then
    fail "$what: $(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)"
  fi
}

# When the install fails after the program ended for it, the program that
# is in place is started again, and learns why from the report.
stage=""
on_exit() {
  code=$?
  set +e
  [ -n "$stage" ] && rm -rf "$stage"
  if [ "$code" -ne 0 ]; then
    [ -n "$reason" ] || reason="the installer ended with code $code"
    log "the install failed: $reason"
    if [ -n "$report" ]; then
      { printf '%s\n%s\n' "$VERSION" "$reason" >"$report.tmp" && mv -f "$report.tmp" "$report"; } 2>/dev/null ||
        log "could not write the report $report"
    fi
    if [ "$start" -eq 1 ] && [ -f "$target/$PROGRAM" ] && [ -x "$target/$PROGRAM" ]; then
      log "starting the program that is in place"
      start_program
    fi
  fi
  # Done or failed, a package the program put down for this install goes:
  # the next try downloads it again.
  if [ "$remove_installer" -eq 1 ]; then
    rm -f "$self"
    rmdir "$(dirname "$self")" 2>/dev/null || true
  fi
}
trap on_exit EXIT
trap 'exit 130' INT TERM HUP

unpack() {
  line="$(awk '/^__QN_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self")"
  [ -n "$line" ] || { echo "the package has no archive"; return 1; }
  tail -n +"$line" "$self" | tar -xzf - -C "$stage"
}

make_dir "$target" || fail "making the folder $target: $make_dir_error"
step "writing into $target" mkdir "$target/.probe-$$"
rmdir "$target/.probe-$$"
stage="$(mktemp -d "$target/.incoming-XXXXXX")" || fail "cannot write into $target"
step "unpacking the package" unpack
[ -f "$stage/$PROGRAM" ] || fail "the package holds no program"

# The program replaces the old one by a rename: a program that still runs
# keeps its old file, and no half-written file is ever in place.
step "placing the program in $target" mv -f "$stage/$PROGRAM" "$target/$PROGRAM"
# The folder holds the program only: what an earlier installer kept there goes.
rm -rf "$target/icons" "$target/install-desktop-entry.sh"

# Desktop entry, icons, link handler and login start, where the XDG rules put
# them. A failure here leaves a working program: it is logged, not fatal.
register() {
  make_dir "$apps" || return 1
  [ -e "$apps/mimeinfo.cache" ] || note_made made-file "$apps/mimeinfo.cache"
  cat >"$entry.qn-tmp" <<ENTRY || return 1
[Desktop Entry]
Type=Application
Name=QN VARNOLT
Comment=Listen to QN VARNOLT
Exec=$(exec_line "$target/$PROGRAM" %u)
Icon=$APP_ID
Terminal=false
StartupNotify=true
StartupWMClass=$APP_ID
Categories=AudioVideo;Audio;Player;
MimeType=x-scheme-handler/qnvarnolt;
ENTRY
  mv -f "$entry.qn-tmp" "$entry" || return 1

  # Every icon the package brings, under the size it really has.
  for icon in "$stage"/icons/*; do
    [ -f "$icon" ] || continue
    case "$icon" in
      *.svg) size=scalable ext=svg ;;
      *.png)
        # Width and height: the big-endian words at bytes 16 and 20.
        set -- $(od -An -tu1 -j16 -N8 "$icon")
        [ $# -eq 8 ] || continue
        w=$(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4))
        h=$(($5 * 16777216 + $6 * 65536 + $7 * 256 + $8))
        [ "$w" -eq "$h" ] && [ "$w" -gt 0 ] || continue
        size="${w}x${h}" ext=png ;;
      *) continue ;;
    esac
    make_dir "$icons/$size/apps" || return 1
    cp "$icon" "$icons/$size/apps/$APP_ID.$ext.qn-tmp" && mv -f "$icons/$size/apps/$APP_ID.$ext.qn-tmp" "$icons/$size/apps/$APP_ID.$ext" ||
      return 1
  done

  # A login-start entry that exists starts the program installed here. Only
  # its command changes: an entry switched off stays off.
  if [ -f "$autostart" ]; then
    point_autostart "$(exec_line "$target/$PROGRAM" --autostart)" <"$autostart" >"$autostart.qn-tmp" &&
      mv -f "$autostart.qn-tmp" "$autostart" || return 1
  fi

  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$apps" 2>/dev/null || true
  fi
  if command -v xdg-mime >/dev/null 2>&1; then
    [ -e "$config_home/mimeapps.list" ] || note_made made-file "$config_home/mimeapps.list"
    make_dir "$config_home" || return 1
    xdg-mime default "$APP_ID.desktop" x-scheme-handler/qnvarnolt 2>/dev/null || true
  fi
}
register || log "the desktop entry could not be registered in full"

# The record marks the folder as this installer's: the program updates
# itself only in such a folder, and --uninstall reads it.
{
  printf '# QN VARNOLT install record: written by its installer, read by --uninstall.\n'
  printf 'version %s\n' "$VERSION"
  [ -z "$made" ] || printf '%s\n' "$made"
} >"$target/$RECORD.qn-tmp" && mv -f "$target/$RECORD.qn-tmp" "$target/$RECORD" ||
  fail "writing the install record into $target"
log "installed QN VARNOLT $VERSION into $target"

if [ "$start" -eq 1 ]; then start_program; fi
exit 0
__QN_PAYLOAD_BELOW__
