#!/usr/bin/env bash
# Retakes docs/window-windows.png: kadrovoz.exe of a zip built by scripts/windows.sh under Wine and Xvfb
# against the sample photo service, the sample albums listed and one of them downloaded, as the
# Windows platform draws it. The window is driven with xdotool as a user would, and the X screen
# is cut to the window. Installs what is missing (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-missing.sh wine64 unzip python3 xvfb xauth xdotool fonts-wine curl x11-apps imagemagick
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
wineserver=$(dpkg -L wine64 | grep -E '/wineserver64$' | head -1)
# the window reads its service's address from the build only: a zip built for the loopback port
# that the sample service below takes (in build-win/sample/, as the smoke test builds it)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
zipfile="$(KADROVOZ_WINDOWS_OUT=build-win/sample bash scripts/windows.sh -DKADROVOZ_API_BASE="$base" | tail -n 1)"

work="$root/build-win/screenshot"
rm -rf "$work"
mkdir -p "$work/unpacked"
unzip -q "$zipfile" -d "$work/unpacked"
# the zip holds one folder, Kadrovoz-<version>
app="$work/unpacked/$(basename "$zipfile" -windows-x64.zip)"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

service_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "screenshot-windows: $*" >&2; exit 1; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# waits, up to $1 seconds, until the command after the description succeeds
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(( $(now_ms) + limit * 1000 ))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "waited $limit s for $what"
    sleep 0.1
  done
}

"$wine" wineboot --init > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wineboot"; }
"$wineserver" -w

coproc service { exec python3 tools/sample_service.py --port "$port"; }
service_pid=$service_PID
read -r word _ <&"${service[0]}" || fail "the sample service did not start"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 30 "Xvfb to listen" test -s "$work/display"
export DISPLAY=":$(cat "$work/display")"

# Wine makes the program's locale from LC_ALL: the list sorts as a Russian user's system sorts it
LC_ALL=ru_RU.UTF-8 "$wine" "$app/kadrovoz.exe" > "$work/window.log" 2>&1 &
window_pid=$!
window_shown() {
  kill -0 "$window_pid" 2>/dev/null || { cat "$work/window.log"; fail "kadrovoz.exe ended before its window appeared"; }
  window=$(xdotool search --onlyvisible --name '^Kadrovoz$' 2>/dev/null | head -1)
  [ -n "$window" ]
}
wait_until 60 "the window Kadrovoz" window_shown
timeout 10 xdotool windowfocus --sync "$window" || fail "the window did not take the keyboard"
# the edit box holds primer-login from the start; Enter lists its albums
xdotool key --clearmodifiers Return
wait_until 60 "the album list to be read" bash -c "curl -sf '$base/stats' | grep -q '/api/users/primer-login/albums/'"
# the eighth row by name is "Отпуск 2024 \ Пляж" (album 1010, four images): select it and tick it
xdotool key --clearmodifiers Tab Tab Home Down Down Down Down Down Down Down space
wait_until 60 "album 1010 on disk" bash -c "[ \$(ls '$app/primer-login/1010' 2>/dev/null | grep -c '\.jpg\$') -eq 4 ]"

eval "$(xdotool getwindowgeometry --shell "$window")"
# the window's pixels as PPM, which carries no time stamps, so that equal pictures are equal files
grab() { xwd -root -silent | convert xwd:- -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "ppm:$1"; }
# the "Загружено" cell is painted a moment after the last image lands: the picture is taken once
# two grabs in a row show the same
grab "$work/before.ppm"
stable() {
  grab "$work/after.ppm"
  cmp -s "$work/before.ppm" "$work/after.ppm" && return 0
  mv "$work/after.ppm" "$work/before.ppm"
  return 1
}
wait_until 30 "the window to stand still" stable
mkdir -p docs
convert "$work/after.ppm" -strip -define png:exclude-chunks=date,time docs/window-windows.png
echo "docs/window-windows.png retaken (${WIDTH}x${HEIGHT})"
