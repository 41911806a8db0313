#!/usr/bin/env python3
"""Proxy groups and providers as a user's profile uses them, in the real VantorelCore started and
configured the way the app does it: load-balance, fallback, select and URL-test groups over
ss-server nodes that are stopped and started again, chains of nodes through dialer proxies,
providers read from files (filtered, renamed, re-routed, broken on a refresh), and profiles whose
groups do not parse. What a connection went through is read from the nodes' own logs; what a group
holds from the controller's /proxies.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from controller_e2e_test import CORE, SECRET, CoreCase, Origin, drive  # noqa: E402
from core_e2e import SsServer, free_port  # noqa: E402
from usage_e2e_test import UDPEcho, socks5_udp_associate  # noqa: E402

TEST_PATH = "/generate_204"


class Target:
    """A loopback HTTP server on host: HEAD (the delay tests) answers 204, GET "ok"; HEADs counted."""

    def __init__(self, host="127.0.0.1"):
        self.host, self.heads = host, 0
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                target.heads += 1
                self.send_response(204)
                self.end_headers()

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://{host}:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Node(SsServer):
    """An ss-server node of the test's own; its verbose log tells the destinations it connected to."""

    def __init__(self, test, udp=False):
        super().__init__("aes-256-gcm", "pw-node", udp)
        test.addCleanup(self.close)

    def entry(self, name, **extra):
        return {"name": name, "type": "ss", "server": "127.0.0.1", "port": self.port, "cipher": "aes-256-gcm",
                "password": "pw-node", **extra}

    def carried(self, host, port):
        """How many connections this node opened to host:port."""
        return self.text().count(f"connect to {host}:{port}")


class Relay:
    """A loopback TCP server that hands each connection it accepts to pipe; its answers are held
    back by delay seconds each (which the test may change). It can stop listening and listen again
    on its port."""

    def __init__(self, test, delay=0.0):
        self.delay, self.sock = delay, None
        self.port = free_port()
        self.start()
        test.addCleanup(self.stop)

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        threading.Thread(target=self.serve, args=(self.sock,), daemon=True).start()

    def stop(self):
        if self.sock:
            self.sock.shutdown(socket.SHUT_RDWR)  # a close alone leaves the socket to the accept waiting on it
            self.sock.close()
            self.sock = None

    def serve(self, sock):
        while True:
            try:
                client, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        with client:
            try:
                upstream = self.pipe(client)
            except OSError:
                return
            if upstream is None:
                return
            with upstream:
                ahead = threading.Thread(target=self.copy, args=(client, upstream), daemon=True)
                ahead.start()
                self.copy(upstream, client, slow=True)
                ahead.join(5)

    def pipe(self, client):
        """The connection client's bytes go to, or None."""
        raise NotImplementedError

    def copy(self, src, dst, slow=False):
        try:
            while data := src.recv(65536):
                if slow:
                    time.sleep(self.delay)
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class SlowFront(Relay):
    """A far node: a front of node that holds each of its answers back by delay seconds."""

    def __init__(self, test, node, delay):
        self.node = node
        super().__init__(test, delay)

    def entry(self, name, **extra):
        return {**self.node.entry(name, **extra), "port": self.port}

    def pipe(self, client):
        return socket.create_connection(("127.0.0.1", self.node.port))


class Socks5Node(Relay):
    """A SOCKS5 node that relays CONNECTs, or, once unreachable is set, answers each with "host
    unreachable"."""

    def __init__(self, test):
        self.unreachable = False
        super().__init__(test)

    def entry(self, name):
        return {"name": name, "type": "socks5", "server": "127.0.0.1", "port": self.port}

    def pipe(self, client):
        request = client.makefile("rb")
        request.read(request.read(2)[1])  # the greeting's methods
        client.sendall(b"\x05\x00")
        kind = request.read(4)[3]
        host = socket.inet_ntoa(request.read(4)) if kind == 1 else request.read(request.read(1)[0]).decode()
        port = int.from_bytes(request.read(2), "big")
        if self.unreachable:
            client.sendall(b"\x05\x04\x00\x01" + bytes(6))
            return None
        upstream = socket.create_connection((host, port), timeout=5)
        client.sendall(b"\x05\x00\x00\x01" + bytes(6))
        return upstream


def yaml_list(key, items):
    return f"{key}:\n" + "".join(f"  - {json.dumps(i)}\n" for i in items)


class GroupCase(CoreCase):
    """A core with the controller on, its profile applied with the app's test URL pointed at a
    loopback target (the app clears every group's own url) and its listeners open."""

    def setUp(self):
        self.tester = Target()
        self.addCleanup(self.tester.close)
        self.test_url = self.tester.url + TEST_PATH

    def run_profile(self, profile, selected=None):
        self.start_core(f"secret: {SECRET}\n" + profile)
        self.assertEqual(self.apply_selected(selected), "")
        self.assertIs(self.core.request("startListener"), True)
        self.api.wait_up()

    def apply_selected(self, selected=None):
        params = json.loads(self.update_params())
        params["params"]["selected-map"] = selected
        return self.core.request("updateConfig", json.dumps(params))

    def update_params(self):
        from controller_e2e_test import update_params
        return update_params(self.mixed, self.controller, test_url=self.test_url)

    def get(self, target, timeout=5):
        """A GET through the mixed port; the body, or None when it failed."""
        r = subprocess.run(["curl", "-sf", "--max-time", str(timeout), "--noproxy", "", "-x",
                            f"http://127.0.0.1:{self.mixed}", target.url + "/"], capture_output=True,
                           timeout=timeout + 10)
        return r.stdout.decode() if r.returncode == 0 else None

    def put(self, path, body):
        req = urllib.request.Request(self.api.base + path, method="PUT", data=json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + SECRET})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                data = r.read()
                return r.status, json.loads(data) if data else None
        except urllib.error.HTTPError as e:
            data = e.read()
            return e.code, json.loads(data) if data else None

    def group(self, name):
        code, body = self.api.call("GET", "/proxies/" + name)
        self.assertEqual(code, 200, body)
        return body

    def alive(self, name):
        return self.group(name)["extra"].get(self.test_url, {}).get("alive")

    def wait_until(self, pred, what, timeout=15):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.1)


def lb_profile(nodes, strategy, **group):
    return (yaml_list("proxies", [n.entry(f"n{i}") for i, n in enumerate(nodes)]) +
            yaml_list("proxy-groups", [{"name": "LB", "type": "load-balance", "strategy": strategy,
                                        "proxies": [f"n{i}" for i in range(len(nodes))], "interval": 1,
                                        "lazy": False, **group}]) +
            "rules:\n  - MATCH,LB\n")


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class LoadBalanceTest(GroupCase):
    """Three nodes under one load-balance group with each strategy: how connections spread, which
    stay on their node, and where they go while a node is down and once it is back."""

    def setUp(self):
        super().setUp()
        self.nodes = [Node(self) for _ in range(3)]
        # Destinations told apart by their addresses: the strategies key on the host.
        self.targets = [Target(f"127.0.0.{i + 1}") for i in range(8)]
        for t in self.targets:
            self.addCleanup(t.close)

    def carriers(self, target):
        return [n.carried(target.host, target.port) for n in self.nodes]

    def all_checked(self):
        self.wait_until(lambda: all(self.alive(f"n{i}") for i in range(3)), "the first check did not end")

    def test_round_robin_spreads_and_skips_a_dead_node_until_it_is_back(self):
        self.run_profile(lb_profile(self.nodes, "round-robin"))
        self.all_checked()
        t = self.targets[0]
        for _ in range(6):
            self.assertEqual(self.get(t), "ok")
        self.assertEqual(self.carriers(t), [2, 2, 2])
        self.nodes[1].stop()
        # At most one connection meets the dead node: its refused dial has the members tested.
        ok = sum(self.get(t) == "ok" for _ in range(6))
        self.assertGreaterEqual(ok, 5)
        self.wait_until(lambda: self.alive("n1") is False, "n1 was never found dead")
        before = self.carriers(t)
        for _ in range(4):
            self.assertEqual(self.get(t), "ok")
        after = self.carriers(t)
        self.assertEqual([a - b for a, b in zip(after, before)], [2, 0, 2])
        self.nodes[1].start()
        self.wait_until(lambda: self.alive("n1"), "n1 was never found alive again")
        before = self.carriers(t)
        for _ in range(6):
            self.assertEqual(self.get(t), "ok")
        self.assertEqual([a - b for a, b in zip(self.carriers(t), before)], [2, 2, 2])

    def keyed(self, strategy):
        """Each destination asked three times: the node it went to, asserted to be one."""
        self.run_profile(lb_profile(self.nodes, strategy))
        self.all_checked()
        homes = {}
        for t in self.targets:
            before = self.carriers(t)
            for _ in range(3):
                self.assertEqual(self.get(t), "ok", t.host)
            moved = [a - b for a, b in zip(self.carriers(t), before)]
            self.assertEqual(sorted(moved), [0, 0, 3], (t.host, moved))
            homes[t.host] = moved.index(3)
        return homes

    def keeps_destinations_on_their_nodes(self, strategy):
        homes = self.keyed(strategy)
        self.assertGreater(len(set(homes.values())), 1, homes)  # 8 keys over 3 nodes
        # The node most destinations went to goes down: the others keep theirs, its own move.
        down = max(range(3), key=list(homes.values()).count)
        self.nodes[down].stop()
        for t in self.targets:
            self.get(t)  # a destination of the dead node may meet it once
        self.wait_until(lambda: self.alive(f"n{down}") is False, "the node was never found dead")
        for t in self.targets:
            before = self.carriers(t)
            for _ in range(2):
                self.assertEqual(self.get(t), "ok", t.host)
            moved = [a - b for a, b in zip(self.carriers(t), before)]
            if homes[t.host] != down:
                self.assertEqual(moved[homes[t.host]], 2, (t.host, moved))
            else:
                self.assertEqual(sorted(moved), [0, 0, 2], (t.host, moved))  # moved, and stays there
                self.assertEqual(moved[down], 0, (t.host, moved))

    def test_consistent_hashing(self):
        self.keeps_destinations_on_their_nodes("consistent-hashing")

    def test_sticky_sessions(self):
        self.keeps_destinations_on_their_nodes("sticky-sessions")


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class FallbackTest(GroupCase):
    """A fallback group leaves its first node while it is down and comes back to it once a check has
    found it alive again; a member chosen by hand is tested at once by either road to the choice."""

    def setUp(self):
        super().setUp()
        self.nodes = [Node(self) for _ in range(3)]
        self.target = Target()
        self.addCleanup(self.target.close)

    def profile(self, **group):
        return (yaml_list("proxies", [n.entry(f"n{i}") for i, n in enumerate(self.nodes)]) +
                yaml_list("proxy-groups", [{"name": "F", "type": "fallback", "proxies": ["n0", "n1", "n2"],
                                            **group}]) + "rules:\n  - MATCH,F\n")

    def test_order_and_the_return_to_the_first_node(self):
        self.run_profile(self.profile(interval=1, lazy=False))
        self.wait_until(lambda: self.alive("n0"), "the first check did not end")
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[0].carried(self.target.host, self.target.port), 1)
        self.nodes[0].stop()
        self.get(self.target)  # may meet the dead node once
        self.wait_until(lambda: self.group("F")["now"] == "n1", "the group never left n0")
        self.assertEqual(self.get(self.target), "ok")
        self.assertGreaterEqual(self.nodes[1].carried(self.target.host, self.target.port), 1)
        self.nodes[0].start()
        self.wait_until(lambda: self.group("F")["now"] == "n0", "the group never came back to n0")
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[0].carried(self.target.host, self.target.port), 2)

    def test_a_group_as_a_member(self):
        n = self.nodes
        checks = {"interval": 1, "lazy": False}
        self.run_profile(yaml_list("proxies", [node.entry(f"n{i}") for i, node in enumerate(n)]) +
                         yaml_list("proxy-groups", [{"name": "Outer", "type": "fallback", "proxies": ["Inner", "n2"],
                                                     **checks},
                                                    {"name": "Inner", "type": "fallback", "proxies": ["n0", "n1"],
                                                     **checks}]) + "rules:\n  - MATCH,Outer\n")
        t = self.target
        now = lambda: (self.group("Outer")["now"], self.group("Inner")["now"])  # noqa: E731
        self.wait_until(lambda: self.alive("Inner") and now() == ("Inner", "n0"), f"the first checks: {now()}")
        self.assertEqual(self.get(t), "ok")
        self.assertEqual(n[0].carried(t.host, t.port), 1)
        # The inner group with no live member is found dead itself.
        n[0].stop()
        n[1].stop()
        self.wait_until(lambda: now()[0] == "n2", f"the outer group stayed on the inner one: {now()}")
        self.assertEqual(self.get(t), "ok")
        self.assertEqual(n[2].carried(t.host, t.port), 1)
        n[1].start()
        self.wait_until(lambda: now() == ("Inner", "n1"), f"the outer group never came back: {now()}")
        self.assertEqual(self.get(t), "ok")
        self.assertEqual(n[1].carried(t.host, t.port), 1)

    def chosen_node_is_tested(self, choose):
        # The periodic check does not come round again within the test: only the choice itself can
        # learn that n1 is back.
        self.run_profile(self.profile())
        self.nodes[1].stop()
        # A check asked within a second of the last one is that one's result: asked until it is new.
        self.wait_until(lambda: self.api.call("GET", "/providers/proxies/F/healthcheck") == (204, None) and
                        self.alive("n1") is False, "n1 was never found dead")
        self.nodes[1].start()
        choose("n1")
        self.assertIs(self.alive("n1"), True)
        self.assertEqual((self.group("F")["now"], self.group("F")["fixed"]), ("n1", "n1"))
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[1].carried(self.target.host, self.target.port), 1)

    def test_a_node_found_dead_is_tested_when_chosen_over_the_controller(self):
        self.chosen_node_is_tested(lambda name: self.assertEqual(self.put("/proxies/F", {"name": name}), (204, None)))

    def test_a_node_found_dead_is_tested_when_chosen_over_the_bridge(self):
        self.chosen_node_is_tested(lambda name: self.assertEqual(self.core.request(
            "changeProxy", json.dumps({"group-name": "F", "proxy-name": name})), ""))


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class SelectTest(GroupCase):
    """A select group's choice as the app restores it after a restart (its selected map), and names
    that are no members of the group."""

    def setUp(self):
        super().setUp()
        self.nodes = [Node(self) for _ in range(3)]
        self.target = Target()
        self.addCleanup(self.target.close)
        self.profile = (yaml_list("proxies", [n.entry(f"n{i}") for i, n in enumerate(self.nodes)]) +
                        yaml_list("proxy-groups", [{"name": "S", "type": "select", "proxies": ["n0", "n1", "n2"]}]) +
                        "rules:\n  - MATCH,S\n")

    def test_the_choice_restored_from_the_selected_map_and_names_that_are_no_members(self):
        self.run_profile(self.profile, selected={"S": "n2"})
        self.assertEqual(self.group("S")["now"], "n2")
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[2].carried(self.target.host, self.target.port), 1)
        # Neither road takes a name that is no member; the choice stays.
        self.assertEqual(self.put("/proxies/S", {"name": "nosuch"}),
                         (400, {"message": "Selector update error: proxy not exist"}))
        self.assertEqual(self.core.request("changeProxy", json.dumps({"group-name": "S", "proxy-name": "nosuch"})),
                         "proxy not exist")
        self.assertEqual(self.put("/proxies/nosuch", {"name": "n0"}), (404, {"message": "Resource not found"}))
        self.assertEqual(self.group("S")["now"], "n2")
        self.assertEqual(self.put("/proxies/S", {"name": "n1"}), (204, None))
        self.assertEqual(self.group("S")["now"], "n1")
        # A restarted core: the app's map brings the choice back; a stored name that is no member any
        # more (the profile changed) leaves the group on its first member.
        self.core.close()
        self.start_core(f"secret: {SECRET}\n" + self.profile)
        self.assertEqual(self.apply_selected({"S": "n1"}), "")
        self.api.wait_up()
        self.assertEqual(self.group("S")["now"], "n1")
        self.assertEqual(self.apply_selected({"S": "gone"}), "")
        self.assertEqual(self.group("S")["now"], "n0")


    def test_the_choice_kept_in_the_cache_file_by_a_reload_with_store_selected(self):
        def reload(core_port, store):
            payload = (f"secret: {SECRET}\nexternal-controller: 127.0.0.1:{core_port}\n"
                       f"profile: {{store-selected: {str(store).lower()}}}\n" + self.profile)
            return self.put("/configs?force=true", {"payload": payload})

        self.run_profile(self.profile)
        # The app's own apply keeps no choice: a reload (a dashboard's) of a profile that keeps them.
        self.assertEqual(self.put("/proxies/S", {"name": "n1"}), (204, None))
        self.assertEqual(reload(self.controller, True), (204, None))
        self.assertEqual(self.group("S")["now"], "n0")
        self.assertEqual(self.put("/proxies/S", {"name": "n2"}), (204, None))
        # The next process in the same home folder: the reload restores the kept choice, unless its
        # profile keeps none.
        self.core.close()
        for store, now in ((False, "n0"), (True, "n2")):
            with self.subTest(store=store):
                self.core = drive.Core(CORE, None)
                self.addCleanup(self.core.close)
                self.assertIs(self.core.request("initZelvo", self.home), True)
                self.assertEqual(self.apply_selected(), "")
                self.api.wait_up()
                self.assertEqual(reload(self.controller, store), (204, None))
                self.assertEqual(self.group("S")["now"], now)
                self.core.close()


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class URLTestOptionsTest(GroupCase):
    """The options of a URL-test group's own check, each row a core of its own: which node is found
    alive for the test URL, and how often the check runs."""

    def row(self, group, rules="MATCH,DIRECT"):
        """n0 half a second away, n1 near."""
        self.near = Node(self)
        self.far = SlowFront(self, Node(self), 0.5)
        self.start_core(f"secret: {SECRET}\n" +
                        yaml_list("proxies", [self.far.entry("n0"), self.near.entry("n1")]) +
                        yaml_list("proxy-groups", [{"name": "U", "type": "url-test", "proxies": ["n0", "n1"],
                                                    **group}]) + f"rules:\n  - {rules}\n")
        self.assertEqual(self.apply_selected(), "")
        self.assertIs(self.core.request("startListener"), True)
        self.api.wait_up()

    def test_expected_status_and_timeout(self):
        # The test URL answers 204; n0's answers come after half a second.
        for group, alive in (({}, True), ({"expected-status": "204"}, True), ({"expected-status": "200/204"}, True),
                             ({"expected-status": "200-203"}, False), ({"expected-status": "200"}, False),
                             ({"timeout": 250}, False), ({"timeout": 3000}, True)):
            with self.subTest(group):
                self.row(group)
                self.assertEqual(self.api.call("GET", "/providers/proxies/U/healthcheck"), (204, None))
                self.assertIs(self.alive("n0"), alive)
                self.assertIs(self.alive("n1"), "expected-status" not in group or alive)
                self.assertEqual(self.group("U")["expectedStatus"], group.get("expected-status", "*"))
                if "expected-status" not in group:
                    self.assertEqual(self.group("U")["now"], "n1")  # the nearer

    def test_tolerance(self):
        # The group is on n0 when n0 gets 300 ms slower than n1: within the tolerance it stays. A
        # tolerance written as a text is none.
        for tolerance, now in ((600, "n0"), (100, "n1"), ("600", "n1")):
            with self.subTest(tolerance=tolerance):
                fast, slow = SlowFront(self, Node(self), 0.0), SlowFront(self, Node(self), 0.3)
                self.start_core(f"secret: {SECRET}\n" +
                                yaml_list("proxies", [fast.entry("n0"), slow.entry("n1")]) +
                                yaml_list("proxy-groups", [{"name": "U", "type": "url-test", "proxies": ["n0", "n1"],
                                                            "tolerance": tolerance}]) + "rules:\n  - MATCH,DIRECT\n")
                self.assertEqual(self.apply_selected(), "")
                self.api.wait_up()
                self.assertEqual(self.api.call("GET", "/providers/proxies/U/healthcheck"), (204, None))
                self.assertEqual(self.group("U")["now"], "n0")
                fast.delay = 0.6
                time.sleep(1.1)  # a check within a second of the last one is that one
                self.assertEqual(self.api.call("GET", "/providers/proxies/U/healthcheck"), (204, None))
                self.assertEqual(self.api.call("DELETE", "/proxies/U"), (204, None))  # and the choice made again
                self.assertEqual(self.group("U")["now"], now)

    def test_max_failed_times(self):
        # n0 becomes unreachable: each dial fails (and is tried again by the connection) without a
        # refusal, and is counted. As many failures as the most allowed have the members tested.
        target = Target()
        self.addCleanup(target.close)
        for most, now in ((3, "n1"), (40, "n0")):
            with self.subTest(most=most):
                n0, n1 = Socks5Node(self), SlowFront(self, Node(self), 0.2)
                self.start_core(f"secret: {SECRET}\n" + yaml_list("proxies", [n0.entry("n0"), n1.entry("n1")]) +
                                yaml_list("proxy-groups", [{"name": "U", "type": "url-test", "proxies": ["n0", "n1"],
                                                            "max-failed-times": most}]) + "rules:\n  - MATCH,U\n")
                self.assertEqual(self.apply_selected(), "")
                self.assertIs(self.core.request("startListener"), True)
                self.api.wait_up()
                self.assertEqual(self.api.call("GET", "/providers/proxies/U/healthcheck"), (204, None))
                self.assertEqual(self.group("U")["now"], "n0")
                time.sleep(1.1)  # a check asked within a second of the last one would be that one
                n0.unreachable = True
                self.get(target, timeout=3)
                self.assertEqual(self.group("U")["now"], now)
                self.core.close()

    def test_a_fixed_member_while_it_is_down_and_once_it_is_back(self):
        target = Target()
        self.addCleanup(target.close)
        self.row({"interval": 1, "lazy": False}, rules="MATCH,U")
        self.wait_until(lambda: self.alive("n0") and self.group("U")["now"] == "n1", "n1 was never the fastest")
        self.assertEqual(self.put("/proxies/U", {"name": "n0"}), (204, None))
        self.assertEqual((self.group("U")["now"], self.group("U")["fixed"]), ("n0", "n0"))
        self.assertEqual(self.get(target), "ok")
        self.assertEqual(self.far.node.carried(target.host, target.port), 1)
        # The dial the fixed member refuses has the group's members tested and its choice made again;
        # the connection's next try takes the fastest live member, and so do the next connections.
        self.far.stop()
        self.assertEqual(self.get(target), "ok")
        self.assertEqual(self.near.carried(target.host, target.port), 1)
        self.assertEqual((self.group("U")["now"], self.group("U")["fixed"]), ("n1", "n0"))
        # Once it is back (and the choice of ten seconds ago is over) the fixed member serves again.
        self.far.start()
        self.wait_until(lambda: self.group("U")["now"] == "n0", "the fixed member was not used again", timeout=20)
        self.assertEqual(self.get(target), "ok")
        self.assertEqual(self.far.node.carried(target.host, target.port), 2)

    def test_lazy_and_interval(self):
        # Nothing uses the group: a lazy check runs once at the start and then skips its ticks.
        for lazy, more in ((True, False), (False, True)):
            with self.subTest(lazy=lazy):
                self.row({"interval": 1, "lazy": lazy})
                self.wait_until(lambda: self.tester.heads >= 2, "the first check did not run")
                time.sleep(0.6)  # n0's answer comes late
                time.sleep(0.5)
                first = self.tester.heads
                time.sleep(2.6)
                self.assertEqual(self.tester.heads > first, more, (first, self.tester.heads))
                self.core.close()
                self.tester.heads = 0


def node_yaml(entries):
    return "proxies:\n" + "".join(f"  - {json.dumps(e)}\n" for e in entries)


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class FileProvidersTest(GroupCase):
    """Providers read from files in the profile's folder: what a group takes of them, what an
    override does to the connections, and a file that goes bad or empty after it has loaded."""

    def setUp(self):
        super().setUp()
        self.nodes = [Node(self) for _ in range(2)]
        self.target = Target()
        self.addCleanup(self.target.close)

    def write(self, name, text):
        """A provider's file, where the app keeps it: the profile's own folder of providers."""
        folder = os.path.join(self.home, "providers", "p")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        return path

    def start_with(self, files, profile, prepare=lambda: None):
        self.start_core(f"secret: {SECRET}\n")  # the home folder, then the files in it
        prepare()
        for name, text in files.items():
            self.write(name + ".yaml", text)
        self.write_profile(f"secret: {SECRET}\n" + profile.format(**{name: name + ".yaml" for name in files}))
        self.assertEqual(self.apply_selected(), "")
        self.assertIs(self.core.request("startListener"), True)
        self.api.wait_up()

    def test_filters_overrides_and_two_providers_with_the_same_names(self):
        a, b = self.nodes
        other = Target("127.0.0.2")
        self.addCleanup(other.close)
        subscription = node_yaml([a.entry("HK 1"), a.entry("HK 2"), a.entry("JP 1"), b.entry("US 1"),
                                  {"name": "HK socks", "type": "socks5", "server": "127.0.0.1", "port": 1}])
        self.start_with(
            {"p1": subscription, "p2": node_yaml([b.entry("HK 1")]), "p3": node_yaml([a.entry("HK 1")])},
            "proxies:\n  - " + json.dumps(b.entry("hop")).replace("{", "{{").replace("}", "}}") + "\n"
            "proxy-providers:\n"
            "  p1: {{type: file, path: '{p1}', filter: 'HK|JP', exclude-filter: '2', exclude-type: socks5,"
            " override: {{additional-prefix: 'one ', dialer-proxy: hop}}}}\n"
            "  p2: {{type: file, path: '{p2}'}}\n"
            "  p3: {{type: file, path: '{p3}'}}\n"
            "proxy-groups:\n"
            "  - {{name: Both, type: select, use: [p1, p2]}}\n"
            "  - {{name: Same, type: select, use: [p2, p1], filter: 'HK 1'}}\n"
            "  - {{name: All, type: select, include-all: true}}\n"
            "  - {{name: Some, type: select, include-all-proxies: true, filter: hop, use: [p2]}}\n"
            "  - {{name: Twins, type: load-balance, strategy: round-robin, use: [p2, p3]}}\n"
            "  - {{name: Once, type: select, use: [p2, p3], filter: 'HK`1'}}\n"
            f"rules:\n  - IP-CIDR,{other.host}/32,Twins\n  - MATCH,Both\n")
        self.assertEqual(self.group("Both")["all"], ["one HK 1", "one JP 1", "HK 1"])
        self.assertEqual(self.group("Same")["all"], ["HK 1", "one HK 1"])
        self.assertEqual(self.group("All")["all"], ["hop", "one HK 1", "one JP 1", "HK 1", "HK 1"])
        # Nodes of one name from two providers are both members; two filter expressions over two
        # providers keep one of each name.
        self.assertEqual(self.group("Twins")["all"], ["HK 1", "HK 1"])
        self.assertEqual(self.group("Once")["all"], ["HK 1"])
        for _ in range(2):
            self.assertEqual(self.get(other), "ok")
        self.assertEqual((a.carried(other.host, other.port), b.carried(other.host, other.port)), (1, 1))
        # The filter that picks the proxies also filters what the provider brings.
        self.assertEqual(self.group("Some")["all"], ["hop"])
        # "one HK 1" is a's node dialled through the hop, b.
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(b.carried("127.0.0.1", a.port), 1)
        self.assertEqual(a.carried(self.target.host, self.target.port), 1)
        # p2's "HK 1" is b's own node.
        self.assertEqual(self.put("/proxies/Both", {"name": "HK 1"}), (204, None))
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(b.carried(self.target.host, self.target.port), 1)

    def test_a_node_the_subscription_moved_is_dialled_where_it_went(self):
        a, moved = self.nodes
        b = SlowFront(self, Node(self), 0.2)
        t = self.target
        self.start_with({"p": node_yaml([a.entry("a"), b.entry("b")])},
                        "proxy-providers:\n  p: {{type: file, path: '{p}'}}\n"
                        "proxy-groups:\n  - {{name: U, type: url-test, use: [p]}}\nrules:\n  - MATCH,U\n")
        self.assertEqual(self.api.call("GET", "/providers/proxies/p/healthcheck"), (204, None))
        self.assertEqual((self.group("U")["now"], self.get(t)), ("a", "ok"))
        self.assertEqual(a.carried(t.host, t.port), 1)
        # "a" keeps its name on another server; the old one still answers. The group's choice of ten
        # seconds ago runs out, and "a" is the node of the new list (the old node was used for good).
        loaded = self.api.call("GET", "/providers/proxies/p")[1]["updatedAt"]
        self.write("p.yaml", node_yaml([moved.entry("a"), b.entry("b")]))
        self.wait_until(lambda: self.api.call("GET", "/providers/proxies/p")[1]["updatedAt"] != loaded,
                        "the file was not read again")
        self.wait_until(lambda: self.get(t) == "ok" and moved.carried(t.host, t.port) > 0,
                        "the group kept the node the subscription dropped", timeout=20)
        self.assertEqual(self.group("U")["now"], "a")

    def wait_members(self, names, what):
        self.wait_until(lambda: self.group("G")["all"] == names, what + f": {self.group('G')['all']}")

    def goes_bad_and_keeps_its_nodes(self, entry, put):
        """A provider whose content changes (put) after its first load, refreshed on its own (the
        file's watcher, the subscription's interval) and by the controller's update."""
        a, b = self.nodes
        self.start_with({}, "proxy-providers:\n  p: " + entry + "\n"
                        "proxy-groups:\n  - {{name: G, type: select, use: [p]}}\nrules:\n  - MATCH,G\n",
                        lambda: put(node_yaml([a.entry("a")])))
        self.assertEqual(self.group("G")["all"], ["a"])
        put(node_yaml([b.entry("b")]))
        self.wait_members(["b"], "the changed content was not read")
        for text in ("proxies: [unclosed\n", "", "proxies: []\n", "other: 1\n"):
            with self.subTest(text):
                put(text)
                self.assertEqual(self.put("/providers/proxies/p", {})[0], 503)
                time.sleep(1.2)  # and a refresh of its own
                self.assertEqual(self.group("G")["all"], ["b"])
                self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[1].carried(self.target.host, self.target.port), 4)
        put(node_yaml([a.entry("a2"), b.entry("b2")]))
        self.wait_members(["a2", "b2"], "the mended content was not read")

    def test_a_file_that_goes_bad_or_empty_keeps_the_nodes_it_had(self):
        self.goes_bad_and_keeps_its_nodes("{{type: file, path: p.yaml}}", lambda text: self.write("p.yaml", text))

    def test_a_subscription_that_goes_bad_or_empty_keeps_the_nodes_it_had(self):
        origin = Origin({})
        self.addCleanup(origin.close)

        def put(text):
            origin.files["/sub.yaml"] = text.encode()

        self.goes_bad_and_keeps_its_nodes(f"{{{{type: http, url: '{origin.url}/sub.yaml', interval: 1}}}}", put)

    def test_a_file_empty_from_the_start_leaves_the_group_on_its_stand_in(self):
        self.start_with({"p": ""},
                        "proxy-providers:\n  p: {{type: file, path: '{p}'}}\n"
                        "proxy-groups:\n  - {{name: G, type: select, use: [p]}}\nrules:\n  - MATCH,G\n")
        self.assertEqual(self.group("G")["now"], "COMPATIBLE")
        self.assertEqual(self.get(self.target), "ok")
        self.write("p.yaml", node_yaml([self.nodes[0].entry("a")]))
        self.wait_members(["a"], "the file was not read once it held nodes")
        self.assertEqual(self.get(self.target), "ok")
        self.assertEqual(self.nodes[0].carried(self.target.host, self.target.port), 1)

    def test_a_providers_health_check(self):
        a, b = self.nodes
        self.start_with({"p": node_yaml([a.entry("a"), b.entry("b")])},
                        "proxy-providers:\n  p: {{type: file, path: '{p}', health-check: {{url: '" +
                        self.test_url + "', expected-status: 204}}}}\n"
                        "proxy-groups:\n  - {{name: G, type: fallback, use: [p]}}\nrules:\n  - MATCH,G\n")
        b.stop()
        self.assertEqual(self.api.call("GET", "/providers/proxies/p/healthcheck"), (204, None))
        proxies = {p["name"]: p for p in self.api.call("GET", "/providers/proxies/p")[1]["proxies"]}
        self.assertEqual({n: p["extra"][self.test_url]["alive"] for n, p in proxies.items()}, {"a": True, "b": False})
        a.stop()
        b.start()
        # A check asked within a second of the last one is that one's result: asked until it is new.
        self.wait_until(lambda: self.api.call("GET", "/providers/proxies/p/healthcheck") == (204, None) and
                        self.group("G")["now"] == "b", "the group never left a")


class ProfileErrorsTest(GroupCase):
    """Group entries that do not build: the apply answers at once with the parse error's text."""

    def test_rows(self):
        node = "proxies:\n  - {name: n, type: socks5, server: 127.0.0.1, port: 1}\n"
        rows = [
            (node + "proxy-groups:\n  - {name: G1, type: select, proxies: [G2]}\n"
                    "  - {name: G2, type: select, proxies: [G1]}\n  - {name: G3, type: select, proxies: [G1]}\n",
             ["loop is detected in ProxyGroup, please check following ProxyGroups: [G1 G2]",
              "loop is detected in ProxyGroup, please check following ProxyGroups: [G2 G1]"]),
            (node + "proxy-groups:\n  - {name: G, type: fallback, proxies: [n, G]}\n",
             ["loop is detected in ProxyGroup, please check following ProxyGroups: [G]"]),
            (node + "proxy-groups:\n  - {name: G, type: select}\n", ["proxy group[0]: G: `use` or `proxies` missing"]),
            (node + "proxy-groups:\n  - {name: G, type: select, proxies: [nosuch]}\n",
             ["proxy group[0]: G: 'nosuch' not found"]),
            (node + "proxy-groups:\n  - {name: R, type: relay, proxies: [n]}\n",
             ["proxy group[0]: unsupported type: The group [R] with relay type was removed, please using dialer-proxy "
              "instead"]),
            (node + "proxy-groups:\n  - {name: L, type: load-balance, strategy: Round-Robin, proxies: [n]}\n",
             ["proxy group[0]: unsupported strategy: Round-Robin"]),
            (node + "proxy-providers:\n  n2: {type: inline, payload: [{name: x, type: socks5, server: 127.0.0.1, "
                    "port: 1}]}\nproxy-groups:\n  - {name: n2, type: select, proxies: [n]}\n",
             ["proxy group[0]: n2: duplicate provider name"]),
            (node + "proxy-groups:\n  - {name: n, type: select, proxies: [DIRECT]}\n",
             ["proxy group n: the duplicate name"]),
            (node + "proxy-groups:\n  - {name: G, type: select, use: [G0]}\n  - {name: G0, type: select, proxies: [n]}\n",
             ["proxy group[1]: G: proxy group G0 can't contains in `use`",
              "proxy group[0]: G: proxy group G0 can't contains in `use`"]),
        ]
        self.start_core(f"secret: {SECRET}\n")
        for profile, texts in rows:
            with self.subTest(profile):
                self.write_profile(f"secret: {SECRET}\n" + profile + "rules:\n  - MATCH,DIRECT\n")
                started = time.monotonic()
                self.assertIn(self.apply_selected(), texts)
                self.assertLess(time.monotonic() - started, 10)

    def test_nested_hidden_and_icon(self):
        self.start_core(f"secret: {SECRET}\n" +
                        "proxies:\n  - {name: n, type: socks5, server: 127.0.0.1, port: 1}\n"
                        "proxy-groups:\n  - {name: Outer, type: select, proxies: [Inner, DIRECT], hidden: true,"
                        " icon: 'https://icons.test/a.png'}\n"
                        "  - {name: Inner, type: fallback, proxies: [n]}\nrules:\n  - MATCH,Outer\n")
        self.assertEqual(self.apply_selected(), "")
        self.api.wait_up()
        outer = self.group("Outer")
        self.assertEqual((outer["all"], outer["now"], outer["hidden"], outer["icon"]),
                         (["Inner", "DIRECT"], "Inner", True, "https://icons.test/a.png"))
        inner = self.group("Inner")
        self.assertEqual((inner["hidden"], inner["icon"]), (False, ""))
        bridge = json.loads(self.core.request("getProxies"))
        self.assertEqual((bridge["Outer"]["hidden"], bridge["Outer"]["icon"]), (True, "https://icons.test/a.png"))


@unittest.skipUnless(shutil.which("ss-server") and shutil.which("curl"), "ss-server and curl are needed")
class ChainTest(GroupCase):
    """Nodes chained through their dialer proxies, one of them a group: each hop's log shows the next
    hop as its destination."""

    def test_three_hops_and_a_group_as_a_hop(self):
        a, b, c = (Node(self) for _ in range(3))
        target = Target()
        self.addCleanup(target.close)
        self.run_profile(
            yaml_list("proxies", [a.entry("a", **{"dialer-proxy": "H"}), b.entry("b", **{"dialer-proxy": "c"}),
                                  c.entry("c")]) +
            yaml_list("proxy-groups", [{"name": "H", "type": "select", "proxies": ["c", "b"]}]) +
            "rules:\n  - MATCH,a\n", selected={"H": "b"})
        self.assertEqual(self.get(target), "ok")
        self.assertEqual((c.carried("127.0.0.1", b.port), b.carried("127.0.0.1", a.port),
                          a.carried(target.host, target.port)), (1, 1, 1))
        self.assertEqual(self.put("/proxies/H", {"name": "c"}), (204, None))
        self.assertEqual(self.get(target), "ok")
        self.assertEqual((c.carried("127.0.0.1", a.port), a.carried(target.host, target.port)), (1, 2))

    def test_datagrams_through_a_hop(self):
        a, b = Node(self, udp=True), Node(self, udp=True)
        echo = UDPEcho()
        self.addCleanup(echo.close)
        self.run_profile(yaml_list("proxies", [a.entry("a", udp=True, **{"dialer-proxy": "b"}), b.entry("b", udp=True)]) +
                         "rules:\n  - MATCH,a\n")
        self.assertEqual(round_trip(self.mixed, "127.0.0.1", echo.port, b"through b"), b"through b")
        # Without its hop the node carries nothing.
        b.stop()
        self.assertIsNone(round_trip(self.mixed, "127.0.0.1", echo.port, b"no hop"))
        self.assertNotIn(b"no hop", echo.got)


def round_trip(port, host, target_port, payload):
    """A datagram to host:target_port over a SOCKS5 UDP association of port: what came back, or None."""
    header = b"\x00\x00\x00\x01" + socket.inet_aton(host) + target_port.to_bytes(2, "big")
    ctl, u, relay = socks5_udp_associate(port)
    u.settimeout(1)
    with ctl, u:
        for _ in range(5):  # the flow's first datagram waits for its dial
            u.sendto(header + payload, relay)
            try:
                return u.recv(2048)[10:]
            except socket.timeout:
                continue
    return None


@unittest.skipUnless(shutil.which("ss-server"), "ss-server is needed")
class DatagramsThroughGroupsTest(GroupCase):
    """Datagrams from the mixed port's SOCKS5 associations through groups and provider nodes."""

    def test_a_load_balance_group_keeps_each_destination_on_its_node(self):
        nodes = [Node(self, udp=True) for _ in range(3)]
        echoes = [UDPEcho(f"127.0.0.{i + 1}") for i in range(6)]
        for e in echoes:
            self.addCleanup(e.close)
        self.run_profile(yaml_list("proxies", [n.entry(f"n{i}", udp=True) for i, n in enumerate(nodes)]) +
                         yaml_list("proxy-groups", [{"name": "LB", "type": "load-balance", "proxies": ["n0", "n1", "n2"]}]) +
                         "rules:\n  - MATCH,LB\n")
        for _ in range(2):
            for e in echoes:
                self.assertEqual(round_trip(self.mixed, e.host, e.port, b"hi"), b"hi", e.host)
        for e in echoes:
            flows = [n.text().count(f"[udp] cache miss: {e.host}:{e.port} ") for n in nodes]
            self.assertEqual(sorted(flows), [0, 0, 2], (e.host, flows))

    def test_a_providers_override_turns_udp_on(self):
        echo = UDPEcho()
        self.addCleanup(echo.close)
        # A node without UDP is passed over by the rules (the datagram goes out directly).
        for override, flows in (("{udp: true}", 1), ("{tfo: false}", 0)):
            with self.subTest(override):
                node = Node(self, udp=True)
                entry = json.dumps(node.entry("x"))
                self.run_profile(f"proxy-providers:\n  p: {{type: inline, override: {override}, payload: [{entry}]}}\n"
                                 "proxy-groups:\n  - {name: G, type: select, use: [p]}\nrules:\n  - MATCH,G\n")
                self.assertEqual(round_trip(self.mixed, "127.0.0.1", echo.port, b"hi"), b"hi")
                self.assertEqual(node.text().count(f"[udp] cache miss: 127.0.0.1:{echo.port} "), flows)
                self.core.close()


if __name__ == "__main__":
    unittest.main()
