#!/usr/bin/env python3
"""The TV layout on the desktop (VANTOREL_DEVICE_TYPE=tv, a 1280x720 window) as a remote control
works it: the arrow keys, the select key and typing by xdotool, against the fake account
service and the real core; each state compared with its picture in tests/app_ui/ref/tv_*.png
(the comparison of app_ui_test.py). --update-refs rewrites the references from this run.

Run by ctest (label app_ui) with VANTOREL_BUILD_DIR set; exits 77 when Xvfb is missing.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_ui_test as ui  # noqa: E402
import harness  # noqa: E402

ui.WINDOW = (1280, 720)
# Regions (x, y, w, h in window pixels) that differ from run to run.
QR_SQUARE = (250, 290, 200, 200)
PLAN = (530, 590, 700, 90)        # the plan box's figures (expiry, usage)
SPEED = (640, 440, 300, 40)       # the download speed line
RING = (180, 300, 260, 260)       # the connect ring (its notch turns)
LATENCIES = (60, 230, 1050, 490)  # the node tiles' latencies (measured: they differ by run)
ui.MASKS.update({
    "tv_qr_expired": [(QR_SQUARE, "45%")],
    "tv_login_user_focused": [(QR_SQUARE, None)],
    "tv_login_selected_toast": [(QR_SQUARE, None)],
    "tv_login_active": [(QR_SQUARE, None)],
    "tv_main_home": [(PLAN, None), (SPEED, None)],
    "tv_mode_global": [(PLAN, None), (SPEED, None)],
    "tv_connecting": [(PLAN, None), (SPEED, None), (RING, "60%")],
    "tv_connected": [(PLAN, None), (SPEED, None)],
    "tv_proxies": [(LATENCIES, None)],
    "tv_grid_scrolled": [(LATENCIES, None)],
    "tv_grid_top": [(LATENCIES, None)],
    "tv_login_after_logout": [(QR_SQUARE, None)],
})


def map_select_key(env):
    """The remote's select key on the headless display: its default keymap has no Select, and
    xdotool's passing mapping of an unmapped key is undone before the app reads the key. Key code
    120 (unused there) becomes Select for good."""
    dump = subprocess.run(["xkbcomp", "-xkb", env["DISPLAY"], "-"], env=env, capture_output=True, text=True,
                          timeout=30, check=True).stdout
    if re.search(r"key <I120>", dump):
        raise RuntimeError("key code 120 is in use on this display")
    dump = re.sub(r'(xkb_symbols "[^"]*" \{)', r'\1\n    key <I120> { [ Select ] };', dump, count=1)
    subprocess.run(["xkbcomp", "-", env["DISPLAY"]], input=dump, env=env, capture_output=True, text=True,
                   timeout=30, check=True)


class TvUiTest(unittest.TestCase):
    # The desktop, the peers and the app as the PC screens' test sets them up.
    setUpClass = classmethod(ui.AppUiTest.setUpClass.__func__)
    tearDown = ui.AppUiTest.tearDown
    start_app = ui.AppUiTest.start_app
    journal = ui.AppUiTest.journal

    def setUp(self):
        self.stack = harness.Stack(ui.BUILD, keep=True)
        self.stack.start_xvfb(*ui.SCREEN, dpi=ui.DPI)
        map_select_key(self.stack.env)
        self.stack.start_session_bus()
        # Two servers listed 15 times: 30 nodes, so the grid scrolls past 500.
        self.stack.start_peers(nodes=2, node_copies=15)
        self.screen = ui.Screen(self.stack, self.out)
        self.apps = []

    def focused(self, app):
        """The wrapper that took the focus last (the app's focus log)."""
        lines = [l for l in app.text().splitlines() if l.startswith("tv focus: ")]
        return lines[-1][len("tv focus: "):] if lines else None

    def expect_focus(self, app, name):
        harness.wait_until(lambda: self.focused(app) == name, 10,
                           lambda: f"the focus is on {self.focused(app)!r}, not {name!r}")

    def key(self, *names, pause=0.35):
        for n in names:
            self.screen.x("key", "--window", self.screen.wid, n)
            time.sleep(pause)

    def test_remote_signs_in_connects_browses_and_signs_out(self):
        s, st = self.screen, self.stack
        # The first code lives 3 s: the panel shows it expired.
        st.admin("/admin/fault", {"path": "/qr_login/generate", "status": 200,
                                  "body": {"ret": 1, "device_code": "0123456789abcdef0123456789abcdef",
                                           "expire_time": 3}})
        app = self.start_app(VANTOREL_DEVICE_TYPE="tv", VANTOREL_TV_FOCUS_LOG="1")
        self.assertIn("获取到的设备类型是------VantorelDeviceType.tv", app.text())
        s.expect("tv_qr_expired", settle=5)
        st.admin("/admin/faults/clear")

        # Nothing has the focus: the first arrow gives it to the user-name card.
        self.key("Down")
        self.expect_focus(app, "tvEmailCard")
        s.expect("tv_login_user_focused", settle=0.5)
        # The select key hands over to the field; the password left empty, the button's select
        # key shows "selected" and the validation toast.
        self.key("Select", pause=0.5)
        s.type("demo@vantorel.test")
        self.key("Down", "Down")
        with s.transient("tv_login_selected_toast", settle=0.3):
            mark = app.mark()
            self.key("Select", pause=0.05)
            app.wait_printed("toast: 请输入密码", mark)
        # Both fields filled: "active".
        self.key("Up")
        self.key("Select", pause=0.5)
        s.type("demo")
        s.expect("tv_login_active", settle=2.5)
        self.key("Down")
        self.key("Select")

        # The main page; the home tab button takes the focus after 1 s.
        s.expect("tv_main_home", settle=6, within=40)
        self.expect_focus(app, "tvTabHome")
        # Down to "全局模式": the toast.
        self.key("Down")
        with s.transient("tv_mode_global", settle=0.3, within=1.8):
            mark = app.mark()
            self.key("Select", pause=0.05)
            app.wait_printed("toast: 已切换到全局模式", mark)
        time.sleep(2.2)
        # Left twice to the connect box: connecting, then connected with a heartbeat.
        self.key("Left", "Left")
        beats = len(self.journal("/user/heartbeat"))
        with s.transient("tv_connecting", settle=0.5, within=1.4):
            self.key("Select", pause=0.05)
        s.expect("tv_connected", settle=3, within=20)
        harness.wait_until(lambda: len(self.journal("/user/heartbeat")) > beats, 20, "no heartbeat after connecting")

        # "切换节点": the node list, the focus on its tab button.
        self.key("Right", "Right", "Down")
        self.key("Select", pause=0.6)
        self.expect_focus(app, "tvTabProxy")
        s.expect("tv_proxies", settle=1)
        # Down into the grid and on until it has scrolled past 500: "返回顶部"; its select key
        # brings the grid back to the top.
        self.key("Down", "Down")
        self.key(*["Down"] * 9, pause=0.25)
        self.expect_focus(app, "tvNode29")
        s.expect("tv_grid_scrolled", settle=0.6)
        self.key("Right")
        self.key("Select", pause=1.0)
        s.expect("tv_grid_top", settle=0.5)

        # Settings: the logout dialog, "确认退出" focused after 1 s; "取消" closes it.
        self.key("Up", "Up", "Right", "Right")  # the first tile, "全部", "首页", "工具"
        self.key("Select", pause=0.6)
        self.key("Down")
        self.key("Select")
        s.expect("tv_logout_dialog", settle=1.5)
        self.expect_focus(app, "tvLogoutConfirm")
        self.key("Left")
        self.key("Select", pause=0.6)
        # The terms page, scrolled by two Down presses.
        self.key("Down", "Left")
        self.key("Select", pause=0.8)
        self.key("Down", "Down")
        s.expect("tv_terms_scrolled", settle=0.6)
        # Back, and out: the login page with a new code.
        self.key("Escape", pause=0.6)
        self.key("Right", "Up")  # "隐私政策", "退出登录"
        self.key("Select", pause=1.5)
        codes = len(self.journal("/qr_login/generate"))
        self.key("Select")
        s.expect("tv_login_after_logout", settle=2, within=20)
        harness.wait_until(lambda: len(self.journal("/qr_login/generate")) > codes, 20,
                           "no new QR code after the logout")
        self.assertNotIn("ReferenceError", app.text())
        self.assertNotIn("TypeError", app.text())


if __name__ == "__main__":
    ui.UPDATE_REFS = "--update-refs" in sys.argv
    sys.argv = [a for a in sys.argv if a != "--update-refs"]
    prog = unittest.main(argv=sys.argv, exit=False, verbosity=2)
    r = prog.result
    sys.exit(1 if r.failures or r.errors else 77 if r.testsRun and len(r.skipped) == r.testsRun else 0)
