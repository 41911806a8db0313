#!/usr/bin/env python3
"""A phone approves a PC's login, both on one headless desktop: a PC-layout instance (its own
home, VANTOREL_DEVICE_TYPE unset) shows its login QR code; the picture of its window, as a camera
held before the screen would see it, is what the phone-layout instance's fake camera
(VANTOREL_FAKE_CAMERA) plays on the scan page; "授权登录" on the authorize page posts
/qr_login/verify to the fake account service, which confirms the code, and the PC, polling that
code, opens its main window.

The PC's states are compared with app_ui_test.py's pictures (the same two unnamed nodes), the
phone's with tests/app_ui/ref/cross/. Every wait is on a condition: a picture that matches, a line
in an app's console or an entry in the service's journal.

Run by ctest (label app_ui) with VANTOREL_BUILD_DIR set; --update-refs rewrites the phone's
references (the PC's stay app_ui_test.py's).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_ui_test as aut  # noqa: E402
import harness  # noqa: E402
import phone_ui_test as phone  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Room for both windows side by side with their frames: nothing covers what is photographed.
SCREEN = (1840, 1200)
PC_AT = (0, 0)
PHONE_AT = (1060, 0)
PHONE_POS = dict(phone.POS, approve=(375, 348))  # "授权登录" on the authorize page
PHONE_MASKS = {"phone_home": [(phone.HOME_VALUES, None)]}
# The PC's pictures are app_ui_test.py's; the code's lifetime under it ("二维码15分钟内有效": this
# test's codes live longer) and the version line below the card are not compared.
QR_HINT = (380, 535, 240, 30)
VERSION = (430, 636, 140, 30)
PC_MASKS = dict(aut.MASKS, login_form=[(VERSION, None)],
                qr_panel=aut.MASKS["qr_panel"] + [(QR_HINT, None), (VERSION, None)])
QR_CENTRE = (aut.QR_SQUARE[0] + aut.QR_SQUARE[2] // 2, aut.QR_SQUARE[1] + aut.QR_SQUARE[3] // 2)


class CrossLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(aut.BUILD, "Runner/Vantorel")):
            raise unittest.SkipTest("the app is not built")
        for tool in ("Xvfb", "zbarimg"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed (scripts/setup installs it)")
        base = os.environ.get("VANTOREL_APP_UI_OUT") or tempfile.mkdtemp(prefix="vantorel-cross-ui-")
        cls.out = os.path.join(base, "cross")
        shutil.rmtree(cls.out, ignore_errors=True)
        os.makedirs(cls.out, exist_ok=True)
        print(f"pictures of this run: {cls.out}", flush=True)

    def setUp(self):
        self.stack = harness.Stack(aut.BUILD, keep=True)
        self.stack.env.pop("VANTOREL_DEVICE_TYPE", None)  # the PC's layout unless asked
        self.stack.start_xvfb(*SCREEN, dpi=aut.DPI)
        self.stack.start_session_bus()
        # The code outlives the test: it must not be replaced while the phone reads it.
        self.stack.start_peers(nodes=2, qr_expire=900)
        self.pc = aut.Screen(self.stack, self.out, window=aut.WINDOW, ref_dir=aut.REF_DIR, masks=PC_MASKS,
                             may_update_refs=False)
        self.phone = aut.Screen(self.stack, self.out, window=phone.WINDOW,
                                ref_dir=os.path.join(HERE, "ref", "cross"), masks=PHONE_MASKS)

    def tearDown(self):
        self.stack.stop()
        logs = os.path.join(self.out, "logs-" + self._testMethodName)
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(self.stack.logs, logs, dirs_exist_ok=True)
        print(f"consoles of the apps and their peers: {logs}", flush=True)
        shutil.rmtree(self.stack.work, ignore_errors=True)

    # ---- helpers

    def start_app(self, name, screen, at, **env):
        """An instance with a home of its own (lock, settings, tokens' cache), its window moved to
        `at` on the desktop."""
        home = os.path.join(self.stack.work, "home-" + name)
        os.makedirs(home, exist_ok=True)
        env |= {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        app = self.stack.start_app(name, **env)
        harness.wait_until(lambda: "first frame" in app.text() or not app.alive(), 120,
                           lambda: f"{name} drew no first frame:\n" + app.text())
        self.assertTrue(app.alive(), app.text())
        screen.find_window(app.pid, timeout=90)
        screen.x("windowmove", "--sync", screen.wid, *at, check=False)
        # The window manager's frame (title bar, border) is around the client window moved.
        harness.wait_until(lambda: self.near(self.window_at(screen), at), 30,
                           lambda: f"{name}'s window did not move to {at}: {self.window_at(screen)}")
        return app

    @staticmethod
    def near(pos, at, frame=40):
        return pos is not None and all(0 <= p - a <= frame for p, a in zip(pos, at))

    def window_at(self, screen):
        """The client window's position on the desktop."""
        out = screen.x("getwindowgeometry", "--shell", screen.wid, check=False)
        vals = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        try:
            return int(vals["X"]), int(vals["Y"])
        except (KeyError, ValueError):
            return None

    def tap(self, screen, pos):
        """A click at window pixels pos, the window raised and focused first."""
        screen.x("windowactivate", "--sync", screen.wid, check=False)
        screen.x("mousemove", "--window", screen.wid, *pos)
        time.sleep(0.1)
        screen.x("click", "1")
        time.sleep(0.2)

    def journal(self, path):
        return [e for e in self.stack.admin("/admin/journal") if e["target"].split("?")[0] == path]

    def read_pc_code(self, shot):
        """The PC window's QR code as a picture of it reads (zbarimg): its text and device code,
        once the square shows a readable code the PC also polls for."""
        seen = {}

        def readable():
            self.pc.shot(shot)
            r = subprocess.run(["zbarimg", "--raw", "-q", shot], capture_output=True, text=True, timeout=30)
            if r.returncode != 0 or not r.stdout.strip():
                return None
            seen["text"] = r.stdout.strip()
            try:
                code = json.loads(seen["text"]).get("deviceCode")
            except (ValueError, AttributeError):
                return None
            return (seen["text"], code) if code else None

        text, code = harness.wait_until(readable, 30, lambda: f"no readable QR code on the PC ({shot}; read {seen})")
        harness.wait_until(lambda: any(f"device_code={code}" in e["target"] for e in self.journal("/qr_login/status")),
                           30, "the PC does not poll the code it shows")
        return text, code

    def camera_frame(self, shot, frame):
        """The PC's window as the phone's camera sees it: held so that the code is in the middle of
        a picture shaped like the phone's view (the scan window is the view's centre), on a grey
        desk."""
        pc_w, pc_h = self.pc.window
        height = round(pc_w * phone.WINDOW[1] / phone.WINDOW[0])
        top = height // 2 - QR_CENTRE[1]
        left = pc_w // 2 - QR_CENTRE[0]
        subprocess.run(["convert", "-size", f"{pc_w}x{height}", "xc:gray60", shot, "-geometry", f"{left:+d}{top:+d}",
                        "-composite", frame], check=True, timeout=30)
        return frame

    # ---- the test

    def test_phone_approves_pc_login(self):
        st, pc, ph = self.stack, self.pc, self.phone
        # The PC first: the keyring is the session's, and the phone's login must not sign it in.
        pc_app = self.start_app("pc", pc, PC_AT)
        pc.expect("login_form", settle=1.5, within=30)
        self.tap(pc, aut.POS["corner"])
        pc.expect("qr_panel", settle=1.5, within=30)
        shot = os.path.join(self.out, "pc_qr_window.png")
        code_text, device_code = self.read_pc_code(shot)
        frame = self.camera_frame(shot, os.path.join(self.out, "camera_frame.png"))
        # The composed frame still holds the code where the scan window looks.
        r = subprocess.run(["zbarimg", "--raw", "-q", frame], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), code_text)

        # The phone signs in with the account that approves.
        phone_app = self.start_app("phone", ph, PHONE_AT, VANTOREL_DEVICE_TYPE="phone", VANTOREL_FAKE_CAMERA=frame)
        ph.expect("phone_login", settle=1.5, within=30)
        self.tap(ph, PHONE_POS["email"])
        ph.type(harness.DEMO_EMAIL)
        self.tap(ph, PHONE_POS["password"])
        ph.type(harness.DEMO_PASSWORD)
        self.tap(ph, PHONE_POS["login"])
        ph.expect("phone_home", settle=6, within=60)

        # The scan page: the camera plays the PC's picture; its code opens the authorize page.
        self.tap(ph, PHONE_POS["scan"])
        scanned = "二维码扫描结果：" + code_text
        harness.wait_until(lambda: scanned in phone_app.text(), 60,
                           lambda: "the phone's camera did not read the PC's code:\n" + phone_app.text())
        ph.expect("phone_authorize", settle=1, within=30)
        self.assertEqual(self.journal("/qr_login/verify"), [], "verified before the tap")

        # "授权登录": one verification of the PC's code with the phone's token, then the phone is
        # back on its home tab (the authorize page and the scan page closed, none left behind).
        self.tap(ph, PHONE_POS["approve"])
        verify = harness.wait_until(lambda: self.journal("/qr_login/verify"), 30,
                                    lambda: "no /qr_login/verify:\n" + phone_app.text())
        self.assertEqual(len(verify), 1, verify)
        self.assertEqual(verify[0]["method"], "POST")
        self.assertEqual(json.loads(verify[0]["body"]).get("device_code"), device_code)
        self.assertEqual(verify[0]["status"], 200, verify[0])
        ph.expect("phone_home", settle=1, within=30)

        # The PC's next poll finds the code confirmed: its main window, signed in as the phone's
        # user (the plan's node chosen), without any input on the PC. The PC draws only while its
        # window has the focus (it stops drawing 5 s after losing it), which the phone's window took
        # on this shared desktop: it gets it back, as a PC beside a real phone never lost it.
        self.pc.x("windowactivate", "--sync", self.pc.wid, check=False)
        pc.expect("home_wait", settle=6, within=90)
        self.assertEqual(len(self.journal("/qr_login/verify")), 1, "the phone verified again")
        for name, app in (("phone", phone_app), ("pc", pc_app)):
            rc = app.stop(signal.SIGTERM, timeout=30)
            self.assertEqual(rc, 0, f"{name}:\n" + app.text())



if __name__ == "__main__":
    aut.main()  # the tests of this file (unittest's __main__), --update-refs as there
