#!/usr/bin/env bash
# The Debian package lists of the scripts: run.sh's list holds what building
# and running the program needs and no test tool; the lists do not overlap;
# install_packages asks apt for the lists named, and for an audio server only
# on a machine that has none. apt, dpkg and the process list are stand-ins.
#
#   package_lists_test.sh <source tree>
set -euo pipefail
SRC="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
list() { grep -v '^\s*#' "$SRC/scripts/apt-packages$1.txt" | grep -v '^\s*$' | sort; }

run_list="$(list "")"
for tool in libgtest-dev libgmock-dev libbenchmark-dev python3-dbusmock libcpp-httplib-dev minisign nghttp2-server \
    xdotool imagemagick chromium clang-16 libclang-rt-16-dev pulseaudio pulseaudio-utils node-acorn; do
  ! grep -qx -- "$tool" <<<"$run_list" || fail "run.sh's list holds the test tool $tool"
done
for needed in cmake libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils desktop-file-utils xvfb; do
  grep -qx -- "$needed" <<<"$run_list" || fail "run.sh's list lacks $needed"
done
dups="$(cat "$SRC"/scripts/apt-packages*.txt | grep -v '^\s*#' | grep -v '^\s*$' | sort | uniq -d)"
[ -z "$dups" ] || fail "in more than one list: $dups"

# Stand-ins: dpkg-query knows the packages of $WORK/installed, apt-get
# notes what it is asked to install, pgrep finds the processes of
# $WORK/running.
mkdir -p "$WORK/bin" "$WORK/runtime"
cat >"$WORK/bin/dpkg-query" <<SH
#!/bin/sh
grep -qx "\$3" "$WORK/installed" 2>/dev/null && printf 'install ok installed'
exit 0
SH
printf '#!/bin/sh\n[ "$1" = install ] && shift && echo "$@" >>"%s/asked"\nexit 0\n' "$WORK" >"$WORK/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$WORK/bin/sudo"
printf '#!/bin/sh\n[ -s "%s/running" ]\n' "$WORK" >"$WORK/bin/pgrep"
chmod +x "$WORK"/bin/*
asked() { # lists...: the packages install_packages asks for on this stand-in machine
  rm -f "$WORK/asked"
  (PATH="$WORK/bin:$PATH" XDG_RUNTIME_DIR="$WORK/runtime"; source "$SRC/scripts/common.sh"; install_packages "$@") >/dev/null
  tr ' ' '\n' <"$WORK/asked" 2>/dev/null | grep -v '^-' | grep -v '^$' | sort || true
}

: >"$WORK/installed"
: >"$WORK/running"
[ "$(asked | grep -vx 'nodejs\|npm')" = "$(grep -vx 'nodejs\|npm' <<<"$run_list")" ] ||
  fail "run.sh's set-up asks for more than its list: $(asked)"
all="$(asked test bench audio)"
for p in libgtest-dev libbenchmark-dev chromium pulseaudio cmake; do
  grep -qx "$p" <<<"$all" || fail "the tests' set-up does not install $p"
done
asked fuzz | grep -qx clang-16 || fail "the fuzz set-up does not install clang"

# A machine that already has a sound server gets no second one.
while IFS='|' read -r what installed running socket; do
  printf '%s' "$installed" | tr ' ' '\n' >"$WORK/installed"
  printf '%s' "$running" >"$WORK/running"
  rm -rf "$WORK/runtime/pulse"
  if [ -n "$socket" ]; then mkdir -p "$WORK/runtime/pulse" && python3 -c \
      'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$WORK/runtime/pulse/native"; fi
  ! asked test bench audio | grep -qx pulseaudio || fail "$what: an audio server was installed beside it"
done <<'CASES'
PipeWire installed|pipewire-pulse||
a PulseAudio of the user's running||pulseaudio|
a server's socket in the runtime folder|||socket
CASES
echo "package lists: run.sh's list holds no test tool; the audio server only where none is"
