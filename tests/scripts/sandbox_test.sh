#!/usr/bin/env bash
# The scripts switch the web engine's sandbox off only where it cannot work:
# as root, or under the private Xvfb they start; a user on a real desktop
# keeps it.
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

[ "$(sandbox_setting 1000 :5)" = "on" ] || fail "a user on a real desktop lost the sandbox"
[ "$(sandbox_setting 0 :5)" = "1" ] || fail "root keeps a sandbox that cannot run"
[ "$(sandbox_setting 1000 "")" = "1" ] || fail "the private Xvfb keeps a sandbox that cannot run"
echo "sandbox settings as expected"
