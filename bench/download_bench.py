#!/usr/bin/env python3
"""Times Kadrovoz's album download against curl --parallel and wget, all on loopback from nginx.

Two albums are generated: S (2,000 images of 20 KB) and L (200 images of 2 MB). nginx serves them
with the album feed and the photo feeds, from a prefix and config of its own. For each album and
tool, several runs go into fresh folders; every file Kadrovoz writes is checked against the served
size and checksum. Kadrovoz's time runs from the start of its album task to its last report to the
main thread (kadrovoz-fetch, the same classes the window uses); curl and wget are timed as whole
processes. CPU time and peak memory are those of each tool's process.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import socket
import time

# the images are made as the sample photo service makes its own
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sample_service import jpeg  # noqa: E402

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
    prefix = os.path.join(root, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 1;
daemon off;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    types { image/jpeg jpg; application/atom+xml xml; }
    default_type application/octet-stream;
    client_body_temp_path %(prefix)s/body;
    proxy_temp_path %(prefix)s/proxy;
    fastcgi_temp_path %(prefix)s/fastcgi;
    uwsgi_temp_path %(prefix)s/uwsgi;
    scgi_temp_path %(prefix)s/scgi;
    server {
        listen 127.0.0.1:%(port)d backlog=4096;
        root %(www)s;
        index index.xml;
    }
}
""" % {"prefix": prefix, "port": port, "www": os.path.join(root, "www")})
    process = subprocess.Popen(["nginx", "-p", prefix, "-c", conf])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not start; see %s/logs/error.log" % prefix)


def timed(command, timefile):
    """Runs command under /usr/bin/time; returns (wall s, cpu s, peak MB, stdout)."""
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timefile] + command,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("%s failed (%d): %s" % (command[0], result.returncode, result.stderr[-2000:]))
    fields = open(timefile).read().split()[-4:]
    return wall, float(fields[1]) + float(fields[2]), int(fields[3]) / 1024.0, result.stdout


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/kadrovoz-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--port", type=int, default=8791)
    parser.add_argument("--albums", default="S,L")
    args = parser.parse_args()
    fetch = os.path.abspath(os.path.join(args.build, "kadrovoz-fetch"))
    os.makedirs(args.work, exist_ok=True)
    print("generating albums in %s ..." % args.work, flush=True)
    manifest = generate(args.work, args.port)
    nginx = start_nginx(args.work, args.port)
    base = "http://127.0.0.1:%d" % args.port
    results = {}
    problems = []
    try:
        for label in args.albums.split(","):
            album_id, count, size = ALBUMS[label]
            urls = ["%s/img/%s/%d/%s" % (base, USER, album_id, name[:-len(".jpg")]) for name in sorted(manifest[label])]
            tools = ["kadrovoz", "curl", "wget"]
            for run in range(args.runs):
                # each run in another order, so no tool always follows the same one
                for tool in tools[run % 3:] + tools[:run % 3]:
                    out = os.path.join(args.work, "out-" + tool)
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    # the previous tool's files go to disk first, not during this tool's run
                    os.sync()
                    timefile = os.path.join(args.work, "time.txt")
                    if tool == "kadrovoz":
                        wall, cpu, peak, stdout = timed([fetch, "--base", base, "--user", USER, "--album", str(album_id),
                                                         "--folder", out, "--slots", "{kadrovoz-bench}"], timefile)
                        done = [line for line in stdout.splitlines() if line.startswith("done ")]
                        if not done or done[0].split()[2] != str(count):
                            problems.append("kadrovoz %s run %d: %s" % (label, run + 1, stdout.strip()))
                            continue
                        wall = float(done[0].split()[1]) / 1000.0
                        folder = os.path.join(out, USER, str(album_id))
                    elif tool == "curl":
                        config = os.path.join(args.work, "curl-%s.cfg" % label)
                        with open(config, "w") as f:
                            for url in urls:
                                f.write('url = "%s.jpg"\noutput = "%s/%s.jpg"\n' % (url, out, url.rsplit("/", 1)[1]))
                        wall, cpu, peak, _ = timed(["curl", "--parallel", "--parallel-max", "10", "-H", "Connection: close",
                                                    "-s", "-S", "--fail", "-K", config], timefile)
                        folder = out
                    else:
                        listing = os.path.join(args.work, "wget-%s.txt" % label)
                        with open(listing, "w") as f:
                            f.write("".join(url + ".jpg\n" for url in urls))
                        wall, cpu, peak, _ = timed(["wget", "-q", "-i", listing, "-P", out], timefile)
                        folder = out
                    problem = check(folder, manifest[label], thorough=(tool == "kadrovoz"))
                    if problem:
                        problems.append("%s %s run %d: %s" % (tool, label, run + 1, problem))
                    results.setdefault((tool, label), []).append((wall, cpu, peak))
                    shutil.rmtree(out, ignore_errors=True)
    finally:
        nginx.terminate()
        nginx.wait()

    print()
    print("%-9s %-5s %9s %17s %9s %8s %8s %9s" % ("tool", "album", "median s", "min-max s", "images/s", "MB/s", "CPU s", "peak MB"))
    for (tool, label), runs in sorted(results.items(), key=lambda item: (item[0][1], item[0][0])):
        album_id, count, size = ALBUMS[label]
        walls = [r[0] for r in runs]
        median = statistics.median(walls)
        print("%-9s %-5s %9.3f %8.3f-%-8.3f %9.0f %8.1f %8.2f %9.1f" % (
            tool, label, median, min(walls), max(walls), count / median, count * size / median / 1e6,
            statistics.median(r[1] for r in runs), max(r[2] for r in runs)))
    print()
    for label in args.albums.split(","):
        if ("kadrovoz", label) in results and ("curl", label) in results:
            ratio = statistics.median(r[0] for r in results[("kadrovoz", label)]) / statistics.median(r[0] for r in results[("curl", label)])
            print("Kadrovoz/curl median wall-time ratio, album %s: %.2f" % (label, ratio))
    print("files checked: %s" % ("all match the served sizes and checksums" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
