# Shared by the set-up, run and test scripts: install what is missing, build
# the web client when its sources changed, configure and build into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QN_BUILD_DIR:-$ROOT/build}"

log() { printf '==> %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$ROOT/scripts/apt-packages.txt" | grep -v '^\s*$')
  for p in $wanted; do
    # node and npm may come from elsewhere (NodeSource); only install when absent.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build_web() {
  [ -f "$ROOT/web/package.json" ] || return 0
  cd "$ROOT/web"
  # npm ci only when the lock file changed since the last install.
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    log "installing the web client's packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
  local stamp="$ROOT/www/.build-stamp"
  if [ ! -f "$stamp" ] || [ -n "$(find src static config package.json svelte.config.js vite.config.ts -newer "$stamp" -print -quit 2>/dev/null)" ]; then
    log "building the web client into www/"
    npm run build --silent
    touch "$stamp"
  fi
  cd "$ROOT"
}

build_native() {
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  log "building into $BUILD_DIR"
  # The tests need the program's test switches; a -DQN_RELEASE=ON in
  # QN_CMAKE_ARGS turns them off again.
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DQN_WERROR="$werror" -DQN_TEST_SWITCHES=ON ${QN_CMAKE_ARGS:-} >/dev/null
  # QN_JOBS caps the compile jobs (several trees built at once on one machine).
  cmake --build "$BUILD_DIR" --parallel ${QN_JOBS:-}
}

setup_all() {
  install_packages
  build_web
  build_native
}

# The web engine's sandbox stays on wherever it can work. It cannot as root
# (its bubblewrap refuses), nor under the private Xvfb started below, whose
# display the sandboxed web processes are not let in to.
without_sandbox() { export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; }

# Runs a command under a private X display and D-Bus session when none is there.
with_display() {
  export LIBGL_ALWAYS_SOFTWARE=1
  if [ "$(id -u)" -eq 0 ]; then without_sandbox; fi
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$@"
  elif [ -n "${DISPLAY:-}" ]; then
    dbus-run-session -- "$@"
  else
    without_sandbox
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
  fi
}
