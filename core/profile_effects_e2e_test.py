#!/usr/bin/env python3
"""Profile keys seen at work in the real VantorelCore, driven over the app's socket the way the app
drives it, each effect seen from outside: a peer's log, a capture, an answer.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e_test as bridge  # noqa: E402
import usage_e2e_test as usage  # noqa: E402

CORE, SOURCE, drive, free_port = bridge.CORE, bridge.SOURCE, bridge.drive, bridge.free_port


def wait_until(cond, timeout=15, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


class CoreCase(unittest.TestCase):
    """One core per profile, over a fresh home, with the app's settings laid over the profile."""

    def run_core(self, profile, log_level="info", core_program=None, port=None):
        """(core, updateConfig's answer, startListener's answer, logs, mixed port)."""
        logs = usage.Logs()
        core = drive.Core(core_program or CORE, logs)
        self.addCleanup(core.close)
        home = tempfile.mkdtemp(prefix="vantorel-effects-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "profiles"), mode=0o700)
        with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
            f.write(profile)
        self.assertIs(core.request("initZelvo", home), True)
        core.request("startLog")
        port = port or free_port()
        args = usage.Args(port)
        args.log_level = log_level
        err = drive.update_config(core, args)
        opened = core.request("startListener")
        return core, err, opened, logs, port

    def dig(self, port, name, netns_of=None):
        """dig's status and the addresses it was given, tried a few times: a loaded machine may
        miss dig's 3 s. netns_of: a process in whose network namespace dig runs."""
        prefix = ["nsenter", f"--net=/proc/{netns_of}/ns/net"] if netns_of else []
        for _ in range(5):
            status, answers = bridge.dig(port, name, prefix=prefix)
            if status is not None:
                break
        return status, [a[3] for a in answers]


class SsServer:
    """ss-server on loopback, TCP and UDP, its verbose log kept."""

    PASSWORD, CIPHER = "effects-pw", "aes-128-gcm"

    def __init__(self):
        self.log_path = tempfile.mktemp(prefix="ss-server-", suffix=".log")
        for _ in range(5):
            self.port = free_port()
            self.log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(self.port), "-k", self.PASSWORD,
                                          "-m", self.CIPHER, "-u", "-v"], stdout=self.log, stderr=subprocess.STDOUT)
            if wait_until(lambda: usage.port_accepts(self.port, 0.2) or self.proc.poll() is not None, 10) \
                    and self.proc.poll() is None:
                return
            self.close()
        raise RuntimeError("ss-server did not start")

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def entry(self, name="ss1"):
        return (f"  - {{name: {name}, type: ss, server: 127.0.0.1, port: {self.port}, cipher: {self.CIPHER}, "
                f"password: {self.PASSWORD}, udp: true}}\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


@unittest.skipUnless(all(shutil.which(t) for t in ("ss-server", "dnsmasq", "dig")), "ss-server, dnsmasq and dig are needed")
class NameServersThroughAProxy(CoreCase):
    """Name servers reached through a proxy ("#name") or through the rules (respect-rules): the
    proxy server's log shows the upstream connection."""

    def setUp(self):
        self.dnsmasq, self.upstream = bridge.DnsTest.start_dnsmasq()
        self.addCleanup(self.dnsmasq.wait)
        self.addCleanup(self.dnsmasq.kill)
        self.ss = SsServer()
        self.addCleanup(self.ss.close)

    def test_upstreams_named_by_proxy_or_sent_by_the_rules_go_through_the_proxy(self):
        up = self.upstream
        cases = [
            ("UDP #ss1", f"  nameserver: ['udp://127.0.0.1:{up}#ss1']\n", "MATCH,DIRECT", "UDP"),
            ("TCP #ss1", f"  nameserver: ['tcp://127.0.0.1:{up}#ss1']\n", "MATCH,DIRECT", "TCP"),
            # The rules send the upstream to ss1; proxy-server-nameserver is required beside it.
            ("respect-rules", f"  respect-rules: true\n  nameserver: ['udp://127.0.0.1:{up}']\n"
                              f"  proxy-server-nameserver: ['127.0.0.1:{up}']\n", "MATCH,ss1", "UDP"),
        ]
        for what, servers, rule, net in cases:
            with self.subTest(what):
                listen = free_port()
                profile = (f"dns:\n  enable: true\n  listen: 127.0.0.1:{listen}\n  enhanced-mode: normal\n"
                           f"  default-nameserver: ['127.0.0.1:{up}']\n{servers}"
                           f"proxies:\n{self.ss.entry()}rules:\n  - {rule}\n")
                seen = len(self.ss.text())
                _, err, opened, logs, _ = self.run_core(profile)
                self.assertEqual(err, "")
                self.assertIs(opened, True)
                self.assertEqual(self.dig(listen, "web.test"), ("NOERROR", ["127.0.0.1"]))
                # The proxy server carried the query to the name server: its log names the upstream.
                self.assertTrue(wait_until(lambda: f"127.0.0.1:{up}" in self.ss.text()[seen:], 5), self.ss.text()[seen:])
                # The engine logs the connection as one through ss1.
                self.assertTrue(logs.wait_for(f"[{net}] kestrovan --> 127.0.0.1:{up}"), "\n".join(logs.lines))
                line = next(l for l in logs.lines if f"--> 127.0.0.1:{up}" in l)
                self.assertIn("ss1", line)
                self.assertFalse([l for l in logs.lines if "tunnel uninitialized" in l or "interface not found" in l])


def client_hello(record):
    """The cipher suites and extension types of a ClientHello record, GREASE values apart, and
    whether GREASE was there."""
    grease = lambda v: (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)
    if len(record) < 5 or record[0] != 0x16:
        raise ValueError("not a handshake record")
    h = record[5:]
    if h[0] != 1:
        raise ValueError("not a ClientHello")
    p = 4 + 2 + 32
    p += 1 + h[p]
    n = int.from_bytes(h[p:p + 2], "big")
    suites = [int.from_bytes(h[i:i + 2], "big") for i in range(p + 2, p + 2 + n, 2)]
    p += 2 + n
    p += 1 + h[p]
    end = p + 2 + int.from_bytes(h[p:p + 2], "big")
    p += 2
    exts = []
    while p + 4 <= end:
        exts.append(int.from_bytes(h[p:p + 2], "big"))
        p += 4 + int.from_bytes(h[p + 2:p + 4], "big")
    greased = any(grease(v) for v in suites + exts)
    return [s for s in suites if not grease(s)], [e for e in exts if not grease(e)], greased


def captured_browser_hello(name):
    with open(os.path.join(SOURCE, "tests", "fixtures", "tls", name + ".hex")) as f:
        return bytes.fromhex("".join(l.strip() for l in f if l.strip() and not l.startswith("#")))


class HelloCapture:
    """A TLS server that keeps each ClientHello record it is sent and hangs up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.hellos = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                if len(data) >= 5:
                    self.hellos.append(data[:5 + int.from_bytes(data[3:5], "big")])

    def close(self):
        self.sock.close()


@unittest.skipUnless(shutil.which("curl"), "curl is needed")
class GlobalClientFingerprint(CoreCase):
    """global-client-fingerprint in the ClientHello of a TLS outbound without its own."""

    def test_an_outbound_without_its_own_fingerprint_sends_the_global_one(self):
        browser_suites, _, _ = client_hello(captured_browser_hello("chromium"))
        for key, chrome_like in (("", False), ("global-client-fingerprint: chrome\n", True)):
            with self.subTest(key or "no global key"):
                capture = HelloCapture()
                self.addCleanup(capture.close)
                profile = (key + "proxies:\n  - {name: t1, type: trojan, server: 127.0.0.1, port: %d, password: pw, "
                           "sni: hello.test, skip-cert-verify: true}\nrules:\n  - MATCH,t1\n" % capture.port)
                _, err, opened, logs, port = self.run_core(profile)
                self.assertEqual(err, "")
                self.assertIs(opened, True)
                bridge.curl(["-x", f"http://127.0.0.1:{port}"], "http://web.test/")
                self.assertTrue(wait_until(lambda: capture.hellos, 10), "no ClientHello reached the server")
                suites, exts, greased = client_hello(capture.hellos[0])
                if chrome_like:
                    self.assertTrue(logs.wait_for("global-client-fingerprint"), "no deprecation warning")
                    # The browser's own suites, in its order, with GREASE: the chrome style.
                    self.assertEqual(suites, browser_suites)
                    self.assertTrue(greased)
                else:
                    self.assertNotEqual(suites, browser_suites)
                    self.assertFalse(greased)


def make_ca(folder):
    """A private CA and a server certificate for 127.0.0.1 and localhost signed by it, with openssl:
    (CA PEM text, server certificate path, key path)."""
    def ssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True, timeout=60)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=effects private CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ssl("req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    ssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
        "-days", "2", "-extfile", "ext")
    with open(os.path.join(folder, "ca.pem")) as f:
        return f.read(), os.path.join(folder, "srv.pem"), os.path.join(folder, "srv.key")


def yaml_block(text, indent):
    pad = " " * indent
    return "|\n" + "".join(pad + l + "\n" for l in text.strip().splitlines())


@unittest.skipUnless(all(shutil.which(t) for t in ("openssl", "trojan", "unbound", "dig", "curl")),
                     "openssl, trojan, unbound, dig and curl are needed")
class PrivateCertificateAuthority(CoreCase):
    """A private CA in the profile's custom-certifactes: the entries are built while the profile is
    parsed, the certificate store is made by the apply after that, and every entry must trust it."""

    UUID, PASSWORD = "0c4c1b4e-9d0c-4f55-8a43-2d1c5e3f7a10", "effects tuic pw"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantorel-ca-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ca, self.cert, self.key = make_ca(self.dir)
        with open(self.cert) as f:
            self.cert_pem = f.read()
        with open(self.key) as f:
            self.key_pem = f.read()
        self.target = bridge.Target()
        self.addCleanup(self.target.close)
        self.trojan_port = self.start_trojan()
        self.doh_port = self.start_unbound()
        self.quic = self.start_quic_servers()

    def start_trojan(self):
        port = free_port()
        conf = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
                "remote_port": 1, "password": ["trojan-pw"], "log_level": 1,
                "ssl": {"cert": self.cert, "key": self.key, "alpn": ["http/1.1"]}}
        path = os.path.join(self.dir, "trojan.json")
        with open(path, "w") as f:
            json.dump(conf, f)
        proc = subprocess.Popen(["trojan", "-c", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertTrue(usage.port_accepts(port, 10), "trojan did not start")
        return port

    def start_unbound(self):
        port = free_port()
        conf = (f"server:\n  interface: 127.0.0.1@{port}\n  https-port: {port}\n"
                f"  tls-service-key: \"{self.key}\"\n  tls-service-pem: \"{self.cert}\"\n"
                f"  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"{self.dir}\"\n  pidfile: \"\"\n"
                f"  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
                f"  local-zone: \"test.\" static\n  local-data: \"doh.test. 60 IN A 127.0.0.9\"\n")
        path = os.path.join(self.dir, "unbound.conf")
        with open(path, "w") as f:
            f.write(conf)
        proc = subprocess.Popen(["unbound", "-d", "-c", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertTrue(usage.port_accepts(port, 10), "unbound did not start")
        return port

    def start_quic_servers(self):
        """A second core serving TUIC and Hysteria2 with the CA's server certificate (no Debian
        package serves either): {kind: port}."""
        ports = {"tuic": free_port(), "hysteria2": free_port()}
        cert, key = yaml_block(self.cert_pem, 6), yaml_block(self.key_pem, 6)
        profile = (f"listeners:\n"
                   f"  - name: tuic-in\n    type: tuic\n    listen: 127.0.0.1\n    port: {ports['tuic']}\n"
                   f"    users: {{{self.UUID}: {self.PASSWORD}}}\n    certificate: {cert}    private-key: {key}"
                   f"  - name: hy2-in\n    type: hysteria2\n    listen: 127.0.0.1\n    port: {ports['hysteria2']}\n"
                   f"    users: {{u: {self.PASSWORD}}}\n    certificate: {cert}    private-key: {key}"
                   f"rules:\n  - MATCH,DIRECT\n")
        _, err, opened, logs, _ = self.run_core(profile)
        self.assertEqual(err, "")
        self.assertIs(opened, True, "\n".join(logs.lines))
        return ports

    def profile(self, trust):
        listen = free_port()
        q = self.quic
        text = (f"{trust}"
                f"dns:\n  enable: true\n  listen: 127.0.0.1:{listen}\n  enhanced-mode: normal\n"
                f"  default-nameserver: ['127.0.0.1:1']\n  nameserver: ['https://127.0.0.1:{self.doh_port}/dns-query']\n"
                f"proxies:\n"
                f"  - {{name: tls, type: trojan, server: 127.0.0.1, port: {self.trojan_port}, password: trojan-pw}}\n"
                f"  - {{name: tuic, type: tuic, server: 127.0.0.1, port: {q['tuic']}, uuid: {self.UUID}, "
                f"password: '{self.PASSWORD}', alpn: [h3]}}\n"
                f"  - {{name: hysteria2, type: hysteria2, server: 127.0.0.1, port: {q['hysteria2']}, "
                f"password: '{self.PASSWORD}'}}\n"
                f"proxy-groups:\n  - {{name: pick, type: select, proxies: [tls, tuic, hysteria2]}}\n"
                f"rules:\n  - MATCH,pick\n")
        return text, listen

    def through(self, core, port, entry):
        self.assertEqual(core.request("changeProxy", json.dumps({"group-name": "pick", "proxy-name": entry})), "")
        return bridge.curl(["-x", f"http://127.0.0.1:{port}"], self.target.url)

    def test_tls_quic_and_doh_entries_trust_the_profiles_ca(self):
        text, listen = self.profile("tls:\n  custom-certifactes:\n    - " + yaml_block(self.ca, 6))
        core, err, opened, logs, port = self.run_core(text)
        self.assertEqual(err, "")
        self.assertIs(opened, True)
        for entry in ("tls", "tuic", "hysteria2"):
            with self.subTest(entry):
                self.assertEqual(self.through(core, port, entry), "hello through the core", "\n".join(logs.lines[-20:]))
        with self.subTest("DNS over HTTPS"):
            self.assertEqual(self.dig(listen, "doh.test"), ("NOERROR", ["127.0.0.9"]))

    def test_without_the_ca_or_with_a_path_in_its_place_nothing_is_trusted(self):
        path = os.path.join(self.dir, "ca.pem")
        for what, trust in (("no CA", ""), ("a path", f"tls:\n  custom-certifactes: ['{path}']\n")):
            with self.subTest(what):
                text, _ = self.profile(trust)
                core, err, opened, logs, port = self.run_core(text)
                self.assertEqual(err, "")
                for entry in ("tls", "tuic"):
                    self.assertIsNone(self.through(core, port, entry), entry)
                if trust:
                    self.assertTrue(logs.wait_for("takes the certificate's PEM text, not a path"), "\n".join(logs.lines))


class ShareLinkSubscription(CoreCase):
    """A subscription of share links, base64 as a whole, as most services hand them out: a server
    core serves each protocol (certificates from a private CA the profile trusts), the client
    core's provider converts the links, and each node carries a request to the target."""

    def test_each_link_becomes_a_node_that_works(self):
        d = tempfile.mkdtemp(prefix="vantorel-links-")
        self.addCleanup(shutil.rmtree, d, True)
        ca, cert, key = make_ca(d)
        with open(cert) as c, open(key) as k:
            tls = {"certificate": c.read(), "private-key": k.read()}
        uuid, port = usage.E2E_UUID, {}
        b64 = lambda t: base64.b64encode(t.encode()).decode()
        b64url = lambda t: base64.urlsafe_b64encode(t.encode()).decode().rstrip("=")
        q = lambda t: urllib.parse.quote(t, safe="")
        key2022 = base64.b64encode(b"0123456789abcdef").decode()
        listeners = {
            "ss": {"type": "shadowsocks", "password": "p@ss:w/rd", "cipher": "aes-256-gcm"},
            "ss2022": {"type": "shadowsocks", "password": key2022, "cipher": "2022-blake3-aes-128-gcm"},
            "vm": {"type": "vmess", "users": [{"username": "v", "uuid": uuid, "alterId": 0}]},
            "vmws": {"type": "vmess", "users": [{"username": "v", "uuid": uuid, "alterId": 0}], "ws-path": "/ws", **tls},
            "vl": {"type": "vless", "users": [{"username": "v", "uuid": uuid}], **tls},
            "vlws": {"type": "vless", "users": [{"username": "v", "uuid": uuid}], "ws-path": "/vws", **tls},
            "vlgrpc": {"type": "vless", "users": [{"username": "v", "uuid": uuid}], "grpc-service-name": "gs", **tls},
            "vlx": {"type": "vless", "users": [{"username": "v", "uuid": uuid}], "xhttp-config": {"path": "/xh"}, **tls},
            "tr": {"type": "trojan", "users": [{"username": "t", "password": "tr pw#1"}], **tls},
            "trws": {"type": "trojan", "users": [{"username": "t", "password": "trpw"}], "ws-path": "/tws", **tls},
            "hy2": {"type": "hysteria2", "users": {"h": "hy pw/1"}, **tls},
            "tuic": {"type": "tuic", "users": {uuid: "tuic-pw"}, **tls},
            "any": {"type": "anytls", "users": {"a": "any-pw"}, **tls},
            "mieru": {"type": "mieru", "transport": "TCP", "users": {"m": "m-pw"}},
            "socks": {"type": "socks", "users": [{"username": "su", "password": "sp"}]},
            "http": {"type": "http", "users": [{"username": "hu", "password": "hp"}]},
        }
        entries = []
        for name, settings in listeners.items():
            port[name] = free_port()
            entries.append({"name": name, "listen": "127.0.0.1", "port": port[name], **settings})
        _, err, opened, server_logs, _ = self.run_core(
            "listeners:\n" + "".join(f"  - {json.dumps(e)}\n" for e in entries) + "rules:\n  - MATCH,DIRECT\n")
        self.assertEqual((err, opened), ("", True), server_logs.lines[-5:])
        vmess = lambda **o: "vmess://" + b64(json.dumps({"v": "2", "add": "127.0.0.1", "id": uuid, "aid": "0", **o}))
        tls_q = "security=tls&sni=localhost"
        links = {
            "ss sip002": f"ss://{b64url('aes-256-gcm:p@ss:w/rd')}@127.0.0.1:{port['ss']}",
            "ss plain": f"ss://aes-256-gcm:{q('p@ss:w/rd')}@127.0.0.1:{port['ss']}",
            "ss2022": f"ss://2022-blake3-aes-128-gcm:{q(key2022)}@127.0.0.1:{port['ss2022']}",
            "vm json": vmess(ps="vm json", port=str(port["vm"]), net="tcp", type="none", tls=""),
            "vm ws tls": vmess(ps="vm ws tls", port=port["vmws"], net="ws", path="/ws?ed=2048", host="localhost",
                               tls="tls", sni="localhost", scy="aes-128-gcm"),
            "vm url": f"vmess://{uuid}@127.0.0.1:{port['vm']}?encryption=auto",
            "vl tls": f"vless://{uuid}@127.0.0.1:{port['vl']}?{tls_q}&type=tcp",
            "vl ws": f"vless://{uuid}@127.0.0.1:{port['vlws']}?{tls_q}&type=ws&path=%2Fvws%3Fed%3D2048&host=localhost",
            "vl grpc": f"vless://{uuid}@127.0.0.1:{port['vlgrpc']}?{tls_q}&type=grpc&serviceName=gs",
            "vl xhttp": f"vless://{uuid}@127.0.0.1:{port['vlx']}?{tls_q}&type=xhttp&path=%2Fxh&mode=packet-up",
            "tr": f"trojan://{q('tr pw#1')}@127.0.0.1:{port['tr']}?sni=localhost",
            "tr ws": f"trojan://trpw@127.0.0.1:{port['trws']}?sni=localhost&type=ws&path=%2Ftws",
            "hy2": f"hy2://{q('hy pw/1')}@127.0.0.1:{port['hy2']}/?sni=localhost",
            "tuic": f"tuic://{uuid}:tuic-pw@127.0.0.1:{port['tuic']}?sni=localhost&alpn=h3",
            "any": f"anytls://any-pw@127.0.0.1:{port['any']}?sni=localhost",
            "mieru": f"mierus://m:m-pw@127.0.0.1?port={port['mieru']}&protocol=TCP&profile=mieru",
            "socks": f"socks5://{b64('su:sp')}@127.0.0.1:{port['socks']}",
            "http": f"http://hu:hp@127.0.0.1:{port['http']}",
        }
        names = {n: f"mieru:{port['mieru']}/TCP" if n == "mieru" else n for n in links}
        # A link without a port (a base64 host that decodes into no host and port) leaves out its
        # own line, not the whole list.
        # The JSON form of VMess carries its name inside ("ps").
        lines = ["ss://" + b64(f"aes-256-gcm:p@ss:w/rd@127.0.0.1:{port['ss']}").rstrip("=") + "#no%20port"] + [
            link if link.startswith("vmess://") and "@" not in link else f"{link}#{q(n)}" for n, link in links.items()]
        origin = bridge.Target(body=b64("\r\n".join(lines) + "\r\n").encode())
        self.addCleanup(origin.close)
        target = bridge.Target()
        self.addCleanup(target.close)
        core, err, opened, logs, mixed = self.run_core(
            "tls:\n  custom-certifactes:\n    - " + yaml_block(ca, 6) +
            f"proxy-providers:\n  sub: {{type: http, url: '{origin.url}sub', interval: 3600}}\n"
            "proxy-groups:\n  - {name: pick, type: select, use: [sub]}\nrules:\n  - MATCH,pick\n")
        self.assertEqual((err, opened), ("", True))
        self.assertTrue(wait_until(lambda: names["http"] in json.loads(core.request("getProxies"))), logs.lines[-5:])
        for link, name in names.items():
            with self.subTest(link):
                self.assertEqual(core.request("changeProxy", json.dumps({"group-name": "pick", "proxy-name": name})), "")
                got = bridge.curl(["-x", f"http://127.0.0.1:{mixed}", "--max-time", "5"], target.url)
                self.assertEqual(got, "hello through the core", logs.lines[-3:] + server_logs.lines[-2:])


class Holder:
    """A program holding a loopback port: a plain listening socket. The port is one that was free for
    TCP and UDP, below the ephemeral range: the core opens it for both once the holder lets go, and a
    port the kernel picked could meanwhile be any other test's UDP socket."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", free_port()))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class ListenersThatCannotOpen(CoreCase):
    """Listeners whose port another program holds: named in the startListener answer and by
    vantorel-drive --strict."""

    def test_start_listener_names_each_listener_that_did_not_open(self):
        mixed, named = Holder(), Holder()
        self.addCleanup(mixed.close)
        self.addCleanup(named.close)
        profile = (f"listeners:\n  - {{name: extra, type: mixed, listen: 127.0.0.1, port: {named.port}}}\n"
                   "rules:\n  - MATCH,DIRECT\n")
        core, err, failed, _, _ = self.run_core(profile, port=mixed.port)
        self.assertEqual(err, "")  # the profile itself is fine
        self.assertIsInstance(failed, str)
        self.assertIn(f"127.0.0.1:{mixed.port}", failed)
        self.assertIn("Mixed(http+socks)", failed)
        self.assertIn("Listener extra listen err", failed)
        self.assertIn(f"127.0.0.1:{named.port}", failed)
        # Nothing of it answers on the held port but its holder; once the ports are free, all open.
        mixed.close()
        named.close()
        self.assertIs(core.request("stopListener"), True)
        self.assertIs(core.request("startListener"), True)
        self.assertTrue(usage.port_accepts(mixed.port) and usage.port_accepts(named.port))

    def test_drive_strict_exits_non_zero(self):
        held = Holder()
        self.addCleanup(held.close)
        home = tempfile.mkdtemp(prefix="vantorel-drive-")
        self.addCleanup(shutil.rmtree, home, True)
        profile = os.path.join(home, "in.yaml")
        with open(profile, "w") as f:
            f.write("rules:\n  - MATCH,DIRECT\n")
        r = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "vantorel-drive"), "--core", CORE,
                            "--profile", profile, "--home", os.path.join(home, "h"), "--port", str(held.port),
                            "--geo-dir", os.path.join(home, "no-geo"), "--geo-base", usage.NO_DOWNLOADS, "--strict"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("listeners not started: ", r.stderr)
        self.assertIn(f"127.0.0.1:{held.port}", r.stderr)
        self.assertNotIn("Listening:", r.stdout)


NS_CORE = """#!/bin/sh
# The core in a network namespace with only loopback (the listed servers lead nowhere) and a
# mount namespace whose /etc/resolv.conf is the test's, beside a dnsmasq on 127.0.0.1:53.
exec unshare --net --mount --propagation private /bin/sh -c '
  mount --bind "$0" /etc/resolv.conf && ip link set lo up || exit 3
  dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 --port=53 \\
    --address=/web.test/127.0.0.1 --user=root --pid-file= >/dev/null 2>&1 &
  dns=$!
  "$1" "$2"
  rc=$?
  kill $dns
  exit $rc' {resolv} {core} "$1"
"""


@unittest.skipUnless(os.geteuid() == 0 and all(shutil.which(t) for t in ("unshare", "nsenter", "dnsmasq", "dig", "ip")),
                     "root, unshare, nsenter, dnsmasq, dig and ip are needed")
class HugeSystemResolverConfiguration(CoreCase):
    """A resolv.conf with 100,000 servers and a 70 KiB line, in namespaces of the test's own."""

    def test_only_the_first_servers_are_used_and_the_rest_is_said(self):
        d = tempfile.mkdtemp(prefix="vantorel-resolv-")
        self.addCleanup(shutil.rmtree, d, True)
        resolv = os.path.join(d, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
            f.write("nameserver " + "9" * 70 * 1024 + "\n")
            for i in range(100000):
                f.write(f"nameserver 10.{i >> 16}.{(i >> 8) & 255}.{i & 255}\n")
        wrapper = os.path.join(d, "core-in-ns")
        with open(wrapper, "w") as f:
            f.write(NS_CORE.replace("{resolv}", resolv).replace("{core}", CORE))
        os.chmod(wrapper, 0o755)
        listen = free_port()
        profile = (f"dns:\n  enable: true\n  listen: 127.0.0.1:{listen}\n  enhanced-mode: normal\n"
                   f"  default-nameserver: ['127.0.0.1']\n  nameserver: ['system://']\nrules:\n  - MATCH,DIRECT\n")
        core, err, _, logs, _ = self.run_core(profile, log_level="debug", core_program=wrapper)
        self.assertEqual(err, "")
        status, answers = self.dig(listen, "web.test", netns_of=core.proc.pid)
        self.assertEqual((status, answers), ("NOERROR", ["127.0.0.1"]))
        self.assertTrue(logs.wait_for("[DNS] system dns update to ["))
        listed = next(l for l in logs.lines if "system dns update to [" in l).split("[", 2)[2].rstrip("]").split()
        self.assertEqual(listed[:2], ["127.0.0.1", "10.0.0.0"])
        self.assertEqual(len(listed), 8)
        said = lambda: "\n".join(l for l in logs.lines if "[DNS]" in l)
        self.assertTrue(logs.wait_for("more name servers skipped, the first 8 are used"), said())
        self.assertTrue(logs.wait_for("1 lines over 65536 bytes skipped"), said())
        self.assertTrue(logs.wait_for("only its first 1048576 bytes are read"), said())


if __name__ == "__main__":
    if not CORE:
        sys.exit("VANTOREL_CORE is not set")
    unittest.main(verbosity=2)
