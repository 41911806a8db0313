#!/usr/bin/env python3
"""A local HTTP(S) server for the net tests: answers the odd cases a subscription server may send.

Usage: server.py [--cert PEM --key PEM]; prints "PORT <n>" once it listens on 127.0.0.1.
"""
import argparse
import json
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

PROFILE = b"proxies: []\nrules:\n  - MATCH,DIRECT\n"
REQUESTS = {}  # by method, every request but those of /count


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        p = url.path
        if p == "/count":
            return self.answer(200, json.dumps(REQUESTS).encode())
        REQUESTS[self.command] = REQUESTS.get(self.command, 0) + 1
        if p == "/echo":
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n) if n else b""
            out = {"method": self.command, "body": body.decode("latin-1"),
                   "headers": {k.lower(): v for k, v in self.headers.items()}}
            return self.answer(200, json.dumps(out).encode(), [("X-Twice", "a"), ("x-twice", "b")])
        if p == "/profile":
            headers = []
            if "cd" in q:
                headers.append(("Content-Disposition", q["cd"]))
            if "ui" in q:
                headers.append(("Subscription-Userinfo", q["ui"]))
            for name in q.get("twice", "").split(","):
                if name:
                    headers += [(name, "attachment; filename=a.yaml"), (name, "upload=1")]
            return self.answer(200, PROFILE, headers)
        if p == "/notfound":
            return self.answer(404, b"<html><body><h1>Not Found</h1></body></html>",
                               [("Content-Type", "text/html")])
        if p == "/redirect":
            return self.answer(302, b"", [("Location", q["to"])])
        if p == "/big":
            n = int(q["n"])
            if q.get("declared") == "1":
                return self.answer(200, b"x" * n)
            # No length: the body runs until the connection closes.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.close_connection = True
            return
        if p == "/stall":
            # Part of the body, then nothing more.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            time.sleep(120)
            return
        if p == "/sink":
            # Never reads the request body.
            time.sleep(120)
            return
        return self.answer(400, b"unknown path")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = route


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are what the tests do

    def server_bind(self):
        # A small receive buffer, so a peer that never reads soon stops a sender.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        super().server_bind()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
