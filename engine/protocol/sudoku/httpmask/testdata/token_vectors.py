#!/usr/bin/env python3
# Tunnel tokens computed from the wire description alone (hashlib/hmac), for the C++ tests:
# key = SHA-256("sudoku-httpmask-auth-v1:" + trimmed key), message = mode 0 METHOD 0 path 0
# big-endian seconds, token = base64url(seconds || HMAC-SHA256(key, message)[:16]) unpadded.
import base64, hashlib, hmac, struct

def token(key, mode, method, path, seconds):
    k = hashlib.sha256(b"sudoku-httpmask-auth-v1:" + key.strip().encode()).digest()
    ts = struct.pack(">q", seconds)
    msg = mode.encode() + b"\0" + (method.strip().upper() or "GET").encode() + b"\0" + path.strip().encode() + b"\0" + ts
    sig = hmac.new(k, msg, hashlib.sha256).digest()[:16]
    return base64.urlsafe_b64encode(ts + sig).decode().rstrip("=")

for args in [("secret-seed", "stream", "GET", "/session", 1700000000),
             ("  secret-seed ", "poll", "post", "/api/v1/upload", 1700000123),
             ("another", "ws", "", "/ws", 0)]:
    print('{"%s", "%s", "%s", "%s", %d, "%s"},' % (args + (token(*args),)))
