#!/usr/bin/env bash
# Makes the program's Linux installer: installer-header.sh followed by a
# gzip-compressed tar of the program and its icons (every PNG and SVG of
# context/icons/, or of --icons DIR; the installer files each under the size
# it really has).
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

sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" "$HERE/installer-header.sh" >"$work/installer"
tar -czf - -C "$work/payload" --owner=0 --group=0 . >>"$work/installer"
chmod 0755 "$work/installer"
mv "$work/installer" "$out"
