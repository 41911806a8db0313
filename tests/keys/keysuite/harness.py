"""The core as the app runs it, for the key suite: VantorelCore started on the app's socket by the
driver's Core class, initialised with a home folder, given a profile file and the app's settings
(the fixture app_settings.json, which the app's own test keeps equal to what a fresh app sends),
its log lines collected from the pushes."""

import copy
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CORE = os.environ.get("VANTOREL_CORE", "")

_loader = importlib.machinery.SourceFileLoader("drive", os.path.join(SOURCE, "tools", "vantorel-drive"))
_spec = importlib.util.spec_from_loader("drive", _loader)
drive = importlib.util.module_from_spec(_spec)
_loader.exec_module(drive)

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import core_e2e  # noqa: E402

with open(os.path.join(HERE, "app_settings.json")) as f:
    APP_UPDATE = json.load(f)


class Failure(Exception):
    """A check that did not hold; its text says what was seen."""


def free_port(host="127.0.0.1"):
    """A port of host that was free a moment ago for TCP and UDP both, below the ephemeral ports
    (tests/support/core_e2e.py says why)."""
    return core_e2e.free_port(host)


def merge(base, over):
    """base with over laid on it: maps merge key by key, a None value removes the key, anything
    else replaces."""
    if not isinstance(base, dict) or not isinstance(over, dict):
        return copy.deepcopy(over)
    out = copy.deepcopy(base)
    for k, v in over.items():
        if v is None:
            out.pop(k, None)
        elif isinstance(v, dict) and isinstance(out.get(k), dict) and not v.get("=replace"):
            out[k] = merge(out[k], v)
        else:
            out[k] = copy.deepcopy({a: b for a, b in v.items() if a != "=replace"} if isinstance(v, dict) else v)
    return out


class Logs:
    """The core's log lines as pushed between startLog and stopLog."""

    def __init__(self):
        self.lines = []
        self.cv = threading.Condition()

    def push(self, kind, data):
        if kind != "log":
            return
        with self.cv:
            self.lines.append(f"[{data.get('LogLevel')}] {data.get('Payload', '')}")
            self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def since(self, mark):
        with self.cv:
            return list(self.lines[mark:])

    def wait(self, pattern, mark=0, timeout=5.0):
        rx = re.compile(pattern)
        with self.cv:
            ok = self.cv.wait_for(lambda: any(rx.search(l) for l in self.lines[mark:]), timeout)
            return ok


class Session:
    """One VantorelCore process, started as the app starts it, with its home folder."""

    def __init__(self, core_path=CORE, wrapper=None, home=None):
        self.logs = Logs()
        self.pushes = []
        self.home = home or tempfile.mkdtemp(prefix="vkeys-home-")
        os.makedirs(os.path.join(self.home, "profiles"), mode=0o700, exist_ok=True)
        path = wrapper or core_path
        self.core = drive.Core(path, self._push)
        if self.core.request("initZelvo", self.home) is not True:
            raise Failure("the core refused its home folder")
        self.core.request("startLog")
        self.running = False
        self.counter = 0

    def _push(self, kind, data):
        self.pushes.append((kind, data))
        self.logs.push(kind, data)

    def request(self, method, data=None, timeout=60):
        return self.core.request(method, data, timeout=timeout)

    def apply(self, profile, app=None, params=None, profile_id=None):
        """Writes the profile and sends updateConfig with the app's settings (the fixture's, with
        `app` laid over them) and parameters; returns the reply text."""
        self.counter += 1
        pid = profile_id or f"p{self.counter}"
        if profile is not None:
            with open(os.path.join(self.home, "profiles", pid + ".yaml"), "w") as f:
                f.write(profile)
        data = copy.deepcopy(APP_UPDATE)
        data["profile-id"] = pid
        data["config"] = merge(data["config"], app or {})
        data["params"] = merge(data["params"], params or {})
        return self.core.request("updateConfig", json.dumps(data), timeout=120)

    def start_listener(self, expected=()):
        """startListener; a listener that did not open fails the case with the core's words for it
        (a scenario that went on met a closed port in every check), unless each line of the answer
        matches one of the patterns expected (listeners a scenario makes to see them refused)."""
        self.running = True
        reply = self.core.request("startListener")
        if reply is True:
            return reply
        lines = str(reply).splitlines() or [str(reply)]
        unexpected = [l for l in lines if not any(re.search(p, l) for p in expected)]
        if unexpected:
            raise Failure("startListener: " + "; ".join(unexpected))
        return reply

    def close(self):
        try:
            if self.running:
                self.core.request("stopListener", timeout=10)
            self.core.request("shutdown", timeout=10)
        except Exception:
            pass
        self.core.close()
        shutil.rmtree(self.home, ignore_errors=True)


def wait_port(port, host="127.0.0.1", within=5.0, udp=False):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run(argv, timeout=30, ns=None, **kw):
    if ns:
        argv = ["ip", "netns", "exec", ns] + list(argv)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
