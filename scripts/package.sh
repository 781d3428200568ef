#!/usr/bin/env bash
# Builds the Debian package kadrovoz_<version>_amd64.deb in build-deb/ (or the folder given): the
# programs for /usr with Debian's hardening flags and the window saving into the user's pictures
# folder, never beside itself in /usr/bin (root may write there), packed by CPack, its Depends found by
# dpkg-shlibdeps. Then checks it: lintian must report no error, and the menu entry must pass
# desktop-file-validate. Installs what is missing (Debian 12, as root or with sudo).
# Usage: scripts/package.sh [build folder] [extra cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev
  dpkg-dev lintian desktop-file-utils librsvg2-bin
)
bash scripts/install-missing.sh "${packages[@]}"

build="${1:-build-deb}"
shift || true
mkdir -p "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF -DKADROVOZ_SAVE_BESIDE_PROGRAM=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" > "$build/configure.log" 2>&1 || {
  cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/kadrovoz_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(echo "$build"/kadrovoz_*_amd64.deb)
[ -f "$deb" ] || { cat "$build/cpack.log"; echo "cpack made no package"; exit 1; }

echo "== $deb: $(du -k "$deb" | cut -f1) KB"
dpkg-deb --field "$deb" Version Depends Installed-Size
desktop-file-validate packaging/kadrovoz.desktop
echo "desktop-file-validate: no complaint"
# --fail-on error: a warning is listed here and answered in the README, an error fails the build
lintian --fail-on error --info "$deb"
echo "lintian: no error"
