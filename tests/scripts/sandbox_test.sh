#!/usr/bin/env bash
# The scripts switch the web engine's sandbox off only where bubblewrap is
# refused: as root, a user on a real desktop and under the private Xvfb they
# start keep it wherever it can start. A machine that allows no user
# namespaces is made with bubblewrap's own switch.
set -euo pipefail
ROOT="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Prints what with_display hands the command, for a user of id $1 with or
# without a display of their own.
sandbox_setting() {
  local uid="$1" display="$2"
  (
    unset WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS
    source "$ROOT/scripts/common.sh"
    id() { echo "$uid"; }
    if [ -n "$display" ]; then
      export DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"
    else
      unset DISPLAY
      # Stand-ins: only the environment they pass on matters here.
      private_display() { while [ "$1" != "dbus-run-session" ]; do shift; done; shift 2; "$@"; }
    fi
    with_display sh -c 'printf "%s" "${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-on}"'
  )
}
export -f sandbox_setting fail
export ROOT

check="/usr/bin/bwrap --ro-bind / / --proc /proc --dev /dev --unshare-all --die-with-parent true"
if $check 2>/dev/null; then
  for who in "1000 :5" "0 :5" "1000 none" "0 none"; do
    read -r uid display <<<"$who"
    [ "$(sandbox_setting "$uid" "${display#none}")" = "on" ] ||
      fail "the sandbox was turned off for uid/display '$who' where bubblewrap works"
  done
else
  echo "bubblewrap cannot start a sandbox on this machine: $($check 2>&1 | tail -n 1)"
  [ "$(sandbox_setting 0 :5)" = "1" ] || fail "the sandbox stays on where bubblewrap is refused"
fi

refusing=(/usr/bin/bwrap --unshare-user --disable-userns --dev-bind / / --)
if "${refusing[@]}" true 2>/dev/null && ! "${refusing[@]}" $check 2>/dev/null; then
  for who in "1000 :5" "0 none"; do
    read -r uid display <<<"$who"
    [ "$("${refusing[@]}" bash -c 'sandbox_setting "$1" "$2"' - "$uid" "${display#none}")" = "1" ] ||
      fail "the sandbox stays on for uid/display '$who' on a machine that refuses bubblewrap"
  done
else
  echo "no machine that refuses bubblewrap could be made here; that half is left out"
fi
echo "sandbox settings as expected"
