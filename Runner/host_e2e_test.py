#!/usr/bin/env python3
"""The host program as a user meets it: one instance per home, quit requests handed to the app."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HOST = os.environ["VANTOREL_HOST"]


class Instance:
    def __init__(self, env):
        self.proc = subprocess.Popen([HOST], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return True
            if self.proc.poll() is not None:
                self.reader.join(2)
                return any(text in line for line in self.lines)
            time.sleep(0.05)
        return False

    def printed(self, text):
        return any(text in line for line in self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(2)
        self.proc.stdout.close()


def tree(root):
    """Every path below root with its size and modification time (the lock file's time aside)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_size, None if name == "Wendrix.lock" else st.st_mtime_ns)
    return out


class HostTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantorel-host-")
        self.home = os.path.join(self.tmp, "home")
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.home)
        os.makedirs(self.run_dir, mode=0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.run_dir,
                        XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"), QT_QPA_PLATFORM="offscreen")
        self.instances = []

    def tearDown(self):
        for i in self.instances:
            i.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        i = Instance(self.env)
        self.instances.append(i)
        self.assertTrue(i.wait_for("app: started"), i.lines)
        return i

    def test_second_launch_reopens_the_first_and_leaves_the_home_alone(self):
        first = self.start()
        before = tree(self.home)
        second = subprocess.run([HOST], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertNotIn("app: started", second.stdout)
        self.assertTrue(first.wait_for("instance: reopen"), first.lines)
        self.assertEqual(tree(self.home), before)
        self.assertIsNone(first.proc.poll())

    def test_quit_signals_become_should_terminate(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                i = self.start()
                i.proc.send_signal(signo)
                self.assertEqual(i.proc.wait(timeout=20), 0, i.lines)
                i.reader.join(2)
                self.assertTrue(i.printed("window_ext: shouldTerminate"), i.lines)

    def test_killed_instance_leaves_nothing_that_blocks_the_next(self):
        first = self.start()
        first.proc.kill()
        first.proc.wait()
        # The lock file and the socket are still there; the next launch takes over both.
        nxt = self.start()
        second = subprocess.run([HOST], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        self.assertTrue(nxt.wait_for("instance: reopen"), nxt.lines)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_another_user_cannot_send_reopen(self):
        first = self.start()
        [sock] = [os.path.join(self.run_dir, n) for n in os.listdir(self.run_dir) if n.endswith(".sock")]
        # Open the file modes up, so that only the peer check stands in the way.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.run_dir, 0o755)
        os.chmod(sock, 0o777)
        client = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print('connected', flush=True)\n"
                  "try: s.sendall(b'reopen\\n')\n"
                  "except OSError: pass\n")
        r = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                            "python3", "-c", client, sock], capture_output=True, text=True, timeout=30)
        self.assertIn("connected", r.stdout, r.stderr)
        self.assertTrue(first.wait_for("instance: refused a message from uid"), first.lines)
        self.assertFalse(first.printed("instance: reopen"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
