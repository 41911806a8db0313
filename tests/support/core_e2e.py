"""What the Python end-to-end tests of the core share: the driver module (the app's side of the
socket), a recorder of the core's pushes, loopback ports and an ss-server node."""

import fcntl
import importlib.machinery
import importlib.util
import os
import random
import socket
import subprocess
import tempfile
import threading
import time


def core_under(test, core, prefix):
    """A path that starts core under the shell command prefix (another user, a network namespace),
    for the driver; removed at the test's clean-up."""
    import shutil
    wrapper = os.path.join(tempfile.mkdtemp(prefix="vantorel-"), "core")
    test.addCleanup(shutil.rmtree, os.path.dirname(wrapper), True)
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {prefix} {core} "$@"\n')
    os.chmod(wrapper, 0o755)
    return wrapper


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


# Several test processes (ctest -j, other runs on the machine) pick ports at once, and a port found
# free is free only until its listener binds it. So a port is handed out only to the process that
# holds an exclusive lock on a file named after it in one folder every run shares,
# ${TMPDIR:-/tmp}/vantorel-ports (tests/support/reserve.h does the same for the C++ tests). The
# lock is held until the process exits.
HELD = []  # the locks' descriptors, open for the life of the process (a child given them holds them too)


def reserve(name, usable=lambda: True):
    """Takes name's lock for the rest of the process when no one holds it (this process included:
    flock sees each open of the file apart) and usable() is true under it; otherwise leaves it."""
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "vantorel-ports")
    try:
        os.mkdir(folder)
        os.chmod(folder, 0o1777)  # past the umask: every user shares it
    except OSError:
        pass
    path = os.path.join(folder, name)
    try:
        # Another user's file opens without O_CREAT (which a sticky folder may refuse for it).
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
            os.fchmod(fd, 0o666)
        except OSError:
            return False
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if usable():
            HELD.append(fd)
            return True
    except OSError:
        pass
    os.close(fd)
    return False


def binds(host, port, types=(socket.SOCK_STREAM, socket.SOCK_DGRAM)):
    """Whether port of host binds for each socket type at this moment."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for t in types:
        with socket.socket(family, t) as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def free_port(host="127.0.0.1"):
    """A port reserved for this process (reserve above) that bound on host (loopback by default)
    for TCP and UDP both when it was taken: the core's listeners and dnsmasq take both, and other
    tests hold UDP ports by the thousand. It lies below the ephemeral ports: one of those, free when
    picked, can be given to any outgoing connection of the machine before the listener that is
    meant to have it binds it (a whole scenario then met a closed port under CI's load)."""
    low = ephemeral_low()
    start = random.randrange(10000, low)  # a port another process just let go is not the first tried
    for i in range(low - 10000):
        port = 10000 + (start - 10000 + i) % (low - 10000)
        if reserve(f"port-{port}", lambda: binds(host, port)):
            return port
    raise RuntimeError("no loopback port is free for TCP and UDP")


def ephemeral_low():
    """The lowest port the kernel gives outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768
    return low if low > 10001 else 32768


class SsServer:
    """ss-server (shadowsocks-libev) on loopback, its verbose log in a file; with udp, it relays
    UDP too. It can be stopped and started again on its port."""

    def __init__(self, method, password, udp=False):
        self.port = free_port()
        self.method, self.password, self.udp = method, password, udp
        self.log = tempfile.NamedTemporaryFile(prefix="ss-server-", suffix=".log", delete=False)
        self.proc = None
        self.start()

    def start(self):
        args = ["ss-server", "-s", "127.0.0.1", "-p", str(self.port), "-k", self.password, "-m", self.method, "-v"]
        self.proc = subprocess.Popen(args + (["-u"] if self.udp else []), stdout=self.log, stderr=subprocess.STDOUT)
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

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(5)
            self.proc = None

    def close(self):
        self.stop()
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)


def sanitized(core):
    """Whether the core was built with AddressSanitizer, whose allocator keeps freed memory in its
    quarantine: no figure of memory handed back means anything then."""
    return "__asan_init" in subprocess.run(["nm", "-D", core or "/dev/null"], capture_output=True, text=True).stdout
