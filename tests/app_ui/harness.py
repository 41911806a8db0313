"""The app with everything around it, on this machine: a private desktop session (its own D-Bus
session bus and unlocked keyring, GNOME's proxy settings in a keyfile, optionally a headless X
server with a window manager), the fake account service over HTTPS with a CA made by openssl, two
ss-server nodes, an origin to browse to, a URL opener that records what it is asked to open, and
the app (`Vantorel`) pointed at all of it. Used by scripts/run-app, the screen test and the
start-up benchmark. Nothing touches the user's own home, settings or keyring.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import xml.sax.saxutils

# The app reads these (the account service's https base and an extra CA file it trusts; its core
# program and web site are VANTOREL_CORE_PATH and VANTOREL_WEB_BASE).
ACCOUNT_BASE_ENV = "VANTOREL_ACCOUNT_BASE"
ACCOUNT_CA_ENV = "VANTOREL_ACCOUNT_CA"
SS_PASSWORD = "vantorel run-app"
SS_CIPHER = "aes-128-gcm"
KEYRING_PASSWORD = "vantorel"
DEMO_EMAIL = "demo@vantorel.test"  # the fake service's user with a plan
DEMO_PASSWORD = "demo"
HERE = os.path.dirname(os.path.abspath(__file__))
# The engine settings a first start of the app uses (a unit test of the app holds them equal);
# the app under test gets them saved with a mixed port of its own.
FRESH_ENGINE_SETTINGS = os.path.join(HERE, "engine_settings.json")
WEB_BASE = "https://www.vantorel.test"  # the web site the app opens (recorded, never fetched)


sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from core_e2e import free_port  # noqa: E402,F401  (ports below the ephemeral ones)


def wait_until(cond, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(what() if callable(what) else what)
        time.sleep(step)


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def make_certificates(folder):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it (ca.pem, server.pem,
    server.key: the names vantorel-fake-account reads)."""
    os.makedirs(folder, exist_ok=True)

    def ssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
        "-subj", "/CN=Vantorel run-app CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "30", "-extfile", "server.ext")
    os.chmod(os.path.join(folder, "server.key"), 0o600)
    os.chmod(os.path.join(folder, "ca.key"), 0o600)
    return os.path.join(folder, "ca.pem")


class Origin:
    """An HTTP server on this machine: the site a user browses to through the proxy, and the page
    the app's delay tests ask for (/generate_204, answered after `delay_204` seconds), so that they
    reach nothing beyond this machine."""

    BODY = b"hello from the origin behind the proxy\n"

    def __init__(self):
        body = self.BODY
        origin = self
        self.delay_204 = 0.0
        self.tests_204 = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def test_page(self):
                # The engine's delay test asks with HEAD.
                if self.path != "/generate_204":
                    return False
                origin.tests_204 += 1
                time.sleep(origin.delay_204)
                self.send_response(204)
                self.end_headers()
                return True

            def do_HEAD(self):
                if not self.test_page():
                    self.send_response(404)
                    self.end_headers()

            def do_GET(self):
                if self.test_page():
                    return
                size = 0
                if self.path.startswith("/bytes/"):
                    size = int(self.path[len("/bytes/"):] or 0)
                data = body if size == 0 else b"x" * size
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class DualStack(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

        # Reached by the name "localhost": the subscription sends 127.0.0.0/8 direct, a name goes
        # to the node, which may resolve it to ::1 or 127.0.0.1 (both served).
        try:
            self.server = DualStack(("::", 0), Handler)
        except OSError:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://localhost:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Proc:
    """A child in a process group of its own (the terminal's Ctrl-C reaches only the harness, which
    stops its children in order), with its output in a log file."""

    def __init__(self, name, args, env, log_dir, stdin=None, pass_fds=()):
        self.name = name
        self.log_path = os.path.join(log_dir, name + ".log")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     start_new_session=True, pass_fds=pass_fds)
        self.pid = self.proc.pid

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def mark(self):
        """How much the child has printed so far (for wait_printed)."""
        return os.path.getsize(self.log_path)

    def wait_printed(self, text, since=0, timeout=20):
        """Waits until the child prints text after the mark `since`."""
        def seen():
            with open(self.log_path, "rb") as f:
                f.seek(since)
                return text.encode() in f.read()

        wait_until(seen, timeout, lambda: f"{self.name} did not print {text!r}:\n" + self.text()[-3000:])

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Sends sig to the child and waits (then kills it); whatever is left of its process group
        afterwards is killed. The exit status, None when the child had to be killed."""
        rc = None
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
                rc = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        else:
            rc = self.proc.returncode
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        self.log.close()
        return rc


class Stack:
    """Everything the app needs, started in order and stopped in the reverse order."""

    def __init__(self, build, work=None, keep=False):
        self.build = os.path.abspath(build)
        # Each home's mixed port, a free one: copies of the app elsewhere on the machine, or two
        # here, never meet on the app's default 7790.
        self.mixed_ports = {}
        self.work = work or tempfile.mkdtemp(prefix="vantorel-app-")
        self.keep = keep
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.procs = []  # started order
        self.origin = None
        self.display = None
        self.account_base = None
        self.ss_ports = []
        self.fake = None
        # The session: a private home with the XDG folders below it.
        self.home = os.path.join(self.work, "home")
        self.run_dir = os.path.join(self.work, "run")
        self.bin_dir = os.path.join(self.work, "bin")
        for d in (self.home, self.bin_dir):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        self.url_log = os.path.join(self.work, "opened-urls.txt")
        self.env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                  "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.env.update({
            "HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_TYPE": "x11", "QT_QPA_PLATFORM": "xcb",
            "PATH": self.bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "VANTOREL_URL_LOG": self.url_log, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
        })
        self._write_url_opener()

    # ---- the desktop ----

    def _write_url_opener(self):
        """xdg-open first on PATH: records the address instead of opening a browser."""
        path = os.path.join(self.bin_dir, "xdg-open")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n# Records what the app asks to open, one address a line.\n"
                    "printf '%s\\n' \"$*\" >> \"$VANTOREL_URL_LOG\"\n")
        os.chmod(path, 0o755)

    def opened_urls(self):
        try:
            with open(self.url_log) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start(self, name, args, env=None, **kw):
        p = Proc(name, args, env or self.env, self.logs, **kw)
        self.procs.append(p)
        return p

    def start_xvfb(self, width=1280, height=800, dpi=96):
        """A headless X server (a free display number) and openbox on it."""
        r, w = os.pipe()
        xvfb = self.start("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                                   "-dpi", str(dpi), "-nolisten", "tcp", "-noreset", "+extension", "RANDR"],
                          pass_fds=(w,))
        os.close(w)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(r, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                c = pipe.read(1)
                if not c:
                    break
                number += c
        if not number.strip():
            raise RuntimeError("Xvfb did not start:\n" + xvfb.text())
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.start("openbox", ["openbox", "--sm-disable"])
        wait_until(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                          capture_output=True, text=True).stdout.find("window id") >= 0,
                   30, "openbox did not start")

    def start_session_bus(self):
        """A private session bus (dbus-run-session) with gnome-keyring's secret service, unlocked."""
        # The system's session configuration with the bus's socket in the work folder, so a bus
        # killed with the test leaves no socket behind in /tmp.
        with open("/usr/share/dbus-1/session.conf") as f:
            conf = f.read()
        conf = conf.replace("<listen>unix:tmpdir=/tmp</listen>",
                            "<listen>unix:dir=" + xml.sax.saxutils.escape(self.work) + "</listen>")
        conf = conf.replace("<includedir>session.d</includedir>",
                            "<includedir>/usr/share/dbus-1/session.d</includedir>")
        bus_conf = os.path.join(self.work, "session.conf")
        with open(bus_conf, "w") as f:
            f.write(conf)
        bus = self.start("dbus", ["dbus-run-session", "--config-file=" + bus_conf, "--", "sh", "-c",
                                  'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && mv "$0.tmp" "$0" '
                                  "&& exec sleep 2147483647", os.path.join(self.work, "bus-address")])
        addr_file = os.path.join(self.work, "bus-address")
        wait_until(lambda: os.path.exists(addr_file) or not bus.alive(), 30, "no session bus")
        with open(addr_file) as f:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = f.read().strip()
        keyring = self.start("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"], stdin=subprocess.PIPE)
        keyring.proc.stdin.write(KEYRING_PASSWORD.encode())
        keyring.proc.stdin.close()

        def owned():
            r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=self.env, capture_output=True, text=True)
            return "boolean true" in r.stdout

        wait_until(owned, 30, "the keyring did not take the secret service:\n" + keyring.text())

    # ---- the peers ----

    def start_peers(self, nodes=2, qr_expire=None, fake_args=(), node_copies=1):
        """The origin, the ss-server nodes and the fake account service (CA by openssl). With
        node_copies the subscription lists every server that many times (more nodes than
        servers)."""
        self.origin = Origin()
        for i in range(nodes):
            port = free_port()
            self.start(f"ss-server-{i + 1}", ["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", SS_PASSWORD,
                                              "-m", SS_CIPHER, "-u", "-v"])
            self.ss_ports.append(port)
        for p in self.ss_ports:
            wait_until(lambda: port_open(p), 20, "ss-server did not start")
        certs = os.path.join(self.work, "certs")
        self.ca_file = make_certificates(certs)
        args = [os.path.join(self.build, "tests/fake_account/vantorel-fake-account"), "--cert-dir", certs,
                "--ss-password", SS_PASSWORD, "--ss-cipher", SS_CIPHER]
        if qr_expire is not None:
            args += ["--qr-expire", str(qr_expire)]
        args += list(fake_args) + ["--ss"] + [str(p) for p in self.ss_ports] * node_copies
        self.fake = self.start("fake-account", args)
        line = wait_until(lambda: next((l for l in self.fake.text().splitlines() if l.startswith("listening on ")),
                                       None) or (not self.fake.alive() and "dead"),
                          30, "the fake account service did not start")
        if line == "dead":
            raise RuntimeError("the fake account service failed:\n" + self.fake.text())
        self.account_base = line.split()[-1]
        self.env[ACCOUNT_BASE_ENV] = self.account_base
        self.env[ACCOUNT_CA_ENV] = self.ca_file

    def admin(self, path, body=None):
        """An /admin call of the fake service (journal, faults, QR confirm), the answer as JSON."""
        import json
        import ssl
        import urllib.request
        ctx = ssl.create_default_context(cafile=self.ca_file)
        data = json.dumps(body if body is not None else {}).encode()
        req = urllib.request.Request(self.account_base + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read().decode())

    def account_call(self, method, path, body=None, token=None):
        """A call of the account service as a client makes it (registration of extra users)."""
        import json
        import ssl
        import urllib.error
        import urllib.request
        ctx = ssl.create_default_context(cafile=self.ca_file)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.account_base + path, data=data, method=method, headers=headers)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
        try:
            with opener.open(req, timeout=10) as r:
                return json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            return json.loads(e.read().decode() or "{}")

    def register_user(self, email, password):
        """A new user without a plan (class 0), through the service's own registration."""
        r = self.account_call("POST", "/auth/send_verify", {"email": email})
        assert r.get("ret") == 1, r
        code = self.admin("/admin/email_code?email=" + email)["code"]
        r = self.account_call("POST", "/auth/register", {"email": email, "passwd": password, "repasswd": password,
                                                         "emailcode": code})
        assert r.get("ret") == 1, r

    # ---- the app ----

    def app_program(self):
        return os.path.join(self.build, "Runner/Vantorel")

    def app_env(self, **extra):
        env = dict(self.env)
        env.update({"VANTOREL_CORE_PATH": os.path.join(self.build, "core/VantorelCore"),
                    "VANTOREL_WEB_BASE": WEB_BASE,
                    "VANTOREL_TEST_URL": self.origin.url + "generate_204" if self.origin else "", "QT_QUICK_BACKEND": "software", "QT_SCALE_FACTOR": "1", "QT_AUTO_SCREEN_SCALE_FACTOR": "0",
                    "QT_ENABLE_HIGHDPI_SCALING": "0", "QT_FONT_DPI": "96"})
        env.update(extra)
        return env

    def start_app(self, name="app", **extra_env):
        env = self.app_env(**extra_env)
        self.seed_settings(env)
        return self.start(name, [self.app_program()], env=env)

    def app_home(self, env=None):
        """The app's application-support folder under env's XDG_DATA_HOME (Qt's AppDataLocation of
        organisation Vantorel, application Vantorel)."""
        env = env or self.env
        return os.path.join(env["XDG_DATA_HOME"], "Vantorel", "Vantorel")

    @property
    def mixed_port(self):
        """The mixed port of the app in the stack's own home."""
        return self.mixed_port_of(self.env)

    def mixed_port_of(self, env):
        home = self.app_home(env)
        if home not in self.mixed_ports:
            self.mixed_ports[home] = free_port()
        return self.mixed_ports[home]

    def seed_settings(self, env):
        """Saves the app's engine settings with this home's mixed port, unless the app has saved
        its own there already (a restart keeps what the app wrote)."""
        import json
        home = self.app_home(env)
        path = os.path.join(home, "preferences.ini")
        if os.path.exists(path):
            return
        with open(FRESH_ENGINE_SETTINGS) as f:
            settings = json.load(f)
        settings["mixed-port"] = self.mixed_port_of(env)
        text = json.dumps(settings, separators=(",", ":"))
        quoted = text.replace("\\", "\\\\").replace('"', '\\"')
        os.makedirs(home, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'[General]\nzelvo_config="{quoted}"\n')

    def gsettings(self, *args):
        r = subprocess.run(["gsettings"] + list(args), env=self.env, capture_output=True, text=True, timeout=20)
        return r.stdout.strip()

    def system_proxy(self):
        return (self.gsettings("get", "org.gnome.system.proxy", "mode"),
                self.gsettings("get", "org.gnome.system.proxy.http", "host"),
                self.gsettings("get", "org.gnome.system.proxy.http", "port"))

    def stop(self):
        """Stops every child, the last started first (the app before its peers, the desktop last)."""
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()
        if self.origin:
            self.origin.close()
            self.origin = None
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)
