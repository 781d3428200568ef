#!/usr/bin/env python3
"""Times kadrovoz-backup against curl --parallel --parallel-max 10 over a link of 50 +- 20 ms each
way: an owner of 350 images of 20 KB to 2 MB in five albums, from nginx.

The link is made for the benchmark and removed after it, whatever happens: two network
namespaces, nginx in one and the tools in the other, joined by a veth pair whose two ends delay
every packet with tc netem (delay 50ms 20ms); on a kernel without netem, by two tap devices on
vde_switch and a wirefilter between them that delays every packet by 50 +- 20 ms. Needs root.
Each run is a whole process into a fresh folder; every file is checked against the served bytes,
and nginx's log says how many connections each run opened.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sample_service import jpeg  # noqa: E402
from nginx_conf import write_nginx_conf  # noqa: E402

USER = "linked"
ALBUMS = 5
PER_ALBUM = 70
SMALLEST = 20 * 1024
LARGEST = 2 * 1024 * 1024
CLIENT_NS = "kvz-bench-cli"
SERVER_NS = "kvz-bench-srv"
CLIENT_DEV = "kvzb-cli"
SERVER_DEV = "kvzb-srv"
CLIENT_IP = "10.77.0.1"
SERVER_IP = "10.77.0.2"


def run(*command, check=True):
    return subprocess.run(list(command), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class DelayedLink:
    """The two namespaces and the link between them, for as long as the with-block lasts."""

    def __init__(self, work):
        self.work = work
        self.daemons = []
        self.kind = None

    def __enter__(self):
        try:
            for ns in (CLIENT_NS, SERVER_NS):
                run("ip", "netns", "add", ns)
            if not self.veth_with_netem():
                self.vde_with_wirefilter()
            for ns, dev, address in ((CLIENT_NS, CLIENT_DEV, CLIENT_IP), (SERVER_NS, SERVER_DEV, SERVER_IP)):
                run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
                run("ip", "-n", ns, "link", "set", dev, "up")
                run("ip", "-n", ns, "link", "set", "lo", "up")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def veth_with_netem(self):
        run("ip", "link", "add", CLIENT_DEV, "netns", CLIENT_NS, "type", "veth", "peer", "name", SERVER_DEV, "netns", SERVER_NS)
        for ns, dev in ((CLIENT_NS, CLIENT_DEV), (SERVER_NS, SERVER_DEV)):
            if run("tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "netem", "delay", "50ms", "20ms", check=False).returncode != 0:
                run("ip", "-n", CLIENT_NS, "link", "del", CLIENT_DEV, check=False)
                return False
        self.kind = "veth, tc netem delay 50ms 20ms on both ends"
        return True

    def vde_with_wirefilter(self):
        if not shutil.which("vde_switch") or not shutil.which("wirefilter"):
            sys.exit("this kernel has no netem, and vde2 (vde_switch, wirefilter) is not installed")
        sockets = os.path.join(self.work, "vde")
        shutil.rmtree(sockets, ignore_errors=True)
        os.makedirs(sockets)
        for side, dev, ns in (("client", CLIENT_DEV, CLIENT_NS), ("server", SERVER_DEV, SERVER_NS)):
            pidfile = os.path.join(sockets, side + ".pid")
            run("vde_switch", "--daemon", "--sock", os.path.join(sockets, side), "--pidfile", pidfile, "--tap", dev)
            self.daemons.append(pidfile)
            # the tap device goes to its namespace; the switch keeps serving it from here
            for _ in range(100):
                if run("ip", "link", "set", dev, "netns", ns, check=False).returncode == 0:
                    break
                time.sleep(0.02)
        pidfile = os.path.join(sockets, "wirefilter.pid")
        subprocess.run(["wirefilter", "--daemon", "--pidfile", pidfile, "--vde-plug",
                        "%s:%s" % (os.path.join(sockets, "client"), os.path.join(sockets, "server")), "--delay", "50+20"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemons.append(pidfile)
        self.kind = "tap devices on vde_switch, wirefilter --delay 50+20 between them (no netem in this kernel)"

    def __exit__(self, *_):
        for pidfile in reversed(self.daemons):
            for _ in range(50):
                if os.path.exists(pidfile):
                    break
                time.sleep(0.02)
            try:
                pid = int(open(pidfile).read())
                os.kill(pid, signal.SIGTERM)
            except (OSError, ValueError):
                continue
            # gone before the namespaces are, and never left behind
            for _ in range(250):
                if not os.path.exists("/proc/%d" % pid):
                    break
                time.sleep(0.02)
            else:
                os.kill(pid, signal.SIGKILL)
        for ns in (CLIENT_NS, SERVER_NS):
            run("ip", "netns", "del", ns, check=False)
        return False


def generate(www, base):
    """The owner's albums under www; returns {album id: {file name: sha256}} and every image's address."""
    sizes = [int(SMALLEST * (LARGEST / SMALLEST) ** (n / (ALBUMS * PER_ALBUM - 1))) for n in range(ALBUMS * PER_ALBUM)]
    random.Random(29).shuffle(sizes)
    manifest = {}
    sources = []
    entries = []
    for a in range(ALBUMS):
        album_id = 500 + a
        manifest[album_id] = {}
        photos = []
        for n in range(PER_ALBUM):
            name = "%d_%03d" % (album_id, n + 1)
            data = jpeg(name, sizes[a * PER_ALBUM + n])
            folder = os.path.join(www, "img", USER, str(album_id))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name + ".jpg"), "wb") as f:
                f.write(data)
            manifest[album_id][name + ".jpg"] = hashlib.sha256(data).hexdigest()
            source = "%s/img/%s/%d/%s" % (base, USER, album_id, name)
            sources.append(source)
            photos.append('<entry><content src="%s" type="image/*" /></entry>' % source)
        feed = os.path.join(www, "api", "users", USER, "album", str(album_id), "photos")
        os.makedirs(feed, exist_ok=True)
        with open(os.path.join(feed, "index.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom">' + "".join(photos) + "</feed>")
        entries.append('<entry><id>urn:yandex:fotki:%s:album:%d</id><title>Album %d</title>'
                       '<link href="%s/api/users/%s/album/%d/photos/" rel="photos" />'
                       '<f:image-count value="%d" /></entry>' % (USER, album_id, a + 1, base, USER, album_id, PER_ALBUM))
    albums = os.path.join(www, "api", "users", USER, "albums")
    os.makedirs(albums, exist_ok=True)
    with open(os.path.join(albums, "index.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">' +
                "".join(entries) + "</feed>")
    return manifest, sources, sum(sizes)


def start_nginx(root, www, port):
    prefix = os.path.join(root, "nginx")
    conf = write_nginx_conf(prefix, www, port, address=SERVER_IP)
    process = subprocess.Popen(["ip", "netns", "exec", SERVER_NS, "nginx", "-p", prefix, "-c", conf])
    probe = run("ip", "netns", "exec", CLIENT_NS, "curl", "-s", "-o", "/dev/null", "--retry", "100", "--retry-connrefused",
                "--retry-delay", "0", "--max-time", "30", "http://%s:%d/" % (SERVER_IP, port), check=False)
    if probe.returncode not in (0, 22):
        process.terminate()
        sys.exit("nginx did not answer over the link; see %s/logs/error.log" % prefix)
    return process, os.path.join(prefix, "logs", "connections.log")


def connections_since(log, offset):
    with open(log) as f:
        f.seek(offset)
        lines = f.read().split()
        return len(set(lines)), f.tell()


def check(out, manifest, backup):
    for album_id, files in manifest.items():
        folder = os.path.join(out, USER, str(album_id)) if backup else out
        for name, digest in files.items():
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                return "%s is missing" % name
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    return "%s differs from the served image" % name
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--backup", help="the kadrovoz-backup to time (default: the one in --build)")
    parser.add_argument("--work", default="/tmp/kadrovoz-link-bench")
    parser.add_argument("--port", type=int, default=8797)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the link's namespaces need root")
    backup = os.path.abspath(args.backup or os.path.join(args.build, "kadrovoz-backup"))
    base = "http://%s:%d" % (SERVER_IP, args.port)
    www = os.path.join(args.work, "www")
    shutil.rmtree(www, ignore_errors=True)
    print("generating %d images in %s ..." % (ALBUMS * PER_ALBUM, args.work), flush=True)
    manifest, sources, total = generate(www, base)
    config = os.path.join(args.work, "curl.cfg")
    out = os.path.join(args.work, "out")
    results = {}
    problems = []
    with DelayedLink(args.work) as link:
        nginx, log = start_nginx(args.work, www, args.port)
        try:
            offset = os.path.getsize(log) if os.path.exists(log) else 0
            for n in range(args.runs):
                for tool in (["backup", "curl"] if n % 2 == 0 else ["curl", "backup"]):
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    if tool == "backup":
                        command = [backup, "--quiet", "--service", base, "--folder", out, "--slots", "{kadrovoz-link-bench}", USER]
                    else:
                        with open(config, "w") as f:
                            for source in sources:
                                f.write('url = "%s.jpg"\noutput = "%s/%s.jpg"\n' % (source, out, source.rsplit("/", 1)[1]))
                        command = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", "10", "-s", "-S", "--fail", "-K", config]
                    # the previous run's files go to disk first, not during this run
                    os.sync()
                    _, offset = connections_since(log, offset)
                    started = time.monotonic()
                    result = subprocess.run(["ip", "netns", "exec", CLIENT_NS] + command, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                    wall = time.monotonic() - started
                    opened, offset = connections_since(log, offset)
                    problem = "exit %d: %s" % (result.returncode, (result.stderr or result.stdout)[-300:].strip()) \
                        if result.returncode else check(out, manifest, tool == "backup")
                    if problem:
                        problems.append("%s, run %d: %s" % (tool, n + 1, problem))
                    results.setdefault(tool, []).append((wall, opened))
                    print("  %-6s run %d: %.2f s, %d connections" % (tool, n + 1, wall, opened), flush=True)
        finally:
            nginx.terminate()
            nginx.wait()
            shutil.rmtree(out, ignore_errors=True)
        kind = link.kind

    print()
    print("%d images of 20 KB to 2 MB (%.0f MB) in %d albums over a link of 50 +- 20 ms each way" % (
        ALBUMS * PER_ALBUM, total / 1e6, ALBUMS))
    print("(%s; whole processes, median of %d runs)" % (kind, args.runs))
    print("%-44s %9s %17s %8s" % ("tool", "median s", "min-max s", "conns"))
    for tool, label in (("backup", "kadrovoz-backup"), ("curl", "curl --parallel --parallel-max 10")):
        walls = [r[0] for r in results.get(tool, [])]
        if walls:
            print("%-44s %9.2f %8.2f-%-8.2f %8s" % (label, statistics.median(walls), min(walls), max(walls),
                                                    "%d-%d" % (min(r[1] for r in results[tool]), max(r[1] for r in results[tool]))))
    if results.get("backup") and results.get("curl"):
        print("ratio (kadrovoz-backup to curl): %.2f" % (
            statistics.median(r[0] for r in results["backup"]) / statistics.median(r[0] for r in results["curl"])))
    print("files checked: %s" % ("all match the served bytes" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
