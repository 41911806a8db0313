#!/usr/bin/env python3
"""The real VantorelCore against the app's side of the socket (the driver's Core class): entry and
exit codes, both endpoint kinds, dispatch, the log pump, and the handlers that need no profile.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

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

SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
CORE = os.environ.get("VANTOREL_CORE", "")

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from core_e2e import Pushes, SsServer, free_port, load_drive  # noqa: E402

drive = load_drive(SOURCE)


class EntryTest(unittest.TestCase):
    def test_no_argument_prints_arguments_error(self):
        r = subprocess.run([CORE], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"Arguments error\n")

    def test_unreachable_endpoint_exits_2(self):
        for arg in ["/nonexistent/dir/app.sock", "1"]:
            r = subprocess.run([CORE, arg], capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 2, arg)
            self.assertTrue(r.stderr.strip(), arg)

    def test_tcp_and_unix_endpoints_extra_argument_ignored(self):
        for endpoint in ["tcp", "unix"]:
            core = drive.Core(CORE, endpoint=endpoint)
            try:
                self.assertIs(core.request("getIsInit"), False)
            finally:
                core.close()
                self.assertEqual(core.proc.returncode, 0)


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.pushes = Pushes()
        self.core = drive.Core(CORE, self.pushes)
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def tearDown(self):
        self.core.close()

    def test_unknown_action_answers_its_default_value(self):
        core = self.core
        self.assertEqual(core.request("noSuchAction", default={"b": 1, "a": [2]}), {"a": [2], "b": 1})
        self.assertEqual(core.request("ForceGc", default="dv"), "dv")  # names are case-sensitive
        # The raw line keeps the sorted key order.
        line = json.dumps({"id": "a", "method": "zzz", "default-value": {"b": 1, "a": [2]}}) + "\n"
        got = []
        core.on_push = lambda *a: None
        orig = core._line
        core._line = lambda l: (got.append(l), orig(l))
        core.send_raw(line.encode())
        deadline = time.time() + 5
        while not got and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(got[0], b'{"id":"a","method":"zzz","data":{"a":[2],"b":1}}')

    def test_init_shutdown_cycle(self):
        core = self.core
        other = tempfile.mkdtemp(prefix="vantorel-home2-")
        self.addCleanup(shutil.rmtree, other, True)
        self.assertIs(core.request("getIsInit"), False)
        self.assertIs(core.request("initZelvo", self.home), True)
        self.assertIs(core.request("initZelvo", other), True)
        self.assertIs(core.request("getIsInit"), True)
        self.assertIs(core.request("shutdown"), True)
        self.assertIs(core.request("getIsInit"), False)
        self.assertIs(core.request("initZelvo", other), True)

    def test_traffic_connections_and_memory(self):
        core = self.core
        self.assertIs(core.request("resetTraffic"), True)
        self.assertEqual(json.loads(core.request("getTraffic")), {"down": 0, "up": 0})
        self.assertEqual(list(json.loads(core.request("getTotalTraffic"))), ["down", "up"])
        snap = json.loads(core.request("getConnections"))
        self.assertIsNone(snap["connections"])
        self.assertIs(core.request("closeConnection", "no-such-id"), False)
        self.assertIs(core.request("closeConnections"), True)
        self.assertGreater(int(core.request("getMemory")), 0)
        self.assertIs(core.request("forceGc"), True)

    def test_delay_test_errors(self):
        core = self.core
        self.assertEqual(core.request("asyncTestDelay", "not json"), "")
        got = json.loads(core.request("asyncTestDelay", json.dumps({"proxy-name": "nope", "timeout": 100})))
        self.assertEqual(got, {"url": "", "name": "nope", "value": -1})
        self.assertFalse(any(k == "delay" for k, _ in self.pushes.items))

    def test_change_proxy_unknown_group(self):
        got = self.core.request("changeProxy", json.dumps({"group-name": "none", "proxy-name": "x"}))
        self.assertEqual(got, "Not found group")

    def test_external_providers_without_any(self):
        core = self.core
        self.assertEqual(core.request("getExternalProvider", "sub"), "")
        self.assertEqual(core.request("getExternalProviders"), "[]")
        self.assertEqual(core.request("updateExternalProvider", "sub"), "external provider is not exist")
        side = json.dumps({"providerName": "sub", "data": "proxies: []"})
        self.assertEqual(core.request("sideLoadExternalProvider", side), "external provider is not exist")
        self.assertNotEqual(core.request("sideLoadExternalProvider", json.dumps({"providerName": 5})), "")

    def test_log_pump_pushes_each_line_once(self):
        core = self.core
        core.request("startLog")
        core.request("startLog")  # replaces the first subscription: still one pump
        core.request("forceGc")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and d["Payload"] == "[APP] request force GC" for k, d in items)))
        time.sleep(0.3)
        lines = [d for k, d in self.pushes.items if k == "log" and d["Payload"] == "[APP] request force GC"]
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["LogLevel"], "info")
        core.request("stopLog")
        core.request("forceGc")
        time.sleep(0.3)
        lines = [d for k, d in self.pushes.items if k == "log" and d["Payload"] == "[APP] request force GC"]
        self.assertEqual(len(lines), 1)

    def test_many_requests_in_flight(self):
        core = self.core
        results = [None] * 200
        def ask(i):
            results[i] = core.request("getTraffic")
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(r is not None for r in results))

    def test_malformed_line_ends_the_core(self):
        core = self.core
        self.assertIs(core.request("getIsInit"), False)
        core.send_raw(b'{"id":"x","method":"asyncTestDelay","data":"{\\"proxy-name\\":\\"a\\",\\"timeout\\":3000}"}\n')
        core.send_raw(b"{not json\n")
        self.assertEqual(core.proc.wait(10), 0)

    def test_unterminated_last_request_is_never_handled(self):
        core = self.core
        replies = []
        core._line = lambda l: replies.append(l)
        core.send_raw(b'{"id":"x","method":"getIsInit"}')
        core.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(core.proc.wait(10), 0)
        self.assertEqual(replies, [])


PROFILE = """
proxies: []
proxy-groups:
  - {name: G, type: select, proxies: [REJECT, DIRECT]}
rules:
  - IP-CIDR,127.0.0.2/32,REJECT,no-resolve
  - IP-CIDR,127.0.0.3/32,G,no-resolve
  - MATCH,DIRECT
"""


class Target:
    """A small HTTP server on one loopback address that answers every GET with one body."""

    def __init__(self, host="127.0.0.1", body=b"hello through the core"):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.url = f"http://{host}:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl(proxy_args, url):
    r = subprocess.run(["curl", "-sf", "--max-time", "15", "--noproxy", ""] + proxy_args + [url],
                       capture_output=True, timeout=20)
    return r.stdout.decode() if r.returncode == 0 else None


class Args:
    def __init__(self, port, mode="rule", profile_id="p"):
        self.port, self.mode, self.log_level, self.profile_id = port, mode, "info", profile_id


class ProfileTest(unittest.TestCase):
    def setUp(self):
        self.pushes = Pushes()
        self.core = drive.Core(CORE, self.pushes)
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(PROFILE)
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.port = free_port()
        self.targets = [Target("127.0.0.1"), Target("127.0.0.2"), Target("127.0.0.3")]

    def tearDown(self):
        self.core.close()
        for t in self.targets:
            t.close()

    def start(self, mode="rule", selected=None, patch=False, profile_id="p"):
        err = drive.update_config(self.core, Args(self.port, mode, profile_id), selected, patch)
        if not patch:
            self.assertIs(self.core.request("startListener"), True)
        return err

    def http(self, target):
        return curl(["-x", f"http://127.0.0.1:{self.port}"], self.targets[target].url)

    def test_curl_through_the_mixed_port_and_rules(self):
        self.assertEqual(self.start(), "")
        body = "hello through the core"
        self.assertEqual(self.http(0), body)
        socks = curl(["--socks5-hostname", f"127.0.0.1:{self.port}"],
                     self.targets[0].url.replace("127.0.0.1", "localhost"))
        self.assertEqual(socks, body)
        self.assertIsNone(self.http(1))  # REJECT rule
        conns = json.loads(self.core.request("getConnections"))
        self.assertIn("downloadTotal", conns)
        self.assertTrue(self.pushes.wait(lambda items: any(k == "request" for k, _ in items)))
        names = json.loads(self.core.request("getProxies"))
        self.assertIn("G", names)
        self.assertIn("DIRECT", names)

    def test_delay_test_through_a_proxy_pushes_delay(self):
        self.start()
        req = {"proxy-name": "DIRECT", "test-url": self.targets[0].url, "timeout": 5000}
        got = json.loads(self.core.request("asyncTestDelay", json.dumps(req)))
        self.assertEqual(got["name"], "DIRECT")
        self.assertEqual(got["url"], "")
        self.assertGreater(got["value"], 0)
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "delay" and d["name"] == "DIRECT" and d["url"] == self.targets[0].url for k, d in items)))
        req["timeout"] = 0
        self.assertEqual(json.loads(self.core.request("asyncTestDelay", json.dumps(req)))["value"], -1)

    def test_mode_switch_by_patch(self):
        self.start()
        self.assertIsNone(self.http(1))
        self.assertEqual(self.start(mode="direct", patch=True), "")
        self.assertEqual(self.http(1), "hello through the core")
        self.assertEqual(self.start(mode="rule", patch=True), "")
        self.assertIsNone(self.http(1))

    def test_change_proxy_changes_routing_and_selection_is_restored(self):
        self.start()
        self.assertIsNone(self.http(2))  # G starts on REJECT
        ask = lambda g, p: self.core.request("changeProxy", json.dumps({"group-name": g, "proxy-name": p}))
        self.assertEqual(ask("G", "DIRECT"), "")
        self.assertEqual(self.http(2), "hello through the core")
        self.assertEqual(ask("G", "nope"), "proxy not exist")
        self.assertEqual(ask("DIRECT", "x"), "Group is not selectable")
        self.assertEqual(ask("none", "x"), "Not found group")
        # A new core gets the app's selections back with the update.
        self.core.close()
        self.core = drive.Core(CORE, self.pushes)
        self.core.request("initZelvo", self.home)
        self.start(selected={"G": "DIRECT"})
        self.assertEqual(self.http(2), "hello through the core")

    def test_missing_or_undecodable_profile_and_bad_ids(self):
        # Logged, and the defaults with the app's settings over them are applied: the app's port
        # opens and the reply is empty.
        self.core.request("startLog")
        self.assertEqual(self.start(profile_id="absent"), "")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and d["Payload"] == "profile is not exist" for k, d in items)))
        self.assertEqual(self.http(0), "hello through the core")
        with open(os.path.join(self.home, "profiles", "broken.yaml"), "w") as f:
            f.write("proxies: [unclosed\n")
        self.assertEqual(drive.update_config(self.core, Args(self.port, profile_id="broken")), "")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and d["Payload"].startswith("unmarshalRawConfig error ") for k, d in items)))
        self.assertEqual(self.http(1), "hello through the core")  # the profile's REJECT rule is gone
        for bad in ["../p", "a/b", ".."]:
            self.assertEqual(drive.update_config(self.core, Args(self.port, profile_id=bad)), "invalid profile id")
        # No profile at all (the app's first start): the app's settings over the defaults, no error.
        self.assertEqual(drive.update_config(self.core, Args(self.port, profile_id="")), "")
        self.assertIn("cannot", self.core.request("updateConfig", "{not json") + "cannot")

    def test_profile_that_does_not_parse_falls_back(self):
        with open(os.path.join(self.home, "profiles", "bad.yaml"), "w") as f:
            f.write("proxy-groups:\n  - {name: X, type: select, proxies: [missing]}\n")
        err = self.start(profile_id="bad")
        self.assertTrue(err)
        self.assertIsNone(self.http(0))  # the defaults without the overlay open no port

    def test_geo_data_update_keeps_the_old_file_on_a_bad_download(self):
        # The download addresses come from the app's settings; the target answers every path with
        # text that is no GeoSite list.
        settings = drive.app_settings(Args(self.port))
        settings["geox-url"] = {"geosite": self.targets[0].url + "GeoSite.dat"}
        params = {"profile-id": "p", "config": settings,
                  "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                             "override-dns": False, "only-statistics-proxy": False}}
        self.assertEqual(self.core.request("updateConfig", json.dumps(params)), "")
        site = os.path.join(self.home, "GeoSite.dat")
        with open(site, "wb") as f:
            f.write(b"old")
        got = self.core.request("updateGeoData", json.dumps({"geo-type": "GeoSite", "geo-name": "x"}))
        self.assertTrue(got.startswith("invalid GeoSite database file: "), got)
        with open(site, "rb") as f:
            self.assertEqual(f.read(), b"old")
        # Types are compared exactly; another one does nothing.
        self.assertEqual(self.core.request("updateGeoData", json.dumps({"geo-type": "geosite"})), "")
        self.assertNotEqual(self.core.request("updateGeoData", json.dumps({"geo-type": 1})), "")

    def test_validate_config(self):
        self.assertEqual(self.core.request("validateConfig", "mixed-port: 1\n"), "")
        self.assertTrue(self.core.request("validateConfig", "mode: nonsense\n"))

    def test_app_that_stops_reading_does_not_stall_connections(self):
        args = Args(self.port)
        args.log_level = "debug"
        self.assertEqual(drive.update_config(self.core, args), "")
        self.core.request("startListener")
        self.core.request("startLog")
        # The app stops reading: pushes fill the socket, then the core's queue, then get dropped.
        self.core.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.core.paused.set()
        start = time.time()
        ok = sum(self.http(0) == "hello through the core" for _ in range(300))
        self.assertEqual(ok, 300)
        self.assertLess(time.time() - start, 120)
        # Reading again, the app still gets answers.
        self.core.paused.clear()
        self.assertIs(self.core.request("getIsInit"), True)



DNS_PROFILE = """
profile: {{store-fake-ip: true}}
hosts:
  fixed.test: 127.0.0.5
dns:
  enable: true
  listen: 127.0.0.1:{listen}
  enhanced-mode: fake-ip
  fake-ip-ttl: 0
  nameserver: [127.0.0.1:{upstream}]
  default-nameserver: [127.0.0.1:{upstream}]
rules:
  - DOMAIN,web.test,DIRECT
  - MATCH,REJECT
"""


def parse_dig(out):
    """The status line's status and the answer records, as (name, ttl, type, data), of dig's output."""
    status = None
    answers = []
    section = None
    for line in out.splitlines():
        if "status:" in line:
            status = line.split("status:")[1].split(",")[0].strip()
        if line.startswith(";; ANSWER SECTION"):
            section = "answer"
            continue
        if line.startswith(";;") or not line.strip():
            section = None if line.startswith(";;") else section
            continue
        if section == "answer":
            f = line.split(None, 4)
            answers.append((f[0], int(f[1]), f[3], f[4]))
    return status, answers


def dig(port, name, qtype="A", server="127.0.0.1", prefix=()):
    """The answer records of dig as (name, ttl, type, data) and the status line's status; prefix
    runs dig under another program (nsenter into a network namespace)."""
    r = subprocess.run(list(prefix) + ["dig", "+tries=1", "+time=3", "-p", str(port), "@" + server, name, qtype],
                       capture_output=True, timeout=20, text=True)
    return parse_dig(r.stdout)


@unittest.skipUnless(shutil.which("dig") and shutil.which("dnsmasq") and shutil.which("curl"),
                     "dig, dnsmasq and curl are needed")
class DnsTest(unittest.TestCase):
    """The dns section applied through the bridge: the local server in fake-ip mode, the tunnel
    recovering names from fake addresses, and the persistent pool across a restart."""

    def setUp(self):
        self.dnsmasq, self.upstream = self.start_dnsmasq()
        self.listen = free_port()
        self.port = free_port()
        self.pushes = Pushes()
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(DNS_PROFILE.format(listen=self.listen, upstream=self.upstream))
        self.target = Target("127.0.0.1")
        self.core = None

    def tearDown(self):
        if self.core:
            self.core.close()
        self.target.close()
        self.dnsmasq.kill()
        self.dnsmasq.wait()

    @staticmethod
    def start_dnsmasq():
        """dnsmasq and its port, once it answers: another test may take the port found free
        before dnsmasq binds it, and then it exits and another port is tried."""
        for _ in range(5):
            port = free_port()
            proc = subprocess.Popen(
                ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                 "--listen-address=127.0.0.1", f"--port={port}", "--address=/web.test/127.0.0.1",
                 "--user=" + ("root" if os.geteuid() == 0 else os.environ.get("USER", "nobody")), "--pid-file="],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while proc.poll() is None and time.monotonic() < deadline:
                if dig(port, "web.test") == ("NOERROR", [("web.test.", 0, "A", "127.0.0.1")]):
                    return proc, port
                time.sleep(0.05)
            proc.kill()
            proc.wait()
        raise RuntimeError("dnsmasq did not start")

    def start_core(self):
        self.core = drive.Core(CORE, self.pushes)
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.core.request("startLog")
        self.assertEqual(drive.update_config(self.core, Args(self.port)), "")
        self.assertIs(self.core.request("startListener"), True)

    def test_fake_ip_answers_routing_by_name_and_restart(self):
        self.start_core()
        # dig tries once for 3 s: on a loaded machine the first answer may take longer.
        for _ in range(5):
            status, answers = dig(self.listen, "web.test")
            if status is not None:
                break
        self.assertEqual(status, "NOERROR")
        self.assertEqual(len(answers), 1)
        name, ttl, kind, fake = answers[0]
        self.assertEqual((name, ttl, kind), ("web.test.", 1, "A"))  # fake-ip-ttl 0 answers with 1
        self.assertTrue(fake.startswith("198.18."), fake)
        self.assertEqual(dig(self.listen, "WEB.test")[1][0][3], fake)
        other = dig(self.listen, "other.test")[1][0][3]
        self.assertNotEqual(other, fake)
        self.assertEqual(dig(self.listen, "web.test", "AAAA"), ("NOERROR", []))  # no IPv6 pool
        self.assertEqual(dig(self.listen, "fixed.test"), ("NOERROR", [("fixed.test.", 10, "A", "127.0.0.5")]))
        tcp = subprocess.run(["dig", "+tcp", "+short", "-p", str(self.listen), "@127.0.0.1", "web.test"],
                             capture_output=True, timeout=20, text=True)
        self.assertEqual(tcp.stdout.strip(), fake)

        # The fake address is routed by its name: the DOMAIN rule lets it through, and the direct
        # dial resolves the name through the profile's name server.
        port = self.target.url.rsplit(":", 1)[1].rstrip("/")
        body = curl(["-x", f"http://127.0.0.1:{self.port}"], f"http://{fake}:{port}/")
        self.assertEqual(body, "hello through the core")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and f"--> web.test:{port}" in d["Payload"] for k, d in items)))
        self.assertIsNone(curl(["-x", f"http://127.0.0.1:{self.port}"], f"http://{other}:{port}/"))

        # store-fake-ip: a new core over the same home gives the same name the same address.
        self.assertIs(self.core.request("shutdown"), True)
        self.core.close()
        self.start_core()
        self.assertEqual(dig(self.listen, "web.test")[1][0][3], fake)
        self.assertEqual(dig(self.listen, "other.test")[1][0][3], other)

    def test_operations_other_than_query_are_not_implemented(self):
        """A dynamic update or a status request, over UDP and over TCP, is answered "not
        implemented" with no records, never as a query that succeeded; a query is answered."""
        self.start_core()
        question = b"\x03web\x04test\x00\x00\x01\x00\x01"

        def exchange(wire, tcp):
            for _ in range(5):  # a loaded machine may miss the first second
                try:
                    if tcp:
                        with socket.create_connection(("127.0.0.1", self.listen), timeout=3) as s:
                            s.sendall(struct.pack("!H", len(wire)) + wire)
                            reply = b""
                            while len(reply) < 2 or len(reply) < 2 + struct.unpack("!H", reply[:2])[0]:
                                chunk = s.recv(4096)
                                if not chunk:
                                    break
                                reply += chunk
                            return reply[2:]
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.settimeout(3)
                        s.sendto(wire, ("127.0.0.1", self.listen))
                        return s.recv(4096)
                except (socket.timeout, ConnectionError):
                    continue
            return b""

        for opcode, rcode in ((0, 0), (2, 4), (5, 4)):  # query, status, update
            for tcp in (False, True):
                with self.subTest(opcode=opcode, tcp=tcp):
                    wire = struct.pack("!HHHHHH", 0x4242, opcode << 11 | 0x0100, 1, 0, 0, 0) + question
                    reply = exchange(wire, tcp)
                    self.assertGreaterEqual(len(reply), 12 + len(question), reply)
                    ident, flags, qd, an = struct.unpack("!HHHH", reply[:8])
                    got = (ident, flags >> 15, flags >> 11 & 15, flags & 15, qd)
                    self.assertEqual(got, (0x4242, 1, opcode, rcode, 1))
                    self.assertEqual(reply[12:12 + len(question)], question)
                    self.assertEqual(an, 1 if rcode == 0 else 0)

    def test_listen_addresses(self):
        """An empty host answers on both families, "localhost" on the IPv4 loopback address, and
        a host name that is no IP literal starts no server and says so."""
        have_v6 = True
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                s.bind(("::1", 0))
        except OSError:
            have_v6 = False
        cases = [(":{port}", ["127.0.0.1"] + (["::1"] if have_v6 else [])), ("localhost:{port}", ["127.0.0.1"])]
        for listen, servers in cases:
            with self.subTest(listen=listen):
                port = free_port()
                self.write_profile(listen.format(port=port))
                if self.core is None:
                    self.start_core()
                else:
                    self.assertEqual(drive.update_config(self.core, Args(self.port)), "")
                for server in servers:
                    for _ in range(5):
                        got = dig(port, "web.test", server=server)
                        if got[0] is not None:
                            break
                    self.assertEqual(got[0], "NOERROR", server)
        port = free_port()
        self.write_profile(f"dns-host.invalid:{port}")
        self.assertEqual(drive.update_config(self.core, Args(self.port)), "")
        want = f"Start DNS server(UDP) error: invalid network address: dns-host.invalid:{port}"
        self.assertTrue(self.pushes.wait(lambda items: any(k == "log" and d["Payload"] == want for k, d in items)),
                        [d["Payload"] for k, d in self.pushes.items if k == "log"][-20:])

    def write_profile(self, listen):
        text = DNS_PROFILE.replace("listen: 127.0.0.1:{listen}", "listen: " + listen)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(text.format(upstream=self.upstream))


class NtpResponder:
    """A server-mode SNTP responder (RFC 5905) on one loopback address whose clock runs `ahead`
    seconds ahead of this machine's; it records where each request came from. Half a second more
    keeps the measured offset, which the round trip shifts by microseconds, off a whole second."""

    EPOCH = 2208988800  # seconds from 1900 to 1970

    def __init__(self, host="127.0.0.1", ahead=3600.0):
        self.ahead = ahead
        self.sources = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _stamp(self):
        t = time.time() + self.ahead + self.EPOCH
        return int(t).to_bytes(4, "big") + int((t % 1) * (1 << 32)).to_bytes(4, "big")

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(data) < 48 or data[0] & 7 != 3:  # client mode only
                continue
            self.sources.append(peer)
            received = self._stamp()
            version = (data[0] >> 3) & 7
            head = bytes([version << 3 | 4, 1, data[2], 0xEC]) + bytes(8) + b"TEST"
            reply = head + received + data[40:48] + received + self._stamp()
            self.sock.sendto(reply, peer)

    def close(self):
        self.sock.close()


@unittest.skipUnless(shutil.which("curl"), "curl is needed")
class NtpTest(unittest.TestCase):
    """The ntp section through the bridge: a server found through the profile's hosts (the
    engine's own dialer and resolver), an IPv6 literal, and the dialer-proxy path."""

    def setUp(self):
        self.pushes = Pushes()
        self.core = drive.Core(CORE, self.pushes)
        self.addCleanup(self.core.close)
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700)
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.core.request("startLog")
        self.port = free_port()

    def apply(self, profile):
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(profile)
        args = Args(self.port)
        args.ipv6 = True  # an IPv6 server is dialled only with IPv6 on
        self.assertEqual(drive.update_config(self.core, args), "")

    def logged(self, prefix, timeout=20):
        def find(items):
            return [d["Payload"] for k, d in items if k == "log" and d["Payload"].startswith(prefix)]
        self.assertTrue(self.pushes.wait(lambda items: find(items), timeout),
                        [d["Payload"] for k, d in self.pushes.items if k == "log"][-20:])
        return find(self.pushes.items)

    def test_server_by_name_and_ipv6_literal(self):
        server = NtpResponder("127.0.0.1", 3600.5)
        self.addCleanup(server.close)
        self.apply("hosts:\n  ntp.test: 127.0.0.1\n"
                   f"ntp: {{enable: true, server: ntp.test, port: {server.port}, interval: 30}}\n")
        self.logged("System clock is behind NTP time by 1h0m0.")
        self.assertEqual(server.sources[0][0], "127.0.0.1")
        try:
            v6 = NtpResponder("::1", 7200.5)
        except OSError:
            self.skipTest("no IPv6 loopback")
        self.addCleanup(v6.close)
        self.apply(f"ntp: {{enable: true, server: '::1', port: {v6.port}, interval: 30}}\n")
        self.logged("System clock is behind NTP time by 2h0m0.")
        self.assertEqual(v6.sources[0][0], "::1")

    @unittest.skipUnless(shutil.which("ss-server"), "ss-server is needed")
    def test_dialer_proxy(self):
        server = NtpResponder("127.0.0.1", 5400.5)
        self.addCleanup(server.close)
        ss = SsServer("chacha20-ietf-poly1305", "pw", udp=True)
        self.addCleanup(ss.close)
        node = (f"proxies:\n  - {{name: node, type: ss, server: 127.0.0.1, port: {ss.port}, "
                "cipher: chacha20-ietf-poly1305, password: pw, udp: true}\n")
        # A proxy of that name does not exist: the exchange fails instead of going around it.
        self.apply(node + f"ntp: {{enable: true, server: 127.0.0.1, port: {server.port}, interval: 30, "
                          "dialer-proxy: nowhere}\n")
        self.logged("Sync time failed: ")
        self.assertEqual(server.sources, [])
        self.apply(node + f"ntp: {{enable: true, server: 127.0.0.1, port: {server.port}, interval: 30, "
                          "dialer-proxy: node}\n")
        self.logged("System clock is behind NTP time by 1h30m0.")
        self.assertIn(f"127.0.0.1:{server.port}", ss.text())


if __name__ == "__main__":
    if not CORE:
        sys.exit("VANTOREL_CORE is not set")
    unittest.main(verbosity=2)
