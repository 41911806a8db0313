#!/usr/bin/env python3
"""The phone layout's screens as a user meets them (VANTOREL_DEVICE_TYPE=phone: a 750x1082 window),
on the same headless desktop as app_ui_test.py and with its Screen helper: xdotool clicks, wheel
turns and typing against the fake account service, the real core and four ss-server nodes, each
state compared with its picture in tests/app_ui/ref/phone/.

The phone's pictures are not among the app's assets, so the screens draw their plain stand-ins
(circles, bars, glyphs) in their place. The connect circle pulses while on: its square is not
compared pixel by pixel; its colour (green while connecting, yellow otherwise) is checked instead.

Run by ctest (label app_ui) with VANTOREL_BUILD_DIR set; --update-refs rewrites the references.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_ui_test as aut  # noqa: E402
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN = (1280, 1200)
WINDOW = (750, 1082)
# Node names: "HK" and "hk" each match one of them, and they fall into three regions.
NODE_NAMES = ("HK 01", "日本 02", "hk 03", "美国 04")

# Click positions in window pixels (the design is 750 wide: one unit a pixel).
POS = {
    "email": (375, 386),
    "password": (375, 490),
    "login": (375, 594),
    "register_link": (446, 672),
    "register_back": (58, 88),
    # After a refused login the error lines push the rest down.
    "password_clear_after_error": (635, 538),
    "login_after_error": (375, 690),
    "mode_global": (471, 185),
    "circle": (375, 447),
    "tab_home": (125, 1020),
    "tab_proxy": (375, 1020),
    "tab_tools": (625, 1020),
    "scan": (692, 60),
    "switch_node": (622, 735),
    "proxy_search": (520, 62),
    "region_east_asia": (223, 150),
    "tile_second": (375, 387),
    "search_back": (54, 60),
    "search_clear": (622, 60),
    "logout": (663, 60),
    "row_terms": (375, 565),
    "document_back": (50, 132),
}

RING = (170, 240, 410, 410)          # the connect circle with room for its pulse
RING_CENTRE = (330, 300, 90, 40)     # circle colour, above the label
HOME_VALUES = (60, 850, 660, 80)     # latency and speeds of the node card (unscrolled)
TILE_LATENCIES = (480, 120, 120, 900)  # the tiles' signal bars and latency texts
SEARCH_LATENCY = (470, 150, 160, 80)   # the search result's signal bars and measured latency
PHONE_MASKS = {
    "phone_home_wait": [(HOME_VALUES, None)],
    "phone_mode_global": [(HOME_VALUES, None)],
    "phone_connected": [(RING, None), (HOME_VALUES, None)],
    # scrolled down: the pulsing circle's lower part at the top, the measured latency and the
    # moving speeds below it (their values down to the line's foot)
    "phone_cards": [((170, 0, 410, 200), None), ((60, 300, 660, 150), None)],
    "phone_proxies": [(TILE_LATENCIES, None)],
    "phone_proxies_east_asia": [(TILE_LATENCIES, None)],
    "phone_tile_toast": [(TILE_LATENCIES, None)],
    "phone_search_HK": [(SEARCH_LATENCY, None)],
    "phone_search_hk": [(SEARCH_LATENCY, None)],
}


class PhoneUiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(aut.BUILD, "Runner/Vantorel")):
            raise unittest.SkipTest("the app is not built")
        import shutil
        import tempfile
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/setup installs it)")
        base = os.environ.get("VANTOREL_APP_UI_OUT") or tempfile.mkdtemp(prefix="vantorel-phone-ui-")
        cls.out = os.path.join(base, "phone")
        shutil.rmtree(cls.out, ignore_errors=True)
        os.makedirs(cls.out, exist_ok=True)
        print(f"pictures of this run: {cls.out}", flush=True)
        # The shared Screen compares with these.
        aut.WINDOW = WINDOW
        aut.REF_DIR = os.path.join(HERE, "ref", "phone")
        aut.MASKS = PHONE_MASKS

    def setUp(self):
        self.stack = harness.Stack(aut.BUILD, keep=True)
        self.stack.start_xvfb(*SCREEN, dpi=aut.DPI)
        self.stack.start_session_bus()
        args = []
        for n in NODE_NAMES:
            args += ["--node-name", n]
        self.stack.start_peers(nodes=len(NODE_NAMES), fake_args=args)
        self.screen = aut.Screen(self.stack, self.out)

    def tearDown(self):
        import shutil
        self.stack.stop()
        logs = os.path.join(self.out, "logs-" + self._testMethodName)
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(self.stack.logs, logs, dirs_exist_ok=True)
        print(f"consoles of the app and its peers: {logs}", flush=True)
        shutil.rmtree(self.stack.work, ignore_errors=True)

    # ---- helpers

    def click(self, name):
        x, y = POS[name]
        s = self.screen
        s.x("mousemove", "--window", s.wid, x, y)
        time.sleep(0.1)
        s.x("click", "1")
        time.sleep(0.2)

    def wheel(self, down, turns=10):
        s = self.screen
        s.x("mousemove", "--window", s.wid, 375, 600)
        for _ in range(turns):
            s.x("click", "5" if down else "4")
            time.sleep(0.05)
        time.sleep(0.5)

    def ring_blue(self, path):
        """The blue share of the circle's colour: high for the green of "连接中...", low for yellow."""
        x, y, w, h = RING_CENTRE
        r = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "-format", "%[fx:mean.b]", "info:"],
                           capture_output=True, text=True, timeout=30)
        return float(r.stdout or 0)

    def core_pids(self, app):
        r = subprocess.run(["pgrep", "-P", str(app.pid), "-x", "VantorelCore"], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]

    def curl_proxy(self, url, timeout=10):
        r = subprocess.run(["curl", "-s", "--max-time", str(timeout), "--noproxy", "", "-x",
                            f"http://127.0.0.1:{self.stack.mixed_port}", url], capture_output=True, timeout=timeout + 10)
        return r.stdout

    def start_app(self):
        app = self.stack.start_app("app", VANTOREL_DEVICE_TYPE="phone")
        harness.wait_until(lambda: "first frame" in app.text() or not app.alive(), 90,
                           "the app drew no first frame:\n" + app.text())
        self.assertTrue(app.alive(), app.text())
        self.screen.find_window(app.pid)
        return app

    # ---- the test

    def test_phone_screens(self):
        s, st = self.screen, self.stack
        app = self.start_app()
        s.expect("phone_login", settle=1.5)
        # The registration page and back.
        self.click("register_link")
        s.expect("phone_register", settle=1)
        self.click("register_back")
        s.expect("phone_login", settle=0.8)

        # Plan usage of a quarter left: 75.0GB of 100GB used, the bar at 0.75.
        st.admin("/admin/fault", {"path": "/user/usage", "status": 200, "body": {"ret": 1, "data": {
            "class": 2, "class_expire": "2027-12-31 12:00:00", "unused_traffic": "25.00GB",
            "last_used_traffic": "75.00GB", "today_used_traffic": "1.50GB", "total_traffic": 100.0 * 1024 ** 3,
            "unused_traffic_percent": 25.0, "node_speedlimit": 0, "node_iplimit": 3}}})

        # A refused login: both error lines and both red borders.
        self.click("email")
        s.type(harness.DEMO_EMAIL)
        self.click("password")
        s.type("wrong")
        self.click("login")
        s.expect("phone_login_refused", settle=3, within=20)

        self.click("password_clear_after_error")
        s.type(harness.DEMO_PASSWORD)
        self.click("login_after_error")
        s.expect("phone_home_wait", settle=6, within=40)

        # "全局": the toggle moves and the toast says so.
        with s.transient("phone_mode_global", settle=0.4):
            mark = app.mark()
            self.click("mode_global")
            app.wait_printed("toast: 已切换到全局模式", mark)
        time.sleep(2.5)

        # The circle: "断开连接" (the start takes less than a frame here, so "连接中..." is drawn by
        # the screens' offscreen test instead).
        self.click("circle")
        connected = s.expect("phone_connected", settle=2, within=20)
        self.assertLess(self.ring_blue(connected), 0.4, "the circle is still green when connected")
        body = harness.wait_until(lambda: self.curl_proxy(st.origin.url), 20, "nothing came through the proxy")
        self.assertEqual(body, harness.Origin.BODY)

        # The node card's speeds follow the traffic; the plan card below it.
        stop = threading.Event()

        def traffic():
            while not stop.is_set():
                self.curl_proxy(st.origin.url + "bytes/2000000", timeout=5)

        t = threading.Thread(target=traffic, daemon=True)
        t.start()
        try:
            home = s.shot(os.path.join(self.out, "speeds-before.png"))
            harness.wait_until(lambda: s.region_differs(home, s.shot(os.path.join(self.out, "speeds.png")),
                                                         HOME_VALUES), 20, "the speeds stayed at 0")
        finally:
            stop.set()
            t.join(15)
        self.wheel(down=True)
        s.expect("phone_cards", settle=1)
        self.wheel(down=False)

        # The proxies tab: every node in the all list; a tile's toast and selection; the East Asia tab.
        self.click("tab_proxy")
        s.expect("phone_proxies", settle=1)
        with s.transient("phone_tile_toast", settle=0.3):
            mark = app.mark()
            self.click("tile_second")
            app.wait_printed("toast: 已切换到", mark)
        time.sleep(2.5)
        self.click("region_east_asia")
        s.expect("phone_proxies_east_asia", settle=0.8)

        # The search: "HK" and "hk" each find their own node, with "Timeout" (never measured).
        self.click("proxy_search")
        time.sleep(1.0)
        s.type("HK")
        s.expect("phone_search_HK", settle=0.8)
        s.x("key", "BackSpace", "BackSpace")
        s.type("hk")
        s.expect("phone_search_hk", settle=0.8)
        self.click("search_back")
        s.expect("phone_proxies_east_asia", settle=0.8)

        # The scan button opens the camera page (no camera here); Escape goes back home.
        self.click("tab_home")
        self.click("scan")
        time.sleep(1.5)
        self.screen.x("key", "--window", self.screen.wid, "Escape")
        time.sleep(0.5)

        # The tools tab signed in, the terms page and back, then the logout to the login page.
        self.click("tab_tools")
        s.expect("phone_tools", settle=1)
        self.click("row_terms")
        s.expect("phone_terms", settle=1.5)
        self.click("document_back")
        s.expect("phone_tools", settle=0.8)
        self.click("logout")
        s.expect("phone_login_after_logout", settle=1.5, within=20)

        rc = app.stop(signal.SIGTERM, timeout=30)
        self.assertEqual(rc, 0, app.text())


def main():
    argv = [a for a in sys.argv if a != "--update-refs"]
    aut.UPDATE_REFS = len(argv) != len(sys.argv)
    prog = unittest.main(argv=argv, exit=False, verbosity=2)
    r = prog.result
    if r.failures or r.errors:
        sys.exit(1)
    if r.testsRun and len(r.skipped) == r.testsRun:
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
