# Shared by the set-up, run and test scripts: install what is missing, build
# the web client when its sources changed, configure and build into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QN_BUILD_DIR:-$ROOT/build}"

log() { printf '==> %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs what is missing of scripts/apt-packages.txt (building and
# running the program) and of the lists named: test, bench, fuzz, audio
# (scripts/apt-packages-<name>.txt). The audio server is left out where one
# is installed or running: a second one would take over the user's sound.
install_packages() {
  local lists=("$ROOT/scripts/apt-packages.txt") name wanted missing=()
  for name in "$@"; do
    if [ "$name" = audio ] && audio_server_present; then continue; fi
    lists+=("$ROOT/scripts/apt-packages-$name.txt")
  done
  wanted=$(cat "${lists[@]}" | grep -v '^\s*#' | grep -v '^\s*$')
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

# Whether this machine has a sound server of its own: PipeWire's or
# PulseAudio's, installed or running (for this user or another).
audio_server_present() {
  local p
  for p in pipewire-pulse pulseaudio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && return 0
  done
  [ -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/pulse/native" ] && return 0
  pgrep -x 'pipewire|pipewire-pulse|pulseaudio' >/dev/null 2>&1
}

# The web client's tools need the Node that web/package.json names under
# "engines"; Debian 12's own is older. With an older node (or none) the
# scripts use Node NODE_VERSION, the official build that the npm registry
# carries as node-linux-<arch>, checked against the checksum below and kept
# in .tools/ of this tree.
NODE_VERSION=22.24.0
node_checksum() {
  case "$1" in
    x64) echo "sha512-vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw==" ;;
    arm64) echo "sha512-+QnrFxw9BR1/ucZqYz0vDhgTJ3twG6NC0w3zzOVRdeJvSGgE09t+FWRzTz2IRL2eNUkYx22WFoA28DKqe9mLHg==" ;;
  esac
}

# True when version $1 (1.2.3) is at least $2 (1.2 or 1.2.3).
version_at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]; }

# Fetches Node NODE_VERSION into folder $1; on failure says why on stdout.
fetch_node() {
  local dest="$1" arch tmp tarball sum
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "the npm registry has no Node build for $(uname -m)"; return 1 ;;
  esac
  command -v npm >/dev/null 2>&1 || { echo "npm is missing"; return 1; }
  mkdir -p "$(dirname "$dest")"
  tmp="$(mktemp -d "$(dirname "$dest")/.fetch-XXXXXX")"
  if ! (cd "$tmp" && npm pack --silent --no-fund --no-audit "node-linux-$arch@$NODE_VERSION" >/dev/null 2>"$tmp/npm.log"); then
    echo "npm pack node-linux-$arch@$NODE_VERSION failed: $(grep -m 1 -i 'err' "$tmp/npm.log" || head -n 1 "$tmp/npm.log")"
    rm -rf "$tmp"
    return 1
  fi
  tarball="$tmp/node-linux-$arch-$NODE_VERSION.tgz"
  sum="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w 0)"
  if [ "$sum" != "$(node_checksum "$arch")" ]; then
    echo "node-linux-$arch@$NODE_VERSION from the registry does not match its known checksum"
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$tmp/node/bin"
  tar -xzf "$tarball" -C "$tmp" package/bin/node package/LICENSE
  mv "$tmp/package/bin/node" "$tmp/node/bin/node"
  mv "$tmp/package/LICENSE" "$tmp/node/LICENSE"
  if ! "$tmp/node/bin/node" --version >/dev/null 2>&1; then
    echo "the fetched Node does not run here"
    rm -rf "$tmp"
    return 1
  fi
  # Into place in one rename; a copy that another run put there first wins.
  mv -T "$tmp/node" "$dest" 2>/dev/null || [ -x "$dest/bin/node" ]
  rm -rf "$tmp"
}

# Puts a node the web client can use first on PATH, or ends the script
# with one line that says why there is none.
use_node() {
  local want have found dir why
  want="$(sed -n 's/.*"node": *">= *\([0-9][0-9.]*\)".*/\1/p' "$ROOT/web/package.json")"
  have="$(node --version 2>/dev/null || true)"
  have="${have#v}"
  if [ -n "$have" ] && version_at_least "$have" "${want:-0}"; then return 0; fi
  found="node is missing"
  [ -n "$have" ] && found="this node is v$have"
  dir="$ROOT/.tools/node-v$NODE_VERSION"
  if ! "$dir/bin/node" --version >/dev/null 2>&1; then
    if ! why="$(fetch_node "$dir")"; then
      echo "error: the web client needs Node $want or later; $found, and Node $NODE_VERSION could not be fetched from the npm registry: $why" >&2
      exit 1
    fi
  fi
  log "the web client needs Node $want or later; $found: using Node $NODE_VERSION from the npm registry in .tools/"
  export PATH="$dir/bin:$PATH"
}

build_web() {
  [ -f "$ROOT/web/package.json" ] || return 0
  use_node
  cd "$ROOT/web"
  # npm ci only when the lock file changed since the last install.
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    log "installing the web client's packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
  # Built again when its sources are newer than the last build or the
  # service settings it takes from the environment differ from that build's.
  local stamp="$ROOT/www/.build-stamp" settings
  settings="$(printf 'PUBLIC_QN_SERVICE_ORIGIN=%s\nPUBLIC_QN_MEDIA_HOST=%s' "${PUBLIC_QN_SERVICE_ORIGIN:-}" "${PUBLIC_QN_MEDIA_HOST:-}")"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$settings" ] \
      || [ -n "$(find src static config package.json svelte.config.js vite.config.ts -newer "$stamp" -print -quit 2>/dev/null)" ]; then
    log "building the web client into www/"
    npm run build --silent
    printf '%s\n' "$settings" >"$stamp"
  fi
  cd "$ROOT"
}

# The web client's checks and tests.
test_web() {
  [ -f "$ROOT/web/package.json" ] || return 0
  use_node
  (cd "$ROOT/web" && npm run check --silent && npm test --silent)
}

# Configures build/ and builds the targets named (default: all of them,
# tests and benchmarks included).
build_native() {
  local werror=OFF targets=()
  [ "${CI:-}" = "true" ] && werror=ON
  [ $# -gt 0 ] && targets=(--target "$@")
  log "building ${*:-everything} into $BUILD_DIR"
  # The tests need the program's test switches; a -DQN_RELEASE=ON in
  # QN_CMAKE_ARGS turns them off again.
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DQN_WERROR="$werror" -DQN_TEST_SWITCHES=ON ${QN_CMAKE_ARGS:-} >/dev/null
  # QN_JOBS caps the compile jobs (several trees built at once on one machine).
  cmake --build "$BUILD_DIR" --parallel ${QN_JOBS:-} "${targets[@]}"
}

# The program and what it needs to run; no tests or benchmarks.
PROGRAM_TARGET=qn-varnolt-desktop

setup_all() {
  install_packages test bench audio
  build_web
  build_native
}

# The web engine's sandbox stays on wherever bubblewrap can start it, root
# and the private Xvfb below included. The program checks that itself before
# its first page and runs without the sandbox (saying so) where bubblewrap is
# refused; the scripts make the same check once and turn the sandbox off
# there, so that every run does not say it again.
without_sandbox() { export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; }
bubblewrap_works() {
  /usr/bin/bwrap --ro-bind / / --proc /proc --dev /dev --unshare-all --die-with-parent true >/dev/null 2>&1
}

# Runs a command under an X server of its own (Xvfb picks a free display
# number, so runs side by side never race for one).
private_display() { "$ROOT/scripts/private-display.sh" "$@"; }

# Runs a command under a private X display and D-Bus session when none is there.
with_display() {
  export LIBGL_ALWAYS_SOFTWARE=1
  if [ -z "${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-}" ] && ! bubblewrap_works; then without_sandbox; fi
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$@"
  elif [ -n "${DISPLAY:-}" ]; then
    dbus-run-session -- "$@"
  else
    private_display dbus-run-session -- "$@"
  fi
}
