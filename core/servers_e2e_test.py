#!/usr/bin/env python3
"""The real VantorelCore serving protocols to itself, each profile holding the listener and the
outbound that reaches it, curl through the mixed port seeing the target's answer:

- a Shadowsocks listener behind its ShadowTLS front (version 3, a user list, strict mode), with
  openssl s_server as the handshake server that a prober (curl over TLS) sees instead;
- one VLESS listener serving XHTTP, WebSocket and gRPC at once, an outbound for each transport;
- a TrustTunnel listener over HTTP/3 asking for client certificates: an outbound with a certificate
  of the listener's CA gets through, one without does not;
- a Hysteria2 rendezvous listener answering a request that comes after a pause.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import CORE, Target, drive, free_port  # noqa: E402
from usage_e2e_test import CoreCase  # noqa: E402

UUID = "0e7d4b3a-2c1f-4a5e-8b9c-6d7e8f9a0b1c"


def quote(pem):
    """A PEM text as a double-quoted YAML scalar."""
    return '"' + pem.replace("\n", "\\n") + '"'


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Certs:
    """A CA, a server certificate for 127.0.0.1 and localhost, and a client certificate, in dir."""

    def __init__(self, d):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj", "/CN=test CA")
        with open(f"{d}/ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        for name in ("server", "client"):
            openssl("req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr", "-subj", f"/CN={name}")
            openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
                    "-CAcreateserial", "-out", f"{d}/{name}.pem", "-days", "2", "-extfile", f"{d}/ext")
        def read(name):
            with open(f"{d}/{name}") as f:
                return f.read()
        self.ca, self.cert, self.key = read("ca.pem"), read("server.pem"), read("server.key")
        self.client_cert, self.client_key = read("client.pem"), read("client.key")
        self.dir = d


def curl(args, timeout=15):
    """The body of a successful answer; None for a failed transfer or an error status."""
    r = subprocess.run(["curl", "-sf", "--max-time", str(timeout), "--noproxy", ""] + args, capture_output=True,
                       timeout=timeout + 5)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


class ServersCase(CoreCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantorel-servers-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.certs = Certs(self.tmp)
        self.targets = [Target("127.0.0.1"), Target("127.0.0.2"), Target("127.0.0.3")]
        for t in self.targets:
            self.addCleanup(t.close)
        self.profile = self.make_profile()
        super().setUp()

    def through(self, target):
        return curl(["-x", f"http://127.0.0.1:{self.port}", self.targets[target].url])


class ShadowTLSFrontTest(ServersCase):
    def make_profile(self):
        self.hs_port = free_port()
        self.handshake = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.hs_port}", "-cert", f"{self.tmp}/server.pem",
             "-key", f"{self.tmp}/server.key", "-www", "-naccept", "100", "-tls1_3"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.handshake.wait)
        self.addCleanup(self.handshake.kill)
        self.ss_port = free_port()
        return f"""
listeners:
  - name: sstls
    type: shadowsocks
    port: {self.ss_port}
    listen: 127.0.0.1
    proxy: DIRECT
    cipher: aes-128-gcm
    password: ss-pass
    shadow-tls:
      enable: true
      version: 3
      strict-mode: true
      users: [{{name: alice, password: first}}, {{name: bob, password: second}}]
      handshake: {{dest: "127.0.0.1:{self.hs_port}", proxy: DIRECT}}
proxies:
  - {{name: front, type: ss, server: 127.0.0.1, port: {self.ss_port}, cipher: aes-128-gcm, password: ss-pass,
     plugin: shadow-tls, plugin-opts: {{host: localhost, password: second, version: 3, skip-cert-verify: true}}}}
  - {{name: stranger, type: ss, server: 127.0.0.1, port: {self.ss_port}, cipher: aes-128-gcm, password: ss-pass,
     plugin: shadow-tls, plugin-opts: {{host: localhost, password: wrong, version: 3, skip-cert-verify: true}}}}
rules:
  - IP-CIDR,127.0.0.1/32,front
  - IP-CIDR,127.0.0.2/32,stranger
  - MATCH,DIRECT
"""

    def test_client_through_the_front_and_a_prober_sees_the_handshake_server(self):
        self.start()
        self.assertEqual(self.through(0), "hello through the core")
        # The wrong password is left with the handshake server: nothing reaches the target.
        self.assertIsNone(self.through(1))
        page = curl(["-k", f"https://127.0.0.1:{self.ss_port}/"])
        self.assertIsNotNone(page)
        self.assertIn("s_server", page)


class VlessTransportsTest(ServersCase):
    def make_profile(self):
        self.vl_port = free_port()
        tls = "tls: true, servername: localhost, skip-cert-verify: true"
        base = f"type: vless, server: 127.0.0.1, port: {self.vl_port}, uuid: {UUID}, {tls}"
        return f"""
listeners:
  - name: vl
    type: vless
    port: {self.vl_port}
    listen: 127.0.0.1
    proxy: DIRECT
    users: [{{username: u, uuid: {UUID}}}]
    certificate: {quote(self.certs.cert)}
    private-key: {quote(self.certs.key)}
    ws-path: /vl
    grpc-service-name: gs
    xhttp-config: {{path: /vx}}
proxies:
  - {{name: ws, {base}, network: ws, ws-opts: {{path: /vl}}}}
  - {{name: grpc, {base}, network: grpc, grpc-opts: {{grpc-service-name: gs}}}}
  - {{name: xhttp, {base}, network: xhttp, xhttp-opts: {{path: /vx, mode: stream-one}}}}
rules:
  - IP-CIDR,127.0.0.1/32,ws
  - IP-CIDR,127.0.0.2/32,grpc
  - IP-CIDR,127.0.0.3/32,xhttp
  - MATCH,DIRECT
"""

    def test_each_transport_on_one_listener(self):
        self.start()
        for i in range(3):
            self.assertEqual(self.through(i), "hello through the core", f"target {i}")


class TrustTunnelClientCertificatesTest(ServersCase):
    def make_profile(self):
        self.tt_port = free_port()
        c = self.certs
        base = (f"type: trusttunnel, server: 127.0.0.1, port: {self.tt_port}, username: u, password: p, "
                f"quic: true, sni: localhost, skip-cert-verify: true")
        return f"""
listeners:
  - name: tt
    type: trusttunnel
    port: {self.tt_port}
    listen: 127.0.0.1
    proxy: DIRECT
    network: [udp]
    users: [{{username: u, password: p}}]
    certificate: {quote(c.cert)}
    private-key: {quote(c.key)}
    client-auth-type: require-and-verify
    client-auth-cert: {quote(c.ca)}
proxies:
  - {{name: enrolled, {base}, certificate: {quote(c.client_cert)}, private-key: {quote(c.client_key)}}}
  - {{name: anonymous, {base}}}
rules:
  - IP-CIDR,127.0.0.1/32,enrolled
  - IP-CIDR,127.0.0.2/32,anonymous
  - MATCH,DIRECT
"""

    def test_http3_asks_for_and_checks_the_certificate(self):
        self.start()
        self.assertEqual(self.through(0), "hello through the core")
        self.assertIsNone(self.through(1))


class RealmRequestAfterAPauseTest(CoreCase):
    """The rendezvous listener's HTTP server lets a client that sends nothing go 10 s after it came
    (its heads are due then; the HTTP server's own test shows it with a short time), not after the
    idle time of a kept connection: a request sent after a pause well within that is answered."""

    def setUp(self):
        self.realm_port = free_port()
        self.profile = (f"listeners:\n  - {{name: realm, type: hysteria2-realm, listen: 127.0.0.1, "
                        f"port: {self.realm_port}, token: realm-token}}\n")
        super().setUp()

    def test_a_request_after_a_pause_is_answered(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.realm_port), timeout=10) as s:
            time.sleep(3)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer)


if __name__ == "__main__":
    if not CORE or not shutil.which("openssl") or not shutil.which("curl"):
        print("skip: VANTOREL_CORE, openssl or curl missing")
        sys.exit(0)
    unittest.main()
