#!/usr/bin/env python3
"""Who may use the core's mixed port, seen from another host of the LAN: the core runs in a network
namespace of the test's own, joined by a veth pair to a second namespace that stands in for that
host. Each row of the table is one profile with the app's allow-lan switch, and what a SOCKS5
client gets from the core's own loopback and from the LAN host over IPv4 and IPv6.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import contextlib
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usage_e2e_test as usage  # noqa: E402
from bridge_e2e_test import CORE, drive, free_port  # noqa: E402

# The core's side of the veth pair and the LAN host's.
CORE4, CORE6, LAN4, LAN6 = "10.77.0.1", "fd77::1", "10.77.0.2", "fd77::2"

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(ns):
    """Sockets made in this block belong to namespace ns (only this thread enters it)."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, _CLONE_NEWNET)
        os.close(own)
        os.close(target)


def veth_pair(test, tags, addrs):
    """Two namespaces of the test's own (by their tags) joined by a veth pair, each side with its
    (IPv4, IPv6) addresses of addrs."""
    first, second = usage.netns(test, tags[0]), usage.netns(test, tags[1])
    if not usage.ip(first, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", second):
        test.skipTest("no veth pairs here")
    for ns, dev, (a4, a6) in ((first, "va", addrs[0]), (second, "vb", addrs[1])):
        usage.ip(ns, "link", "set", dev, "up")
        usage.ip(ns, "addr", "add", a4 + "/24", "dev", dev)
        if not usage.ip(ns, "addr", "add", a6 + "/64", "dev", dev, "nodad"):
            test.skipTest("no IPv6 in this kernel")
    return first, second


def lan_pair(test):
    """The core's namespace and the LAN host's, joined by a veth pair."""
    return veth_pair(test, ("lancore", "lanhost"), ((CORE4, CORE6), (LAN4, LAN6)))


def echo_server(test, ns):
    """A TCP echo service on the core's loopback; its port."""
    with inside(ns):
        srv = socket.create_server(("127.0.0.1", 0))
    test.addCleanup(srv.close)

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            with c:
                while data := c.recv(4096):
                    c.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def socks5_outcome(ns, src, dst, port, echo_port):
    """What a SOCKS5 client offering no authentication gets: "served" (its bytes come back from the
    echo service), "auth" (asked for a user name), "closed" (dropped without an answer) or
    "refused" (nothing listens there)."""
    with inside(ns):
        s = socket.socket(socket.AF_INET6 if ":" in dst else socket.AF_INET)
    with s:
        s.settimeout(5)
        s.bind((src, 0))
        try:
            s.connect((dst, port))
        except ConnectionRefusedError:
            return "refused"
        try:
            s.sendall(b"\x05\x01\x00")
            greeting = s.recv(2)
            if greeting == b"\x05\x02":
                return "auth"
            if greeting != b"\x05\x00":
                return "closed" if not greeting else repr(greeting)
            s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + echo_port.to_bytes(2, "big"))
            answers = s.makefile("rb")
            reply = answers.read(4)
            answers.read({1: 6, 4: 18}.get(reply[3], 0))  # the bound address, of the family dialled
            s.sendall(b"ping")
            return "served" if reply[:2] == b"\x05\x00" and answers.read(4) == b"ping" else repr(reply)
        except (ConnectionResetError, BrokenPipeError):
            return "closed"


class LanAccessTest(unittest.TestCase):
    # name, allow-lan, profile keys, then what the core's loopback, the LAN host over IPv4 and over
    # IPv6 get
    ROWS = [
        ("allow-lan off", False, "", ("served", "refused", "refused")),
        ("allow-lan on", True, "", ("served", "served", "served")),
        ("a disallowed host", True, f"lan-disallowed-ips: [{LAN4}/32, {LAN6}/128]\n",
         ("served", "closed", "closed")),
        # Clients are compared unmapped: a prefix in the IPv4-mapped form stands for the IPv4
        # prefix it maps, or it would refuse nobody.
        ("a disallowed host in the IPv4-mapped form", True, "lan-disallowed-ips: ['::ffff:10.77.0.2/128']\n",
         ("served", "closed", "served")),
        ("only loopback allowed", True, "lan-allowed-ips: [127.0.0.0/8]\n", ("served", "closed", "closed")),
        ("bound to the LAN address", True, f"bind-address: {CORE4}\n", ("refused", "served", "refused")),
        ("users, the LAN host exempt", True, f"authentication: ['alice:pa:ss']\nskip-auth-prefixes: [{LAN4}/32]\n",
         ("auth", "served", "auth")),
    ]

    def test_each_profile_lets_in_whom_it_names(self):
        core_ns, lan_ns = lan_pair(self)
        echo = echo_server(self, core_ns)
        program = usage.core_in(self, core_ns)
        for name, allow_lan, keys, expected in self.ROWS:
            with self.subTest(name):
                core, port = self.start(program, keys + "rules:\n  - MATCH,DIRECT\n", allow_lan)
                got = (socks5_outcome(core_ns, "127.0.0.1", "127.0.0.1", port, echo),
                       socks5_outcome(lan_ns, LAN4, CORE4, port, echo),
                       socks5_outcome(lan_ns, LAN6, CORE6, port, echo))
                self.assertEqual(got, expected)
                core.close()

    def start(self, program, profile, allow_lan):
        """A core of its own with the profile applied and its mixed port open, and that port."""
        logs = usage.Logs()
        home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "profiles"), mode=0o700)
        with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
            f.write(profile)
        core = drive.Core(program, logs)
        self.addCleanup(core.close)
        core.request("startLog")
        self.assertIs(core.request("initZelvo", home), True)
        port = free_port()  # the namespace is the test's own: any port is free there
        settings = drive.app_settings(usage.Args(port))
        settings["allow-lan"] = allow_lan
        params = {"profile-id": "p", "config": settings,
                  "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                             "override-dns": False, "only-statistics-proxy": False}}
        self.assertEqual(core.request("updateConfig", json.dumps(params)), "")
        self.assertIs(core.request("startListener"), True)
        self.assertTrue(logs.wait_for("Mixed(http+socks) proxy listening at"), logs.lines)
        return core, port


if __name__ == "__main__":
    if not CORE:
        sys.exit("VANTOREL_CORE is not set")
    unittest.main()
