#!/usr/bin/env bash
# Cross-builds the operating-system layer and its cases as Windows programs with mingw-w64 and runs
# them under Wine, in build-win/ (its Wine prefix too). Installs what is missing (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++-mingw-w64-x86-64-posix wine64)
bash scripts/install-missing.sh "${packages[@]}"

# Debian keeps Wine's 64-bit loader off PATH
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
[ -x "$wine" ] || { echo "wine64's loader was not found"; exit 1; }
mkdir -p build-win
cmake -S platform/os -B build-win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKADROVOZ_WINE="$wine" > build-win/configure.log 2>&1 || { cat build-win/configure.log; exit 1; }
cmake --build build-win -j"$(nproc)"
# the first run under a new prefix makes it, which takes several seconds
(cd build-win && ctest --output-on-failure --timeout 600)
