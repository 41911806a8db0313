#!/usr/bin/env python3
"""free_port (core_e2e.py) across processes: processes that pick at once never get the same port
while they hold them, and a port locked by another process is skipped until that process exits.
Each test has a lock folder of its own (TMPDIR), so the suite's other tests do not take its ports."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import core_e2e  # noqa: E402

# A picker process: waits for a line, prints `count` ports picked below `low` as JSON, and holds
# them until its input ends.
PICKER = """
import json, sys
sys.path.insert(0, sys.argv[1])
import core_e2e
core_e2e.ephemeral_low = lambda: int(sys.argv[2])
count = int(sys.argv[3])
sys.stdin.readline()
print(json.dumps([core_e2e.free_port() for _ in range(count)]), flush=True)
sys.stdin.read()
"""


class FreePortTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantorel-free-port-")
        self.addCleanup(tmp.cleanup)
        env = mock.patch.dict(os.environ, {"TMPDIR": tmp.name})
        env.start()
        self.addCleanup(env.stop)
        self.folder = os.path.join(tmp.name, "vantorel-ports")

    def pickers(self, n, low, count):
        procs = [subprocess.Popen([sys.executable, "-c", PICKER, HERE, str(low), str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(n)]
        for p in procs:
            self.addCleanup(self.stop, p)
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        return procs, [json.loads(p.stdout.readline()) for p in procs]

    @staticmethod
    def stop(p):
        p.stdin.close()
        p.wait(10)
        p.stdout.close()

    def test_processes_picking_at_once_never_share_a_port(self):
        # 100 ports out of 200: without the locks, random picks would meet many times over.
        _, picks = self.pickers(4, 10200, 25)
        ports = [port for each in picks for port in each]
        self.assertEqual(len(ports), 100)
        self.assertEqual(len(set(ports)), 100, sorted(ports))
        self.assertTrue(all(10000 <= port < 10200 for port in ports), ports)

    def test_a_port_locked_elsewhere_is_skipped_until_its_holder_exits(self):
        procs, [[held]] = self.pickers(1, core_e2e.ephemeral_low(), 1)
        self.assertTrue(core_e2e.binds("127.0.0.1", held))  # only the lock stands in the way
        with mock.patch.object(core_e2e.random, "randrange", return_value=held):  # tried first
            self.assertNotEqual(core_e2e.free_port(), held)
        self.assertFalse(core_e2e.reserve(f"port-{held}"))
        # Any user's runs may lock there.
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o1777)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, f"port-{held}")).st_mode), 0o666)

        self.stop(procs[0])
        self.assertTrue(core_e2e.reserve(f"port-{held}"))


if __name__ == "__main__":
    unittest.main()
