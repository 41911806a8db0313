#!/usr/bin/env python3
"""vantorel-appctl used as a user would, with the real core: a subscription served over HTTP
whose proxies are local ss-server instances is imported, proxying is switched on and off, mode and
node change, delays are tested and traffic is watched, while the system proxy follows (GNOME's
settings in a private keyfile, and a stand-in networksetup that logs what it is asked).

Run by ctest with VANTOREL_APPCTL and VANTOREL_SOURCE_DIR set.
"""

import fcntl
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

APPCTL = os.environ.get("VANTOREL_APPCTL", "")
SOURCE = os.environ.get("VANTOREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from core_e2e import SsServer, free_port  # noqa: E402


class Origin:
    """A small HTTP server on loopback: the destination behind the proxies, and the subscription."""

    def __init__(self, files=None):
        files = files or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path, b"hello through the proxy")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                if self.path in files:
                    self.send_header("Content-Disposition", "attachment; filename=\"Office\"")
                    self.send_header("subscription-userinfo", "upload=100; download=200; total=1000; expire=1700000000")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl(args, url):
    r = subprocess.run(["curl", "-s", "--max-time", "5", "--noproxy", "", "-o", "/dev/null", "-w", "%{http_code}"]
                       + args + [url], capture_output=True, text=True, timeout=20)
    return r.stdout


class AppCtl:
    """One vantorel-appctl process, driven on its standard input."""

    def __init__(self, home, extra_args, env):
        self.proc = subprocess.Popen([APPCTL, "--home", home] + extra_args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
        self.lines, self.replies = [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith('{"reply"'):
                self.replies.put(json.loads(line))

    def next_reply(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no reply {name}; output:\n" + "\n".join(self.lines[-40:]))
            try:
                r = self.replies.get(timeout=left)
            except queue.Empty:
                continue
            if r["reply"] == name:
                return r

    def do(self, command, timeout=30):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        r = self.next_reply(command.split()[0], timeout)
        assert r["ok"], (command, r, self.lines[-20:])
        return r

    def core_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid), "VantorelCore"], capture_output=True, text=True)
        pids = out.stdout.split()
        return int(pids[0]) if pids else None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass


PROFILE = """\
proxies:
  - {{name: "东京 01", type: ss, server: 127.0.0.1, port: {p1}, cipher: aes-256-gcm, password: "pw-one"}}
  - {{name: "纽约 02", type: ss, server: 127.0.0.1, port: {p2}, cipher: chacha20-ietf-poly1305, password: "pw-two"}}
proxy-groups:
  - {{name: "节点选择", type: select, proxies: ["东京 01", "纽约 02"]}}
rules:
  - MATCH,节点选择
"""


class AppCtlCase(unittest.TestCase):
    def setUp(self):
        if not APPCTL or not os.path.exists(APPCTL):
            self.skipTest("VANTOREL_APPCTL is not set")
        if not shutil.which("ss-server"):
            self.skipTest("ss-server (shadowsocks-libev) is not installed")
        # A mixed port of its own, through the saved settings: other copies of the app on this
        # machine may hold the app's default one.
        self.mixed = free_port()
        self.dir = tempfile.mkdtemp(prefix="appctl-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.ss = [SsServer("aes-256-gcm", "pw-one"), SsServer("chacha20-ietf-poly1305", "pw-two")]
        for s in self.ss:
            self.addCleanup(s.close)
        self.target = Origin()
        self.addCleanup(self.target.close)
        profile = PROFILE.format(p1=self.ss[0].port, p2=self.ss[1].port).encode()
        self.subscription = Origin({"/sub.yaml": profile})
        self.addCleanup(self.subscription.close)
        # The engine settings the app reads at start: geo databases it lacks are "downloaded" from a
        # closed loopback port, never from outside.
        os.makedirs(self.home)
        nowhere = {k: f"http://127.0.0.1:1/{k}" for k in ("mmdb", "asn", "geoip", "geosite")}
        saved = json.dumps({"mixed-port": self.mixed, "allow-lan": False, "tun": {}, "dns": {}, "rules": [],
                            "geox-url": nowhere}, separators=(",", ":"))
        quoted = saved.replace("\\", "\\\\").replace('"', '\\"')
        with open(os.path.join(self.home, "preferences.ini"), "w") as f:
            f.write(f'[General]\nzelvo_config="{quoted}"\n')
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "config"), "GSETTINGS_BACKEND": "keyfile",
                         "XDG_RUNTIME_DIR": self.dir, "XDG_CURRENT_DESKTOP": "GNOME"})
        os.makedirs(self.env["XDG_CONFIG_HOME"])

    def start(self, *extra):
        app = AppCtl(self.home, ["--test-url", self.target.url, "--print-polls"] + list(extra), self.env)
        self.addCleanup(app.close)
        app.next_reply("ready")
        return app

    def gsettings(self, *args):
        return subprocess.run(["gsettings"] + list(args), capture_output=True, text=True, env=self.env,
                              check=True).stdout.strip()

    def wait_for(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                self.fail("condition not reached; gsettings: %r" % (self.proxy_settings(),))
            time.sleep(0.1)

    def proxy_settings(self):
        return (self.gsettings("get", "org.gnome.system.proxy", "mode"),
                self.gsettings("get", "org.gnome.system.proxy.http", "host"),
                self.gsettings("get", "org.gnome.system.proxy.http", "port"))


class ConnectTest(AppCtlCase):
    def test_import_connect_poll_switch_and_follow_with_the_system_proxy(self):
        # The user's own proxy, which every switch-off must give back.
        self.gsettings("set", "org.gnome.system.proxy", "mode", "manual")
        self.gsettings("set", "org.gnome.system.proxy.http", "host", "proxy.example.test")
        self.gsettings("set", "org.gnome.system.proxy.http", "port", "3128")
        users = self.proxy_settings()

        app = self.start("--system-proxy", "gnome")
        imported = app.do(f"import {self.subscription.url}sub.yaml")
        self.assertEqual(imported["label"], "Office")
        app.do("connect")
        # Polls: the run time is none in the first cycle, then set; 40 polls keep the latest 30.
        polls = [app.next_reply("poll", 10) for _ in range(40)]
        self.assertIsNone(polls[0]["runTime"])
        self.assertGreater(polls[1]["runTime"], 0)
        self.assertEqual([p["samples"] for p in polls[28:31]], [29, 30, 30])
        self.assertEqual(polls[-1]["samples"], 30)

        for args in (["-x", f"http://127.0.0.1:{self.mixed}"], ["--socks5-hostname", f"127.0.0.1:{self.mixed}"]):
            self.assertEqual(curl(args, self.target.url), "200", args)
        self.assertIn(f"127.0.0.1:{self.target.port}", self.ss[0].text())  # through the first node
        self.wait_for(lambda: self.proxy_settings() == ("'manual'", "'127.0.0.1'", str(self.mixed)))

        # Node and mode reach the core's groups.
        r = app.do("select 纽约 02")
        self.assertEqual((r["group"], r["now"]), ("节点选择", "纽约 02"))
        # The switch then closes every connection without waiting for it: one that began while that
        # close was on its way is cut (the proxy answers 502), so the request is made again then.
        codes = [curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url)]
        while codes[-1] == "502" and len(codes) < 3:
            time.sleep(0.5)
            codes.append(curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url))
        self.assertEqual(codes[-1], "200", codes)
        self.assertIn(f"127.0.0.1:{self.target.port}", self.ss[1].text())
        app.do("mode global")
        groups = app.do("groups")["groups"]
        self.assertEqual(groups["GLOBAL"]["now"], "纽约 02")
        app.do("mode rule")
        self.assertEqual(app.do("groups")["groups"]["节点选择"]["now"], "纽约 02")
        delays = app.do("delay", timeout=20)["delays"]  # the nodes of the rule mode's group
        self.assertEqual(set(delays), {"东京 01", "纽约 02"})
        self.assertTrue(all(v > 0 for v in delays.values()), delays)

        app.do("disconnect")
        # The system proxy follows the run state on its own runner, after the reply.
        self.wait_for(lambda: self.proxy_settings() == users)
        self.assertNotEqual(curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url), "200")

        # A core killed under a running connection: the app notices, the user's proxy comes back,
        # and the next connect brings a new core.
        app.do("connect")
        self.wait_for(lambda: self.proxy_settings()[0] == "'manual'" and self.proxy_settings()[1] == "'127.0.0.1'")
        pid = app.core_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.wait_for(lambda: self.proxy_settings() == users)
        app.do("connect")
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url), "200")
        self.assertNotEqual(app.core_pid(), pid)
        app.do("quit")
        self.assertEqual(self.proxy_settings(), users)


class NetworkSetupTest(AppCtlCase):
    """The macOS commands, against a stand-in networksetup that keeps its state in a file."""

    ON = ["-setwebproxystate", "-setwebproxy", "-setsecurewebproxystate", "-setsecurewebproxy",
          "-setsocksfirewallproxystate", "-setsocksfirewallproxy", "-setproxybypassdomains"]
    OFF = ["-setautoproxystate", "-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate",
           "-setproxybypassdomains"]

    def test_every_enabled_service_follows_and_disabled_ones_are_untouched(self):
        state, log = os.path.join(self.dir, "services.json"), os.path.join(self.dir, "networksetup.log")
        off = {"on": False, "server": "", "port": 0}
        services = [{"name": n, "enabled": e, "web": off, "secure": off, "socks": off,
                     "auto": {"on": False, "url": ""}, "bypass": []}
                    for n, e in (("Wi-Fi", True), ("Bluetooth PAN", False), ("USB 10/100 LAN", True))]
        with open(state, "w") as f:
            json.dump({"services": services}, f)
        open(log, "w").close()
        self.env.update({"FAKE_NETWORKSETUP_STATE": state, "FAKE_LOG": log})
        fake = os.path.join(SOURCE, "lib", "system", "testdata", "fake_networksetup")
        app = self.start("--system-proxy", "networksetup", "--networksetup", fake)
        app.do(f"import {self.subscription.url}sub.yaml")

        def changes(since):
            with open(log) as f:
                calls = [json.loads(l)[1:] for l in f.readlines()[since:]]
            return [c for c in calls if c and c[0].startswith("-set")], len(calls) + since

        _, mark = changes(0)
        app.do("connect")
        self.wait_for_log(log, lambda: len([c for c in changes(mark)[0] if c[0] in self.ON]) >= 14)
        on, mark = changes(mark)
        for service in ("Wi-Fi", "USB 10/100 LAN"):
            mine = [c for c in on if c[1] == service]
            self.assertEqual(sorted(c[0] for c in mine), sorted(self.ON), service)
            self.assertIn(["-setwebproxy", service, "127.0.0.1", str(self.mixed)], mine)
            bypass = [c for c in mine if c[0] == "-setproxybypassdomains"][0]
            self.assertEqual(len(bypass), 3)  # the whole list is one argument
        self.assertFalse([c for c in on if "Bluetooth PAN" in c or "*Bluetooth PAN" in c])
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url), "200")

        app.do("disconnect")
        self.wait_for_log(log, lambda: len([c for c in changes(mark)[0] if c[0] in self.OFF]) >= 10)
        offs, _ = changes(mark)
        for service in ("Wi-Fi", "USB 10/100 LAN"):
            first = [c for c in offs if c[1] == service][:5]
            self.assertEqual(sorted(c[0] for c in first), sorted(self.OFF), service)
        self.assertFalse([c for c in offs if "Bluetooth PAN" in c])
        # Read under the stand-in's own lock: the restore of earlier values may still be writing.
        with open(state + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(state) as f:
                after = {s["name"]: s for s in json.load(f)["services"]}
        for service in ("Wi-Fi", "USB 10/100 LAN"):
            self.assertFalse(after[service]["web"]["on"] or after[service]["secure"]["on"] or after[service]["socks"]["on"])

    def wait_for_log(self, log, pred, timeout=10):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                with open(log) as f:
                    self.fail("networksetup was not asked what was expected:\n" + f.read()[-3000:])
            time.sleep(0.1)


class HeldPortTest(AppCtlCase):
    def test_a_mixed_port_held_elsewhere_fails_the_connect_and_switches_nothing(self):
        # Another program (another copy of the app, any listener) holds the app's mixed port.
        holder = socket.socket()
        holder.bind(("127.0.0.1", self.mixed))
        holder.listen(1)
        self.addCleanup(holder.close)
        users = self.proxy_settings()
        app = self.start("--system-proxy", "gnome")
        app.do(f"import {self.subscription.url}sub.yaml")
        app.proc.stdin.write("connect\n")
        app.proc.stdin.flush()
        r = app.next_reply("connect")
        self.assertIs(r["ok"], False, r)
        self.assertIn(f"127.0.0.1:{self.mixed}", r["error"])
        self.assertIs(app.do("status")["running"], False)
        # A run switches the system proxy about a second after it starts: none may come.
        time.sleep(2.5)
        self.assertEqual(self.proxy_settings(), users)
        self.assertFalse(any('"reply":"poll"' in l for l in app.lines))

        # With the port free again the same connect works.
        holder.close()
        app.do("connect")
        self.assertEqual(curl(["-x", f"http://127.0.0.1:{self.mixed}"], self.target.url), "200")
        self.wait_for(lambda: self.proxy_settings() == ("'manual'", "'127.0.0.1'", str(self.mixed)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
