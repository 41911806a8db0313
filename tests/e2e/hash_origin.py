#!/usr/bin/env python3
"""A local HTTP/1.1 origin for the proxy tests, on Python's own HTTP server.

POST: answers "<length> <sha256 hex>" of the body it read (Content-Length or chunked).
GET /bytes/N: N bytes of a fixed pseudo-random stream, their SHA-256 in "X-Sha256".
A request to /refuse that expects "100 Continue" gets 417 before its body is read.
Every answer carries "X-Conn", the number of the connection it came on (from 1), so a test sees
whether two requests shared one connection.

Usage: hash_origin.py PORT
"""

import hashlib
import http.server
import itertools
import random
import sys

_conn_ids = itertools.count(1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        if self.path.startswith("/refuse"):
            self.send_response(417)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.send_header("X-Conn", str(self.conn_id))
            self.end_headers()
            self.close_connection = True
            return False
        return super().handle_expect_100()

    def _read_exact(self, n, h):
        while n > 0:
            b = self.rfile.read(min(n, 1 << 20))
            if not b:
                raise ConnectionError("body cut short")
            h.update(b)
            n -= len(b)

    def do_POST(self):
        h = hashlib.sha256()
        total = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                self._read_exact(size, h)
                total += size
                if self.rfile.readline() != b"\r\n":
                    raise ConnectionError("chunk not followed by CRLF")
        else:
            total = int(self.headers.get("Content-Length", "0"))
            self._read_exact(total, h)
        body = f"{total} {h.hexdigest()}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Conn", str(self.conn_id))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            data = random.Random(n).randbytes(n)
        else:
            data = b"hello"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Sha256", hashlib.sha256(data).hexdigest())
        self.send_header("X-Conn", str(self.conn_id))
        self.end_headers()
        self.wfile.write(data)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
