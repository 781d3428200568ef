#!/usr/bin/env bash
# Builds the libraries that the Windows build of Kadrovoz links against, for x86_64-w64-mingw32
# (mingw-w64, posix threads), from Debian 12's own source packages (apt-get source):
#   - libcurl, static, HTTP only, no TLS, threaded resolver, no compression/IDN/PSL/SSH;
#   - Qt (qtbase), shared: Core, Gui, Widgets, Test, the windows platform plugin and the
#     windowsvista style plugin; moc, rcc and uic come from the host's own Qt of the same version.
# Each goes into a prefix of its own in a cache outside the checkout:
#   ${KADROVOZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrovoz}/windows/<key>
# where a key names one library's source version and a hash of its build flags below, so that a
# new curl from Debian (a security update) rebuilds libcurl in minutes and leaves Qt as it is. A
# finished prefix holds .kadrovoz-complete (written last, naming its key) and is reused as is.
# Before building a prefix, the archive folder KADROVOZ_WINDOWS_ARCHIVES (when set) is searched for
# <key>.tar.xz: its sha256 is checked against <key>.tar.xz.sha256 or a "sha256 <hex>" line under
# the archive's name in the folder's README.md, and the unpacked prefix is checked as a built one
# (marker, key, files); anything amiss and the prefix is built instead. An older archive of both
# libraries in one prefix, qt<version>_curl<version>_<hash of all flags>.tar.xz, serves the same
# way when that hash is what these flags give: each prefix takes its own library's part of it.
# Installs what it needs with apt-get and adds a deb-src twin of the Debian apt source if none.
#
# Cost the first time: ~50 MB of sources downloaded, ~1.3 GB of disk at the peak while building
# (sources and build trees go beside the prefix and are deleted after a good install), and
# 20-40 minutes: curl configures in 2-3 min and builds in under 1; Qt configures in under 2 min
# and builds 992 steps in ~16 min on 4 free cores (~65 CPU-minutes), ~35 min at -j8 on a busy
# machine. The installed prefixes are ~65 MB (Qt's DLLs stripped). From an archive: ~5 s. A
# finished cache: ~1 s.
#
# Usage: scripts/windows-libs.sh [--print-prefix | --fetch | --archive DIR]
#   Prints stage lines on stderr and only the prefixes on stdout, as one CMake prefix list
#   "<Qt prefix>;<curl prefix>" (its last line).
#   --print-prefix  prints the prefixes without building; exits 2 if one is not built (yet).
#   --fetch         only installs what is missing and fetches the sources, the steps that use
#                   apt; a later run then builds without it, beside other scripts' apt-get.
#   --archive DIR   builds (or restores) when needed, then writes DIR/<key>.tar.xz and
#                   DIR/<key>.tar.xz.sha256 of each finished prefix.
#   KADROVOZ_CACHE  the cache folder;  KADROVOZ_KEEP_BUILD=1  keeps the build trees;
#   KADROVOZ_WINDOWS_ARCHIVES  a folder of archives to restore from.
# Long output goes to <prefix>.log; on failure its tail is shown.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
toolchain="$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")"

print_only=0
fetch_only=0
archive_to=""
case "${1:-}" in
  --print-prefix) print_only=1 ;;
  --fetch) fetch_only=1 ;;
  --archive)
    [ -n "${2:-}" ] || { echo "--archive needs a folder" >&2; exit 1; }
    mkdir -p "$2"
    archive_to="$(cd "$2" && pwd)" ;;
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

flags_hash() { { echo "recipe $recipe"; printf '%s\n' "$@"; cat "$toolchain"; } | sha256sum | cut -c1-10; }
key_of() { printf '%s%s_%s' "$1" "$2" "$3" | tr -c 'A-Za-z0-9.+_\n-' '_'; }
curl_key="$(key_of curl "$curl_version" "$(flags_hash "${curl_flags[@]}")")"
qt_key="$(key_of qt "$qt_version" "$(flags_hash "${qt_flags[@]}" -- "${qt_install[@]}")")"
root="${KADROVOZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrovoz}/windows"

curl_files=(lib/libcurl.a include/curl/curl.h lib/cmake/CURL/CURLConfig.cmake)
qt_files=(bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll
          plugins/platforms/qwindows.dll plugins/styles/qwindowsvistastyle.dll
          lib/cmake/Qt6/Qt6Config.cmake)

finished() {  # finished <prefix> <key> <files...>: its marker names the key and every file is there
  local prefix="$1" key="$2" f
  shift 2
  grep -qx "key $key" "$prefix/.kadrovoz-complete" 2> /dev/null || return 1
  for f; do [ -f "$prefix/$f" ] || return 1; done
}

if [ "$print_only" -eq 1 ]; then
  echo "$root/$qt_key;$root/$curl_key"
  finished "$root/$qt_key" "$qt_key" "${qt_files[@]}" &&
    finished "$root/$curl_key" "$curl_key" "${curl_files[@]}" ||
    { stage "not built yet: run scripts/windows-libs.sh"; exit 2; }
  exit 0
fi

mkdir -p "$root"

recorded_sha256() {  # recorded_sha256 <folder> <archive name>
  if [ -f "$1/$2.sha256" ]; then
    awk '{ print $1; exit }' "$1/$2.sha256"
  elif [ -f "$1/README.md" ]; then
    # a line naming the archive, then "sha256 <hex>"
    awk -v name="$2" 'named && $1 == "sha256" { print $2; exit } { named = ($1 == name) }' "$1/README.md"
  fi
}

verified() {  # verified <folder> <archive name>: its recorded sha256 matches
  local want got
  [ -f "$1/$2" ] || return 1
  want="$(recorded_sha256 "$1" "$2")"
  [ -n "$want" ] || { stage "$1/$2: no sha256 recorded beside it, not used"; return 1; }
  got="$(sha256sum "$1/$2" | cut -d ' ' -f 1)"
  [ "$got" = "$want" ] || { stage "$1/$2: sha256 $got, recorded $want: not used"; return 1; }
}

restore() {  # restore <key> <files...>: the prefix from an archive of KADROVOZ_WINDOWS_ARCHIVES
  local key="$1" folder="${KADROVOZ_WINDOWS_ARCHIVES:-}" unpack
  shift
  [ -n "$folder" ] && verified "$folder" "$key.tar.xz" || return 1
  unpack="$root/unpack-$key"
  rm -rf "$unpack"
  mkdir -p "$unpack"
  if tar -xJf "$folder/$key.tar.xz" -C "$unpack" && finished "$unpack/$key" "$key" "$@"; then
    rm -rf "${root:?}/$key"
    mv "$unpack/$key" "$root/$key"
    rm -rf "$unpack"
    stage "restored $root/$key from $folder/$key.tar.xz"
    return 0
  fi
  rm -rf "$unpack"
  stage "$folder/$key.tar.xz does not hold a finished prefix $key: not used"
  return 1
}

# Archives made before each library had a key of its own hold both in one prefix, named by both
# versions and one hash of every flag and the toolchain. A key computed the same way from the
# flags above names exactly what this script would build, so such an archive still serves.
both_hash="$(flags_hash "${curl_flags[@]}" -- "${qt_flags[@]}" -- "${qt_install[@]}" --)"
both_key="$(key_of qt "${qt_version}_curl$curl_version" "$both_hash")"
# what libcurl's install puts in a prefix; everything else in a shared prefix is Qt's
curl_parts=(bin/curl-config include/curl lib/libcurl.a lib/cmake/CURL lib/pkgconfig/libcurl.pc)

restore_shared() {  # restore_shared <name> <key> <files...>: one library's part of a shared archive
  local name="$1" key="$2" folder="${KADROVOZ_WINDOWS_ARCHIVES:-}" unpack both part info
  shift 2
  [ -n "$folder" ] && verified "$folder" "$both_key.tar.xz" || return 1
  unpack="$root/unpack-$key"
  rm -rf "$unpack"
  mkdir -p "$unpack"
  both="$unpack/$both_key"
  # the old marker names the versions and the hash that make both_key
  if ! tar -xJf "$folder/$both_key.tar.xz" -C "$unpack" ||
     ! grep -qx "flags $both_hash (recipe $recipe)" "$both/.kadrovoz-complete" 2> /dev/null; then
    rm -rf "$unpack"
    stage "$folder/$both_key.tar.xz does not hold a finished prefix $both_key: not used"
    return 1
  fi
  info="$(cat "$both/.kadrovoz-build-info" 2> /dev/null || true)"
  mkdir -p "$unpack/$key"
  for part in "${curl_parts[@]}"; do
    [ -e "$both/$part" ] || continue
    if [ "$name" = curl ]; then
      mkdir -p "$(dirname "$unpack/$key/$part")"
      mv "$both/$part" "$unpack/$key/$part"
    else
      rm -rf "${both:?}/$part"
    fi
  done
  if [ "$name" = qt ]; then
    rm -rf "$unpack/$key"
    mv "$both" "$unpack/$key"
  fi
  # the text files that name their prefix (qmake's, pkg-config's, curl-config) name the new one
  { grep -rlIF -- "/$both_key" "$unpack/$key" || true; } | while IFS= read -r part; do
    sed -i "s|/$both_key|/$key|g" "$part"
  done
  {
    echo "key $key"
    echo "source $(source_of "$name")"
    echo "restored from $both_key.tar.xz, which was:"
    printf '%s\n' "$info" | sed 's/^/  /'
  } > "$unpack/$key/.kadrovoz-complete.tmp"
  rm -f "$unpack/$key/.kadrovoz-build-info"
  cp "$unpack/$key/.kadrovoz-complete.tmp" "$unpack/$key/.kadrovoz-build-info"
  mv "$unpack/$key/.kadrovoz-complete.tmp" "$unpack/$key/.kadrovoz-complete"
  if finished "$unpack/$key" "$key" "$@"; then
    rm -rf "${root:?}/$key"
    mv "$unpack/$key" "$root/$key"
    rm -rf "$unpack"
    stage "restored $root/$key from $folder/$both_key.tar.xz"
    return 0
  fi
  rm -rf "$unpack"
  stage "$folder/$both_key.tar.xz lacks files of $name: not used"
  return 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# the source package of each library, by name and version
source_of() { case "$1" in curl) echo "curl=$curl_version" ;; qt) echo "qt6-base=$qt_version" ;; esac; }

has_source() {  # has_source <package=version>
  apt-cache showsrc --only-source "${1%%=*}" 2>/dev/null | grep -x "Version: ${1#*=}" > /dev/null
}

fetch_sources() {  # fetch_sources <work> <package=version>
  local work="$1" src="$2" twin
  [ -f "$work/.sources-done" ] && return 0
  if ! has_source "$src"; then
    # a deb-src twin of the system's Debian entries, only its Types changed
    twin=/etc/apt/sources.list.d/kadrovoz-deb-src.sources
    if [ ! -f "$twin" ] && [ ! -f /etc/apt/sources.list.d/kadrovoz-deb-src.list ]; then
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
    stage "apt-get update ..."
    $sudo apt-get update -q > /dev/null 2>&1 || fail "apt-get update failed"
    has_source "$src" || fail "Debian's archive has no source $src
(upgrade qt6-base-dev-tools and libcurl4 to the archive's versions and run again)"
  fi
  rm -rf "$work/src"
  mkdir -p "$work/src"
  stage "sources: apt-get source $src ..."
  (cd "$work/src" && apt-get source -q "$src" > "$work/source.log" 2>&1) || {
    tail -n 30 "$work/source.log" >&2; fail "apt-get source $src failed"; }
  touch "$work/.sources-done"
}

jobs="$(nproc)"

build() {  # build <name> <key> <files...>: restored from an archive, or built from Debian's source
  local name="$1" key="$2"
  shift 2
  local prefix="$root/$key" work="$root/src-$key" log="$root/$key.log" src dir
  finished "$prefix" "$key" "$@" && return 0
  # one build of a key at a time; a run that waited here may find it done
  exec 9> "$prefix.lock"
  flock 9
  if finished "$prefix" "$key" "$@" || restore "$key" "$@" || restore_shared "$name" "$key" "$@"; then
    exec 9>&-
    return 0
  fi
  mkdir -p "$work"
  fetch_sources "$work" "$(source_of "$name")"
  [ "$fetch_only" -eq 1 ] && { exec 9>&-; return 0; }
  dir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -1)"
  [ -d "$dir" ] || fail "unpacked sources of $name not found in $work/src"
  stage "building $name into $prefix (log: $log)"

  run() {  # runs a command with its output in the log; on failure shows the log's tail
    echo "+ $*" >> "$log"
    "$@" >> "$log" 2>&1 || {
      echo "windows-libs: failed: $*" >&2
      echo "---- last lines of $log ----" >&2
      tail -n 60 "$log" >&2
      exit 1
    }
  }
  timed() {  # timed <step> <command...>: a stage line with the time it took
    local step="$1" start
    shift
    start=$(date +%s)
    stage "$step ..."
    run "$@"
    stage "$step done in $(($(date +%s) - start)) s"
    echo "$step $(($(date +%s) - start)) s" >> "$work/times"
  }

  local cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix")
  rm -rf "$prefix"
  if [ "$name" = curl ]; then
    rm -rf "$work/build"
    timed "curl: configure" cmake -S "$dir" -B "$work/build" "${cross[@]}" "${curl_flags[@]}"
    timed "curl: build" cmake --build "$work/build" --parallel "$jobs"
    timed "curl: install" cmake --install "$work/build"
  else
    # Qt's configure takes minutes: a run cut short goes on from its build tree
    if [ ! -f "$work/.configured" ]; then
      rm -rf "$work/build"
      timed "qt: configure" cmake -S "$dir" -B "$work/build" "${cross[@]}" "${qt_flags[@]}"
      touch "$work/.configured"
    fi
    timed "qt: build" cmake --build "$work/build" --parallel "$jobs"
    timed "qt: install" cmake --install "$work/build" "${qt_install[@]}"
  fi
  local f
  for f; do [ -f "$prefix/$f" ] || fail "the install of $name lacks $f"; done

  {
    echo "key $key"
    echo "source $(source_of "$name")"
    echo "compiler g++-mingw-w64-x86-64-posix $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
    echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) with $jobs jobs"
    cat "$work/times"
    echo "installed $(du -sm "$prefix" | cut -f1) MB"
  } > "$prefix/.kadrovoz-build-info"
  cp "$prefix/.kadrovoz-build-info" "$prefix/.kadrovoz-complete.tmp"
  mv "$prefix/.kadrovoz-complete.tmp" "$prefix/.kadrovoz-complete"

  [ "${KADROVOZ_KEEP_BUILD:-0}" = 1 ] || rm -rf "$work"
  exec 9>&-
  rm -f "$prefix.lock"
  stage "done: $prefix"
}

build curl "$curl_key" "${curl_files[@]}"
build qt "$qt_key" "${qt_files[@]}"
if [ "$fetch_only" -eq 1 ]; then
  stage "restored, built or sources ready in $root"
  exit 0
fi

if [ -n "$archive_to" ]; then
  for key in "$qt_key" "$curl_key"; do
    stage "archiving $key into $archive_to ..."
    XZ_OPT=-T0 tar -C "$root" -cJf "$archive_to/$key.tar.xz.tmp" "$key"
    mv "$archive_to/$key.tar.xz.tmp" "$archive_to/$key.tar.xz"
    (cd "$archive_to" && sha256sum "$key.tar.xz" > "$key.tar.xz.sha256")
  done
fi

echo "$root/$qt_key;$root/$curl_key"
