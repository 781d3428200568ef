#!/usr/bin/env python3
"""Times Kadrovoz's album download against curl --parallel and wget, all on loopback from nginx.

Two albums are generated: S (2,000 images of 20 KB) and L (200 images of 2 MB). nginx serves them
with the album feed and the photo feeds, from a prefix and config of its own, with keep-alive as
it comes. For each round trip (0 ms: straight to nginx; more: through latency_relay, which delays
every byte by half the round trip each way and a new connection's first bytes by one more), album
and tool, several runs go into fresh folders; every file Kadrovoz writes is checked against the
served size and checksum. nginx logs each request's connection number, so every run says how many
connections it opened.

- window: the real program under Xvfb, driven by X key presses as a user would: the user name is
  typed, Enter lists the albums, the album's row is ticked with the space bar. Its time runs from
  the tick to the last file under its final name (the change time the rename gave that file); its
  CPU time and added peak memory are those of the program over the same stretch.
- kadrovoz-fetch (the same classes without a window), curl and wget: whole processes, from start
  to exit. CPU time and peak memory are those of each process. curl runs
  --parallel --parallel-immediate --parallel-max 10, with its own keep-alive (the figure the
  ratios are taken to), the same followed by one flush of the file system (curl-sync: the images
  then stand on the disk as Kadrovoz leaves them) and once more with "Connection: close" sent (a
  connection per image).
- noflush: kadrovoz-fetch with every flush to the disk made to return at once (a preloaded
  fdatasync and syncfs), to show what flushing each image before it takes its name costs.
"""

import argparse
import ctypes
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import socket
import struct
import time

# the images are made as the sample photo service makes its own
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sample_service import jpeg  # noqa: E402
from nginx_conf import write_nginx_conf  # noqa: E402

ALBUMS = {"S": (1, 2000, 20 * 1024), "L": (2, 200, 2 * 1024 * 1024)}
USER = "bench"


def generate(root, port):
    www = os.path.join(root, "www")
    stamp = os.path.join(root, "generated-%d" % port)
    manifest = {}
    if not os.path.exists(stamp):
        shutil.rmtree(www, ignore_errors=True)
    base = "http://127.0.0.1:%d" % port
    entries = []
    for label, (album_id, count, size) in ALBUMS.items():
        folder = os.path.join(www, "img", USER, str(album_id))
        os.makedirs(folder, exist_ok=True)
        photos = ['<?xml version="1.0" encoding="utf-8"?>', '<feed xmlns="http://www.w3.org/2005/Atom">']
        for n in range(1, count + 1):
            name = "%d_%04d" % (album_id, n)
            path = os.path.join(folder, name + ".jpg")
            if not os.path.exists(stamp):
                with open(path, "wb") as f:
                    f.write(jpeg(name, size))
            photos.append('<entry><content src="%s/img/%s/%d/%s" type="image/*" /></entry>' % (base, USER, album_id, name))
        photos.append("</feed>")
        feed_dir = os.path.join(www, "api", "users", USER, "album", str(album_id), "photos")
        os.makedirs(feed_dir, exist_ok=True)
        with open(os.path.join(feed_dir, "index.xml"), "w") as f:
            f.write("\n".join(photos))
        entries.append('<entry><id>urn:yandex:fotki:%s:album:%d</id><title>%s</title>'
                       '<link href="%s/api/users/%s/album/%d/photos/" rel="photos" />'
                       '<f:image-count value="%d" /></entry>' % (USER, album_id, label, base, USER, album_id, count))
    albums_dir = os.path.join(www, "api", "users", USER, "albums")
    os.makedirs(albums_dir, exist_ok=True)
    with open(os.path.join(albums_dir, "index.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?><feed>' + "\n".join(entries) + "</feed>")
    for label, (album_id, count, size) in ALBUMS.items():
        folder = os.path.join(www, "img", USER, str(album_id))
        manifest[label] = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            manifest[label][name] = (len(data), hashlib.sha256(data).hexdigest())
    open(stamp, "w").close()
    return manifest


def start_nginx(root, port):
    """nginx on 127.0.0.1:port; each request's connection number goes to logs/connections.log."""
    prefix = os.path.join(root, "nginx")
    conf = write_nginx_conf(prefix, os.path.join(root, "www"), port, connections=4096)
    process = subprocess.Popen(["nginx", "-p", prefix, "-c", conf])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not start; see %s/logs/error.log" % prefix)


def start_relay(relay, port, target, trip_ms):
    process = subprocess.Popen([relay, str(port), str(target), str(trip_ms)], stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        process.kill()
        sys.exit("the latency relay did not start")
    return process


class Connections:
    """Counts the connections nginx served requests on since the last call."""

    def __init__(self, root):
        self.path = os.path.join(root, "nginx", "logs", "connections.log")
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since_last(self):
        with open(self.path) as f:
            f.seek(self.offset)
            lines = f.read().split()
            self.offset = f.tell()
        return len(set(lines))


def timed(command, timefile, environment=None):
    """Runs command under /usr/bin/time; returns (wall s, cpu s, peak MB, stdout)."""
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timefile] + command,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    wall = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("%s failed (%d): %s" % (command[0], result.returncode, result.stderr[-2000:]))
    fields = open(timefile).read().split()[-4:]
    return wall, float(fields[1]) + float(fields[2]), int(fields[3]) / 1024.0, result.stdout


IN_MOVED_TO = 0x80
IN_CREATE = 0x100
CLOCK_REALTIME_COARSE = 5
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


class Arrivals:
    """Counts files that take a final name (*.jpg) in a folder, from inotify, and tells when the
    last one took it from the files' own change times, which a rename sets, and so does the link
    that names a file made without a name. The events are read
    only every few milliseconds: a reader woken by each of them would take a share of the
    processors from the download it times."""

    def __init__(self, folder):
        self.folder = folder
        self.fd = LIBC.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or LIBC.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CREATE) < 0:
            sys.exit("inotify is not available: %s" % os.strerror(ctypes.get_errno()))
        self.names = set()

    def wait_for(self, count, limit):
        """Returns the time (on the real-time clock) at which the count-th name arrived, or None
        after limit s."""
        until = time.monotonic() + limit
        import select
        while len(self.names) < count:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, until - time.monotonic()))
            if not ready:
                return None
            data = os.read(self.fd, 1 << 20)
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                if name.endswith(".jpg"):
                    self.names.add(name)
            time.sleep(0.005)
        return max(os.lstat(os.path.join(self.folder, name)).st_ctime_ns for name in self.names) / 1e9

    def close(self):
        os.close(self.fd)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def xdo(*arguments):
    subprocess.run(["xdotool"] + list(arguments), check=True, stdout=subprocess.DEVNULL, timeout=30)


def window_run(program, out, album_id, row, count, display):
    """One download through the real window; returns (wall s, cpu s, added peak MB) or a problem."""
    # the program's folder is where the albums go: a link to the program in a fresh folder
    exe = os.path.join(out, "kadrovoz")
    try:
        os.link(program, exe)
    except OSError:
        shutil.copy2(program, exe)
    folder = os.path.join(out, USER, str(album_id))
    # made beforehand only so that its arrivals can be watched from the first one
    os.makedirs(folder)
    arrivals = Arrivals(folder)
    env = dict(os.environ, DISPLAY=display)
    window = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(window.pid), "--name", "^Kadrovoz$"],
                               env=env, stdout=subprocess.PIPE, text=True, timeout=30).stdout.split()
        if not found:
            return "the window did not appear"
        wid = found[0]
        os.environ["DISPLAY"] = display
        # no window manager on Xvfb: the keyboard focus is given to the window directly, and the
        # keys go to it as a keyboard's would (XTEST)
        xdo("windowfocus", "--sync", wid)
        # the user name box has the focus: replace its text and press Enter
        xdo("key", "ctrl+a")
        xdo("type", "--delay", "1", USER)
        xdo("key", "Return")
        time.sleep(1.0)
        # Tab to the button, Tab to the list; the list's first row is current, Down moves on
        xdo("key", "Tab", "Tab")
        for _ in range(row):
            xdo("key", "Down")
        time.sleep(0.3)
        cpu_before = cpu_seconds(window.pid)
        peak_before = peak_mb(window.pid)
        # On the clock the kernel stamps files with, so the two readings share its ticks
        ticked = time.clock_gettime(CLOCK_REALTIME_COARSE)
        xdo("key", "space")
        last = arrivals.wait_for(count, 120)
        if last is None:
            return "only %d of %d files arrived" % (len(arrivals.names), count)
        return last - ticked, cpu_seconds(window.pid) - cpu_before, peak_mb(window.pid) - peak_before
    finally:
        arrivals.close()
        window.kill()
        window.wait()
        os.unlink(exe)


def start_xvfb():
    for number in range(93, 120):
        if not os.path.exists("/tmp/.X11-unix/X%d" % number) and not os.path.exists("/tmp/.X%d-lock" % number):
            display = ":%d" % number
            process = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    return process, display
                time.sleep(0.05)
            process.kill()
    sys.exit("Xvfb did not start")


def check(folder, manifest, thorough):
    names = sorted(os.listdir(folder))
    if names != sorted(manifest):
        return "expected %d files, found %d" % (len(manifest), len(names))
    for name in names:
        path = os.path.join(folder, name)
        size, digest = manifest[name]
        if os.path.getsize(path) != size:
            return "%s has %d bytes, not %d" % (name, os.path.getsize(path), size)
        if thorough:
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    return "%s differs from the served image" % name
    return None


def empty(folder):
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            if not os.path.islink(path):
                os.truncate(path, 0)


def cleared_long_enough(work):
    """Waits until the last run's deletions are a minute and a half old (see run_latency)."""
    stamp = os.path.join(work, "cleared")
    if os.path.exists(stamp):
        left = os.path.getmtime(stamp) + 90 - time.time()
        if left > 0:
            print("waiting %.0f s for the last run's deletions to age ..." % left, flush=True)
            time.sleep(left)


def run_latency(args, trip, manifest, base, fetch, noflush, display, wanted, results, problems, spent):
    connections = Connections(args.work)
    for label in args.albums.split(","):
        album_id, count, size = ALBUMS[label]
        urls = ["%s/img/%s/%d/%s" % (base, USER, album_id, name[:-len(".jpg")]) for name in sorted(manifest[label])]
        tools = [t for t in (["window"] if args.window else []) + ["kadrovoz", "noflush", "curl", "curl-sync", "curl-close", "wget"] if t in wanted]
        # the window lists the albums sorted by caption: L, then S
        row = sorted(ALBUMS).index(label)
        for run in range(args.runs):
            # each run in another order, so no tool always follows the same one
            for tool in tools[run % len(tools):] + tools[:run % len(tools)]:
                out = os.path.join(args.work, "out-" + tool)
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                # the previous tool's files go to disk first, not during this tool's run
                os.sync()
                connections.since_last()
                timefile = os.path.join(args.work, "time.txt")
                where = "%s %s %d ms run %d" % (tool, label, trip, run + 1)
                if tool == "window":
                    measured = window_run(os.path.abspath(args.window), out, album_id, row, count, display)
                    if isinstance(measured, str):
                        problems.append("%s: %s" % (where, measured))
                        continue
                    wall, cpu, peak = measured
                    folder = os.path.join(out, USER, str(album_id))
                elif tool in ("kadrovoz", "noflush"):
                    # noflush: the same, with every flush to the disk made to return at once
                    environment = dict(os.environ, LD_PRELOAD=noflush) if tool == "noflush" else None
                    wall, cpu, peak, stdout = timed([fetch, "--base", base, "--user", USER, "--album", str(album_id),
                                                     "--folder", out, "--slots", "{kadrovoz-bench}"], timefile, environment)
                    done = [line for line in stdout.splitlines() if line.startswith("done ")]
                    if not done or done[0].split()[2] != str(count):
                        problems.append("%s: %s" % (where, stdout.strip()))
                        continue
                    folder = os.path.join(out, USER, str(album_id))
                elif tool in ("curl", "curl-sync", "curl-close"):
                    config = os.path.join(args.work, "curl-%s.cfg" % label)
                    with open(config, "w") as f:
                        for url in urls:
                            f.write('url = "%s.jpg"\noutput = "%s/%s.jpg"\n' % (url, out, url.rsplit("/", 1)[1]))
                    close = ["-H", "Connection: close"] if tool == "curl-close" else []
                    command = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", "10"] + close + [
                        "-s", "-S", "--fail", "-K", config]
                    if tool == "curl-sync":
                        # the same bytes on the disk as Kadrovoz leaves there: curl, then one flush of
                        # the whole file system (coreutils' sync -f is syncfs)
                        command = ["sh", "-c", '"$@" && sync -f "$0"', out] + command
                    wall, cpu, peak, _ = timed(command, timefile)
                    folder = out
                else:
                    listing = os.path.join(args.work, "wget-%s.txt" % label)
                    with open(listing, "w") as f:
                        f.write("".join(url + ".jpg\n" for url in urls))
                    wall, cpu, peak, _ = timed(["wget", "-q", "-i", listing, "-P", out], timefile)
                    folder = out
                opened = connections.since_last()
                problem = check(folder, manifest[label], thorough=tool in ("kadrovoz", "noflush", "window"))
                if problem:
                    problems.append("%s: %s" % (where, problem))
                results.setdefault((tool, label, trip), []).append((wall, cpu, peak, opened))
                # Kept until the end: on ext4 without a journal a new file's inode is found past
                # every inode of its group freed in the last minute (five while the inode table
                # waits to be written), so a tool that started right after the last one's
                # deletions would pay for each of them with every file it makes. A large album's
                # files are only emptied, which frees their room but not their inodes.
                if size >= 1024 * 1024:
                    empty(out)
                spent.append(out + ".done-%d" % len(spent))
                os.rename(out, spent[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/kadrovoz-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--port", type=int, default=8791)
    # L first: S's many files are deleted only at the end
    parser.add_argument("--albums", default="L,S")
    parser.add_argument("--window", help="the kadrovoz program built against this benchmark's address "
                                         "(KADROVOZ_API_BASE=http://127.0.0.1:<port>); leave out to skip the window")
    parser.add_argument("--fetch", help="the kadrovoz-fetch to time (default: the one in --build)")
    parser.add_argument("--latencies", default="0,20", help="round trips in ms; 0 is straight to nginx")
    parser.add_argument("--tools", default="window,kadrovoz,noflush,curl,curl-sync,curl-close,wget")
    args = parser.parse_args()
    fetch = os.path.abspath(args.fetch or os.path.join(args.build, "kadrovoz-fetch"))
    relay = os.path.abspath(os.path.join(args.build, "bench", "latency_relay"))
    noflush = os.path.abspath(os.path.join(args.build, "bench", "libnoflush.so"))
    os.makedirs(args.work, exist_ok=True)
    print("generating albums in %s ..." % args.work, flush=True)
    manifest = generate(args.work, args.port)
    cleared_long_enough(args.work)
    xvfb, display = start_xvfb() if args.window else (None, None)
    base = "http://127.0.0.1:%d" % args.port
    results = {}
    problems = []
    spent = []
    wanted = args.tools.split(",")
    try:
        for trip in [int(t) for t in args.latencies.split(",")]:
            # the programs read the feeds' addresses, all on args.port: nginx there, or the relay
            # there in front of nginx
            nginx = start_nginx(args.work, args.port if trip == 0 else args.port + 1)
            relay_process = start_relay(relay, args.port, args.port + 1, trip) if trip else None
            try:
                run_latency(args, trip, manifest, base, fetch, noflush, display, wanted, results, problems, spent)
            finally:
                if relay_process:
                    relay_process.kill()
                    relay_process.wait()
                nginx.terminate()
                nginx.wait()
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        for folder in spent:
            shutil.rmtree(folder, ignore_errors=True)
        os.sync()
        open(os.path.join(args.work, "cleared"), "w").close()

    print()
    names = {"window": "window", "kadrovoz": "fetch", "noflush": "noflush", "curl": "curl", "curl-sync": "curl-sync",
             "curl-close": "curl-close", "wget": "wget"}
    print("window: tick to last file in place; CPU and peak memory added over that stretch.")
    print("fetch (kadrovoz-fetch), curl, wget: whole processes; noflush: fetch with every flush to the disk")
    print("returning at once, which shows what the flushes cost (curl and wget flush nothing). curl keeps its")
    print("connections; curl-sync is curl followed by one flush of the file system (sync -f), so that the")
    print("images are on the disk as Kadrovoz leaves them; curl-close sends \"Connection: close\". rtt: the")
    print("round trip; conns: connections opened")
    print("(median, most). ratio: median wall time to curl's in the same round trip.")
    print("%-10s %-5s %4s %9s %17s %7s %8s %8s %10s %8s %9s %6s" % (
        "tool", "album", "rtt", "median s", "min-max s", "img/s", "MB/s", "CPU s", "CPU ms/img", "peak MB", "conns", "ratio"))
    order = ["window", "kadrovoz", "noflush", "curl", "curl-sync", "curl-close", "wget"]
    for (tool, label, trip), runs in sorted(results.items(), key=lambda item: (item[0][2], item[0][1], order.index(item[0][0]))):
        album_id, count, size = ALBUMS[label]
        walls = [r[0] for r in runs]
        median = statistics.median(walls)
        cpu = statistics.median(r[1] for r in runs)
        peer = results.get(("curl", label, trip))
        ratio = "%6.2f" % (median / statistics.median(r[0] for r in peer)) if peer else "     -"
        opened = [r[3] for r in runs]
        print("%-10s %-5s %4d %9.3f %8.3f-%-8.3f %7.0f %8.1f %8.2f %10.3f %8.1f %4d/%-4d %s" % (
            names[tool], label, trip, median, min(walls), max(walls), count / median, count * size / median / 1e6,
            cpu, cpu / count * 1000, max(r[2] for r in runs), int(statistics.median(opened)), max(opened), ratio))
    print()
    print("files checked: %s" % ("all match the served sizes and checksums" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
