#!/usr/bin/env bash
# Tries the Windows zip and installer of scripts/windows.sh under Wine: looks at what the zip
# holds (one folder Kadrovoz-<version>\ with a read-me and the licences) and at the programs'
# resources (icon, version information, manifest), unpacks it into a fresh folder with a
# fresh Wine prefix (both in build-win/smoke/), backs up the sample owner "primer-login" from
# tools/sample_service.py with kadrovoz-backup.exe and checks that it exits 0 and that every file
# it wrote holds the bytes the service serves, tries Ctrl-C and two copies sharing the download
# slots, then opens kadrovoz.exe under Xvfb: its window "Kadrovoz" lists the owner's albums when
# typed into with xdotool, downloads a ticked album beside itself with the service's bytes, and a
# window closed while it downloads leaves all ten slots to a copy started afterwards and none of
# its partial files. Then the installer: an older version installed with msiexec /i /qn, this one
# over it (one entry left in the installed programs, every file as staged), the Start-menu
# shortcut's target started, downloading a ticked album into Pictures\Kadrovoz, and msiexec /x
# /qn leaving none of its files and every picture. The Wine prefix's home folders (Pictures) are
# in build-win/smoke/home. Prints how long each step took. Installs what is missing (Debian 12).
# Usage: scripts/windows-smoke.sh [zip]   (default: the one build-win/dist/ holds)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-missing.sh wine64 unzip python3 xvfb xauth xdotool fonts-wine curl icoutils msitools wixl
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
wineserver=$(dpkg -L wine64 | grep -E '/wineserver64$' | head -1)
[ -x "$wine" ] || { echo "wine64's loader was not found"; exit 1; }

zipfile="${1:-$(ls -t build-win/dist/Kadrovoz-*-windows-x64.zip 2>/dev/null | head -1)}"
[ -f "$zipfile" ] || { echo "no zip: run scripts/windows.sh first"; exit 1; }
zipfile="$(cd "$(dirname "$zipfile")" && pwd)/$(basename "$zipfile")"
name="$(basename "$zipfile" -windows-x64.zip)"
version="${name#Kadrovoz-}"

smoke="$root/build-win/smoke"
rm -rf "$smoke"
mkdir -p "$smoke"
app="$smoke/app/$name"
data="$smoke/backup"
# no menu entries of the host's desktop for the installer's shortcut
export WINEPREFIX="$smoke/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"

service_pid=""
gated_pid=""
window_service_pid=""
xvfb_pid=""
window_pid=""
backup_pids=()
cleanup() {
  for pid in "${backup_pids[@]}" $window_pid; do kill "$pid" 2>/dev/null || true; done
  [ -n "$gated_pid" ] && kill "$gated_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$window_service_pid" ] && kill "$window_service_pid" 2>/dev/null || true
  # ends the programs left in this script's own prefix, and nothing of any other
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

step_start=0
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
step() { step_name="$1"; step_start=$(now_ms); echo "smoke: $step_name ..."; }
done_step() {
  local ms=$(( $(now_ms) - step_start ))
  printf 'smoke: %s done in %d.%d s\n' "$step_name" $((ms / 1000)) $((ms % 1000 / 100))
}
fail() { echo "smoke: FAILED: $*" >&2; exit 1; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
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

step "unpack"
mkdir -p "$smoke/app" "$data"
unzip -q "$zipfile" -d "$smoke/app"
[ "$(ls -A "$smoke/app")" = "$name" ] || fail "the zip does not hold one folder $name: $(ls -A "$smoke/app")"
done_step

step "the read-me and the licences"
readme="$app/README.txt"
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt does not start with UTF-8's byte-order mark"
[ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l < "$readme")" ] || fail "README.txt has lines without CR LF"
for words in "Как запустить" "Куда попадают изображения" "kadrovoz-backup.exe --folder" \
             "How to start" "Where the images go" "Pictures\\Kadrovoz"; do
  grep -qF "$words" "$readme" || fail "README.txt does not say '$words'"
done
for licence in LICENSES Qt-copyright LGPL-3 GPL-3 curl-copyright gcc-runtime-copyright mingw-w64-copyright; do
  [ -s "$app/licenses/$licence.txt" ] || fail "no licences/$licence.txt"
done
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$app/licenses/LGPL-3.txt" || fail "LGPL-3.txt is not the LGPL"
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$app/licenses/gcc-runtime-copyright.txt" || fail "no GCC Runtime Library Exception"
for source in qt6-base curl gcc-mingw-w64 mingw-w64; do
  grep -qE "^  $source +[0-9]" "$app/licenses/LICENSES.txt" || fail "LICENSES.txt names no version of $source"
done
done_step

step "the programs' icon, version information and manifest"
# Windows shows the first icon group in Explorer, the title bar and the task bar
for exe in kadrovoz kadrovoz-backup; do
  file="$app/$exe.exe"
  wrestool -x --type=14 -o "$smoke/$exe.ico" "$file" 2>/dev/null && [ -s "$smoke/$exe.ico" ] || fail "$exe.exe has no icon"
  sizes=$(icotool -l "$smoke/$exe.ico" | sed -nE 's/.*--width=([0-9]+).*/\1/p' | sort -n | tr '\n' ' ')
  for size in 16 32 48 256; do
    [[ " $sizes" == *" $size "* ]] || fail "$exe.exe's icon has no ${size}x$size image (it has $sizes)"
  done
  wrestool -x --raw --type=16 "$file" > "$smoke/$exe.version"
  /usr/bin/python3 - "$smoke/$exe.version" "$version" "$exe.exe" <<'PY' || fail "$exe.exe's version information"
import struct, sys
data = open(sys.argv[1], "rb").read()
def node(at):
    # VS_VERSIONINFO and its children: length, value length, type, key, then value and children,
    # each 32-bit aligned
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end, at = at + length, at + 6
    key_end = at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key, at = data[at:key_end].decode("utf-16-le"), (key_end + 2 + 3) & ~3
    value = None
    if value_length:
        size = value_length * 2 if kind == 1 else value_length
        value = data[at:at + size].decode("utf-16-le").split("\0")[0] if kind == 1 else data[at:at + size]
        at = (at + size + 3) & ~3
    children = []
    while at < end:
        child, at = node(at)
        children.append(child)
        at = (at + 3) & ~3
    return (key, value, children), end
(key, fixed, children), _ = node(0)
strings = {k: v for block in children if block[0] == "StringFileInfo" for table in block[2] for k, v, _ in table[2]}
version, program = sys.argv[2], sys.argv[3]
# the numbers of VS_FIXEDFILEINFO, which Explorer shows, after its signature and layout version
most, least = struct.unpack_from("<II", fixed, 8)
numbers = f"{most >> 16}.{most & 0xFFFF}.{least >> 16}"
expected = {"ProductName": "Kadrovoz", "ProductVersion": version, "FileVersion": version, "OriginalFilename": program}
wrong = {k: strings.get(k) for k, v in expected.items() if strings.get(k) != v}
if numbers != version:
    wrong["file version numbers"] = numbers
if key != "VS_VERSION_INFO" or wrong or not strings.get("FileDescription", "").startswith("Kadrovoz") or "©" not in strings.get("LegalCopyright", ""):
    sys.exit(f"{program}: {key} {strings}")
print(f"{program}: {strings['FileDescription']}; {strings['LegalCopyright']}; {version}")
PY
  manifest=$(wrestool -x --raw --type=24 --name=1 "$file")
  for words in "PerMonitorV2" "true/pm" "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" 'level="asInvoker"'; do
    [[ "$manifest" == *"$words"* ]] || fail "$exe.exe's manifest lacks $words"
  done
done
done_step

step "a copy built to read the sample service"
# The window reads its service's address from the build only: a second zip, built as the first
# but for the loopback port that the window's services below take, unpacked into its own folder.
window_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
window_base="http://127.0.0.1:$window_port"
window_zip=$(KADROVOZ_WINDOWS_OUT=build-win/sample bash scripts/windows.sh -DKADROVOZ_API_BASE="$window_base" | tail -n 1)
mkdir -p "$smoke/window-app"
unzip -q "$window_zip" -d "$smoke/window-app"
wapp="$smoke/window-app/$name"
done_step

# The prefix's user folders (Pictures among them) are links into the home folder that wineboot
# finds: one of the test's own, so the installed window's pictures stay in build-win/smoke/.
export HOME="$smoke/home"
mkdir -p "$HOME/Pictures"

# The window's steps share one X server, with no window manager: Wine handles Alt+F4 itself.
# It picks a free display itself and names it once it listens. It is up before the prefix is
# made: wineboot starts the prefix's desktop process, and a window opened while that process
# lives goes to the display it was started with, none if there was none then.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$smoke/display" > "$smoke/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 30 "Xvfb to listen" test -s "$smoke/display"
export DISPLAY=":$(cat "$smoke/display")"

step "new Wine prefix"
"$wine" wineboot --init > "$smoke/wineboot.log" 2>&1 || { cat "$smoke/wineboot.log"; fail "wineboot"; }
"$wineserver" -w
done_step

step "sample service"
# not a coproc: it runs on beside the gated one below, and bash keeps one coproc at a time
/usr/bin/python3 tools/sample_service.py --port 0 > "$smoke/service.out" 2>&1 &
service_pid=$!
wait_until 30 "the sample service to listen" grep -q '^PORT ' "$smoke/service.out"
read -r word port < "$smoke/service.out"
base="http://127.0.0.1:$port"
done_step

step "kadrovoz-backup.exe primer-login"
set +e
"$wine" "$app/kadrovoz-backup.exe" --service "$base" --folder "$(windows_path "$data")" \
  --slots "{smoke-$$}" primer-login > "$smoke/backup.out" 2> "$smoke/backup.err"
code=$?
set -e
done_step
[ "$code" -eq 0 ] || { cat "$smoke/backup.out" "$smoke/backup.err"; fail "kadrovoz-backup.exe exited $code"; }

# Prints how many images stand under the folder $2 of owner primer-login, once each file has been
# found to hold, byte for byte, what the service at $1 serves at its address with ?plain=1.
same_as_service() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys, urllib.parse, urllib.request
base, owner = sys.argv[1], sys.argv[2]
count = 0
for folder, _, names in os.walk(owner):
    for name in names:
        path = os.path.join(folder, name)
        relative = os.path.relpath(path, owner)
        if name.endswith(".part"):
            sys.exit(f"a .part file was left: {relative}")
        album, image = relative.split(os.sep, 1)
        address = f"{base}/img/primer-login/{album}/{urllib.parse.quote(image)}?plain=1"
        with urllib.request.urlopen(address) as answer, open(path, "rb") as file:
            if file.read() != answer.read():
                sys.exit(f"{relative} differs from what the service serves")
        count += 1
print(count)
PY
}

step "compare with the service's bytes"
count=$(same_as_service "$base" "$data/primer-login") || fail "the images on disk are not the service's"
[ "$count" -gt 0 ] || { cat "$smoke/backup.out"; fail "no image was written"; }
# and the run's own summary counts the same images, all of those the feeds promised
grep -q "изображений на диске $count из $count," "$smoke/backup.out" || { cat "$smoke/backup.out"; fail "the summary disagrees"; }
done_step
echo "smoke: $count images equal the service's"

# A service whose images wait for /gate/release, so a run stands still where the steps need it.
cat > "$smoke/gated.json" <<'JSON'
{"users": {
  "zatvor-a": [{"id": 1, "title": "A", "images": [
    {"name": "a_01", "fault": "gate"}, {"name": "a_02", "fault": "gate"}, {"name": "a_03", "fault": "gate"},
    {"name": "a_04", "fault": "gate"}, {"name": "a_05", "fault": "gate"}, {"name": "a_06", "fault": "gate"},
    {"name": "a_07", "fault": "gate"}, {"name": "a_08", "fault": "gate"}, {"name": "a_09", "fault": "gate"},
    {"name": "a_10", "fault": "gate"}, {"name": "a_11", "fault": "gate"}, {"name": "a_12", "fault": "gate"}]}],
  "zatvor-b": [{"id": 2, "title": "B", "images": [
    {"name": "b_01", "fault": "gate"}, {"name": "b_02", "fault": "gate"}, {"name": "b_03", "fault": "gate"},
    {"name": "b_04", "fault": "gate"}, {"name": "b_05", "fault": "gate"}, {"name": "b_06", "fault": "gate"},
    {"name": "b_07", "fault": "gate"}, {"name": "b_08", "fault": "gate"}, {"name": "b_09", "fault": "gate"},
    {"name": "b_10", "fault": "gate"}, {"name": "b_11", "fault": "gate"}, {"name": "b_12", "fault": "gate"}]}]
}}
JSON
coproc gated { exec /usr/bin/python3 tools/sample_service.py --port 0 --fixture "$smoke/gated.json"; }
gated_pid=$gated_PID
read -r word gated_port <&"${gated[0]}" || fail "the gated service did not start"
gated_base="http://127.0.0.1:$gated_port"

# waits (up to a minute) until the gated service's /stats satisfies a Python expression over s
wait_stats() {
  /usr/bin/python3 - "$gated_base" "$1" <<'PY'
import json, sys, time, urllib.request
base, condition = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    s = json.load(urllib.request.urlopen(base + "/stats"))
    if eval(condition, {"s": s}):
        sys.exit(0)
    time.sleep(0.05)
sys.exit("waited a minute for " + condition + "; /stats: " + json.dumps(s))
PY
}
release() { curl -sf "$gated_base/gate/release?n=$1" > /dev/null; }

step "Ctrl-C ends kadrovoz-backup.exe with 130"
# Wine hands a SIGINT to a console program as Ctrl-C, through SetConsoleCtrlHandler
"$wine" "$app/kadrovoz-backup.exe" --service "$gated_base" --folder "$(windows_path "$smoke/interrupted")" \
  --slots "{smoke-interrupt-$$}" zatvor-a > "$smoke/interrupt.out" 2> "$smoke/interrupt.err" &
backup_pids=($!)
wait_stats 's["current"] == 10' || fail "the run did not start its transfers"
kill -INT "${backup_pids[0]}"
set +e
wait "${backup_pids[0]}"
code=$?
set -e
backup_pids=()
[ "$code" -eq 130 ] || { cat "$smoke/interrupt.out" "$smoke/interrupt.err"; fail "an interrupted run exited $code, not 130"; }
grep -q "Прервано (Ctrl-C)" "$smoke/interrupt.out" || { cat "$smoke/interrupt.out"; fail "the summary does not say it was interrupted"; }
[ -z "$(find "$smoke/interrupted" -type f 2>/dev/null)" ] || fail "an interrupted run left files: $(find "$smoke/interrupted" -type f)"
done_step

step "two kadrovoz-backup.exe share the default ten slots"
# the service does not notice a client gone while its image waits at the gate: let those ten go
release 10
wait_stats 's["current"] == 0' || fail "the interrupted run's transfers did not end"
curl -sf "$gated_base/stats/reset" > /dev/null
# what each copy started so far printed, for a step that failed while they ran
sharing_runs() {
  local i owners=(zatvor-a zatvor-b)
  for i in "${!backup_pids[@]}"; do
    if kill -0 "${backup_pids[$i]}" 2>/dev/null; then echo "--- ${owners[$i]}, running:"; else echo "--- ${owners[$i]}, ended:"; fi
    cat "$smoke/${owners[$i]}.out" "$smoke/${owners[$i]}.err"
  done
}
# no --slots: the name every copy and the window use by default
share_slots() {
  "$wine" "$app/kadrovoz-backup.exe" --service "$gated_base" --folder "$(windows_path "$smoke/shared")" \
    "$1" > "$smoke/$1.out" 2> "$smoke/$1.err" &
  backup_pids+=($!)
}
# one after the other, so that each copy's start is seen by itself: the first holds all ten slots
# at the gate before the second starts
share_slots zatvor-a
wait_stats 'len(s["feeds"]) == 1 and s["current"] == 10' || { sharing_runs; fail "the first run did not fill the slots"; }
share_slots zatvor-b
# the second has read its photo list while ten transfers stand at the gate: unshared slots would
# let it start ten of its own from here on, before the first one's are let through
wait_stats 'len(s["feeds"]) == 2 and s["current"] == 10' || { sharing_runs; fail "the second run did not read its photo list, or took slots the first one holds"; }
for _ in $(seq 24); do
  release 1
done
for pid in "${backup_pids[@]}"; do
  wait "$pid" || fail "a sharing run exited $?"
done
backup_pids=()
wait_stats 's["done"] == 24 if isinstance(s["done"], int) else len(s["done"]) == 24' ||
  fail "not all 24 images were served"
wait_stats 's["max_concurrent"] == 10' || fail "the two runs together passed ten transfers at once"
[ "$(find "$smoke/shared" -name '*.jpg' -type f | wc -l)" -eq 24 ] || fail "not all 24 images are on disk"
done_step

window_shown() {
  kill -0 "$window_pid" 2>/dev/null || { cat "$smoke/window.log"; fail "kadrovoz.exe ended before its window appeared"; }
  window=$(xdotool search --onlyvisible --name '^Kadrovoz$' 2>/dev/null | head -1)
  [ -n "$window" ]
}
# Starts kadrovoz.exe of folder $1 and waits for its window, focused, so that xdotool's keys go
# to its edit box.
open_window() {
  "$wine" "$1/kadrovoz.exe" > "$smoke/window.log" 2>&1 &
  window_pid=$!
  wait_until 60 "the window Kadrovoz" window_shown
  timeout 10 xdotool windowfocus --sync "$window" || fail "the window did not take the keyboard"
}
# (Re)starts the sample service on the port the window's copy reads, with fixture $1 if given.
window_service() {
  if [ -n "$window_service_pid" ]; then
    kill "$window_service_pid"
    wait "$window_service_pid" 2>/dev/null || true
  fi
  /usr/bin/python3 tools/sample_service.py --port "$window_port" ${1:+--fixture "$1"} > "$smoke/window-service.out" 2>&1 &
  window_service_pid=$!
  wait_until 30 "the window's sample service to listen" grep -q '^PORT ' "$smoke/window-service.out"
}
# Closes the window as a user does, with Alt+F4, and waits for the program to end with 0.
close_window() {
  xdotool key --clearmodifiers alt+F4
  local code=0
  wait_until 30 "kadrovoz.exe to end once its window closed" bash -c "! kill -0 $window_pid 2>/dev/null"
  wait "$window_pid" || code=$?
  window_pid=""
  [ "$code" -eq 0 ] || { cat "$smoke/window.log"; fail "kadrovoz.exe ended with $code"; }
}
# Types user $1 into the edit box and presses Enter, as the button does
list_albums() {
  xdotool key --clearmodifiers ctrl+a
  xdotool type --clearmodifiers --delay 20 "$1"
  xdotool key --clearmodifiers Return
}

step "kadrovoz.exe opens its window"
open_window "$app"
kill "$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=""
done_step

step "the window lists primer-login and downloads a ticked album beside itself"
# the second album by name, "Архив \ Старые фото"; kadrovoz-backup.exe saved it above
album=1050
window_service
open_window "$wapp"
list_albums primer-login
wait_until 60 "the album list to be read" \
  bash -c "curl -sf '$window_base/stats' | grep -q '/api/users/primer-login/albums/'"
# the keys wait in the window's queue while it fills the list: to the list, its first row, the
# next one, and Space ticks that one's box
xdotool key --clearmodifiers Tab Tab Home Down space
expected=$(cd "$data/primer-login/$album" && ls | sort)
window_album_done() {
  [ -d "$wapp/primer-login/$album" ] && [ "$(cd "$wapp/primer-login/$album" && ls | sort)" = "$expected" ]
}
wait_until 60 "album $album on disk beside kadrovoz.exe" window_album_done
[ "$(ls "$wapp/primer-login")" = "$album" ] || fail "the window saved other albums too: $(ls "$wapp/primer-login")"
count=$(same_as_service "$window_base" "$wapp/primer-login") || fail "the window's images are not the service's"
[ "$count" -eq "$(echo "$expected" | wc -l)" ] || fail "the window saved $count images of album $album"
close_window
done_step
echo "smoke: the window saved album $album's $count images as the service serves them"
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""

step "a window closed while it downloads leaves its slots to the next copy"
# the gated owners, now on the port the window reads
gated_base="$window_base"
window_service "$smoke/gated.json"
open_window "$wapp"
list_albums zatvor-a
wait_until 60 "the album list to be read" \
  bash -c "curl -sf '$gated_base/stats' | grep -q '/api/users/zatvor-a/albums/'"
xdotool key --clearmodifiers Tab Tab Home space
wait_stats 's["current"] == 10' || fail "the window did not start ten transfers"
close_window
[ -z "$(find "$wapp/zatvor-a" -name '*.jpg' 2>/dev/null)" ] || fail "a closed window left whole images it never received"
[ -z "$(find "$wapp/zatvor-a" -name '*.part' 2>/dev/null)" ] || fail "a closed window left its partial files: $(find "$wapp/zatvor-a" -name '*.part')"
# the closed window's transfers still wait at the gate; the service does not see them gone
release 10
wait_stats 's["current"] == 0' || fail "the closed window's transfers did not end"
curl -sf "$gated_base/stats/reset" > /dev/null
# no --slots: the name the window uses too
"$wine" "$app/kadrovoz-backup.exe" --service "$gated_base" --folder "$(windows_path "$smoke/after-window")" \
  zatvor-b > "$smoke/after-window.out" 2> "$smoke/after-window.err" &
backup_pids=($!)
wait_stats 's["current"] == 10' || fail "the copy after the window did not get all ten slots"
release 12
wait "${backup_pids[0]}" || { cat "$smoke/after-window.out" "$smoke/after-window.err"; fail "the copy after the window exited $?"; }
backup_pids=()
wait_stats 's["max_concurrent"] == 10' || fail "the copy after the window passed ten transfers at once"
[ "$(find "$smoke/after-window" -name '*.jpg' -type f | wc -l)" -eq 12 ] || fail "not all 12 images are on disk"
done_step

# The installer of the copy built for the sample service, and an older version of it made the same
# way from the same files: this one must replace it.
msi="${window_zip%.zip}.msi"
[ -f "$msi" ] || fail "no installer beside $window_zip"
installed="$WINEPREFIX/drive_c/Program Files/Kadrovoz"
pictures="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/Pictures/Kadrovoz"
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
# the list of installed programs, one "<product code>|||<name>" a line
installed_programs() { "$wine" uninstaller --list 2>/dev/null | tr -d '\r'; }
shortcut() { find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Kadrovoz.lnk' 2>/dev/null | head -1; }

step "msiexec /i an older version, then this one over it"
older="$smoke/Kadrovoz-1.0.0-windows-x64.msi"
bash scripts/windows-msi.sh build-win/sample/msi-stage 1.0.0 build-win/sample/app/windows-resources/kadrovoz.ico "$older"
"$wine" msiexec /i "$(windows_path "$older")" /qn || fail "msiexec /i of version 1.0.0 failed"
[ "$(installed_programs | grep '|||Kadrovoz$')" = "$(product_code "$older")|||Kadrovoz" ] ||
  fail "version 1.0.0 is not among the installed programs: $(installed_programs)"
"$wine" msiexec /i "$(windows_path "$msi")" /qn || fail "msiexec /i of version $version failed"
[ "$(installed_programs | grep '|||Kadrovoz$')" = "$(product_code "$msi")|||Kadrovoz" ] ||
  fail "version $version did not replace 1.0.0 in the installed programs: $(installed_programs)"
# every file as staged, and nothing else
diff -r build-win/sample/msi-stage "$installed" || fail "Program Files\\Kadrovoz does not hold what was staged"
lnk=$(shortcut)
[ -n "$lnk" ] || fail "no Start-menu shortcut Kadrovoz.lnk"
/usr/bin/python3 - "$lnk" <<'PY' || fail "the shortcut does not start C:\\Program Files\\Kadrovoz\\kadrovoz.exe"
import sys
link = open(sys.argv[1], "rb").read()
target = r"C:\Program Files\Kadrovoz\kadrovoz.exe"
sys.exit(0 if target.encode("ascii") in link or target.encode("utf-16-le") in link else 1)
PY
done_step

step "the shortcut's target downloads a ticked album into Pictures\\Kadrovoz"
window_service
# as the Start menu opens it
"$wine" start /unix "$lnk"
wait_until 60 "the installed window Kadrovoz" bash -c "xdotool search --onlyvisible --name '^Kadrovoz$' > /dev/null 2>&1"
window=$(xdotool search --onlyvisible --name '^Kadrovoz$' | head -1)
installed_pid=$(xdotool getwindowpid "$window")
timeout 10 xdotool windowfocus --sync "$window" || fail "the installed window did not take the keyboard"
list_albums primer-login
wait_until 60 "the album list to be read" \
  bash -c "curl -sf '$window_base/stats' | grep -q '/api/users/primer-login/albums/'"
xdotool key --clearmodifiers Tab Tab Home Down space
installed_album_done() {
  [ -d "$pictures/primer-login/$album" ] && [ "$(cd "$pictures/primer-login/$album" && ls | sort)" = "$expected" ]
}
wait_until 60 "album $album in Pictures\\Kadrovoz" installed_album_done
count=$(same_as_service "$window_base" "$pictures/primer-login") || fail "the installed window's images are not the service's"
diff -r build-win/sample/msi-stage "$installed" || fail "the installed window wrote into Program Files\\Kadrovoz"
xdotool key --clearmodifiers alt+F4
wait_until 30 "the installed window to end once closed" bash -c "! kill -0 $installed_pid 2>/dev/null"
done_step
echo "smoke: the installed window saved album $album's $count images into Pictures\\Kadrovoz"

step "msiexec /x leaves none of its files and every picture"
"$wine" msiexec /x "$(windows_path "$msi")" /qn || fail "msiexec /x failed"
[ ! -e "$installed" ] || fail "Program Files\\Kadrovoz is left: $(find "$installed")"
[ -z "$(shortcut)" ] || fail "the Start-menu shortcut is left"
! installed_programs | grep -q '|||Kadrovoz$' || fail "Kadrovoz is still among the installed programs"
[ "$(same_as_service "$window_base" "$pictures/primer-login")" = "$count" ] || fail "the uninstall touched the pictures"
done_step

echo "smoke: passed"
