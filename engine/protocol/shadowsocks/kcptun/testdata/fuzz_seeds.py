#!/usr/bin/env python3
"""Writes the seeds of the kcp_packets and snappy_framing fuzz targets (below fuzz/corpus).
kcp_packets: a flags byte (bit 0:
cipher aes, else none; bit 1: FEC), then datagrams behind 2-byte little-endian lengths, each a
16-byte nonce and the little-endian CRC-32 of the rest, the whole AES-256-CFB encrypted with the
fixed IV for aes; inside, KCP segments of conv 0x01020304 (PUSH sn 0 and 1, an ACK, a window
probe), behind a FEC data header when FEC is on.
snappy_framing: the stream identifier, a stored chunk and a compressed chunk made of one literal,
each with the masked CRC-32C of its data (computed here bit by bit).
Run: python3 fuzz_seeds.py fuzz/corpus"""
import hashlib
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV = bytes([167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107])
KEY = hashlib.pbkdf2_hmac("sha1", b"k", b"kcp-go", 4096, 32)
CONV = 0x01020304


def segment(cmd, sn, una, data=b"", wnd=32, ts=1):
    return struct.pack("<IBBHIIII", CONV, cmd, 0, wnd, ts, sn, una, len(data)) + data


def seal(payload, aes):
    body = bytes(range(16)) + struct.pack("<I", zlib.crc32(payload) & 0xFFFFFFFF) + payload
    if not aes:
        return body
    enc = Cipher(algorithms.AES(KEY), modes.CFB(IV)).encryptor()
    return enc.update(body) + enc.finalize()


def seed(flags, payloads):
    out = bytes([flags])
    for i, p in enumerate(payloads):
        if flags & 2:
            p = struct.pack("<IHH", i, 0xF1, len(p) + 2) + p
        d = seal(p, flags & 1)
        out += struct.pack("<H", len(d)) + d
    return out


def crc32c(b):
    c = 0xFFFFFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


def masked(b):
    c = crc32c(b)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def chunk(kind, body):
    return bytes([kind]) + struct.pack("<I", len(body))[:3] + body


def snappy_seeds(d):
    os.makedirs(d, exist_ok=True)
    assert crc32c(b"123456789") == 0xE3069283
    stored = b"stored chunk data"
    literal = b"one literal of a compressed chunk"
    block = bytes([len(literal)]) + bytes([(len(literal) - 1) << 2]) + literal
    stream = chunk(0xFF, b"sNaPpY")
    stream += chunk(0x01, struct.pack("<I", masked(stored)) + stored)
    stream += chunk(0x00, struct.pack("<I", masked(literal)) + block)
    with open(os.path.join(d, "stream"), "wb") as f:
        f.write(stream)
    with open(os.path.join(d, "padding"), "wb") as f:
        f.write(chunk(0xFF, b"sNaPpY") + chunk(0xFE, b"\0" * 5) + chunk(0x80, b"skip"))


def main():
    snappy_seeds(os.path.join(sys.argv[1], "snappy_framing"))
    d = os.path.join(sys.argv[1], "kcp_packets")
    datagrams = [
        segment(81, 0, 0, b"hello over kcp"),
        segment(81, 1, 0, b"second") + segment(82, 0, 0),
        segment(83, 0, 0),
    ]
    for flags, name in ((0, "none"), (1, "aes"), (2, "none_fec"), (3, "aes_fec")):
        with open(os.path.join(d, name), "wb") as f:
            f.write(seed(flags, datagrams))


main()
