"""What the Python end-to-end tests of the core share: the driver module (the app's side of the
socket), a recorder of the core's pushes, loopback ports and an ss-server node."""

import importlib.machinery
import importlib.util
import os
import socket
import subprocess
import tempfile
import threading
import time


def load_drive(source):
    """tools/vantorel-drive as a module."""
    loader = importlib.machinery.SourceFileLoader("drive", os.path.join(source, "tools", "vantorel-drive"))
    spec = importlib.util.spec_from_loader("drive", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Pushes:
    """The core's pushes as (kind, data), in order, with a wait for a condition on them."""

    def __init__(self):
        self.items = []
        self.cv = threading.Condition()

    def __call__(self, kind, data):
        with self.cv:
            self.items.append((kind, data))
            self.cv.notify_all()

    def wait(self, pred, timeout=10):
        with self.cv:
            return self.cv.wait_for(lambda: pred(self.items), timeout)

    def of(self, kind):
        with self.cv:
            return [d for k, d in self.items if k == kind]


def free_port(host="127.0.0.1"):
    """A port of host (loopback by default) that was free a moment ago for TCP and UDP both: the
    core's listeners and dnsmasq take both, and other tests hold UDP ports by the thousand. It lies
    below the ephemeral
    ports: one of those, free when picked, can be given to any outgoing connection of the machine
    before the listener that is meant to have it binds it (a whole scenario then met a closed port
    under CI's load)."""
    import random
    low = ephemeral_low()
    for _ in range(500):
        port = random.randint(10000, low - 1)
        with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                tcp.bind((host, port))
                udp.bind((host, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no loopback port is free for TCP and UDP")


def ephemeral_low():
    """The lowest port the kernel gives outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


class SsServer:
    """ss-server (shadowsocks-libev) on loopback, its verbose log in a file; with udp, it relays
    UDP too."""

    def __init__(self, method, password, udp=False):
        self.port = free_port()
        self.method, self.password = method, password
        self.log = tempfile.NamedTemporaryFile(prefix="ss-server-", suffix=".log", delete=False)
        args = ["ss-server", "-s", "127.0.0.1", "-p", str(self.port), "-k", password, "-m", method, "-v"]
        self.proc = subprocess.Popen(args + (["-u"] if udp else []), stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise AssertionError("ss-server did not start")

    def text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        os.unlink(self.log.name)
