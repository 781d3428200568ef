#!/usr/bin/env bash
# The Debian package tried as a user meets it. In a clean Debian 12 made here (debootstrap from
# Debian's archive into build-trial/root, then chroot), apt-get installs the package and what it
# depends on, and nothing else is installed by hand. There a new user who is not root runs
# kadrovoz-backup --version, man -w, a backup against the sample service on loopback (every file as
# served, exit status 0) and the window under Xvfb (an album ticked with the keyboard and saved
# into the user's pictures folder). apt-get remove must then leave none of the package's files.
#
# The window reads the service whose address it was built with, so the package tried here is one
# built for the sample service on 127.0.0.1:8767 (in build-trial/), not the one for the real
# service. Needs root (debootstrap, chroot, mounts) and Debian's archive; takes a few minutes,
# most of them debootstrap and apt fetching packages (see README).
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "The trial makes a Debian system with debootstrap and chroot: run it as root."; exit 1; }
# The rest runs in mount and IPC namespaces of its own: what is mounted into the trial's root goes
# away with them however the script ends, and the trial's download slots are nobody else's.
if [ -z "${KADROVOZ_TRIAL_NAMESPACES:-}" ]; then
  exec env KADROVOZ_TRIAL_NAMESPACES=1 unshare --mount --ipc --fork bash "$PWD/scripts/package-trial.sh" "$@"
fi

started=$SECONDS
step() { echo "== [$((SECONDS - started)) s] $*"; }
fail() { echo "TRIAL FAILED: $*"; exit 1; }
# waits until the command succeeds, for at most $1 seconds
wait_until() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $limit ] || return 1
    sleep 0.2
  done
}

port=8767
base="http://127.0.0.1:$port"
user=fotograf
owner=primer-login
trial="$PWD/build-trial"
root="$trial/root"

bash scripts/install-missing.sh debootstrap xvfb xdotool python3 curl
mkdir -p "$trial"
step "the package, built for the sample service at $base"
bash scripts/package.sh build-trial -DKADROVOZ_API_BASE="$base" > "$trial/package.log" 2>&1 || {
  cat "$trial/package.log"; fail "the package was not built"; }
deb=$(echo "$trial"/kadrovoz_*_amd64.deb)
version=$(dpkg-deb --field "$deb" Version)

window="" xvfb="" service=""
finish() {
  local status=$?
  for process in $window $xvfb $service; do kill "$process" 2>/dev/null || true; done
  for mounted in "$root/var/cache/apt/archives" "$root/tmp/.X11-unix" "$root/dev" "$root/proc"; do
    umount -R "$mounted" 2>/dev/null || true
  done
  # nothing is removed through a mount that stayed: the kept packages and the machine's /dev
  if [ $status -eq 0 ] && ! grep -q " $root/" /proc/self/mounts; then
    rm -rf --one-file-system "$root"
  else
    echo "The trial's root stays in $root, its logs in $trial/*.log"
  fi
}
trap finish EXIT

step "a clean Debian 12 (minbase, and man-db for man) in $root"
rm -rf --one-file-system "$root"
mkdir -p "$root" "$trial/debootstrap-cache"
debootstrap --variant=minbase --include=man-db --cache-dir="$trial/debootstrap-cache" \
  bookworm "$root" http://deb.debian.org/debian > "$trial/debootstrap.log" 2>&1 || {
  tail -30 "$trial/debootstrap.log"; fail "debootstrap"; }
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Packages apt fetches are kept for the next trial, which then fetches only what changed in the
# archive; the root itself is new every time.
mkdir -p "$trial/apt-archives"
mount --bind "$trial/apt-archives" "$root/var/cache/apt/archives"
# no service of a package starts inside the trial
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

as_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
as_root dpkg-query -W -f='${Package}\n' | sort > "$trial/packages-before"
as_root apt-get update -q > "$trial/apt.log" 2>&1 || { cat "$trial/apt.log"; fail "apt-get update"; }
as_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")" >> "$trial/apt.log" 2>&1 || {
  tail -40 "$trial/apt.log"; fail "apt-get install"; }
as_root dpkg-query -W -f='${Package}\n' | sort > "$trial/packages-after"
grep -E "^(Need to get|After this operation)|newly installed" "$trial/apt.log" | sed 's/^/   /'
as_root dpkg-query -W -f='${Status}' kadrovoz | grep -q "install ok installed" || fail "kadrovoz is not installed"

as_root useradd --create-home --shell /bin/bash "$user"
uid=$(as_root id -u "$user")
gid=$(as_root id -g "$user")
home="$root/home/$user"
# a command of the user's, in a fresh login's environment
as_user=(chroot --userspec="$uid:$gid" "$root" env -i HOME="/home/$user" USER="$user" LOGNAME="$user"
         PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8)
as_user() { "${as_user[@]}" "$@"; }

step "as $user: kadrovoz-backup --version, man -w"
said=$(as_user kadrovoz-backup --version)
[ "$said" = "kadrovoz-backup $version" ] || fail "kadrovoz-backup --version said '$said'"
echo "   $said"
for page in kadrovoz kadrovoz-backup; do
  found=$(as_user man -w "$page")
  [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page said '$found'"
  echo "   man -w $page: $found"
done

step "the sample service on $base"
python3 tools/sample_service.py --port "$port" > "$trial/service.log" 2>&1 &
service=$!
wait_until 10 grep -q "^PORT" "$trial/service.log" || { cat "$trial/service.log"; fail "the sample service did not start (is port $port taken?)"; }

step "as $user: kadrovoz-backup --folder backup $owner"
status=0
as_user sh -c "cd && kadrovoz-backup --folder backup $owner" > "$trial/backup.log" 2>&1 || status=$?
tail -1 "$trial/backup.log" | sed 's/^/   /'
[ $status -eq 0 ] || { cat "$trial/backup.log"; fail "kadrovoz-backup exited with $status"; }
python3 tools/check_saved_albums.py "$base" "$owner" "$home/backup" > "$trial/backup-files.log" || {
  cat "$trial/backup-files.log"; fail "the backup's files differ from the served ones"; }
sed 's/^/   /' "$trial/backup-files.log"

step "as $user: the window under Xvfb, an album ticked with the keyboard"
for number in $(seq 93 130); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp > "$trial/xvfb.log" 2>&1 &
xvfb=$!
wait_until 10 test -S "/tmp/.X11-unix/X$number" || fail "Xvfb did not start"
export DISPLAY=":$number"
curl -fsS "$base/stats/reset" > /dev/null
# started as a simple command, so that its process is the window's own
"${as_user[@]}" DISPLAY=":$number" kadrovoz > "$trial/window.log" 2>&1 &
window=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --pid "$window" --name '^Kadrovoz$' | head -1) || true
[ -n "$wid" ] || { cat "$trial/window.log"; fail "the window did not appear"; }
# No window manager on Xvfb: the window is given the keyboard focus directly. The user name box
# holds the focus and "primer-login"; Enter lists the albums (the window takes no key meanwhile,
# and the keys after it wait for it), Tab twice reaches the list, whose first row becomes current,
# and the space bar ticks it.
xdotool windowfocus --sync "$wid"
xdotool key Return
xdotool key Tab Tab space
feed_album() {
  album=$(curl -fsS "$base/stats" | python3 -c 'import json, sys; feeds = json.load(sys.stdin)["feeds"]; print(feeds[0].split("/")[5] if feeds else "")')
  [ -n "$album" ]
}
wait_until 60 feed_album || { cat "$trial/window.log"; fail "the window read no album's photo list"; }
pictures="$home/Pictures/Kadrovoz"
wait_until 60 python3 tools/check_saved_albums.py "$base" "$owner" "$pictures" "$album" > "$trial/window-files.log" || {
  cat "$trial/window-files.log"; fail "album $album did not arrive whole in $pictures"; }
sed 's/^/   /' "$trial/window-files.log"
echo "   in ${pictures#"$root"}/$owner/$album"
folders=$(cd "$pictures" && find . -mindepth 1 -maxdepth 2 | sort | tr '\n' ' ')
[ "$folders" = "./$owner ./$owner/$album " ] || fail "the pictures folder holds more than the album: $folders"
kill "$window"
wait "$window" 2>/dev/null || true
window=""

step "apt-get remove kadrovoz"
as_root dpkg -L kadrovoz > "$trial/package-files"
as_root apt-get remove -y -q kadrovoz >> "$trial/apt.log" 2>&1 || { tail -20 "$trial/apt.log"; fail "apt-get remove"; }
left=()
while read -r path; do
  [ "$path" = "/." ] && continue
  [ -e "$root$path" ] || [ -L "$root$path" ] || continue
  # a folder that other packages share stays, and is theirs
  if [ -d "$root$path" ] && [ ! -L "$root$path" ] && as_root dpkg -S "$path" > /dev/null 2>&1; then
    continue
  fi
  left+=("$path")
done < "$trial/package-files"
[ ${#left[@]} -eq 0 ] || fail "apt-get remove left: ${left[*]}"
echo "   none of the package's $(grep -c . "$trial/package-files") paths left but folders of other packages"

step "trial passed in $((SECONDS - started)) s: installed $(comm -13 "$trial/packages-before" "$trial/packages-after" | grep -c .) packages, all from Debian's archive but kadrovoz"
