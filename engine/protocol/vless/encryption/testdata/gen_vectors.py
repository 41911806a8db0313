#!/usr/bin/env python3
"""Builds vectors.txt: a VLESS-encryption session from fixed keys and randomness, written from the
wire format's description with independent primitives: X25519, AES-256-GCM and AES-256-CTR from
python3-cryptography, ML-KEM-768 and BLAKE3 from @noble/post-quantum and @noble/hashes (kem.mjs).

Run from a folder where kem.mjs's packages are installed (NODE_PATH or node_modules beside it):
    python3 gen_vectors.py > vectors.txt

Setting: keys X25519 then ML-KEM-768 (a two-hop relay chain), mode "random", padding items
"100-100-100" on both sides (every padding is exactly 100 bytes, no gaps), ticket lifetime
"600-600", AES-256-GCM. Randomness is SHA-256 of fixed labels, drawn in this order:
  client full handshake: R (16), X25519 hop private key (32), ML-KEM hop message (32),
                         fresh ML-KEM seed (64), fresh X25519 private key (32)
  server full handshake: ML-KEM encapsulation message (32), X25519 private key (32), ticket (16)
  client 0-RTT:          R (16), X25519 hop private key (32), ML-KEM hop message (32)
  server 0-RTT:          S (16)
"""
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
node = subprocess.Popen(["node", os.path.join(HERE, "kem.mjs")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)


def ask(**q):
    for k, v in list(q.items()):
        if isinstance(v, (bytes, bytearray)):
            q[k] = v.hex()
    node.stdin.write(json.dumps(q) + "\n")
    node.stdin.flush()
    return {k: bytes.fromhex(v) for k, v in json.loads(node.stdout.readline()).items()}


def sha(label, n=32):
    return hashlib.sha256(label.encode()).digest()[:n]


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519_pub(priv):
    return raw(X25519PrivateKey.from_private_bytes(priv).public_key())


def x25519(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def blake3(data):
    return ask(op="hash", data=data)["out"]


def derive(context, material):
    return ask(op="derive", context=context, data=material)["out"]


def ctr(key, iv):
    """Keystream: AES-256-CTR keyed with BLAKE3 derive_key("VLESS", key), counter block iv."""
    return Cipher(algorithms.AES(derive(b"VLESS", key)), modes.CTR(iv)).encryptor()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


class Aead:
    """AES-256-GCM keyed with BLAKE3 derive_key(context, key); a 12-byte big-endian counter nonce."""

    def __init__(self, context, key):
        self.g = AESGCM(derive(context, key))
        self.n = 0

    def _nonce(self, explicit):
        if explicit is not None:
            return explicit
        self.n = (self.n + 1) % (1 << 96)
        return self.n.to_bytes(12, "big")

    def seal(self, plain, ad=b"", nonce=None):
        return self.g.encrypt(self._nonce(nonce), plain, ad or None)

    def open(self, sealed, ad=b"", nonce=None):
        return self.g.decrypt(self._nonce(nonce), sealed, ad or None)


ALL_ONES = b"\xff" * 12
be16 = lambda v: v.to_bytes(2, "big")

# Server keys and the client's view of them.
x_priv = sha("server x25519")
x_pub = x25519_pub(x_priv)
kem_seed = sha("server mlkem d") + sha("server mlkem z")
kem = ask(op="keygen", seed=kem_seed)
keys = [("x25519", x_pub), ("mlkem", kem["ek"])]
hashes = [blake3(k) for _, k in keys]
relays_length = sum(64 if t == "x25519" else 1120 for t, _ in keys) - 32


def relay_section(r, hop_rand):
    """Client: the relay section and the last hop's secret."""
    out = b""
    prev = None
    secret = None
    for j, (t, pk) in enumerate(keys):
        if t == "x25519":
            priv = hop_rand[j]
            material = x25519_pub(priv)
            secret = x25519(priv, pk)
        else:
            e = ask(op="encaps", ek=pk, m=hop_rand[j])
            material, secret = e["ct"], e["ss"]
        material = xor(material, ctr(pk, r).update(bytes(len(material))))  # not "native"
        if prev is not None:
            material = xor(material[:32], prev_rest) + material[32:]
        out += material
        if j + 1 < len(keys):
            prev = ctr(secret, r)
            out += xor(hashes[j + 1], prev.update(bytes(32)))
            prev_rest = prev.update(bytes(32))
    return out, secret


def padding(aead, total):
    return aead.seal(be16(total - 18)) + aead.seal(bytes(total - 34))


class Xor:
    """Masks the 5 header bytes of each record after `skip` bytes; bodies pass unchanged."""

    def __init__(self, stream, skip):
        self.s, self.skip, self.h = stream, skip, b""

    def run(self, data, unmask=False):
        out = bytearray(data)
        i = 0
        while i < len(out):
            if self.skip:
                n = min(self.skip, len(out) - i)
                self.skip -= n
                i += n
                continue
            plain_in = out[i]
            out[i] ^= self.s.update(b"\x00")[0]
            self.h += bytes([out[i] if unmask else plain_in])
            i += 1
            if len(self.h) == 5:
                ln = int.from_bytes(self.h[3:5], "big") if self.h[:3] == b"\x17\x03\x03" else 0
                self.skip, self.h = ln, b""
        return bytes(out)


def record(aead, plain):
    h = b"\x17\x03\x03" + be16(len(plain) + 16)
    return h + aead.seal(plain, h)


out = []
emit = lambda name, b: out.append(f"{name} {b.hex()}")
emit("server_x25519_private", x_priv)
emit("server_mlkem_seed", kem_seed)
emit("client_x25519_public", x_pub)
emit("client_mlkem_ek", kem["ek"])

# ---- full handshake ----
R = sha("R", 16)
hop_rand = [sha("eph0"), sha("m1")]
fresh_seed = sha("fd") + sha("fz")
fresh_x = sha("fx")
section, K = relay_section(R, hop_rand)
relay = Aead(R, K)
fresh_kem = ask(op="keygen", seed=fresh_seed)
fresh_keys = fresh_kem["ek"] + x25519_pub(fresh_x)
client_msg = R + section + relay.seal(be16(1232)) + relay.seal(fresh_keys) + padding(relay, 100)
assert len(client_msg) == 16 + relays_length + 18 + 1232 + 100
emit("full_client_message", client_msg)

# Server side (reading the same bytes): the relay secret as the server computes it.
srv_enc = ask(op="encaps", ek=fresh_kem["ek"], m=sha("sm"))
srv_x = sha("sx")
pfs = srv_enc["ss"] + x25519(srv_x, x25519_pub(fresh_x))
united = pfs + K
server_keys = srv_enc["ct"] + x25519_pub(srv_x)
ticket = bytearray(sha("T", 16))
ticket[0:2] = be16(600)
ticket = bytes(ticket)
server_aead = Aead(server_keys, united)
reply = Aead(R, K).seal(server_keys, nonce=ALL_ONES) + server_aead.seal(ticket) + padding(server_aead, 100)
emit("full_server_reply", reply)
# The client's decapsulation agrees with the server's encapsulation.
assert ask(op="decaps", ct=srv_enc["ct"], dk=fresh_kem["dk"])["ss"] == srv_enc["ss"]

# First records: the client sends "hello", the server "world"; "random" masks their headers.
client_aead = Aead(fresh_keys, united)
client_out = Xor(ctr(united, R), 0)
emit("full_client_record", client_out.run(record(client_aead, b"hello")))
server_out = Xor(ctr(united, ticket), 0)
emit("full_server_record", server_out.run(record(server_aead, b"world")))

# ---- 0-RTT with the ticket ----
R2 = sha("R2", 16)
section2, K2 = relay_section(R2, [sha("eph0b"), sha("m1b")])
relay2 = Aead(R2, K2)
united2 = pfs + K2
sealed_length = relay2.seal(be16(32))
sealed_ticket = relay2.seal(ticket)
zero_msg = R2 + section2 + sealed_length + sealed_ticket
assert len(zero_msg) == relays_length + 66
c2 = Aead(sealed_ticket, united2)
c2_out = Xor(ctr(united2, R2), len(zero_msg))
emit("zero_rtt_client_first_write", c2_out.run(zero_msg + record(c2, b"again")))
S = sha("S", 16)
s2 = Aead(S, united2)
s2_out = Xor(ctr(united2, S), 16)
emit("zero_rtt_server_first_write", s2_out.run(S + record(s2, b"ok")))

node.stdin.close()
node.wait()
print("\n".join(out))
