#!/usr/bin/env python3
"""scripts/run-app's driver ended by a closed terminal (SIGHUP, its output gone) and by SIGTERM:
it stops the app, its core, the peers, the session bus and the X server as on Ctrl-C, and leaves
none of them running. Skipped (77) when Xvfb is missing.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VANTOREL_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))


def children(pid):
    r = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except FileNotFoundError:
        return "?"


class RunAppSignals(unittest.TestCase):
    def test_hangup_and_terminate_stop_everything_it_started(self):
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name):
                proc = subprocess.Popen([sys.executable, os.path.join(HERE, "run_app.py"), "--build", BUILD, "--xvfb"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                said = b""
                deadline = time.monotonic() + 120
                while b"Ctrl-C stops everything." not in said and time.monotonic() < deadline and proc.poll() is None:
                    said += proc.stdout.read1(65536)
                self.addCleanup(self.end, proc)
                self.assertIn(b"Ctrl-C stops everything.", said, said.decode(errors="replace"))
                # The app starts its core once its first frame is up.
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline:
                    started = {p: command(p) for p in descendants(proc.pid)}
                    if any("VantorelCore" in c for c in started.values()):
                        break
                    time.sleep(0.2)
                names = " ".join(started.values())
                for what in ("Xvfb", "dbus", "ss-server", "vantorel-fake-account", "Runner/Vantorel", "VantorelCore"):
                    self.assertIn(what, names)
                # A closed terminal: its reader is gone, then the hang-up comes.
                proc.stdout.close()
                proc.send_signal(sig)
                try:
                    proc.wait(90)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    self.fail("run-app did not end")
                left = {p: c for p, c in started.items() if alive(p)}
                for p in left:
                    os.kill(p, signal.SIGKILL)
                self.assertEqual(left, {})

    @staticmethod
    def end(proc):
        """A run that a failed check left going: stopped as Ctrl-C would, then killed."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                for p in descendants(proc.pid):
                    os.kill(p, signal.SIGKILL)
                proc.kill()
                proc.wait()
        for pipe in (proc.stdin, proc.stdout):
            pipe.close()


if __name__ == "__main__":
    if subprocess.run(["sh", "-c", "command -v Xvfb"], capture_output=True).returncode != 0:
        print("Xvfb is not installed (scripts/setup installs it)")
        sys.exit(77)
    unittest.main(verbosity=2)
