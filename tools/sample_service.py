#!/usr/bin/env python3
"""A small stand-in for the photo service, on 127.0.0.1 only.

Serves album feeds (/api/users/<user>/albums/), photo feeds
(/api/users/<user>/album/<id>/photos/) and JPEG images (/img/<user>/<id>/<name>.jpg) in the
shapes Kadrovoz reads. Albums come from a JSON fixture (--fixture) or from the built-in sample
owners "primer-login" and "primer-mnogo" (140 albums, one of them of 320 photos).

Both feeds come in pages of 100 entries (?page=N&limit=M picks another), each page but the last
naming the next with an Atom link rel="next": absolute in photo feeds, relative in album feeds. A
feed of 100 entries or fewer is one page without a link. In a fixture, a user may be given as
{"albums": [...], <paging options>} and an album may carry the same options for its photo feed:

  page_size        entries per page (100)
  page_faults      {"<page number>": status}: that page answers the status
  last_next        an href the last page names as next, written into the feed as it stands;
                   "{base}" becomes the service's address and "{first}" the feed's first page

Images can be given faults, to try the downloader against a bad network:

  404, 500, ...    that status (any of 400-599), with a short body; "retry_after" adds
                   a Retry-After header with that value
  fail_times       given with a fault: only the image's first N requests meet it, later
                   ones are answered whole (a fault that lasts only a moment)
  redirect         302 with a Location
  stall_headers    accepts the request and never answers
  stall_body       sends the headers and half the body, then nothing
  cut              sends the headers and half the body, then closes
  reset            closes the connection with a reset before answering
  reset_body       sends the headers and half the body, then closes with a reset
  slow             sends the body in small pieces with pauses (slow_ms each)
  chunked          sends the body with chunked framing
  gate             waits until released through /gate/release (for tests of the slots)

An image address with "?plain=1" gives its bytes at once, without its fault and uncounted.

/stats answers {"current", "max_concurrent", "started": [paths in order], "done"} for image
transfers, "feeds": [paths in order] for photo feeds, "album_feeds" likewise and "connections"
accepted; /stats/reset clears it; /faults/clear takes every fault away. The first line on
standard output is "PORT <number>".
"""

import argparse
import hashlib
import json
import os
import random
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlparse, parse_qs

SAMPLE = {
    "primer-login": [
        # a child listed before its parent
        {"id": 1010, "title": "Пляж", "parent": 1001, "images": 4},
        {"id": 1001, "title": "Отпуск 2024", "parent": 0, "images": 3},
        {"id": 1011, "title": "Закат над морем", "parent": 1010, "images": 2},
        {"id": 1002, "title": "Семья", "parent": 0, "images": 5},
        {"id": 1020, "title": "Дети", "parent": 1002, "images": 6},
        {"id": 1021, "title": "Первый класс", "parent": 1020, "images": 3},
        {"id": 1003, "title": "Дача", "parent": 0, "images": 7},
        {"id": 1030, "title": "Урожай", "parent": 1003, "images": 2},
        {"id": 1004, "title": "Зима &amp; снег", "parent": 0, "images": 4},
        {"id": 1005, "title": "Архив", "parent": 0, "images": 1},
        {"id": 1050, "title": "Старые фото", "parent": 1005, "images": 12},
        {"id": 1006, "title": "Ёлка", "parent": 0, "images": 3},
    ],
    # Two pages of albums and an album of four pages of photos: trips of ten days each, every
    # day a child of its trip, and the large album on the second page a child of the first trip.
    "primer-mnogo": [
        {"id": 2000 + n, "title": "Поездка %d" % (n // 10 + 1) if n % 10 == 1 else "День %d" % ((n - 1) % 10),
         "parent": 0 if n % 10 == 1 else 2000 + n - (n - 1) % 10, "images": 3}
        for n in range(1, 140)
    ] + [{"id": 2999, "title": "Все фото", "parent": 2001, "images": 320}],
}

PAGE_SIZE = 100


def jpeg(seed, size):
    """A valid 8x8 grey baseline JPEG of about `size` bytes (at most 4 fewer): comment segments of
    bytes drawn from `seed` pad it, so every image has its own bytes."""
    def segment(marker, payload):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload

    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = segment(0xC0, b"\x08" + struct.pack(">HH", 8, 8) + b"\x01" + b"\x01\x11\x00")
    # one-code Huffman tables: DC category 0 and AC end-of-block, each the code "0"
    dht = segment(0xC4, b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00") + \
        segment(0xC4, b"\x10" + b"\x01" + b"\x00" * 15 + b"\x00")
    sos = segment(0xDA, b"\x01" + b"\x01\x00" + b"\x00\x3f\x00")
    body = dqt + sof + dht + sos + b"\x3f" + b"\xff\xd9"
    draw = random.Random(hashlib.sha256(seed.encode()).digest())
    comments = []
    room = size - 2 - len(body)
    while room > 4:
        piece = min(room - 4, 65533)
        comments.append(segment(0xFE, draw.randbytes(piece).replace(b"\xff", b"\xfe")))
        room -= piece + 4
    return b"\xff\xd8" + b"".join(comments) + body


class Catalogue:
    def __init__(self, fixture):
        self.users = {}
        self.paging = {}
        source = SAMPLE if fixture is None else json.load(open(fixture, encoding="utf-8"))["users"]
        for user, albums in source.items():
            if isinstance(albums, dict):
                self.paging[user] = albums
                albums = albums["albums"]
            listed = []
            for album in albums:
                images = album.get("images", 0)
                if isinstance(images, int):
                    images = [{"name": "%d_%02d_XL" % (album["id"], n + 1)} for n in range(images)]
                album = dict(album, images=images)
                album.setdefault("count", len(images))
                listed.append(album)
            self.users[user] = listed

    def album(self, user, album_id):
        for album in self.users.get(user, []):
            if str(album["id"]) == album_id:
                return album
        return None


class Stats:
    def __init__(self):
        self.lock = threading.Condition()
        self.reset()

    def reset(self):
        with self.lock:
            self.current = 0
            self.max_concurrent = 0
            self.started = []
            self.feeds = []
            self.album_feeds = []
            self.done = 0
            self.gate_open = 0
            self.connections = 0

    def begin(self, path):
        with self.lock:
            self.current += 1
            self.max_concurrent = max(self.max_concurrent, self.current)
            self.started.append(path)

    def end(self):
        with self.lock:
            self.current -= 1
            self.done += 1

    def as_json(self):
        with self.lock:
            return json.dumps({"current": self.current, "max_concurrent": self.max_concurrent,
                               "started": self.started, "done": self.done, "feeds": self.feeds,
                               "album_feeds": self.album_feeds, "connections": self.connections})

    def connected(self):
        with self.lock:
            self.connections += 1

    def feed(self, path):
        with self.lock:
            self.feeds.append(path)

    def album_feed(self, path):
        with self.lock:
            self.album_feeds.append(path)

    def wait_gate(self):
        with self.lock:
            while self.gate_open <= 0:
                self.lock.wait()
            self.gate_open -= 1

    def release_gate(self, count):
        with self.lock:
            self.gate_open += count
            self.lock.notify_all()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SamplePhotoService/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.server.stats.connected()

    def closing(self):
        """The Connection header of an ordinary answer: none when connections are kept."""
        if self.server.keep_alive:
            return
        self.send_header("Connection", "close")
        self.close_connection = True

    def base(self):
        return "http://" + (self.headers.get("Host") or "127.0.0.1")

    def answer(self, status, body, content_type="text/plain; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.closing()
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        parts = [unquote(p) for p in url.path.split("/")]
        try:
            if url.path == "/stats":
                return self.answer(200, self.server.stats.as_json().encode(), "application/json")
            if url.path == "/stats/reset":
                self.server.stats.reset()
                return self.answer(200, b"ok")
            if url.path == "/faults/clear":
                for albums in self.server.catalogue.users.values():
                    for album in albums:
                        for image in album["images"]:
                            image.pop("fault", None)
                return self.answer(200, b"ok")
            if url.path == "/gate/release":
                count = int(parse_qs(url.query).get("n", ["1"])[0])
                self.server.stats.release_gate(count)
                return self.answer(200, b"ok")
            if len(parts) == 6 and parts[1:3] == ["api", "users"] and parts[4] == "albums" and parts[5] == "":
                return self.album_feed(parts[3])
            if len(parts) == 8 and parts[1:3] == ["api", "users"] and parts[4] == "album" and parts[6] == "photos":
                return self.photo_feed(parts[3], parts[5])
            if len(parts) == 5 and parts[1] == "img" and parts[4].endswith(".jpg"):
                return self.image(parts[2], parts[3], parts[4][:-4], "plain" in parse_qs(url.query))
            return self.answer(404, b"Not found")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def page(self, items, options, first, next_of):
        """The entries of the page asked for, the next link's line (None on the last page) and the
        status the page answers with (None for a success)."""
        query = parse_qs(urlparse(self.path).query)
        number = int(query.get("page", ["1"])[0])
        size = int(query.get("limit", [str(options.get("page_size", PAGE_SIZE))])[0])
        fault = options.get("page_faults", {}).get(str(number))
        listed = items[(number - 1) * size:number * size]
        href = None
        if number * size < len(items):
            href = next_of(number + 1, size)
        elif options.get("last_next"):
            href = options["last_next"].replace("{base}", self.base()).replace("{first}", first)
        return listed, href, fault

    def album_feed(self, user):
        self.server.stats.album_feed(self.path)
        albums = self.server.catalogue.users.get(user)
        if albums is None:
            return self.answer(404, b"No such user")
        base = self.base()
        first = "%s/api/users/%s/albums/" % (base, user)
        albums, href, fault = self.page(albums, self.server.catalogue.paging.get(user, {}), first,
                                        lambda number, size: "?page=%d&amp;limit=%d" % (number, size))
        if fault:
            return self.answer(int(fault), b"Page unavailable")
        out = ['<?xml version="1.0" encoding="utf-8"?>',
               '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">',
               "<title>%s on Yandex.Fotki</title>" % user]
        if href is not None:
            out.append('<link href="%s" rel="next"/>' % href)
        for album in albums:
            out.append("<entry>")
            out.append("<id>urn:yandex:fotki:%s:album:%s</id>" % (user, album["id"]))
            out.append("<title>%s</title>" % album["title"])
            out.append('<link href="%s/api/users/%s/album/%s/" rel="self" />' % (base, user, album["id"]))
            out.append('<link href="%s/api/users/%s/album/%s/photos/" rel="photos" />' % (base, user, album["id"]))
            if album.get("parent"):
                out.append('<link href="%s/api/users/%s/album/%s/" rel="album" />' % (base, user, album["parent"]))
            out.append('<f:image-count value="%s" />' % album["count"])
            out.append("</entry>")
        out.append("</feed>")
        self.answer(200, "\n".join(out).encode("utf-8"), "application/atom+xml; charset=utf-8; type=feed")

    def photo_feed(self, user, album_id):
        self.server.stats.feed(self.path)
        album = self.server.catalogue.album(user, album_id)
        if album is None:
            return self.answer(404, b"No such album")
        if album.get("feed_fault"):
            return self.answer(int(album["feed_fault"]), b"Feed unavailable")
        base = self.base()
        first = "%s/api/users/%s/album/%s/photos/" % (base, user, album_id)
        images, href, fault = self.page(album["images"], album, first,
                                        lambda number, size: "%s?page=%d&amp;limit=%d" % (first, number, size))
        if fault:
            return self.answer(int(fault), b"Page unavailable")
        out = ['<?xml version="1.0" encoding="utf-8"?>',
               '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:f="yandex:fotki">']
        if href is not None:
            out.append('<link rel="next" href="%s" />' % href)
        for image in images:
            src = image.get("src", "{base}/img/%s/%s/%s" % (user, album_id, image["name"])).replace("{base}", base)
            out.append("<entry><title>%s</title>" % image["name"])
            out.append('<content src="%s" type="image/*" />' % src)
            out.append("</entry>")
        out.append("</feed>")
        self.answer(200, "\n".join(out).encode("utf-8"), "application/atom+xml; charset=utf-8; type=feed")

    def image(self, user, album_id, name, plain):
        album = self.server.catalogue.album(user, album_id)
        image = None
        if album is not None:
            image = next((i for i in album["images"] if i["name"] == name), None)
        if image is None:
            return self.answer(404, b"No such image")
        body = jpeg("%s/%s/%s" % (user, album_id, name), int(image.get("size", 2000)))
        if plain:
            # the image's bytes as they should arrive, without its fault and outside the counts
            return self.answer(200, body, "image/jpeg")
        stats = self.server.stats
        stats.begin(self.path)
        ended = []

        def end():
            # counted as ended just before the last bytes go out: once the client has them it
            # may start its next transfer, which must not overlap this one in the count
            if not ended:
                ended.append(True)
                stats.end()
        try:
            self.send_image(image, body, end)
        finally:
            end()

    def send_image(self, image, body, end):
        fault = image.get("fault")
        if "fail_times" in image:
            with self.server.stats.lock:
                image["requests"] = image.get("requests", 0) + 1
                if image["requests"] > int(image["fail_times"]):
                    fault = None
        if fault == "gate":
            self.server.stats.wait_gate()
        if fault and fault.isdigit() and 400 <= int(fault) <= 599:
            end()
            extra = [("Retry-After", str(image["retry_after"]))] if "retry_after" in image else []
            return self.answer(int(fault), b"Image unavailable", extra=extra)
        if fault == "redirect":
            end()
            return self.answer(302, b"", extra=[("Location", self.base() + "/elsewhere.jpg")])
        if fault == "reset":
            end()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if fault == "stall_headers":
            time.sleep(3600)
            return
        if fault == "chunked":
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Transfer-Encoding", "chunked")
            self.closing()
            self.end_headers()
            for start in range(0, len(body), 1000):
                piece = body[start:start + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            end()
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(body)))
        self.closing()
        self.end_headers()
        if fault in ("stall_body", "cut", "reset_body"):
            self.close_connection = True
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if fault == "stall_body":
                time.sleep(3600)
            if fault == "reset_body":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            return
        if fault == "slow":
            pause = int(image.get("slow_ms", 100)) / 1000.0
            pieces = [body[start:start + 500] for start in range(0, len(body), 500)]
            for number, piece in enumerate(pieces):
                if number == len(pieces) - 1:
                    end()
                else:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(pause)
                    continue
                self.wfile.write(piece)
            return
        end()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--fixture", help="JSON file: {\"users\": {name: [albums]}}")
    parser.add_argument("--keep-alive", action="store_true",
                        help="keep connections open between requests instead of answering \"Connection: close\"")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.keep_alive = args.keep_alive
    server.catalogue = Catalogue(args.fixture)
    server.stats = Stats()
    # A test that dies without stopping the service must not leave it running: it would hold the
    # test's output open and the test runner would wait for it.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)
    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
