#!/usr/bin/env bash
# A fresh copy of this tree on a stock Debian 12, whose own Node (18) is
# first on the PATH:
# - scripts/run.sh builds the web client with a Node that suits it, shows no
#   "Cannot find base config file" warning, builds the program and only what
#   it needs (no tests, no benchmarks) and starts it;
# - the web client's checks and tests pass the way scripts/test.sh runs them;
# - a node that is too old and cannot be replaced ends the web build with
#   one line that says so.
# The C++ build is not run: cmake's build step is a stand-in that lists what
# the build would run. The program is a stand-in that says it started.
#
#   fresh_clone_test.sh <source tree> <work folder for Debian's Node>
set -euo pipefail
SRC="$1"
CACHE="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Debian 12's Node 18: the system's own when that is what it has, else
# Debian's packages unpacked into the cache folder (the system's node stays).
debian_node() {
  if [[ "$(node --version 2>/dev/null)" == v18.* ]]; then
    dirname "$(command -v node)"
    return
  fi
  local dir="$CACHE/debian-node" version
  if [ ! -x "$dir/bin/node" ]; then
    version="$(apt-cache madison nodejs | awk -F'|' '$2 ~ /^ *18\./ && $3 ~ /debian/ { gsub(/ /, "", $2); print $2; exit }')"
    [ -n "$version" ] || fail "apt knows no Debian nodejs 18 (apt-get update?)"
    rm -rf "$dir" && mkdir -p "$dir/debs" "$dir/bin"
    (cd "$dir/debs" && apt-get download -q "nodejs=$version" "libnode108=$version" >/dev/null 2>&1) \
      || fail "cannot download Debian's nodejs $version"
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
    printf '#!/bin/sh\nLD_LIBRARY_PATH="%s" exec "%s" "$@"\n' \
      "$dir/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)" \
      "$dir/root/usr/bin/node" >"$dir/bin/node"
    chmod +x "$dir/bin/node"
  fi
  echo "$dir/bin"
}
NODE18="$(debian_node)"
[[ "$(PATH="$NODE18:$PATH" node --version 2>&1)" == v18.* ]] \
  || fail "Debian's node does not run: $(PATH="$NODE18:$PATH" node --version 2>&1 | head -n 3)"

# The copy: the tree's files as a clone has them (no build output, no
# node_modules, no .svelte-kit).
TREE="$WORK/tree"
mkdir -p "$TREE"
git -C "$SRC" ls-files -co --exclude-standard -z | (cd "$SRC" && xargs -0 cp --parents -t "$TREE" 2>/dev/null || true)
[ -f "$TREE/scripts/run.sh" ] && [ -f "$TREE/web/package.json" ] || fail "copy of the tree"

# Stand-ins: cmake's build step lists the commands of the targets it is
# asked for; the program says that it started.
REAL_CMAKE="$(command -v cmake)"
mkdir -p "$WORK/bin" "$WORK/build"
cat >"$WORK/bin/cmake" <<SH
#!/usr/bin/env bash
if [ "\$1" != "--build" ]; then exec "$REAL_CMAKE" "\$@"; fi
dir="\$2"; shift 2; targets=()
while [ \$# -gt 0 ]; do
  case "\$1" in
    --target) shift; while [ \$# -gt 0 ] && [ "\${1#-}" = "\$1" ]; do targets+=("\$1"); shift; done ;;
    *) shift ;;
  esac
done
ninja -C "\$dir" -t commands "\${targets[@]:-all}" >"$WORK/build-commands"
SH
printf '#!/bin/sh\necho "program started: $*" >"%s"\n' "$WORK/started" >"$WORK/build/qn-varnolt-desktop"
chmod +x "$WORK/bin/cmake" "$WORK/build/qn-varnolt-desktop"

mkdir -p "$WORK/home" "$WORK/config" "$WORK/data"
set +e
env PATH="$WORK/bin:$NODE18:$PATH" QN_BUILD_DIR="$WORK/build" HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" \
  XDG_DATA_HOME="$WORK/data" CI= QN_CMAKE_ARGS= bash "$TREE/scripts/run.sh" --hello >"$WORK/run.log" 2>&1
code=$?
set -e
show() { echo "--- $1" >&2; tail -n 40 "$1" >&2; }
[ "$code" = 0 ] || { show "$WORK/run.log"; fail "run.sh ended with $code"; }

grep -q "Cannot find base config file" "$WORK/run.log" && { show "$WORK/run.log"; fail "the web build warns of a missing SvelteKit config"; }
grep -qE "Vite requires Node|does not support Node" "$WORK/run.log" && { show "$WORK/run.log"; fail "the web tools ran on Node 18"; }
[ "$(grep -c "needs Node 20.19 or later; this node is v18" "$WORK/run.log")" = 1 ] \
  || { show "$WORK/run.log"; fail "the switch to another Node is not said in one line"; }
[ -f "$TREE/www/index.html" ] || fail "no www/index.html from the web build"

grep -qE -- "-o qn-varnolt-desktop( |$)" "$WORK/build-commands" || fail "run.sh does not build the program"
others="$(grep -oE -- "-o [^ ]+" "$WORK/build-commands" | grep -E -- "-o (tests|bench)/" | head -5 || true)"
[ -z "$others" ] || fail "run.sh builds tests or benchmarks: $others"
grep -qx "program started: --hello" "$WORK/started" 2>/dev/null || fail "run.sh did not start the program with its arguments"
grep -q "qn-varnolt-desktop" "$WORK/data/applications/com.varnolt.qn.desktop.desktop" || fail "no desktop entry"

# The web client's checks and tests, as scripts/test.sh runs them.
set +e
(export PATH="$NODE18:$PATH"; source "$TREE/scripts/common.sh"; test_web) >"$WORK/web-test.log" 2>&1
code=$?
set -e
[ "$code" = 0 ] || { show "$WORK/web-test.log"; fail "the web client's tests failed ($code)"; }

# Too old, and no other Node to be had: one line says so.
rm -rf "$TREE/.tools"
set +e
(export PATH="$NODE18:$PATH" npm_config_registry="http://127.0.0.1:9/" npm_config_fetch_retries=0 \
   npm_config_cache="$WORK/npm-cache"
 source "$TREE/scripts/common.sh"; build_web) >"$WORK/old.log" 2>&1
code=$?
set -e
[ "$code" = 1 ] || { show "$WORK/old.log"; fail "an old node without a replacement ended with $code"; }
[ "$(wc -l <"$WORK/old.log")" = 1 ] || { show "$WORK/old.log"; fail "more than one line about the old node"; }
grep -qE "^error: the web client needs Node 20.19 or later; this node is v18\.[0-9.]+, and Node [0-9.]+ could not be fetched from the npm registry: .+" \
  "$WORK/old.log" || { show "$WORK/old.log"; fail "the old node's line"; }
echo "a fresh copy builds and tests with Debian's Node first on the PATH"
