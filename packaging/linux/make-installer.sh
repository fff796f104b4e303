#!/usr/bin/env bash
# Makes the program's Linux installer: installer-header.sh followed by a
# gzip-compressed tar of the program, its icons (every PNG and SVG of
# context/icons/, or of --icons DIR; the installer files each under the size
# it really has) and the list "libraries": each shared library the program
# loads here with the Debian package that holds it, so that the installer can
# name the packages a machine lacks. The header carries the archive's
# SHA-256, which the installer checks before it changes anything.
#
#   make-installer.sh --program PATH --version X.Y.Z --out FILE [--arch ARCH] [--icons DIR] [--no-strip]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

program="" version="" out="" arch="$(uname -m)" strip=1 icons="$ROOT/context/icons"
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift ;;
    --version) version="$2"; shift ;;
    --out) out="$2"; shift ;;
    --arch) arch="$2"; shift ;;
    --icons) icons="$2"; shift ;;
    --no-strip) strip=0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$program" ] && [ -n "$version" ] && [ -n "$out" ] || {
  echo "usage: $0 --program PATH --version X.Y.Z --out FILE [--arch ARCH] [--icons DIR] [--no-strip]" >&2
  exit 2
}
case "$version" in *[!0-9A-Za-z.+-]*) echo "not a version: $version" >&2; exit 2 ;; esac
case "$arch" in *[!0-9A-Za-z_]*) echo "not an architecture: $arch" >&2; exit 2 ;; esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/payload/icons"
cp "$program" "$work/payload/qn-varnolt-desktop"
# Debug information stays with the build; a file strip cannot read is kept as it is.
if [ "$strip" -eq 1 ] && command -v strip >/dev/null 2>&1; then strip "$work/payload/qn-varnolt-desktop" 2>/dev/null || true; fi
chmod 0755 "$work/payload/qn-varnolt-desktop"
shopt -s nullglob
for icon in "$icons"/*.png "$icons"/*.svg; do cp "$icon" "$work/payload/icons/"; done

# The libraries as this machine resolves them, and their packages: one
# query for all, with the other spelling of each path for merged /usr.
if command -v ldd >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1; then
  ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' >"$work/resolved" || true
  paths=()
  while read -r _ path; do
    paths+=("$path")
    case "$path" in /usr/*) paths+=("${path#/usr}") ;; *) paths+=("/usr$path") ;; esac
  done <"$work/resolved"
  if [ ${#paths[@]} -gt 0 ]; then
    dpkg-query -S "${paths[@]}" 2>/dev/null | sed -n 's/^\([^:,]*\)\(:[^:]*\)\{0,1\}: \(.*\)$/\3 \1/p' >"$work/owners" || true
    while read -r lib path; do
      pkg="$(awk -v a="$path" -v b="${path#/usr}" -v c="/usr$path" '$1 == a || $1 == b || $1 == c { print $2; exit }' "$work/owners")"
      if [ -n "$pkg" ]; then printf '%s %s\n' "$lib" "$pkg"; fi
    done <"$work/resolved" >"$work/payload/libraries"
  fi
fi

tar -czf "$work/payload.tar.gz" -C "$work/payload" --owner=0 --group=0 .
sum="$(sha256sum "$work/payload.tar.gz" | cut -d' ' -f1)"
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@PAYLOAD_SHA256@/$sum/g" "$HERE/installer-header.sh" >"$work/installer"
cat "$work/payload.tar.gz" >>"$work/installer"
chmod 0755 "$work/installer"
mv "$work/installer" "$out"
