#!/usr/bin/python3
"""An HTTP server for the tests, on http.server.

Serves one root directory on 127.0.0.1 and a port chosen by the kernel, which
it prints as "PORT <n>" on standard output once it listens. HEAD and GET give
files with their Content-Length; a Range of "bytes=N-" is answered 206 with
the rest of the file, or 416 when N is at or past its end. A missing file is
answered 404 with a small error page. A GET of "/moved/NAME" is answered 302
with "Location: /NAME".

Every request goes to the request log, one "METHOD PATH" line each, followed
by " RANGE" when it carries a Range header, written before it is answered.

Behaviour options, for the faults a client has to survive:
  --ignore-ranges   Range headers are ignored: 200 with the whole file
  --no-length       no Content-Length: the body ends when the connection does
  --stall           GET sends the headers of the file, then nothing
"""

import argparse
import os
import shutil
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ERROR_PAGE = b"<html><body>404 no such file</body></html>\n"


def make_handler(options, log_lock):
    class PeerHandler(BaseHTTPRequestHandler):
        # One request per connection, so a body without a length can end
        # with the connection.
        protocol_version = "HTTP/1.0"

        def log_message(self, format, *args):
            sys.stderr.write("%s\n" % (format % args))

        def record(self):
            line = "%s %s" % (self.command, self.path)
            if self.headers.get("Range") is not None:
                line += " " + self.headers.get("Range")
            with log_lock, open(options.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

        def do_HEAD(self):
            self.record()
            self.answer(body=False)

        def do_GET(self):
            self.record()
            self.answer(body=True)

        def local_path(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            parts = [p for p in path.split("/") if p not in ("", ".", "..")]
            return os.path.join(options.root, *parts)

        def send(self, code, length, extra=()):
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream")
            if length is not None and not options.no_length:
                self.send_header("Content-Length", str(length))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()

        def answer(self, body):
            if self.path.startswith("/moved/"):
                text = b"moved\n"
                self.send(302, len(text), [("Location", self.path[len("/moved"):])])
                if body:
                    self.wfile.write(text)
                return
            path = self.local_path()
            if not os.path.isfile(path):
                self.send(404, len(ERROR_PAGE))
                if body:
                    self.wfile.write(ERROR_PAGE)
                return
            size = os.path.getsize(path)
            start = self.range_start()
            if start is not None and not options.ignore_ranges:
                if start >= size:
                    self.send(416, 0, [("Content-Range", "bytes */%d" % size)])
                    return
                self.send(206, size - start,
                          [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))])
            else:
                start = 0
                self.send(200, size)
            if not body:
                return
            if options.stall:
                self.wfile.flush()
                while True:
                    time.sleep(1)
            with open(path, "rb") as f:
                f.seek(start)
                shutil.copyfileobj(f, self.wfile)

        def range_start(self):
            value = self.headers.get("Range")
            if not value or not value.startswith("bytes=") or not value.endswith("-"):
                return None
            try:
                return int(value[len("bytes="):-1])
            except ValueError:
                return None

    return PeerHandler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ignore-ranges", action="store_true")
    parser.add_argument("--no-length", action="store_true")
    parser.add_argument("--stall", action="store_true")
    options = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(options, threading.Lock()))
    server.daemon_threads = True
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
