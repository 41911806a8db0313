"""The ClientHello of a QUIC client, read from its first Initial packets: the Initial keys are
derived from the client's Destination Connection ID as RFC 9001 section 5 gives them (version 1
salt), header protection is removed and the payload opened with AES-128-GCM, and the CRYPTO
frames are put together into the handshake message. Written from the RFC, not from the engine."""

import hashlib
import hmac
import socket
import struct
import threading
import time

from .peers import parse_client_hello

SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")

# Transport parameter ids (RFC 9000 section 18.2, RFC 9221 for max_datagram_frame_size).
PARAMS = {0x01: "max_idle_timeout", 0x03: "max_udp_payload_size", 0x04: "initial_max_data",
          0x05: "initial_max_stream_data_bidi_local", 0x06: "initial_max_stream_data_bidi_remote",
          0x07: "initial_max_stream_data_uni", 0x08: "initial_max_streams_bidi", 0x09: "initial_max_streams_uni",
          0x0c: "disable_active_migration", 0x20: "max_datagram_frame_size"}


def _expand_label(secret, label, length):
    full = b"tls13 " + label.encode()
    info = struct.pack(">H", length) + bytes([len(full)]) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def _varint(b, pos):
    first = b[pos]
    n = 1 << (first >> 6)
    v = first & 0x3f
    for k in range(1, n):
        v = (v << 8) | b[pos + k]
    return v, pos + n


def initial_keys(dcid):
    initial = hmac.new(SALT_V1, dcid, hashlib.sha256).digest()
    client = _expand_label(initial, "client in", 32)
    return _expand_label(client, "quic key", 16), _expand_label(client, "quic iv", 12), _expand_label(client, "quic hp", 16)


def open_initial(datagram):
    """(dcid, {offset: crypto bytes}) of the client Initial packets in a datagram (coalesced
    packets of other types are skipped); raises ValueError for anything else."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    pos, crypto, dcid_seen = 0, {}, None
    while pos < len(datagram):
        first = datagram[pos]
        if not first & 0x80:
            break  # a short header: nothing more of the handshake's start here
        (version,) = struct.unpack_from(">I", datagram, pos + 1)
        if version != 1:
            raise ValueError(f"QUIC version {version:#x}")
        p = pos + 5
        dlen = datagram[p]
        dcid = datagram[p + 1:p + 1 + dlen]
        p += 1 + dlen
        slen = datagram[p]
        p += 1 + slen
        ptype = (first >> 4) & 3
        if ptype == 0:
            tlen, p = _varint(datagram, p)
            p += tlen
        length, p = _varint(datagram, p)
        end = p + length
        if ptype != 0:
            pos = end
            continue
        key, iv, hp = initial_keys(dcid)
        sample = datagram[p + 4:p + 20]
        enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
        mask = enc.update(sample) + enc.finalize()
        hdr = bytearray(datagram[pos:p + 4])
        hdr[0] ^= mask[0] & 0x0f
        pnlen = (hdr[0] & 3) + 1
        for k in range(pnlen):
            hdr[p - pos + k] ^= mask[1 + k]
        hdr = bytes(hdr[:p - pos + pnlen])
        pn = int.from_bytes(hdr[-pnlen:], "big")
        nonce = bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))
        plain = AESGCM(key).decrypt(nonce, datagram[p + pnlen:end], hdr)
        q = 0
        while q < len(plain):
            ft = plain[q]
            if ft in (0x00, 0x01):
                q += 1
            elif ft == 0x06:
                off, q = _varint(plain, q + 1)
                ln, q = _varint(plain, q)
                crypto[off] = plain[q:q + ln]
                q += ln
            elif ft in (0x02, 0x03):  # ACK
                _, q = _varint(plain, q + 1)
                _, q = _varint(plain, q)
                n, q = _varint(plain, q)
                _, q = _varint(plain, q)
                for _ in range(n):
                    _, q = _varint(plain, q)
                    _, q = _varint(plain, q)
                if ft == 0x03:
                    for _ in range(3):
                        _, q = _varint(plain, q)
            else:
                break
        dcid_seen = dcid
        pos = end
    if dcid_seen is None:
        raise ValueError("no Initial packet")
    return dcid_seen, crypto


def transport_parameters(data):
    out, p = {}, 0
    while p < len(data):
        pid, p = _varint(data, p)
        ln, p = _varint(data, p)
        val = data[p:p + ln]
        p += ln
        name = PARAMS.get(pid)
        if name is None:
            continue
        if ln == 0:
            out[name] = True
        else:
            out[name], _ = _varint(val, 0)
    return out


def parse_quic_hello(crypto):
    """The ClientHello fields of the joined CRYPTO data (as parse_client_hello gives them) and the
    transport parameters by name; None while the message is incomplete."""
    data, off = b"", 0
    while off in crypto:
        data += crypto[off]
        off += len(crypto[off])
    if len(data) < 4 or data[0] != 1:
        return None
    need = 4 + int.from_bytes(data[1:4], "big")
    if len(data) < need:
        return None
    msg = data[:need]
    hello = parse_client_hello(b"\x16\x03\x01" + struct.pack(">H", len(msg)) + msg)
    # The transport parameters extension (0x39), found again in the message.
    body = msg[4:]
    p = 2 + 32
    p += 1 + body[p]
    (n,) = struct.unpack_from(">H", body, p)
    p += 2 + n
    p += 1 + body[p]
    (total,) = struct.unpack_from(">H", body, p)
    p += 2
    end = p + total
    hello["transport"] = {}
    while p + 4 <= end:
        t, ln = struct.unpack_from(">HH", body, p)
        if t == 0x39:
            hello["transport"] = transport_parameters(body[p + 4:p + 4 + ln])
        p += 4 + ln
    return hello


class QuicCapture:
    """A UDP port that reads the ClientHello of each QUIC client that sends to it and never
    answers (so the client gives up)."""

    def __init__(self, host="127.0.0.1"):
        self.hellos = []
        self.errors = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.pending = {}
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                d, _ = self.sock.recvfrom(65536)
            except OSError:
                return
            try:
                dcid, crypto = open_initial(d)
            except Exception as e:  # noqa: BLE001 (anything not an Initial is noted and skipped)
                with self.lock:
                    self.errors.append(str(e))
                continue
            got = self.pending.setdefault(dcid, {})
            if got is None:
                continue
            got.update(crypto)
            hello = parse_quic_hello(got)
            if hello is not None:
                self.pending[dcid] = None
                with self.lock:
                    self.hellos.append(hello)

    def wait(self, count=1, timeout=8.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.hellos) >= count:
                    return list(self.hellos)
            time.sleep(0.05)
        with self.lock:
            return list(self.hellos)

    def clear(self):
        with self.lock:
            self.hellos.clear()

    def stop(self):
        self.sock.close()


if __name__ == "__main__":
    # RFC 9001 appendix A.1: the keys of the client's Initial packets for the connection ID
    # 0x8394c8f03e515708.
    key, iv, hp = initial_keys(bytes.fromhex("8394c8f03e515708"))
    assert key.hex() == "1f369613dd76d5467730efcbe3b1a22d", key.hex()
    assert iv.hex() == "fa044b2f42a3fd3b46fb255c", iv.hex()
    assert hp.hex() == "9f50449e04a0e810283a1e9933adedd2", hp.hex()
    print("QUIC Initial keys: RFC 9001 vectors match")
