#!/usr/bin/env python3
"""The desktop shell on a headless display: the tray under trayer (openbox as window manager),
driven with xdotool. Takes a picture of each state into OUT and checks what the console and the
core show; the pictures are for looking at (and comparing with the references in ref/ when given).

Usage: shell_screens.py BUILD OUT
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "../../.."))
sys.path.insert(0, os.path.join(ROOT, "tests/app_ui"))
import harness  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
os.makedirs(OUT, exist_ok=True)
POS = {"email": (500, 327), "password": (500, 395), "login": (500, 479)}


class Desk:
    def __init__(self, stack):
        self.st = stack
        self.wid = None

    def x(self, *args, check=True):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.st.env, capture_output=True, text=True,
                           timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {args}: {r.stderr}")
        return r.stdout.strip()

    def geometry(self, wid):
        g = self.x("getwindowgeometry", wid, check=False)
        p = re.search(r"Position: (-?\d+),(-?\d+)", g)
        s = re.search(r"Geometry: (\d+)x(\d+)", g)
        if not p or not s:
            return None
        return int(p.group(1)), int(p.group(2)), int(s.group(1)), int(s.group(2))

    def tray_icon_point(self):
        """The middle of the first icon in trayer's window."""
        def found():
            for w in self.x("search", "--onlyvisible", "--class", "trayer", check=False).split():
                g = self.geometry(w)
                if g and g[2] >= 16:
                    return g
            return None
        x, y, w, h = harness.wait_until(found, 30, "trayer's window did not show")
        return x + h // 2, y + h // 2

    def click_tray(self):
        x, y = self.tray_icon_point()
        self.x("mousemove", x, y)
        time.sleep(0.2)
        self.x("click", "1")
        time.sleep(0.8)

    def keys(self, *keys):
        for k in keys:
            self.x("key", k)
            time.sleep(0.25)

    def shot(self, name, window="root"):
        path = os.path.join(OUT, name + ".png")
        subprocess.run(["import", "-window", window, "png:" + path], env=self.st.env, check=True,
                       capture_output=True, timeout=30)
        print("picture:", path, flush=True)
        return path

    def find_window(self, pid):
        def win():
            for w in self.x("search", "--onlyvisible", "--pid", pid, check=False).split():
                g = self.geometry(w)
                if g and (g[2], g[3]) == (1000, 680):
                    return w
            return None
        self.wid = harness.wait_until(win, 90, "the app's window did not show")
        return self.wid

    def click(self, name):
        x, y = POS[name]
        self.x("mousemove", "--window", self.wid, x, y)
        time.sleep(0.1)
        self.x("click", "1")
        time.sleep(0.2)


def main():
    st = harness.Stack(BUILD, keep=False)
    try:
        st.start_xvfb(1280, 800, 96)
        st.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030", "--expand", "true"])
        st.start_session_bus()
        st.start_peers(nodes=2)
        d = Desk(st)
        frameless = os.environ.get("SHELL_SCREENS_FRAMELESS") == "1"
        # Hot keys: ctrl+alt+v view, ctrl+alt+m mode, ctrl+alt+s start (HID usages 0x19, 0x10, 0x16).
        keys = json.dumps([{"action": a, "key": k, "modifiers": ["control", "alt"]}
                           for a, k in (("view", 0x19), ("mode", 0x10), ("start", 0x16))])
        extra = {"VANTOREL_HOT_KEYS": keys}
        if frameless:
            extra["VANTOREL_FRAMELESS"] = "1"
        app = st.start_app(**extra)
        harness.wait_until(lambda: "app: started" in app.text() or not app.alive(), 90, "no start:\n" + app.text())
        try:
            d.find_window(app.pid)
        except TimeoutError:
            print(app.text()[-4000:], flush=True)
            raise
        time.sleep(1.5)
        d.click_tray()
        d.shot("tray_logged_out")
        d.keys("Escape")
        if frameless:
            # The hover picture of the minimise button (top strip, right).
            d.x("mousemove", "--window", d.wid, 1000 - 14 - 28 - 6 - 14, 23)
            time.sleep(0.8)
            d.shot("frameless_min_hover", d.wid)

        # Sign in.
        d.x("windowactivate", "--sync", d.wid, check=False)
        time.sleep(0.3)
        d.click("email")
        d.x("type", "--delay", "30", harness.DEMO_EMAIL)
        d.click("password")
        d.x("key", "ctrl+a")
        d.x("type", "--delay", "30", harness.DEMO_PASSWORD)
        d.click("login")
        time.sleep(4)
        d.shot("after_login", d.wid)
        d.click_tray()
        d.shot("tray_logged_in_early")
        d.keys("Escape")
        time.sleep(6)
        d.click_tray()
        d.shot("tray_logged_in")
        # Connect from the tray: the second item.
        d.keys("Down", "Down", "Return")
        time.sleep(5)
        d.click_tray()
        d.shot("tray_connected")
        # The mode submenu, then "全局模式".
        d.keys("Down", "Down", "Down", "Right")
        time.sleep(0.5)
        d.shot("tray_mode_submenu")
        d.keys("Down", "Return")
        time.sleep(0.6)
        d.shot("after_global_from_tray")
        time.sleep(2)
        d.click_tray()
        d.keys("Down", "Down", "Down", "Right")
        time.sleep(0.5)
        d.shot("tray_mode_global_checked")
        d.keys("Escape", "Escape")

        # Drag the side bar.
        before = d.geometry(d.wid)
        d.x("mousemove", "--window", d.wid, 55, 400)
        d.x("mousedown", "1")
        for step in range(1, 11):
            d.x("mousemove", "--window", d.wid, 55 + 8 * step, 400 + 5 * step)
            time.sleep(0.05)
        d.x("mouseup", "1")
        time.sleep(1)
        after = d.geometry(d.wid)
        print("window before/after drag:", before, after, flush=True)
        assert after[:2] != before[:2], "the drag did not move the window"
        d.shot("after_drag")
        props = [l for l in app.text().splitlines() if l.startswith("windowProps: ")]
        print("last stored window place:", props[-1] if props else "(none)", flush=True)
        d.x("windowmove", d.wid, before[0], before[1])
        time.sleep(0.8)

        # An app link through xdg-open while the app runs.
        site = tempfile.mkdtemp()
        with open(os.path.join(site, "sub.yaml"), "w") as f:
            f.write("proxies:\n  - {name: \"日本 09\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
                    "password: x}\nproxy-groups:\n  - {name: 节点选择, type: select, proxies: [\"日本 09\"]}\n"
                    "rules:\n  - MATCH,节点选择\n")
        port = harness.free_port()
        web = st.start("site", ["python3", "-m", "http.server", "--bind", "127.0.0.1", str(port), "--directory", site])
        harness.wait_until(lambda: harness.port_open(port), 20, "no site")
        link = f"vantorel://install-config?url=http://127.0.0.1:{port}/sub.yaml"
        env = st.app_env()
        env["PATH"] = "/usr/bin:/bin"
        # xdg-open's own lookup (not GNOME's gio, which wants a registered desktop database).
        env.pop("XDG_CURRENT_DESKTOP", None)
        q = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/vantorel"], env=env,
                           capture_output=True, text=True, timeout=30)
        print("handler:", q.stdout.strip(), flush=True)
        r = subprocess.run(["/usr/bin/xdg-open", link], env=env, capture_output=True, text=True, timeout=60)
        print("xdg-open:", r.returncode, r.stdout, r.stderr, flush=True)
        harness.wait_until(lambda: "onAppLink: " + link in app.text(), 30, "the link did not arrive:\n" + app.text())
        time.sleep(1.5)
        d.shot("link_dialog", d.wid)
        # "Confirm": the profile is created, downloaded, stored and applied; its node shows.
        mark = len(app.text())
        d.x("windowactivate", "--sync", d.wid, check=False)
        time.sleep(0.3)
        d.x("mousemove", "--window", d.wid, 599, 395)
        time.sleep(0.3)
        d.x("click", "1")
        try:
            harness.wait_until(lambda: "backToHome" in app.text()[mark:], 30, "the import did not finish")
        except TimeoutError:
            print(app.text()[mark:][-3000:], flush=True)
            raise
        time.sleep(1.5)
        d.shot("after_import", d.wid)

        # Hot keys while another client has the focus.
        msg = st.start("xmessage", ["xmessage", "-geometry", "+300+300", "focus is here"])
        time.sleep(1.5)
        mw = harness.wait_until(lambda: (d.x("search", "--onlyvisible", "--class", "xmessage", check=False).split()
                                         or [None])[0], 20, "no xmessage")
        d.x("windowactivate", "--sync", mw, check=False)
        d.x("windowfocus", "--sync", mw, check=False)
        time.sleep(0.5)
        for key, what in (("ctrl+alt+v", "view"), ("ctrl+alt+v", "view"), ("ctrl+alt+m", "mode"),
                          ("ctrl+alt+m", "mode"), ("ctrl+alt+m", "mode"), ("ctrl+alt+s", "start")):
            d.x("key", key)
            time.sleep(1.5)
            print("hot key", key, "->", what, flush=True)
        d.shot("after_hot_keys")
        print("console:\n" + "\n".join(l for l in app.text().splitlines()
                                        if "hot" in l or "mode" in l.lower() or "切换" in l)[-3000:], flush=True)
    finally:
        st.stop()


if __name__ == "__main__":
    main()
