#!/usr/bin/env bash
# Cross-builds kadrovoz.exe and kadrovoz-backup.exe for 64-bit Windows with mingw-w64 against the
# libraries of scripts/windows-libs.sh (built into its cache first when missing: 20-40 minutes
# once), in build-win/app/, and packs them with the DLLs they need, the exes stripped, into
#   build-win/dist/Kadrovoz-<version>-windows-x64.zip
# (nothing else in it: unpack anywhere and run; images go beside kadrovoz.exe). Installs what is
# missing (Debian 12). build-win/ itself is the os layer's test build of scripts/test-windows.sh.
# Usage: scripts/windows.sh [extra cmake options], e.g.
#   bash scripts/windows.sh -DKADROVOZ_API_BASE=http://127.0.0.1:8765
# KADROVOZ_WINDOWS_OUT=<folder> builds in <folder>/app/ and writes the zip into <folder>/dist/
# instead (the smoke test's copy that reads the sample service).
# Prints the zip's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-missing.sh cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 zip
# "<Qt prefix>;<curl prefix>", each finished and checked by the script
prefixes="$(bash scripts/windows-libs.sh | tail -n 1)"
prefix="${prefixes%;*}"
[ -f "$prefix/bin/Qt6Core.dll" ] || { echo "windows.sh: no finished library cache in $prefixes" >&2; exit 1; }

version="$(sed -nE 's/^project\(kadrovoz VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "windows.sh: no version on the project() line of CMakeLists.txt" >&2; exit 1; }

out="${KADROVOZ_WINDOWS_OUT:-build-win}"
build="$out/app"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefixes" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_BUILD_TYPE=Release -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF "$@" \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target kadrovoz kadrovoz-backup

runtime=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles"
for exe in kadrovoz kadrovoz-backup; do
  x86_64-w64-mingw32-strip -o "$stage/$exe.exe" "$build/$exe.exe"
done
cp "$prefix"/bin/Qt6{Core,Gui,Widgets}.dll "$stage/"
cp "$prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
# the compiler's run-time DLLs come with their debugging sections (libstdc++ 23 MB, 2 MB without)
for dll in "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
  x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/$(basename "$dll")" "$dll"
done

mkdir -p "$out/dist"
zipfile="$(cd "$out/dist" && pwd)/Kadrovoz-$version-windows-x64.zip"
rm -f "$zipfile"
(cd "$stage" && zip -q -X -D -r "$zipfile" .)
echo "$zipfile"
