"""Peers of the key suite: Debian programs started on loopback (or in a network namespace) with
their own configuration in a temporary folder, and small servers of our own that record what
they see (an HTTP target, a ClientHello capture, an NTP server). Each records enough for a check
to tell from outside what the core did."""

import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from .harness import Failure, free_port


def program(name):
    for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin", "/usr/bin", "/bin"]:
        p = os.path.join(d, name)
        if d and os.access(p, os.X_OK):
            return p
    return None


class Peer:
    """A child process in a folder of its own, its output in peer.log."""

    def __init__(self, what):
        self.what = what
        self.dir = tempfile.mkdtemp(prefix=f"vkeys-{what}-")
        self.proc = None
        self.port = 0
        self.logpath = os.path.join(self.dir, "peer.log")

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, argv, ns=None):
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        self.proc = subprocess.Popen(argv, stdout=open(self.logpath, "ab"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def log(self):
        try:
            with open(self.logpath, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout=5.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if rx.search(self.log()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except OSError:
                pass
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def accepts(host, port, ns=None, timeout=8.0, proc=None):
    """Whether host:port takes TCP connections before timeout (a died process ends the wait)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        if ns:
            r = subprocess.run(["ip", "netns", "exec", ns, "bash", "-c", f"exec 3<>/dev/tcp/{host}/{port}"],
                               capture_output=True)
            if r.returncode == 0:
                return True
        else:
            try:
                socket.create_connection((host, port), timeout=0.5).close()
                return True
            except OSError:
                pass
        time.sleep(0.05)
    return False


def start_on_free_port(what, make, host="127.0.0.1", ns=None, tcp=True, settle=0.3, port=None):
    """A peer on a port found free (or on the port given): make(peer, port) returns its command line.
    A port is free only until the peer binds it, so a peer that dies at once is tried on another port."""
    last = ""
    fixed = port
    for _ in range(3):
        peer = Peer(what)
        port = fixed or free_port()
        argv = make(peer, port)
        peer.start(argv, ns)
        peer.port = port
        if tcp:
            if accepts(host, port, ns, proc=peer.proc):
                return peer
        else:
            time.sleep(settle)
            if peer.proc.poll() is None:
                return peer
        last = peer.log()
        peer.stop()
    raise Failure(f"{what} did not start: {last[-2000:]}")


class Certs:
    """A test CA and a server certificate signed by it for localhost, 127.0.0.1, ::1 and the
    names given; PEM texts and file paths."""

    def __init__(self, names=()):
        self.dir = tempfile.mkdtemp(prefix="vkeys-ca-")
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        sans = ",".join(["DNS:localhost", "IP:127.0.0.1", "IP:::1"] + [f"DNS:{n}" for n in names])
        with open(os.path.join(d, "ext"), "w") as f:
            f.write(f"subjectAltName={sans}\n")
        for argv in (["openssl", "req", "-x509"] + ec + ["-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
                                                        "-subj", "/CN=vantorel key suite CA"],
                     ["openssl", "req"] + ec + ["-keyout", f"{d}/key.pem", "-out", f"{d}/srv.csr", "-subj", "/CN=localhost"],
                     ["openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
                      "-CAcreateserial", "-out", f"{d}/cert.pem", "-days", "2", "-extfile", f"{d}/ext"]):
            subprocess.run(argv, capture_output=True, check=True)
        os.chmod(f"{d}/key.pem", 0o644)
        self.ca_path, self.cert_path, self.key_path = f"{d}/ca.pem", f"{d}/cert.pem", f"{d}/key.pem"
        self.ca = open(self.ca_path).read()
        self.cert = open(self.cert_path).read()
        self.key = open(self.key_path).read()
        # The server certificate's SHA-256 (of its DER form), as a pinning `fingerprint` names it.
        der = subprocess.run(["openssl", "x509", "-in", self.cert_path, "-outform", "DER"], capture_output=True,
                             check=True).stdout
        import hashlib
        self.sha256 = hashlib.sha256(der).hexdigest()
        # Server certificate and CA together, for servers that send the chain.
        self.chain_path = f"{d}/chain.pem"
        with open(self.chain_path, "w") as f:
            f.write(self.cert + self.ca)

    def server_context(self, alpn=None, client_ca=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_path, self.key_path)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        if client_ca is not None:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca.ca_path)
        return ctx

    def stop(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- Debian peers ----

def dnsmasq(options, ns=None, host="127.0.0.1", fixed_port=None):
    """dnsmasq with no upstream and no hosts file, logging every query ("query[A] name from ...")."""
    def make(peer, port):
        port = fixed_port or port
        peer.port = port
        argv = [program("dnsmasq"), "--keep-in-foreground", "--log-facility=-", "--log-queries",
                f"--port={port}", f"--listen-address={host}", "--bind-interfaces", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--pid-file=", "--cache-size=0", "--user=root"]
        return argv + list(options)
    p = start_on_free_port("dnsmasq", make, host=host, ns=ns, port=fixed_port)
    p.queries = lambda: re.findall(r"query\[(\w+)\] (\S+) from", p.log())
    return p


def dante(ns=None, host="127.0.0.1"):
    def make(peer, port):
        conf = (f"logoutput: stderr\ninternal: {host} port = {port}\nexternal: {host}\nsocksmethod: none\n"
                "clientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect\n}\n"
                "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect udpassociate udpreply\n  log: connect\n}\n")
        return [program("danted"), "-f", peer.write("danted.conf", conf), "-N", "1", "-p", peer.dir + "/pid"]
    return start_on_free_port("danted", make, host=host, ns=ns)


def tinyproxy(user="", password="", connect_ports=()):
    def make(peer, port):
        conf = (f"Port {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\nLogLevel Connect\n"
                + "".join(f"ConnectPort {p}\n" for p in connect_ports))
        if user:
            conf += f"BasicAuth {user} {password}\n"
        return [program("tinyproxy"), "-d", "-c", peer.write("tinyproxy.conf", conf)]
    return start_on_free_port("tinyproxy", make)


def ss_server(method, password, extra=(), ns=None, host="127.0.0.1"):
    def make(peer, port):
        return [program("ss-server"), "-s", host, "-p", str(port), "-k", password, "-m", method, "-u", "-v"] + list(extra)
    return start_on_free_port("ss-server", make, host=host, ns=ns)


def v2ray(config, certs, ns=None, host="127.0.0.1"):
    """v2ray with config(port) as its configuration (a dict); its access log in the peer's log."""
    def make(peer, port):
        conf = config(port)
        conf.setdefault("log", {"loglevel": "info"})
        return [program("v2ray"), "-config", peer.write("v2ray.json", json.dumps(conf))]
    return start_on_free_port("v2ray", make, host=host, ns=ns)


def trojan(passwords, fallback_port, certs):
    def make(peer, port):
        conf = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
                "remote_port": fallback_port, "password": passwords, "log_level": 0,
                "ssl": {"cert": certs.chain_path, "key": certs.key_path, "alpn": ["http/1.1"]}}
        return [program("trojan"), "-c", peer.write("trojan.json", json.dumps(conf))]
    return start_on_free_port("trojan", make)


# ---- servers of our own ----

class _NoBody:
    """The writer of a HEAD answer: the header block goes out, the body does not."""

    def __init__(self, w):
        self.w, self.head_done = w, False

    def write(self, b):
        if self.head_done:
            return len(b)
        i = b.find(b"\r\n\r\n")
        if i >= 0:
            self.head_done = True
            self.w.write(b[:i + 4])
        else:
            self.w.write(b)
        return len(b)

    def flush(self):
        self.w.flush()


class ConnectProxy:
    """An HTTP proxy of our own for group and provider rows: CONNECT and absolute-form requests,
    every host name taken as 127.0.0.1 (names of the rows need no resolver), each request's host
    and port recorded in order."""

    def __init__(self):
        self.seen = []
        self.headers = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def hosts(self):
        with self.lock:
            return [h for h, _ in self.seen]

    def clear(self):
        with self.lock:
            self.seen.clear()
            self.headers.clear()

    def _one(self, c):
        c.settimeout(15)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = c.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode(errors="replace")
            method, target, _ = line.split(" ", 2)
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                rest = head.split(b"\r\n\r\n", 1)[1]
            else:
                from urllib.parse import urlsplit
                u = urlsplit(target)
                host, port, rest = u.hostname, str(u.port or 80), head
            hdrs = {}
            for l in head.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
                k, _, v = l.decode(errors="replace").partition(":")
                hdrs[k.strip().lower()] = v.strip()
            with self.lock:
                self.seen.append((host.strip("[]"), int(port)))
                self.headers.append(hdrs)
            try:
                ip = socket.inet_aton(host) and host
            except OSError:
                ip = "127.0.0.1"
            up = socket.create_connection((ip, int(port)), timeout=5)
            if method == "CONNECT":
                c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
            self._relay(c, up)
        except (OSError, ValueError):
            try:
                c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
        finally:
            c.close()

    @staticmethod
    def _relay(a, b):
        def pump(x, y):
            try:
                while True:
                    d = x.recv(65536)
                    if not d:
                        break
                    y.sendall(d)
            except OSError:
                pass
            finally:
                try:
                    y.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        t = threading.Thread(target=pump, args=(b, a), daemon=True)
        t.start()
        pump(a, b)
        t.join(15)
        b.close()

    def stop(self):
        self.sock.close()


class HttpTarget:
    """An HTTP/1.1 server that records each request: its connection, its number on that
    connection, method, path and headers. Paths of `files` answer their body with an ETag (and
    304 to a matching If-None-Match) and extra headers; "/204" answers 204; "/slow/<ms>" answers
    after that many milliseconds; "/hold/<tag>" answers once release(tag) is called (or after 20 s);
    anything else 200 with the body "<name> <path>"."""

    def __init__(self, name="web", host="127.0.0.1", certs=None, alpn=None, port=0, client_ca=None):
        self.name = name
        self.requests = []
        self.files = {}
        self.lock = threading.Lock()
        self.conns = 0
        self.released = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with outer.lock:
                    outer.conns += 1
                    self.conn_id = outer.conns
                self.nth = 0

            def handle_one(self, method):
                self.nth += 1
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                rec = {"conn": self.conn_id, "nth": self.nth, "method": method, "path": self.path,
                       "headers": {k.lower(): v for k, v in self.headers.items()}, "client": self.client_address[0],
                       "body": body}
                with outer.lock:
                    outer.requests.append(rec)
                    f = outer.files.get(self.path.split("?")[0])
                if f is not None:
                    data, headers = f
                    etag = '"' + str(abs(hash(data))) + '"'
                    if self.headers.get("If-None-Match") == etag:
                        self.send_response(304)
                        self.send_header("ETag", etag)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(200)
                    self.send_header("ETag", etag)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                if self.path.startswith("/slow/"):
                    time.sleep(int(self.path.split("/")[2]) / 1000)
                if self.path.startswith("/hold/"):
                    outer._gate(self.path.split("/")[2]).wait(20)
                if self.path.startswith("/204") or self.path.startswith("/generate_204"):
                    self.send_response(204)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                out = f"{outer.name} {self.path}".encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def do_GET(self):
                self.handle_one("GET")

            def do_HEAD(self):
                self.wfile_real = self.wfile
                self.wfile = _NoBody(self.wfile)
                try:
                    self.handle_one("HEAD")
                finally:
                    self.wfile = self.wfile_real

            def do_POST(self):
                self.handle_one("POST")

            def do_PUT(self):
                self.handle_one("PUT")

            def do_PATCH(self):
                self.handle_one("PATCH")

            def do_DELETE(self):
                self.handle_one("DELETE")

            def log_message(self, *a):
                pass

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # clients that give up (the rows' failing proxies) are expected

        self.server = Server((host, int(port)), Handler)
        if certs is not None:
            self.server.socket = certs.server_context(alpn, client_ca).wrap_socket(self.server.socket, server_side=True)
        self.host = host
        self.port = self.server.server_address[1]
        hostpart = f"[{host}]" if ":" in host else host
        self.url = f"{'https' if certs else 'http'}://{hostpart}:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve(self, path, data, headers=None):
        with self.lock:
            self.files[path] = (data if isinstance(data, bytes) else data.encode(), headers or {})

    def _gate(self, tag):
        with self.lock:
            return self.released.setdefault(tag, threading.Event())

    def release(self, tag):
        """Answers the requests held under /hold/<tag>, and those that come later."""
        self._gate(tag).set()

    def seen(self, path=None):
        with self.lock:
            return [r for r in self.requests if path is None or r["path"].split("?")[0] == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def parse_client_hello(record):
    """The fields of a ClientHello in a TLS record (bytes): server name, ALPN, cipher suites,
    extension types, supported versions and groups, in the order sent."""
    if len(record) < 9 or record[0] != 0x16 or record[5] != 1:
        raise ValueError("not a ClientHello record")
    body = record[9:]
    pos = 2 + 32
    sid = body[pos]
    pos += 1 + sid
    (n,) = struct.unpack_from(">H", body, pos)
    suites = [struct.unpack_from(">H", body, pos + 2 + i)[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    (total,) = struct.unpack_from(">H", body, pos)
    pos += 2
    end = pos + total
    out = {"sni": None, "alpn": [], "suites": suites, "extensions": [], "versions": [], "groups": [], "ech_config_id": None}
    while pos + 4 <= end:
        t, ln = struct.unpack_from(">HH", body, pos)
        data = body[pos + 4:pos + 4 + ln]
        pos += 4 + ln
        out["extensions"].append(t)
        if t == 0 and len(data) > 5:
            (nl,) = struct.unpack_from(">H", data, 3)
            out["sni"] = data[5:5 + nl].decode()
        elif t == 16:
            p = 2
            while p < len(data):
                l = data[p]
                out["alpn"].append(data[p + 1:p + 1 + l].decode())
                p += 1 + l
        elif t == 43:
            out["versions"] = [struct.unpack_from(">H", data, 1 + i)[0] for i in range(0, data[0], 2)]
        elif t == 0xfe0d and len(data) >= 6 and data[0] == 0:
            out["ech_config_id"] = data[5]
        elif t == 10:
            (gl,) = struct.unpack_from(">H", data, 0)
            out["groups"] = [struct.unpack_from(">H", data, 2 + i)[0] for i in range(0, gl, 2)]
    return out


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def browser_hello(name, source):
    """The ClientHello fields of a browser capture committed under tests/fixtures/tls."""
    with open(os.path.join(source, "tests", "fixtures", "tls", name + ".hex")) as f:
        hexs = "".join(l.strip() for l in f if not l.startswith("#"))
    return parse_client_hello(bytes.fromhex(hexs))


class HelloCapture:
    """Accepts TCP connections, reads the first TLS record of each and keeps its parsed
    ClientHello, then closes. A client's connection through a proxy ends here, so only the
    hello counts."""

    def __init__(self, host="127.0.0.1"):
        self.hellos = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        c.settimeout(5)
        data = b""
        try:
            while len(data) < 5 or len(data) < 5 + struct.unpack_from(">H", data, 3)[0]:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            hello = parse_client_hello(data)
        except (OSError, ValueError, struct.error):
            hello = {"error": "no ClientHello", "raw": data[:64]}
        finally:
            c.close()
        with self.lock:
            self.hellos.append(hello)

    def wait(self, count=1, timeout=8.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.hellos) >= count:
                    return list(self.hellos)
            time.sleep(0.05)
        with self.lock:
            return list(self.hellos)

    def clear(self):
        with self.lock:
            self.hellos.clear()

    def stop(self):
        self.stopped = True
        self.sock.close()


class NtpServer:
    """Answers SNTP requests with the local time and counts them."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.requests = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(512)
            except OSError:
                return
            if len(data) < 48:
                continue
            self.requests += 1
            now = time.time() + 2208988800
            sec, frac = int(now), int((now % 1) * (1 << 32))
            reply = bytearray(48)
            reply[0] = 0x24  # version 4, server
            reply[1] = 2
            reply[24:32] = data[40:48]
            struct.pack_into(">II", reply, 32, sec, frac)
            struct.pack_into(">II", reply, 40, sec, frac)
            try:
                self.sock.sendto(bytes(reply), addr)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def unbound(local_data, certs):
    """unbound serving DNS over TLS (port) and over HTTPS (https_port, path "/dns-query") of the
    zone "test." with the given records, logging every query."""
    https_port = free_port()

    def make(peer, port):
        conf = (f"server:\n  interface: 127.0.0.1@{port}\n  interface: 127.0.0.1@{https_port}\n"
                f"  tls-port: {port}\n  https-port: {https_port}\n"
                f"  tls-service-key: \"{certs.key_path}\"\n  tls-service-pem: \"{certs.chain_path}\"\n"
                f"  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"{peer.dir}\"\n"
                "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  log-queries: yes\n  do-ip6: no\n"
                "  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 64\n  local-zone: \"test.\" static\n")
        for rr in local_data:
            conf += f"  local-data: \"{rr}\"\n"
        return [program("unbound"), "-d", "-c", peer.write("unbound.conf", conf)]
    p = start_on_free_port("unbound", make)
    p.https_port = https_port
    if not accepts("127.0.0.1", https_port, proc=p.proc):
        p.stop()
        raise Failure("unbound did not open its HTTPS port")
    return p


class GeoFiles:
    """Geo databases written by independent writers (protoc with tests/fixtures/geo/geo.proto,
    the MMDB writer of tests/fixtures/geo/mmdb.pl) into a folder: GeoSite.dat with the lists
    "keysblock" (domain keys-site.test) and "cn" (full cn-site.test), GeoIP.dat with "keysnet"
    (127.0.0.66/32), and the MMDB country database with 127.0.0.77/32 in US."""

    def __init__(self, source):
        self.dir = tempfile.mkdtemp(prefix="vkeys-geo-")
        proto = os.path.join(source, "tests", "fixtures", "geo")
        site = ('entry { country_code: "keysblock" domain { type: Domain value: "keys-site.test" } }\n'
                'entry { country_code: "cn" domain { type: Full value: "cn-site.test" } }\n')
        # The geo updater checks a downloaded GeoIP file by its "cn" list.
        ip = ('entry { country_code: "keysnet" cidr { ip: "\\177\\000\\000\\102" prefix: 32 } }\n'
              'entry { country_code: "cn" cidr { ip: "\\177\\000\\000\\103" prefix: 32 } }\n')
        for name, msg, text in (("GeoSite.dat", "GeoSiteList", site), ("GeoIP.dat", "GeoIPList", ip)):
            with open(os.path.join(self.dir, name), "wb") as out:
                subprocess.run(["protoc", f"--proto_path={proto}", f"--encode={msg}", "geo.proto"], input=text.encode(),
                               stdout=out, check=True)
        subprocess.run(["perl", os.path.join(proto, "mmdb.pl"), "country", os.path.join(self.dir, "geoip.kelmdb"),
                        "127.0.0.77/32"], check=True)
        subprocess.run(["perl", os.path.join(proto, "mmdb.pl"), "geolite", os.path.join(self.dir, "ASN.mmdb"),
                        "127.0.0.88/32"], check=True)
        self.files = {n: open(os.path.join(self.dir, n), "rb").read() for n in os.listdir(self.dir)}

    def install(self, home, names=None):
        for n in names or self.files:
            with open(os.path.join(home, n), "wb") as f:
                f.write(self.files[n])

    def stop(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PyDns:
    """A name server of our own over UDP, TCP and TLS (the same port number for UDP and TCP, tls_port
    for TLS) that answers every A question with `a`, every AAAA with `aaaa`, and records each
    query: the name, the type, the transport, the connection it came on, and the EDNS options
    (code to data) it carried."""

    def __init__(self, a="127.0.0.9", aaaa="fd00::9", certs=None):
        self.a, self.aaaa = a, aaaa
        self.queries = []
        self.conns = 0
        self.lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(50):
            port = free_port()
            try:
                self.udp.bind(("127.0.0.1", port))
                self.tcp = socket.socket()
                self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                self.tcp.bind(("127.0.0.1", port))
                break
            except OSError:
                self.udp.close()
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port = port
        self.tcp.listen(16)
        threading.Thread(target=self._udp, daemon=True).start()
        threading.Thread(target=self._accept, args=(self.tcp, None, "tcp"), daemon=True).start()
        self.tls_port = 0
        if certs is not None:
            self.tls = socket.socket()
            self.tls.bind(("127.0.0.1", 0))
            self.tls.listen(16)
            self.tls_port = self.tls.getsockname()[1]
            threading.Thread(target=self._accept, args=(self.tls, certs.server_context(), "tls"), daemon=True).start()

    def answer(self, msg, transport, conn):
        import ipaddress
        qid, flags, qd = struct.unpack_from(">HHH", msg, 0)
        pos, labels = 12, []
        while msg[pos]:
            labels.append(msg[pos + 1:pos + 1 + msg[pos]].decode())
            pos += 1 + msg[pos]
        qend = pos + 5
        qtype = struct.unpack_from(">H", msg, pos + 1)[0]
        name = ".".join(labels)
        options = {}
        # The additional section: an OPT record's options.
        arcount = struct.unpack_from(">H", msg, 10)[0]
        p = qend
        for _ in range(arcount):
            if p >= len(msg):
                break
            if msg[p] == 0 and struct.unpack_from(">H", msg, p + 1)[0] == 41:
                rdlen = struct.unpack_from(">H", msg, p + 9)[0]
                o = p + 11
                while o + 4 <= p + 11 + rdlen:
                    code, ln = struct.unpack_from(">HH", msg, o)
                    options[code] = msg[o + 4:o + 4 + ln]
                    o += 4 + ln
                p += 11 + rdlen
            else:
                break
        with self.lock:
            self.queries.append({"name": name, "type": qtype, "transport": transport, "conn": conn, "options": options})
        answers = b""
        count = 0
        for t, addrs in ((1, self.a), (28, self.aaaa)):
            if qtype != t or not addrs:
                continue
            for addr in addrs if isinstance(addrs, list) else [addrs]:
                packed = ipaddress.ip_address(addr).packed
                answers += b"\xc0\x0c" + struct.pack(">HHIH", t, 1, 60, len(packed)) + packed
                count += 1
        head = struct.pack(">HHHHHH", qid, 0x8180, 1, count, 0, 0)
        return head + msg[12:qend] + answers

    def _udp(self):
        while True:
            try:
                data, addr = self.udp.recvfrom(4096)
                self.udp.sendto(self.answer(data, "udp", 0), addr)
            except OSError:
                return
            except Exception:
                continue

    def _accept(self, sock, ctx, transport):
        while True:
            try:
                c, _ = sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns += 1
                n = self.conns
            threading.Thread(target=self._stream, args=(c, ctx, transport, n), daemon=True).start()

    def _stream(self, c, ctx, transport, n):
        try:
            if ctx is not None:
                c = ctx.wrap_socket(c, server_side=True)
            c.settimeout(10)
            while True:
                head = c.recv(2)
                if len(head) < 2:
                    return
                (ln,) = struct.unpack(">H", head)
                msg = b""
                while len(msg) < ln:
                    chunk = c.recv(ln - len(msg))
                    if not chunk:
                        return
                    msg += chunk
                out = self.answer(msg, transport, n)
                c.sendall(struct.pack(">H", len(out)) + out)
        except (OSError, ssl.SSLError, struct.error, IndexError):
            pass
        finally:
            c.close()

    def seen(self, name=None):
        with self.lock:
            return [q for q in self.queries if name is None or q["name"] == name]

    def stop(self):
        for s in (self.udp, self.tcp, getattr(self, "tls", None)):
            if s:
                s.close()


class UdpEcho:
    """Sends every datagram back to its sender, and counts them."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
                self.count += 1
                self.sock.sendto(data, addr)
            except OSError:
                return

    def stop(self):
        self.sock.close()


class RealityKeys:
    """An X25519 key pair written as REALITY configurations write it (unpadded base64url)."""

    def __init__(self):
        import base64
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives import serialization as ser
        k = X25519PrivateKey.generate()
        raw = k.private_bytes(ser.Encoding.Raw, ser.PrivateFormat.Raw, ser.NoEncryption())
        pub = k.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)
        enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
        self.private, self.public = enc(raw), enc(pub)


def socks5_udp_echo(proxy_port, target_host, target_port, payload=b"keys-udp", timeout=4.0, user=None):
    """One datagram through a SOCKS5 proxy's UDP association to an echo server; its answer."""
    c = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    try:
        if user:
            c.sendall(b"\x05\x01\x02")
            if c.recv(2) != b"\x05\x02":
                raise Failure("the SOCKS5 server did not ask for a user")
            u, p = user.split(":", 1)
            c.sendall(bytes([1, len(u)]) + u.encode() + bytes([len(p)]) + p.encode())
            if c.recv(2)[1:] != b"\x00":
                raise Failure("the SOCKS5 server refused the user")
        else:
            c.sendall(b"\x05\x01\x00")
            if c.recv(2) != b"\x05\x00":
                raise Failure("the SOCKS5 server wants authentication")
        c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        rep = c.recv(64)
        if len(rep) < 10 or rep[1] != 0:
            raise Failure(f"UDP ASSOCIATE refused: {rep!r}")
        relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
        if relay[0] == "0.0.0.0":
            relay = ("127.0.0.1", relay[1])
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(timeout)
        try:
            host = target_host.encode()
            try:
                addr = b"\x01" + socket.inet_aton(target_host)
            except OSError:
                addr = b"\x03" + bytes([len(host)]) + host
            u.sendto(b"\x00\x00\x00" + addr + struct.pack(">H", int(target_port)) + payload, relay)
            data, _ = u.recvfrom(65536)
        except socket.timeout:
            raise Failure(f"no answer through the UDP association to {target_host}:{target_port}")
        finally:
            u.close()
        # header: RSV(2) FRAG(1) ATYP ADDR PORT
        at = data[3]
        off = 4 + (4 if at == 1 else 16 if at == 4 else 1 + data[4]) + 2
        return data[off:]
    finally:
        c.close()


class NetNS:
    """A network namespace of the suite's own, with loopback up, made by the given commands (run
    inside it, one shell line each); deleted, with its interfaces, when the scenario ends."""

    def __init__(self, tag, setup=(), files=None):
        self.name = f"vk-{tag}-{os.getpid()}"
        r = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"ip netns add {self.name}: {r.stderr.strip()}")
        self.etc = f"/etc/netns/{self.name}"
        for name, text in (files or {}).items():
            self.file(name, text)
        self.sh("ip link set lo up")
        for line in setup:
            self.sh(line)

    def sh(self, line, check=True):
        r = subprocess.run(["ip", "netns", "exec", self.name, "sh", "-c", line], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise Failure(f"in {self.name}: {line}: {r.stderr.strip() or r.stdout.strip()}")
        return r.stdout

    def file(self, name, text):
        """A file that `ip netns exec` shows this namespace in place of /etc/<name> (resolv.conf, hosts)."""
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, name), "w") as f:
            f.write(text)

    def stop(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)


class EcKeys:
    """A P-256 key pair: the private key as base64 of its SEC 1 DER, the public key as base64 of its
    SubjectPublicKeyInfo DER (the forms the MASQUE entries take)."""

    def __init__(self):
        import base64
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives import serialization as ser
        k = ec.generate_private_key(ec.SECP256R1())
        self.private = base64.b64encode(k.private_bytes(ser.Encoding.DER, ser.PrivateFormat.TraditionalOpenSSL,
                                                        ser.NoEncryption())).decode()
        self.public = base64.b64encode(k.public_key().public_bytes(ser.Encoding.DER,
                                                                   ser.PublicFormat.SubjectPublicKeyInfo)).decode()


class EchKeys:
    """An ECH key of the server's: an X25519 key pair and its ECHConfig (version 0xfe0d, HKDF-SHA256
    with AES-128-GCM, the public name given), written out here from the TLS ECH draft's structures.
    pem: the "ECH KEYS" block a listener's ech-key takes (a 16-bit length and the private key, a
    16-bit length and the ECHConfig); config: the standard base64 of the ECHConfigList a client's
    ech-opts take; https_hex: the data of an HTTPS record (priority 1, target ".") whose ech
    parameter holds that list, for dnsmasq's --dns-rr."""

    def __init__(self, public_name="public.test", config_id=7):
        import base64
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives import serialization as ser
        k = X25519PrivateKey.generate()
        priv = k.private_bytes(ser.Encoding.Raw, ser.PrivateFormat.Raw, ser.NoEncryption())
        pub = k.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)
        u16 = lambda n: struct.pack(">H", n)
        name = public_name.encode()
        contents = (bytes([config_id]) + u16(0x0020) + u16(len(pub)) + pub + u16(4) + u16(0x0001) + u16(0x0001) +
                    bytes([0]) + bytes([len(name)]) + name + u16(0))
        config = u16(0xfe0d) + u16(len(contents)) + contents
        clist = u16(len(config)) + config
        self.config_id = config_id
        self.config = base64.b64encode(clist).decode()
        body = base64.b64encode(u16(len(priv)) + priv + u16(len(config)) + config).decode()
        self.pem = "-----BEGIN ECH KEYS-----\n" + "\n".join(body[i:i + 64] for i in range(0, len(body), 64)) + \
            "\n-----END ECH KEYS-----\n"
        self.https_hex = (u16(1) + b"\x00" + u16(5) + u16(len(clist)) + clist).hex()


class VlessEncKeys:
    """An ML-KEM-768 key pair (FIPS 203, from cryptography) written as VLESS encryption writes it:
    decryption, the server's value with the 64-byte seed ("mlkem768x25519plus.native.600s.<seed>");
    encryption, the client's with the 1184-byte encapsulation key ("...native.0rtt.<key>"); keys
    in base64url without padding."""

    def __init__(self, mode="native"):
        import base64
        from cryptography.hazmat.primitives.asymmetric import mlkem
        k = mlkem.MLKEM768PrivateKey.generate()
        enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
        self.decryption = f"mlkem768x25519plus.{mode}.600s.{enc(k.private_bytes_raw())}"
        self.encryption = f"mlkem768x25519plus.{mode}.0rtt.{enc(k.public_key().public_bytes_raw())}"


class WgKeys:
    """A WireGuard (X25519) key pair in standard base64, and a pre-shared key."""

    def __init__(self):
        self.psk = __import__("base64").b64encode(os.urandom(32)).decode()
        import base64
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives import serialization as ser
        k = X25519PrivateKey.generate()
        self.private = base64.b64encode(k.private_bytes(ser.Encoding.Raw, ser.PrivateFormat.Raw, ser.NoEncryption())).decode()
        self.public = base64.b64encode(k.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)).decode()


def nghttpd(certs=None):
    """nghttpd (the nghttp2 server) answering HTTP/2, in the clear unless certs is given,
    printing every frame it receives with its header fields (its log)."""
    def make(peer, port):
        argv = [program("nghttpd"), "-v", "-d", peer.dir, str(port)]
        if certs is None:
            argv.insert(1, "--no-tls")
        else:
            argv += [certs.key_path, certs.chain_path]
        return argv
    return start_on_free_port("nghttpd", make)


class TestServer:
    """A server of the test support run by vantorel-keys-peer (VANTOREL_KEYS_PEER): its settings
    ("name value" lines before "ready") become attributes (dashes as underscores); stats() asks it
    for its counters (a dict of numbers)."""

    def __init__(self, kind, options):
        exe = os.environ.get("VANTOREL_KEYS_PEER")
        if not exe:
            raise Failure("VANTOREL_KEYS_PEER is not set (the path of vantorel-keys-peer)")
        argv = [exe, kind] + [f"{k}={v}" for k, v in (options or {}).items()]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lock = threading.Lock()
        deadline = time.monotonic() + 30
        while True:
            line = self.proc.stdout.readline()
            if not line:
                err = self.proc.stderr.read()
                raise Failure(f"vantorel-keys-peer {kind} did not start: {err[-800:]}")
            line = line.rstrip("\n")
            if line == "ready":
                break
            name, _, value = line.partition(" ")
            setattr(self, name.replace("-", "_"), int(value) if value.isdigit() else value)
            if time.monotonic() > deadline:
                raise Failure(f"vantorel-keys-peer {kind}: no ready line")

    def stats(self):
        with self.lock:
            self.proc.stdin.write("stats\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline().rstrip("\n")
        out = {}
        for part in line.split()[1:]:
            k, _, v = part.partition("=")
            out[k] = int(v) if v.lstrip("-").isdigit() else v
        return out

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
