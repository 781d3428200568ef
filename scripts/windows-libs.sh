#!/usr/bin/env bash
# Builds the libraries that the Windows build of Kadrovoz links against, for x86_64-w64-mingw32
# (mingw-w64, posix threads), from Debian 12's own source packages (apt-get source):
#   - libcurl, static, HTTP only, no TLS, threaded resolver, no compression/IDN/PSL/SSH;
#   - Qt (qtbase), shared: Core, Gui, Widgets, Test, the windows platform plugin and the
#     windowsvista style plugin; moc, rcc and uic come from the host's own Qt of the same version.
# Both go into one prefix in a cache outside the checkout:
#   ${KADROVOZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrovoz}/windows/<key>
# where <key> names the two source versions and a hash of the build flags below, so changing a
# flag builds anew. A finished prefix holds .kadrovoz-complete (written last) and is reused as is.
# Installs what it needs with apt-get and adds a deb-src twin of the Debian apt source if none.
#
# Cost the first time: ~50 MB of sources downloaded, ~1.3 GB of disk at the peak while building
# (sources and build trees go beside the prefix and are deleted after a good install), and
# 20-40 minutes: curl configures in 2-3 min and builds in under 1; Qt configures in under 2 min
# and builds 992 steps in ~16 min on 4 free cores (~65 CPU-minutes), ~35 min at -j8 on a busy
# machine. The installed prefix is ~65 MB (Qt's DLLs stripped). A finished cache: ~1 s.
#
# Usage: scripts/windows-libs.sh [--print-prefix | --fetch]
#   Prints stage lines on stderr and only the prefix on stdout (its last line).
#   --print-prefix  prints the prefix without building; exits 2 if it is not built (yet).
#   --fetch         only installs what is missing and fetches the sources, the steps that use
#                   apt; a later run then builds without it, beside other scripts' apt-get.
#   KADROVOZ_CACHE  the cache folder;  KADROVOZ_KEEP_BUILD=1  keeps the build trees.
# Long output goes to <prefix>.log; on failure its tail is shown.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
toolchain="$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")"

print_only=0
fetch_only=0
case "${1:-}" in
  --print-prefix) print_only=1 ;;
  --fetch) fetch_only=1 ;;
  "") ;;
  -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
  *) echo "unknown argument: $1 (see --help)" >&2; exit 1 ;;
esac

# Debian's host Qt: its tools must be of the same version as the Qt built here.
host_qt_cmake=/usr/lib/x86_64-linux-gnu/cmake

# Bump when the steps below change in a way the flags do not show.
recipe=1

curl_flags=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON
  -DCURL_ENABLE_SSL=OFF
  -DCURL_WINDOWS_SSPI=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DENABLE_ARES=OFF
  -DENABLE_UNIX_SOCKETS=OFF
  -DENABLE_WEBSOCKETS=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGTCP2=OFF
  -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF
  -DUSE_LIBIDN2=OFF
  -DUSE_WIN32_IDN=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DCURL_ZLIB=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none
)

qt_flags=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR="$host_qt_cmake"
  -DQT_BUILD_EXAMPLES=OFF
  -DQT_BUILD_TESTS=OFF
  # only the modules the program uses
  -DFEATURE_gui=ON
  -DFEATURE_widgets=ON
  -DFEATURE_testlib=ON
  -DFEATURE_sql=OFF
  -DFEATURE_network=OFF
  -DFEATURE_dbus=OFF
  -DFEATURE_printsupport=OFF
  -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF
  # FEATURE_opengl=OFF leaves dynamic OpenGL on, which qwindowswindow.cpp does not compile with
  -DINPUT_opengl=no
  -DFEATURE_vulkan=OFF
  # Debian's source leaves out src/3rdparty/wintab, which tablet events on Windows need
  -DFEATURE_tabletevent=OFF
  # the direct2d platform plugin is not needed; DirectWrite 3 without it fails to link
  -DFEATURE_direct2d=OFF
  -DFEATURE_directwrite3=OFF
  # nothing from the host: no pkg-config, bundled third-party code only
  -DFEATURE_pkg_config=OFF
  -DFEATURE_icu=OFF
  -DFEATURE_glib=OFF
  -DFEATURE_zstd=OFF
  -DFEATURE_freetype=OFF
  -DFEATURE_system_zlib=OFF
  -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_doubleconversion=OFF
  -DFEATURE_system_textmarkdownreader=OFF
  -DFEATURE_system_libb2=OFF
  # Debian patches this Android tool in for cross builds
  -DFEATURE_androiddeployqt=OFF
)

# the DLLs and plugins are installed stripped (about 40 % smaller)
qt_install=(--strip)

packages=(g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev perl qt6-base-dev qt6-base-dev-tools libcurl4)

stage() { echo "windows-libs: $*" >&2; }
fail() { echo "windows-libs: $*" >&2; exit 1; }

source_version() {  # the Debian source version that an installed binary package was built from
  dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}\n' "$1" 2>/dev/null |
    awk '$1 == "ii" { print $2 }'
}

if [ "$print_only" -eq 0 ]; then
  setup_log="$(mktemp)"
  trap 'rm -f "$setup_log"' EXIT
  bash "$here/install-missing.sh" "${packages[@]}" > "$setup_log" 2>&1 || {
    tail -n 30 "$setup_log" >&2; fail "installing ${packages[*]} failed"; }
fi

qt_version="$(source_version qt6-base-dev-tools)"
curl_version="$(source_version libcurl4)"
[ -n "$qt_version" ] && [ -n "$curl_version" ] ||
  fail "qt6-base-dev-tools and libcurl4 must be installed to know the versions (run without --print-prefix)"
[ -f "$toolchain" ] || fail "no toolchain file at $toolchain"

flags_hash="$( { echo "recipe $recipe"; printf '%s\n' "${curl_flags[@]}" -- "${qt_flags[@]}" -- "${qt_install[@]}" --
                 cat "$toolchain"; } | sha256sum | cut -c1-10)"
key="$(printf 'qt%s_curl%s_%s' "$qt_version" "$curl_version" "$flags_hash" | tr -c 'A-Za-z0-9.+_\n-' '_')"
root="${KADROVOZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrovoz}/windows"
prefix="$root/$key"
work="$root/src-$key"
log="$prefix.log"
marker="$prefix/.kadrovoz-complete"

if [ "$print_only" -eq 1 ]; then
  echo "$prefix"
  [ -f "$marker" ] || { stage "not built yet: run scripts/windows-libs.sh"; exit 2; }
  exit 0
fi
if [ -f "$marker" ]; then
  stage "cached: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$root"
# one build of a key at a time; a run that waited here may find it done
exec 9> "$prefix.lock"
flock 9
if [ -f "$marker" ]; then
  stage "cached: $prefix"
  echo "$prefix"
  exit 0
fi
mkdir -p "$work"
cat "$setup_log" >> "$log"
stage "building into $prefix (log: $log)"

run() {  # runs a command with its output in the log; on failure shows the log's tail
  echo "+ $*" >> "$log"
  "$@" >> "$log" 2>&1 || {
    echo "windows-libs: failed: $*" >&2
    echo "---- last lines of $log ----" >&2
    tail -n 60 "$log" >&2
    exit 1
  }
}

timed() {  # timed <name> <command...>: a stage line with the time it took
  local name="$1" start end
  shift
  start=$(date +%s)
  stage "$name ..."
  run "$@"
  end=$(date +%s)
  stage "$name done in $((end - start)) s"
  echo "$name $((end - start)) s" >> "$work/times"
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

has_sources() {
  apt-cache showsrc --only-source qt6-base 2>/dev/null | grep -x "Version: $qt_version" > /dev/null &&
    apt-cache showsrc --only-source curl 2>/dev/null | grep -x "Version: $curl_version" > /dev/null
}

# Source entries: a deb-src twin of the system's Debian entries, only its Types changed
if [ ! -f "$work/.sources-done" ]; then
  if ! has_sources; then
    twin=/etc/apt/sources.list.d/kadrovoz-deb-src.sources
    if [ ! -f "$twin" ]; then
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        stage "adding $twin"
        sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
          $sudo tee "$twin" > /dev/null
      elif grep -qE '^deb ' /etc/apt/sources.list 2>/dev/null; then
        twin=/etc/apt/sources.list.d/kadrovoz-deb-src.list
        stage "adding $twin"
        sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list | $sudo tee "$twin" > /dev/null
      else
        fail "found no Debian apt source to copy as deb-src"
      fi
    fi
    timed "apt-get update" $sudo apt-get update -q
    has_sources || fail "Debian's archive has no source for qt6-base $qt_version or curl $curl_version
(upgrade qt6-base-dev-tools and libcurl4 to the archive's versions and run again)"
  fi
  rm -rf "$work/src"
  mkdir -p "$work/src"
  (cd "$work/src" && timed "sources (apt-get source)" apt-get source -q "qt6-base=$qt_version" "curl=$curl_version")
  touch "$work/.sources-done"
fi
if [ "$fetch_only" -eq 1 ]; then
  stage "sources ready in $work/src"
  exit 0
fi
qt_src="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -1)"
curl_src="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -1)"
[ -d "$qt_src" ] && [ -d "$curl_src" ] || fail "unpacked sources not found in $work/src"

jobs="$(nproc)"
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix")

if [ ! -f "$work/.curl-done" ]; then
  rm -rf "$work/build-curl"
  timed "curl: configure" cmake -S "$curl_src" -B "$work/build-curl" "${cross[@]}" "${curl_flags[@]}"
  timed "curl: build" cmake --build "$work/build-curl" --parallel "$jobs"
  timed "curl: install" cmake --install "$work/build-curl"
  touch "$work/.curl-done"
fi

if [ ! -f "$work/.qt-done" ]; then
  if [ ! -f "$work/.qt-configured" ]; then
    rm -rf "$work/build-qt"
    timed "qt: configure" cmake -S "$qt_src" -B "$work/build-qt" "${cross[@]}" "${qt_flags[@]}"
    touch "$work/.qt-configured"
  fi
  timed "qt: build" cmake --build "$work/build-qt" --parallel "$jobs"
  timed "qt: install" cmake --install "$work/build-qt" "${qt_install[@]}"
  touch "$work/.qt-done"
fi

for f in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll \
         plugins/platforms/qwindows.dll plugins/styles/qwindowsvistastyle.dll \
         lib/libcurl.a include/curl/curl.h lib/cmake/Qt6/Qt6Config.cmake lib/cmake/CURL/CURLConfig.cmake; do
  [ -f "$prefix/$f" ] || fail "the install lacks $f"
done

{
  echo "qt6-base $qt_version"
  echo "curl $curl_version"
  echo "flags $flags_hash (recipe $recipe)"
  echo "compiler g++-mingw-w64-x86-64-posix $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
  echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) with $jobs jobs"
  cat "$work/times"
  echo "installed $(du -sm "$prefix" | cut -f1) MB"
} > "$prefix/.kadrovoz-build-info"
cp "$prefix/.kadrovoz-build-info" "$marker.tmp" && mv "$marker.tmp" "$marker"

if [ "${KADROVOZ_KEEP_BUILD:-0}" != 1 ]; then
  rm -rf "$work"
fi
rm -f "$prefix.lock"
stage "done: $prefix"
echo "$prefix"
