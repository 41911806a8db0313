#!/usr/bin/env python3
"""Replays the recorded exchanges of the app socket (tests/fixtures/core_protocol/*.jsonl) against
the real VantorelCore and checks every message, recorded and live, against schema.json there.

The recordings are the app's side of the boundary: the app's tests replay the same files against
a fake core. Each line of a recording is one step:
  {"setup": {"profiles": {id: yaml}, "targets": n}}  the home folder's profiles, n HTTP targets
  {"send": request}                                  a request line the app writes
  {"recv": reply or push}                            a line the core writes, in the order it came
  {"http": {"target": i}}                            a GET through the core's mixed port
Values that differ from run to run are written as placeholders ({home}, {port}, {target0}...) or
matched by the schema's "volatile" rules.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set. To record the files again from the
scenarios below: protocol_replay_test.py --record (with VANTOREL_CORE set).
"""

import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CORE = os.environ.get("VANTOREL_CORE", "")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "core_protocol")
QUIET = 0.5  # seconds without a line after which the recorder takes a step's pushes as complete

# The loopback HTTP target and the free-port finder of the bridge's end-to-end test.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import Target, free_port  # noqa: E402

with open(os.path.join(FIXTURES, "schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)


# ---- the schema ------------------------------------------------------------------------------

def type_errors(t, v, where):
    """The ways v fails the schema type t (a list of texts, empty when it fits)."""
    if isinstance(t, str):
        if t.startswith("#"):
            return type_errors(SCHEMA["records"][t[1:]], v, where)
        ok = {
            "any": True,
            "string": isinstance(v, str),
            "boolean": isinstance(v, bool),
            "null": v is None,
            "integer": isinstance(v, int) and not isinstance(v, bool),
            "number": isinstance(v, (int, float)) and not isinstance(v, bool),
        }.get(t)
        if ok is None:
            return [f"{where}: the schema names no type {t!r}"]
        return [] if ok else [f"{where}: {json.dumps(v)[:80]} is not {t}"]
    if "const" in t:
        return [] if v == t["const"] else [f"{where}: {json.dumps(v)[:80]} is not {json.dumps(t['const'])}"]
    if "enum" in t:
        return [] if v in t["enum"] else [f"{where}: {json.dumps(v)[:80]} is none of {t['enum']}"]
    if "oneOf" in t:
        errs = [type_errors(x, v, where) for x in t["oneOf"]]
        return [] if any(not e for e in errs) else [e for es in errs for e in es]
    if "jsonText" in t:
        if not isinstance(v, str):
            return [f"{where}: not a JSON text"]
        try:
            inner = json.loads(v)
        except ValueError:
            return [f"{where}: {v[:80]!r} holds no JSON"]
        return type_errors(t["jsonText"], inner, where + "~")
    if "array" in t:
        if not isinstance(v, list):
            return [f"{where}: not an array"]
        return [e for i, x in enumerate(v) for e in type_errors(t["array"], x, f"{where}[{i}]")]
    if "map" in t:
        if not isinstance(v, dict):
            return [f"{where}: not an object"]
        return [e for k, x in v.items() for e in type_errors(t["map"], x, f"{where}.{k}")]
    if "object" in t:
        if not isinstance(v, dict):
            return [f"{where}: not an object"]
        errs = []
        fields = t["object"]
        for k, ft in fields.items():
            if k in v:
                errs += type_errors(ft, v[k], f"{where}.{k}")
            elif k not in t.get("optional", []):
                errs.append(f"{where}: no key {k!r}")
        if not t.get("open", False):
            errs += [f"{where}: key {k!r} is not in the schema" for k in v if k not in fields]
        return errs
    return [f"{where}: unknown schema type {t}"]


def classify(msg):
    """("push", type) or ("reply", method) of a line the core wrote."""
    if msg.get("id") == "" and msg.get("method") == "message":
        return "push", json.loads(msg["data"]).get("type")
    return "reply", msg.get("method")


def validate_request(msg):
    errs = type_errors("#Request", msg, "request")
    m = SCHEMA["methods"].get(msg.get("method"))
    if m is not None and not errs:
        errs += type_errors(m["data"], msg.get("data"), f"{msg['method']} data")
    return errs


def validate_incoming(msg, request=None):
    """Errors of a line the core wrote; request: the request a reply answers."""
    errs = type_errors("#Reply", msg, "reply")
    if errs:
        return errs
    kind, name = classify(msg)
    if kind == "push":
        errs = type_errors("#Push", msg, "push")
        push = json.loads(msg["data"])
        p = SCHEMA["pushes"].get(name)
        if p is None:
            return errs + [f"push: unknown type {name!r}"]
        return errs + type_errors(p["data"], push["data"], f"{name} push data")
    m = SCHEMA["methods"].get(name)
    if m is None:  # not handled: the default-value comes back, re-encoded
        if request is not None and msg["data"] != request.get("default-value"):
            errs.append(f"{name}: the reply is not the request's default-value")
        return errs
    return errs + type_errors(m["reply"], msg["data"], f"{name} reply")


# ---- volatile values ---------------------------------------------------------------------------

MATCHERS = {
    "decimal": lambda e, a: isinstance(a, str) and a.isdigit(),
    "count": lambda e, a: isinstance(a, int) and not isinstance(a, bool) and a >= 0,
    "uuid": lambda e, a: isinstance(a, str) and re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", a) is not None,
    "time": lambda e, a: isinstance(a, str) and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", a) is not None,
    "port": lambda e, a: str(a).isdigit() and 0 < int(a) < 65536 and type(a) is type(e),
    # A failed test (-1) must fail again; a measured delay may be any positive one.
    "delay": lambda e, a: isinstance(a, int) and (a == -1 if e == -1 else a > 0),
}


def volatile_rules(kind, name):
    return [(r["path"].split("."), r["match"]) for r in SCHEMA["volatile"]
            if r["in"] == f"{kind} {name}"]


def view(msg):
    """The message with its JSON texts decoded as the schema says, for comparing."""
    kind, name = classify(msg)
    if kind == "push":
        return {"id": msg["id"], "method": msg["method"], "data": json.loads(msg["data"])}
    m = SCHEMA["methods"].get(name)
    data = msg["data"]
    if m is not None and isinstance(data, str) and data and "jsonText" in str(m["reply"]):
        try:
            data = json.loads(data)
        except ValueError:
            pass
    return {"id": msg["id"], "method": msg["method"], "data": data}


def differences(expected, actual, rules, path=()):
    """Where actual departs from expected, after the volatile rules."""
    for rpath, matcher in rules:
        if len(rpath) == len(path) and all(r in ("*", p) for r, p in zip(rpath, path)):
            return [] if MATCHERS[matcher](expected, actual) else [f"{'.'.join(path)}: {actual!r} is no {matcher}"]
    if isinstance(expected, dict) and isinstance(actual, dict):
        if list(expected) != list(actual):
            return [f"{'.'.join(path) or 'top'}: keys {list(actual)} instead of {list(expected)}"]
        return [d for k in expected for d in differences(expected[k], actual[k], rules, path + (k,))]
    if isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            return [f"{'.'.join(path)}: {len(actual)} items instead of {len(expected)}"]
        return [d for i, (e, a) in enumerate(zip(expected, actual)) for d in differences(e, a, rules, path + (str(i),))]
    if expected != actual or type(expected) is not type(actual):
        return [f"{'.'.join(path) or 'top'}: {json.dumps(actual)[:120]} instead of {json.dumps(expected)[:120]}"]
    return []


def matches(expected, actual):
    kind, name = classify(expected)
    if classify(actual) != (kind, name):
        return [f"a {classify(actual)} instead of a {(kind, name)}"]
    return differences(view(expected), view(actual), volatile_rules(kind, name))


# ---- one session with a real core -------------------------------------------------------------

def fill(v, places, ports):
    """Placeholders in the texts of v replaced by the values of a session."""
    if isinstance(v, str):
        for real, place in places:
            v = v.replace(place, real)
        for real, place in ports:
            v = v.replace(place, str(real))
        return v
    if isinstance(v, list):
        return [fill(x, places, ports) for x in v]
    if isinstance(v, dict):
        return {k: fill(x, places, ports) for k, x in v.items()}
    return v


def example(v):
    """v with its placeholders filled by example values, as the schema checks it."""
    places = [("http://127.0.0.1:8080/", "{target%d}" % i) for i in range(4)] + [("/home", "{home}")]
    return fill(v, places, [(7890, "{port}")] + [(8080, "{target%d.port}" % i) for i in range(4)])


class Session:
    """A core on a private unix socket, its home folder and targets, and the placeholders."""

    def __init__(self, setup):
        self.home = tempfile.mkdtemp(prefix="vantorel-replay-")
        for pid, text in setup.get("profiles", {}).items():
            os.makedirs(os.path.join(self.home, "profiles"), mode=0o700, exist_ok=True)
            with open(os.path.join(self.home, "profiles", pid + ".yaml"), "w") as f:
                f.write(text)
        self.targets = [Target() for _ in range(setup.get("targets", 0))]
        self.port = free_port()
        # Longest first: a target's URL holds a port, the home folder is below the temporary one.
        self.places = [(t.url, "{target%d}" % i) for i, t in enumerate(self.targets)]
        self.places.append((self.home, "{home}"))
        self.ports = [(self.port, "{port}")]
        self.ports += [(t.server.server_address[1], "{target%d.port}" % i) for i, t in enumerate(self.targets)]
        self.lines = queue.Queue()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(self.home, "core.sock")
        self.server.bind(path)
        self.server.listen(1)
        self.server.settimeout(20)
        self.proc = subprocess.Popen([CORE, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock, _ = self.server.accept()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.lines.put(line)
        self.lines.put(None)

    def fill(self, v):
        """Placeholders replaced by this session's values."""
        return fill(v, self.places, self.ports)

    def abstract(self, v):
        """This session's values replaced by placeholders (the inverse of fill)."""
        if isinstance(v, str):
            for real, place in self.places:
                v = v.replace(real, place)
            for real, place in self.ports:
                # The port as a whole text, after the loopback address, or quoted inside a JSON text.
                v = place if v == str(real) else re.sub(r'(?<=127\.0\.0\.1:)%d\b|(?<=")%d(?=")' % (real, real), place, v)
            return v
        if isinstance(v, list):
            return [self.abstract(x) for x in v]
        if isinstance(v, dict):
            return {k: self.abstract(x) for k, x in v.items()}
        return v

    def send(self, msg):
        self.sock.sendall(json.dumps(self.fill(msg), separators=(",", ":")).encode() + b"\n")

    def http(self, target):
        r = subprocess.run(["curl", "-sf", "--max-time", "5", "--noproxy", "", "-x",
                            f"http://127.0.0.1:{self.port}", self.targets[target].url],
                           capture_output=True, timeout=20)
        if r.stdout != b"hello through the core":
            raise AssertionError(f"the GET through the core got {r.stdout!r}")

    def next(self, timeout):
        """The next line the core writes, decoded with placeholders, or None at its end."""
        line = self.lines.get(timeout=timeout)
        if line is None:
            return None
        return self.abstract(json.loads(line))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.server.close()
        for t in self.targets:
            t.close()
        shutil.rmtree(self.home, ignore_errors=True)


def read_recording(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def steps_of(recording):
    """The setup and the steps, each an action with the lines it makes the core write."""
    setup, groups = {}, []
    for item in recording:
        if "setup" in item:
            setup = item["setup"]
        elif "recv" in item:
            groups[-1][1].append(item["recv"])
        else:
            groups.append((item, []))
    return setup, groups


def replay(path):
    """Plays one recording against a real core; the list of departures (empty: it matched)."""
    setup, groups = steps_of(read_recording(path))
    session = Session(setup)
    problems = []
    try:
        for n, (action, expected) in enumerate(groups, 1):
            where = f"step {n} ({json.dumps(action)[:100]})"
            if "send" in action:
                session.send(action["send"])
            else:
                session.http(action["http"]["target"])
            waiting = list(expected)
            deadline = time.monotonic() + 15
            while waiting:
                try:
                    got = session.next(max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    problems.append(f"{where}: no line for {[json.dumps(w)[:100] for w in waiting]}")
                    return problems
                if got is None:
                    problems.append(f"{where}: the core closed the socket")
                    return problems
                req = action.get("send")
                problems += [f"{where}: {e}" for e in validate_incoming(got, session.abstract(req) if req else None)]
                # The lines of one step may come in any order: pushes are made by other tasks.
                for i, w in enumerate(waiting):
                    if not matches(w, got):
                        del waiting[i]
                        break
                else:
                    why = {json.dumps(w)[:60]: matches(w, got)[:2] for w in waiting}
                    problems.append(f"{where}: unexpected line {json.dumps(got)[:200]}; against the expected: {why}")
                    return problems
    finally:
        session.close()
    return problems


# ---- recording ---------------------------------------------------------------------------------

PROFILE = """\
proxies: []
proxy-groups:
  - {name: G, type: select, proxies: [REJECT, DIRECT]}
rules:
  - MATCH,G
"""

SETTINGS = {
    "mixed-port": "{port}", "mode": "rule", "log-level": "info", "allow-lan": False, "ipv6": False,
    "find-process-mode": "off", "unified-delay": True, "tcp-concurrent": True, "keep-alive-interval": 30,
    "external-controller": "", "geodata-loader": "memconservative",
    "geox-url": {"geoip": "", "mmdb": "", "asn": "", "geosite": ""}, "global-ua": "",
    "tun": {"enable": False, "device": "", "stack": "gvisor", "dns-hijack": []},
}


def update(selected=None, patch=False, profile="p"):
    # The port is a number: the placeholder stands in the JSON text without its quotes.
    return json.dumps({"profile-id": profile, "config": SETTINGS,
                       "params": {"is-patch": patch, "is-compatible": True, "selected-map": selected,
                                  "override-dns": False, "only-statistics-proxy": False}}).replace('"{port}"', "{port}")


# Each scenario: its setup and its steps, ("send", method, data[, default-value]) or ("http", i).
SCENARIOS = {
    # Process control, the requests that need no profile, the log pump and unknown methods.
    "session": ({}, [
        ("send", "getIsInit", None),
        ("send", "initZelvo", "{home}"),
        ("send", "initZelvo", "{home}/other"),
        ("send", "getIsInit", None),
        ("send", "noSuchAction", None, {"b": 1, "a": [2, 0.5]}),
        ("send", "ForceGc", None, "names are case-sensitive"),
        ("send", "resetTraffic", None),
        ("send", "getTraffic", None),
        ("send", "getTotalTraffic", None),
        ("send", "getConnections", None),
        ("send", "closeConnection", "no-such-id"),
        ("send", "closeConnections", None),
        ("send", "getMemory", None),
        ("send", "asyncTestDelay", "not json"),
        ("send", "asyncTestDelay", json.dumps({"proxy-name": "nope", "timeout": 100})),
        ("send", "changeProxy", json.dumps({"group-name": "none", "proxy-name": "x"})),
        ("send", "getExternalProviders", None),
        ("send", "getExternalProvider", "sub"),
        ("send", "updateExternalProvider", "sub"),
        ("send", "sideLoadExternalProvider", json.dumps({"providerName": "sub", "data": "proxies: []"})),
        ("send", "validateConfig", "mixed-port: 1\n"),
        ("send", "validateConfig", "mode: nonsense\n"),
        ("send", "startLog", None),
        ("send", "forceGc", None),
        ("send", "stopLog", None),
        ("send", "shutdown", None),
        ("send", "getIsInit", None),
    ]),
    # A profile applied with the app's settings: listeners, proxies, a selection, a connection's
    # push and a delay test with its push.
    "profile": ({"profiles": {"p": PROFILE}, "targets": 1}, [
        ("send", "initZelvo", "{home}"),
        ("send", "updateConfig", update(profile="absent")),
        ("send", "updateConfig", update(profile="../p")),
        ("send", "updateConfig", update()),
        ("send", "startListener", None),
        ("send", "getProxies", None),
        ("send", "changeProxy", json.dumps({"group-name": "G", "proxy-name": "nope"})),
        ("send", "changeProxy", json.dumps({"group-name": "G", "proxy-name": "DIRECT"})),
        ("http", 0),
        ("send", "asyncTestDelay", json.dumps({"proxy-name": "DIRECT", "test-url": "{target0}", "timeout": 5000})),
        ("send", "asyncTestDelay", json.dumps({"proxy-name": "DIRECT", "test-url": "{target0}", "timeout": 0})),
        ("send", "updateConfig", update(selected={"G": "DIRECT"}, patch=True)),
        ("send", "stopListener", None),
        ("send", "shutdown", None),
    ]),
}


def record(name):
    setup, steps = SCENARIOS[name]
    session = Session(setup)
    out = [{"setup": setup}] if setup else []
    try:
        for n, step in enumerate(steps, 1):
            if step[0] == "http":
                out.append({"http": {"target": step[1]}})
                session.http(step[1])
            else:
                msg = {"id": f"{step[1]}#{n}", "method": step[1], "data": step[2]}
                if len(step) > 3:
                    msg["default-value"] = step[3]
                out.append({"send": msg})
                session.send(msg)
                replied = False
                while not replied:
                    got = session.next(30)
                    out.append({"recv": got})
                    replied = got.get("id") == msg["id"]
            while True:  # the pushes the step made
                try:
                    got = session.next(QUIET)
                except queue.Empty:
                    break
                out.append({"recv": got})
    finally:
        session.close()
    with open(os.path.join(FIXTURES, name + ".jsonl"), "w", encoding="utf-8") as f:
        for item in out:
            f.write(json.dumps(item, separators=(",", ":")) + "\n")


# ---- the tests ---------------------------------------------------------------------------------

class ProtocolTest(unittest.TestCase):
    def recordings(self):
        names = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".jsonl"))
        self.assertTrue(names)
        return [os.path.join(FIXTURES, n) for n in names]

    def test_recorded_messages_fit_the_schema(self):
        for path in self.recordings():
            with self.subTest(os.path.basename(path)):
                errs, last = [], None
                for item in read_recording(path):
                    if "send" in item:
                        last = example(item["send"])
                        errs += validate_request(last)
                    elif "recv" in item:
                        errs += validate_incoming(example(item["recv"]), last)
                self.assertEqual(errs, [])

    def test_schema_names_every_method_the_core_handles(self):
        # The dispatcher's table, read from its source: a method added there needs its schema entry.
        with open(os.path.join(SOURCE, "core", "hub.cpp"), encoding="utf-8") as f:
            text = f.read()
        table = text[text.index("methods() {"):text.index("return *table;")]
        handled = set(re.findall(r'\{"(\w+)",', table))
        self.assertEqual(handled, set(SCHEMA["methods"]))

    def test_validation_catches_departures(self):
        cases = [
            ({"id": "1", "method": "getTraffic", "data": '{"down":0}'}, "getTraffic reply~: no key 'up'"),
            ({"id": "1", "method": "getIsInit", "data": "true"}, "getIsInit reply: \"true\" is not boolean"),
            ({"id": "", "method": "message", "data": '{"type":"loaded","data":5}'}, "loaded push data: 5 is not string"),
            ({"id": "", "method": "message", "data": '{"type":"other","data":5}'}, "push: unknown type 'other'"),
            ({"id": "1", "method": "getMemory", "data": "1", "extra": 1}, "reply: key 'extra' is not in the schema"),
        ]
        for msg, want in cases:
            with self.subTest(want):
                self.assertIn(want, validate_incoming(msg))

    def test_volatile_rules_and_order(self):
        push = lambda value: {"id": "", "method": "message", "data": json.dumps(
            {"type": "delay", "data": {"url": "{target0}", "name": "DIRECT", "value": value}})}
        self.assertEqual(matches(push(3), push(250)), [])
        self.assertNotEqual(matches(push(3), push(-1)), [])
        self.assertNotEqual(matches(push(-1), push(3)), [])
        # Keys in another order are another reply: the app may read them in order.
        a = {"id": "1", "method": "getTraffic", "data": '{"down":0,"up":0}'}
        b = {"id": "1", "method": "getTraffic", "data": '{"up":0,"down":0}'}
        self.assertNotEqual(matches(a, b), [])

    @unittest.skipUnless(CORE and shutil.which("curl"), "VANTOREL_CORE and curl are needed")
    def test_replay_against_the_core(self):
        for path in self.recordings():
            with self.subTest(os.path.basename(path)):
                self.assertEqual(replay(path), [])


if __name__ == "__main__":
    if "--record" in sys.argv:
        if not CORE:
            sys.exit("VANTOREL_CORE is not set")
        for scenario in SCENARIOS:
            record(scenario)
        sys.exit(0)
    unittest.main(verbosity=2)
