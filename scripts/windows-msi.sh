#!/usr/bin/env bash
# Makes the Windows Installer package of Kadrovoz with wixl (Debian's wixl, of msitools) from
# packaging/windows/kadrovoz.wxs and the files staged as Program Files\Kadrovoz holds them.
# Usage: scripts/windows-msi.sh <staged folder> <version> <icon.ico> <output.msi>
# scripts/windows.sh makes the package beside the zip; the smoke test makes an older version
# of it the same way, to try an upgrade.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 <staged folder> <version> <icon.ico> <output.msi>" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
stage="$(cd "$1" && pwd)"
version="$2"
icon="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
output="$4"
bash "$here/install-missing.sh" wixl msitools
mkdir -p "$(dirname "$output")"
output="$(cd "$(dirname "$output")" && pwd)/$(basename "$output")"
rm -f "$output"
# wixl takes each source as a path below the folder it runs in
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ln -s "$stage" "$work/files"
cp "$icon" "$work/kadrovoz.ico"
(cd "$work" && wixl --arch x64 -D Version="$version" -D Stage=files -D Icon=kadrovoz.ico -o "$output" \
   "$here/../packaging/windows/kadrovoz.wxs")
# what the package holds, read back: every staged file, once
msiinfo export "$output" File | awk -F'\t' 'NR > 3 { print $3 }' | sed 's/^[^|]*|//' | sort > "$output.files"
(cd "$stage" && find . -type f -printf '%f\n' | sort) | diff -u - "$output.files" >&2 ||
  { echo "windows-msi: the package does not hold exactly the staged files" >&2; exit 1; }
rm -f "$output.files"
