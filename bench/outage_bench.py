#!/usr/bin/env python3
"""Times kadrovoz-backup against curl where the server of the images is not there, all on loopback.

- restart: nginx serves an album of images slowly (each connection at a limited rate, so that the
  album takes some seconds), is stopped mid-album as an administrator stops it (SIGQUIT: the
  transfers under way finish, new connections are refused) and started again on the same port
  5 s after the stop. Measured: the whole run, and the time from nginx answering again (the first
  connection the benchmark itself makes to it) to the first request that the tool sends to the
  restarted nginx (nginx logs when each request ended and how long it took). kadrovoz-backup with
  its default tries (three retries) against curl --parallel --parallel-max 10 --retry 3
  --retry-connrefused.
- dead host: the album list and the photo list from nginx, ten images at an address that refuses
  every connection: kadrovoz-backup --retries 1 against curl --retry 1 --retry-connrefused (two
  tries for each image and a wait of a second between them, as the backup's first wait is). The
  whole process, from start to exit.

Every run writes into a fresh folder; every file of a restart run is checked against the served
bytes.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sample_service import jpeg  # noqa: E402
from nginx_conf import write_nginx_conf  # noqa: E402

RESTART_USER = "restart"
RESTART_ALBUM = 3
RESTART_IMAGES = 60
RESTART_SIZE = 100 * 1024
# bytes a second on each connection: an image takes two seconds, the album twelve at ten at a time
RATE = 50 * 1024
STOP_AFTER = 4.0
OUTAGE = 5.0
DOWN_USER = "down"
DOWN_ALBUM = 4
DOWN_IMAGES = 10


def refusing_port():
    """A loopback port that nothing listens on any more: connections to it are refused."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def album_list(base, user, album_id, title, count):
    return ('<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">'
            '<entry><id>urn:yandex:fotki:%s:album:%d</id><title>%s</title>'
            '<link href="%s/api/users/%s/album/%d/photos/" rel="photos" />'
            '<f:image-count value="%d" /></entry></feed>' % (user, album_id, title, base, user, album_id, count))


def photo_list(sources):
    return ('<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom">' +
            "".join('<entry><content src="%s" type="image/*" /></entry>' % source for source in sources) + "</feed>")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def generate(www, base, dead):
    """Both owners under www; returns the restart album's {file name: sha256}."""
    manifest = {}
    sources = []
    for n in range(1, RESTART_IMAGES + 1):
        name = "%d_%02d" % (RESTART_ALBUM, n)
        data = jpeg(name, RESTART_SIZE)
        write(os.path.join(www, "img", RESTART_USER, str(RESTART_ALBUM), name + ".jpg"), data)
        manifest[name + ".jpg"] = hashlib.sha256(data).hexdigest()
        sources.append("%s/img/%s/%d/%s" % (base, RESTART_USER, RESTART_ALBUM, name))
    write(os.path.join(www, "api", "users", RESTART_USER, "albums", "index.xml"),
          album_list(base, RESTART_USER, RESTART_ALBUM, "Restart", RESTART_IMAGES))
    write(os.path.join(www, "api", "users", RESTART_USER, "album", str(RESTART_ALBUM), "photos", "index.xml"), photo_list(sources))
    dead_sources = ["http://127.0.0.1:%d/img/%s/%d/%d_%02d" % (dead, DOWN_USER, DOWN_ALBUM, DOWN_ALBUM, n)
                    for n in range(1, DOWN_IMAGES + 1)]
    write(os.path.join(www, "api", "users", DOWN_USER, "albums", "index.xml"),
          album_list(base, DOWN_USER, DOWN_ALBUM, "Down", DOWN_IMAGES))
    write(os.path.join(www, "api", "users", DOWN_USER, "album", str(DOWN_ALBUM), "photos", "index.xml"), photo_list(dead_sources))
    return manifest, sources, dead_sources


class Nginx:
    """nginx on 127.0.0.1:port from a prefix of its own, serving www at RATE bytes a second on
    each connection; each phase logs to a file of its own: when each request ended ($msec), how
    long it took, its connection and its address."""

    def __init__(self, root, www, port):
        self.prefix = os.path.join(root, "nginx")
        self.www = www
        self.port = port
        self.process = None
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)

    def start(self, log):
        conf = write_nginx_conf(self.prefix, self.www, self.port, log=log, sendfile=False,
                                log_format=("timed", "$msec $request_time $connection $request_uri $status"),
                                locations=["location /img/ { limit_rate %d; }" % RATE])
        self.process = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf])
        until = time.monotonic() + 10
        while time.monotonic() < until:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                # the moment it answers, on the clock nginx logs by
                return time.time()
            except OSError:
                time.sleep(0.005)
        self.stop()
        sys.exit("nginx did not start; see %s/logs/error.log" % self.prefix)

    def quit(self):
        """As an administrator stops it: new connections are refused at once, the transfers under
        way end first."""
        self.process.send_signal(signal.SIGQUIT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
        if self.process:
            self.process.wait()
        self.process = None


def requests_in(log):
    """(start, uri) of every request a log holds, on the wall clock."""
    found = []
    if os.path.exists(log):
        for line in open(log):
            fields = line.split()
            if len(fields) >= 4:
                found.append((float(fields[0]) - float(fields[1]), fields[3]))
    return found


def check(folder, manifest):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jpg")) if os.path.isdir(folder) else []
    if names != sorted(manifest):
        return "expected %d files, found %d" % (len(manifest), len(names))
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != manifest[name]:
                return "%s differs from the served image" % name
    return None


def curl_config(path, sources, out):
    with open(path, "w") as f:
        for source in sources:
            f.write('url = "%s.jpg"\noutput = "%s/%s.jpg"\n' % (source, out, source.rsplit("/", 1)[1]))


def backup_command(args, base, out, user, more=()):
    return [os.path.abspath(args.backup or os.path.join(args.build, "kadrovoz-backup")), "--quiet", "--service", base, "--folder", out,
            "--slots", "{kadrovoz-outage-bench}"] + list(more) + [user]


def restart_run(args, tool, nginx, base, manifest, sources, run):
    out = os.path.join(args.work, "out-%s" % tool)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    before = os.path.join(nginx.prefix, "logs", "before-%s-%d.log" % (tool, run))
    after = os.path.join(nginx.prefix, "logs", "after-%s-%d.log" % (tool, run))
    for log in (before, after):
        if os.path.exists(log):
            os.unlink(log)
    nginx.start(before)
    if tool == "backup":
        command = backup_command(args, base, out, RESTART_USER)
        folder = os.path.join(out, RESTART_USER, str(RESTART_ALBUM))
    else:
        config = os.path.join(args.work, "curl-restart.cfg")
        curl_config(config, sources, out)
        command = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", "10", "--retry", "3", "--retry-connrefused",
                   "-s", "-S", "--fail", "-K", config]
        folder = out
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(max(0.0, started + STOP_AFTER - time.monotonic()))
        stopped = time.monotonic()
        nginx.quit()
        nginx.process.wait()
        time.sleep(max(0.0, stopped + OUTAGE - time.monotonic()))
        answering = nginx.start(after)
        stdout, stderr = process.communicate(timeout=300)
        ended = time.monotonic()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        nginx.stop()
    problem = None
    if process.returncode != 0:
        problem = "%s exited %d: %s" % (tool, process.returncode, (stderr or stdout)[-500:].strip())
    problem = problem or check(folder, manifest)
    starts = [start for start, uri in requests_in(after)]
    first = min(starts) - answering if starts else None
    served_before = len(requests_in(before))
    shutil.rmtree(out, ignore_errors=True)
    return ended - started, first, served_before, len(starts), problem


def dead_run(args, tool, base, dead_sources):
    out = os.path.join(args.work, "out-%s" % tool)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if tool == "backup":
        command = backup_command(args, base, out, DOWN_USER, ["--retries", "1"])
    else:
        config = os.path.join(args.work, "curl-down.cfg")
        curl_config(config, dead_sources, out)
        command = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", "10", "--retry", "1", "--retry-connrefused",
                   "-s", "-S", "--fail", "-K", config]
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    took = time.monotonic() - started
    problem = None
    if tool == "backup":
        total = [line for line in result.stdout.splitlines() if line.startswith("Итого:")]
        if result.returncode != 1 or not total or "не удалось %d" % DOWN_IMAGES not in total[0]:
            problem = "backup: exit %d, %s" % (result.returncode, total[0] if total else result.stdout[-300:])
    elif result.returncode == 0:
        problem = "curl succeeded against a refusing address"
    shutil.rmtree(out, ignore_errors=True)
    return took, problem


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/kadrovoz-outage-bench")
    parser.add_argument("--port", type=int, default=8795)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--backup", help="the kadrovoz-backup to time (default: the one in --build)")
    parser.add_argument("--cases", default="restart,dead")
    args = parser.parse_args()
    cases = args.cases.split(",")
    base = "http://127.0.0.1:%d" % args.port
    www = os.path.join(args.work, "www")
    shutil.rmtree(www, ignore_errors=True)
    dead = refusing_port()
    manifest, sources, dead_sources = generate(www, base, dead)
    nginx = Nginx(args.work, www, args.port)
    restart = {}
    down = {}
    problems = []
    try:
        for run in range(args.runs):
            # each run in another order, so no tool always follows the same one
            tools = ["backup", "curl"] if run % 2 == 0 else ["curl", "backup"]
            if "restart" in cases:
                for tool in tools:
                    wall, first, before, after, problem = restart_run(args, tool, nginx, base, manifest, sources, run)
                    restart.setdefault(tool, []).append((wall, first, before, after))
                    if problem:
                        problems.append("restart, %s, run %d: %s" % (tool, run + 1, problem))
                    print("  restart, %-6s run %d: %.2f s, first request %s after nginx answered again" % (
                        tool, run + 1, wall, "%.2f s" % first if first is not None else "never"), flush=True)
            if "dead" in cases:
                nginx.start(os.path.join(nginx.prefix, "logs", "dead.log"))
                try:
                    for tool in tools:
                        took, problem = dead_run(args, tool, base, dead_sources)
                        down.setdefault(tool, []).append(took)
                        if problem:
                            problems.append("dead host, %s, run %d: %s" % (tool, run + 1, problem))
                        print("  dead host, %-6s run %d: %.2f s" % (tool, run + 1, took), flush=True)
                finally:
                    nginx.stop()
    finally:
        nginx.stop()

    names = {"backup": "kadrovoz-backup", "curl": "curl"}
    print()
    if restart:
        print("restart: %d images of %d KB at %d KB/s a connection, nginx stopped (SIGQUIT) %.0f s into the run and "
              "started again %.0f s later" % (RESTART_IMAGES, RESTART_SIZE // 1024, RATE // 1024, STOP_AFTER, OUTAGE))
        print("(median of %d runs; first: from nginx answering again to the first request it logged)" % args.runs)
        print("%-16s %9s %17s %10s %17s" % ("tool", "median s", "min-max s", "first s", "min-max first s"))
        for tool in ("backup", "curl"):
            if tool in restart:
                walls = [r[0] for r in restart[tool]]
                firsts = [r[1] for r in restart[tool] if r[1] is not None]
                print("%-16s %9.2f %8.2f-%-8.2f %10s %17s" % (
                    names[tool], statistics.median(walls), min(walls), max(walls),
                    "%.2f" % statistics.median(firsts) if firsts else "-",
                    "%.2f-%.2f" % (min(firsts), max(firsts)) if firsts else "-"))
        if "backup" in restart and "curl" in restart:
            print("ratio of the whole runs (kadrovoz-backup to curl): %.2f" % (
                statistics.median(r[0] for r in restart["backup"]) / statistics.median(r[0] for r in restart["curl"])))
        print()
    if down:
        print("dead host: %d images at an address that refuses, two tries each (whole process; median of %d runs)" % (
            DOWN_IMAGES, args.runs))
        for tool, label in (("backup", "kadrovoz-backup --retries 1"), ("curl", "curl --retry 1 --retry-connrefused")):
            if tool in down:
                print("%-36s %6.2f s (%.2f-%.2f)" % (label, statistics.median(down[tool]), min(down[tool]), max(down[tool])))
        print()
    print("files checked: %s" % ("all match the served bytes" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
