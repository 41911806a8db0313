#!/usr/bin/env python3
"""Routing as subscriptions write it, seen from outside: the real VantorelCore started as the app
starts it, with a profile of two nodes (SOCKS5 listeners of a second core), rules of every kind,
rule sets of every behaviour and format, and the sniffer. Each row opens one connection (or one
UDP flow) through the client core's listeners and reads its route, the rule and the rule's payload
from the control server's GET /connections while the target holds it open; names resolve through
a dnsmasq on loopback, whose log tells which names were looked up.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import CORE, SOURCE, drive, free_port  # noqa: E402
import usage_e2e_test as usage  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "keys"))
from keysuite import peers, quic_hello  # noqa: E402


# ---- what clients send ----

def client_hello(sni, pad=200):
    """A TLS ClientHello handshake message naming sni (bytes; None: no server-name extension),
    with a padding extension of pad bytes."""
    body = b"\x03\x03" + os.urandom(32) + b"\x20" + os.urandom(32)
    suites = b"\x13\x01\x13\x02\x13\x03\xc0\x2b\xc0\x2f"
    body += struct.pack(">H", len(suites)) + suites + b"\x01\x00"
    exts = b""
    if sni is not None:
        entry = b"\x00" + struct.pack(">H", len(sni)) + sni
        names = struct.pack(">H", len(entry)) + entry
        exts += struct.pack(">HH", 0, len(names)) + names
    for kind, data in ((0x000a, b"\x00\x02\x00\x1d"), (0x002b, b"\x02\x03\x04"), (0x000d, b"\x00\x02\x08\x04"),
                       (0x0033, b"\x00\x24\x00\x1d\x00\x20" + os.urandom(32)), (0x0015, bytes(pad))):
        exts += struct.pack(">HH", kind, len(data)) + data
    body += struct.pack(">H", len(exts)) + exts
    return b"\x01" + len(body).to_bytes(3, "big") + body


def tls_record(sni, pad=200):
    hello = client_hello(sni, pad)
    return b"\x16\x03\x01" + struct.pack(">H", len(hello)) + hello


def _varint(n):
    return bytes([n]) if n < 64 else struct.pack(">H", 0x4000 | n)


def quic_initials(sni, parts=1):
    """QUIC version 1 Initial packets from one client (RFC 9001 section 5) that carry a ClientHello
    naming sni in CRYPTO frames, cut into `parts` packets."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    dcid, scid = os.urandom(8), os.urandom(8)
    key, iv, hp = quic_hello.initial_keys(dcid)
    hello = client_hello(sni)
    cut = [len(hello) * i // parts for i in range(parts + 1)]
    packets = []
    for pn in range(parts):
        data = hello[cut[pn]:cut[pn + 1]]
        frames = b"\x06" + _varint(cut[pn]) + _varint(len(data)) + data
        frames += bytes(max(0, 1100 - len(frames)))  # PADDING: a client's Initial fills 1200 bytes
        head = (b"\xc3\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + b"\x00"
                + struct.pack(">H", 0x4000 | (4 + len(frames) + 16)))
        pn_bytes = struct.pack(">I", pn)
        nonce = iv[:8] + bytes(a ^ b for a, b in zip(iv[8:], pn_bytes))
        sealed = AESGCM(key).encrypt(nonce, frames, head + pn_bytes)
        mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sealed[:16])
        first = bytes([head[0] ^ (mask[0] & 0x0F)])
        packets.append(first + head[1:] + bytes(a ^ b for a, b in zip(pn_bytes, mask[1:5])) + sealed)
    return packets


def socks_addr(host, port):
    """A SOCKS5 address: an IP literal as its own type unless host is bytes (then always a name)."""
    if isinstance(host, str):
        for family, atyp in ((socket.AF_INET, 1), (socket.AF_INET6, 4)):
            try:
                return bytes([atyp]) + socket.inet_pton(family, host) + struct.pack(">H", port)
            except OSError:
                pass
        host = host.encode()
    return b"\x03" + bytes([len(host)]) + host + struct.pack(">H", port)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def socks5_open(port, host, dport, src=None, user=None, command=1):
    """A SOCKS5 request to the core's listener; the socket and the reply's address."""
    s = socket.socket()
    s.settimeout(5)
    if src:
        s.bind(src)
    s.connect(("127.0.0.1", port))
    s.sendall(b"\x05\x01\x02" if user else b"\x05\x01\x00")
    method = recv_exact(s, 2)[1]
    if method == 2:
        u, p = user[0].encode(), user[1].encode()
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        if recv_exact(s, 2)[1] != 0:
            raise ConnectionError("authentication refused")
    s.sendall(b"\x05" + bytes([command, 0]) + socks_addr(host, dport))
    head = recv_exact(s, 4)
    if head[1] != 0:
        raise ConnectionError(f"SOCKS5 reply {head[1]}")
    n = {1: 4, 4: 16}.get(head[3]) or recv_exact(s, 1)[0]
    addr = recv_exact(s, n)
    bport = struct.unpack(">H", recv_exact(s, 2))[0]
    ip = socket.inet_ntop(socket.AF_INET if n == 4 else socket.AF_INET6, addr)
    return s, (ip, bport)


def http_connect_open(port, authority, user=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    auth = ""
    if user:
        auth = "Proxy-Authorization: Basic " + base64.b64encode(":".join(user).encode()).decode() + "\r\n"
    s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n{auth}\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("closed before the answer")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())
    return s


# ---- the far end ----

class Target:
    """TCP ports on 127.0.0.1 and the addresses of `extra`, and one UDP port on 127.0.0.1. A
    connection is greeted with b"hi\\n" at once (on a port of `web`, its request is answered with
    200 instead) and held until the client leaves; what the last connection to a port sent is kept.
    Every datagram is answered with b"pong"."""

    def __init__(self, n, extra=()):
        self.ports, self.socks, self.got, self.web = [], [], {}, set()
        self.lock = threading.Lock()
        while len(self.ports) < n:
            port = free_port()
            self.ports.append(port)
            self.socks.append(self._listen("127.0.0.1", port))
        self.socks += [self._listen(a, port) for a in extra for port in self.ports]
        for s in self.socks:
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp_port = self.udp.getsockname()[1]
        threading.Thread(target=self._udp, daemon=True).start()

    @staticmethod
    def _listen(addr, port):
        s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(64)
        return s

    def _accept(self, ls):
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c, ls.getsockname()[1]), daemon=True).start()

    def _serve(self, c, port):
        got = bytearray()
        with self.lock:
            self.got[port] = got
        try:
            if port in self.web:  # an HTTP server that keeps the connection for the next request
                answered = 0
                while chunk := c.recv(65536):
                    with self.lock:
                        got += chunk
                    for _ in range(got.count(b"\r\n\r\n") - answered):
                        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                        answered += 1
                return
            c.sendall(b"hi\n")
            while chunk := c.recv(65536):
                with self.lock:
                    got += chunk
        except OSError:
            pass
        finally:
            c.close()

    def _udp(self):
        while True:
            try:
                _, peer = self.udp.recvfrom(65536)
            except OSError:
                return
            self.udp.sendto(b"pong", peer)

    def last(self, port):
        with self.lock:
            return bytes(self.got.get(port, b""))

    def close(self):
        for s in self.socks + [self.udp]:
            s.close()


def start_core(profile, settings=None, home_files=None):
    """A core over a fresh home (files copied in first) with the app's settings (and `settings`)
    laid over `profile`: the core, its logs, the update's answer and the mixed port."""
    logs = usage.Logs()
    home = tempfile.mkdtemp(prefix="vrules-home-")
    unittest.addModuleCleanup(shutil.rmtree, home, True)
    os.makedirs(os.path.join(home, "profiles"), mode=0o700)
    for name, data in (home_files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)
    with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
        f.write(profile)
    core = drive.Core(CORE, logs)
    core.home = home
    unittest.addModuleCleanup(core.close)
    core.request("startLog")
    assert core.request("initZelvo", home) is True
    port = free_port()
    app = drive.app_settings(usage.Args(port))
    app.update(settings or {})
    params = {"profile-id": "p", "config": app,
              "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                         "override-dns": False, "only-statistics-proxy": False}}
    err = core.request("updateConfig", json.dumps(params))
    core.request("startListener")
    return core, logs, err, port


def mrs_ipcidr(prefixes):
    """An MRS rule set of IP-CIDR behaviour (version-1 header, a 5-byte extra block skipped by
    readers, the range body), compressed with the zstd program."""
    import ipaddress
    body = b"\x01" + struct.pack(">q", len(prefixes))
    for p in prefixes:
        net = ipaddress.ip_network(p, strict=False)
        lo, hi = net[0], net[-1]
        if lo.version == 4:
            lo, hi = (ipaddress.IPv6Address("::ffff:" + str(a)) for a in (lo, hi))
        body += lo.packed + hi.packed
    raw = b"MRS\x01" + b"\x01" + struct.pack(">q", len(prefixes)) + struct.pack(">q", 5) + b"extra" + body
    return subprocess.run(["zstd", "-q", "-c"], input=raw, capture_output=True, check=True).stdout


class Routing:
    """The peers and both cores of the tables below, started once."""

    @classmethod
    def start(cls):
        cls.t = Target(9, extra=("127.0.0.66", "127.0.0.95", "127.0.0.97", "127.0.0.98", "127.0.0.99", "127.0.0.77", "127.0.0.55", "127.0.0.57", "::1"))
        unittest.addModuleCleanup(cls.t.close)
        cls.T, cls.T2, cls.T3, cls.TLS, cls.HTTP, cls.QUIET, cls.SKIP, cls.WEB, cls.SILENT = cls.t.ports
        cls.t.web.add(cls.WEB)
        # Every *.test name is 127.0.0.1 but for those the IP rules look for; *.invalid and
        # *.unknown do not exist.
        names = {"test": 1, "us.test": 77, "us2.test": 77, "asn.test": 88, "cidr.test": 33, "nores.test": 99,
                 "c57.test": 57, "nr96.test": 96, "geo66.test": 66, "suffix.test": 34, "rsc.test": 56, "rsn.test": 55, "mrs.test": 58, "cls.test": 57}
        cls.dns = peers.dnsmasq([f"--address=/{n}/127.0.0.{a}" for n, a in names.items()]
                                + ["--address=/invalid/", "--address=/unknown/"])
        unittest.addModuleCleanup(cls.dns.stop)
        cls.geo = peers.GeoFiles(SOURCE)
        unittest.addModuleCleanup(cls.geo.stop)

        # The nodes: two SOCKS5 listeners of a second core that reaches every *.test name at the
        # target's address and passes UDP.
        cls.a = a = free_port()
        b = free_port()
        server = (f"hosts:\n  '+.test': 127.0.0.1\n  '+.invalid': 127.0.0.1\n  '+.unknown': 127.0.0.1\n"
                  "listeners:\n"
                  f"  - {{name: node-a-in, type: socks, listen: 127.0.0.1, port: {a}, udp: true}}\n"
                  f"  - {{name: node-b-in, type: socks, listen: 127.0.0.1, port: {b}, udp: true}}\n"
                  "rules:\n  - MATCH,DIRECT\n")
        _, cls.server_logs, err, _ = start_core(server, {"ipv6": True})
        assert err == "", err

        cls.api = free_port()
        cls.named, cls.userin, cls.portin = free_port(), free_port(), free_port()
        cls.innerin, cls.nosuchin, cls.fixedin = free_port(), free_port(), free_port()
        cls.src_port = free_port()
        cls.prog_dir = tempfile.mkdtemp(prefix="vrules-prog-")
        unittest.addModuleCleanup(shutil.rmtree, cls.prog_dir, True)
        with open(os.path.join(os.path.dirname(__file__), "rules_e2e_profile.yaml")) as f:
            profile = f.read()
        for k, v in {"A": a, "B": b, "DNS": cls.dns.port, "T2": cls.T2, "T3": cls.T3, "TLS": cls.TLS,
                     "HTTP": cls.HTTP, "QUIET": cls.QUIET, "SKIP": cls.SKIP, "SILENT": cls.SILENT, "UDP": cls.t.udp_port, "NAMED": cls.named,
                     "USERIN": cls.userin, "PORTIN": cls.portin, "INNERIN": cls.innerin, "NOSUCHIN": cls.nosuchin, "FIXEDIN": cls.fixedin, "SRCPORT": cls.src_port,
                     "T3UP": cls.T3 + 1, "T3DOWN": cls.T3 - 1, "PROG": cls.prog_dir}.items():
            profile = profile.replace("${" + k + "}", str(v))
        files = {n: cls.geo.files[n] for n in ("GeoSite.dat", "geoip.kelmdb", "ASN.mmdb")}
        files.update({"providers/p/" + name: data for name, data in {
            "sets/domains.txt": b"# a comment\n// another\n\n+.rsd.test\nexact-rsd.test\n",
            "sets/domains.yaml": b"payload:\n  - '.rsy.test'\n  - 'x.rsy2.test'\n",
            "sets/cidr.txt": b"127.0.0.55/32\n",
            "sets/cidr.yaml": b"payload:\n  - 127.0.0.56/32\n",
            "sets/classical.yaml": b"payload:\n  - DOMAIN-SUFFIX,cls.test\n  - IP-CIDR,127.0.0.57/32,no-resolve\n",
            "sets/classical.txt": b"MATCH\nRULE-SET,rs-inline\nDOMAIN-KEYWORD,clstext\nAND,((NETWORK,udp),(DOMAIN,clsudp.test))\n",
            "sets/cidr.mrs": mrs_ipcidr(["127.0.0.58/32"]),
            "sets/src.txt": b"127.0.0.22/32\n",
        }.items()})
        cls.core, cls.logs, err, cls.mixed = start_core(
            profile, {"external-controller": f"127.0.0.1:{cls.api}", "find-process-mode": "strict"}, files)
        assert err == "", err
        assert usage.port_accepts(cls.mixed), cls.logs.lines[-20:]

    # ---- reading a route ----

    @classmethod
    def connections(cls):
        with urllib.request.urlopen(f"http://127.0.0.1:{cls.api}/connections", timeout=5) as r:
            return json.loads(r.read())["connections"] or []

    @classmethod
    def route_of(cls, local_port, network="tcp"):
        """(rule, rule payload, the chain's last element, metadata) of the open connection from local_port."""
        deadline = time.monotonic() + 3
        while True:
            for c in cls.connections():
                m = c["metadata"]
                if m["network"] == network and str(m["sourcePort"]) == str(local_port):
                    m["chains"] = c["chains"]  # beside the metadata, for the rows that look at the whole chain
                    return c["rule"], c["rulePayload"], c["chains"][-1], m
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    @classmethod
    def greeted(cls, s):
        """Whether the target's greeting came back (the connection was dialled and relayed)."""
        try:
            return recv_exact(s, 3) == b"hi\n"
        except OSError:
            return False

    @classmethod
    def via_socks(cls, host, port=None, send=(), gap=0.0, **kw):
        s, _ = socks5_open(kw.pop("listener", None) or cls.mixed, host, port or cls.T, **kw)
        with s:
            for i, chunk in enumerate(send):
                if i and gap:
                    time.sleep(gap)
                s.sendall(chunk)
            if not cls.greeted(s):
                return "closed"
            return cls.route_of(s.getsockname()[1])

    @classmethod
    def via_socks4a(cls, host, user):
        with socket.create_connection(("127.0.0.1", cls.mixed), timeout=5) as s:
            s.sendall(b"\x04\x01" + struct.pack(">H", cls.T) + b"\x00\x00\x00\x01" + user + b"\x00" + host.encode() + b"\x00")
            if recv_exact(s, 8)[1] != 90 or not cls.greeted(s):
                return "closed"
            return cls.route_of(s.getsockname()[1])

    @classmethod
    def via_connect(cls, authority, listener=None, user=None):
        with http_connect_open(listener or cls.mixed, authority, user) as s:
            if not cls.greeted(s):
                return "closed"
            return cls.route_of(s.getsockname()[1])

    @classmethod
    def via_forward(cls, url, host=None):
        """A request with an absolute URL (and a Host header of its own) to the mixed port, whose
        connection is kept after the answer."""
        with socket.create_connection(("127.0.0.1", cls.mixed), timeout=5) as s:
            host = host or url.split("/")[2]
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nProxy-Connection: keep-alive\r\n\r\n".encode())
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(b"ok"):
                if b"\r\n\r\n" in answer and not answer.startswith(b"HTTP/1.1 200"):
                    return answer.split(b"\r\n")[0].decode()
                chunk = s.recv(4096)
                if not chunk:
                    return "closed"
                answer += chunk
            return cls.route_of(s.getsockname()[1])

    @classmethod
    def via_udp(cls, host, port=None, payloads=(b"ping",), listener=None):
        ctl, relay = socks5_open(listener or cls.mixed, "0.0.0.0", 0, command=3)
        with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(5)
            u.bind(("127.0.0.1", 0))
            for p in payloads:
                u.sendto(b"\x00\x00\x00" + socks_addr(host, port or cls.t.udp_port) + p, ("127.0.0.1", relay[1]))
            try:
                if not u.recvfrom(65536)[0].endswith(b"pong"):
                    return "no answer"
            except OSError:
                return "no answer"
            return cls.route_of(u.getsockname()[1], "udp")


def timed(f, limit):
    """f, failing when it takes longer than limit seconds."""
    def run():
        started = time.monotonic()
        got = f()
        took = time.monotonic() - started
        return got if took < limit else f"took {took:.1f} s"
    return run


def setUpModule():
    Routing.start()


def queried(dns, name):
    return any(n == name for _, n in dns.queries())


class Rows(unittest.TestCase):
    """Each row: a connection, then the rule that routed it (type and payload) and the node, as the
    control server lists them ("closed" for a connection refused). A row's "then" are checks on
    the connection's metadata or on what else the core did."""

    def check(self, rows):
        for what, open_, want, *then in rows:
            with self.subTest(what):
                got = open_()
                if want == "closed":
                    self.assertEqual(got, "closed")
                    continue
                self.assertIsInstance(got, tuple, f"{what}: {got}")
                self.assertEqual(got[:3], want, what)
                for t in then:
                    t(got[3])


    def no_lookup(self, name):
        return lambda m: self.assertFalse(queried(Routing.dns, name), f"{name} was looked up")

    def looked_up(self, name):
        return lambda m: self.assertTrue(queried(Routing.dns, name), f"{name} was not looked up")


class RoutingTable(Rows):
    """The rules of the profile, kind by kind."""

    def test_domain_kinds(self):
        r = Routing
        s = r.via_socks
        self.check([
            ("DOMAIN matches the name", lambda: s("exact.test"), ("Domain", "exact.test", "node-a")),
            ("DOMAIN does not match a name below it", lambda: s("a.exact.test"), ("Match", "", "node-b")),
            ("trailing dots are dropped by the SOCKS listener", lambda: s("exact.test..."), ("Domain", "exact.test", "node-a")),
            ("and by the HTTP listener", lambda: r.via_connect(f"exact.test.:{r.T}"), ("Domain", "exact.test", "node-a")),
            ("a payload in capitals is stored in lower case", lambda: s("upper.test"), ("Domain", "upper.test", "node-a")),
            ("a name in capitals is compared as it is", lambda: s("EXACT.TEST"), ("Match", "", "node-b")),
            ("blanks around the items of a line", lambda: s("a.spaced.test"), ("DomainSuffix", "spaced.test", "node-a")),
            ("a group as the target", lambda: s("group.test"), ("Domain", "group.test", "Proxy"),
             lambda m: self.assertEqual(m["chains"], ["node-a", "Proxy"])),
            ("a group whose name has blanks and emoji", lambda: s("emoji.test"), ("Domain", "emoji.test", "🚀 节点 Select"),
             lambda m: self.assertEqual(m["chains"], ["node-b", "🚀 节点 Select"])),
            ("REJECT", lambda: s("reject.test"), "closed"),
            ("PASS hands the connection to the next rule", lambda: s("pass.test"), ("DomainSuffix", "pass.test", "node-a")),
            ("DOMAIN-SUFFIX: the suffix itself", lambda: s("suf.test"), ("DomainSuffix", "suf.test", "node-a")),
            ("DOMAIN-SUFFIX: a name below it", lambda: s("a.b.suf.test"), ("DomainSuffix", "suf.test", "node-a")),
            ("DOMAIN-SUFFIX: not a longer label", lambda: s("badsuf.test"), ("Match", "", "node-b")),
            ("DOMAIN-SUFFIX with a leading dot needs the dot twice", lambda: s("a.dot.test"), ("Match", "", "node-b")),
            ("DOMAIN-KEYWORD anywhere in the name", lambda: s("x-kwmark-y.test"), ("DomainKeyword", "kwmark", "node-a")),
            ("DOMAIN-WILDCARD *", lambda: s("a.b.wild.test"), ("DomainWildcard", "*.wild.test", "node-a")),
            ("DOMAIN-WILDCARD needs a label before it", lambda: s("wild.test"), ("Match", "", "node-b")),
            ("DOMAIN-WILDCARD ? is one byte", lambda: s("q1.test"), ("DomainWildcard", "q?.test", "node-a")),
            ("DOMAIN-WILDCARD ? is not two", lambda: s("q12.test"), ("Match", "", "node-b")),
            ("DOMAIN-REGEX with a comma in its pattern", lambda: s("re12.test"),
             ("DomainRegex", r"^re[0-9]{1,3}\.test$", "node-a")),
            ("DOMAIN-REGEX ignores letter case", lambda: s("RE7.TEST"), ("DomainRegex", r"^re[0-9]{1,3}\.test$", "node-a")),
            ("DOMAIN-REGEX with a look-ahead", lambda: s("x.lk.test"), ("DomainRegex", r"^(?!ads\.).*\.lk\.test$", "node-a")),
            ("DOMAIN-REGEX: what the look-ahead keeps out", lambda: s("ads.lk.test"), ("Match", "", "node-b")),
            ("a hosts alias is the name the rules see", lambda: s("alias.test"), ("Domain", "exact.test", "node-a"),
             lambda m: self.assertEqual(m["host"], "exact.test")),
            ("DOMAIN-REGEX: four digits are too many", lambda: s("re1234.test"), ("Match", "", "node-b")),
            ("GEOSITE list of the home's GeoSite.dat", lambda: s("a.keys-site.test"), ("GeoSite", "keysblock", "node-a")),
            ("GEOSITE: an attribute no entry has matches nothing", lambda: s("c.keys-site.test"),
             ("GeoSite", "keysblock", "node-a")),
            ("GEOSITE full entry, list name as written", lambda: s("cn-site.test"), ("GeoSite", "CN", "node-a")),
            ("GEOSITE full entry: not a name below it", lambda: s("a.cn-site.test"), ("Match", "", "node-b")),
            ("GEOSITE negated", lambda: s("notsite.test"), ("AND", "((GeoSite,!keysblock) && (DomainKeyword,notsite))", "node-a")),
            ("GEOSITE negated: a name of the list", lambda: s("notsite.keys-site.test"), ("GeoSite", "keysblock", "node-a")),
            ("GEOSITE domain entries ignore letter case", lambda: s("B.Keys-Site.TEST"), ("GeoSite", "keysblock", "node-a")),
            ("a punycode name matches its punycode rule", lambda: s("www.xn--bcher-kva.test"),
             ("DomainSuffix", "xn--bcher-kva.test", "node-a")),
            ("a rule in Unicode does not match the punycode name", lambda: s("xn--mnchen-3ya.test"), ("Match", "", "node-b")),
            ("a name in Unicode matches the rule in Unicode", lambda: s("a.münchen.test".encode()),
             ("DomainSuffix", "münchen.test", "node-a")),
            ("a payload in Unicode capitals is stored in lower case", lambda: s("münchen.idn.test".encode()),
             ("Domain", "münchen.idn.test", "node-a")),
        ])

    def test_domain_rules_and_ip_literals(self):
        r = Routing
        s = r.via_socks
        no_lookup, looked_up = self.no_lookup, self.looked_up
        self.check([
            ("a hosts address is the address a no-resolve rule sees", lambda: s("hosted.test"),
             ("IPCIDR", "127.0.0.95/32", "node-a"), no_lookup("hosted.test"),
             lambda m: self.assertEqual((m["host"], m["destinationIP"], m["dnsMode"]), ("hosted.test", "127.0.0.95", "hosts"))),
            ("blanks around no-resolve", lambda: s("127.0.0.97"), ("IPCIDR", "127.0.0.97/32", "node-a")),
            ("No-Resolve in capitals is not the parameter", lambda: s("nr96.test"),
             ("AND", "((Domain,nr96.test) && (IPCIDR,127.0.0.96/32))", "node-a"),
             looked_up("nr96.test")),
            ("a DOMAIN rule does not match an IP literal", lambda: s("127.0.0.98"), ("IPCIDR", "127.0.0.98/32", "node-b")),
            ("an IPv4-mapped literal is an IPv4 address", lambda: s("::ffff:127.0.0.99"), ("IPCIDR", "127.0.0.99/32", "node-a"),
             lambda m: self.assertEqual(m["destinationIP"], "127.0.0.99")),
            ("an IPv4 literal written as a name is an address", lambda: s(b"127.0.0.99"), ("IPCIDR", "127.0.0.99/32", "node-a"),
             lambda m: self.assertEqual((m["host"], m["destinationIP"]), ("", "127.0.0.99"))),
            ("a no-resolve IP rule skips a name without a look-up", lambda: s("x.nores.test"),
             ("DomainSuffix", "nores.test", "node-b"), no_lookup("x.nores.test")),
            ("GEOIP no-resolve matches a literal (a negated code never does by the MMDB)", lambda: s("127.0.0.77"),
             ("GeoIP", "us", "node-a")),
            ("GEOIP no-resolve skips a name", lambda: s("a.us.test"), ("DomainSuffix", "us.test", "node-b"),
             no_lookup("a.us.test")),
            ("IPv6 literal over SOCKS5", lambda: s("::1"), ("IPCIDR", "::1/128", "node-a")),
            ("IPv6 literal written as a name", lambda: s(b"::1"), ("IPCIDR", "::1/128", "node-a")),
            ("IPv6 literal in brackets over CONNECT", lambda: r.via_connect(f"[::1]:{r.T}"), ("IPCIDR", "::1/128", "node-a"),
             lambda m: self.assertEqual(m["destinationIP"], "::1")),
            ("an IP rule resolves a name", lambda: s("a.cidr.test"), ("IPCIDR", "127.0.0.33/32", "node-a"),
             looked_up("a.cidr.test")),
            ("IP-SUFFIX on the resolved address", lambda: s("suffix.test"), ("IPSuffix", "0.0.0.34/8", "node-a")),
            ("IP-ASN on the resolved address", lambda: s("asn.test"), ("IPASN", "13335", "node-a"),
             lambda m: self.assertTrue(m.get("destinationIPASN", "").startswith("13335"), m)),
            ("NOT over a rule that resolves: a name that does not resolve", lambda: s("nowhere.invalid"),
             ("AND", "((NOT,(!(IPCIDR,127.0.0.0/8))) && (DomainSuffix,invalid))", "node-a")),
            ("a failed look-up is not repeated by the later rules", lambda: s("x.unknown"), ("Match", "", "node-b"),
             lambda m: self.assertEqual([q for q in r.dns.queries() if q[1] == "x.unknown"], [("A", "x.unknown")])),
            ("GEOIP LAN takes a loopback address", lambda: s("lan.test"), ("AND", "((GeoIP,lan) && (Domain,lan.test))", "node-a")),
            ("GEOIP on the resolved address", lambda: s("us2.test"), ("GeoIP", "us", "node-a"),
             lambda m: self.assertEqual(m["destinationGeoIP"], ["us"])),
        ])

    def test_ports_sources_and_inbounds(self):
        r = Routing
        s = r.via_socks
        ports = f"1/[{r.T2}]/{r.T3 + 1}-{r.T3 - 1}"
        self.check([
            ("DST-PORT item of a list", lambda: s("port.test", r.T2), ("DstPort", ports, "node-a")),
            ("DST-PORT range written high to low", lambda: s("port.test", r.T3), ("DstPort", ports, "node-a")),
            ("DST-PORT: another port", lambda: s("port.test"), ("Match", "", "node-b")),
            ("SRC-PORT", lambda: s("srcport.test", src=("127.0.0.1", r.src_port)), ("SrcPort", str(r.src_port), "node-a")),
            ("SRC-IP-CIDR by the client's address", lambda: s("src.test", src=("127.0.0.21", 0)),
             ("SrcIPCIDR", "127.0.0.21/32", "node-a")),
            ("GEOIP with src by the client's address", lambda: s("srcgeo.test", src=("127.0.0.77", 0)),
             ("SrcGeoIP", "us", "node-a"), lambda m: self.assertEqual(m["sourceGeoIP"], ["us"])),
            ("RULE-SET with src tests the client's address", lambda: s("src.test", src=("127.0.0.22", 0)),
             ("RuleSet", "rs-src", "node-a"),
             lambda m: self.assertEqual((m["sourceIP"], m["destinationIP"], m["host"]), ("127.0.0.22", "", "src.test"))),
            ("a listener's rule: its sub-rule set instead of the rules", lambda: s("deep.sub.test", listener=r.innerin),
             ("Domain", "deep.sub.test", "node-b")),
            ("nothing in that set: DIRECT", lambda: s("exact.test", listener=r.innerin), ("", "", "DIRECT")),
            ("a set that does not exist: the rules", lambda: s("exact.test", listener=r.nosuchin), ("Domain", "exact.test", "node-a")),
            ("a listener's proxy: no rule at all", lambda: s("exact.test", listener=r.fixedin), ("", "", "node-b")),
            ("IN-NAME of a named listener", lambda: s("in.test", listener=r.named), ("InName", "named-in", "node-a")),
            ("IN-NAME of a named listener's UDP side", lambda: r.via_udp("in.test", listener=r.named), ("InName", "named-in", "node-a")),
            ("IN-USER of a listener's user", lambda: s("in.test", listener=r.userin, user=("u1", "p1")),
             ("InUser", "nobody/u1", "node-a")),
            ("IN-USER of an HTTP client of the same listener",
             lambda: r.via_connect(f"in.test:{r.T}", listener=r.userin, user=("u1", "p1")), ("InUser", "nobody/u1", "node-a")),
            ("HTTP credentials on a port without users name the in-user",
             lambda: r.via_connect(f"in.test:{r.T}", user=("u1", "whatever")), ("InUser", "nobody/u1", "node-a")),
            ("so does a SOCKS5 client that offers only user names", lambda: s("in.test", user=("u1", "whatever")),
             ("InUser", "nobody/u1", "node-a")),
            ("and a SOCKS4a user id", lambda: r.via_socks4a("in.test", b"u1"), ("InUser", "nobody/u1", "node-a"),
             lambda m: self.assertEqual(m["type"], "Socks4")),
            ("a forwarded request by its host", lambda: r.via_forward(f"http://exact.test:{r.WEB}/"),
             ("Domain", "exact.test", "node-a"),
             lambda m: self.assertEqual(m["type"], "HTTP")),
            ("a forwarded request by its Host header", lambda: r.via_forward(f"http://web.test:{r.WEB}/", f"exact.test:{r.WEB}"),
             ("Domain", "exact.test", "node-a")),
            ("a forwarded request's trailing dot", lambda: r.via_forward(f"http://exact.test.:{r.WEB}/"),
             ("Domain", "exact.test", "node-a")),
            ("a forwarded request to an IPv6 literal", lambda: r.via_forward(f"http://[::1]:{r.WEB}/"),
             ("IPCIDR", "::1/128", "node-a")),
            ("IN-NAME of the mixed port's UDP side", lambda: r.via_udp("inname.test"),
             ("AND", "((InName,DEFAULT-SOCKS) && (Domain,inname.test))", "node-a")),
            ("the mixed port's own side is another name", lambda: s("inname.test"), ("Match", "", "node-b"),
             lambda m: self.assertEqual(m["inboundName"], "DEFAULT-MIXED")),
            ("IN-PORT of a listener", lambda: r.via_connect(f"in.test:{r.T}", listener=r.portin),
             ("InPort", str(r.portin), "node-a")),
            ("IN-TYPE SOCKS covers SOCKS5", lambda: s("intype.test"),
             ("AND", "((InType,SOCKS) && (Domain,intype.test))", "node-a")),
            ("IN-TYPE SOCKS is not HTTPS", lambda: r.via_connect(f"intype.test:{r.T}"), ("Match", "", "node-b")),
            ("IN-TYPE of a list, in capitals", lambda: r.via_connect(f"intype2.test:{r.T}"),
             ("AND", "((InType,HTTPS/INNER) && (Domain,intype2.test))", "node-a")),
            ("IN-TYPE HTTPS is not HTTP", lambda: r.via_forward(f"http://intype2.test:{r.WEB}/"), ("Match", "", "node-b")),
            ("a UDP flow passes over a node without UDP", lambda: r.via_udp("noudp.test"), ("Domain", "noudp.test", "node-a")),
            ("NETWORK udp inside AND: a TCP connection", lambda: s("x.udp.test"), ("Match", "", "node-b")),
            ("NETWORK udp inside AND: a UDP flow", lambda: r.via_udp("x.udp.test"),
             ("AND", "((Network,udp) && (DomainSuffix,udp.test))", "node-a")),
            ("DSCP 0 over the mixed port", lambda: s("dscp.test"), ("AND", "((DSCP,0) && (Domain,dscp.test))", "node-a")),
        ])

    def test_logic_and_sub_rules(self):
        s = Routing.via_socks
        r = Routing
        # Inner rules read back as (type,payload); a logic rule inside shows its own form.
        either = f"((Domain,or1.test) || (AND,((DomainKeyword,or2) && (NOT,(!(DstPort,{r.T2}))))))"
        self.check([
            ("OR, first branch", lambda: s("or1.test"), ("OR", either, "node-a")),
            ("OR over AND over NOT", lambda: s("x-or2.test"), ("OR", either, "node-a")),
            ("NOT keeps the inner port out", lambda: s("x-or2.test", r.T2), ("DstPort", f"1/[{r.T2}]/{r.T3 + 1}-{r.T3 - 1}", "node-a")),
            ("SUB-RULE: a rule of the set", lambda: s("in.sub.test"), ("SubRules", "(DOMAIN-SUFFIX,sub.test)", "node-a")),
            ("SUB-RULE: a set inside the set", lambda: s("deep.sub.test"), ("SubRules", "(DOMAIN-SUFFIX,sub.test)", "node-b")),
            ("SUB-RULE: no match in the sets goes on below", lambda: s("other.sub.test"), ("DomainSuffix", "sub.test", "DIRECT")),
        ])

    def test_rule_sets(self):
        s = Routing.via_socks
        r = Routing
        no_lookup = self.no_lookup
        self.check([
            ("domain text set: +. covers the name", lambda: s("rsd.test"), ("RuleSet", "rs-domain-text", "node-a")),
            ("domain text set: and below it, in capitals", lambda: s("A.RSD.TEST"), ("RuleSet", "rs-domain-text", "node-a")),
            ("domain yaml set: a leading dot is below only", lambda: s("a.rsy.test"), ("RuleSet", "rs-domain-yaml", "node-a")),
            ("domain yaml set: not the name itself", lambda: s("rsy.test"), ("Match", "", "node-b")),
            ("domain inline set", lambda: s("inline.test"), ("RuleSet", "rs-inline", "node-a")),
            ("ipcidr text set, no-resolve: a literal", lambda: s("127.0.0.55"), ("RuleSet", "rs-cidr-text", "node-a")),
            ("ipcidr text set, no-resolve: a name is not looked up", lambda: s("a.rsn.test"),
             ("DomainSuffix", "rsn.test", "node-b"),
             no_lookup("a.rsn.test")),
            ("ipcidr yaml set resolves", lambda: s("a.rsc.test"), ("RuleSet", "rs-cidr-yaml", "node-a")),
            ("ipcidr mrs set", lambda: s("a.mrs.test"), ("RuleSet", "rs-cidr-mrs", "node-a")),
            ("classical yaml set: a domain line", lambda: s("a.cls.test"), ("RuleSet", "rs-classical-yaml", "node-a")),
            ("classical yaml set: a no-resolve line matches a literal", lambda: s("127.0.0.57"),
             ("RuleSet", "rs-classical-yaml", "node-a")),
            ("classical yaml set: its no-resolve line leaves a name", lambda: s("c57.test"), ("Match", "", "node-b")),
            ("classical text set", lambda: s("x-clstext.test"), ("RuleSet", "rs-classical-text", "node-a")),
            ("classical text set: a logic line, UDP only", lambda: s("clsudp.test"), ("Match", "", "node-b")),
            ("classical text set: a logic line, UDP", lambda: r.via_udp("clsudp.test"),
             ("RuleSet", "rs-classical-text", "node-a")),
        ])

    def test_geoip_by_the_list_file(self):
        """geodata-mode: GEOIP codes are lists of GeoIP.dat, where a negated code is the list's
        complement."""
        r = Routing
        profile = (f"geodata-mode: true\nproxies:\n  - {{name: node-a, type: socks5, server: 127.0.0.1, port: {r.a}}}\n"
                   f"dns: {{enable: true, enhanced-mode: normal, nameserver: ['udp://127.0.0.1:{r.dns.port}']}}\n"
                   "rules:\n  - AND,((GEOIP,!keysnet,no-resolve),(DOMAIN,neg.test)),node-a\n  - GEOIP,KeysNet,node-a\n"
                   "  - AND,((GEOIP,!keysnet),(DOMAIN-SUFFIX,neg.test)),node-a\n  - MATCH,DIRECT\n")
        api = free_port()
        _, _, err, mixed = start_core(profile, {"external-controller": f"127.0.0.1:{api}"},
                                      {"GeoIP.dat": r.geo.files["GeoIP.dat"]})
        self.assertEqual(err, "")
        self.assertTrue(usage.port_accepts(mixed))
        saved = r.mixed, r.api
        r.mixed, r.api = mixed, api
        try:
            self.check([
                ("a name whose address is in the list", lambda: r.via_socks("geo66.test"), ("GeoIP", "keysnet", "node-a"),
                 lambda m: self.assertEqual(m["destinationGeoIP"], ["keysnet"])),
                ("a negated code needs an address: a name outside the list once it is looked up",
                 lambda: r.via_socks("neg.test"), ("AND", "((GeoIP,!keysnet) && (DomainSuffix,neg.test))", "node-a")),
                ("a literal in the list", lambda: r.via_socks("127.0.0.66"), ("GeoIP", "keysnet", "node-a")),
            ])
        finally:
            r.mixed, r.api = saved

    def test_a_rule_set_file_that_changes_is_read_again(self):
        r = Routing
        path = os.path.join(r.core.home, "providers", "p", "sets", "domains.txt")
        with open(path, "rb") as f:
            old = f.read()

        def routed_within(host, want, seconds=5):
            deadline = time.monotonic() + seconds
            while True:
                got = r.via_socks(host)
                if got[:3] == want or time.monotonic() > deadline:
                    return got[:3]
                time.sleep(0.2)
        self.assertEqual(r.via_socks("x.added.test")[:3], ("Match", "", "node-b"))
        with open(path, "ab") as f:  # written in place
            f.write(b"+.added.test\n")
        self.assertEqual(routed_within("x.added.test", ("RuleSet", "rs-domain-text", "node-a")),
                         ("RuleSet", "rs-domain-text", "node-a"))
        with open(path + ".new", "wb") as f:  # replaced by a new file, as downloads and editors do
            f.write(old + b"+.renamed.test\n")
        os.replace(path + ".new", path)
        self.assertEqual(routed_within("x.renamed.test", ("RuleSet", "rs-domain-text", "node-a")),
                         ("RuleSet", "rs-domain-text", "node-a"))
        self.assertEqual(r.via_socks("x.added.test")[:3], ("Match", "", "node-b"))

    def test_a_forwarded_request_of_another_user_leaves_the_pooled_connection(self):
        """Two requests on one keep-alive connection to the same host, under two user names: the
        second is not sent over the first one's tunnel connection, which carries the first user."""
        r = Routing
        with socket.create_connection(("127.0.0.1", r.mixed), timeout=5) as s:
            routes = []
            for user in ("u1", "u2"):
                auth = base64.b64encode(f"{user}:x".encode()).decode()
                s.sendall(f"GET http://in.test:{r.WEB}/ HTTP/1.1\r\nHost: in.test:{r.WEB}\r\n"
                          f"Proxy-Authorization: Basic {auth}\r\nProxy-Connection: keep-alive\r\n\r\n".encode())
                answer = b""
                while not answer.endswith(b"\r\n\r\nok"):
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, answer)
                    answer += chunk
                deadline = time.monotonic() + 3
                while True:
                    open_ = [c for c in r.connections() if c["metadata"]["sourcePort"] == str(s.getsockname()[1])]
                    if len(open_) == 1 and open_[0]["metadata"]["inboundUser"] == user or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                routes.append([(c["metadata"]["inboundUser"], c["rule"], c["chains"][-1]) for c in open_])
        self.assertEqual(routes, [[("u1", "InUser", "node-a")], [("u2", "Match", "node-b")]])

    def test_geo_rules_list_their_sizes(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{Routing.api}/rules", timeout=5) as a:
            rules = json.loads(a.read())["rules"]
        size = {(x["type"], x["payload"]): x["size"] for x in rules}
        self.assertEqual([size[k] for k in [("GeoSite", "keysblock"), ("GeoSite", "keysblock@ads"), ("GeoSite", "CN"),
                                            ("GeoIP", "us"), ("Domain", "exact.test"), ("RuleSet", "rs-inline")]],
                         [1, 0, 1, 0, -1, -1])  # a GeoIP rule has no list matcher by the MMDB
        self.assertEqual([x["index"] for x in rules], list(range(len(rules))))

    def test_rule_providers_as_the_control_server_lists_them(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{Routing.api}/providers/rules", timeout=5) as a:
            got = json.loads(a.read())["providers"]
        want = {  # behaviour, format, vehicle, entries (bad lines of a set are left out)
            "rs-domain-yaml": ("Domain", "YamlRule", "File", 2), "rs-inline": ("Domain", "", "Inline", 1),
            "rs-cidr-text": ("IPCIDR", "TextRule", "File", 1), "rs-cidr-mrs": ("IPCIDR", "MrsRule", "File", 1),
            "rs-classical-yaml": ("Classical", "YamlRule", "File", 2), "rs-classical-text": ("Classical", "TextRule", "File", 2),
        }
        for name, (behavior, fmt, vehicle, count) in want.items():
            with self.subTest(name):
                p = got[name]
                self.assertEqual((p["name"], p["type"], p["behavior"], p["format"], p["vehicleType"], p["ruleCount"]),
                                 (name, "Rule", behavior, fmt, vehicle, count))
                self.assertEqual(p.get("payload"), ["inline.test"] if vehicle == "Inline" else None)

    def test_a_disabled_rule_is_passed_over_and_counts_nothing(self):
        r = Routing

        def rule():
            with urllib.request.urlopen(f"http://127.0.0.1:{r.api}/rules", timeout=5) as a:
                rules = json.loads(a.read())["rules"]
            i = next(i for i, x in enumerate(rules) if (x["type"], x["payload"]) == ("Domain", "exact.test"))
            return i, rules[i]["extra"]

        def disable(i, flag):
            req = urllib.request.Request(f"http://127.0.0.1:{r.api}/rules/disable", method="PATCH",
                                         data=json.dumps({str(i): flag}).encode())
            with urllib.request.urlopen(req, timeout=5) as a:
                self.assertEqual(a.status, 204)

        i, before = rule()
        self.assertEqual(r.via_socks("exact.test")[:3], ("Domain", "exact.test", "node-a"))
        self.assertEqual(r.via_socks("other-x.test")[:3], ("Match", "", "node-b"))
        _, after = rule()
        self.assertEqual((after["hitCount"], after["missCount"]), (before["hitCount"] + 1, before["missCount"] + 1))
        disable(i, True)
        try:
            self.assertEqual(r.via_socks("exact.test")[:3], ("Match", "", "node-b"))
            _, off = rule()
            self.assertTrue(off["disabled"])
            self.assertEqual((off["hitCount"], off["missCount"]), (after["hitCount"], after["missCount"]))
        finally:
            disable(i, False)
        self.assertEqual(r.via_socks("exact.test")[:3], ("Domain", "exact.test", "node-a"))

    def test_process_rules(self):
        """Copies of python3 under names of their own hold a connection open; PROCESS-NAME and
        PROCESS-PATH find them by the client's socket."""
        here = os.path.dirname(os.path.abspath(__file__))
        script = """import socket, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import rules_e2e_test as t
mixed, host, port = int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
if sys.argv[6] == "udp":
    ctl, relay = t.socks5_open(mixed, "0.0.0.0", 0, command=3)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(5)
    u.sendto(b"\\0\\0\\0" + t.socks_addr(host, port) + b"ping", ("127.0.0.1", relay[1]))
    print(u.getsockname()[1] if u.recv(100).endswith(b"pong") else 0, flush=True)
else:
    s, _ = t.socks5_open(mixed, host, port)
    print(s.getsockname()[1] if t.Routing.greeted(s) else 0, flush=True)
sys.stdin.readline()
"""

        def run(name, host, network="tcp"):
            prog = os.path.join(Routing.prog_dir, name)
            if not os.path.exists(prog):
                shutil.copy(sys.executable, prog)
            port = Routing.t.udp_port if network == "udp" else Routing.T
            p = subprocess.Popen([prog, "-c", script, here, SOURCE, str(Routing.mixed), host, str(port), network],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={**os.environ, "PYTHONHOME": sys.prefix})
            try:
                local = int(p.stdout.readline() or 0)
                return Routing.route_of(local, network) if local else "closed"
            finally:
                p.communicate(b"\n", timeout=10)
        self.check([
            ("PROCESS-NAME ignores letter case", lambda: run("vrules-Client", "proc.test"),
             ("ProcessName", "VRULES-client", "node-a"),
             lambda m: self.assertEqual(m["process"], "vrules-Client")),
            ("PROCESS-NAME of a UDP flow", lambda: run("vrules-Client", "procudp.test", "udp"),
             ("ProcessName", "VRULES-client", "node-a")),
            ("PROCESS-PATH", lambda: run("vrules-path", "path.test"),
             ("ProcessPath", os.path.join(Routing.prog_dir, "vrules-path"), "node-a")),
            ("PROCESS-NAME-WILDCARD, both sides lower-cased", lambda: run("VRULES-Wild", "wildproc.test"),
             ("ProcessNameWildcard", "vrules-w?ld", "node-a")),
            ("another program", lambda: Routing.via_socks("proc.test"), ("Match", "", "node-b")),
        ])


class RefusedRules(unittest.TestCase):
    """Rule lines that a subscription may get wrong: the profile is refused with a text that names
    the line and the Part's reason."""

    def test_refusals(self):
        geo = {n: Routing.geo.files[n] for n in ("GeoSite.dat", "geoip.kelmdb", "ASN.mmdb")}
        core, _, err, _ = start_core("rules:\n  - MATCH,DIRECT\n", home_files=geo)
        self.assertEqual(err, "")
        head = "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: 1}\n" \
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [node]}\nrules:\n"
        ranges = "/".join(str(n) for n in range(1, 30))
        for line, want in [
            ("DOMAIN,x.test,Nowhere", "rules[0] [DOMAIN,x.test,Nowhere] error: proxy [Nowhere] not found"),
            ("DOMAIN,x.test,proxy", "rules[0] [DOMAIN,x.test,proxy] error: proxy [proxy] not found"),
            ("UID,1000,Proxy", "rules[0] [UID,1000,Proxy] error: uid rule not support this platform"),
            ("SUB-RULE,NETWORK,TCP,Proxy", "error: Sub-Rule rule must contain one rule"),
            ("NOT,((DOMAIN,a.test),(DOMAIN,b.test)),Proxy", "error: not rule must contain one rule"),
            ("OR,((DOMAIN,a.test),(MATCH)),Proxy", "error: unsupported rule type [MATCH] on logic rule"),
            ("AND,((DOMAIN,a.test),(NETWORK,UDP),Proxy", "error: format error is missing )"),
            ("DST-PORT,*,Proxy", "rules[0] [DST-PORT,*,Proxy] error: payloadRule error"),
            (f"DST-PORT,{ranges},Proxy", "too many ranges to use, maximum support 28 ranges"),
            ("DSCP,64,Proxy", "error: DSCP couldn't be negative or exceed 63"),
            ("NETWORK,all,Proxy", "error: unsupported network type, only TCP/UDP"),
            ("IP-CIDR,example.test,Proxy", "error: payloadRule error"),
            ("IN-NAME,a//b,Proxy", "error: in name couldn't be empty"),
            ("GEOSITE,nosuchlist,Proxy", "error: load GeoSite data error, "),
            ("DOMAIN example.test Proxy", "rules[0] [DOMAIN example.test Proxy] error: format invalid"),
            ("AND,((DOMAIN,a.test)),Proxy,no-resolve", "error: proxy [no-resolve] not found"),
        ]:
            with self.subTest(line):
                with open(os.path.join(core.home, "profiles", "p.yaml"), "w") as f:
                    f.write(head + f"  - '{line}'\n  - MATCH,DIRECT\n")
                params = {"profile-id": "p", "config": drive.app_settings(usage.Args(free_port())),
                          "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                                     "override-dns": False, "only-statistics-proxy": False}}
                self.assertIn(want, core.request("updateConfig", json.dumps(params)))


class SnifferTable(Rows):
    """The sniffer of the same profile: TLS (override on) and HTTP (override off) on ports of their
    own, QUIC on the UDP target's port; parse-pure-ip, force-domain and skip-domain."""

    def test_sniffed_names(self):
        r = Routing
        s = r.via_socks
        hello = tls_record(b"a.sniffed.test")
        sniffed = lambda host, sniff: lambda m: self.assertEqual((m["host"], m["sniffHost"]), (host, sniff))  # noqa: E731

        def arrived(port, data):
            # The last bytes may still be on their way through the node when the row is read.
            def check(m):
                deadline = time.monotonic() + 5
                while not r.t.last(port).startswith(data) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(r.t.last(port).startswith(data), r.t.last(port)[:40])
            return check

        self.check([
            ("TLS server name of a bare address, destination replaced", lambda: s("127.0.0.1", r.TLS, [hello]),
             ("DomainSuffix", "sniffed.test", "node-a"), sniffed("a.sniffed.test", "a.sniffed.test"), arrived(r.TLS, hello)),
            ("a ClientHello written after its record header", lambda: s("127.0.0.1", r.TLS, [hello[:5], hello[5:]], gap=0.15),
             ("DomainSuffix", "sniffed.test", "node-a"), arrived(r.TLS, hello)),
            ("a first write shorter than a record header is not waited on",
             lambda: s("127.0.0.1", r.TLS, [hello[:3], hello[3:]], gap=0.15), ("Match", "", "node-b"), arrived(r.TLS, hello)),
            ("an overridden name is looked up for the IP rules", lambda: s("127.0.0.1", r.TLS, [tls_record(b"sni.cidr.test")]),
             ("IPCIDR", "127.0.0.33/32", "node-a"), self.looked_up("sni.cidr.test")),
            ("DOMAIN-WILDCARD tests an overridden name", lambda: s("127.0.0.1", r.TLS, [tls_record(b"t.wild.test")]),
             ("DomainWildcard", "*.wild.test", "node-a")),
            ("DOMAIN-WILDCARD does not test a name only sniffed",
             lambda: s("127.0.0.1", r.HTTP, [b"GET / HTTP/1.1\r\nHost: h.wild.test\r\n\r\n"]), ("Match", "", "node-b"),
             sniffed("", "h.wild.test")),
            ("a punycode server name", lambda: s("127.0.0.1", r.TLS, [tls_record(b"xn--bcher-kva.test")]),
             ("DomainSuffix", "xn--bcher-kva.test", "node-a")),
            ("a server name ending in a dot is no name", lambda: s("127.0.0.1", r.TLS, [tls_record(b"b.sniffed.test.")]),
             ("Match", "", "node-b"), sniffed("", "")),
            ("a server name in capitals is kept as sent", lambda: s("127.0.0.1", r.TLS, [tls_record(b"C.Sniffed.TEST")]),
             ("Match", "", "node-b"), sniffed("C.Sniffed.TEST", "C.Sniffed.TEST")),
            ("a ClientHello larger than the read buffer is not sniffed",
             lambda: s("127.0.0.1", r.TLS, [tls_record(b"big.sniffed.test", 4200)]), ("Match", "", "node-b")),
            ("one that just fits is", lambda: s("127.0.0.1", r.TLS, [tls_record(b"fit.sniffed.test", 3700)]),
             ("DomainSuffix", "sniffed.test", "node-a")),
            ("a ClientHello without a server name", lambda: s("127.0.0.1", r.TLS, [tls_record(None)]), ("Match", "", "node-b")),
            ("skip-domain leaves the address", lambda: s("127.0.0.1", r.TLS, [tls_record(b"skip.sniffed.test")]),
             ("Match", "", "node-b"), sniffed("", "")),
            ("a port the TLS sniffer is not given", lambda: s("127.0.0.1", r.T, [hello]), ("Match", "", "node-b")),
            ("a connection that has a name is not sniffed", lambda: s("plain.test", r.TLS, [hello]), ("Match", "", "node-b"),
             sniffed("plain.test", "")),
            ("HTTP Host without override: the sniffed name routes, the address stays",
             lambda: s("127.0.0.1", r.HTTP, [b"GET / HTTP/1.1\r\nHost: Web.Sniffed.TEST:80\r\n\r\n"]),
             ("DomainSuffix", "sniffed.test", "node-a"),
             lambda m: self.assertEqual((m["host"], m["sniffHost"], m["destinationIP"]), ("", "web.sniffed.test", "127.0.0.1"))),
            ("a head cut before its Host line is not waited on",
             lambda: s("127.0.0.1", r.HTTP, [b"GET / HTTP/1.1\r\n", b"Host: w2.sniffed.test\r\n\r\n"], gap=0.15),
             ("Match", "", "node-b"), sniffed("", "")),
            ("a method in lower case and a header name in capitals",
             lambda: s("127.0.0.1", r.HTTP, [b"get / HTTP/1.1\r\nHOST: lc.sniffed.test\r\n\r\n"]),
             ("DomainSuffix", "sniffed.test", "node-a")),
            ("a Host that is an address is no name",
             lambda: s("127.0.0.1", r.HTTP, [b"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"]), ("Match", "", "node-b"),
             sniffed("", "")),
            ("a header line that starts with a blank is not the Host",
             lambda: s("127.0.0.1", r.HTTP, [b"GET / HTTP/1.1\r\n Host: sp.sniffed.test\r\n\r\n"]), ("Match", "", "node-b")),
            ("force-domain sniffs a connection that has a name",
             lambda: s("forced.test", r.HTTP, [b"GET / HTTP/1.1\r\nHost: f.sniffed.test\r\n\r\n"]),
             ("DomainSuffix", "sniffed.test", "node-a"), sniffed("forced.test", "f.sniffed.test")),
        ])

    def test_a_client_that_sends_nothing_is_closed_after_a_second(self):
        r = Routing

        def silent(port):
            """What the client got, and after how long."""
            s, _ = socks5_open(r.mixed, "127.0.0.1", port)
            with s:
                started = time.monotonic()
                try:
                    data = s.recv(100)
                except ConnectionResetError:
                    data = b""
                return data, time.monotonic() - started
        data, took = silent(r.QUIET)
        self.assertEqual(data, b"")
        self.assertTrue(0.8 < took < 3, took)
        # Each silent client counts twice against its destination: the fourth is not waited for.
        for _ in range(3):
            self.assertEqual(silent(r.SILENT)[0], b"")
        data, took = silent(r.SILENT)
        self.assertEqual(data, b"hi\n")
        self.assertLess(took, 0.8)

    def test_six_failed_sniffs_of_a_destination_skip_the_seventh(self):
        r = Routing
        for _ in range(6):
            self.assertEqual(r.via_socks("127.0.0.1", r.SKIP, [b"\x16\x03\x01\x00\x05hello"])[:3], ("Match", "", "node-b"))
        got = r.via_socks("127.0.0.1", r.SKIP, [tls_record(b"late.sniffed.test")])
        self.assertEqual(got[:3], ("Match", "", "node-b"))
        self.assertEqual(got[3]["sniffHost"], "")

    def test_a_fake_address_without_a_record(self):
        """The fake-IP pool of another core: an address of it that no answer gave out closes the
        connection, unless the sniffer finds the name."""
        r = Routing
        profile = (f"proxies:\n  - {{name: node-a, type: socks5, server: 127.0.0.1, port: {r.a}}}\n"
                   "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
                   f"nameserver: ['udp://127.0.0.1:{r.dns.port}']}}\n"
                   f"sniffer: {{enable: true, sniff: {{TLS: {{ports: [{r.TLS}], override-destination: true}}}}}}\n"
                   "rules:\n  - DOMAIN-SUFFIX,sniffed.test,node-a\n  - MATCH,DIRECT\n")
        api = free_port()
        _, _, err, mixed = start_core(profile, {"external-controller": f"127.0.0.1:{api}"})
        self.assertEqual(err, "")
        self.assertTrue(usage.port_accepts(mixed))
        saved = r.mixed, r.api
        r.mixed, r.api = mixed, api
        try:
            self.check([
                ("not sniffed: closed", lambda: r.via_socks("198.18.0.77", r.T, [b"x"]), "closed"),
                ("a server name rescues it", lambda: r.via_socks("198.18.0.78", r.TLS, [tls_record(b"fake.sniffed.test")]),
                 ("DomainSuffix", "sniffed.test", "node-a"), lambda m: self.assertEqual(m["host"], "fake.sniffed.test")),
            ])
        finally:
            r.mixed, r.api = saved

    def test_quic_names(self):
        r = Routing
        self.check([
            ("a QUIC Initial's server name", lambda: r.via_udp("127.0.0.1", payloads=quic_initials(b"q.sniffed.test")),
             ("DomainSuffix", "sniffed.test", "node-a"), lambda m: self.assertEqual(m["host"], "q.sniffed.test")),
            ("a ClientHello over two Initials", lambda: r.via_udp("127.0.0.1", payloads=quic_initials(b"q2.sniffed.test", 2)),
             ("DomainSuffix", "sniffed.test", "node-a")),
            ("a ClientHello cut short is given up after three seconds", timed(
                lambda: r.via_udp("127.0.0.1", payloads=quic_initials(b"q3.sniffed.test", 2)[:1]), 4.5),
             ("Match", "", "node-b")),
            ("a packet of another QUIC version ends sniffing at once", timed(
                lambda: r.via_udp("127.0.0.1", payloads=[b"\xc3\x6b\x33\x43\xcf" + bytes(1195)]), 1.5),
             ("Match", "", "node-b")),
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
