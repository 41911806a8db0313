#!/usr/bin/env python3
"""The core's files in its home folder as users' machines leave them, through the real core as the
app starts it: the cache file damaged, of another kind or out of reach, and the fake-IP bindings
it keeps across a restart.

Run by ctest with VANTOREL_CORE and VANTOREL_SOURCE_DIR set.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import CORE, dig, drive, free_port  # noqa: E402
from usage_e2e_test import Logs, apply  # noqa: E402
import core_e2e  # noqa: E402

PAGE = 4096  # the store's page; its first two pages are the meta pages


def fake_ip_profile(dns_port):
    # Answers come from the fake-IP pool: the name servers are a closed loopback port.
    return f"""profile: {{store-fake-ip: true}}
dns:
  enable: true
  listen: 127.0.0.1:{dns_port}
  enhanced-mode: fake-ip
  nameserver: [127.0.0.1:1]
  default-nameserver: [127.0.0.1:1]
rules:
  - MATCH,DIRECT
"""


def damage(path, how):
    """Leaves the cache file at path as a machine may: cut short, its pages zeroed or overwritten
    behind sound meta pages, not a store file, a folder or a symbolic link to itself."""
    size = os.path.getsize(path)
    if how == "cut after the meta pages":
        os.truncate(path, 2 * PAGE)
    elif how == "cut in the middle":
        os.truncate(path, size // 2 + 1)
    elif how in ("pages zeroed", "pages overwritten"):
        rest = size - 2 * PAGE
        with open(path, "r+b") as f:
            f.seek(2 * PAGE)
            f.write(bytes(rest) if how == "pages zeroed" else random.Random(7).randbytes(rest))
    elif how == "not a store file":
        with open(path, "wb") as f:
            f.write(random.Random(7).randbytes(size))
    elif how == "a folder":
        os.remove(path)
        os.mkdir(path)
    elif how == "a link to itself":
        os.remove(path)
        os.symlink("cache.db", path)


class CacheFileTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def run_core(self, profile):
        """A core started on the home folder with profile applied, as the app starts it."""
        os.makedirs(os.path.join(self.home, "profiles"), exist_ok=True)
        with open(os.path.join(self.home, "profiles", "p.yaml"), "w") as f:
            f.write(profile)
        logs = Logs()
        core = drive.Core(CORE, logs)
        self.addCleanup(core.close)
        core.request("startLog")
        self.assertIs(core.request("initZelvo", self.home), True)
        self.assertEqual(apply(core, free_port()), "")
        return core, logs

    def fake(self, port, name):
        status, answers = dig(port, name)
        self.assertEqual(status, "NOERROR", name)
        return answers[0][3]

    def test_fake_ip_bindings_are_kept_when_the_app_goes_away_at_once(self):
        # The app closes its socket right after the answers: no shutdown request, no pause.
        port = free_port()
        core, _ = self.run_core(fake_ip_profile(port))
        first = [self.fake(port, n) for n in ("one.test", "two.test")]
        core.close()
        core, _ = self.run_core(fake_ip_profile(port))
        # Asked in the other order, each name gets its address back.
        self.assertEqual([self.fake(port, n) for n in ("two.test", "one.test")], first[::-1])

    def test_second_core_on_the_same_home_leaves_the_first_ones_bindings(self):
        port, other = free_port(), free_port()
        first, _ = self.run_core(fake_ip_profile(port))
        mine = self.fake(port, "one.test")
        second, logs = self.run_core(fake_ip_profile(other))
        self.assertTrue(logs.wait_for("[CacheFile] can't open cache file: held by another process"), logs.lines)
        # The second core's pool starts where the first one's did, with another name.
        self.assertEqual(self.fake(other, "two.test"), mine)
        second.close()
        first.close()
        again, _ = self.run_core(fake_ip_profile(port))
        self.assertEqual(self.fake(port, "one.test"), mine)

    def test_damaged_cache_file_is_replaced_or_left_and_the_core_runs(self):
        # (damage, what the next start logs); the bindings are lost and the core answers on.
        for how, line in [("cut after the meta pages", "remove invalid cache file and create new one"),
                          ("cut in the middle", "remove invalid cache file and create new one"),
                          ("pages zeroed", "remove invalid cache file and create new one"),
                          ("pages overwritten", "remove invalid cache file and create new one"),
                          ("not a store file", "remove invalid cache file and create new one"),
                          ("a folder", "can't open cache file: Is a directory"),
                          ("a link to itself", "can't open cache file: Too many levels of symbolic links")]:
            with self.subTest(how):
                shutil.rmtree(self.home)
                os.mkdir(self.home)
                port = free_port()
                core, _ = self.run_core(fake_ip_profile(port))
                for i in range(3):
                    self.fake(port, f"n{i}.test")
                core.request("shutdown")
                core.close()
                damage(os.path.join(self.home, "cache.db"), how)
                core, logs = self.run_core(fake_ip_profile(port))
                self.assertTrue(logs.wait_for("[CacheFile] " + line), logs.lines)
                self.fake(port, "new.test")
                self.assertIsNone(core.proc.poll())
                core.close()


class FullDiskTest(unittest.TestCase):
    """The home folder on a file system of 1 MiB that a filler file has taken whole, mounted in a
    mount namespace of the core's own."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a mount namespace needs root and unshare")
        self.dir = tempfile.mkdtemp(prefix="vantorel-full-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, home, seed, logs):
        """The core, started as the app starts it, on home: a full disk holding seed's files."""
        wrapper = os.path.join(self.dir, "core")
        with open(wrapper, "w") as f:
            f.write(f"""#!/bin/sh
exec unshare -m --propagation private sh -c '
  mount -t tmpfs -o size=1m tmpfs {home} && cp -a {seed}/. {home}/ &&
  {{ dd if=/dev/zero of={home}/filler bs=4k 2>/dev/null; true; }} && exec {CORE} "$@"' sh "$@"
""")
        os.chmod(wrapper, 0o755)
        core = drive.Core(wrapper, logs)
        self.addCleanup(core.close)
        core.request("startLog")
        self.assertIs(core.request("initZelvo", home), True)
        self.assertEqual(apply(core, free_port()), "")
        return core

    def test_core_runs_and_answers_without_its_cache_file(self):
        # (whether a cache file was written before the disk filled up, what the core logs then)
        for cache_first, line in [(False, "can't open cache file: No space left on device"),
                                  (True, "write cache to ")]:
            with self.subTest(cache_first=cache_first):
                port = free_port()
                seed = tempfile.mkdtemp(dir=self.dir)
                home = tempfile.mkdtemp(dir=self.dir)
                os.mkdir(os.path.join(seed, "profiles"))
                with open(os.path.join(seed, "profiles", "p.yaml"), "w") as f:
                    f.write(fake_ip_profile(port))
                if cache_first:
                    core = drive.Core(CORE)
                    self.assertIs(core.request("initZelvo", seed), True)
                    self.assertEqual(apply(core, free_port()), "")
                    self.assertEqual(dig(port, "first.test")[0], "NOERROR")
                    core.request("shutdown")
                    core.close()
                logs = Logs()
                core = self.start(home, seed, logs)
                for name in ("one.test", "two.test"):
                    self.assertEqual(dig(port, name)[0], "NOERROR", name)
                self.assertTrue(logs.wait_for("[CacheFile] " + line), logs.lines)
                self.assertIsNone(core.proc.poll())
                core.close()


class UnreadableRuleSetTest(unittest.TestCase):
    """A rule set's file that the core cannot read, as a user without root runs the core."""

    def core_path(self, home):
        if os.geteuid() != 0:
            return CORE
        # Root reads any file: the core runs as nobody, on a home folder of nobody's.
        for root, dirs, files in os.walk(home):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), 65534, 65534)
        os.chown(home, 65534, 65534)
        return core_e2e.core_under(self, CORE, "setpriv --reuid=65534 --regid=65534 --clear-groups")

    def test_rule_set_that_cannot_be_read_is_named_in_the_log(self):
        profile = ("dns: {enable: true, nameserver: [127.0.0.1:1], default-nameserver: [127.0.0.1:1]}\n"
                   "rule-providers:\n  b: {type: file, behavior: domain, format: text, path: ./b.text}\n"
                   "rules:\n  - RULE-SET,b,REJECT\n  - MATCH,DIRECT\n")
        for how, error in [("no permission", "open {}: Permission denied"), ("a folder", "read {}: Is a directory")]:
            with self.subTest(how):
                home = tempfile.mkdtemp(prefix="vantorel-home-")
                self.addCleanup(shutil.rmtree, home, True)
                os.chmod(home, 0o755)
                os.makedirs(os.path.join(home, "profiles"))
                with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
                    f.write(profile)
                path = os.path.join(home, "providers", "p", "b.text")
                os.makedirs(os.path.dirname(path))
                if how == "a folder":
                    os.mkdir(path)
                else:
                    with open(path, "w") as f:
                        f.write("a.test\n")
                core_path = self.core_path(home)
                if how == "no permission":
                    os.chmod(path, 0)
                logs = Logs()
                core = drive.Core(core_path, logs, endpoint="tcp")
                self.addCleanup(core.close)
                core.request("startLog")
                self.assertIs(core.request("initZelvo", home), True)
                self.assertEqual(apply(core, free_port()), "")
                self.assertTrue(logs.wait_for("[Provider] b can't read its file: " + error.format(path)), logs.lines)
                core.close()


# Every secret a profile holds, each written once in SECRET_PROFILE.
SECRETS = ["Sekr3tPassw0rd", "b831381d-6324-4d53-ad4f-8cda48b30811", "Tr0janPw", "CtrlS3cret", "T0kenXYZ", "userpw1"]
SECRET_PROFILE = """secret: CtrlS3cret
authentication: ["user1:userpw1"]
dns:
  enable: true
  nameserver: [127.0.0.1:1]
  default-nameserver: [127.0.0.1:1]
proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: Sekr3tPassw0rd}}
  - {{name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0,
      cipher: auto}}
  - {{name: tj, type: trojan, server: 127.0.0.1, port: 1, password: Tr0janPw, sni: x.test}}
proxy-providers:
  sub: {{type: http, url: "http://127.0.0.1:1/sub?token=T0kenXYZ", interval: 1}}
rule-providers:
  rs: {{type: http, behavior: domain, url: "http://127.0.0.1:1/rules?token=T0kenXYZ", interval: 1}}
proxy-groups:
  - {{name: G, type: select, proxies: [ss, vm, tj], use: [sub]}}
rules:
  - RULE-SET,rs,DIRECT
  - MATCH,G
"""


class LogSecretsTest(unittest.TestCase):
    def test_no_secret_of_the_profile_in_any_log_line_at_debug_level(self):
        home = tempfile.mkdtemp(prefix="vantorel-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.mkdir(os.path.join(home, "profiles"))
        with open(os.path.join(home, "profiles", "p.yaml"), "w") as f:
            f.write(SECRET_PROFILE.format())
        logs = Logs()
        core = drive.Core(CORE, logs)
        self.addCleanup(core.close)
        core.request("startLog")
        self.assertIs(core.request("initZelvo", home), True)
        settings = drive.app_settings(type("A", (), {"port": free_port(), "mode": "rule", "log_level": "debug",
                                                     "profile_id": "p", "geo_base": "http://127.0.0.1:1/"})())
        settings["external-controller"] = f"127.0.0.1:{free_port()}"
        params = {"profile-id": "p", "config": settings,
                  "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                             "override-dns": False, "only-statistics-proxy": False}}
        self.assertEqual(core.request("updateConfig", json.dumps(params)), "")
        self.assertIs(core.request("startListener"), True)
        # Each node dialled (its server refuses), and the providers' downloads failed.
        for name in ("ss", "vm", "tj"):
            self.assertEqual(core.request("changeProxy", json.dumps({"group-name": "G", "proxy-name": name})), "")
            subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "3", "--noproxy", "", "-x",
                            f"http://127.0.0.1:{settings['mixed-port']}", "http://a.test:9/"], capture_output=True)
        self.assertTrue(logs.wait_for("[Provider] rs pull error"), logs.lines)
        self.assertTrue(logs.wait_for("initial proxy provider sub error"), logs.lines)
        leaked = [(s, line) for line in logs.lines for s in SECRETS if s in line]
        self.assertEqual(leaked, [])


if __name__ == "__main__":
    unittest.main()
