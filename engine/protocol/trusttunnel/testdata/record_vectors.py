#!/usr/bin/env python3
# TrustTunnel UDP session records built from the wire description alone (struct/ipaddress), for
# the C++ tests. Uplink: u32 length = 37 + N + P, 16 zero bytes and port 0 for the source, the
# destination field and port, N, the application name, the payload. Downlink: u32 length = 36 + P,
# the source field and port, 18 zero bytes, the payload. An IPv4 address field is 12 zero bytes
# and the four address bytes (IPv4-compatible form); IPv6 is its 16 bytes.
import ipaddress, struct

APP = b"kestrovan"

def field(ip):
    a = ipaddress.ip_address(ip)
    if a.version == 4:
        return b"\0" * 12 + a.packed
    return a.packed

def uplink(dst, port, payload):
    body = b"\0" * 16 + struct.pack(">H", 0) + field(dst) + struct.pack(">H", port) + bytes([len(APP)]) + APP + payload
    return struct.pack(">I", len(body)) + body

def downlink(src, port, payload):
    body = field(src) + struct.pack(">H", port) + b"\0" * 18 + payload
    return struct.pack(">I", len(body)) + body

cases = [
    ("up", "1.2.3.4", 53, bytes(range(1, 9))),
    ("up", "2001:db8::1", 443, b"hello"),
    ("up", "::1", 8080, b""),
    ("down", "1.2.3.4", 53, b"answer"),
    ("down", "0.0.0.2", 7, b""),
    ("down", "::1", 65535, b"\xff" * 3),
]
for kind, ip, port, payload in cases:
    rec = uplink(ip, port, payload) if kind == "up" else downlink(ip, port, payload)
    print('{"%s", "%s", %d, "%s", "%s"},' % (kind, ip, port, payload.hex(), rec.hex()))
