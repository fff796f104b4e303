#!/bin/bash
# QN VARNOLT @VERSION@ for Linux (@ARCH@): a self-extracting installer. It
# installs the program into a folder of the user's (no root needed) and
# registers its desktop entry and the handler of qnvarnolt: links.
#
#   installer.run [--passive] [--target DIR] [--wait-pid PID] [--start] [--remove-installer]
#
#   --passive           install without asking
#   --target DIR        where the program goes (default: $XDG_DATA_HOME/qn-varnolt-desktop)
#   --wait-pid PID      wait until that process has ended before installing
#   --start             start the installed program when done
#   --remove-installer  delete this file (and its folder, when empty) when done
#
# The program's updater starts it with all five. The archive follows the
# line __QN_PAYLOAD_BELOW__ as a gzip-compressed tar.
set -euo pipefail

log() { printf 'qn-installer: %s\n' "$*" >&2; }
usage() { sed -n '6,12s/^# \{0,1\}//p' "$0"; }

log "started with: $*"
passive=0 target="" wait_pid="" start=0 remove_installer=0
while [ $# -gt 0 ]; do
  case "$1" in
    --passive) passive=1 ;;
    --target) [ $# -ge 2 ] || { usage >&2; exit 2; }; target="$2"; shift ;;
    --wait-pid) [ $# -ge 2 ] || { usage >&2; exit 2; }; wait_pid="$2"; shift ;;
    --start) start=1 ;;
    --remove-installer) remove_installer=1 ;;
    -h | --help) usage; exit 0 ;;
    *) log "unknown argument: $1"; usage >&2; exit 2 ;;
  esac
  shift
done

self="$(readlink -f "$0")"
if [ -z "$target" ]; then
  data_home="${XDG_DATA_HOME:-}"
  case "$data_home" in /*) ;; *) data_home="${HOME:?HOME is not set}/.local/share" ;; esac
  target="$data_home/qn-varnolt-desktop"
fi
case "$target" in /*) ;; *) target="$PWD/$target" ;; esac

if [ "$passive" -eq 0 ]; then
  if [ ! -t 0 ]; then
    log "not a terminal: run with --passive to install without asking"
    exit 2
  fi
  read -r -p "Install QN VARNOLT @VERSION@ into $target? [y/N] " answer
  case "$answer" in y | Y | yes) ;; *) log "nothing installed"; exit 1 ;; esac
fi

if [ -n "$wait_pid" ]; then
  case "$wait_pid" in *[!0-9]*) log "--wait-pid takes a process id"; exit 2 ;; esac
  # The program ends in order once it has started this installer.
  for _ in $(seq 1 600); do
    kill -0 "$wait_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$wait_pid" 2>/dev/null; then log "process $wait_pid still runs; installing anyway"; fi
fi

start_program() {
  cd "${HOME:-/}"
  if command -v setsid >/dev/null 2>&1; then
    setsid "$target/qn-varnolt-desktop" </dev/null &
  else
    "$target/qn-varnolt-desktop" </dev/null &
  fi
  log "started $target/qn-varnolt-desktop (pid $!)"
}

# The program ended for this install: when the install fails, the program
# that is in place is started again rather than leaving the user with none.
stage=""
on_exit() {
  local code=$?
  [ -n "$stage" ] && rm -rf "$stage"
  if [ "$code" -ne 0 ] && [ "$start" -eq 1 ] && [ -x "$target/qn-varnolt-desktop" ]; then
    log "the install failed (code $code); starting the program that is in place"
    start_program
  fi
  # Done or failed, a package the program put down for this install goes:
  # the next try downloads it again.
  if [ "$remove_installer" -eq 1 ]; then
    rm -f "$self"
    rmdir "$(dirname "$self")" 2>/dev/null || true
  fi
}
trap on_exit EXIT

mkdir -p "$target"
stage="$(mktemp -d "$target/.incoming-XXXXXX")"
line="$(awk '/^__QN_PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self")"
tail -n +"$line" "$self" | tar -xzf - -C "$stage"

# Each entry replaces the old one by a rename: a program that still runs
# keeps its old file, and no half-written file is ever in place.
for entry in "$stage"/* ; do
  name="$(basename "$entry")"
  if [ -d "$entry" ]; then
    rm -rf "$target/$name.old"
    if [ -e "$target/$name" ]; then mv "$target/$name" "$target/$name.old"; fi
    mv "$entry" "$target/$name"
    rm -rf "$target/$name.old"
  else
    mv -f "$entry" "$target/$name"
  fi
done

QN_ICON_DIR="$target/icons" bash "$target/install-desktop-entry.sh" "$target/qn-varnolt-desktop" ||
  log "the desktop entry could not be registered"
log "installed QN VARNOLT @VERSION@ into $target"

if [ "$start" -eq 1 ]; then start_program; fi
exit 0
__QN_PAYLOAD_BELOW__
