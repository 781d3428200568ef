#!/usr/bin/env python3
"""Times kadrovoz-backup over owners of many albums of one photo each, to show how a backup grows
with the number of albums: 1,000 and 10,000 by default (case "albums"); and over an owner of one
album of 50,000 images against curl fetching the same images (case "big-album").

nginx serves each owner from a prefix and config of its own on loopback: the album list in pages
of 100 (each naming the next, as the service pages it), one photo list per album and one image of
2 KB per album. Each run is the whole kadrovoz-backup process, from start to exit, into a fresh
folder with download slots of the benchmark's own; every image it wrote is checked against the
served bytes, and nginx's log says how many requests and connections the run made. Prints the
median and range of the wall time, the time per album, and the ratio of the largest owner's time
to the smallest one's, beside the ratio of their album counts: a backup that grows linearly has
the two alike.

big-album: one album of 50,000 images of 2 KB, its photo list in pages of 100 as the service pages
it (each page naming the next by its absolute address). kadrovoz-backup --quiet and
curl --parallel --parallel-immediate --parallel-max 10 (keeping its connections) fetching the same
images into a folder run in turn, three times each; every file either writes is checked against
the served bytes. Prints each tool's wall time and CPU time (user and system, of the process from
wait4), its CPU time per image and the ratio of both to curl's; --big-against BUILD times that
build's kadrovoz-backup in the same turns, for a change's before and after. What a program spends beyond curl
here is its own work per image: the transfers are the same, and the flushes to the disk wait
without using the processor.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

# the images are made as the sample photo service makes its own
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sample_service import jpeg  # noqa: E402

from download_bench import start_nginx, timed  # noqa: E402

PAGE = 100
IMAGE_SIZE = 2000


def user_of(albums):
    return "many%d" % albums


def generate(www, base, albums):
    """The owner's album list, photo lists and images under www; returns {image path: sha256}."""
    user = user_of(albums)
    stamp = os.path.join(www, "generated-" + user)
    manifest = {}
    for number in range(1, albums + 1):
        album_id = 100000 + number
        name = "%d_1" % album_id
        manifest[os.path.join(str(album_id), name + ".jpg")] = hashlib.sha256(jpeg(name, IMAGE_SIZE)).hexdigest()
    if os.path.exists(stamp):
        return manifest
    shutil.rmtree(os.path.join(www, "api", "users", user), ignore_errors=True)
    shutil.rmtree(os.path.join(www, "img", user), ignore_errors=True)
    pages = (albums + PAGE - 1) // PAGE
    first = "%s/api/users/%s/albums/" % (base, user)
    for page in range(1, pages + 1):
        folder = os.path.join(www, "api", "users", user, "albums") if page == 1 else \
            os.path.join(www, "api", "users", user, "albums", "page", str(page))
        os.makedirs(folder, exist_ok=True)
        out = ['<?xml version="1.0" encoding="utf-8"?>', '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">']
        if page < pages:
            out.append('<link href="%spage/%d/" rel="next"/>' % (first, page + 1))
        for number in range((page - 1) * PAGE + 1, min(albums, page * PAGE) + 1):
            album_id = 100000 + number
            out.append("<entry><id>urn:yandex:fotki:%s:album:%d</id><title>Album %05d</title>"
                       '<link href="%s/api/users/%s/album/%d/photos/" rel="photos" />'
                       '<f:image-count value="1" /></entry>' % (user, album_id, number, base, user, album_id))
        out.append("</feed>")
        with open(os.path.join(folder, "index.xml"), "w") as f:
            f.write("\n".join(out))
    for number in range(1, albums + 1):
        album_id = 100000 + number
        name = "%d_1" % album_id
        photos = os.path.join(www, "api", "users", user, "album", str(album_id), "photos")
        os.makedirs(photos, exist_ok=True)
        with open(os.path.join(photos, "index.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom">'
                    '<entry><content src="%s/img/%s/%d/%s" type="image/*" /></entry></feed>' % (base, user, album_id, name))
        images = os.path.join(www, "img", user, str(album_id))
        os.makedirs(images, exist_ok=True)
        with open(os.path.join(images, name + ".jpg"), "wb") as f:
            f.write(jpeg(name, IMAGE_SIZE))
    open(stamp, "w").close()
    return manifest


def check(folder, manifest):
    found = 0
    for where, _, names in os.walk(folder):
        for name in names:
            found += 1
            path = os.path.join(where, name)
            expected = manifest.get(os.path.relpath(path, folder))
            if expected is None:
                return "%s was not served" % path
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != expected:
                    return "%s differs from the served image" % path
    return None if found == len(manifest) else "expected %d files, found %d" % (len(manifest), found)


class Log:
    """The requests and connections nginx served since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0

    def since_last(self):
        with open(self.path) as f:
            f.seek(self.offset)
            lines = f.read().split()
            self.offset = f.tell()
        return len(lines), len(set(lines))

BIG_USER = "big"
BIG_ALBUM = 200001


def generate_big(www, base, images):
    """One owner with one album of `images` images: the album list, the photo list in pages of
    PAGE and the images under www; returns ({image path: sha256}, the images' addresses)."""
    stamp = os.path.join(www, "generated-%s-%d" % (BIG_USER, images))
    names = ["%d_%05d" % (BIG_ALBUM, number) for number in range(1, images + 1)]
    addresses = ["%s/img/%s/%d/%s.jpg" % (base, BIG_USER, BIG_ALBUM, name) for name in names]
    manifest = {}
    for name in names:
        manifest[os.path.join(str(BIG_ALBUM), name + ".jpg")] = hashlib.sha256(jpeg(name, IMAGE_SIZE)).hexdigest()
    if os.path.exists(stamp):
        return manifest, addresses
    for stale in [n for n in os.listdir(www) if n.startswith("generated-%s-" % BIG_USER)]:
        os.unlink(os.path.join(www, stale))
    shutil.rmtree(os.path.join(www, "api", "users", BIG_USER), ignore_errors=True)
    shutil.rmtree(os.path.join(www, "img", BIG_USER), ignore_errors=True)
    albums = os.path.join(www, "api", "users", BIG_USER, "albums")
    os.makedirs(albums)
    with open(os.path.join(albums, "index.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">\n'
                "<entry><id>urn:yandex:fotki:%s:album:%d</id><title>Big album</title>"
                '<link href="%s/api/users/%s/album/%d/photos/" rel="photos" />'
                '<f:image-count value="%d" /></entry>\n</feed>' % (BIG_USER, BIG_ALBUM, base, BIG_USER, BIG_ALBUM, images))
    # the service's photo list: pages of PAGE, each but the last naming the next by its absolute address
    first = "%s/api/users/%s/album/%d/photos/" % (base, BIG_USER, BIG_ALBUM)
    photos = os.path.join(www, "api", "users", BIG_USER, "album", str(BIG_ALBUM), "photos")
    pages = (images + PAGE - 1) // PAGE
    for page in range(1, pages + 1):
        folder = photos if page == 1 else os.path.join(photos, "page", str(page))
        os.makedirs(folder, exist_ok=True)
        out = ['<?xml version="1.0" encoding="utf-8"?>', '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">']
        if page < pages:
            out.append('<link rel="next" href="%spage/%d/" />' % (first, page + 1))
        for name in names[(page - 1) * PAGE:page * PAGE]:
            out.append('<entry><title>%s</title>\n<content src="%s/img/%s/%d/%s" type="image/*" />\n</entry>'
                       % (name, base, BIG_USER, BIG_ALBUM, name))
        out.append("</feed>")
        with open(os.path.join(folder, "index.xml"), "w") as f:
            f.write("\n".join(out))
    folder = os.path.join(www, "img", BIG_USER, str(BIG_ALBUM))
    os.makedirs(folder)
    for name in names:
        with open(os.path.join(folder, name + ".jpg"), "wb") as f:
            f.write(jpeg(name, IMAGE_SIZE))
    open(stamp, "w").close()
    return manifest, addresses


def run_child(command):
    """Runs command to its end; returns (wall s, CPU s of the process, exit status, its output)."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stdout = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, child.returncode, stdout.decode("utf-8", "replace")


def big_album(args, backup, base, www, log):
    images = args.big_images
    print("generating an owner of one album of %d images in %s ..." % (images, args.work), flush=True)
    manifest, addresses = generate_big(www, base, images)
    flat = {os.path.basename(path): digest for path, digest in manifest.items()}
    config = os.path.join(args.work, "curl-big.cfg")
    results = {}
    problems = []
    spent = []
    tools = ["kadrovoz-backup", "curl"]
    programs = {"kadrovoz-backup": backup}
    if args.big_against:
        # another build's program, timed in turn with the same data: a change's before and after
        tools.append("against")
        programs["against"] = os.path.abspath(os.path.join(args.big_against, "kadrovoz-backup"))
    try:
        for run in range(args.big_runs):
            # each run in another order, so no tool always follows the same one
            for tool in tools[run % len(tools):] + tools[:run % len(tools)]:
                out = os.path.join(args.work, "out-big-%s" % tool)
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                where = "%s run %d" % (tool, run + 1)
                if tool == "curl":
                    with open(config, "w") as f:
                        for address in addresses:
                            f.write('url = "%s"\noutput = "%s/%s"\n' % (address, out, address.rsplit("/", 1)[1]))
                    command = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", "10", "-s", "-S", "--fail",
                               "-K", config]
                else:
                    command = [programs[tool], "--quiet", "--service", base, "--folder", out, "--slots",
                               "{kadrovoz-backup-bench}", BIG_USER]
                # the last run's files go to disk first, not during this run
                os.sync()
                log.since_last()
                wall, cpu, status, stdout = run_child(command)
                requests, connections = log.since_last()
                if status != 0:
                    problems.append("%s: exit status %d: %s" % (where, status, stdout[-500:]))
                if tool == "curl":
                    problem = check(out, flat)
                else:
                    total = [line for line in stdout.splitlines() if line.startswith("Итого:")]
                    wanted = "Итого: альбомов 1, изображений на диске %d из %d, не удалось 0;" % (images, images)
                    if not total or not total[0].startswith(wanted):
                        problems.append("%s: %s" % (where, total[0] if total else stdout[-500:]))
                    problem = check(os.path.join(out, BIG_USER), manifest)
                if problem:
                    problems.append("%s: %s" % (where, problem))
                results.setdefault(tool, []).append((wall, cpu, requests, connections))
                print("  %-15s run %d: %6.2f s, CPU %6.2f s" % (tool, run + 1, wall, cpu), flush=True)
                # Kept until the end, as download_bench does: on ext4 a new file's inode is found
                # past every inode of its group freed in the last minute, so a run right after the
                # last one's deletions would pay for each of them with every file it makes.
                spent.append(out + ".done-%d" % len(spent))
                os.rename(out, spent[-1])
    finally:
        for folder in spent:
            shutil.rmtree(folder, ignore_errors=True)

    print()
    print("one album of %d images of 2 KB, photo list in pages of %d, from nginx on loopback; whole processes" % (images, PAGE))
    print("kadrovoz-backup --quiet against curl --parallel --parallel-immediate --parallel-max 10 (keep-alive), run")
    print("in turn; CPU: user and system time of the process (wait4). median of %d runs each" % args.big_runs)
    print("%-16s %9s %17s %8s %17s %11s %8s %8s %9s %6s" % ("tool", "wall s", "min-max s", "CPU s", "min-max s",
                                                         "CPU ms/img", "wall/c", "CPU/c", "requests", "conns"))
    medians = {tool: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
               for tool, runs in results.items()}
    for tool in tools:
        runs = results.get(tool)
        if not runs:
            continue
        walls = [r[0] for r in runs]
        cpus = [r[1] for r in runs]
        wall, cpu = medians[tool]
        curl_wall, curl_cpu = medians.get("curl", (0, 0))
        print("%-16s %9.2f %8.2f-%-8.2f %8.2f %8.2f-%-8.2f %11.3f %8s %8s %9d %6d" % (
            tool, wall, min(walls), max(walls), cpu, min(cpus), max(cpus), cpu / images * 1000,
            "%.2f" % (wall / curl_wall) if curl_wall else "-", "%.2f" % (cpu / curl_cpu) if curl_cpu else "-",
            runs[-1][2], max(r[3] for r in runs)))
    print("files checked: %s" % ("all match the served bytes" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return problems


def many_albums(args, backup, base, log, manifests):
    counts = list(manifests)
    results = {}
    problems = []
    try:
        for run in range(args.runs):
            for albums in counts:
                out = os.path.join(args.work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                # the last run's files go to disk first, not during this run
                os.sync()
                log.since_last()
                wall, cpu, peak, stdout = timed([backup, "--quiet", "--service", base, "--folder", out,
                                                 "--slots", "{kadrovoz-backup-bench}", user_of(albums)],
                                                os.path.join(args.work, "time.txt"))
                requests, connections = log.since_last()
                total = [line for line in stdout.splitlines() if line.startswith("Итого:")]
                wanted = "Итого: альбомов %d, изображений на диске %d из %d, не удалось 0;" % (albums, albums, albums)
                if not total or not total[0].startswith(wanted):
                    problems.append("%d albums, run %d: %s" % (albums, run + 1, total[0] if total else stdout[-500:]))
                problem = check(os.path.join(out, user_of(albums)), manifests[albums])
                if problem:
                    problems.append("%d albums, run %d: %s" % (albums, run + 1, problem))
                results.setdefault(albums, []).append((wall, cpu, peak, requests, connections))
                print("  %6d albums, run %d: %.2f s" % (albums, run + 1, wall), flush=True)
    finally:
        shutil.rmtree(os.path.join(args.work, "out"), ignore_errors=True)

    print()
    print("kadrovoz-backup --quiet, whole process, owners of albums of one 2 KB image each, from nginx on loopback")
    print("(median of %d runs; requests and connections as nginx logged them)" % args.runs)
    print("%8s %9s %17s %13s %8s %8s %9s %6s" % ("albums", "median s", "min-max s", "ms per album", "CPU s", "peak MB",
                                                "requests", "conns"))
    medians = {}
    for albums in counts:
        runs = results[albums]
        walls = [r[0] for r in runs]
        medians[albums] = statistics.median(walls)
        print("%8d %9.2f %8.2f-%-8.2f %13.3f %8.2f %8.1f %9d %6d" % (
            albums, medians[albums], min(walls), max(walls), medians[albums] / albums * 1000,
            statistics.median(r[1] for r in runs), max(r[2] for r in runs), runs[-1][3], max(r[4] for r in runs)))
    smallest, largest = counts[0], counts[-1]
    if largest != smallest:
        print("time of %d albums to %d: %.2f (albums %.0f times as many; time per album %.2f of the smaller owner's)" % (
            largest, smallest, medians[largest] / medians[smallest], largest / smallest,
            (medians[largest] / largest) / (medians[smallest] / smallest)))
    print("files checked: %s" % ("all match the served bytes" if not problems else "PROBLEMS"))
    for problem in problems:
        print("  " + problem)
    return problems


CASES = ("albums", "big-album")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/kadrovoz-backup-bench")
    parser.add_argument("--port", type=int, default=8793)
    parser.add_argument("--case", default=",".join(CASES), help="the cases to run, of %s (default: both)" % ", ".join(CASES))
    parser.add_argument("--albums", default="1000,10000", help="albums: album counts of the owners, smallest first")
    parser.add_argument("--runs", type=int, default=5, help="albums: runs of each owner")
    parser.add_argument("--big-images", type=int, default=50000, help="big-album: images of the album")
    parser.add_argument("--big-runs", type=int, default=3, help="big-album: runs of each tool")
    parser.add_argument("--big-against", metavar="BUILD", help="big-album: also time the kadrovoz-backup of this build "
                                                             "dir, in turn with the others (as \"against\")")
    args = parser.parse_args()
    cases = args.case.split(",")
    for case in cases:
        if case not in CASES:
            parser.error("no case %r: the cases are %s" % (case, ", ".join(CASES)))
    backup = os.path.abspath(os.path.join(args.build, "kadrovoz-backup"))
    base = "http://127.0.0.1:%d" % args.port
    www = os.path.join(args.work, "www")
    os.makedirs(www, exist_ok=True)
    manifests = {}
    if "albums" in cases:
        for albums in [int(n) for n in args.albums.split(",")]:
            print("generating an owner of %d albums in %s ..." % (albums, args.work), flush=True)
            manifests[albums] = generate(www, base, albums)
    nginx = start_nginx(args.work, args.port)
    log = Log(os.path.join(args.work, "nginx", "logs", "connections.log"))
    problems = []
    try:
        if "albums" in cases:
            problems += many_albums(args, backup, base, log, manifests)
        if "big-album" in cases:
            if "albums" in cases:
                print()
            problems += big_album(args, backup, base, www, log)
    finally:
        nginx.terminate()
        nginx.wait()
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
