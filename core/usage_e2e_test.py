#!/usr/bin/env python3
"""The real VantorelCore used as a user would: re-applying a profile with the controller on, a
profile with GEOIP rules on a fresh home, IPv6 destinations in a network namespace, the
open-file limit, a Hysteria2 download hopping over a server's port range, DNS over HTTP/3
servers replaced by applies and at shutdown, a target's reset passed on to the client (the
mixed port and the TUN device) and a client's to the target, a body that runs to the end of its
connection arriving whole through each protocol the engine serves, a server's answer to an
upload it stopped reading, a datagram larger than a packet buffer reaching its target whole
through the protocols that carry one, UDP flows at once through each protocol that carries them
(answers at their own flows, several destinations, a source never asked), and nodes whose
servers misbehave.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import base64
import hashlib
import itertools
import json
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The driver module, the port finder and the loopback HTTP target of the bridge's end-to-end test.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import CORE, SOURCE, Target, drive, free_port  # noqa: E402
import core_e2e  # noqa: E402


# Geo databases a test lacks are "downloaded" from a closed loopback port, never from outside.
NO_DOWNLOADS = "http://127.0.0.1:1/"


class Args:
    def __init__(self, port, profile_id="p", ipv6=False):
        self.port, self.mode, self.log_level, self.profile_id, self.ipv6 = port, "rule", "info", profile_id, ipv6
        self.geo_base = NO_DOWNLOADS


class Logs:
    def __init__(self):
        self.lines = []
        self.cv = threading.Condition()

    def __call__(self, kind, data):
        if kind == "log":
            with self.cv:
                self.lines.append(data.get("Payload", ""))
                self.cv.notify_all()

    def wait_for(self, text, timeout=10, since=0):
        """Whether a line from index `since` on holds text, waiting up to timeout seconds."""
        with self.cv:
            return self.cv.wait_for(lambda: any(text in l for l in self.lines[since:]), timeout)


def port_accepts(port, within=3.0):
    deadline = time.monotonic() + within
    while True:
        for host in ("127.0.0.1", "::1"):  # the listener may be IPv6 only
            try:
                socket.create_connection((host, port), timeout=1).close()
                return True
            except OSError:
                pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def apply(core, port, profile_id="p", controller="", ipv6=False, tun=None):
    settings = drive.app_settings(Args(port, profile_id, ipv6))
    settings["external-controller"] = controller
    if tun:
        settings["tun"] = tun
    params = {"profile-id": profile_id, "config": settings,
              "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                         "override-dns": False, "only-statistics-proxy": False}}
    return core.request("updateConfig", json.dumps(params))


def http_get(port, path, timeout=5):
    """A GET to a controller that an apply re-creates: the re-creation runs after the apply has
    answered and closes the old listener before it binds the new one. A connection refused in that
    moment, or one the old listener had queued and reset as it closed, is tried again, for a few
    seconds at most (a controller left down still fails)."""
    deadline = time.monotonic() + 3
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            if data or time.monotonic() > deadline:
                return data.split(b"\r\n", 1)[0].decode()
        except (ConnectionRefusedError, ConnectionResetError):
            if time.monotonic() > deadline:
                raise
        time.sleep(0.02)


def websocket(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def read_frame(s):
    """The payload of the next text frame (the server does not mask)."""
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                raise ConnectionError("stream ended")
            out += chunk
        return out
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(exact(2), "big")
    elif n == 127:
        n = int.from_bytes(exact(8), "big")
    return exact(n)


def curl(args):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--noproxy", ""]
                       + args, capture_output=True, timeout=20)
    return r.stdout.decode()


class CoreCase(unittest.TestCase):
    profile = "rules:\n  - MATCH,DIRECT\n"

    def setUp(self):
        self.logs = Logs()
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(self.profile)
        self.core = drive.Core(self.core_path(), self.logs)
        self.addCleanup(self.core.close)
        self.core.request("startLog")
        self.port = free_port()

    def core_path(self):
        return CORE

    def start(self, **settings):
        """Initialises the core in the home folder, applies the profile and opens the listeners.
        The port was free when it was chosen; another test's process may have taken it since, so a
        port that does not accept is exchanged for a new one (a listener that never opens still
        fails)."""
        self.assertIs(self.core.request("initZelvo", self.home), True)
        for attempt in range(3):
            self.assertEqual(apply(self.core, self.port, **settings), "")
            self.assertIs(self.core.request("startListener"), True)
            # A core in a namespace of the test's own is out of reach from here (and alone there).
            if getattr(self, "ns", None) or port_accepts(self.port):
                return
            self.port = free_port()
        self.fail("the mixed port never accepted a connection")


class ReapplyTest(CoreCase):
    def test_controller_survives_every_reapply_and_traffic_stream_keeps_receiving(self):
        self.assertIs(self.core.request("initZelvo", self.home), True)
        api = free_port()
        controller = f"127.0.0.1:{api}"
        self.assertEqual(apply(self.core, self.port, controller=controller), "")
        self.assertIs(self.core.request("startListener"), True)
        self.assertTrue(self.logs.wait_for("RESTful API listening at"))
        stream = websocket(api, "/traffic")
        self.addCleanup(stream.close)
        read_frame(stream)
        for i in range(50):
            self.assertEqual(apply(self.core, self.port, controller=controller), "", i)
            self.assertEqual(http_get(api, "/version"), "HTTP/1.1 200 OK", f"apply {i}")
            json.loads(read_frame(stream))  # one traffic sample a second, across the re-creation
        self.assertFalse(any("listen error" in l for l in self.logs.lines), self.logs.lines)


class GeoTest(CoreCase):
    profile = "rules:\n  - GEOIP,LAN,DIRECT\n  - GEOIP,CN,REJECT\n  - MATCH,REJECT\n"

    def test_driver_installs_the_bundled_mmdb_and_geoip_profile_applies(self):
        source = os.path.join(SOURCE, "data", "geo")
        if not os.path.isfile(os.path.join(source, "geoip.kelmdb")):
            self.skipTest("data/geo/geoip.kelmdb is missing: scripts/setup fetches it")
        self.assertEqual(drive.install_geo_files(self.home, source), ["geoip.kelmdb"])
        self.assertEqual(drive.install_geo_files(self.home, source), [])  # an existing file is kept
        self.start()
        server = Target()
        self.addCleanup(server.close)
        # Loopback reaches the server by the LAN rule; everything else would be refused.
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{self.port}",
                               server.url]), "200")
        # The log names the database the GEOIP rules use.
        self.assertTrue(self.logs.wait_for("Load MMDB file: " + os.path.join(self.home, "geoip.kelmdb")),
                        self.logs.lines)

    def test_country_code_of_an_address_comes_from_the_home_database(self):
        subprocess.run(["perl", os.path.join(SOURCE, "tests", "fixtures", "geo", "mmdb.pl"), "country",
                        os.path.join(self.home, "geoip.kelmdb")], check=True)
        self.assertIs(self.core.request("initZelvo", self.home), True)
        # First code of a known network, lower-case; nothing for an unknown one or for text that
        # is not an address.
        for address, code in [("1.2.3.4", "us"), ("2001:db8::1", "de"), ("::ffff:1.2.3.9", "us"),
                              ("5.6.7.8", ""), ("1.2.3", ""), ("", "")]:
            self.assertEqual(self.core.request("getCountryCode", address), code, address)

    def test_country_code_without_a_database_is_empty_and_the_core_carries_on(self):
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.assertEqual(self.core.request("getCountryCode", "1.2.3.4"), "")
        self.assertTrue(self.logs.wait_for("Can't load MMDB"), self.logs.lines)
        self.assertIs(self.core.request("getIsInit"), True)

    def test_missing_geosite_names_the_file_and_the_empty_setting(self):
        with open(os.path.join(self.home, "profiles", "s.yaml"), "w") as f:
            f.write("rules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n")
        self.assertIs(self.core.request("initZelvo", self.home), True)
        settings = drive.app_settings(Args(self.port, "s"))
        settings["geox-url"] = {"geosite": ""}
        params = {"profile-id": "s", "config": settings,
                  "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                             "override-dns": False, "only-statistics-proxy": False}}
        err = self.core.request("updateConfig", json.dumps(params))
        self.assertIn("GeoSite.dat is not at " + os.path.join(self.home, "GeoSite.dat"), err)
        self.assertIn("geox-url geosite is empty", err)
        self.assertNotIn("parse URL", err)

    def test_refused_profile_is_reported_by_the_driver(self):
        with open(os.path.join(self.home, "bad.yaml"), "w") as f:
            f.write("rules:\n  - GEOSITE,cn,DIRECT\n")
        for strict, code in [([], None), (["--strict"], 1)]:
            port = free_port()
            p = subprocess.Popen(["python3", os.path.join(SOURCE, "tools", "vantorel-drive"), "--core", CORE,
                                  "--home", tempfile.mkdtemp(dir=self.home), "--profile",
                                  os.path.join(self.home, "bad.yaml"), "--port", str(port),
                                  "--geo-dir", self.home, "--geo-base", NO_DOWNLOADS] + strict,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.addCleanup(p.stderr.close)
            try:
                err = ""
                while "profile not applied" not in err:
                    line = p.stderr.readline()
                    if not line:
                        break
                    err += line
                self.assertIn("profile not applied: ", err, strict)
                self.assertEqual("; running the default profile" in err, not strict, err)
                if code is not None:
                    self.assertEqual(p.wait(20), code)
            finally:
                if p.poll() is None:
                    p.send_signal(2)
                    p.wait(20)


class ListenerStartTest(CoreCase):
    """Connecting opens each listener once (updateConfig opened them already and they stay), a
    stop and start opens them again, and a listener entry that does not build is refused with its
    place and name."""
    profile = ("listeners:\n  - {name: in1, type: socks, port: 0, listen: 127.0.0.1}\n"
               "rules:\n  - MATCH,DIRECT\n")

    def count(self, text):
        with self.logs.cv:
            return sum(text in l for l in self.logs.lines)

    def settled(self, text, n):
        """Waits until n lines hold text, then a moment more, and gives the count."""
        with self.logs.cv:
            self.logs.cv.wait_for(lambda: sum(text in l for l in self.logs.lines) >= n, 10)
        time.sleep(0.3)
        return self.count(text)

    def test_each_listener_opens_once_per_start(self):
        self.start()
        for text in ("Mixed(http+socks) proxy listening at: 127.0.0.1:%d" % self.port, "SOCKS[in1] proxy listening at"):
            self.assertEqual(self.settled(text, 1), 1, text)
        self.assertIs(self.core.request("stopListener"), True)
        self.assertIs(self.core.request("startListener"), True)
        for text in ("Mixed(http+socks) proxy listening at: 127.0.0.1:%d" % self.port, "SOCKS[in1] proxy listening at"):
            self.assertEqual(self.settled(text, 2), 2, text)
        self.assertTrue(port_accepts(self.port))

    def test_reconnecting_at_once_opens_every_listener(self):
        """A disconnect answered before its sockets closed made the next connect's binds fail
        ("address already in use"); each start here follows its stop at once."""
        self.start()
        for _ in range(20):
            self.assertIs(self.core.request("stopListener"), True)
            self.assertIs(self.core.request("startListener"), True)
        self.assertTrue(port_accepts(self.port))

    def test_bad_listener_entry_names_its_place_and_name(self):
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write("listeners:\n  - {name: in1, type: socks, port: 0}\n  - {name: bad, type: mixd, port: 1}\n"
                    "rules:\n  - MATCH,DIRECT\n")
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.assertEqual(apply(self.core, self.port), "listener[1]: bad: unsupport proxy type: mixd")


def tls_pair(directory, name):
    """A self-signed certificate for tuic.test and its key, as PEM texts."""
    key, crt = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=tuic.test",
                    "-addext", "subjectAltName=DNS:tuic.test"], check=True, capture_output=True)
    with open(crt) as c, open(key) as k:
        return c.read(), k.read()


class TuicRestartTest(unittest.TestCase):
    """A TUIC server (a core with a tuic listener) killed and started again on its port, and a core
    with a tuic proxy in front of curl. Started with the same certificate, the new server resets
    the client's connection to the old one, so at most the request right after the restart fails
    and the next goes over a new connection; started with another key it cannot, and the client
    leaves the connection that answers nothing. Before, the client kept the dead connection until
    its idle time-out (15 s), and every request in that time failed."""

    UUID = "6f1d2b9e-3c4a-4e8f-9b7d-0a1c2e3f4a5b"

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vantorel-tuic-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.target = Target()
        self.addCleanup(self.target.close)
        self.port = free_port()

    def core(self, name, profile):
        home = os.path.join(self.home, name)
        os.makedirs(os.path.join(home, "profiles"), mode=0o700)
        with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
            f.write(profile)
        core = drive.Core(CORE)
        self.assertIs(core.request("initZelvo", home), True)
        mixed = free_port()
        self.assertEqual(apply(core, mixed), "")
        self.assertIs(core.request("startListener"), True)
        return core, mixed

    def server(self, name, pem):
        cert, key = pem
        listener = {"name": "tuic-in", "type": "tuic", "port": self.port, "listen": "127.0.0.1",
                    "users": {self.UUID: "pw"}, "certificate": cert, "private-key": key}
        core, _ = self.core(name, "listeners:\n  - " + json.dumps(listener) + "\nrules:\n  - MATCH,DIRECT\n")
        return core

    def kill(self, core):
        # Once the client has nothing more to send: what it sent to a port that closed would come
        # back as ICMP port unreachable, which ends its connection at once on its own.
        time.sleep(1)
        core.proc.kill()
        core.close()

    def fetch(self, mixed):
        return curl(["-x", f"socks5h://127.0.0.1:{mixed}", self.target.url]) == "200"

    def test_client_leaves_the_dead_connection(self):
        first, other = tls_pair(self.home, "first"), tls_pair(self.home, "other")
        proxy = {"name": "t", "type": "tuic", "server": "127.0.0.1", "port": self.port, "uuid": self.UUID,
                 "password": "pw", "sni": "tuic.test", "skip-cert-verify": True}
        client, mixed = self.core("client", "proxies:\n  - " + json.dumps(proxy) + "\nrules:\n  - MATCH,t\n")
        self.addCleanup(client.close)
        server = self.server("a", first)
        self.assertTrue(port_accepts(mixed))
        self.assertTrue(self.fetch(mixed))
        for name, pem in (("same key", first), ("another key", other)):
            with self.subTest(name):
                self.kill(server)
                server = self.server(name.replace(" ", "-"), pem)
                self.fetch(mixed)  # the one request that may meet the old connection
                self.assertTrue(self.fetch(mixed))
                self.assertTrue(self.fetch(mixed))
        self.kill(server)


def netns(test, tag):
    """A network namespace of the test's own with its loopback up, deleted at clean-up; skips the
    test where the machine has none."""
    if os.geteuid() != 0:
        test.skipTest("network namespaces need root")
    name = f"vusage-{tag}-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        test.skipTest("`ip netns` is unavailable here")
    test.addCleanup(subprocess.run, ["ip", "netns", "del", name], capture_output=True)
    ip(name, "link", "set", "lo", "up")
    return name


def ip(ns, *args):
    return subprocess.run(["ip", "-n", ns] + list(args), capture_output=True).returncode == 0


def core_in(test, ns):
    """A path that starts the core inside ns, for the driver."""
    return core_e2e.core_under(test, CORE, f"ip netns exec {ns}")


def http_server_in(test, ns, addr, port):
    server = subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-m", "http.server", "--bind", addr, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(server.wait)
    test.addCleanup(server.kill)


def curl_in(ns, *args):
    return subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                           "--max-time", "5", "--retry", "3", "--retry-connrefused", "--noproxy", ""] + list(args),
                          capture_output=True, text=True, timeout=30).stdout


class UploadToAClosedPortTest(CoreCase):
    """An upload through the mixed port's HTTP proxy to a port where nothing listens: the dial
    fails behind the tunnel while curl is still sending, and curl must get the proxy's 502, not a
    reset that loses it."""

    def test_client_still_sending_gets_502(self):
        self.start()
        body = os.path.join(self.home, "body.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(1 << 20))
        closed = free_port()
        codes = [curl(["-x", f"http://127.0.0.1:{self.port}", "-H", "Expect:", "--data-binary", "@" + body,
                       f"http://127.0.0.1:{closed}/"]) for _ in range(5)]
        self.assertEqual(codes, ["502"] * 5)


class IPv6Test(CoreCase):
    """IPv6 destinations in a namespace of the test's own, where the core and the server run."""

    profile = "ipv6: true\nhosts:\n  v6only.test: 2001:db8:77::2\nrules:\n  - MATCH,DIRECT\n"

    def setUp(self):
        self.ns = netns(self, "v6")
        if not ip(self.ns, "addr", "add", "2001:db8:77::2/128", "dev", "lo", "nodad"):
            self.skipTest("no IPv6 in this kernel")
        self.wrapper = core_in(self, self.ns)
        super().setUp()
        http_server_in(self, self.ns, "2001:db8:77::2", 8080)

    def core_path(self):
        return self.wrapper

    def test_ipv6_literal_and_hosts_entry_over_socks5_and_http(self):
        self.start(ipv6=True)
        cases = [("socks5", "http://[2001:db8:77::2]:8080/"), ("socks5h", "http://v6only.test:8080/"),
                 ("http", "http://[2001:db8:77::2]:8080/"), ("http", "http://v6only.test:8080/")]
        for scheme, url in cases:
            self.assertEqual(curl_in(self.ns, "-x", f"{scheme}://127.0.0.1:{self.port}", url), "200", (scheme, url))


class TunIPv6Test(CoreCase):
    """The core's TUN inbound with IPv6, as on a desktop whose IPv6 default route goes into it: the
    core and curl in one namespace, the server behind a veth in another, IPv6 only between them.
    Names resolve through the hijacked DNS, which answers from the profile's hosts."""

    profile = ("ipv6: true\nhosts:\n  v6only.test: 2001:db8:77::2\n"
               "dns:\n  enable: true\n  ipv6: true\n  nameserver: [2001:db8:77::2]\n"
               "  default-nameserver: [2001:db8:77::2]\nrules:\n  - MATCH,DIRECT\n")

    def setUp(self):
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            self.skipTest("/dev/net/tun is unavailable")
        self.ns, server = netns(self, "tunc"), netns(self, "tuns")
        if not ip(self.ns, "link", "add", "vc0", "type", "veth", "peer", "name", "vs0", "netns", server):
            self.skipTest("no veth links here")
        if not (ip(self.ns, "addr", "add", "2001:db8:77::1/64", "dev", "vc0", "nodad") and
                ip(server, "addr", "add", "2001:db8:77::2/64", "dev", "vs0", "nodad")):
            self.skipTest("no IPv6 in this kernel")
        for ns, link in [(self.ns, "vc0"), (server, "vs0")]:
            self.assertTrue(ip(ns, "link", "set", link, "up"))
        self.assertTrue(ip(self.ns, "-6", "route", "add", "default", "via", "2001:db8:77::2"))
        # The namespace's resolver asks a server that only the TUN's DNS hijack answers.
        etc = os.path.join("/etc/netns", self.ns)
        os.makedirs(etc, exist_ok=True)
        self.addCleanup(shutil.rmtree, etc, True)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 2001:db8:77::53\noptions timeout:2 attempts:2\n")
        self.wrapper = core_in(self, self.ns)
        super().setUp()
        http_server_in(self, server, "2001:db8:77::2", 8080)

    def core_path(self):
        return self.wrapper

    def test_ipv6_literal_and_hosts_entry_through_tun_on_every_stack(self):
        self.start(ipv6=True)
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                since = len(self.logs.lines)
                tun = {"enable": True, "device": "", "stack": stack, "dns-hijack": ["any:53"]}
                self.assertEqual(apply(self.core, self.port, ipv6=True, tun=tun), "")
                self.assertTrue(self.logs.wait_for("Tun adapter listening at", since=since), self.logs.lines[since:])
                for url in ["http://[2001:db8:77::2]:8080/", "http://v6only.test:8080/"]:
                    self.assertEqual(curl_in(self.ns, "-g", url), "200", (stack, url, self.logs.lines[since:]))
                # Both through the core, not around it by the link's own route (the literal may be
                # logged by the name the DNS gave out for it).
                flows = lambda: [l for l in self.logs.lines[since:]
                                 if l.startswith("[TCP] [fdfe:dcba:9876::1]:") and ":8080 match" in l]
                with self.logs.cv:
                    self.logs.cv.wait_for(lambda: len(flows()) >= 2, 5)
                self.assertEqual(len(flows()), 2, self.logs.lines[since:])


class ThreadedTarget:
    """A TCP server that answers each connection on a thread of its own with the subclass's
    `answer`."""

    def __init__(self, host="127.0.0.1", port=0, backlog=16):
        """Listens on host:port (a free port of the system's choosing by default) and serves."""
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(c,), daemon=True).start()

    def close(self):
        self.sock.close()


class ResettingTarget(ThreadedTarget):
    """An HTTP server whose answer has no length (the body runs to the end of the connection) and
    that resets the connection after part of the body: the client must see the reset, since an
    orderly end would make the part look like the whole body."""

    @staticmethod
    def answer(c):
        with c:
            try:
                c.recv(65536)
                c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + b"x" * 200000)
                time.sleep(0.2)  # the part is on its way before the reset
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass


def curl_status(args, ns=None):
    """curl's exit code and the bytes it received."""
    prefix = ["ip", "netns", "exec", ns] if ns else []
    r = subprocess.run(prefix + ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "10",
                                 "--noproxy", ""] + args, capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout


class ResetMidBodyTest(CoreCase):
    """A target that resets in the middle of a body without a length: through the mixed port (as a
    SOCKS5 proxy, as an HTTP proxy for CONNECT and for a plain request) curl must fail with the
    reset (56), never end with 0 as if the part were the whole body; the core does not warn of it."""

    def test_reset_reaches_the_client(self):
        self.start()
        port = free_port()
        target = ResettingTarget("127.0.0.1", port)
        self.addCleanup(target.close)
        url = f"http://127.0.0.1:{port}/"
        self.assertEqual(curl_status([url])[0], 56, "the target itself must reset")
        cases = [("socks5h", ["-x", f"socks5h://127.0.0.1:{self.port}"]),
                 ("connect", ["-x", f"http://127.0.0.1:{self.port}", "-p"]),
                 ("http", ["-x", f"http://127.0.0.1:{self.port}"])]
        for name, args in cases:
            code, got = curl_status(args + [url])
            self.assertEqual(code, 56, (name, got))
        # A target's reset ends its connection as a close does: nothing for the log's warnings,
        # which tell what broke a proxy's side (it was warned of as "error: Connection reset by
        # peer" for every such connection).
        time.sleep(0.2)
        self.assertEqual([l for l in self.logs.lines if "reset by peer" in l.lower()], [])


class EndRecordingTarget(ThreadedTarget):
    """A server that reads each connection to its end and records how it ended: "reset" or
    "end" (an orderly end of stream)."""

    def __init__(self, host):
        self.ends = []
        self.cv = threading.Condition()
        super().__init__(host)

    def answer(self, c):
        with c:
            try:
                while c.recv(65536):
                    pass
                how = "end"
            except ConnectionResetError:
                how = "reset"
            except OSError as e:
                how = repr(e)
            with self.cv:
                self.ends.append(how)
                self.cv.notify_all()

    def next_end(self, seen, timeout=10):
        with self.cv:
            self.cv.wait_for(lambda: len(self.ends) > seen, timeout)
            return self.ends[seen] if len(self.ends) > seen else None

    def cut_upload(self, c, how):
        """Sends part of an upload over c (a connection to this target through a proxy), then
        resets c ("reset") or closes it in order ("end"); how this target saw it end."""
        seen = len(self.ends)
        c.sendall(os.urandom(300000))
        time.sleep(0.3)  # the part is with the target before the end
        if how == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        return self.next_end(seen)


def socks5_connect(port, host, target_port):
    """A connection through the SOCKS5 port on loopback to host:target_port, its CONNECT answered."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    greeting = s.recv(2)
    if greeting != b"\x05\x00":
        raise AssertionError(f"SOCKS5 greeting answered {greeting!r}")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + target_port.to_bytes(2, "big"))
    reply = s.recv(10)
    if reply[:2] != b"\x05\x00":
        raise AssertionError(f"SOCKS5 CONNECT answered {reply!r}")
    return s


class ClientResetTest(CoreCase):
    """The other way round: a client that resets its connection in the middle of an upload must
    reach the target as a reset, through the mixed port as a SOCKS5 proxy and as an HTTP proxy for
    CONNECT, straight and through a SOCKS5 proxy (a second core's listener), so that a cut upload
    does not look finished. A close in order still arrives as an orderly end. (The direct
    outbound's connection sits in the loopback detector's wrapper, and a proxy's in the wrapper
    that keeps its adapter alive: both turned the relay's reset into a close.)"""

    def test_reset_and_end_reach_the_target(self):
        socks_port = free_port()
        started_core(self, "listeners:\n  - {name: in, type: socks, listen: 127.0.0.1, port: %d}\n"
                           "rules:\n  - MATCH,DIRECT\n" % socks_port)
        self.assertTrue(port_accepts(socks_port))
        # One target reached straight, one through the proxy.
        targets = {host: EndRecordingTarget(host) for host in ["127.0.0.1", "127.0.0.2"]}
        for t in targets.values():
            self.addCleanup(t.close)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write("proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: %d}\n"
                    "rules:\n  - IP-CIDR,127.0.0.2/32,up,no-resolve\n  - MATCH,DIRECT\n" % socks_port)
        self.start()

        def socks5(host):
            return socks5_connect(self.port, host, targets[host].port)

        def connect(host):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            port = targets[host].port
            s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                self.assertTrue(chunk, head)
                head += chunk
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            return s

        for name, open_conn in [("socks5", socks5), ("connect", connect)]:
            for host, how in itertools.product(["127.0.0.1", "127.0.0.2"], ["reset", "end"]):
                with self.subTest(proxy=name, host=host, end=how):
                    self.assertEqual(targets[host].cut_upload(open_conn(host), how), how)


class TunCase(CoreCase):
    """A core whose TUN device takes a client's traffic: the core and the client in one namespace,
    the target's address 198.51.100.7 behind a veth in another (`server`)."""

    def setUp(self):
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            self.skipTest("/dev/net/tun is unavailable")
        self.ns, self.server = netns(self, "rstc"), netns(self, "rsts")
        if not ip(self.ns, "link", "add", "vc0", "type", "veth", "peer", "name", "vs0", "netns", self.server):
            self.skipTest("no veth links here")
        self.assertTrue(ip(self.ns, "addr", "add", "10.77.0.1/24", "dev", "vc0"))
        self.assertTrue(ip(self.server, "addr", "add", "10.77.0.2/24", "dev", "vs0"))
        for ns, link in [(self.ns, "vc0"), (self.server, "vs0")]:
            self.assertTrue(ip(ns, "link", "set", link, "up"))
        self.assertTrue(ip(self.ns, "route", "add", "default", "via", "10.77.0.2"))
        self.assertTrue(ip(self.server, "addr", "add", "198.51.100.7/32", "dev", "lo"))
        self.wrapper = core_in(self, self.ns)
        super().setUp()

    def core_path(self):
        return self.wrapper

    def serve(self, script):
        """Runs the target's script in the server's namespace, out of this process's."""
        target = subprocess.Popen(["ip", "netns", "exec", self.server, "python3", "-c", script])
        self.addCleanup(target.wait)
        self.addCleanup(target.kill)

    def start_tun(self, stack):
        since = len(self.logs.lines)
        tun = {"enable": True, "device": "", "stack": stack, "dns-hijack": []}
        self.assertEqual(apply(self.core, self.port, tun=tun), "")
        self.assertTrue(self.logs.wait_for("Tun adapter listening at", since=since), self.logs.lines[since:])
        return since


class TunResetMidBodyTest(TunCase):
    """The same reset seen by a client whose traffic goes into the core's TUN device, on every
    stack."""

    def setUp(self):
        super().setUp()
        script = ("import socket, struct, threading, time\n"
                  "s = socket.socket(); s.bind(('198.51.100.7', 8080)); s.listen(16)\n"
                  "while True:\n"
                  "    c, _ = s.accept(); c.recv(65536)\n"
                  "    c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n' + b'x' * 200000); time.sleep(0.2)\n"
                  "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()\n")
        self.serve(script)

    def test_reset_reaches_a_client_of_the_tun_device_on_every_stack(self):
        self.start()
        url = "http://198.51.100.7:8080/"
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                since = self.start_tun(stack)
                code, got = curl_status([url], ns=self.ns)
                self.assertEqual(code, 56, (stack, got, self.logs.lines[since:]))
                # Through the core, not around it by the veth's own route.
                self.assertTrue(self.logs.wait_for("198.51.100.7:8080", since=since), self.logs.lines[since:])


class TunRefusedTargetTest(TunCase):
    """A connection through the TUN device to a port where nothing listens, on every stack: the
    device's side of it is open before the core dials, so the client learns of the refusal only by
    how it ends, and it must end with a reset (curl 56), not in order (curl 52, "Empty reply from
    server", as from a server that closed without a word)."""

    def test_a_refused_dial_resets_the_client_on_every_stack(self):
        self.start()
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                since = self.start_tun(stack)
                code, _ = curl_status(["http://198.51.100.7:8081/"], ns=self.ns)
                self.assertEqual(code, 56, self.logs.lines[since:])
                # Through the core, not around it by the veth's own route.
                self.assertTrue(self.logs.wait_for("198.51.100.7:8081", since=since), self.logs.lines[since:])


class TunOffResetsItsConnectionsTest(TunCase):
    """The TUN switched off under a running download, on every stack: the client's connection was
    the device's, which is gone, so it must end at once with a reset (curl 56). It waited for
    bytes that never came, until curl's own time limit (28), since a receiving client sends
    nothing that would meet the closed device."""

    def setUp(self):
        super().setUp()
        self.serve("import socket, threading, time\n"
                   "s = socket.socket(); s.bind(('198.51.100.7', 8080)); s.listen(16)\n"
                   "def trickle(c):\n"
                   "    try:\n"
                   "        c.recv(65536); c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n')\n"
                   "        for _ in range(600):\n"
                   "            c.sendall(b'x' * 1000); time.sleep(0.05)\n"
                   "    except OSError:\n"
                   "        pass\n"
                   "while True:\n"
                   "    c, _ = s.accept(); threading.Thread(target=trickle, args=(c,), daemon=True).start()\n")

    def test_switching_the_tun_off_resets_its_connections_on_every_stack(self):
        self.start()
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                since = self.start_tun(stack)
                curl = subprocess.Popen(["ip", "netns", "exec", self.ns, "curl", "-s", "-o", "/dev/null", "--max-time",
                                         "15", "--noproxy", "", "http://198.51.100.7:8080/"])
                self.addCleanup(curl.kill)
                self.assertTrue(self.logs.wait_for("198.51.100.7:8080", since=since), self.logs.lines[since:])
                time.sleep(0.5)
                off = {"enable": False, "device": "", "stack": stack, "dns-hijack": []}
                self.assertEqual(apply(self.core, self.port, tun=off), "")
                start = time.monotonic()
                self.assertEqual(curl.wait(20), 56, self.logs.lines[since:])
                self.assertLess(time.monotonic() - start, 3)


class TunOnRefusesConnectionsItDoesNotKnowTest(TunCase):
    """A connection opened while the TUN was off, used again once it is on: its segments now go into
    the device, whose stack has no flow for them, and it must refuse them with a reset, as any host
    refuses a segment of no connection (the user-space stack did). The system and mixed stacks
    dropped them, and the client waited for an answer until its own time limit."""

    def setUp(self):
        super().setUp()
        self.serve("import socket, threading\n"
                   "s = socket.socket(); s.bind(('198.51.100.7', 8080)); s.listen(16)\n"
                   "def echo(c):\n"
                   "    while (d := c.recv(65536)):\n"
                   "        c.sendall(d)\n"
                   "while True:\n"
                   "    c, _ = s.accept(); threading.Thread(target=echo, args=(c,), daemon=True).start()\n")

    def test_a_connection_from_before_the_tun_is_reset_on_every_stack(self):
        self.start()
        client = ("import socket, sys, time\n"
                  "for _ in range(50):\n"
                  "    try:\n"
                  "        c = socket.create_connection(('198.51.100.7', 8080), timeout=5); break\n"
                  "    except OSError:\n"
                  "        time.sleep(0.1)\n"
                  "c.sendall(b'a'); print(c.recv(1).decode(), flush=True); sys.stdin.readline()\n"
                  "try:\n"
                  "    c.sendall(b'b'); print(c.recv(1) or 'end', flush=True)\n"
                  "except OSError as e:\n"
                  "    print(type(e).__name__, flush=True)\n")
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                off = {"enable": False, "device": "", "stack": stack, "dns-hijack": []}
                self.assertEqual(apply(self.core, self.port, tun=off), "")
                p = subprocess.Popen(["ip", "netns", "exec", self.ns, "python3", "-c", client], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
                self.addCleanup(p.kill)
                self.assertEqual(p.stdout.readline().strip(), "a")  # straight to the target
                since = self.start_tun(stack)
                start = time.monotonic()
                out, _ = p.communicate("\n", timeout=20)
                self.assertEqual(out.strip(), "ConnectionResetError", self.logs.lines[since:])
                self.assertLess(time.monotonic() - start, 3)


class TunLargeDatagramTest(TunCase):
    """A datagram larger than the TUN device's MTU (9,000) reaches the core in IPv4 fragments, which
    every stack joins: the target answers it whole. The stacks dropped each fragment."""

    def setUp(self):
        super().setUp()
        self.serve("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "s.bind(('198.51.100.7', 7777))\nwhile True:\n    d, a = s.recvfrom(65535)\n    s.sendto(d, a)\n")

    def test_fragments_are_joined_on_every_stack(self):
        self.start()
        # The client, in the core's namespace: the sizes of the answers to a small datagram (which
        # waits for the flow's dial) and then a large one, each sent until it is answered; -1 for
        # an answer that differs.
        client = ("import socket\nu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "u.connect(('198.51.100.7', 7777)); u.settimeout(1)\nfor size in (100, 12000):\n"
                  "    d = bytes(range(256)) * (size // 256) + bytes(size % 256)\n    for _ in range(5):\n"
                  "        u.send(d)\n        try:\n            a = u.recv(65535)\n"
                  "            print(len(a) if a == d else -1, flush=True); break\n"
                  "        except socket.timeout:\n            pass\n")
        for stack in ["system", "gvisor", "mixed"]:
            with self.subTest(stack=stack):
                since = self.start_tun(stack)
                out = subprocess.run(["ip", "netns", "exec", self.ns, "python3", "-c", client], capture_output=True,
                                     text=True, timeout=30).stdout.split()
                self.assertEqual(out, ["100", "12000"], self.logs.lines[since:])
                # Through the core, not around it by the veth's own route.
                self.assertTrue(self.logs.wait_for("198.51.100.7:7777", since=since), self.logs.lines[since:])


class TunRoutesAfterExitTest(TunCase):
    """The TUN device's routing rule and routes go with the core, however it ends: the app's socket
    closing without a shutdown first (the app died or was killed) and SIGTERM end it in order;
    after SIGKILL, which nothing outlives, the next core's TUN takes over what was left. Both were
    left behind: the rule sent the machine's traffic to a table of routes into a device that was
    gone."""

    def tun_core(self):
        logs = Logs()
        core = drive.Core(self.wrapper, logs)
        self.addCleanup(core.close)
        core.request("startLog")
        self.assertIs(core.request("initZelvo", self.home), True)
        tun = {"enable": True, "device": "", "stack": "gvisor", "dns-hijack": []}
        self.assertEqual(apply(core, free_port(), tun=tun), "")
        self.assertTrue(logs.wait_for("Tun adapter listening at"), logs.lines)
        return core, logs

    def routing(self):
        """The namespace's rules and the TUN's table (2022, reached by a rule at 9000)."""
        out = [subprocess.run(["ip", "-n", self.ns] + args, capture_output=True, text=True).stdout
               for args in (["rule"], ["route", "show", "table", "2022"])]
        return [l for l in "".join(out).splitlines() if "2022" in l or "utun" in l]

    def test_the_rule_and_routes_go_when_the_core_ends(self):
        def signalled(sig):
            return lambda core: (os.kill(core.proc.pid, sig), core.proc.wait(10))
        for how, end in [("socket closed", lambda core: core.close()), ("SIGTERM", signalled(signal.SIGTERM))]:
            with self.subTest(end=how):
                core, logs = self.tun_core()
                self.assertEqual(len(self.routing()), 2, self.routing())  # the rule and the default route
                end(core)
                self.assertEqual(self.routing(), [], logs.lines[-5:])
        with self.subTest(end="SIGKILL"):
            core, _ = self.tun_core()
            signalled(signal.SIGKILL)(core)
            left = self.routing()
            core, logs = self.tun_core()
            self.assertTrue(logs.wait_for("stale routes and rules of an earlier run"), (left, logs.lines))
            self.assertEqual(len(self.routing()), 2, self.routing())
            core.close()
            self.assertEqual(self.routing(), [])


class EarlyAnswerTarget(ThreadedTarget):
    """An HTTP server that answers an upload with 413 after its first MiB and reads no more of it
    (for a few seconds, then it closes)."""

    @staticmethod
    def answer(c):
        with c:
            try:
                got = 0
                while got < 1 << 20:
                    chunk = c.recv(65536)
                    if not chunk:
                        return
                    got += len(chunk)
                c.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                time.sleep(3)
            except OSError:
                pass


class EarlyAnswerToUploadTest(CoreCase):
    """A server that answers an upload before it has read the body and stops reading: through the
    mixed port's HTTP proxy curl must get that answer, as it does straight and through SOCKS5,
    with and without waiting for "100 Continue" (the proxy used to go on copying the body into a
    server that no longer read it, and curl waited until its time-out)."""

    def test_answer_reaches_the_client(self):
        self.start()
        target = EarlyAnswerTarget()
        self.addCleanup(target.close)
        body = os.path.join(self.home, "upload.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(32 << 20))
        url = f"http://127.0.0.1:{target.port}/upload"
        for proxy in ["", f"socks5h://127.0.0.1:{self.port}", f"http://127.0.0.1:{self.port}"]:
            for expect in [[], ["-H", "Expect:"]]:
                args = (["-x", proxy] if proxy else ["--noproxy", "*"]) + expect + ["-T", body, url]
                self.assertEqual(curl_status_code(args), (0, "413"), (proxy, expect))


    def test_server_that_answers_first_and_drains_the_body_keeps_the_connection(self):
        # As nginx does for a request it answers by itself: the answer at once, the body then read
        # and dropped, the connection kept for the next request. Through the proxy both requests
        # of one client connection are answered.
        self.start()
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        self.addCleanup(server.close)

        def serve():
            c, _ = server.accept()
            with c:
                buf = b""
                for _ in range(2):
                    while b"\r\n\r\n" not in buf:
                        buf += c.recv(65536)
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
                    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                    while len(buf) < length:
                        buf += c.recv(65536)
                    buf = buf[length:]

        threading.Thread(target=serve, daemon=True).start()
        port = server.getsockname()[1]
        body = b"x" * 300000
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as c:
            for path in ["/first", "/second"]:
                c.sendall(f"POST http://127.0.0.1:{port}{path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                          f"Proxy-Connection: keep-alive\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
                got = b""
                while not got.endswith(b"ok\n"):
                    chunk = c.recv(65536)
                    self.assertTrue(chunk, (path, got))
                    got += chunk
                self.assertTrue(got.startswith(b"HTTP/1.1 200"), (path, got))


def curl_status_code(args):
    """curl's exit code and the status it got."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--noproxy", ""]
                       + args, capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout


class LimitTest(unittest.TestCase):
    def test_soft_open_file_limit_is_raised_and_reported(self):
        hard = int(subprocess.run(["bash", "-c", "ulimit -Hn"], capture_output=True, text=True).stdout.split()[0])
        if hard <= 1024:
            self.skipTest(f"the hard open-file limit is {hard}: nothing to raise")
        r = subprocess.run(["bash", "-c", f"ulimit -Sn 1024; exec {CORE} 1"], capture_output=True, text=True,
                           timeout=10)
        self.assertIn(f"open-file limit: soft 1024 raised to {hard} (hard limit {hard})", r.stdout + r.stderr)


class DescriptorTest(CoreCase):
    """The core started with a desktop's soft limit of 1,024 descriptors."""

    FLOWS = 5000

    def core_path(self):
        wrapper = os.path.join(self.home, "core-1024")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nulimit -Sn 1024 || exit 97\nexec {CORE} "$@"\n')
        os.chmod(wrapper, 0o755)
        return wrapper

    def test_thousands_of_udp_flows_leave_room_for_a_new_connection(self):
        hard = int(subprocess.run(["bash", "-c", "ulimit -Hn"], capture_output=True, text=True).stdout.split()[0])
        if hard < 2 * self.FLOWS:
            self.skipTest(f"the hard open-file limit is {hard}: too low for {self.FLOWS} flows")
        self.start()
        self.assertEqual(soft_open_file_limit(self.core.proc.pid), hard)

        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sink.close)
        sink.bind(("127.0.0.1", 0))
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        sink.settimeout(0.05)
        # A SOCKS5 UDP association on the mixed port, then one datagram from each of FLOWS fresh
        # source ports: each is a flow of its own, with the core's outbound socket, until it expires.
        ctl = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(ctl.close)
        ctl.sendall(b"\x05\x01\x00")
        self.assertEqual(ctl.recv(2), b"\x05\x00")
        ctl.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
        reply = ctl.recv(10)
        self.assertEqual(reply[:2], b"\x05\x00", reply)
        relay = ("127.0.0.1", int.from_bytes(reply[8:10], "big"))
        header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + sink.getsockname()[1].to_bytes(2, "big")
        received = 0
        for i in range(self.FLOWS):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.sendto(header + b"flow %d" % i, relay)
            if i % 100 == 99:
                # Paced: each hundred is relayed (the sink quiet for a moment) before the next goes.
                # The core opens a socket per flow, and under a loaded machine's sanitizer build a
                # burst that outruns it overflows the relay socket's buffer and is dropped unread.
                quiet, limit = time.monotonic(), time.monotonic() + 10
                while time.monotonic() - quiet < 0.3 and time.monotonic() < limit:
                    if got := drain(sink):
                        received += got
                        quiet = time.monotonic()
        quiet_since, deadline = time.monotonic(), time.monotonic() + 20
        while received < self.FLOWS and time.monotonic() - quiet_since < 2 and time.monotonic() < deadline:
            if got := drain(sink):
                received += got
                quiet_since = time.monotonic()
        # Flows reached the server and hold a descriptor each: far past the 1,024 of the start. On a
        # loaded machine loopback drops some datagrams, so the count asks only for that, not for all.
        self.assertGreater(received, 1024 + 1000)
        self.assertGreater(len(os.listdir(f"/proc/{self.core.proc.pid}/fd")), 1024 + 1000)

        server = Target()
        self.addCleanup(server.close)
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{self.port}", server.url]), "200")
        self.assertFalse(any("failed: Too many open files" in l for l in self.logs.lines), self.logs.lines[-5:])


def soft_open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError(f"no open-file limit for {pid}")


def drain(sock):
    """The number of datagrams waiting on sock, read until it is quiet for its time-out."""
    n = 0
    while True:
        try:
            sock.recv(2048)
        except socket.timeout:
            return n
        n += 1


def free_udp_range(n):
    """n consecutive loopback ports (a server's port range), each reserved for this process as
    free_port's are and free for UDP when it was taken. The ports of a run that breaks stay
    reserved, unused."""
    low = core_e2e.ephemeral_low()
    run = 0
    for port in range(random.randrange(10000, low - n), low):
        usable = core_e2e.reserve(f"port-{port}", lambda: core_e2e.binds("127.0.0.1", port, (socket.SOCK_DGRAM,)))
        run = run + 1 if usable else 0
        if run == n:
            return port - n + 1
    raise RuntimeError(f"no {n} consecutive UDP ports are free")


class ClosingTarget(ThreadedTarget):
    """An HTTP server whose answer has no length and ends with an orderly close: the client must
    see the whole body and a clean end (curl 0), as a reset would cut a body that runs to the end
    of the connection."""

    SIZE = 3 << 20

    def __init__(self):
        super().__init__(backlog=64)

    @classmethod
    def answer(cls, c):
        with c:
            try:
                c.recv(65536)
                c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + b"y" * cls.SIZE)
                c.shutdown(socket.SHUT_WR)
                while c.recv(65536):
                    pass
            except OSError:
                pass


E2E_UUID = "6f1d2b9e-3c4a-4e8f-9b7d-0a1c2e3f4a5b"


def tls_settings(test):
    """A listener's certificate and key for tuic.test, made in a folder of the test's own."""
    home = tempfile.mkdtemp(prefix="vusage-tls-")
    test.addCleanup(shutil.rmtree, home, True)
    cert, key = tls_pair(home, "srv")
    return {"certificate": cert, "private-key": key}


def server_and_client_cores(test, pairs, udp=False, cores=None):
    """A server core with one listener per (server, client) pair of settings and a client core with
    a SOCKS port per proxy that reaches it (UDP associations allowed with udp): the proxies, the
    SOCKS ports and both cores' logs (and the two cores themselves into `cores`, when given)."""
    listeners, proxies, socks = [], [], []
    for i, (server, client) in enumerate(pairs):
        port = free_port()
        listeners.append({"name": f"in-{i}", "listen": "127.0.0.1", "port": port, **server})
        proxies.append({"name": f"{client['type']}-{i}", "server": "127.0.0.1", "port": port,
                        **({"udp": True} if udp else {}), **client})
        socks.append(free_port())
    server, server_logs, _ = started_core(test, "listeners:\n" + "".join(f"  - {json.dumps(l)}\n" for l in listeners) +
                                          "rules:\n  - MATCH,DIRECT\n")
    client_listeners = "".join(
        f"  - {json.dumps({'name': 'via-' + p['name'], 'type': 'socks', 'listen': '127.0.0.1', 'port': s, 'proxy': p['name'], **({'udp': True} if udp else {})})}\n"
        for p, s in zip(proxies, socks))
    client, client_logs, _ = started_core(test, "proxies:\n" + "".join(f"  - {json.dumps(p)}\n" for p in proxies) +
                                          "listeners:\n" + client_listeners + "rules:\n  - MATCH,DIRECT\n")
    if cores is not None:
        cores.extend([server, client])
    return proxies, socks, server_logs, client_logs


class CleanEndThroughEachProtocolTest(unittest.TestCase):
    """The orderly end of a body without a length, through each protocol the engine both serves
    and speaks: a server core with one listener per protocol, a client core with a SOCKS port per
    proxy. A protocol whose end of stream reached the relay as an error made it reset the client,
    which then lost the body's end (curl 56 after a part). And the other way: a client's reset
    reaches the target as a reset where the protocol can carry one."""

    def test_a_body_that_runs_to_the_end_arrives_whole(self):
        tls, uuid = tls_settings(self), E2E_UUID
        pairs = [
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm"},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm"}),
            ({"type": "vmess", "users": [{"username": "v", "uuid": uuid, "alterId": 0}]},
             {"type": "vmess", "uuid": uuid, "alterId": 0, "cipher": "auto"}),
            ({"type": "vless", "users": [{"username": "v", "uuid": uuid}], **tls},
             {"type": "vless", "uuid": uuid, "tls": True, "servername": "tuic.test", "skip-cert-verify": True}),
            ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], **tls},
             {"type": "trojan", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "snell", "psk": "e2e-psk", "version": 4}, {"type": "snell", "psk": "e2e-psk", "version": 4}),
            ({"type": "snell", "psk": "e2e-psk", "version": 4},
             {"type": "snell", "psk": "e2e-psk", "version": 4, "reuse": True}),
            ({"type": "anytls", "users": {"a": "e2e-pass"}, **tls},
             {"type": "anytls", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "mieru", "transport": "TCP", "users": {"m": "e2e-pass"}},
             {"type": "mieru", "transport": "TCP", "username": "m", "password": "e2e-pass"}),
            ({"type": "hysteria2", "users": {"h": "e2e-pass"}, **tls},
             {"type": "hysteria2", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "tuic", "users": {uuid: "e2e-pass"}, **tls},
             {"type": "tuic", "uuid": uuid, "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            # Transports and the multiplexer, which carry their own end of stream.
            ({"type": "vmess", "users": [{"username": "w", "uuid": uuid, "alterId": 0}], "ws-path": "/e2e"},
             {"type": "vmess", "uuid": uuid, "alterId": 0, "cipher": "auto", "network": "ws", "ws-opts": {"path": "/e2e"}}),
            ({"type": "vless", "users": [{"username": "g", "uuid": uuid}], "grpc-service-name": "e2e", **tls},
             {"type": "vless", "uuid": uuid, "network": "grpc", "tls": True, "servername": "tuic.test",
              "skip-cert-verify": True, "grpc-opts": {"grpc-service-name": "e2e"}}),
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm", "mux-option": {"padding": True}},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm",
              "smux": {"enabled": True, "protocol": "smux", "max-connections": 1, "padding": True}}),
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm", "mux-option": {}},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm",
              "smux": {"enabled": True, "protocol": "yamux", "max-connections": 1}}),
            # XHTTP's modes over HTTP/2, and gRPC served beside XHTTP on one listener.
            *[({"type": "vless", "users": [{"username": "x", "uuid": uuid}], "xhttp-config": {"path": "/x"}, **tls},
               {"type": "vless", "uuid": uuid, "network": "xhttp", "tls": True, "servername": "tuic.test",
                "skip-cert-verify": True, "xhttp-opts": {"path": "/x", "mode": mode}})
              for mode in ("stream-one", "stream-up", "packet-up")],
            ({"type": "vless", "users": [{"username": "y", "uuid": uuid}], "xhttp-config": {"path": "/x"},
              "grpc-service-name": "e2e", **tls},
             {"type": "vless", "uuid": uuid, "network": "grpc", "tls": True, "servername": "tuic.test",
              "skip-cert-verify": True, "grpc-opts": {"grpc-service-name": "e2e"}}),
        ]
        proxies, socks, server_logs, client_logs = server_and_client_cores(self, pairs)
        target = ClosingTarget()
        self.addCleanup(target.close)
        url = f"http://127.0.0.1:{target.port}/"
        for p, s in zip(proxies, socks):
            with self.subTest(proxy=p["name"]):
                self.assertTrue(port_accepts(s), client_logs.lines[-20:])
                # Twice: the second request may take a stream or connection the first one left.
                for _ in range(2):
                    code, got = curl_status(["--socks5-hostname", f"127.0.0.1:{s}", url])
                    self.assertEqual((code, got), (0, str(ClosingTarget.SIZE)), client_logs.lines[-3:] + server_logs.lines[-5:])
        # A client's reset in the middle of an upload, through both cores: where the protocol runs
        # over a TCP or TLS connection of its own (WebSocket's included), the reset goes on to the
        # server core, which passes it to the target, and so does a stream of a QUIC session (its
        # own RESET_STREAM), of gRPC's or XHTTP's HTTP/2 (RST_STREAM) or of yamux (its RST flag); a
        # stream of smux, which has no reset, ends in order, and the target reads an end. So does
        # XHTTP's packet-up, whose uploads carry no end of their own (a target's reset still
        # reaches its client, through the download).
        resetting = {"ss-0", "vmess-1", "vless-2", "trojan-3", "hysteria2-8", "tuic-9", "vmess-10", "vless-11",
                     "ss-13", "vless-14", "vless-15", "vless-17"}
        sink = EndRecordingTarget("127.0.0.1")
        self.addCleanup(sink.close)
        for p, s in zip(proxies, socks):
            with self.subTest(proxy=p["name"], end="reset"):
                # A connection opened before through the same proxy (another stream of a shared
                # session) carries on after the reset and ends in order.
                sibling = socks5_connect(s, "127.0.0.1", sink.port)
                got = sink.cut_upload(socks5_connect(s, "127.0.0.1", sink.port), "reset")
                if p["name"] in resetting:
                    self.assertEqual(got, "reset", client_logs.lines[-3:] + server_logs.lines[-5:])
                else:
                    self.assertIn(got, ("reset", "end"))
                self.assertEqual(sink.cut_upload(sibling, "end"), "end")
        # And back: the target's reset in the middle of a body without a length reaches curl as a
        # reset (56) through the same protocols and packet-up, never as the end of the body (0).
        cutting = ResettingTarget("127.0.0.1")
        self.addCleanup(cutting.close)
        for p, s in zip(proxies, socks):
            with self.subTest(proxy=p["name"], end="target reset"):
                code, got = curl_status(["--socks5-hostname", f"127.0.0.1:{s}", f"http://127.0.0.1:{cutting.port}/"])
                if p["name"] in resetting | {"vless-16"}:
                    self.assertEqual(code, 56, (got, client_logs.lines[-3:] + server_logs.lines[-5:]))
                else:
                    self.assertIn(code, (0, 56))
        # A client's orderly end is no failure of the node: a stream of a multiplexed session
        # (AnyTLS, mieru, smux, yamux), which cannot half-close, is closed whole, and its read's
        # "closed pipe" was warned of as the node's, for each such connection.
        self.assertEqual([l for l in client_logs.lines if "closed pipe" in l], [])


class UDPEcho:
    """A UDP server on a loopback address (127.0.0.1, or host) that records the content of each
    datagram and the addresses it came from, and sends it back."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.got, self.peers = [], set()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
                self.got.append(data)
                self.peers.add(peer)
                self.sock.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


def socks5_udp_associate(port):
    """A SOCKS5 UDP association on a SOCKS port: its control connection, the client's UDP
    socket and the relay address the reply named."""
    ctl = socket.create_connection(("127.0.0.1", port), timeout=5)
    ctl.sendall(b"\x05\x01\x00")
    assert ctl.recv(2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00\x01" + bytes(6))
    reply = ctl.recv(10)
    assert reply[:2] == b"\x05\x00", reply
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(3)
    return ctl, u, ("127.0.0.1", int.from_bytes(reply[8:10], "big"))


class LargeDatagramThroughEachProtocolTest(unittest.TestCase):
    """Datagrams from a SOCKS5 UDP association through a client core and a server core to a UDP
    target: a small one comes back, and one larger than a packet buffer (16 KiB) reaches the
    target whole. The Hysteria2 server handed its handler each reassembled datagram in a packet
    buffer, so the target got the first 16,384 bytes of a 19,972-byte one."""

    def test_datagrams_reach_the_target_whole(self):
        tls, uuid = tls_settings(self), E2E_UUID
        pairs = [
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm"},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm"}),
            ({"type": "hysteria2", "users": {"h": "e2e-pass"}, **tls},
             {"type": "hysteria2", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "tuic", "users": {uuid: "e2e-pass"}, **tls},
             {"type": "tuic", "uuid": uuid, "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
        ]
        proxies, socks, server_logs, client_logs = server_and_client_cores(self, pairs, udp=True)
        large = bytes(range(256)) * 78 + b"tail"  # 19,972 bytes, its end past 16 KiB
        for p, s in zip(proxies, socks):
            with self.subTest(proxy=p["name"]):
                self.assertTrue(port_accepts(s), client_logs.lines[-20:])
                target = UDPEcho()
                self.addCleanup(target.close)
                header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + target.port.to_bytes(2, "big")
                ctl, u, relay = socks5_udp_associate(s)
                self.addCleanup(ctl.close)
                self.addCleanup(u.close)
                # The flow's first datagram waits for its dial: it is sent again until one comes back.
                for _ in range(5):
                    u.sendto(header + b"small", relay)
                    try:
                        self.assertEqual(u.recv(2048)[10:], b"small")
                        break
                    except socket.timeout:
                        continue
                else:
                    self.fail(client_logs.lines[-5:] + server_logs.lines[-5:])
                u.sendto(header + large, relay)
                deadline = time.monotonic() + 5
                while large not in target.got and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual([len(d) for d in target.got if d != b"small"], [len(large)])
                self.assertIn(large, target.got)


def socks5_udp_header(host, port):
    return b"\x00\x00\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big")


def socks5_udp_source(datagram):
    return socket.inet_ntoa(datagram[4:8]), int.from_bytes(datagram[8:10], "big")


class UDPFlowsThroughEachProtocolTest(unittest.TestCase):
    """Flows from distinct client ports at once, each through its own SOCKS5 association, a client
    core and a server core, to UDP echoes: every answer reaches the flow that sent it, whole, from
    the address asked; one flow asks several destinations and hears each; and an answer from an
    address the flow never asked reaches it too, with that address as its source (the flow's
    outbound takes any source)."""

    FLOWS, SIZES = 12, (1, 100, 700, 1400, 8192)

    @staticmethod
    def datagram(flow, size):
        """Flow and size written over and over: a datagram of another flow, or a cut one, differs."""
        return ((bytes([flow]) + size.to_bytes(2, "big")) * (size // 3 + 1))[:size]

    def test_answers_reach_their_own_flows(self):
        tls, uuid = tls_settings(self), E2E_UUID
        k16 = base64.b64encode(b"k" * 16).decode()
        pairs = [
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm"},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm"}),
            ({"type": "shadowsocks", "password": k16, "cipher": "2022-blake3-aes-128-gcm"},
             {"type": "ss", "password": k16, "cipher": "2022-blake3-aes-128-gcm"}),
            ({"type": "vmess", "users": [{"username": "v", "uuid": uuid, "alterId": 0}]},
             {"type": "vmess", "uuid": uuid, "alterId": 0, "cipher": "auto", "packet-encoding": "xudp"}),
            ({"type": "vless", "users": [{"username": "v", "uuid": uuid}], **tls},
             {"type": "vless", "uuid": uuid, "tls": True, "servername": "tuic.test", "skip-cert-verify": True,
              "packet-encoding": "xudp"}),
            ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], **tls},
             {"type": "trojan", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "hysteria2", "users": {"h": "e2e-pass"}, **tls},
             {"type": "hysteria2", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            *[({"type": "tuic", "users": {uuid: "e2e-pass"}, **tls},
               {"type": "tuic", "uuid": uuid, "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True,
                "udp-relay-mode": mode}) for mode in ("native", "quic")],
            ({"type": "socks", "udp": True}, {"type": "socks5"}),
        ]
        proxies, socks, server_logs, client_logs = server_and_client_cores(self, pairs, udp=True)
        echoes = [UDPEcho() for _ in range(5)]
        for e in echoes:
            self.addCleanup(e.close)
        for p, s in zip(proxies, socks):
            with self.subTest(proxy=p["name"]):
                self.assertTrue(port_accepts(s), client_logs.lines[-20:])
                flows = []
                for _ in range(self.FLOWS):
                    ctl, u, relay = socks5_udp_associate(s)
                    self.addCleanup(ctl.close)
                    self.addCleanup(u.close)
                    u.settimeout(0.3)
                    flows.append(u)
                # A selector, not select(): earlier tests leave this process descriptors past 1,024.
                waiting = selectors.DefaultSelector()
                self.addCleanup(waiting.close)
                for u in flows:
                    waiting.register(u, selectors.EVENT_READ)
                # Each flow's datagrams name the flow and their size; those lost on the way (a
                # flow's first ones wait for its dial) are sent again.
                want = {(f, n) for f in range(self.FLOWS) for n in self.SIZES}
                got, strays = set(), []
                for _ in range(6):
                    for f, n in sorted(want - got):
                        flows[f].sendto(socks5_udp_header("127.0.0.1", echoes[0].port) + self.datagram(f, n), relay)
                    while ready := waiting.select(0.3):
                        for key, _ in ready:
                            f, d = flows.index(key.fileobj), key.fileobj.recv(65535)
                            if d[10:] == self.datagram(f, len(d) - 10) and socks5_udp_source(d) == ("127.0.0.1", echoes[0].port):
                                got.add((f, len(d) - 10))
                            else:
                                strays.append((f, d[:16], len(d)))
                    if got == want:
                        break
                self.assertEqual(strays, [])
                self.assertEqual(sorted(want - got), [], client_logs.lines[-3:] + server_logs.lines[-3:])
                # One flow, several destinations: each answers from its own address.
                u, heard = flows[0], set()
                for _ in range(5):
                    for e in echoes:
                        if e.port not in heard:
                            u.sendto(socks5_udp_header("127.0.0.1", e.port) + b"ask %d" % e.port, relay)
                    try:
                        while True:
                            d = u.recv(65535)
                            if d[10:] == b"ask %d" % socks5_udp_source(d)[1]:
                                heard.add(socks5_udp_source(d)[1])
                    except socket.timeout:
                        pass
                self.assertEqual(heard, {e.port for e in echoes})
                # The server core's socket for that flow is the one peer every echo heard from it
                # (the others were the other flows'); an outsider's datagram to it comes back too.
                (outbound,) = set.intersection(*(e.peers for e in echoes))
                outsider = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                outsider.bind(("127.0.0.1", 0))
                self.addCleanup(outsider.close)
                for _ in range(5):
                    outsider.sendto(b"unasked", outbound)
                    try:
                        d = u.recv(65535)
                        break
                    except socket.timeout:
                        continue
                else:
                    self.fail(client_logs.lines[-3:] + server_logs.lines[-3:])
                self.assertEqual((socks5_udp_source(d), d[10:]), (outsider.getsockname(), b"unasked"))
                for e in echoes:
                    e.peers.clear()


class StreamCarriedFlowTest(unittest.TestCase):
    """A flow carried in a Trojan stream whose TCP source port is the number of one of the server
    core's own UDP sockets (TCP and UDP ports are apart, so the system lets a client hold it): it is
    a client's flow like any other, not the core's own datagrams come back."""

    @staticmethod
    def trojan_udp(port, source_port=0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.1", source_port))
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        s = ctx.wrap_socket(raw, server_hostname="tuic.test")
        s.settimeout(5)
        return s

    @staticmethod
    def exchange(s, echo_port, payload, first):
        addr = b"\x01" + socket.inet_aton("127.0.0.1") + echo_port.to_bytes(2, "big")
        head = (hashlib.sha224(b"e2e-pass").hexdigest().encode() + b"\r\n\x03" + addr + b"\r\n") if first else b""
        s.sendall(head + addr + len(payload).to_bytes(2, "big") + b"\r\n" + payload)
        want = len(addr) + 4 + len(payload)
        got = b""
        try:
            while len(got) < want:
                chunk = s.recv(want - len(got))
                if not chunk:
                    break
                got += chunk
        except TimeoutError:
            pass
        return got[-len(payload):] if len(got) == want else b""

    def test_a_flow_from_a_tcp_port_the_core_holds_for_udp_is_served(self):
        echo = UDPEcho()
        self.addCleanup(echo.close)
        port = free_port()
        _, logs, _ = started_core(self, "listeners:\n  - " + json.dumps(
            {"name": "tj", "type": "trojan", "listen": "127.0.0.1", "port": port,
             "users": [{"username": "t", "password": "e2e-pass"}], **tls_settings(self)}) +
            "\nrules:\n  - MATCH,DIRECT\n")
        first = self.trojan_udp(port)
        self.addCleanup(first.close)
        self.assertEqual(self.exchange(first, echo.port, b"one", True), b"one", logs.lines[-10:])
        (_, held), = echo.peers  # the server core's own UDP socket towards the echo
        try:
            second = self.trojan_udp(port, held)
        except OSError as e:
            self.skipTest(f"TCP port {held} is taken here: {e}")
        self.addCleanup(second.close)
        self.assertEqual(self.exchange(second, echo.port, b"two", True), b"two", logs.lines[-10:])
        self.assertFalse([l for l in logs.lines if "loopback" in l], logs.lines[-10:])


class BigBody:
    """An HTTP server on loopback whose every answer is `size` bytes."""

    def __init__(self, size):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk, left = b"h" * 65536, size
                try:
                    while left > 0:
                        self.wfile.write(chunk[:min(left, len(chunk))])
                        left -= min(left, len(chunk))
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def started_core(test, profile, profile_id="p", log_level="info", port=None, ns=None, ipv6=False):
    """A core of its own with `profile` applied (with the app's IPv6 switch) and its listeners
    open; its logs and mixed port (`port`, or a free one). With ns the core runs in that network
    namespace of the test's own, out of reach from here: its listeners are taken on their word."""
    logs = Logs()
    home = tempfile.mkdtemp(prefix="vantorel-home-")
    test.addCleanup(shutil.rmtree, home, True)
    os.makedirs(os.path.join(home, "profiles"), mode=0o700)
    with open(os.path.join(home, "profiles", profile_id + ".yaml"), "w") as f:
        f.write(profile)
    core = drive.Core(core_in(test, ns) if ns else CORE, logs)
    test.addCleanup(core.close)
    core.request("startLog")
    test.assertIs(core.request("initZelvo", home), True)
    port = port or free_port()
    args = Args(port, profile_id, ipv6)
    args.log_level = log_level
    settings = drive.app_settings(args)
    params = {"profile-id": profile_id, "config": settings,
              "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                         "override-dns": False, "only-statistics-proxy": False}}
    test.assertEqual(core.request("updateConfig", json.dumps(params)), "")
    test.assertIs(core.request("startListener"), True, logs.lines)
    if not ns:
        test.assertTrue(port_accepts(port), logs.lines)
    return core, logs, port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


SANITIZED = core_e2e.sanitized(CORE)


@unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps its own shadow and quarantine: no per-connection figure")
class IdleConnectionMemoryTest(unittest.TestCase):
    """Connections through a client core and a server core that have exchanged a little and then
    wait: the client core holds no relay chunk or protocol read buffer for them while they wait
    (it held a 32 KiB chunk a direction and each layer's input buffer: about 60 KiB each), nor
    does the server core where a row bounds it too. Each row: the server's and the client's
    settings, the client core's and the server core's bound in KiB a connection (None: none)."""

    COUNT = 400

    def test_an_idle_connection_holds_no_buffers(self):
        tls, uuid = tls_settings(self), E2E_UUID
        pairs = [
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm"},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm"}, 42, None),
            ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], **tls},
             {"type": "trojan", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}, 42, None),
            ({"type": "vless", "users": [{"username": "v", "uuid": uuid}], **tls},
             {"type": "vless", "uuid": uuid, "tls": True, "servername": "tuic.test", "skip-cert-verify": True},
             42, None),
            # A deadline wrapper below the WebSocket (its background read after the first-byte wait).
            ({"type": "vmess", "users": [{"username": "w", "uuid": uuid, "alterId": 0}], "ws-path": "/e2e"},
             {"type": "vmess", "uuid": uuid, "alterId": 0, "cipher": "auto", "network": "ws",
              "ws-opts": {"path": "/e2e"}}, 42, 48),
            # A session and its TLS connection each (no idle session to share).
            ({"type": "anytls", "users": {"a": "e2e-pass"}, **tls},
             {"type": "anytls", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}, 48, None),
            # An HTTP/2 connection and its TLS connection each.
            ({"type": "vless", "users": [{"username": "x", "uuid": uuid}], "xhttp-config": {"path": "/x"}, **tls},
             {"type": "vless", "uuid": uuid, "network": "xhttp", "tls": True, "servername": "tuic.test",
              "skip-cert-verify": True, "xhttp-opts": {"path": "/x", "mode": "stream-one"}}, 100, None),
        ]
        echo = socket.socket()
        self.addCleanup(echo.close)
        echo.bind(("127.0.0.1", 0))
        echo.listen(1024)
        held = []

        def serve():
            while True:
                try:
                    c, _ = echo.accept()
                except OSError:
                    return
                held.append(c)
                c.sendall(c.recv(16))

        threading.Thread(target=serve, daemon=True).start()
        for server, client, client_bound, server_bound in pairs:
            with self.subTest(proxy=client["type"], network=client.get("network")):
                cores = []
                _, socks, _, client_logs = server_and_client_cores(self, [(server, client)], cores=cores)
                self.assertTrue(port_accepts(socks[0]), client_logs.lines[-10:])
                pids = [cores[1].proc.pid, cores[0].proc.pid]
                conns = []
                self.addCleanup(lambda: [c.close() for c in conns])
                # One round first: what every connection shares (thread caches, the session) is made.
                for _ in range(20):
                    conns.append(socks5_connect(socks[0], "127.0.0.1", echo.getsockname()[1]))
                    conns[-1].sendall(b"hi")
                    self.assertEqual(conns[-1].recv(16), b"hi")
                time.sleep(0.5)
                before = [rss_kib(pid) for pid in pids]
                for _ in range(self.COUNT):
                    conns.append(socks5_connect(socks[0], "127.0.0.1", echo.getsockname()[1]))
                    conns[-1].sendall(b"hi")
                    self.assertEqual(conns[-1].recv(16), b"hi")
                time.sleep(1)
                for side, pid, was, bound in zip(("client", "server"), pids, before, (client_bound, server_bound)):
                    per = (rss_kib(pid) - was) / self.COUNT
                    if bound is not None:
                        self.assertLess(per, bound, f"{side} core: {per:.1f} KiB a connection")


class PushingTarget(ThreadedTarget):
    """Sends bytes on each connection as fast as its reader takes them, until it goes."""

    def __init__(self):
        super().__init__(backlog=128)

    @staticmethod
    def answer(c):
        chunk = b"p" * 65536
        with c:
            try:
                while True:
                    c.sendall(chunk)
            except OSError:
                pass


@unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps its own shadow and quarantine: no figure to compare")
class SlowReaderMemoryTest(unittest.TestCase):
    """Downloads whose readers take 100 KiB a second while their target sends as fast as it may,
    through a client core and a server core: what each core holds for them stays within a few
    relay buffers and the protocol's windows a connection, not what the target could push. A QUIC
    stream's writer waited only at a 4 MiB budget, so the server core of a Hysteria2 or TUIC node
    held 4 MiB a download whose reader had stopped (206 MiB for 50). Each row: the server's and the
    client's settings."""

    COUNT = 30
    BOUND_MIB = 2  # a connection, in each core

    def test_a_slow_reader_holds_the_cores_back(self):
        tls, uuid = tls_settings(self), E2E_UUID
        rows = [
            ({"type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm"},
             {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm"}),
            ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], **tls},
             {"type": "trojan", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "hysteria2", "users": {"h": "e2e-pass"}, **tls},
             {"type": "hysteria2", "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
            ({"type": "tuic", "users": {uuid: "e2e-pass"}, **tls},
             {"type": "tuic", "uuid": uuid, "password": "e2e-pass", "sni": "tuic.test", "skip-cert-verify": True}),
        ]
        target = PushingTarget()
        self.addCleanup(target.close)
        for server, client in rows:
            with self.subTest(proxy=client["type"]):
                cores = []
                _, socks, _, client_logs = server_and_client_cores(self, [(server, client)], cores=cores)
                self.assertTrue(port_accepts(socks[0]), client_logs.lines[-10:])
                pids = [cores[1].proc.pid, cores[0].proc.pid]
                before = [rss_kib(pid) for pid in pids]
                conns = [socks5_connect(socks[0], "127.0.0.1", target.port) for _ in range(self.COUNT)]
                self.addCleanup(lambda: [c.close() for c in conns])
                peak = before[:]
                for c in conns:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    c.settimeout(0.05)
                start = time.monotonic()
                while time.monotonic() - start < 4:
                    for c in conns:
                        try:
                            c.recv(2048)
                        except socket.timeout:
                            pass
                    time.sleep(0.02)  # 2 KiB a connection every 20 ms: 100 KiB a second
                    peak = [max(p, rss_kib(pid)) for p, pid in zip(peak, pids)]
                for c in conns:
                    c.close()
                for side, was, high in zip(("client", "server"), before, peak):
                    per = (high - was) / 1024 / self.COUNT
                    self.assertLess(per, self.BOUND_MIB, f"{side} core: {per:.1f} MiB a connection")


@unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps its own shadow and quarantine: no figure to compare")
class HalfOpenClientsMemoryTest(unittest.TestCase):
    """Clients of a TLS server listener that send the first bytes of a handshake and leave: they
    never become tracked connections, and once a burst of them has gone the core gives back what
    they held (it kept all of it, 167 of 173 MiB for 3,000 clients, until the next burst of
    tracked connections)."""

    COUNT = 1500

    def test_what_a_burst_of_half_open_clients_held_comes_back(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, self.COUNT + 512)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        port = free_port()
        listener = {"name": "in", "type": "trojan", "listen": "127.0.0.1", "port": port,
                    "users": [{"username": "t", "password": "e2e-pass"}], **tls_settings(self)}
        core, logs, _ = started_core(self, f"listeners:\n  - {json.dumps(listener)}\nrules:\n  - MATCH,DIRECT\n")
        self.assertTrue(port_accepts(port), logs.lines[-10:])
        time.sleep(0.5)
        start = rss_kib(core.proc.pid)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(self.COUNT):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            clients[-1].sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        time.sleep(1.5)
        held = rss_kib(core.proc.pid) - start
        for c in clients:
            c.close()
        deadline = time.monotonic() + 6
        while rss_kib(core.proc.pid) - start > held / 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        kept = rss_kib(core.proc.pid) - start
        self.assertLess(kept, held / 4, f"{held} KiB held by the clients, {kept} KiB kept after they left")


def curl_watching(core, measure, limit, args):
    """curl with `args` while measure(core's pid) is watched: the core is killed once it has grown
    by more than `limit`. curl's code, the first and the highest measure."""
    pid = core.proc.pid
    before = peak = measure(pid)
    result = {}
    client = threading.Thread(target=lambda: result.update(code=curl(args)))
    client.start()
    while client.is_alive():
        peak = max(peak, measure(pid))
        if peak > before + limit:
            core.proc.kill()
            break
        time.sleep(0.02)
    client.join()
    return result.get("code"), before, peak


class DialerProxyLoopTest(unittest.TestCase):
    """A proxy whose dialer-proxy is a group that holds the proxy itself, as a subscription's
    override of dialer-proxy naming the group over that subscription makes it: its dial fails with
    the loop named, at once, and the core stays as it was. The core is stopped should its memory
    run away meanwhile."""

    def test_a_dial_that_leads_back_to_its_own_group_fails(self):
        target = Target()
        self.addCleanup(target.close)
        profile = ("proxies:\n"
                   "  - {name: x, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p,"
                   " dialer-proxy: G}\n"
                   "proxy-groups:\n  - {name: G, type: select, proxies: [x]}\n"
                   "rules:\n  - DOMAIN,loop.test,G\n  - MATCH,DIRECT\n")
        core, logs, port = started_core(self, profile)
        code, before, peak = curl_watching(core, rss_kib, 512 * 1024,
                                           ["-x", f"http://127.0.0.1:{port}", "http://loop.test/"])
        self.assertLess(peak, before + 512 * 1024, "the dial kept calling itself")
        self.assertEqual(code, "502")
        self.assertTrue(logs.wait_for("dialer-proxy [G] leads back to itself", 2), logs.lines[-5:])
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{port}", target.url]), "200")


class DialerProxyLoopThroughASharedSessionTest(unittest.TestCase):
    """The loop of DialerProxyLoopTest through nodes whose first dial sets up a session or device
    that later dials share (a multiplexed ss node, an ss node over the KCP tunnel, a multiplexed
    Sudoku node, SSH, Hysteria, Hysteria2, WireGuard, MASQUE): the second pass of the loop came to
    wait for the set-up of the first, which waited for it. The dial fails within the tunnel's dial
    time, every time, and the core goes on serving others."""

    KEY = base64.b64encode(bytes(range(1, 33))).decode()
    NODES = {
        "ss-smux": "type: ss, cipher: aes-128-gcm, password: p, smux: {enabled: true}",
        "ss-kcptun": "type: ss, cipher: aes-128-gcm, password: p, plugin: kcptun, plugin-opts: {key: k}",
        "sudoku-multiplex": ("type: sudoku, key: k, http-mask: true, http-mask-mode: stream, "
                             "http-mask-multiplex: 'on'"),
        "ssh": "type: ssh, username: u, password: p",
        "hysteria": "type: hysteria, up: 10, down: 10, auth-str: p, udp: true",
        "hysteria2": "type: hysteria2, password: p, udp: true",
        "wireguard": f"type: wireguard, ip: 10.9.0.2, private-key: '{KEY}', public-key: '{KEY}', udp: true",
    }

    def masque_node(self):
        """A MASQUE node's entry with a P-256 key pair of its own (base64 DER, as profiles carry
        them)."""
        directory = tempfile.mkdtemp(prefix="vantorel-masque-")
        self.addCleanup(shutil.rmtree, directory, True)
        private, public = os.path.join(directory, "key.der"), os.path.join(directory, "pub.der")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER",
                        "-out", private], check=True, capture_output=True)
        subprocess.run(["openssl", "ec", "-inform", "DER", "-in", private, "-pubout", "-outform", "DER",
                        "-out", public], check=True, capture_output=True)
        key, pub = (base64.b64encode(open(f, "rb").read()).decode() for f in (private, public))
        return f"type: masque, ip: 10.1.2.3, private-key: '{key}', public-key: '{pub}', udp: true"

    def test_a_dial_that_leads_back_through_its_session_fails(self):
        target = Target()
        self.addCleanup(target.close)
        for kind, node in dict(self.NODES, masque=self.masque_node()).items():
            with self.subTest(kind):
                profile = ("proxies:\n"
                           f"  - {{name: x, server: 127.0.0.1, port: 1, {node}, dialer-proxy: G}}\n"
                           "proxy-groups:\n  - {name: G, type: select, proxies: [x]}\n"
                           "rules:\n  - DOMAIN,loop.test,G\n  - MATCH,DIRECT\n")
                core, logs, port = started_core(self, profile)
                for _ in range(2):  # the first failure leaves nothing held for the next dial
                    start = time.monotonic()
                    code = curl(["-x", f"http://127.0.0.1:{port}", "--max-time", "12", "http://loop.test/"])
                    self.assertLess(time.monotonic() - start, 7, logs.lines[-5:])
                    self.assertEqual(code, "502")
                self.assertTrue(logs.wait_for("dial leads back to itself while it is set up", 2), logs.lines[-5:])
                self.assertEqual(curl(["-x", f"http://127.0.0.1:{port}", target.url]), "200")
                core.close()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# Servers that misbehave, each on a port of its own, run in the test's namespace: the ports as a
# JSON line on standard output. Arguments: a certificate and its key for the TLS ones.
MISBEHAVING_SERVERS = r"""
import json, random, socket, ssl, sys, threading, time
held = []

def serve(answer, tls=None):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    def run(c):
        try:
            if tls:
                c = tls.wrap_socket(c, server_side=True)
                held.append(c)
            answer(c)
        except OSError:
            pass
    def accept():
        while True:
            c, _ = s.accept()
            held.append(c)  # never closed: a server that misbehaves does not end its side either
            threading.Thread(target=run, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return s.getsockname()[1]

def drain(c):
    while c.recv(65536):
        pass

def banner(c):  # another protocol's service on the port
    c.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
    drain(c)

def garbage(c):
    c.recv(65536)
    c.sendall(random.Random(7).randbytes(4096))
    drain(c)

def stall(c):  # an answer that stops in the middle of its body
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + b"x" * 100000)
    drain(c)
    time.sleep(3600)

tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[1], sys.argv[2])
tls.set_alpn_protocols(["h2", "http/1.1"])
print(json.dumps({"banner": serve(banner), "garbage": serve(garbage), "stall": serve(stall),
                  "tls-garbage": serve(garbage, tls)}), flush=True)
threading.Event().wait()
"""


class MisbehavingServerTest(CoreCase):
    """Nodes whose servers misbehave, each behind the mixed port's HTTP proxy, in a namespace of the
    test's own where the servers and the core run alone: the client gets its 502 at once rather
    than waiting for ever, the log names the node with the real reason, and a client that leaves an
    answer stalled in the middle of its body leaves nothing behind in the core."""

    # (node, its options or None for DIRECT, the server's behaviour, a text the node's failure
    # line holds, a text no line may hold)
    CASES = [
        # An answer that is no HTTP response (garbage, or another protocol's banner) was waited on
        # for the blank line that ends a head, which never came: no 502, the client hung.
        ("direct", None, "banner", None, None),
        # ShadowsocksR's stream ciphers do not authenticate: the garbage reaches the HTTP proxy.
        ("ssr", {"type": "ssr", "cipher": "aes-128-cfb", "password": "p", "obfs": "plain", "protocol": "origin"},
         "garbage", None, None),
        # Trojan reads no answer of its own: what the server sends inside TLS is the answer.
        ("trojan", {"type": "trojan", "password": "p", "sni": "tuic.test", "skip-cert-verify": True},
         "tls-garbage", None, None),
        # The upstream HTTP proxy's CONNECT waited for the blank line too, until the dial time-out.
        ("http", {"type": "http"}, "banner", "malformed HTTP response", "context deadline exceeded"),
        # So did the WebSocket transport's upgrade.
        ("ws", {"type": "vmess", "uuid": E2E_UUID, "alterId": 0, "cipher": "auto", "network": "ws",
                "ws-opts": {"path": "/e2e"}}, "banner", "malformed handshake head", "context deadline exceeded"),
        # A gRPC connection lost at once was reported as a server silent for 10 s.
        ("grpc", {"type": "vless", "uuid": E2E_UUID, "network": "grpc", "tls": True, "servername": "tuic.test",
                  "skip-cert-verify": True, "grpc-opts": {"grpc-service-name": "e2e"}},
         "tls-garbage", "using grpc error: ", "within 10 s"),
    ]

    def setUp(self):
        self.ns = netns(self, "bad")
        self.wrapper = core_in(self, self.ns)
        home = tempfile.mkdtemp(prefix="vusage-bad-")
        self.addCleanup(shutil.rmtree, home, True)
        tls_pair(home, "srv")
        server = subprocess.Popen(["ip", "netns", "exec", self.ns, "python3", "-c", MISBEHAVING_SERVERS,
                                   os.path.join(home, "srv.crt"), os.path.join(home, "srv.key")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.ports = json.loads(server.stdout.readline())
        proxies = [{"name": name, "server": "127.0.0.1", "port": self.ports[behaviour], **options}
                   for name, options, behaviour, _, _ in self.CASES if options]
        self.profile = ("proxies:\n" + "".join(f"  - {json.dumps(p)}\n" for p in proxies) + "rules:\n" +
                        "".join(f"  - DOMAIN,{p['name']}.test,{p['name']}\n" for p in proxies) + "  - MATCH,DIRECT\n")
        super().setUp()

    def core_path(self):
        return self.wrapper

    def curl(self, *args):
        """curl's exit code and the status it got, through the mixed port's HTTP proxy in the namespace."""
        r = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "--noproxy", "", "-x", f"http://127.0.0.1:{self.port}"] + list(args),
                           capture_output=True, text=True, timeout=30)
        return r.returncode, r.stdout

    def test_client_gets_the_failure_with_its_reason(self):
        self.start()
        for name, options, behaviour, said, unsaid in self.CASES:
            with self.subTest(node=name, server=behaviour):
                since = len(self.logs.lines)
                url = f"http://{name}.test/" if options else f"http://127.0.0.1:{self.ports[behaviour]}/"
                self.assertEqual(self.curl("--max-time", "8", url), (0, "502"), self.logs.lines[since:])
                if said:
                    self.assertTrue(self.logs.wait_for(said, 2, since), self.logs.lines[since:])
                if unsaid:
                    self.assertEqual([l for l in self.logs.lines[since:] if unsaid in l], [])

    def test_client_that_leaves_a_stalled_answer_frees_everything(self):
        # No idle time-out applies to a proxied connection: the client decides, and once it has
        # gone, neither its connection nor the server's stays open in the core (the server's side
        # stayed, waiting for the rest of the body, for as long as the server lived).
        self.start()
        pid = self.core.proc.pid
        before = open_fds(pid)
        for _ in range(20):
            code, _ = self.curl("--max-time", "1", f"http://127.0.0.1:{self.ports['stall']}/")
            self.assertEqual(code, 28)  # the connection stayed open until curl gave up
        deadline = time.monotonic() + 5
        while open_fds(pid) > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_fds(pid), before)


class NodeWhoseServerIsTheCoreTest(unittest.TestCase):
    """An http or socks5 node whose server is the core's own mixed port: each request the node
    carries came back in as a new request, which was routed to the node again, until the core ran
    out of descriptors. The core knows its own connection when it arrives: it goes on once, and
    coming back to the same listener it is refused, so the request fails. A node whose server is
    another listener of the core, which sends it on, still works. The core is stopped should its
    descriptors run away meanwhile."""

    def test_a_request_through_the_core_itself_fails_once(self):
        target = Target()
        self.addCleanup(target.close)
        target_port = int(target.url.rsplit(":", 1)[1].strip("/"))
        for kind, listener in (("http", "http"), ("socks5", "socks")):
            with self.subTest(kind):
                port, in_port = free_port(), free_port()
                profile = ("listeners:\n"
                           f"  - {{name: in, type: {listener}, listen: 127.0.0.1, port: {in_port}}}\n"
                           "proxies:\n"
                           f"  - {{name: self, type: {kind}, server: 127.0.0.1, port: {port}}}\n"
                           f"  - {{name: via, type: {kind}, server: 127.0.0.1, port: {in_port}}}\n"
                           "rules:\n  - IN-NAME,in,DIRECT\n  - DOMAIN,loop.test,self\n"
                           f"  - DST-PORT,{target_port},via\n  - MATCH,DIRECT\n")
                core, logs, port = started_core(self, profile, port=port)
                code, before, peak = curl_watching(core, open_fds, 200,
                                                   ["-x", f"http://127.0.0.1:{port}", "http://loop.test/"])
                self.assertLess(peak, before + 200, "each pass dialled the core again")
                self.assertNotEqual(code, "200")
                self.assertTrue(logs.wait_for(f"refused: it came back to listener 127.0.0.1:{port}", 2),
                                logs.lines[-5:])
                # Through the node whose server is the listener `in`, which sends it on.
                self.assertEqual(curl(["-x", f"http://127.0.0.1:{port}", target.url]), "200", logs.lines[-5:])
                self.assertTrue(logs.wait_for("using via", 2), logs.lines[-5:])
                core.close()

    def test_a_flow_through_the_core_itself_is_refused(self):
        """The same for UDP: a socks5 node whose server is the mixed port sent each datagram back
        in as a new flow over a new association and socket, one datagram making over 3,000
        descriptors in a second, none of which reached the target."""
        loop_target, target = UDPEcho(), UDPEcho()
        self.addCleanup(loop_target.close)
        self.addCleanup(target.close)
        port, in_port = free_port(), free_port()
        profile = ("listeners:\n"
                   f"  - {{name: in, type: socks, listen: 127.0.0.1, port: {in_port}}}\n"
                   "proxies:\n"
                   f"  - {{name: self, type: socks5, server: 127.0.0.1, port: {port}, udp: true}}\n"
                   f"  - {{name: via, type: socks5, server: 127.0.0.1, port: {in_port}, udp: true}}\n"
                   f"rules:\n  - IN-NAME,in,DIRECT\n  - DST-PORT,{loop_target.port},self\n"
                   f"  - DST-PORT,{target.port},via\n  - MATCH,DIRECT\n")
        core, logs, port = started_core(self, profile, port=port)

        def associate():
            ctl, u, relay = socks5_udp_associate(port)
            self.addCleanup(ctl.close)
            self.addCleanup(u.close)
            return u, relay

        def datagram(to, payload):
            return b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + to.port.to_bytes(2, "big") + payload

        pid = core.proc.pid
        before = peak = open_fds(pid)
        u, relay = associate()
        u.sendto(datagram(loop_target, b"loop"), relay)
        end = time.monotonic() + 1.5
        while time.monotonic() < end and peak < before + 200:
            peak = max(peak, open_fds(pid))
            time.sleep(0.02)
        self.assertLess(peak, before + 200, "each pass opened another association")
        self.assertTrue(logs.wait_for(f"refused: it came back to listener 127.0.0.1:{port}", 2), logs.lines[-5:])
        # Through the node whose server is the listener `in`, which sends it on (from a client
        # socket of its own: a flow keeps the node its first datagram chose).
        u, relay = associate()
        for _ in range(5):
            u.sendto(datagram(target, b"via"), relay)
            try:
                self.assertEqual(u.recv(2048)[10:], b"via")
                break
            except socket.timeout:
                continue
        else:
            self.fail(logs.lines[-5:])
        self.assertTrue(logs.wait_for("using via", 2), logs.lines[-5:])


class Hysteria2PortRangeTest(unittest.TestCase):
    """One core serves Hysteria2 on a range of 20 ports; another reaches it through a hysteria2
    proxy that hops over the range (hop-interval 1 is raised to the shortest allowed, 5 s). A
    download that lasts two hops and more completes, and no hop went unanswered."""

    SIZE = 96 << 20
    RATE = "8M"  # curl's cap: the download takes 12 s at least

    def test_download_across_hops_completes(self):
        base = free_udp_range(20)
        ports = f"{base}-{base + 19}"
        _, server_logs, _ = started_core(
            self, "listeners:\n"
                  "  - {name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: '" + ports + "',\n"
                  "     users: {e2e: 'hop e2e password'}, certificate: '', private-key: ''}\n"
                  "rules:\n  - MATCH,DIRECT\n")
        self.assertTrue(server_logs.wait_for("listening at"), server_logs.lines)
        _, client_logs, mixed = started_core(
            self, "proxies:\n"
                  "  - {name: hy2, type: hysteria2, server: 127.0.0.1, ports: '" + ports + "', hop-interval: 1,\n"
                  "     password: 'hop e2e password', sni: localhost, skip-cert-verify: true}\n"
                  "rules:\n  - MATCH,hy2\n", log_level="debug")
        body = BigBody(self.SIZE)
        self.addCleanup(body.close)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "90",
                            "--limit-rate", self.RATE, "--noproxy", "", "--socks5-hostname", f"127.0.0.1:{mixed}",
                            body.url], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, str(self.SIZE)), client_logs.lines[-20:])
        self.assertFalse([l for l in client_logs.lines if "port hopping: no answer" in l])


class DoH3ApplyTest(CoreCase):
    """Profiles whose DNS asks a DNS-over-HTTP/3 server (gtlsserver with a canned answer), applied
    again and again while the core's DNS listener is asked, then the core shut down and ended: every
    apply answers, the queries keep being answered, and the core ends when told to."""

    def setUp(self):
        self.gtls = shutil.which("gtlsserver")
        if not self.gtls:
            self.skipTest("ngtcp2-server (gtlsserver) is not installed")
        super().setUp()

    def test_reapplied_doh3_servers_are_released_and_the_core_ends(self):
        docs = tempfile.mkdtemp(prefix="vantorel-doh3-")
        self.addCleanup(shutil.rmtree, docs, True)
        key, cert = os.path.join(docs, "key.pem"), os.path.join(docs, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        os.makedirs(os.path.join(docs, "htdocs"))
        # The answer for doh3.test A 10.3.3.3, with ID 0 as DoH asks.
        answer = (b"\x00\x00\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x04doh3\x04test\x00\x00\x01\x00\x01"
                  b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x03\x03\x03")
        with open(os.path.join(docs, "htdocs", "dns-query"), "wb") as f:
            f.write(answer)
        h3 = free_port()
        server = subprocess.Popen([self.gtls, "-q", "--no-quic-dump", "--no-http-dump", "-d",
                                   os.path.join(docs, "htdocs"), "127.0.0.1", str(h3), key, cert],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        dns_port = free_port()
        for i in range(2):
            with open(os.path.join(self.home, "profiles", f"d{i}.yaml"), "w") as f:
                f.write("dns:\n  enable: true\n  listen: 127.0.0.1:" + str(dns_port) + "\n"
                        "  nameserver: ['https://127.0.0.1:" + str(h3) + f"/dns-query#h3=true&skip-cert-verify=true&n={i}']\n"
                        "rules:\n  - MATCH,DIRECT\n")
        self.assertIs(self.core.request("initZelvo", self.home), True)
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04doh3\x04test\x00\x00\x01\x00\x01"

        def ask():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(2)
                for _ in range(3):
                    s.sendto(query, ("127.0.0.1", dns_port))
                    try:
                        reply = s.recv(512)
                        return reply[:2] == b"\x12\x34" and b"\x0a\x03\x03\x03" in reply
                    except socket.timeout:
                        continue
            return False

        for i in range(12):
            self.assertEqual(apply(self.core, self.port, profile_id=f"d{i % 2}"), "", i)
            self.assertTrue(ask(), (i, self.logs.lines[-10:]))
            # Queries under way while the next apply replaces their server.
            threads = [threading.Thread(target=ask) for _ in range(4)]
            for t in threads:
                t.start()
            self.assertEqual(apply(self.core, self.port, profile_id=f"d{(i + 1) % 2}"), "", i)
            for t in threads:
                t.join()
        self.assertTrue(ask())
        self.assertIs(self.core.request("shutdown", timeout=20), True)
        # The app's end of the socket goes: the core ends on its own (the driver kills it only
        # after the wait).
        self.core.sock.shutdown(socket.SHUT_RDWR)
        self.assertEqual(self.core.proc.wait(20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
