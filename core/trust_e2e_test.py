#!/usr/bin/env python3
"""Whether the core checks the servers it talks to over TLS and QUIC, driven as the app starts it:
a server core whose listeners hold certificates wrong in each way (self-signed, from a CA the
client does not trust, for another name, expired, not yet valid, a chain without its
intermediate) and a client core with a node of each kind that speaks TLS or QUIC. By default
each is refused with the verification error in the client's log and none of the user's requests
reaches the target; skip-cert-verify, a matching certificate pin and the server name the node
gives change that as a user expects, and a pin that does not match refuses even a good chain.
The same of the core's own clients: subscriptions and rule sets over HTTPS, DNS over HTTPS and
over TLS, and a delay test of an https URL.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import base64
import concurrent.futures
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import free_port  # noqa: E402
from controller_e2e_test import Origin  # noqa: E402
from usage_e2e_test import E2E_UUID, port_accepts, started_core  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

NAME = "srv.test"
LOOPBACK = ipaddress.ip_address("127.0.0.1")  # named by the good certificates too, for the core's own clients


class Certificates:
    """A CA the client trusts (given to it as a custom certificate) with an intermediate below
    it, a CA it does not know, and one server chain (PEM text, key) per way of being wrong."""

    def __init__(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        self.root_key, self.root = self._ca("Trusted Root", None, None)
        inter_key, inter = self._ca("Trusted Intermediate", self.root_key, self.root)
        self.intermediate_pin = hashlib.sha256(inter.public_bytes(serialization.Encoding.DER)).hexdigest()
        rogue_key, rogue = self._ca("Unknown Root", None, None)
        day = datetime.timedelta(days=1)
        self.chains = {}
        for kind, name, issuer, not_before, not_after, served in [
            ("good", NAME, (self.root_key, self.root), now - day, now + day, []),
            ("good-chain", NAME, (inter_key, inter), now - day, now + day, [inter]),
            ("self-signed", NAME, None, now - day, now + day, []),
            ("unknown-ca", NAME, (rogue_key, rogue), now - day, now + day, [rogue]),
            ("other-name", "other.test", (self.root_key, self.root), now - day, now + day, []),
            ("expired", NAME, (self.root_key, self.root), now - 3 * day, now - day, []),
            ("not-yet-valid", NAME, (self.root_key, self.root), now + day, now + 3 * day, []),
            ("no-intermediate", NAME, (inter_key, inter), now - day, now + day, []),
        ]:
            key = ec.generate_private_key(ec.SECP256R1())
            subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
            signer, issuer_name = (key, subject) if issuer is None else (issuer[0], issuer[1].subject)
            cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
                    .public_key(key.public_key()).serial_number(x509.random_serial_number())
                    .not_valid_before(not_before).not_valid_after(not_after)
                    .add_extension(x509.SubjectAlternativeName(
                        [x509.DNSName(name)] + ([x509.IPAddress(LOOPBACK)] if name == NAME else [])), critical=False)
                    .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                    .sign(signer, hashes.SHA256()))
            self.chains[kind] = ("".join(pem(c) for c in [cert, *served]),
                                 key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()).decode(),
                                 hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest())

    @staticmethod
    def _ca(cn, signer_key, signer):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(subject)
                .issuer_name(signer.subject if signer else subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=10)).not_valid_after(now + datetime.timedelta(days=10))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                             content_commitment=False, key_encipherment=False, data_encipherment=False,
                                             key_agreement=False, encipher_only=False, decipher_only=False),
                               critical=True)
                .sign(signer_key or key, hashes.SHA256()))
        return key, cert

    def settings(self, kind):
        chain, key, _ = self.chains[kind]
        return {"certificate": chain, "private-key": key}

    def pin(self, kind):
        """The SHA-256 of the leaf of kind's chain, or of the intermediate CA."""
        return self.intermediate_pin if kind == "intermediate" else self.chains[kind][2]


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


# What the client's log says for each way a server's certificate is wrong (OpenSSL's texts).
REASONS = {
    "self-signed": "self-signed certificate",
    "unknown-ca": "self-signed certificate in certificate chain",
    "other-name": "hostname mismatch",
    "expired": "certificate has expired",
    "not-yet-valid": "certificate is not yet valid",
    "no-intermediate": "unable to get local issuer certificate",
}

# Each node kind that speaks TLS or QUIC: the server core's listener (or a function of the test and
# the certificate giving one, or the port of a peer), the client's node, and the key that gives
# the server name (in the node, or "plugin-opts.host" in its plug-in's options).
UUID = E2E_UUID
SECRETS = ("e2e-pass", "stls-pass", UUID)  # never in the client's log
KINDS = {
    "trojan": ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}]},
               {"type": "trojan", "password": "e2e-pass"}, "sni"),
    "trojan-ws": ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], "ws-path": "/t"},
                  {"type": "trojan", "password": "e2e-pass", "network": "ws", "ws-opts": {"path": "/t"}}, "sni"),
    "trojan-grpc": ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}], "grpc-service-name": "g"},
                    {"type": "trojan", "password": "e2e-pass", "network": "grpc",
                     "grpc-opts": {"grpc-service-name": "g"}}, "sni"),
    "trojan-chrome": ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}]},
                      {"type": "trojan", "password": "e2e-pass", "client-fingerprint": "chrome"}, "sni"),
    # The standard TLS client rather than the browser-like one the engine's default picks.
    "trojan-standard": ({"type": "trojan", "users": [{"username": "t", "password": "e2e-pass"}]},
                        {"type": "trojan", "password": "e2e-pass", "client-fingerprint": "none"}, "sni"),
    "vmess-tls": ({"type": "vmess", "users": [{"username": "v", "uuid": UUID, "alterId": 0}]},
                  {"type": "vmess", "uuid": UUID, "alterId": 0, "cipher": "auto", "tls": True}, "servername"),
    "vmess-ws": ({"type": "vmess", "users": [{"username": "v", "uuid": UUID, "alterId": 0}], "ws-path": "/v"},
                 {"type": "vmess", "uuid": UUID, "alterId": 0, "cipher": "auto", "tls": True, "network": "ws",
                  "ws-opts": {"path": "/v"}}, "servername"),
    "vmess-grpc": ({"type": "vmess", "users": [{"username": "v", "uuid": UUID, "alterId": 0}],
                    "grpc-service-name": "g"},
                   {"type": "vmess", "uuid": UUID, "alterId": 0, "cipher": "auto", "tls": True, "network": "grpc",
                    "grpc-opts": {"grpc-service-name": "g"}}, "servername"),
    "vmess-h2": (lambda case, cert: case.v2ray_h2_server(cert),
                 {"type": "vmess", "uuid": UUID, "alterId": 0, "cipher": "auto", "tls": True, "network": "h2",
                  "h2-opts": {"path": "/h2"}}, "servername"),
    "vless-tls": ({"type": "vless", "users": [{"username": "v", "uuid": UUID}]},
                  {"type": "vless", "uuid": UUID, "tls": True}, "servername"),
    "vless-ws-chrome": ({"type": "vless", "users": [{"username": "v", "uuid": UUID}], "ws-path": "/v"},
                        {"type": "vless", "uuid": UUID, "tls": True, "network": "ws", "ws-opts": {"path": "/v"},
                         "client-fingerprint": "chrome"}, "servername"),
    "vless-grpc": ({"type": "vless", "users": [{"username": "v", "uuid": UUID}], "grpc-service-name": "g"},
                   {"type": "vless", "uuid": UUID, "tls": True, "network": "grpc",
                    "grpc-opts": {"grpc-service-name": "g"}}, "servername"),
    "vless-xhttp": ({"type": "vless", "users": [{"username": "v", "uuid": UUID}], "xhttp-config": {"path": "/x"}},
                    {"type": "vless", "uuid": UUID, "tls": True, "network": "xhttp",
                     "xhttp-opts": {"path": "/x", "mode": "stream-one"}}, "servername"),
    "http-tls": ({"type": "http"}, {"type": "http", "tls": True}, "sni"),
    # A SOCKS5 node has no key of its own for the name: it checks the server's.
    "socks5-tls": ({"type": "socks"}, {"type": "socks5", "tls": True}, "server"),
    "anytls": ({"type": "anytls", "users": {"a": "e2e-pass"}}, {"type": "anytls", "password": "e2e-pass"}, "sni"),
    "hysteria2": ({"type": "hysteria2", "users": {"h": "e2e-pass"}},
                  {"type": "hysteria2", "password": "e2e-pass"}, "sni"),
    "tuic": ({"type": "tuic", "users": {UUID: "e2e-pass"}},
             {"type": "tuic", "uuid": UUID, "password": "e2e-pass"}, "sni"),
    # No name goes out; the certificate is checked for it all the same.
    "tuic-no-sni": ({"type": "tuic", "users": {UUID: "e2e-pass"}},
                    {"type": "tuic", "uuid": UUID, "password": "e2e-pass", "disable-sni": True}, "sni"),
    "trusttunnel": ({"type": "trusttunnel", "users": [{"username": "tu", "password": "e2e-pass"}]},
                    {"type": "trusttunnel", "username": "tu", "password": "e2e-pass"}, "sni"),
    "trusttunnel-quic": ({"type": "trusttunnel", "users": [{"username": "tu", "password": "e2e-pass"}],
                          "network": ["tcp", "udp"]},
                         {"type": "trusttunnel", "username": "tu", "password": "e2e-pass", "quic": True}, "sni"),
    # The Shadowsocks plug-ins that carry TLS: their keys sit in plugin-opts. ShadowTLS's check is
    # of the site whose handshake the server relays; v2ray-plugin's of Debian's plug-in server (as
    # VMess over HTTP/2 is of Debian's v2ray).
    "ss-shadow-tls": (lambda case, cert: {
        "type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm",
        "shadow-tls": {"enable": True, "version": 3, "users": [{"name": "u", "password": "stls-pass"}],
                       "handshake": {"dest": f"127.0.0.1:{case.origin(cert).https_port}"}}},
        {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm", "client-fingerprint": "chrome",
         "plugin": "shadow-tls", "plugin-opts": {"password": "stls-pass", "version": 3}}, "plugin-opts.host"),
    # Version 2 against a site of TLS 1.2 alone: the check of a TLS 1.2 handshake.
    "ss-shadow-tls-v2": (lambda case, cert: {
        "type": "shadowsocks", "password": "e2e-pass", "cipher": "aes-128-gcm",
        "shadow-tls": {"enable": True, "version": 2, "password": "stls-pass",
                       "handshake": {"dest": f"127.0.0.1:{case.origin(cert, tls12=True).https_port}"}}},
        {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm", "client-fingerprint": "chrome",
         "plugin": "shadow-tls", "plugin-opts": {"password": "stls-pass", "version": 2}}, "plugin-opts.host"),
    "ss-v2ray-plugin": (lambda case, cert: case.plugin_server(cert),
                        {"type": "ss", "password": "e2e-pass", "cipher": "aes-128-gcm", "plugin": "v2ray-plugin",
                         "plugin-opts": {"mode": "websocket", "tls": True}}, "plugin-opts.host"),
}


def fetch(socks_port, url):
    r = subprocess.run(["curl", "-s", "--max-time", "8", "--noproxy", "", "--socks5-hostname",
                        f"127.0.0.1:{socks_port}", url], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout


class NodeTrustTest(unittest.TestCase):
    """Every node kind against every certificate, and the node keys that decide what is trusted.
    Each row: the server's certificate, the node's keys beside its server name, the server name
    it gives (None: the default one, srv.test), and the reason the client logs when refused
    (None: the request goes through)."""

    ROWS = [
        ("good", {}, None, None),
        ("good-chain", {}, None, None),
        *[(kind, {}, None, reason) for kind, reason in REASONS.items()],
        ("self-signed", {"skip-cert-verify": True}, None, None),
        ("expired", {"skip-cert-verify": True}, None, None),
        ("self-signed", {"fingerprint": "self-signed"}, None, None),
        ("good", {"fingerprint": "self-signed"}, None, "certificate fingerprints do not match"),
        # A pinned leaf is all there is to check; a pinned intermediate vouches for the leaf below
        # it, for the node's name.
        ("expired", {"fingerprint": "expired"}, "other.test", None),
        ("good-chain", {"fingerprint": "intermediate"}, None, None),
        ("good-chain", {"fingerprint": "intermediate"}, "other.test", "hostname mismatch"),
        # The name checked is the one the node gives, not the server's address.
        ("other-name", {}, "other.test", None),
        ("good", {}, "other.test", "hostname mismatch"),
    ]

    def origin(self, cert, tls12=False):
        if (cert, tls12) not in self.origins:
            self.origins[(cert, tls12)] = TLSOrigin(self, *self.certs.chains[cert][:2], tls12=tls12)
        return self.origins[(cert, tls12)]

    def peer(self, cert, args):
        """A Debian peer run with args(folder, port), its chain and key in folder/chain.pem and
        folder/key.pem: its port once it accepts."""
        folder = tempfile.mkdtemp(prefix="vtrust-peer-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, text in zip(("chain.pem", "key.pem"), self.certs.chains[cert][:2]):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        port = free_port()
        proc = subprocess.Popen(args(folder, port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(5)))
        self.assertTrue(port_accepts(port, within=10))
        return port

    def plugin_server(self, cert):
        """ss-server behind v2ray-plugin over TLS."""
        return self.peer(cert, lambda folder, port: [
            "ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "e2e-pass", "-m", "aes-128-gcm", "--plugin",
            "ss-v2ray-plugin", "--plugin-opts", f"server;tls;host={NAME};cert={folder}/chain.pem;key={folder}/key.pem"])

    def v2ray_h2_server(self, cert):
        """v2ray's VMess over HTTP/2 and TLS."""
        def args(folder, port):
            inbound = {"listen": "127.0.0.1", "port": port, "protocol": "vmess",
                       "settings": {"clients": [{"id": UUID, "alterId": 0}]},
                       "streamSettings": {"network": "http", "httpSettings": {"path": "/h2"}, "security": "tls",
                                          "tlsSettings": {"certificates": [{"certificateFile": f"{folder}/chain.pem",
                                                                            "keyFile": f"{folder}/key.pem"}]}}}
            with open(os.path.join(folder, "v2ray.json"), "w") as f:
                json.dump({"log": {"loglevel": "warning"}, "inbounds": [inbound],
                           "outbounds": [{"protocol": "freedom"}]}, f)
            return ["v2ray", "-config", os.path.join(folder, "v2ray.json")]
        return self.peer(cert, args)

    def test_each_node_kind_refuses_a_server_it_cannot_trust(self):
        certs = self.certs = Certificates()
        self.origins = {}  # the sites ShadowTLS relays to, one a certificate
        target = Origin({})
        self.addCleanup(target.close)
        # A server core per certificate: the listeners of one core take each other's session tickets,
        # and a node that resumed a session of another row's server would not see this one's chain.
        ports = {}
        for cert in {row[0] for row in self.ROWS}:
            listeners = []
            for kind, (server, _, _) in KINDS.items():
                entry = server(self, cert) if callable(server) else {**server, **certs.settings(cert)}
                if isinstance(entry, int):
                    ports[(kind, cert)] = entry
                    continue
                ports[(kind, cert)] = port = free_port()
                listeners.append({"name": f"in-{kind}", "listen": "127.0.0.1", "port": port, **entry})
            started_core(self, "listeners:\n" + "".join(f"  - {json.dumps(l)}\n" for l in listeners) +
                         "rules:\n  - MATCH,DIRECT\n")
        proxies, client_listeners, cases = [], [], []
        for kind, (_, client, name_at) in KINDS.items():
            for i, (cert, keys, name, reason) in enumerate(self.ROWS):
                keys = {k: certs.pin(v) if k == "fingerprint" else v for k, v in keys.items()}
                node = f"{kind}-{i}"
                proxy = {"name": node, "server": "127.0.0.1", "port": ports[(kind, cert)],
                         **json.loads(json.dumps(client))}
                # The node's TLS keys beside its server name, at the top or in its plug-in's options.
                *inner, name_key = name_at.split(".")
                at = proxy[inner[0]] if inner else proxy
                at.update({name_key: name or NAME, **keys})
                proxies.append(proxy)
                socks = free_port()
                client_listeners.append({"name": "via-" + node, "type": "socks", "listen": "127.0.0.1", "port": socks,
                                         "proxy": node})
                cases.append((node, socks, cert, keys, name, reason))
        profile = ("proxies:\n" + "".join(f"  - {json.dumps(p)}\n" for p in proxies) +
                   "listeners:\n" + "".join(f"  - {json.dumps(l)}\n" for l in client_listeners) +
                   f"hosts:\n  {NAME}: 127.0.0.1\n  other.test: 127.0.0.1\n" +
                   f"tls:\n  custom-certifactes: [{json.dumps(pem(certs.root))}]\n" +
                   "rules:\n  - MATCH,DIRECT\n")
        _, client_logs, _ = started_core(self, profile)
        for case in cases:
            self.assertTrue(port_accepts(case[1]), client_logs.lines[-5:])

        def run(case):
            node, socks = case[0], case[1]
            return fetch(socks, f"http://127.0.0.1:{target.port}/{node}")

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(run, cases))
        for (node, socks, cert, keys, name, reason), (code, body) in zip(cases, results):
            with self.subTest(node=node, certificate=cert, keys=keys, name=name):
                mine = [l for l in client_logs.lines if f" {node} " in l]
                self.assertFalse([l for l in mine if any(secret in l for secret in SECRETS)])
                if reason is None:
                    self.assertEqual((code, body, target.count(f"/{node}")), (0, "hello from the origin", 1), mine[-3:])
                else:
                    self.assertNotEqual(code, 0, body)
                    self.assertEqual(target.count(f"/{node}"), 0)
                    self.assertTrue(any(reason in l for l in mine), mine[-3:])
        # The sites ShadowTLS relays to saw the name each node gives, and no other.
        for (cert, _), origin in self.origins.items():
            self.assertEqual(set(origin.names), {name or NAME for c, _, name, _ in self.ROWS if c == cert}, cert)


def dns_answer(query, address):
    """The answer to a DNS query of one question: an A record of address for the name asked."""
    end = 12
    while query[end]:
        end += 1 + query[end]
    question = query[12:end + 5]
    header = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
    record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04"  # the name asked, A, IN, 60 s, 4 bytes
    return header + question + record + ipaddress.ip_address(address).packed


class TLSOrigin:
    """An HTTPS server (subscriptions, rule sets and DNS over HTTPS) and a DNS-over-TLS server on
    loopback serving one chain (with tls12, in TLS 1.2 alone); each keeps what reached it past the
    handshake."""

    NODES = "proxies:\n  - {name: from-sub, type: socks5, server: 127.0.0.1, port: 1}\n"
    RULES = "payload:\n  - DOMAIN,ruled.test\n"

    def __init__(self, test, chain, key, tls12=False):
        folder = tempfile.mkdtemp(prefix="vtrust-")
        test.addCleanup(shutil.rmtree, folder, True)
        cert_file, key_file = os.path.join(folder, "chain.pem"), os.path.join(folder, "key.pem")
        with open(cert_file, "w") as f:
            f.write(chain)
        with open(key_file, "w") as f:
            f.write(key)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert_file, key_file)
        if tls12:
            self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.names = []  # the server names clients sent
        self.context.sni_callback = lambda _, name, __: self.names.append(name)
        self.seen = []
        seen = self.seen

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body, kind="text/plain"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                seen.append(self.path.split("?")[0])
                if self.path.startswith("/dns-query"):
                    query = base64.urlsafe_b64decode(self.path.split("dns=")[1] + "==")
                    return self.answer(dns_answer(query, "10.9.9.9"), "application/dns-message")
                files = {"/nodes.yaml": TLSOrigin.NODES, "/rules.yaml": TLSOrigin.RULES}
                self.answer(files.get(self.path, "").encode())

            def do_HEAD(self):
                seen.append(self.path)
                self.send_response(204)
                self.end_headers()

            def do_POST(self):
                seen.append(self.path)
                query = self.rfile.read(int(self.headers["Content-Length"]))
                self.answer(dns_answer(query, "10.9.9.9"), "application/dns-message")

            def log_message(self, *args):
                pass

        self.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.https.socket = self.context.wrap_socket(self.https.socket, server_side=True)
        self.https_port = self.https.server_address[1]
        threading.Thread(target=self.https.serve_forever, daemon=True).start()
        self.dot = socket.create_server(("127.0.0.1", 0))
        self.dot_port = self.dot.getsockname()[1]
        threading.Thread(target=self.serve_dot, daemon=True).start()
        test.addCleanup(self.close)

    def serve_dot(self):
        while True:
            try:
                raw, _ = self.dot.accept()
            except OSError:
                return
            threading.Thread(target=self.dot_client, args=(raw,), daemon=True).start()

    def dot_client(self, raw):
        try:
            with self.context.wrap_socket(raw, server_side=True) as c:
                while True:
                    size = c.recv(2)
                    if len(size) < 2:
                        return
                    query = b""
                    while len(query) < int.from_bytes(size, "big"):
                        query += c.recv(int.from_bytes(size, "big") - len(query))
                    self.seen.append("dot")
                    reply = dns_answer(query, "10.8.8.8")
                    c.sendall(len(reply).to_bytes(2, "big") + reply)
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.https.shutdown()
        self.https.server_close()
        self.dot.close()


def dig(port, name):
    r = subprocess.run(["dig", "+short", "+time=4", "+tries=1", "-p", str(port), "@127.0.0.1", name],
                       capture_output=True, text=True, timeout=20)
    return r.stdout.split()


class CoreClientsTrustTest(unittest.TestCase):
    """The core's own HTTPS and TLS clients against each certificate: a proxy provider and a rule
    provider downloaded over HTTPS, DNS over HTTPS and over TLS, and a delay test of an https URL.
    A server it cannot trust gets no request past the handshake (the downloads' log lines say why);
    a good one serves them all."""

    def test_subscriptions_rule_sets_and_name_servers_refuse_a_server_they_cannot_trust(self):
        certs = Certificates()
        # These clients name the server by its address: the certificate for another name lacks it.
        rows = [("good", None), ("good-chain", None), *{**REASONS, "other-name": "IP address mismatch"}.items()]
        origins = {cert: TLSOrigin(self, *certs.chains[cert][:2]) for cert, _ in rows}
        for cert, reason in rows:
            o = origins[cert]
            with self.subTest(certificate=cert):
                listen = free_port()
                profile = (f"tls:\n  custom-certifactes: [{json.dumps(pem(certs.root))}]\n"
                           f"proxy-providers:\n"
                           f"  sub: {{type: http, url: 'https://127.0.0.1:{o.https_port}/nodes.yaml'}}\n"
                           f"rule-providers:\n  set: {{type: http, behavior: classical, format: yaml,"
                           f" url: 'https://127.0.0.1:{o.https_port}/rules.yaml'}}\n"
                           f"proxy-groups:\n  - {{name: G, type: select, use: [sub]}}\n"
                           f"dns:\n  enable: true\n  listen: 127.0.0.1:{listen}\n  enhanced-mode: normal\n"
                           f"  nameserver: ['tls://127.0.0.1:{o.dot_port}']\n"
                           f"  nameserver-policy: {{'+.doh.test': 'https://127.0.0.1:{o.https_port}/dns-query'}}\n"
                           f"rules:\n  - RULE-SET,set,DIRECT\n  - MATCH,DIRECT\n")
                core, logs, _ = started_core(self, profile)
                got = (dig(listen, "a.dot.test"), dig(listen, "a.doh.test"))
                delay = json.loads(core.request("asyncTestDelay", json.dumps(
                    {"proxy-name": "DIRECT", "test-url": f"https://127.0.0.1:{o.https_port}/delay", "timeout": 5000})))
                if reason is None:
                    self.assertEqual(got, (["10.8.8.8"], ["10.9.9.9"]), logs.lines[-5:])
                    self.assertGreater(delay["value"], 0)
                    self.assertEqual(sorted(set(o.seen)), ["/delay", "/dns-query", "/nodes.yaml", "/rules.yaml", "dot"])
                else:
                    self.assertEqual((got, delay["value"]), (([], []), -1), logs.lines[-5:])
                    self.assertEqual(o.seen, [])
                    for what in ("nodes.yaml", "rules.yaml"):
                        self.assertTrue(any(what in l and reason in l for l in logs.lines),
                                        [l for l in logs.lines if what in l])


if __name__ == "__main__":
    unittest.main()
