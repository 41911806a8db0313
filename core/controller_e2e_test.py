#!/usr/bin/env python3
"""The real VantorelCore, started and configured the way the app does it, with its external
controller on: the provider routes and the bridge's external providers against a live
subscription server and an ss-server node, the first loads of providers pushed as "loaded" while
connections from applications wait, a url-test group's node used from the first connection after
its subscription's first load, the memory of a delay test over a thousand silent nodes given back,
/dns/query against unbound with dig's rendering of the same answers, and POST /restart into a
program file replaced on disk.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import base64
import errno
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
CORE = os.environ.get("VANTOREL_CORE", "")

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from core_e2e import Pushes, SsServer, free_port, load_drive, sanitized  # noqa: E402

drive = load_drive(SOURCE)

SECRET = "s3cret"
ZERO_TIME = "0001-01-01T00:00:00Z"


class Origin:
    """A loopback HTTP server: fixed files (the subscription with its usage header, a rule set),
    requests counted by path, and paths that wait for a release before answering."""

    def __init__(self, files):
        self.files = dict(files)
        self.hits = {}
        self.held = {}  # path -> threading.Event that releases its answer
        self.lock = threading.Lock()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):  # delay tests ask with HEAD
                with origin.lock:
                    origin.hits[self.path] = origin.hits.get(self.path, 0) + 1
                self.send_response(204)
                self.end_headers()

            def do_GET(self):
                with origin.lock:
                    origin.hits[self.path] = origin.hits.get(self.path, 0) + 1
                    gate = origin.held.get(self.path)
                if gate is not None:
                    gate.wait(30)
                body = origin.files.get(self.path)
                if body is None:
                    body = b"hello from the origin"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                if self.path.startswith("/sub"):
                    self.send_header("subscription-userinfo", "upload=11; download=22; total=3333; expire=1900000000")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def close(self):
        for gate in self.held.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()


class Api:
    """The controller's REST routes with the bearer secret."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, timeout=30):
        req = urllib.request.Request(self.base + path, method=method,
                                     headers={"Authorization": "Bearer " + SECRET})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                body = r.read()
                return r.status, json.loads(body) if body else None
        except urllib.error.HTTPError as e:
            body = e.read()
            return e.code, json.loads(body) if body else None

    def wait_up(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.call("GET", "/version", timeout=2)
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the controller did not start")


def curl(mixed, url, timeout=10):
    r = subprocess.run(["curl", "-sf", "--max-time", str(timeout), "--noproxy", "", "-x", f"http://127.0.0.1:{mixed}",
                        url], capture_output=True, timeout=timeout + 10)
    return r.stdout.decode() if r.returncode == 0 else None


def update_params(mixed, controller, profile_id="p", patch=False, test_url=None):
    """updateConfig's data as the app sends it, with the controller's address among its settings
    (and the app's test URL when given)."""

    class Args:
        pass

    a = Args()
    a.port, a.mode, a.log_level, a.profile_id, a.geo_base = mixed, "rule", "info", profile_id, "http://127.0.0.1:1/"
    settings = drive.app_settings(a)
    settings["external-controller"] = f"127.0.0.1:{controller}"
    params = {"is-patch": patch, "is-compatible": True, "selected-map": None, "override-dns": False,
              "only-statistics-proxy": False}
    if test_url is not None:
        params["test-url"] = test_url
    return json.dumps({"profile-id": profile_id, "config": settings, "params": params})


def listening_inode(port):
    """The inode of the socket that listens on the loopback port, or None."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return fields[9]
    return None


class CoreCase(unittest.TestCase):
    def start_core(self, profile, core_path=CORE):
        self.pushes = Pushes()
        self.core = drive.Core(core_path, self.pushes, core_output=None if os.environ.get("VANTOREL_CORE_OUTPUT") else subprocess.DEVNULL)
        self.addCleanup(self.core.close)
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.write_profile(profile)
        self.assertIs(self.core.request("initZelvo", self.home), True)
        self.mixed, self.controller = free_port(), free_port()
        self.api = Api(self.controller)

    def write_profile(self, text, profile_id="p"):
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700, exist_ok=True)
        with open(os.path.join(self.home, "profiles", profile_id + ".yaml"), "w") as f:
            f.write(text)

    def apply(self, test_url=None):
        # Every apply closes the control server and opens a new one after it has answered: a
        # client that came in between would meet a closed port or have its connection cut.
        before = listening_inode(self.controller)
        reply = self.core.request("updateConfig", update_params(self.mixed, self.controller, test_url=test_url))
        deadline = time.monotonic() + 5
        while reply == "" and listening_inode(self.controller) in (None, before) and time.monotonic() < deadline:
            time.sleep(0.02)
        return reply


PROVIDERS_PROFILE = """
secret: {secret}
proxy-providers:
  sub:
    type: http
    url: {origin}/sub.yaml
    interval: 3600
    health-check: {{enable: true, url: {origin}/generate_204, interval: 3600, expected-status: "200/204"}}
rule-providers:
  blocked:
    type: http
    behavior: domain
    url: {origin}/rules.yaml
    interval: 3600
  local:
    type: inline
    behavior: classical
    payload: ["DOMAIN,inline.test,REJECT"]
proxy-groups:
  - {{name: G, type: select, use: [sub]}}
rules:
  - RULE-SET,blocked,REJECT
  - DOMAIN,via-node.test,G
  - MATCH,DIRECT
"""

SUBSCRIPTION = """
proxies:
  - {{name: node-a, type: ss, server: 127.0.0.1, port: {port}, cipher: aes-256-gcm, password: pw-node}}
  - {{name: "node b", type: ss, server: 127.0.0.1, port: {port}, cipher: aes-256-gcm, password: pw-node}}
"""


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class ProvidersTest(CoreCase):
    def setUp(self):
        self.node = SsServer("aes-256-gcm", "pw-node")
        self.addCleanup(self.node.close)
        self.origin = Origin({"/sub.yaml": SUBSCRIPTION.format(port=self.node.port).encode(),
                              "/rules.yaml": b"payload:\n  - blocked.test\n"})
        self.addCleanup(self.origin.close)
        self.start_core(PROVIDERS_PROFILE.format(secret=SECRET, origin=self.origin.url))
        self.assertEqual(self.apply(), "")
        self.assertTrue(self.pushes.wait(lambda items: {"sub", "blocked"} <= {d for k, d in items if k == "loaded"}, 20),
                        self.pushes.items)
        self.api.wait_up()

    def first_check_done(self, timeout=20):
        """The provider list once the health check that loading "sub" started in the background has
        a result for each node under the provider's URL (a node records its own history first)."""
        deadline = time.monotonic() + timeout
        while True:
            code, body = self.api.call("GET", "/providers/proxies")
            self.assertEqual(code, 200)
            sub = body["providers"]["sub"]
            if all(p["extra"].get(sub["testUrl"], {}).get("history") for p in sub["proxies"]):
                return body
            if time.monotonic() > deadline:
                self.fail(f"the first health check did not finish: {sub}")
            time.sleep(0.05)

    def test_proxy_provider_routes(self):
        api = self.api
        # A provider with its health check on tests its nodes as soon as they load, in the background:
        # the two reads of "sub" below agree only once that check has ended.
        providers = self.first_check_done()["providers"]
        self.assertEqual(set(providers), {"default", "sub"})
        sub = providers["sub"]
        self.assertEqual(list(sub), ["name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                     "updatedAt", "subscriptionInfo"])
        self.assertEqual((sub["type"], sub["vehicleType"], sub["expectedStatus"]), ("Proxy", "HTTP", "200/204"))
        self.assertEqual([p["name"] for p in sub["proxies"]], ["node-a", "node b"])
        self.assertEqual(sub["subscriptionInfo"], {"Upload": 11, "Download": 22, "Total": 3333, "Expire": 1900000000})
        self.assertRegex(sub["updatedAt"], r"^20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        # Both nodes passed the provider's check through ss-server to the origin.
        self.assertGreaterEqual(self.origin.count("/generate_204"), 2)
        for p in sub["proxies"]:
            self.assertTrue(p["alive"] and p["history"][-1]["delay"] > 0, p)
            self.assertTrue(p["extra"][sub["testUrl"]]["alive"], p)
        # The provider over the configuration's own groups never loads anything.
        self.assertEqual(providers["default"]["updatedAt"], ZERO_TIME)
        self.assertNotIn("subscriptionInfo", providers["default"])

        self.assertEqual(api.call("GET", "/providers/proxies/sub"), (200, sub))
        self.assertEqual(api.call("GET", "/providers/proxies/nosuch"), (404, {"message": "Resource not found"}))
        code, proxy = api.call("GET", "/providers/proxies/sub/node%20b")
        self.assertEqual((code, proxy["name"], proxy["type"]), (200, "node b", "Shadowsocks"))
        self.assertEqual(api.call("GET", "/providers/proxies/sub/nosuch"), (404, {"message": "Resource not found"}))

        # A single proxy's delay test goes through the node to the origin.
        self.assertEqual(api.call("GET", "/providers/proxies/sub/node-a/healthcheck"), (400, {"message": "Body invalid"}))
        url = urllib.parse.quote(self.origin.url + "/delay", safe="")
        code, delay = api.call("GET", f"/providers/proxies/sub/node-a/healthcheck?timeout=5000&url={url}")
        self.assertEqual(code, 200, delay)
        self.assertGreater(delay["delay"], 0)
        self.assertGreaterEqual(self.origin.count("/delay"), 1)
        self.assertIn(f"127.0.0.1:{self.origin.port}", self.node.text())
        # The provider's health check tests both nodes against its own URL.
        self.assertEqual(api.call("GET", "/providers/proxies/sub/healthcheck"), (204, None))
        self.assertGreaterEqual(self.origin.count("/generate_204"), 2)

        # An update fetches the subscription again; the configuration's own provider does nothing.
        fetched = self.origin.count("/sub.yaml")
        self.assertEqual(api.call("PUT", "/providers/proxies/sub"), (204, None))
        self.assertEqual(self.origin.count("/sub.yaml"), fetched + 1)
        self.assertEqual(api.call("PUT", "/providers/proxies/default"), (204, None))
        # A subscription server that is gone: 503 with the download's error, the nodes stay.
        self.origin.close()
        code, err = api.call("PUT", "/providers/proxies/sub")
        self.assertEqual(code, 503)
        self.assertTrue(err["message"], err)
        self.assertEqual(len(api.call("GET", "/providers/proxies/sub")[1]["proxies"]), 2)

    def test_rule_provider_routes(self):
        api = self.api
        code, body = api.call("GET", "/providers/rules")
        self.assertEqual(code, 200)
        blocked, local = body["providers"]["blocked"], body["providers"]["local"]
        self.assertEqual(list(blocked), ["behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt"])
        self.assertEqual((blocked["behavior"], blocked["format"], blocked["ruleCount"], blocked["vehicleType"]),
                         ("Domain", "YamlRule", 1, "HTTP"))
        self.assertNotEqual(blocked["updatedAt"], ZERO_TIME)
        self.assertEqual((local["vehicleType"], local["payload"]), ("Inline", ["DOMAIN,inline.test,REJECT"]))
        self.assertIsNone(curl(self.mixed, "http://blocked.test/"))  # REJECT: no such host is ever asked

        fetched = self.origin.count("/rules.yaml")
        self.assertEqual(api.call("PUT", "/providers/rules/blocked"), (204, None))
        self.assertEqual(self.origin.count("/rules.yaml"), fetched + 1)
        before = local["updatedAt"]
        time.sleep(0.01)
        self.assertEqual(api.call("PUT", "/providers/rules/local"), (204, None))
        after = api.call("GET", "/providers/rules")[1]["providers"]["local"]
        self.assertNotEqual(after["updatedAt"], before)
        self.assertEqual(after["payload"], local["payload"])
        self.assertEqual(api.call("PUT", "/providers/rules/nosuch"), (404, {"message": "Resource not found"}))

    def test_external_providers_over_the_bridge(self):
        core = self.core
        self.assertEqual(core.request("getExternalProvider", "blocked"), "")  # before the first list
        listed = json.loads(core.request("getExternalProviders"))
        self.assertEqual([p["name"] for p in listed], ["blocked", "sub"])  # "local" is inline
        blocked, sub = listed
        self.assertEqual((blocked["type"], blocked["vehicle-type"], blocked["count"], blocked["subscription-info"]),
                         ("Rule", "HTTP", 1, None))
        self.assertTrue(blocked["path"].startswith(self.home), blocked["path"])
        self.assertNotEqual(blocked["update-at"], ZERO_TIME)
        self.assertEqual((sub["type"], sub["count"]), ("Proxy", 2))
        self.assertEqual(sub["subscription-info"], {"Upload": 11, "Download": 22, "Total": 3333, "Expire": 1900000000})
        self.assertEqual(json.loads(core.request("getExternalProvider", "blocked")), blocked)
        self.assertEqual(core.request("getExternalProvider", "local"), "")

        side = lambda name, data: core.request("sideLoadExternalProvider",
                                               json.dumps({"providerName": name, "data": data}))
        self.assertEqual(side("local", "payload: []"), "not external provider")
        # Rules loaded by hand replace the downloaded ones, on disk too.
        self.assertEqual(side("blocked", "payload:\n  - a.test\n  - b.test\n"), "")
        self.assertEqual(json.loads(core.request("getExternalProvider", "blocked"))["count"], 2)
        with open(blocked["path"]) as f:
            self.assertIn("b.test", f.read())
        self.assertIsNone(curl(self.mixed, f"http://b.test:{self.origin.port}/"))
        # Content that does not parse is refused and the rules in force stay.
        self.assertNotEqual(side("blocked", "payload: [unclosed"), "")
        self.assertEqual(json.loads(core.request("getExternalProvider", "blocked"))["count"], 2)
        # An update downloads again.
        self.assertEqual(core.request("updateExternalProvider", "blocked"), "")
        self.assertEqual(json.loads(core.request("getExternalProvider", "blocked"))["count"], 1)
        self.assertEqual(core.request("updateExternalProvider", "nosuch"), "external provider is not exist")

    def test_connections_wait_while_providers_load(self):
        self.assertIs(self.core.request("startListener"), True)
        target = self.origin.url + "/target"
        self.assertEqual(curl(self.mixed, target), "hello from the origin")
        # A new provider whose download is held back keeps the engine loading.
        self.origin.files["/sub-slow.yaml"] = self.origin.files["/sub.yaml"]
        gate = self.origin.held.setdefault("/sub-slow.yaml", threading.Event())
        profile = PROVIDERS_PROFILE.format(secret=SECRET, origin=self.origin.url).replace(
            "rule-providers:", f"  slow:\n    type: http\n    url: {self.origin.url}/sub-slow.yaml\n"
                               "    interval: 3600\nrule-providers:")
        self.write_profile(profile)
        reply = []
        t = threading.Thread(target=lambda: reply.append(self.apply()))
        t.start()
        deadline = time.monotonic() + 20
        while self.origin.count("/sub-slow.yaml") == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.origin.count("/sub-slow.yaml"), 1, "the provider's download did not start")
        # The provider's own download went out through the rules; an application's connection is
        # refused meanwhile.
        self.assertIsNone(curl(self.mixed, target, timeout=5))
        self.assertNotIn("slow", self.pushes.of("loaded"))
        gate.set()
        t.join(30)
        self.assertEqual(reply, [""])
        self.assertTrue(self.pushes.wait(lambda items: ("loaded", "slow") in items, 20))
        self.assertEqual(curl(self.mixed, target), "hello from the origin")



@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class FirstLoadThroughTheRulesTest(CoreCase):
    """A url-test group over a subscription that the rules send through the group itself: the
    provider's first download, made while the profile is applied, finds the group without members
    and goes out directly; the connections after the apply go through the subscription's node."""

    def test_connections_after_the_first_load_use_a_member(self):
        node = SsServer("aes-256-gcm", "pw-node")
        self.addCleanup(node.close)
        origin = Origin({"/sub.yaml": SUBSCRIPTION.format(port=node.port).encode()})
        self.addCleanup(origin.close)
        self.start_core(f"secret: {SECRET}\nproxy-providers:\n  sub: {{type: http, url: {origin.url}/sub.yaml}}\n"
                        "proxy-groups:\n  - {name: auto, type: url-test, use: [sub]}\nrules:\n  - MATCH,auto\n")
        self.assertEqual(self.apply(), "")
        self.assertIs(self.core.request("startListener"), True)
        self.assertEqual(origin.count("/sub.yaml"), 1)
        self.assertEqual(curl(self.mixed, origin.url + "/target"), "hello from the origin")
        self.assertIn(f"127.0.0.1:{origin.port}", node.text())
        self.api.wait_up()
        self.assertEqual(self.api.call("GET", "/proxies/auto")[1]["now"], "node-a")


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class FailoverOverASubscriptionTest(CoreCase):
    """Fallback and URL-test groups over a subscription whose provider has no health check of its
    own (and whose group url the app clears): the node that stops answering is left by the next
    connection, as soon as its refused dial has had the group's providers tested."""

    def test_a_dead_node_is_left(self):
        nodes = [SsServer("aes-256-gcm", "pw-node") for _ in range(2)]
        for n in nodes:
            self.addCleanup(n.close)
        origin = Origin({"/sub.yaml": ("proxies:\n" + "".join(
            f"  - {{name: n{i}, type: ss, server: 127.0.0.1, port: {n.port}, cipher: aes-256-gcm, password: pw-node}}\n"
            for i, n in enumerate(nodes))).encode()})
        self.addCleanup(origin.close)
        other = Origin({})  # reached through the URL-test group
        self.addCleanup(other.close)
        self.start_core(f"secret: {SECRET}\nproxy-providers:\n  sub: {{type: http, url: {origin.url}/sub.yaml}}\n"
                        "proxy-groups:\n  - {name: F, type: fallback, use: [sub]}\n"
                        "  - {name: U, type: url-test, use: [sub]}\n"
                        f"rules:\n  - DST-PORT,{other.port},U\n  - MATCH,F\n")
        self.assertEqual(self.apply(test_url=origin.url + "/generate_204"), "")
        self.assertIs(self.core.request("startListener"), True)
        self.api.wait_up()
        self.assertEqual([self.api.call("GET", "/proxies/" + g)[1]["now"] for g in ("F", "U")], ["n0", "n0"])
        nodes[0].proc.terminate()
        nodes[0].proc.wait(5)
        for url in (origin.url + "/target", other.url + "/target"):
            self.assertEqual(curl(self.mixed, url), "hello from the origin", url)
        self.assertEqual([self.api.call("GET", "/proxies/" + g)[1]["now"] for g in ("F", "U")], ["n1", "n1"])
        self.assertIn(f"127.0.0.1:{other.port}", nodes[1].text())


# Memory given back cannot show under a sanitizer: its allocator holds freed memory in its quarantine.
SANITIZED = sanitized(CORE)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

QUARANTINE = "a sanitizer's allocator holds freed memory in its quarantine: no trim can show"


class GroupDelayTestMemoryTest(CoreCase):
    """A dashboard's delay test of a group of 1,000 Hysteria2 nodes whose servers never answer:
    every node is dialled at once, and the core's memory comes back after each test."""

    @unittest.skipIf(SANITIZED, QUARANTINE)
    def test_memory_comes_back_after_each_test(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # bound, never read
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        port = silent.getsockname()[1]
        nodes = "".join(f"  - {{name: n{i}, type: hysteria2, server: 127.0.0.1, port: {port}, password: pw, "
                        "sni: localhost, skip-cert-verify: true}\n" for i in range(1000))
        origin = Origin({"/sub.yaml": ("proxies:\n" + nodes).encode()})
        self.addCleanup(origin.close)
        self.start_core(f"secret: {SECRET}\nproxy-providers:\n  sub: {{type: http, url: {origin.url}/sub.yaml}}\n"
                        "proxy-groups:\n  - {name: G, type: select, use: [sub]}\nrules:\n  - MATCH,DIRECT\n")
        self.assertEqual(self.apply(), "")
        self.api.wait_up()

        def rss_kib():
            with open(f"/proc/{self.core.proc.pid}/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

        after_apply = rss_kib()
        url = urllib.parse.quote("http://127.0.0.1:1/", safe="")
        for k in (1, 2, 3):
            self.assertEqual(self.api.call("GET", f"/group/G/delay?url={url}&timeout=500")[0], 504)
            # Each test holds some 100 MiB while its handshakes wait. Kept by the allocator, one
            # test left the core 133 MiB larger, two 145 MiB even with the read buffers taken
            # only as datagrams come; given back, 20 to 30 MiB stay.
            deadline = time.monotonic() + 10
            while rss_kib() > after_apply + (96 << 10) and time.monotonic() < deadline:
                time.sleep(0.1)
            if os.environ.get("SHOW_RSS"):
                print(k, (rss_kib() - after_apply) >> 10, "MiB", file=sys.stderr)
            self.assertLessEqual(rss_kib(), after_apply + (96 << 10), f"test {k}, {after_apply} KiB after the apply")


    @unittest.skipIf(SANITIZED, QUARANTINE)
    def test_memory_comes_back_after_the_health_check_of_a_large_group(self):
        # A url-test group over 3,000 nodes: every apply checks them all, and what the checks
        # leave idle goes back when they end (the allocator kept some 20 MiB more than a forced
        # release leaves).
        closed = free_port()
        nodes = "".join(f"  - {{name: n{i}, type: ss, server: 127.0.0.1, port: {closed}, cipher: aes-128-gcm, "
                        f"password: pw{i}}}\n" for i in range(3000))
        self.start_core(f"secret: {SECRET}\nproxies:\n{nodes}proxy-groups:\n  - {{name: U, type: url-test, "
                        "interval: 3600, lazy: true, proxies: [" + ", ".join(f"n{i}" for i in range(3000)) +
                        "]}\nrules:\n  - MATCH,U\n")
        for _ in range(3):
            self.assertEqual(self.apply(test_url=f"http://127.0.0.1:{closed}/"), "")
        self.api.wait_up()

        # The members are checked ten at a time in their order (the whole table is not asked for:
        # its answer would leave memory of its own).
        def checked():
            return sum(1 for i in range(2990, 3000) if self.api.call("GET", f"/proxies/n{i}")[1]["history"])

        deadline = time.monotonic() + 30
        while checked() < 10 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(checked(), 10)
        # The last tests' ends, and the release after them: on a busy machine the checks of the
        # earlier applies may still be ending, so the size is read once it has settled.
        kept, deadline = rss_kib(self.core.proc.pid), time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(1)
            last, kept = kept, rss_kib(self.core.proc.pid)
            if abs(kept - last) < 512:
                break
        self.assertIs(self.core.request("forceGc"), True)
        time.sleep(1)
        now = rss_kib(self.core.proc.pid)
        if os.environ.get("SHOW_RSS"):
            print(kept >> 10, now >> 10, "MiB", file=sys.stderr)
        self.assertLessEqual(kept - now, 8 << 10, f"{kept} KiB before a forced release, {now} after")


class EndlessBody:
    """An HTTP server that answers 200 and then sends its body without end (no length, never
    closing), as a broken or hostile subscription server may."""

    def __init__(self):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    self.request.recv(65536)
                    self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
                    chunk = b"a" * 65536
                    while True:
                        self.request.sendall(chunk)
                except OSError:
                    pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


BOM = b"\xef\xbb\xbf"


@unittest.skipUnless(shutil.which("curl"), "curl is needed")
class SubscriptionBodiesTest(CoreCase):
    """Provider bodies as subscription and rule-list servers publish them, loaded over HTTP."""

    def test_lists_saved_with_a_byte_order_mark_keep_their_first_entry(self):
        userinfo = base64.urlsafe_b64encode(b"aes-256-gcm:pw").decode().rstrip("=")
        links = f"ss://{userinfo}@127.0.0.1:1#first\r\nss://{userinfo}@127.0.0.1:1#second\r\n".encode()
        origin = Origin({
            "/links.txt": BOM + links,
            "/links.b64": BOM + base64.b64encode(links),
            "/links-inner.b64": base64.b64encode(BOM + links),
            "/domains.txt": BOM + b"bom-domain.test\r\nsecond-domain.test\r\n",
            "/classical.txt": BOM + b"DOMAIN,bom-classical.test\n",
        })
        self.addCleanup(origin.close)
        names = ["bom-domain.test", "second-domain.test", "bom-classical.test", "other.test"]
        profile = (f"secret: {SECRET}\nhosts:\n" + "".join(f"  {n}: 127.0.0.1\n" for n in names) +
                   "proxy-providers:\n" +
                   "".join(f"  {k}: {{type: http, url: {origin.url}/{f}, interval: 3600}}\n"
                           for k, f in (("plain", "links.txt"), ("b64", "links.b64"), ("inner", "links-inner.b64"))) +
                   "rule-providers:\n"
                   f"  domains: {{type: http, behavior: domain, format: text, url: {origin.url}/domains.txt}}\n"
                   f"  classical: {{type: http, behavior: classical, format: text, url: {origin.url}/classical.txt}}\n"
                   "rules:\n  - RULE-SET,domains,REJECT\n  - RULE-SET,classical,REJECT\n  - MATCH,DIRECT\n")
        self.start_core(profile)
        self.assertEqual(self.apply(), "")
        self.assertTrue(self.pushes.wait(
            lambda items: {"plain", "b64", "inner", "domains", "classical"} <= {d for k, d in items if k == "loaded"}, 20),
            self.pushes.items)
        self.api.wait_up()
        providers = self.api.call("GET", "/providers/proxies")[1]["providers"]
        for name in ("plain", "b64", "inner"):
            with self.subTest(provider=name):
                self.assertEqual([p["name"] for p in providers[name]["proxies"]], ["first", "second"])
        rules = self.api.call("GET", "/providers/rules")[1]["providers"]
        self.assertEqual((rules["domains"]["ruleCount"], rules["classical"]["ruleCount"]), (2, 1))
        # Each list's first entry routes as written: the hosts it names are refused.
        self.assertIs(self.core.request("startListener"), True)
        port = origin.port
        for host in names[:3]:
            with self.subTest(host=host):
                self.assertIsNone(curl(self.mixed, f"http://{host}:{port}/"))
        self.assertEqual(curl(self.mixed, f"http://other.test:{port}/"), "hello from the origin")

    def test_a_body_without_end_fails_the_load_and_memory_stays_bounded(self):
        server = EndlessBody()
        self.addCleanup(server.close)
        profile = (f"secret: {SECRET}\nproxy-providers:\n"
                   f"  endless: {{type: http, url: {server.url}/sub.yaml, interval: 3600}}\n"
                   "rule-providers:\n"
                   f"  endless-rules: {{type: http, behavior: domain, format: text, url: {server.url}/rules.txt}}\n"
                   "rules:\n  - RULE-SET,endless-rules,REJECT\n  - MATCH,DIRECT\n")
        self.start_core(profile)
        self.core.request("startLog")
        self.assertEqual(self.apply(), "")
        for line in ("initial proxy provider endless error: response body is larger than 128 MiB",
                     "initial rule provider endless-rules error: response body is larger than 128 MiB"):
            self.assertTrue(self.pushes.wait(lambda items: ("log", line) in
                                             [(k, d.get("Payload")) for k, d in items if k == "log"], 10),
                            [d["Payload"] for k, d in self.pushes.items if k == "log"][-20:])
        self.assertFalse({"endless", "endless-rules"} & set(self.pushes.of("loaded")))
        # The peak of the core's resident memory: the downloads were cut off, not held until their
        # time-out (a body sent at loopback speed for 20 s is gigabytes).
        with open(f"/proc/{self.core.proc.pid}/status") as f:
            peak_kib = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        self.assertLess(peak_kib, 1 << 20)
        # The core still answers and routes.
        self.assertIs(self.core.request("startListener"), True)
        self.assertEqual(self.api.wait_up()[0], 200)


    @unittest.skipIf(SANITIZED, QUARANTINE)
    def test_refreshing_a_large_rule_set_gives_its_memory_back(self):
        lines = lambda k: "".join(f"+.d{k}x{i}.example.test\n" for i in range(300000)).encode()
        origin = Origin({"/big.txt": lines(0)})
        self.addCleanup(origin.close)
        self.start_core(f"secret: {SECRET}\nrule-providers:\n"
                        f"  big: {{type: http, behavior: domain, format: text, url: {origin.url}/big.txt}}\n"
                        "rules:\n  - RULE-SET,big,REJECT\n  - MATCH,DIRECT\n")
        self.assertEqual(self.apply(), "")

        def rss_kib():
            with open(f"/proc/{self.core.proc.pid}/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

        after_apply = rss_kib()
        self.assertEqual(json.loads(self.core.request("getExternalProviders"))[0]["count"], 300000)
        for k in (1, 2, 3):
            origin.files["/big.txt"] = lines(k)
            self.assertEqual(self.core.request("updateExternalProvider", "big"), "")
            # Each refresh builds a new set of 300,000 names (over 170 MiB of small blocks while it
            # is built, kept by the allocator unless given back) and drops the old one. On 15 cores
            # the process still ends each refresh about 20 MiB larger (75 after three; 530 without
            # the release), hence the bound.
            deadline = time.monotonic() + 10
            while rss_kib() > after_apply + (128 << 10) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(rss_kib(), after_apply + (128 << 10), f"refresh {k}, {after_apply} KiB after the apply")


# Records of every type the DNS codec writes by name, served by unbound; dig +short renders the
# same answers for comparison.
UNBOUND_RECORDS = [
    ("a.test.", "A", "192.0.2.7"),
    ("a.test.", "AAAA", "2001:db8::7"),
    ("mapped.test.", "AAAA", "::ffff:192.0.2.9"),
    ("alias.test.", "CNAME", "a.test."),
    ("test.", "NS", "ns1.test."),
    ("test.", "SOA", "ns1.test. admin.test. 2024010101 7200 3600 1209600 300"),
    ("ptr.test.", "PTR", "a.test."),
    ("hinfo.test.", "HINFO", '"x86-64" "Linux"'),
    ("mx.test.", "MX", "10 mail.test."),
    ("txt.test.", "TXT", '"hello world" "with \\"quotes\\"" "semi;colon"'),
    ("spf.test.", "SPF", '"v=spf1 -all"'),
    ("_sip._tcp.test.", "SRV", "10 60 5060 sip.test."),
    ("naptr.test.", "NAPTR", '100 10 "U" "E2U+sip" "!^.*$!sip:info@test!" .'),
    ("dname.test.", "DNAME", "other.test."),
    ("ds.test.", "DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("key.test.", "DNSKEY", "257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ=="),
    ("_443._tcp.tlsa.test.", "TLSA", "3 1 1 0C72AC70B745AC19998811B131D662C9AC69DBDBE7CB23E5B514B56664C5D3D6"),
    ("svc.test.", "SVCB", '1 svc-target.test. alpn="h2,h3" port=8443 ipv4hint=192.0.2.1,192.0.2.2'),
    ("https.test.", "HTTPS", '1 . alpn="h2" no-default-alpn ipv6hint=2001:db8::1'),
    ("alias-mode.test.", "HTTPS", "0 pool.test."),
    ("caa.test.", "CAA", '0 issue "ca.example.net"'),
    ("nsec.test.", "NSEC", "next.test. A MX RRSIG NSEC TYPE1234"),
]

DNS_PROFILE = """
secret: {secret}
dns:
  enable: true
  nameserver: [127.0.0.1:{upstream}]
  default-nameserver: [127.0.0.1:{upstream}]
"""


def dig_short(port, name, qtype):
    r = subprocess.run(["dig", "+short", "+tries=2", "+time=3", "-p", str(port), "@127.0.0.1", name, qtype],
                       capture_output=True, text=True, timeout=20)
    return [line for line in r.stdout.splitlines() if line.strip()]


def unsplit(qtype, text):
    """dig breaks long base64 and hex fields into groups; the presentation form is the same text
    with the groups joined."""
    fixed = {"DS": 3, "DNSKEY": 3, "TLSA": 3}.get(qtype)
    if fixed is None:
        return text
    parts = text.split()
    return " ".join(parts[:fixed] + ["".join(parts[fixed:])])


@unittest.skipUnless(shutil.which("unbound") and shutil.which("dig"), "unbound and dig are needed")
class DnsQueryTest(CoreCase):
    def start_unbound(self):
        d = tempfile.mkdtemp(prefix="vantorel-unbound-")
        self.addCleanup(shutil.rmtree, d, True)
        for _ in range(5):
            port = free_port()
            conf = ["server:", f"  interface: 127.0.0.1@{port}", "  do-daemonize: no", '  username: ""',
                    '  chroot: ""', f'  directory: "{d}"', '  pidfile: ""', "  use-syslog: no", "  do-ip6: no",
                    "  access-control: 127.0.0.0/8 allow", '  local-zone: "test." static']
            conf += [f"  local-data: '{n} 300 IN {t} {v}'" for n, t, v in UNBOUND_RECORDS]
            with open(os.path.join(d, "unbound.conf"), "w") as f:
                f.write("\n".join(conf) + "\n")
            proc = subprocess.Popen(["unbound", "-d", "-c", os.path.join(d, "unbound.conf")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while proc.poll() is None and time.monotonic() < deadline:
                if dig_short(port, "a.test", "A") == ["192.0.2.7"]:
                    self.addCleanup(lambda p=proc: (p.kill(), p.wait()))
                    return port
                time.sleep(0.1)
            proc.kill()
            proc.wait()
        self.fail("unbound did not start")

    def test_answers_in_presentation_form_as_dig_renders_them(self):
        upstream = self.start_unbound()
        self.start_core(DNS_PROFILE.format(secret=SECRET, upstream=upstream))
        self.assertEqual(self.apply(), "")
        self.api.wait_up()
        for name, qtype, _ in UNBOUND_RECORDS:
            with self.subTest(name=name, type=qtype):
                want = [unsplit(qtype, line) for line in dig_short(upstream, name, qtype)]
                self.assertTrue(want, "unbound gave no answer")
                query = urllib.parse.urlencode({"name": name, "type": qtype})
                code, answer = self.api.call("GET", "/dns/query?" + query)
                self.assertEqual(code, 200, answer)
                got = [r["data"] for r in answer.get("Answer", [])]
                self.assertEqual(got, want)


def ech_keys_pem(folder, public_name):
    """An "ECH KEYS" PEM block of one fresh X25519 key and its ECHConfig (version 0xfe0d,
    HKDF-SHA256 with AES-128-GCM), written from the wire format by hand."""
    priv, pub = os.path.join(folder, "ech.der"), os.path.join(folder, "ech.pub.der")
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-outform", "DER", "-out", priv], check=True)
    subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", priv, "-pubout", "-outform", "DER", "-out", pub],
                   check=True)
    with open(priv, "rb") as f:
        secret = f.read()[-32:]  # PKCS #8 of X25519 ends with the raw key
    with open(pub, "rb") as f:
        public = f.read()[-32:]
    u16 = lambda n: n.to_bytes(2, "big")
    name = public_name.encode()
    contents = (bytes([5]) + u16(0x0020) + u16(len(public)) + public + u16(4) + u16(1) + u16(1)
                + bytes([32, len(name)]) + name + u16(0))
    config = u16(0xfe0d) + u16(len(contents)) + contents
    body = base64.b64encode(u16(len(secret)) + secret + u16(len(config)) + config).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN ECH KEYS-----\n" + "\n".join(lines) + "\n-----END ECH KEYS-----\n"


def indented(text):
    return "\n".join("    " + line for line in text.strip().splitlines())


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(shutil.which("openssl") and shutil.which("curl"), "openssl and curl are needed")
class TlsControllerTest(CoreCase):
    """external-controller-tls with the profile's certificate and ECH keys: served by the engine's
    TLS 1.3 server (the one that opens encrypted hellos), so a TLS 1.2 client gets nothing."""

    def test_ech_keys_put_the_listener_on_the_engines_tls_server(self):
        folder = tempfile.mkdtemp(prefix="vantorel-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
        tls_port = free_port()
        profile = (f"secret: {SECRET}\nexternal-controller-tls: 127.0.0.1:{tls_port}\ntls:\n"
                   f"  certificate: |\n{indented(read(cert))}\n"
                   f"  private-key: |\n{indented(read(key))}\n"
                   f"  ech-key: |\n{indented(ech_keys_pem(folder, 'public.test'))}\n")
        self.start_core(profile)
        self.core.request("startLog")
        self.assertEqual(self.apply(), "")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and d["Payload"].startswith("RESTful API tls listening at: ") for k, d in items), 20))

        def get(*extra):
            r = subprocess.run(["curl", "-s", "--max-time", "10", "--cacert", cert, "-H", "Authorization: Bearer " + SECRET,
                                "-o", "/dev/null", "-w", "%{http_code} %{http_version}"] + list(extra)
                               + [f"https://localhost:{tls_port}/version"], capture_output=True, text=True, timeout=20)
            return r.stdout

        self.assertEqual(get("--http1.1"), "200 1.1")
        self.assertEqual(get("--http2"), "200 2")
        self.assertEqual(get("--http1.1", "--tls-max", "1.2"), "000 0")

        # Keys that do not load: no TLS listener, and the log says why.
        self.write_profile(profile.replace("BEGIN ECH KEYS-----\n    ", "BEGIN ECH KEYS-----\n    AAAA"))
        self.assertEqual(self.apply(), "")
        self.assertTrue(self.pushes.wait(lambda items: any(
            k == "log" and d["Payload"].startswith("External controller tls serve error: ") for k, d in items), 20))
        self.assertEqual(get("--http1.1"), "000 0")


class ControllerServerTest(CoreCase):
    """The control server against clients as they come: connections that browsers, port checks and
    broken clients leave behind, and reloads that cannot be done."""

    def setUp(self):
        self.start_core(f"secret: {SECRET}\n")
        self.assertEqual(self.apply(), "")
        self.api.wait_up()

    def open_files(self):
        return len(os.listdir(f"/proc/{self.core.proc.pid}/fd"))

    def connect(self, port=None):
        s = socket.create_connection(("127.0.0.1", port or self.controller), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_clients_that_leave_before_a_whole_request_are_let_go(self):
        def leave_early():
            # Port checks that connect and leave, and clients that leave after a first byte,
            # whether it could open an HTTP/2 preface ("P") or not ("G").
            for first in [b"", b"P", b"PRI * HTTP", b"G"] * 10:
                s = self.connect()
                if first:
                    s.sendall(first)
                s.close()

        # A first round starts the I/O threads that the runtime starts as work comes (each with
        # descriptors of its own); what the second leaves behind is the sessions'.
        leave_early()
        time.sleep(1)
        before = self.open_files()
        leave_early()
        deadline = time.monotonic() + 10
        while self.open_files() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(self.open_files(), before)
        # A client that ends its sending without a request sees the server close.
        for first in [b"", b"P"]:
            s = self.connect()
            s.sendall(first)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(100), b"")
        self.assertEqual(self.api.call("GET", "/version")[0], 200)

    def test_a_group_delay_test_ends_when_its_client_leaves(self):
        # A node whose server takes the connection and never answers: its test waits for the
        # time-out the dashboard gave, unless the dashboard goes first.
        hole = socket.socket()
        self.addCleanup(hole.close)
        hole.bind(("127.0.0.1", 0))
        hole.listen(8)
        self.write_profile(f"secret: {SECRET}\nproxies:\n  - {{name: hole, type: socks5, server: 127.0.0.1, "
                           f"port: {hole.getsockname()[1]}}}\nproxy-groups:\n  - {{name: G, type: select, "
                           "proxies: [hole]}\nrules:\n  - MATCH,DIRECT\n")
        self.assertEqual(self.apply(), "")
        url = urllib.parse.quote("http://delay.test/", safe="")
        client = self.connect()
        client.sendall(f"GET /group/G/delay?url={url}&timeout=30000 HTTP/1.1\r\nHost: x\r\n"
                       f"Authorization: Bearer {SECRET}\r\n\r\n".encode())
        hole.settimeout(10)
        dialled, _ = hole.accept()
        self.addCleanup(dialled.close)
        # The node's greeting comes while the dashboard waits; once it goes, the test ends (a
        # close before the greeting could pass for a test that never began).
        dialled.settimeout(5)
        self.assertEqual(dialled.recv(100)[:1], b"\x05")
        client.close()
        self.assertEqual(dialled.recv(100), b"")

    def test_requests_that_cannot_be_read_are_refused(self):
        auth = f"Host: x\r\nAuthorization: Bearer {SECRET}\r\n".encode()
        shapes = {
            "a length beside chunked coding": b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\n\r\n",
            "two lengths": b"Content-Length: 3\r\nContent-Length: 5\r\n\r\n12345",
            "a chunk size past 64 bits": b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
            "a NUL in a header": b"X-A: a\x00b\r\n\r\n",
        }
        for name, rest in shapes.items():
            with self.subTest(name):
                s = self.connect()
                s.sendall(b"PUT /storage/k HTTP/1.1\r\n" + auth + rest)
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertEqual(self.api.call("GET", "/storage/k"), (200, None))

    def test_a_host_name_that_is_not_utf8_reaches_the_log_stream_as_text(self):
        logs = self.connect()
        logs.sendall(f"GET /logs?token={SECRET} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += logs.recv(1)
        self.assertIn(b" 101 ", head)
        # An application asks the mixed port for a name whose bytes are no UTF-8.
        app = self.connect(self.mixed)
        app.sendall(b"\x05\x01\x00")
        self.assertEqual(app.recv(2), b"\x05\x00")
        host = b"bad\xff\xfe.test"
        app.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + b"\x00\x50")

        def frames():
            buf = b""
            while True:
                while len(buf) < 4:
                    buf += logs.recv(65536)
                n, at = buf[1] & 0x7F, 2
                if n == 126:
                    n, at = int.from_bytes(buf[2:4], "big"), 4
                while len(buf) < at + n:
                    buf += logs.recv(65536)
                self.assertEqual(buf[0], 0x81)
                yield buf[at:at + n].decode("utf-8")  # a text frame must be UTF-8
                buf = buf[at + n:]

        line = next(json.loads(f)["payload"] for f in frames() if "bad" in f)
        self.assertIn("bad\ufffd\ufffd.test:80", line)

    def test_a_client_that_stops_reading_gets_no_burst_of_missed_snapshots(self):
        # Connections held open through the mixed port make each snapshot large enough that the
        # kernel's buffers fill soon after the client stops reading.
        sink = socket.socket()
        self.addCleanup(sink.close)
        sink.bind(("127.0.0.1", 0))
        sink.listen(64)
        for _ in range(40):
            app = self.connect(self.mixed)
            app.sendall(f"CONNECT 127.0.0.1:{sink.getsockname()[1]} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            self.assertIn(b" 200 ", app.recv(1000))
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)  # only the server's buffer fills
        s.connect(("127.0.0.1", self.controller))
        s.sendall(f"GET /connections?interval=5&token={SECRET} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  .encode())
        time.sleep(4)  # 800 ticks, nearly all of them while the sending waits
        frames, start = 0, time.monotonic()
        while time.monotonic() - start < 1:
            frames += s.recv(1 << 20).count(b'"downloadTotal"')
        # What the buffer held and the second's 200 ticks; a replay of the missed ticks adds 600 more.
        self.assertLess(frames, 600)

    def test_a_reload_that_cannot_read_its_file_says_why(self):
        def reload(path):
            req = urllib.request.Request(self.api.base + "/configs", method="PUT", data=json.dumps({"path": path}).encode(),
                                         headers={"Authorization": "Bearer " + SECRET})
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(req, timeout=10)
            self.assertEqual(e.exception.code, 400)
            return json.loads(e.exception.read())["message"]

        missing, folder = os.path.join(self.home, "missing.yaml"), os.path.join(self.home, "profiles")
        self.assertEqual(reload(missing), f"stat {missing}: {os.strerror(errno.ENOENT)}")
        self.assertEqual(reload(folder), f"read {folder}: {os.strerror(errno.EISDIR)}")
        with open(os.path.join(self.home, "empty.yaml"), "w"):
            pass
        self.assertEqual(reload(os.path.join(self.home, "empty.yaml")),
                         f"configuration file {os.path.join(self.home, 'empty.yaml')} is empty")


    def send_configs(self, method, body):
        """A PUT or PATCH of /configs: its status, and the error's message when it failed."""
        req = urllib.request.Request(self.api.base + "/configs", method=method, data=json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + SECRET})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, None
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())["message"]

    def test_a_reload_whose_port_is_taken_is_not_answered_as_done(self):
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        send = self.send_configs

        # Running, as when the app is connected: a reload then opens the listeners it names.
        self.assertIs(self.core.request("startListener"), True)
        # The app's settings keep their own ports over a reloaded profile's: a listener of the
        # profile's own takes the held port.
        payload = (f"secret: {SECRET}\nexternal-controller: 127.0.0.1:{self.controller}\n"
                   f"listeners:\n  - {{name: extra, type: mixed, listen: 127.0.0.1, port: {port}}}\n")
        for method, body in (("PUT", {"payload": payload}), ("PATCH", {"mixed-port": port})):
            with self.subTest(method=method):
                status, message = send(method, body)
                self.assertEqual(status, 500, message)
                self.assertTrue(message.startswith("listeners not started: "), message)
                self.assertIn(str(port), message)
        # A port that opens is answered as done, and the failure before it is not told again.
        self.assertEqual(send("PATCH", {"mixed-port": free_port()}), (204, None))
        self.assertEqual(send("PATCH", {"mode": "global"}), (204, None))

    def test_an_ipv6_bind_address_without_brackets_is_told_as_a_listener_not_started(self):
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        self.assertIs(self.core.request("startListener"), True)
        # With LAN access allowed the bind address stands before the port as it is written: "::1"
        # gave "::1:PORT", taken for no port at all, and the mixed port closed without a word.
        status, message = self.send_configs("PATCH", {"allow-lan": True, "bind-address": "::1"})
        self.assertEqual((status, message), (500, f"listeners not started: Start Mixed(http+socks) server error: "
                                                  f"address ::1:{self.mixed}: too many colons in address; an IPv6 "
                                                  f'bind-address is written in brackets, as "[::1]"'))
        # In brackets it opens there.
        self.assertEqual(self.send_configs("PATCH", {"bind-address": "[::1]", "mixed-port": self.mixed}), (204, None))
        socket.create_connection(("::1", self.mixed), timeout=5).close()


@unittest.skipUnless(sys.platform.startswith("linux"), "the start path comes from the kernel's exec record")
class RestartTest(CoreCase):
    def test_restart_runs_the_start_path_again_in_the_same_process(self):
        # The program is started from a copy by a relative path, and that copy is replaced on disk
        # before the restart, as an update would replace it.
        folder = tempfile.mkdtemp(prefix="vantorel-bin-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(folder, "VantorelCore")
        shutil.copy2(CORE, program)
        cwd = os.getcwd()
        os.chdir(folder)
        try:
            self.start_core(f"secret: {SECRET}\n", core_path="./VantorelCore")
        finally:
            os.chdir(cwd)
        self.assertEqual(self.apply(), "")
        self.api.wait_up()
        pid = self.core.proc.pid
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read()
        shutil.copy2(CORE, program + ".new")
        os.replace(program + ".new", program)
        self.assertTrue(os.readlink(f"/proc/{pid}/exe").endswith("(deleted)"))

        self.assertEqual(self.api.call("GET", "/restart")[0], 405)
        self.assertEqual(self.api.call("POST", "/restart"), (200, {"status": "ok"}))
        # The new image connects back to the app's socket from the same process.
        self.core._server.settimeout(20)
        sock, _ = self.core._server.accept()
        self.addCleanup(sock.close)
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
        self.assertEqual(int.from_bytes(creds[:4], sys.byteorder), pid)
        self.assertIsNone(self.core.proc.poll())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read(), argv)
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), program)
        # And it is a working core, not initialised yet.
        sock.sendall(json.dumps({"id": "getIsInit#1", "method": "getIsInit", "data": None,
                                 "default-value": None}).encode() + b"\n")
        sock.settimeout(20)
        line = b""
        while not line.endswith(b"\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            line += chunk
        self.assertEqual(json.loads(line)["data"], False)


if __name__ == "__main__":
    if not CORE:
        sys.exit("VANTOREL_CORE is not set")
    unittest.main(verbosity=2)
