#!/usr/bin/env bash
# Cross-builds kadrovoz.exe and kadrovoz-backup.exe for 64-bit Windows with mingw-w64 against the
# libraries of scripts/windows-libs.sh (built into its cache first when missing: 20-40 minutes
# once), in build-win/app/, and packs them, stripped, with the DLLs they need, a read-me and the
# licences of everything shipped, into
#   build-win/dist/Kadrovoz-<version>-windows-x64.zip   one folder Kadrovoz-<version>\ (unpack
#                                                       anywhere and run; images go beside it)
#   build-win/dist/Kadrovoz-<version>-windows-x64.msi   the installer (scripts/windows-msi.sh):
#                                                       Program Files\Kadrovoz, a Start-menu
#                                                       shortcut; its window, built again in
#                                                       build-win/app-installed/ with
#                                                       KADROVOZ_SAVE_BESIDE_PROGRAM=OFF, saves
#                                                       into Pictures\Kadrovoz
# Installs what is missing (Debian 12). build-win/ itself is the os layer's test build of
# scripts/windows-os-layer.sh.
# Usage: scripts/windows.sh [extra cmake options], e.g.
#   bash scripts/windows.sh -DKADROVOZ_API_BASE=http://127.0.0.1:8765
# KADROVOZ_WINDOWS_OUT=<folder> builds in <folder>/app/ and writes the zip and the installer into
# <folder>/dist/ instead (the smoke test's copy that reads the sample service).
# Prints the installer's path, then the zip's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-missing.sh cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 zip \
  librsvg2-bin icoutils wixl msitools
# "<Qt prefix>;<curl prefix>", each finished and checked by the script
prefixes="$(bash scripts/windows-libs.sh | tail -n 1)"
prefix="${prefixes%;*}"
[ -f "$prefix/bin/Qt6Core.dll" ] || { echo "windows.sh: no finished library cache in $prefixes" >&2; exit 1; }
curl_prefix="${prefixes#*;}"

version="$(sed -nE 's/^project\(kadrovoz VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "windows.sh: no version on the project() line of CMakeLists.txt" >&2; exit 1; }

out="${KADROVOZ_WINDOWS_OUT:-build-win}"
configure() {  # configure <build folder> [cmake options]
  local folder="$1"
  shift
  mkdir -p "$folder"
  cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$prefixes" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF "$@" \
    > "$folder/configure.log" 2>&1 || { cat "$folder/configure.log"; exit 1; }
}
build="$out/app"
configure "$build" "$@"
cmake --build "$build" -j"$(nproc)" --target kadrovoz kadrovoz-backup
# the installed window: the same, but always saving into the pictures folder, as Program Files is
# no place for images (and an administrator, or Wine, could write there)
installed="$out/app-installed"
configure "$installed" "$@" -DKADROVOZ_SAVE_BESIDE_PROGRAM=OFF
cmake --build "$installed" -j"$(nproc)" --target kadrovoz

runtime=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
name="Kadrovoz-$version"
packages="$build/package"
stage="$packages/$name"
rm -rf "$packages"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/licenses"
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

# The texts, as Notepad reads them: UTF-8 with its byte-order mark, CR LF line ends.
windows_text() {  # windows_text <source> <destination> [sed expressions]
  local source="$1" destination="$2"
  shift 2
  { printf '\xef\xbb\xbf'; sed "$@" -e 's/\r$//' -e 's/$/\r/' "$source"; } > "$destination"
}
source_of() {  # the Debian source package and version an installed package was built from
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}
built_version() {  # built_version <source package> <prefix>: the version its cache was built from
  awk -v name="$1" '$1 == "source" { split($2, part, "="); if (part[1] == name) print part[2] }' "$2/.kadrovoz-complete"
}
qt_version="$(built_version qt6-base "$prefix")"
curl_version="$(built_version curl "$curl_prefix")"
[ -n "$qt_version" ] && [ -n "$curl_version" ] || { echo "windows.sh: the library caches $prefixes name no versions" >&2; exit 1; }
gcc_source="$(source_of gcc-mingw-w64-x86-64-posix-runtime)"
mingw_source="$(source_of mingw-w64-x86-64-dev)"
[ "${gcc_source%% *}" = gcc-mingw-w64 ] && [ "${mingw_source%% *}" = mingw-w64 ] ||
  { echo "windows.sh: the run-time DLLs' packages are not what the licences say: $gcc_source, $mingw_source" >&2; exit 1; }
# each library's terms are its Debian source package's copyright file, of the version built
copyright() {  # copyright <installed package> <source package> <version built> <destination>
  local have
  have="$(source_of "$1")"
  [ "$have" = "$2 $3" ] || { echo "windows.sh: $1 is of $have here, the libraries were built from $2 $3" >&2; exit 1; }
  windows_text "/usr/share/doc/$1/copyright" "$4"
}
copyright libqt6core6 qt6-base "$qt_version" "$stage/licenses/Qt-copyright.txt"
copyright libcurl4 curl "$curl_version" "$stage/licenses/curl-copyright.txt"
windows_text /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/gcc-runtime-copyright.txt"
windows_text /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64-copyright.txt"
windows_text /usr/share/common-licenses/LGPL-3 "$stage/licenses/LGPL-3.txt"
windows_text /usr/share/common-licenses/GPL-3 "$stage/licenses/GPL-3.txt"
windows_text packaging/windows/LICENSES.txt "$stage/licenses/LICENSES.txt" -e "s/@VERSION@/$version/g" \
  -e "s/@QT_VERSION@/$qt_version/g" -e "s/@CURL_VERSION@/$curl_version/g" \
  -e "s/@GCC_VERSION@/${gcc_source#* }/g" -e "s/@MINGW_VERSION@/${mingw_source#* }/g" \
  -e "s/@GCC_RELEASE@/$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime | cut -d- -f1)/g"
windows_text packaging/windows/README.txt "$stage/README.txt" -e "s/@VERSION@/$version/g"

mkdir -p "$out/dist"
dist="$(cd "$out/dist" && pwd)"
# the installer's files: the same, with the window that saves into the pictures folder
msi_stage="$out/msi-stage"
rm -rf "$msi_stage"
cp -r "$stage" "$msi_stage"
x86_64-w64-mingw32-strip -o "$msi_stage/kadrovoz.exe" "$installed/kadrovoz.exe"
msifile="$dist/$name-windows-x64.msi"
bash scripts/windows-msi.sh "$msi_stage" "$version" "$build/windows-resources/kadrovoz.ico" "$msifile"

zipfile="$dist/$name-windows-x64.zip"
rm -f "$zipfile"
(cd "$packages" && zip -q -X -D -r "$zipfile" "$name")
echo "$msifile"
echo "$zipfile"
