#!/usr/bin/env python3
"""Compares the albums saved under a folder with what a photo service serves.

  check_saved_albums.py BASE USER FOLDER [ALBUM...]

Reads USER's album list from the service at BASE (every album, or those numbered), each album's
photo list page by page, and each image's bytes as served (the sample service's "?plain=1", which
leaves out faults and counts). Every listed image must stand in FOLDER/USER/<album>/<name>.jpg
with exactly those bytes, and nothing else may be in the album's folder. Prints what differs and
exits 1, or prints "every file exact: N images in M albums" and exits 0.
"""

import os
import sys
import urllib.request
import xml.etree.ElementTree as ElementTree
from urllib.parse import urljoin

ATOM = "{http://www.w3.org/2005/Atom}"


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.read()


def entries(first):
    """Every entry of a feed, following its rel="next" links."""
    url, seen = first, set()
    while url and url not in seen:
        seen.add(url)
        feed = ElementTree.fromstring(fetch(url))
        yield from feed.iter(ATOM + "entry")
        url = next((urljoin(url, link.get("href")) for link in feed.findall(ATOM + "link") if link.get("rel") == "next"), None)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    base, user, folder = sys.argv[1:4]
    wanted = set(sys.argv[4:])
    albums = [entry.findtext(ATOM + "id").rsplit(":", 1)[1] for entry in entries("%s/api/users/%s/albums/" % (base, user))]
    albums = [album for album in albums if not wanted or album in wanted]
    if wanted - set(albums):
        sys.exit("the service has no album %s" % ", ".join(sorted(wanted - set(albums))))
    problems, images = [], 0
    for album in albums:
        saved = os.path.join(folder, user, album)
        names = set()
        for entry in entries("%s/api/users/%s/album/%s/photos/" % (base, user, album)):
            source = entry.find(ATOM + "content").get("src") + ".jpg"
            name = source.rsplit("/", 1)[1]
            names.add(name)
            path = os.path.join(saved, name)
            if not os.path.isfile(path):
                problems.append("%s: missing" % path)
            elif open(path, "rb").read() != fetch(source + "?plain=1"):
                problems.append("%s: differs from the served bytes" % path)
        images += len(names)
        extra = sorted(set(os.listdir(saved)) - names) if os.path.isdir(saved) else []
        problems += ["%s: not an image of the album" % os.path.join(saved, name) for name in extra]
    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("every file exact: %d images in %d albums" % (images, len(albums)))


if __name__ == "__main__":
    main()
