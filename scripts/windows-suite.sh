#!/usr/bin/env bash
# Builds the feed, HTTP client, slot, retry, download, backup and window tests as Windows programs
# (mingw-w64, against the libraries of scripts/windows-libs.sh) in build-win/tests/, and runs them
# under Wine inside one Xvfb server, each against sample services that tools/sample_launcher.py
# starts on the host's loopback for them. Installs what is missing (Debian 12).
# Usage: scripts/windows-suite.sh [ctest options], e.g. -R download_test
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-missing.sh cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  googletest wine64 python3 xvfb xauth fonts-wine librsvg2-bin icoutils
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
wineserver=$(dpkg -L wine64 | grep -E '/wineserver64$' | head -1)
[ -x "$wine" ] || { echo "wine64's loader was not found"; exit 1; }
# "<Qt prefix>;<curl prefix>", each finished and checked by the script
prefixes="$(bash scripts/windows-libs.sh | tail -n 1)"
prefix="${prefixes%;*}"
[ -f "$prefix/bin/Qt6Core.dll" ] || { echo "windows-suite.sh: no finished library cache in $prefixes" >&2; exit 1; }

build=build-win/tests
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefixes" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_BUILD_TYPE=Release -DKADROVOZ_TESTS=ON -DKADROVOZ_BENCH=OFF -DKADROVOZ_WINE="$wine" \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"

# what the programs load, beside them as in the zip
runtime=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
mkdir -p "$build/platforms" "$build/styles" "$build/imageformats"
cp -u "$prefix"/bin/Qt6{Core,Gui,Widgets,Test}.dll "$build/"
cp -u "$prefix/plugins/platforms/qwindows.dll" "$build/platforms/"
cp -u "$prefix/plugins/styles/qwindowsvistastyle.dll" "$build/styles/"
# the window test reads a downloaded image back as a JPEG; the zip itself decodes none
cp -u "$prefix/plugins/imageformats/qjpeg.dll" "$build/imageformats/"
cp -u "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$build/"

export WINEPREFIX="$root/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
[ -d "$WINEPREFIX" ] || { "$wine" wineboot --init > "$build/wineboot.log" 2>&1; "$wineserver" -w; }

coproc launcher { exec /usr/bin/python3 tools/sample_launcher.py; }
launcher_pid=$launcher_PID
read -r word port <&"${launcher[0]}" || { echo "the sample launcher did not start"; exit 1; }
[ "$word" = PORT ] || { echo "the sample launcher said '$word $port'"; exit 1; }
export KADROVOZ_SAMPLE_LAUNCHER="http://127.0.0.1:$port"

# one at a time: every program shares the prefix's wineserver, and several share the named slots
xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash -c 'cd "$1" && shift && ctest --output-on-failure --timeout 900 "$@"' ctest "$build" "$@"
