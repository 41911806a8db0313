#!/usr/bin/env python3
"""A small HTTPS stand-in for the account service in the account tests.

Usage: server.py --cert PEM --key PEM; prints "PORT <n>" once it listens on 127.0.0.1.
Answers are canned per path: POST /_canned with {"path": ..., "status": ..., "body": ...}
(body JSON; "text": true sends it as text/plain; "delay": seconds before answering). Every other request is recorded;
GET /_journal returns the records (method, path with query, headers, body) and clears nothing.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
canned = {}
journal = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode() if n else ""
        path = self.path.split("?")[0]
        if path == "/_canned":
            c = json.loads(body)
            with lock:
                canned[c["path"]] = c
            return self.answer(200, "{}")
        if path == "/_journal":
            with lock:
                return self.answer(200, json.dumps(journal))
        with lock:
            journal.append({"method": self.command, "path": self.path,
                            "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
            c = canned.get(path)
        if c is None:
            return self.answer(404, json.dumps({"ret": 0, "msg": "no canned answer"}))
        if c.get("delay"):
            time.sleep(c["delay"])
        text = c["body"] if isinstance(c["body"], str) else json.dumps(c["body"])
        self.answer(c.get("status", 200), text, "text/plain" if c.get("text") else "application/json")

    do_GET = do_POST = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    a = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
