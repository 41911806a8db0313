"""A GOST relay server of our own, written from the relay protocol's wire layout: version 1, a
command (0x01 connect, 0x81 with the UDP flag), features (credentials, target address, network),
the answer version, status and features; UDP as datagrams each behind a 2-byte length. Optional
TLS (with client certificates required), the forward target used when a request names none, and
an smux (version 1) session carrying the relay in one stream. Each request is recorded."""

import socket
import ssl
import struct
import threading


def _read(c, n):
    out = b""
    while len(out) < n:
        chunk = c.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


class _Smux:
    """The server side of one smux session with a single stream: reads frames (version 1 byte,
    command 1 byte, length 2 bytes little-endian, stream id 4 bytes little-endian) and offers the
    stream's bytes as a socket-like object."""

    def __init__(self, c):
        self.c, self.buf, self.sid, self.lock = c, b"", None, threading.Lock()

    def recv(self, n):
        while not self.buf:
            ver, cmd, ln, sid = struct.unpack("<BBHI", _read(self.c, 8))
            data = _read(self.c, ln) if ln else b""
            if cmd == 0:      # SYN
                self.sid = sid
            elif cmd == 1:    # FIN
                return b""
            elif cmd == 2:    # PSH
                self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def sendall(self, data):
        with self.lock:
            for i in range(0, len(data), 32768):
                part = data[i:i + 32768]
                self.c.sendall(struct.pack("<BBHI", 1, 2, len(part), self.sid or 1) + part)

    def close(self):
        self.c.close()


class GostRelay:
    def __init__(self, user="", password="", certs=None, client_ca=None, forward=None, mux=False, host="127.0.0.1"):
        self.user, self.password, self.forward, self.mux = user, password, forward, mux
        self.requests = []
        self.lock = threading.Lock()
        self.ctx = certs.server_context(client_ca=client_ca) if certs is not None else None
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(32)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            if self.ctx is not None:
                c = self.ctx.wrap_socket(c, server_side=True)
            if self.mux:
                c = _Smux(c)
            ver, cmd, flen = struct.unpack(">BBH", _read(c, 4))
            feats = _read(c, flen)
            rec = {"cmd": cmd, "user": None, "target": None, "network": None}
            p = 0
            while p + 3 <= len(feats):
                t, ln = struct.unpack_from(">BH", feats, p)
                body = feats[p + 3:p + 3 + ln]
                p += 3 + ln
                if t == 1:
                    ul = body[0]
                    rec["user"] = (body[1:1 + ul].decode(), body[2 + ul:2 + ul + body[1 + ul]].decode())
                elif t == 2:
                    at = body[0]
                    if at == 1:
                        host, port = socket.inet_ntoa(body[1:5]), struct.unpack(">H", body[5:7])[0]
                    elif at == 4:
                        host, port = socket.inet_ntop(socket.AF_INET6, body[1:17]), struct.unpack(">H", body[17:19])[0]
                    else:
                        n = body[1]
                        host, port = body[2:2 + n].decode(), struct.unpack(">H", body[2 + n:4 + n])[0]
                    rec["target"] = (host, port)
                elif t == 4:
                    rec["network"] = struct.unpack(">H", body)[0]
            with self.lock:
                self.requests.append(rec)
            if (self.user or self.password) and rec["user"] != (self.user, self.password):
                c.sendall(b"\x01\x02\x00\x00")  # unauthorized
                return
            target = rec["target"] or self.forward
            if ver != 1 or target is None:
                c.sendall(b"\x01\x01\x00\x00")  # bad request
                return
            host = "127.0.0.1" if not target[0].replace(".", "").isdigit() and ":" not in target[0] else target[0]
            if cmd & 0x80:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.connect((host, target[1]))
                c.sendall(b"\x01\x00\x00\x00")
                ln = struct.unpack(">H", _read(c, 2))[0]
                u.send(_read(c, ln))
                u.settimeout(5)
                d = u.recv(65536)
                c.sendall(struct.pack(">H", len(d)) + d)
                return
            up = socket.create_connection((host, target[1]), timeout=5)
            c.sendall(b"\x01\x00\x00\x00")
            threading.Thread(target=self._pipe, args=(up, c), daemon=True).start()
            self._pipe(c, up)
        except (OSError, EOFError, struct.error, ssl.SSLError, IndexError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except (OSError, EOFError):
            pass
        try:
            b.close()
        except OSError:
            pass

    def seen(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.sock.close()
