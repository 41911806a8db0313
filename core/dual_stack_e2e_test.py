#!/usr/bin/env python3
"""Names and servers with IPv4, IPv6 or both, as users' networks have them: the core runs in a
network namespace of the test's own, joined by a veth pair to a far host that has both families,
a DNS server (dnsmasq) with names of each kind, and a prefix of each family where packets vanish
without an answer (a black hole). What a client of the core's SOCKS port gets, and over which
family the core reached the far host, for DIRECT connections with the app's IPv6 switch on and
off, and for nodes of each `ip-version` whose server is such a name.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import ipaddress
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_access_e2e_test as lan  # noqa: E402
import usage_e2e_test as usage  # noqa: E402
from bridge_e2e_test import CORE  # noqa: E402

CORE4, CORE6, FAR4, FAR6 = "10.78.0.1", "fd78::1", "10.78.0.2", "fd78::2"
HOLE4, HOLE6 = "10.78.9.1", "fd78:9::1"  # routed to the far host, which drops them unanswered
NAMES = {
    "dual.test": (FAR4, FAR6),
    "v6hole.test": (FAR4, HOLE6),
    "v4hole.test": (HOLE4, FAR6),
    "v6only.test": (FAR6,),
}
WEB, ECHO = 8080, 9000  # the far host's services: each answers with the address it saw
HALF_DNS = 5353  # the far host's name server for half.test, which leaves AAAA questions unanswered
UUID = "6f1d2b9e-3c4a-4e8f-9b7d-0a1c2e3f4a5b"


def family(addr):
    """4 or 6: the family of an address as a dual-stack socket reports it (mapped counts as 4)."""
    ip = ipaddress.ip_address(addr)
    return 4 if ip.version == 4 or ip.ipv4_mapped else 6


def far_network(test):
    """The core's namespace and the far host's, with the far host's DNS server and services: both
    namespaces and the web service."""
    for tool in ("dnsmasq", "iptables", "ip6tables"):
        if not shutil.which(tool):
            test.skipTest(f"{tool} is not installed")
    core_ns, far_ns = lan.veth_pair(test, ("dscore", "dsfar"), ((CORE4, CORE6), (FAR4, FAR6)))
    usage.ip(core_ns, "route", "add", HOLE4 + "/32", "via", FAR4)
    usage.ip(core_ns, "-6", "route", "add", HOLE6 + "/128", "via", FAR6)
    for tool, hole in (("iptables", HOLE4), ("ip6tables", HOLE6)):
        subprocess.run(["ip", "netns", "exec", far_ns, tool, "-t", "raw", "-A", "PREROUTING", "-d", hole, "-j", "DROP"],
                       check=True, capture_output=True)
    conf = os.path.join(tempfile.mkdtemp(prefix="vdual-"), "dnsmasq.conf")
    test.addCleanup(shutil.rmtree, os.path.dirname(conf), True)
    with open(conf, "w") as f:
        f.write(f"no-resolv\nno-hosts\nlocal=/test/\nbind-interfaces\nlisten-address={FAR4}\nport=53\n")
        f.writelines(f"host-record={name},{','.join(addrs)}\n" for name, addrs in NAMES.items())
    dns = subprocess.Popen(["ip", "netns", "exec", far_ns, "dnsmasq", "-k", "-C", conf, "--pid-file="],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(dns.wait)
    test.addCleanup(dns.kill)
    with lan.inside(far_ns):
        web = socket.create_server(("::", WEB), family=socket.AF_INET6, dualstack_ipv6=True)
        echo = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        echo.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        echo.bind(("::", ECHO))
        half = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        half.bind((FAR4, HALF_DNS))
    for s in (web, echo, half):
        test.addCleanup(s.close)
    threading.Thread(target=serve_echo, args=(echo,), daemon=True).start()
    threading.Thread(target=serve_half_dns, args=(half,), daemon=True).start()
    return core_ns, far_ns, Web(web)


class Web:
    """The far host's web service: each connection gets the address it came from; counts the
    connections that have neither asked nor ended."""

    def __init__(self, srv):
        self.srv, self.idle, self.cv = srv, 0, threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, peer = self.srv.accept()
            except OSError:
                return
            with self.cv:
                self.idle += 1
            threading.Thread(target=self.answer, args=(c, peer), daemon=True).start()

    def answer(self, c, peer):
        with c:
            c.settimeout(30)
            try:
                asked = c.recv(4096)
            except OSError:
                asked = b""
            with self.cv:
                self.idle -= 1
                self.cv.notify_all()
            if asked:
                c.sendall(peer[0].encode())

    def settled(self, within=2):
        """Whether every connection has asked or ended within the time."""
        with self.cv:
            return self.cv.wait_for(lambda: self.idle == 0, within)


def serve_echo(sock):
    while True:
        try:
            _, peer = sock.recvfrom(2048)
            sock.sendto(peer[0].encode(), peer)
        except OSError:
            return


def serve_half_dns(sock):
    """Answers A questions with the far host's IPv4 address and drops every AAAA question, as an
    upstream whose IPv6 half is broken."""
    while True:
        try:
            q, peer = sock.recvfrom(2048)
        except OSError:
            return
        end = 12
        while q[end]:
            end += q[end] + 1
        qtype, end = struct.unpack(">H", q[end + 1:end + 3])[0], end + 5
        if qtype == 28:
            continue
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(FAR4) if qtype == 1 else b""
        sock.sendto(q[:2] + b"\x81\x80\x00\x01" + struct.pack(">H", 1 if answer else 0) + b"\x00\x00\x00\x00" +
                    q[12:end] + answer, peer)


def target(host, port):
    """A SOCKS5 target address: an IP by its own type, a name as type 3."""
    try:
        ip = ipaddress.ip_address(host)
        return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed + struct.pack(">H", port)
    except ValueError:
        return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


def socks_tcp(ns, port, host, timeout=8):
    """Through the core's SOCKS port to the far web service: ("ok", the address it saw, seconds) or
    ("failed", reply code, seconds)."""
    start = time.monotonic()
    with lan.inside(ns):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with s:
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
        s.sendall(b"\x05\x01\x00" + target(host, WEB))
        head = s.recv(4)
        if len(head) < 4 or head[1] != 0:
            return "failed", head[1:2].hex(), time.monotonic() - start
        s.recv({1: 6, 4: 18}[head[3]])
        try:
            # A dial that fails resets the connection, perhaps before the request is out.
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            seen = s.recv(256).decode()
        except OSError:
            seen = ""
        return ("ok", seen, time.monotonic() - start) if seen else ("failed", "no answer", time.monotonic() - start)


def socks_udp(ns, port, host, timeout=3):
    """A datagram through the core's SOCKS port to the far echo: the address it saw, or None."""
    with lan.inside(ns):
        t = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with t, u:
        t.sendall(b"\x05\x01\x00")
        t.recv(2)
        t.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        r = t.recv(22)
        relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0]) if r[3] == 1 else ("127.0.0.1", port)
        u.settimeout(timeout)
        u.sendto(b"\x00\x00\x00" + target(host, ECHO) + b"ping", relay)
        try:
            d = u.recv(2048)
        except socket.timeout:
            return None
        return d[{1: 10, 4: 22}[d[3]]:].decode()


def start_core(test, ns, profile, ipv6=True):
    """A core in ns started as the app starts it, with the app's IPv6 switch: the core and its
    logs. The namespace is the test's own, so its mixed port is free there."""
    core, logs, _ = usage.started_core(test, profile, port=7890, ns=ns, ipv6=ipv6)
    return core, logs


DNS = (f"dns:\n  enable: true\n  ipv6: true\n  nameserver: [{FAR4}]\n  default-nameserver: [{FAR4}]\n"
       f"  nameserver-policy:\n    '+.half.test': '{FAR4}:{HALF_DNS}'\n")


class DirectTest(unittest.TestCase):
    """DIRECT to names of each kind. A family whose address is a black hole, or whose upstream
    never answers, must not hold up the other: the connection comes well within the 5 s a dead
    dial or question takes to time out. With IPv6
    off no AAAA is asked, and an IPv6-only name or literal fails at once with its reason."""

    # the app's IPv6 switch, destination, then the families the far host may see (or the
    # failure's text in the core's log)
    ROWS = [
        (True, "dual.test", {4, 6}),
        (True, "v6hole.test", {4}),
        (True, "v4hole.test", {6}),
        (True, "v6only.test", {6}),
        (True, FAR6, {6}),
        # The AAAA question is never answered: the A answer is used after the short IPv6 wait.
        (True, "www.half.test", {4}),
        (False, "dual.test", {4}),
        (False, "v6hole.test", {4}),
        (False, "v6only.test", "couldn't find ip"),
        (False, FAR6, "ip version error"),
    ]

    def test_each_destination_is_reached_over_a_family_that_answers(self):
        core_ns, _, web = far_network(self)
        for ipv6 in (True, False):
            core, logs = start_core(self, core_ns, DNS + "rules:\n  - MATCH,DIRECT\n", ipv6)
            for switch, host, expected in self.ROWS:
                if switch != ipv6:
                    continue
                with self.subTest(ipv6=ipv6, host=host):
                    since = len(logs.lines)
                    outcome, seen, took = socks_tcp(core_ns, 7890, host)
                    if isinstance(expected, str):
                        self.assertEqual(outcome, "failed", seen)
                        self.assertTrue(logs.wait_for(expected, 3, since), logs.lines[since:])
                    else:
                        self.assertEqual(outcome, "ok", (seen, logs.lines[since:]))
                        self.assertIn(family(seen), expected, seen)
                    self.assertLess(took, 2)
                    # Both families answer dual.test at once: the connection not taken is closed,
                    # not left open at the far host.
                    self.assertTrue(web.settled(), "a connection the core opened was left open")
            core.close()  # the next switch's core takes the same port


def node(name, kind, server, version):
    """A proxy entry of the far server core's protocol `kind`."""
    port, keys = {
        "ss": (9443, {"type": "ss", "cipher": "aes-128-gcm", "password": "e2e-pass"}),
        "vmess": (9444, {"type": "vmess", "uuid": UUID, "alterId": 0, "cipher": "auto"}),
        "vless": (9445, {"type": "vless", "uuid": UUID, "tls": True, "servername": "tuic.test"}),
        "trojan": (9446, {"type": "trojan", "password": "e2e-pass", "sni": "tuic.test"}),
        "hysteria2": (9447, {"type": "hysteria2", "password": "e2e-pass", "sni": "tuic.test"}),
        "tuic": (9448, {"type": "tuic", "uuid": UUID, "password": "e2e-pass", "sni": "tuic.test"}),
    }[kind]
    entry = {"name": name, "server": server, "port": port, "udp": True, "skip-cert-verify": True, **keys}
    if version:
        entry["ip-version"] = version
    return entry


def far_server(test, far_ns):
    """A server core on the far host with a listener of each protocol on the IPv6 wildcard, which
    serves clients of both families; its logs."""
    tls = usage.tls_settings(test)
    listeners = [
        {"type": "shadowsocks", "port": 9443, "password": "e2e-pass", "cipher": "aes-128-gcm", "udp": True},
        {"type": "vmess", "port": 9444, "users": [{"username": "v", "uuid": UUID, "alterId": 0}]},
        {"type": "vless", "port": 9445, "users": [{"username": "v", "uuid": UUID}], **tls},
        {"type": "trojan", "port": 9446, "users": [{"username": "t", "password": "e2e-pass"}], **tls},
        {"type": "hysteria2", "port": 9447, "users": {"h": "e2e-pass"}, **tls},
        {"type": "tuic", "port": 9448, "users": {UUID: "e2e-pass"}, **tls},
    ]
    profile = "listeners:\n" + "".join(
        f"  - {json.dumps({'name': 'in-' + l['type'], 'listen': '::', **l})}\n" for l in listeners)
    _, logs = start_core(test, far_ns, profile + "rules:\n  - MATCH,DIRECT\n")
    for l in listeners:
        test.assertTrue(logs.wait_for(f"[in-{l['type']}] proxy listening at", 5), logs.lines)
    return logs


class NodeTest(unittest.TestCase):
    """Nodes whose server is a name of each kind or a literal, with each `ip-version`: the family
    the client core's connection to the server arrives over, seen by the server core; a preferred
    family that is a black hole gives way to the other within the race's tick. The destination
    is the far host's IPv6 address, carried as an IPv6 target by each protocol."""

    # server, ip-version, then the family the server sees the stream from (None: no connection)
    STREAM_ROWS = [
        ("dual.test", "ipv4", 4),
        ("dual.test", "ipv6", 6),
        ("dual.test", "ipv4-prefer", 4),
        ("dual.test", "ipv6-prefer", 6),
        ("v6hole.test", "ipv6-prefer", 4),
        ("v4hole.test", "ipv4-prefer", 6),
        ("v6hole.test", "", 4),
        ("v4hole.test", "", 6),
        ("v6only.test", "ipv4-prefer", 6),
        (FAR6, "", 6),
        (FAR4, "", 4),
        ("v6hole.test", "ipv6", None),
        (FAR4, "ipv6", None),
    ]
    # server, ip-version, then the family the datagrams reach the server over: one address by the
    # preference, with no race (None: no answer)
    DATAGRAM_ROWS = [
        ("dual.test", "", 4),
        ("dual.test", "ipv6-prefer", 6),
        ("dual.test", "ipv6", 6),
        ("v6only.test", "ipv4-prefer", 6),
        ("v4hole.test", "ipv6-prefer", 6),
        ("v4hole.test", "", None),
    ]

    def setUp(self):
        self.core_ns, far_ns, _ = far_network(self)
        self.server_logs = far_server(self, far_ns)

    def client(self, entries):
        """A client core with a SOCKS port (UDP too) per entry: the ports and the core's logs."""
        listeners = [{"name": f"via-{i}", "type": "socks", "udp": True, "listen": "127.0.0.1", "port": 20000 + i,
                      "proxy": e["name"]} for i, e in enumerate(entries)]
        profile = (DNS + "proxies:\n" + "".join(f"  - {json.dumps(e)}\n" for e in entries) +
                   "listeners:\n" + "".join(f"  - {json.dumps(l)}\n" for l in listeners) + "rules:\n  - MATCH,DIRECT\n")
        _, logs = start_core(self, self.core_ns, profile)
        return [l["port"] for l in listeners], logs

    def seen_from(self, since, network):
        """The family of the client core's connection to the server, from the server core's log."""
        for line in self.server_logs.lines[since:]:
            if line.startswith(f"[{network}] ") and f"[{FAR6}]:" in line:
                return family(line.split()[1].rsplit(":", 1)[0].strip("[]"))
        return None

    def server_family(self, since, network):
        """seen_from, waiting a little for the server core's log line (it may come after the answer)."""
        with self.server_logs.cv:
            self.server_logs.cv.wait_for(lambda: self.seen_from(since, network), 3)
        return self.seen_from(since, network)

    def test_stream_node_reaches_its_server_over_the_family_its_version_gives(self):
        entries = [node(f"ss-{i}", "ss", server, version) for i, (server, version, _) in enumerate(self.STREAM_ROWS)]
        ports, logs = self.client(entries)
        for (server, version, expected), port in zip(self.STREAM_ROWS, ports):
            with self.subTest(server=server, version=version):
                since = len(self.server_logs.lines)
                outcome, seen, took = socks_tcp(self.core_ns, port, FAR6)
                if expected is None:
                    self.assertEqual(outcome, "failed", seen)
                    continue
                self.assertEqual(outcome, "ok", (seen, logs.lines[-5:]))
                self.assertEqual(family(seen), 6, "the destination is the far host's IPv6 address")
                self.assertEqual(self.server_family(since, "TCP"), expected, self.server_logs.lines[since:])
                self.assertLess(took, 2)

    def test_datagram_node_sends_to_the_address_its_version_picks(self):
        entries = [node(f"ss-{i}", "ss", server, version)
                   for i, (server, version, _) in enumerate(self.DATAGRAM_ROWS)]
        ports, logs = self.client(entries)
        for (server, version, expected), port in zip(self.DATAGRAM_ROWS, ports):
            with self.subTest(server=server, version=version):
                since = len(self.server_logs.lines)
                seen = socks_udp(self.core_ns, port, FAR6)
                if expected is None:
                    self.assertIsNone(seen)
                    continue
                self.assertIsNotNone(seen, logs.lines[-5:])
                self.assertEqual(family(seen), 6)
                self.assertEqual(self.server_family(since, "UDP"), expected, self.server_logs.lines[since:])

    def test_ipv6_destinations_through_each_protocol_over_each_family(self):
        """Each protocol's node over IPv4 and over IPv6 to a dual-stack listener, to the far
        host's IPv6 address by stream and by datagram."""
        kinds = ["ss", "vmess", "vless", "trojan", "hysteria2", "tuic"]
        rows = [(kind, version) for kind in kinds for version in ("ipv4", "ipv6")]
        entries = [node(f"{kind}-{version}", kind, "dual.test", version) for kind, version in rows]
        ports, logs = self.client(entries)
        for (kind, version), port in zip(rows, ports):
            with self.subTest(kind=kind, version=version):
                outcome, seen, _ = socks_tcp(self.core_ns, port, FAR6)
                self.assertEqual((outcome, family(seen) if outcome == "ok" else seen), ("ok", 6), logs.lines[-5:])
                seen = socks_udp(self.core_ns, port, FAR6)
                self.assertIsNotNone(seen, logs.lines[-5:])
                self.assertEqual(family(seen), 6)


if __name__ == "__main__":
    if not CORE:
        sys.exit("VANTOREL_CORE is not set")
    unittest.main()
