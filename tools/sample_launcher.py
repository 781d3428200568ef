#!/usr/bin/env python3
"""Starts and stops copies of the sample photo service (sample_service.py) for test programs that
cannot start a host process themselves: the Windows builds of the tests, under Wine. On 127.0.0.1
only; the first line on standard output is "PORT <number>".

  POST /start   body {"keep_alive": bool, "port": n (0: a free one), "fixture": {...} or null}
                answers {"id": n, "port": the service's port}, once the service listens
  GET /stop?id=n
                ends that service (SIGKILL, as a test's own copy is ended) and answers once it is gone

Every service it started ends with it.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_service.py")


class Services:
    def __init__(self):
        self.lock = threading.Lock()
        self.running = {}
        self.next_id = 1
        self.folder = tempfile.TemporaryDirectory(prefix="kadrovoz-launcher-")

    def start(self, keep_alive, port, fixture):
        with self.lock:
            number = self.next_id
            self.next_id += 1
        command = [sys.executable, SERVICE, "--port", str(port)]
        if keep_alive:
            command.append("--keep-alive")
        if fixture is not None:
            path = os.path.join(self.folder.name, "fixture-%d.json" % number)
            with open(path, "w", encoding="utf-8") as file:
                json.dump(fixture, file, ensure_ascii=False)
            command += ["--fixture", path]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = process.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "PORT":
            process.kill()
            process.wait()
            raise RuntimeError("the sample service said no port: %r" % line)
        with self.lock:
            self.running[number] = process
        return number, int(line[1])

    def stop(self, number):
        with self.lock:
            process = self.running.pop(number, None)
        if process is None:
            return False
        process.kill()
        process.wait()
        process.stdout.close()
        return True

    def stop_all(self):
        with self.lock:
            numbers = list(self.running)
        for number in numbers:
            self.stop(number)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/start":
            return self.answer(404, {"error": "no such path"})
        try:
            asked = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
            number, port = self.server.services.start(bool(asked.get("keep_alive")), int(asked.get("port", 0)),
                                                      asked.get("fixture"))
        except Exception as error:  # the test reads the reason
            return self.answer(500, {"error": str(error)})
        self.answer(200, {"id": number, "port": port})

    def do_GET(self):
        address = urllib.parse.urlsplit(self.path)
        if address.path != "/stop":
            return self.answer(404, {"error": "no such path"})
        number = int(urllib.parse.parse_qs(address.query).get("id", ["0"])[0])
        if not self.server.services.stop(number):
            return self.answer(404, {"error": "no such service"})
        self.answer(200, {"stopped": number})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.services = Services()
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.services.stop_all()
        server.services.folder.cleanup()


if __name__ == "__main__":
    main()
