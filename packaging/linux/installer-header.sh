#!/bin/sh
trap 'printf "qn-installer: %s\n" "this installer is incomplete or damaged: download it again" >&2; exit 3' EXIT
# The shell reads this file as it runs it. All that follows is one function,
# called on the header's last line: a copy cut short inside the header never
# gets that far, and the trap above tells so instead of ending with success.
#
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

qn_installer() {
trap - EXIT
set -eu

APP_ID=com.varnolt.qn.desktop
PROGRAM=qn-varnolt-desktop
RECORD=.qn-varnolt-install
VERSION='@VERSION@'
PAYLOAD_SHA256='@PAYLOAD_SHA256@'

log() { printf 'qn-installer: %s\n' "$*" >&2; }
usage() { sed -n '11,20s/^# \{0,1\}//p' "$self"; }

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

# A process started without HOME (a service, a bare environment) still has a
# home folder: the one the user database names, as for a login.
if [ -z "${HOME:-}" ]; then
  home="$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)" || home=""
  case "$home" in /*) HOME="$home"; export HOME ;; esac
fi
# The XDG folder of a variable, or its fallback under HOME; empty when
# neither is known.
xdg_home() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) [ -z "${HOME:-}" ] || printf '%s/%s' "${HOME%/}" "$2" ;;
  esac
}
data_home="$(xdg_home "${XDG_DATA_HOME:-}" .local/share)"
config_home="$(xdg_home "${XDG_CONFIG_HOME:-}" .config)"
if [ -z "$target" ]; then
  [ -n "$data_home" ] || { log "neither HOME nor XDG_DATA_HOME is set: give the program's folder with --target"; exit 2; }
  target="$data_home/qn-varnolt-desktop"
fi
case "$target" in /*) ;; *) target="$PWD/$target" ;; esac
plain_path "$target" "the program's folder"
plain_path "$data_home" "the data folder"
plain_path "$config_home" "the settings folder"
# One spelling of the folder: no "//", "." or ".." in the record and the
# desktop entries.
target="$(realpath -ms -- "$target")"

# Folders that are never the program's folder: the whole system, the home
# folder and the XDG base folders, however they are spelled.
same_folder() { # a b: both name one folder, by their words or by what links resolve to
  [ -n "$2" ] || return 1
  [ "$(realpath -ms -- "$1")" = "$(realpath -ms -- "$2")" ] ||
    [ "$(realpath -m -- "$1")" = "$(realpath -m -- "$2")" ]
}
refused=""
refuse_target() { [ -n "$refused" ] || refused="$1"; }
same_folder "$target" / && refuse_target "the root of the file system"
same_folder "$target" "${HOME:-}" && refuse_target "your home folder"
home_slash="${HOME:+${HOME%/}/}"
for base in "$data_home" "$config_home" "${XDG_CACHE_HOME:-}" "${XDG_STATE_HOME:-}" "${XDG_RUNTIME_DIR:-}" \
    "${home_slash:+${home_slash}.local}" "${home_slash:+${home_slash}.local/state}" "${home_slash:+${home_slash}.cache}" \
    "${home_slash:+${home_slash}.local/bin}"; do
  same_folder "$target" "$base" && refuse_target "an XDG base folder"
done
old_ifs="$IFS"
IFS=:
for base in ${XDG_DATA_DIRS:-/usr/local/share:/usr/share} ${XDG_CONFIG_DIRS:-/etc/xdg}; do
  same_folder "$target" "$base" && refuse_target "an XDG base folder"
done
IFS="$old_ifs"
# Installing there is refused; --uninstall, which removes only what a
# record lists, still cleans up after an earlier installer that took it.
if [ -n "$refused" ] && [ "$uninstall" -eq 0 ]; then
  log "refused: $target is $refused, not a folder for the program alone (give one with --target, for example ${target%/}/qn-varnolt-desktop)"
  exit 2
fi

registering=1
if [ -z "$data_home" ] || [ -z "$config_home" ]; then
  registering=0
  log "neither HOME nor the XDG folders are set: the program is installed without a desktop entry"
fi
apps="$data_home/applications"
entry="$apps/$APP_ID.desktop"
autostart="$config_home/autostart/$APP_ID.desktop"
icons="$data_home/icons/hicolor"

# The Exec value that runs `program` with `rest` after it. A path of plain
# characters stays bare: every desktop reads it, xdg-open's generic mode
# included, which takes quotes as part of the name. Any other path is quoted
# ('"', '`', '$' and '\' escaped), then escaped once more for a string value
# of the key file, and '%' doubled so that it starts no field code. GLib
# looks for the command's first word before it turns "%%" back into "%", and
# drops an entry whose program it cannot find: a path with a '%' is handed to
# env instead.
exec_command() { # program: the command part alone
  case "$1" in
    *[!A-Za-z0-9/._+-]*) exec_quoted "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
exec_quoted() {
  case "$1" in *%*) printf 'env ' ;; esac
  printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/^/"/' -e 's/$/"/' -e 's/\\/\\\\/g' -e 's/%/%%/g'
}
exec_line() { printf '%s %s' "$(exec_command "$1")" "$2"; }

# Whether the desktop entry in file $1 starts the program of this folder: its
# Exec names it, bare or quoted the way this installer, earlier ones and the
# program's own login start write it.
names_this_copy() {
  [ -f "$1" ] || return 1
  value="$(sed -n '/^\[Desktop Entry\]/,/^\[/s/^[ \t]*Exec[ \t]*=[ \t]*//p' "$1" | head -n 1)"
  bare="$(exec_command "$target/$PROGRAM")"
  quoted="$(exec_quoted "$target/$PROGRAM")"
  case "$value" in
    "$bare" | "$bare "* | "$quoted" | "$quoted "*) return 0 ;;
  esac
  return 1
}

# The program that the Exec value of the desktop entry in file $1 starts: the
# key file's string escapes undone, then the command's quoting.
exec_program() {
  sed -n '/^\[Desktop Entry\]/,/^\[/s/^[ \t]*Exec[ \t]*=[ \t]*//p' "$1" | head -n 1 | awk '{
    v = $0; out = ""
    for (i = 1; i <= length(v); i++) {
      c = substr(v, i, 1)
      if (c == "\\" && i < length(v)) {
        n = substr(v, ++i, 1)
        c = n == "s" ? " " : n == "n" ? "\n" : n == "t" ? "\t" : n == "r" ? "\r" : n
      }
      out = out c
    }
    v = out
    if (substr(v, 1, 4) == "env ") v = substr(v, 5)
    program = ""
    if (substr(v, 1, 1) == "\"") {
      for (i = 2; i <= length(v); i++) {
        c = substr(v, i, 1)
        if (c == "\\") c = substr(v, ++i, 1)
        else if (c == "\"") break
        program = program c
      }
    } else {
      split(v, words, " ")
      program = words[1]
    }
    gsub(/%%/, "%", program)
    print program
  }'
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

# --- The install record ----------------------------------------------------
#
# "placed PATH" for every file the install put down (the program and the
# desktop files; the record itself is implied), "made-dir" and "made-file"
# for folders and shared files it created. A record of an earlier installer
# has no "placed" lines: only its program and the record are known to be
# its own.

recorded() { # kind path: whether the install record lists it
  [ -f "$target/$RECORD" ] && grep -qxF "$1 $2" "$target/$RECORD"
}
placed_before=""
if [ -f "$target/$RECORD" ]; then
  placed_before="$(sed -n 's/^placed //p' "$target/$RECORD" 2>/dev/null)" || placed_before=""
fi
# Whether a "placed" line names one of the files an install puts down
# outside the program's folder: a desktop entry or an icon named for the
# program's id (under the data folder of the install that placed it). The
# record lies in the user's folder; a line that names anything else is not
# acted on.
desktop_file() {
  case "$1" in
    */applications/"$APP_ID".desktop | */icons/hicolor/*/apps/"$APP_ID".png | */icons/hicolor/*/apps/"$APP_ID".svg) return 0 ;;
  esac
  return 1
}

# Files that must not outlive the run: half-written copies and the stage.
temporaries=""
temporary() { temporaries="${temporaries:+$temporaries
}$1"; }
remove_temporaries() {
  printf '%s\n' "$temporaries" | while IFS= read -r file; do
    if [ -n "$file" ]; then rm -rf -- "$file"; fi
  done
  temporaries=""
}

# --- Uninstall -------------------------------------------------------------

# Removes this program's id from the values of a mimeapps.list; a group left
# empty by that goes too. The file goes when the install made it and nothing
# is left in it.
unregister_handler() {
  list="$1"
  [ -f "$list" ] || return 0
  temporary "$list.qn-tmp"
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

do_uninstall() {
  if [ ! -f "$target/$RECORD" ]; then
    log "no QN VARNOLT installed by this installer in $target (give its folder with --target)"
    exit 1
  fi
  trap remove_temporaries EXIT
  # The desktop's files belong to the copy their entry starts: another copy
  # installed since keeps its entry, icons and link handler.
  if [ "$registering" -eq 1 ] && { names_this_copy "$entry" || [ ! -e "$entry" ]; }; then
    rm -f "$entry"
    printf '%s\n' "$placed_before" | while IFS= read -r file; do
      if desktop_file "$file"; then rm -f -- "$file"; fi
    done
    unregister_handler "$config_home/mimeapps.list"
    unregister_handler "$apps/mimeapps.list"
    if recorded made-file "$apps/mimeinfo.cache"; then
      rm -f "$apps/mimeinfo.cache"
    elif [ -d "$apps" ] && command -v update-desktop-database >/dev/null 2>&1; then
      update-desktop-database -q "$apps" 2>/dev/null || true
    fi
  elif [ "$registering" -eq 1 ] && [ -f "$entry" ]; then
    other="$(exec_program "$entry")"
    other="${other%/*}"
    log "kept the desktop entry, icons and link handler: they belong to the copy in $other"
    # The folders and shared files this install made outside its own folder
    # now serve that copy: its record takes them over, so that its
    # --uninstall removes them in the end.
    if [ -f "$other/$RECORD" ] && [ "$other" != "$target" ]; then
      grep -E '^made-(dir|file) ' "$target/$RECORD" | while IFS= read -r line; do
        case "${line#* }" in "$target" | "$target"/*) continue ;; esac
        grep -qxF -- "$line" "$other/$RECORD" || printf '%s\n' "$line" >>"$other/$RECORD" || true
      done
    fi
  fi
  if [ "$registering" -eq 1 ] && names_this_copy "$autostart"; then rm -f "$autostart"; fi
  # Folders the install made, the deepest first, when nothing else is in them.
  made_dirs="$(sed -n 's/^made-dir //p' "$target/$RECORD" 2>/dev/null | sort -r)" || made_dirs=""
  rm -f "$target/$PROGRAM" "$target/$RECORD"
  if [ -z "$refused" ]; then
    rmdir "$target" 2>/dev/null || log "kept $target: it holds files this installer did not place"
  fi
  printf '%s\n' "$made_dirs" | while IFS= read -r dir; do
    [ -n "$dir" ] && [ "$dir" != "$target" ] && rmdir "$dir" 2>/dev/null || true
  done
  log "removed QN VARNOLT from $target (your settings and data stay in ${config_home:-the settings folder}/$APP_ID and ${data_home:-the data folder}/$APP_ID)"
}

if [ "$uninstall" -eq 1 ]; then
  do_uninstall
  exit 0
fi

# --- Install ---------------------------------------------------------------

# A folder that holds files and no record is someone else's: nothing of it
# may be replaced or removed.
if [ -d "$target" ] && [ ! -f "$target/$RECORD" ] && [ -n "$(ls -A "$target" 2>/dev/null)" ]; then
  log "refused: $target holds files and was not set up by this installer; give an empty or new folder with --target"
  exit 2
fi
if [ -e "$target" ] && [ ! -d "$target" ]; then
  log "refused: $target is not a folder"
  exit 2
fi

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
  cd "${HOME:-/}" 2>/dev/null || cd /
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
# What this run created, the newest last: a failed install takes it away again.
created=""
note_created() { created="${created:+$created
}$1"; }
make_dir_error=""
make_dir() { # like mkdir -p, noting each folder it makes
  [ -d "$1" ] && return 0
  make_dir "$(dirname "$1")" || return 1
  if ! make_dir_error="$(mkdir "$1" 2>&1)"; then
    [ -d "$1" ] && return 0
    return 1
  fi
  note_made made-dir "$1"
  note_created "$1"
}
placed=""
# Puts file $2 in place as $1 (through a temporary copy in the same folder,
# so no half-written file is ever in place), noting it as placed.
place() { # dest source-command...
  dest="$1"
  shift
  [ -e "$dest" ] || note_created "$dest"
  temporary "$dest.qn-tmp"
  "$@" >"$dest.qn-tmp" && mv -f "$dest.qn-tmp" "$dest" || return 1
  placed="${placed:+$placed
}$dest"
}

# The reason of a failed step, for the log and the report: the step's first
# error line, which names the cause (a full disk, a missing folder), not the
# summary a tool adds at its end.
reason=""
fail() {
  reason="$1"
  exit 1
}
first_line() { sed '/^[[:space:]]*$/d' | head -n 1; }
step() { # what, command...: runs the command, and fails with its first error line
  what="$1"
  shift
  if ! out="$("$@" 2>&1)"; then
    fail "$what: $(printf '%s\n' "$out" | first_line)"
  fi
}

# When the install fails after the program ended for it, the program that
# is in place is started again, and learns why from the report. What this
# run created goes again: a failed first install leaves nothing behind.
on_exit() {
  code=$?
  set +e
  remove_temporaries
  if [ "$code" -ne 0 ]; then
    printf '%s\n' "$created" | sed '1!G;h;$!d' | while IFS= read -r path; do
      [ -z "$path" ] && continue
      if [ -d "$path" ] && [ ! -L "$path" ]; then rmdir "$path" 2>/dev/null; else rm -f -- "$path"; fi
    done
    [ -n "$reason" ] || reason="the installer ended with code $code"
    log "the install failed: $reason"
    if [ -n "$report" ]; then
      { printf '%s\n%s\n' "$VERSION" "$reason" >"$report.tmp" && mv -f "$report.tmp" "$report"; } 2>/dev/null ||
        { rm -f "$report.tmp" 2>/dev/null; log "could not write the report $report"; }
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

payload_line="$(awk '/^__QN_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self")"
[ -n "$payload_line" ] || fail "the package is damaged (it has no archive): download it again"
# The archive is checked whole before anything changes.
if command -v sha256sum >/dev/null 2>&1; then
  sum="$(tail -n +"$payload_line" "$self" | sha256sum | cut -d' ' -f1)"
  [ "$sum" = "$PAYLOAD_SHA256" ] || fail "the package is damaged (its archive does not match its checksum): download it again"
fi
unpack() { tail -n +"$payload_line" "$self" | tar -xzf - -C "$stage"; }

make_dir "$target" || fail "making the folder $target: $make_dir_error"
step "writing into $target" mkdir "$target/.probe-$$"
rmdir "$target/.probe-$$"
# tar names no cause when the disk fills up ("Wrote only 2560 of 10240
# bytes"): the room is measured first.
need_kb=$(($(tail -n +"$payload_line" "$self" | gzip -dc 2>/dev/null | wc -c) / 1024 + 64))
free_kb="$(df -Pk "$target" 2>/dev/null | awk 'NR == 2 { print $4 }')" || free_kb=""
case "$free_kb" in
  '' | *[!0-9]*) ;;
  *) [ "$free_kb" -ge "$need_kb" ] ||
       fail "unpacking the package: No space left on device ($target has $free_kb KB free, the program needs $need_kb KB)" ;;
esac
stage="$(mktemp -d "$target/.incoming-XXXXXX")" || fail "cannot write into $target"
temporary "$stage"
step "unpacking the package" unpack
[ -f "$stage/$PROGRAM" ] || fail "the package holds no program"

# The libraries the program needs: a missing one is named with its Debian
# package (the package lists them as "library package" lines), and nothing
# is installed.
if command -v ldd >/dev/null 2>&1 && missing="$(ldd "$stage/$PROGRAM" 2>/dev/null | awk '$2 == "=>" && $3 == "not" { print $1 }' | sort -u)" &&
    [ -n "$missing" ]; then
  packages="$(printf '%s\n' "$missing" | while IFS= read -r lib; do
      awk -v lib="$lib" '$1 == lib { print $2; exit }' "$stage/libraries" 2>/dev/null
    done | sort -u | tr '\n' ' ')"
  packages="${packages% }"
  libs="$(printf '%s\n' "$missing" | tr '\n' ' ')"
  if [ -n "$packages" ]; then
    fail "this system lacks libraries the program needs (${libs% }): install them with \"sudo apt install $packages\" and run the installer again"
  fi
  fail "this system lacks libraries the program needs: ${libs% }"
fi

# The program replaces the old one by a rename: a program that still runs
# keeps its old file, and no half-written file is ever in place.
[ -e "$target/$PROGRAM" ] || note_created "$target/$PROGRAM"
step "placing the program in $target" mv -f "$stage/$PROGRAM" "$target/$PROGRAM"
placed="$target/$PROGRAM"

# Desktop entry, icons, link handler and login start, where the XDG rules put
# them. A failure here leaves a working program: it is logged, not fatal.
desktop_entry() {
  cat <<ENTRY
[Desktop Entry]
Type=Application
Name=QN VARNOLT
Name[th]=QN VARNOLT
Comment=Listen to QN VARNOLT
Comment[th]=ฟังเพลงบน QN VARNOLT
Exec=$(exec_line "$target/$PROGRAM" %u)
Icon=$APP_ID
Terminal=false
StartupNotify=true
StartupWMClass=$APP_ID
Categories=AudioVideo;Audio;Player;
MimeType=x-scheme-handler/qnvarnolt;
ENTRY
}
register() {
  make_dir "$apps" || return 1
  [ -e "$apps/mimeinfo.cache" ] || note_made made-file "$apps/mimeinfo.cache"
  place "$entry" desktop_entry || return 1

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
    place "$icons/$size/apps/$APP_ID.$ext" cat "$icon" || return 1
  done

  # A login-start entry of this copy starts the program installed here. Only
  # its command changes: an entry switched off stays off. One that starts
  # another copy is that copy's.
  if names_this_copy "$autostart"; then
    place "$autostart" point_autostart "$(exec_line "$target/$PROGRAM" --autostart)" <"$autostart" || return 1
    # The user's entry, not the install's: --uninstall goes by its Exec.
    placed="$(printf '%s\n' "$placed" | grep -vxF "$autostart")"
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
registered=0
if [ "$registering" -eq 1 ]; then
  if register; then registered=1; else log "the desktop entry could not be registered in full"; fi
fi
# An install that could not register in full (a folder closed to writing,
# a full disk, no home) leaves what an earlier install placed where it is,
# and the record keeps listing it: it is still this copy's.
if [ "$registered" -eq 0 ] && [ -n "$placed_before" ]; then
  placed="$(printf '%s\n%s\n' "$placed" "$placed_before" | awk 'NF && !seen[$0]++')"
fi

# The record marks the folder as this installer's: the program updates
# itself only in such a folder, and --uninstall reads it.
write_record() {
  printf '# QN VARNOLT install record: written by its installer, read by --uninstall.\n'
  printf 'version %s\n' "$VERSION"
  printf '%s\n' "$placed" | sed 's/^/placed /'
  [ -z "$made" ] || printf '%s\n' "$made"
}
[ -e "$target/$RECORD" ] || note_created "$target/$RECORD"
temporary "$target/$RECORD.qn-tmp"
write_record >"$target/$RECORD.qn-tmp" && mv -f "$target/$RECORD.qn-tmp" "$target/$RECORD" ||
  fail "writing the install record into $target"

# What an earlier install of this folder placed and this one did not (an
# icon size the new version no longer brings) goes once this install has
# put its own desktop files in place.
if [ "$registered" -eq 1 ] && [ -n "$placed_before" ]; then
  printf '%s\n' "$placed_before" | while IFS= read -r file; do
    if desktop_file "$file" && ! printf '%s\n' "$placed" | grep -qxF -- "$file"; then rm -f -- "$file" || true; fi
  done
fi
log "installed QN VARNOLT $VERSION into $target"

if [ "$start" -eq 1 ]; then start_program; fi
exit 0
}

qn_installer "$@"
exit
__QN_PAYLOAD_BELOW__
