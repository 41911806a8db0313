#!/usr/bin/env python3
"""The desktop shell on a headless display: the tray under trayer (openbox as window manager),
driven with xdotool. Each step waits on a condition (a window present, a menu mapped, a console
line, a picture matching), never on a fixed sleep. Each state's picture is compared loosely with a
small reference in ref/ (both shrunk to the reference's size, a root-mean-square difference under a
tolerance, and closer to its own reference than to the neighbouring state's), never pixel by pixel.

Usage: [SHELL_SCREENS_FRAMELESS=1] shell_screens.py [BUILD [OUT]] [--update-refs]
  BUILD defaults to $VANTOREL_BUILD_DIR, OUT to $VANTOREL_SHELL_SCREENS_OUT or a temporary folder.
  --update-refs writes the references from this run (look at each one before committing it).
Exits 77 (skipped) when Xvfb, trayer, openbox, xdotool or ImageMagick is missing.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "../../.."))
# The tray's menus look the same either way; frameless windows (the app's own window buttons) have
# references of their own.
FRAMELESS = os.environ.get("SHELL_SCREENS_FRAMELESS") == "1"
MENU_REF_DIR = os.path.join(HERE, "ref")
WINDOW_REF_DIR = os.path.join(HERE, "ref", "frameless") if FRAMELESS else MENU_REF_DIR
sys.path.insert(0, os.path.join(ROOT, "tests/app_ui"))
import harness  # noqa: E402

SKIP = 77
POS = {"email": (500, 327), "password": (500, 395), "login": (500, 479)}
WINDOW_SIZE = (1000, 680)
# The longest wait for any one condition: generous for a loaded 2-core machine.
LONG = 90
# Root-mean-square difference (0..1) of the shrunk pictures that still counts as the same state: a
# window's (fonts and the link's port vary) and a menu's (a greyed item must not pass).
TOLERANCE = 0.08
MENU_TOLERANCE = 0.04
# A window's reference is kept at a quarter of its size; a menu's at its own.
WINDOW_REF_SCALE = 4


def rmse(a, b, size):
    """The normalised root-mean-square difference of two pictures, both shrunk to size (w, h)."""
    w, h = size
    r = subprocess.run(["compare", "-metric", "RMSE", "(", a, "-resize", f"{w}x{h}!", ")",
                        "(", b, "-resize", f"{w}x{h}!", ")", "null:"], capture_output=True, text=True, timeout=60)
    m = re.search(r"\(([0-9.eE+-]+)\)", r.stderr)
    if not m:
        raise RuntimeError(f"compare {a} {b}: {r.stderr}")
    return float(m.group(1))


def picture_size(path):
    r = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, timeout=30, check=True)
    w, h = r.stdout.split()
    return int(w), int(h)


class Desk:
    def __init__(self, stack, out, update_refs):
        self.st = stack
        self.out = out
        self.update = update_refs
        self.wid = None
        self.pid = None
        self.results = []

    def x(self, *args, check=True):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.st.env, capture_output=True, text=True,
                           timeout=30)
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

    def app_windows(self):
        return [w for w in self.x("search", "--onlyvisible", "--pid", self.pid, check=False).split() if w]

    def popups(self):
        """The app's mapped windows other than its main one and its tray icon (embedded in trayer, no
        wider than the tray's height): the tray menu and its submenu."""
        out = []
        for w in self.app_windows():
            g = self.geometry(w) if w != self.wid else None
            if g and g[2] >= 60:
                out.append(w)
        return out

    def tray_icon_point(self):
        """The middle of the first icon in trayer's window."""
        def found():
            for w in self.x("search", "--onlyvisible", "--class", "trayer", check=False).split():
                g = self.geometry(w)
                if g and g[2] >= 16:
                    return g
            return None
        x, y, w, h = harness.wait_until(found, LONG, "trayer's window did not show")
        return x + h // 2, y + h // 2

    def open_tray_menu(self):
        self.close_menus()
        x, y = self.tray_icon_point()
        self.x("mousemove", x, y)
        self.x("click", "1")
        return harness.wait_until(lambda: (self.popups() or [None])[0], 30, "the tray menu did not open", step=0.1)

    def open_mode_submenu(self):
        self.open_tray_menu()
        self.x("key", "Down", "Down", "Down", "Right")
        harness.wait_until(lambda: len(self.popups()) >= 2, 30, "the mode submenu did not open", step=0.1)
        # The submenu is the popup on the left.
        return min(self.popups(), key=lambda w: (self.geometry(w) or (1 << 20,))[0])

    def close_menus(self):
        for _ in range(3):
            if not self.popups():
                return
            self.x("key", "Escape")
            try:
                harness.wait_until(lambda: not self.popups(), 5, "", step=0.1)
            except TimeoutError:
                pass
        harness.wait_until(lambda: not self.popups(), 20, "the tray menu did not close", step=0.1)

    def shot(self, name, window):
        path = os.path.join(self.out, name + ".png")
        subprocess.run(["import", "-window", window, "png:" + path], env=self.st.env, check=True,
                       capture_output=True, timeout=30)
        return path

    def expect(self, name, take, unlike=None, timeout=LONG, tolerance=TOLERANCE, ref_dir=WINDOW_REF_DIR):
        """Takes pictures with take(name) until one matches the reference of that state (and is
        closer to it than to the reference of `unlike`); fails with the last one otherwise."""
        ref = os.path.join(ref_dir, name + ".png")
        if self.update:
            # No reference to wait on: the state is given time to settle, and the picture is looked at.
            time.sleep(4)
            path = take(name)
            size = picture_size(path)
            if size[0] >= 400:  # a whole window
                size = (size[0] // WINDOW_REF_SCALE, size[1] // WINDOW_REF_SCALE)
            os.makedirs(ref_dir, exist_ok=True)
            subprocess.run(["convert", path, "-resize", f"{size[0]}x{size[1]}!", "-strip", ref], check=True,
                           timeout=60)
            print(f"reference written: {ref}", flush=True)
            return path
        if not os.path.exists(ref):
            raise AssertionError(f"no reference for state {name!r} ({ref}); run with --update-refs once")
        other = os.path.join(ref_dir, unlike + ".png") if unlike else None
        size = picture_size(ref)
        last = {}

        def matches():
            try:
                path = take(name)
            except TimeoutError as e:  # a menu that did not open this time: the next try opens it again
                print(f"state {name}: {e}; trying again", flush=True)
                return False
            own = rmse(path, ref, size)
            contrast = rmse(path, other, size) if other else None
            last.update(path=path, own=own, contrast=contrast)
            return own <= tolerance and (contrast is None or own < contrast)

        try:
            harness.wait_until(matches, timeout, name, step=0.5)
        except TimeoutError:
            raise AssertionError(f"state {name}: {last.get('path')} differs from {ref} by {last.get('own')} "
                                 f"(tolerance {tolerance}; against {unlike}: {last.get('contrast')})")
        print(f"state {name}: matches ({last['own']:.3f}"
              + (f"; {unlike}: {last['contrast']:.3f}" if other else "") + ")", flush=True)
        self.results.append(name)
        return last["path"]

    def menu_state(self, name, unlike=None, submenu=False):
        def take(n):
            w = self.open_mode_submenu() if submenu else self.open_tray_menu()
            return self.shot(n, w)
        path = self.expect(name, take, unlike, tolerance=MENU_TOLERANCE, ref_dir=MENU_REF_DIR)
        self.close_menus()
        return path

    def window_state(self, name, unlike=None, timeout=LONG, region=None):
        """The window's picture, or a region (x, y, w, h) of it kept at its own size."""
        def take(n):
            path = self.shot(n, self.wid)
            if region:
                x, y, w, h = region
                subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", path], check=True, timeout=60)
            return path
        return self.expect(name, take, unlike, timeout)

    def find_window(self):
        def win():
            for w in self.app_windows():
                g = self.geometry(w)
                if g and (g[2], g[3]) == WINDOW_SIZE:
                    return w
            return None
        self.wid = harness.wait_until(win, LONG, "the app's window did not show")
        return self.wid

    def click(self, name):
        x, y = POS[name]
        self.x("mousemove", "--window", self.wid, x, y)
        self.x("click", "1")


DRAG = (80, 50)
# Pixels the window may land off the pointer's delta.
DRAG_TOLERANCE = 3


def pointer(d):
    out = d.x("getmouselocation", "--shell")
    v = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(v["X"]), int(v["Y"])


def stored_place(app):
    """(left, top) of the last stored window place, or None."""
    lines = [l for l in app.text().splitlines() if l.startswith("windowProps: ")]
    if not lines:
        return None
    m = re.search(r"top: (-?[0-9.]+), left: (-?[0-9.]+)\)", lines[-1])
    return (round(float(m.group(2))), round(float(m.group(1)))) if m else None


def settled(read):
    """read's value when it is set and the same half a second later, else None."""
    first = read()
    time.sleep(0.5)
    return first if first is not None and read() == first else None


def near(a, b):
    return a is not None and all(abs(p - q) <= DRAG_TOLERANCE for p, q in zip(a, b))


def drag_side_bar(d, app):
    """Presses on the side bar, moves the pointer by DRAG in steps in screen coordinates, releases.
    The moves are absolute: a move relative to the window (mousemove --window) would chase the window
    as it moves and add up to several times the intended distance. The window manager moves the window
    by the pointer's distance from the press, so a motion lost before its move began is made up by any
    later one: the pointer's last position is sent again until the window got there."""
    before = d.geometry(d.wid)
    # The app's own idea of its place (its frame's offset aside, which the window manager adds).
    placed = harness.wait_until(lambda: settled(lambda: stored_place(app)), 30, "the window's place was not stored")
    d.x("mousemove", "--window", d.wid, 55, 400)
    start = harness.wait_until(lambda: pointer(d), 30, "no pointer")
    d.x("mousedown", "1")
    for step in range(1, 11):
        d.x("mousemove", start[0] + DRAG[0] * step // 10, start[1] + DRAG[1] * step // 10)
    # The window follows the pointer 1:1, whatever the pointer did: its distance from the press.
    end = harness.wait_until(lambda: pointer(d), 30, "no pointer")
    moved_by = (end[0] - start[0], end[1] - start[1])
    want = (before[0] + moved_by[0], before[1] + moved_by[1])

    def arrived():
        g = d.geometry(d.wid)
        if g and near(g[:2], want):
            return g
        d.x("mousemove", end[0], end[1] - 1)
        d.x("mousemove", end[0], end[1])
        return None
    try:
        harness.wait_until(arrived, 30, "", step=0.2)
    except TimeoutError:
        pass
    d.x("mouseup", "1")
    after = d.geometry(d.wid)
    print("window before/after drag:", before, after, "pointer moved by", moved_by, flush=True)
    if not near((after[0] - before[0], after[1] - before[1]), moved_by):
        raise AssertionError(f"the window moved by {(after[0] - before[0], after[1] - before[1])} "
                             f"for a pointer move of {moved_by}")
    if moved_by != DRAG:
        raise AssertionError(f"the pointer moved by {moved_by}, not {DRAG}")
    # The stored place follows the drag.
    dragged = harness.wait_until(lambda: settled(lambda: (lambda p: p if p != placed else None)(stored_place(app))),
                                 30, "the window's new place was not stored")
    if not near((dragged[0] - placed[0], dragged[1] - placed[1]), moved_by):
        raise AssertionError(f"the stored place went from {placed} to {dragged} for a drag of {moved_by}")
    d.x("windowmove", "--sync", d.wid, before[0], before[1])


def missing_tools():
    return [t for t in ("Xvfb", "trayer", "openbox", "xdotool", "xprop", "import", "compare", "convert", "identify",
                        "xmessage", "xdg-open", "xdg-mime", "ss-server", "dbus-run-session", "gnome-keyring-daemon")
            if not shutil.which(t)]


def core_log(st):
    return "\n".join(p.text() for p in st.procs if p.name == "app")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    update = "--update-refs" in sys.argv
    build = os.path.abspath(args[0] if args else os.environ.get("VANTOREL_BUILD_DIR", ""))
    if not os.path.exists(os.path.join(build, "Runner/Vantorel")):
        print(f"no app program in the build folder {build!r}", flush=True)
        return 1
    missing = missing_tools()
    if missing:
        print("skipped: missing " + ", ".join(missing), flush=True)
        return SKIP
    out = os.path.abspath(args[1] if len(args) > 1 else os.environ.get("VANTOREL_SHELL_SCREENS_OUT")
                          or tempfile.mkdtemp(prefix="shell-screens-"))
    os.makedirs(out, exist_ok=True)
    print("pictures in", out, flush=True)

    st = harness.Stack(build, keep=False)
    d = Desk(st, out, update)
    try:
        st.start_xvfb(1280, 800, 96)
        st.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030", "--expand", "true"])
        st.start_session_bus()
        st.start_peers(nodes=2)
        # Hot keys: ctrl+alt+v view, ctrl+alt+m mode, ctrl+alt+s start (HID usages 0x19, 0x10, 0x16).
        keys = json.dumps([{"action": a, "key": k, "modifiers": ["control", "alt"]}
                           for a, k in (("view", 0x19), ("mode", 0x10), ("start", 0x16))])
        extra = {"VANTOREL_HOT_KEYS": keys}
        if FRAMELESS:
            extra["VANTOREL_FRAMELESS"] = "1"
        app = st.start_app(**extra)
        d.pid = app.pid
        harness.wait_until(lambda: "app: started" in app.text() or not app.alive(), LONG, "no start:\n" + app.text())
        try:
            d.find_window()
        except TimeoutError:
            print(app.text()[-4000:], flush=True)
            raise

        # Logged out: "登录" and "退出".
        d.menu_state("tray_logged_out", unlike="tray_logged_in")
        if "VANTOREL_FRAMELESS" in extra:
            # The hover picture of the minimise button (top strip, right).
            d.x("mousemove", "--window", d.wid, WINDOW_SIZE[0] - 14 - 28 - 6 - 14, 23)
            buttons = (WINDOW_SIZE[0] - 100, 0, 100, 50)
            d.window_state("frameless_min_hover", unlike="frameless_buttons", region=buttons)
            d.x("mousemove", "--window", d.wid, WINDOW_SIZE[0] // 2, WINDOW_SIZE[1] - 40)
            d.window_state("frameless_buttons", unlike="frameless_min_hover", region=buttons)

        # Sign in; the home tab shows the first node.
        d.x("windowactivate", "--sync", d.wid, check=False)
        d.click("email")
        d.x("type", "--delay", "30", harness.DEMO_EMAIL)
        d.click("password")
        d.x("key", "ctrl+a")
        d.x("type", "--delay", "30", harness.DEMO_PASSWORD)
        d.click("login")
        harness.wait_until(lambda: "切换节点：" in app.text(), LONG, "no node was selected after signing in")
        d.window_state("home_signed_in", unlike="after_import")
        d.menu_state("tray_logged_in", unlike="tray_connected")

        # Connect from the tray (the second item): "断开连接", the submenu with "智能模式" checked.
        d.open_tray_menu()
        d.x("key", "Down", "Down", "Return")
        harness.wait_until(lambda: not d.popups(), 30, "the menu stayed open after connecting")
        # Connected: the core runs and the system proxy points at its mixed port.
        harness.wait_until(lambda: st.system_proxy()[0] == "'manual'", LONG,
                           "the system proxy was not set after connecting: %r" % (st.system_proxy(),))
        d.menu_state("tray_connected", unlike="tray_logged_in")
        d.menu_state("tray_mode_rule_checked", unlike="tray_mode_global_checked", submenu=True)

        # "全局模式" from the tray: the check moves, the home tab's selector follows, a toast.
        d.open_mode_submenu()
        d.x("key", "Down", "Return")
        harness.wait_until(lambda: "toast: 已切换到全局模式" in app.text(), 30, "no toast of the mode switch")
        d.menu_state("tray_mode_global_checked", unlike="tray_mode_rule_checked", submenu=True)

        # Drag the side bar: the window follows the pointer 1:1 and its place is stored.
        drag_side_bar(d, app)

        # An app link through xdg-open while the app runs: the dialog in the running instance.
        site = tempfile.mkdtemp()
        with open(os.path.join(site, "sub.yaml"), "w") as f:
            f.write("proxies:\n  - {name: \"日本 09\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
                    "password: x}\nproxy-groups:\n  - {name: 节点选择, type: select, proxies: [\"日本 09\"]}\n"
                    "rules:\n  - MATCH,节点选择\n")
        port = harness.free_port()
        st.start("site", ["python3", "-m", "http.server", "--bind", "127.0.0.1", str(port), "--directory", site])
        harness.wait_until(lambda: harness.port_open(port), 30, "no site")
        link = f"vantorel://install-config?url=http://127.0.0.1:{port}/sub.yaml"
        env = st.app_env()
        env["PATH"] = "/usr/bin:/bin"  # the real xdg-open; on this GNOME session it asks gio
        mimeapps = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
        harness.wait_until(lambda: os.path.exists(mimeapps) and "x-scheme-handler/vantorel=vantorel-app.desktop"
                           in open(mimeapps).read(), LONG, "the link handler was not registered")
        r = subprocess.run(["/usr/bin/xdg-open", link], env=env, capture_output=True, text=True, timeout=60)
        print("xdg-open:", r.returncode, r.stdout, r.stderr, flush=True)
        harness.wait_until(lambda: "onAppLink: " + link in app.text(), 30, "the link did not arrive:\n" + app.text())
        d.window_state("link_dialog", unlike="after_import")
        # "Confirm": the profile is created, downloaded, stored and applied; the home tab shows its node.
        mark = len(app.text())
        d.x("windowactivate", "--sync", d.wid, check=False)
        d.x("mousemove", "--window", d.wid, 599, 395)
        d.x("click", "1")
        try:
            harness.wait_until(lambda: "backToHome" in app.text()[mark:], 60, "the import did not finish")
        except TimeoutError:
            print(app.text()[mark:][-3000:], flush=True)
            raise
        d.window_state("after_import", unlike="home_signed_in")

        # Hot keys while another client has the focus: view hides and shows, mode cycles, start.
        st.start("xmessage", ["xmessage", "-geometry", "+300+300", "focus is here"])
        mw = harness.wait_until(lambda: (d.x("search", "--onlyvisible", "--class", "xmessage", check=False).split()
                                         or [None])[0], 30, "no xmessage")
        d.x("windowactivate", "--sync", mw, check=False)
        d.x("windowfocus", "--sync", mw, check=False)
        d.x("key", "ctrl+alt+v")
        harness.wait_until(lambda: d.wid not in d.app_windows(), 30, "the view hot key did not hide the window")
        d.x("key", "ctrl+alt+v")
        harness.wait_until(lambda: d.wid in d.app_windows(), 30, "the view hot key did not show the window")
        print("hot keys: view hid and showed the window", flush=True)
        # Start: disconnects the running core (the system proxy is switched off), then connects again.
        d.x("key", "ctrl+alt+s")
        harness.wait_until(lambda: st.system_proxy()[0] != "'manual'", LONG, "the start hot key did not disconnect")
        d.x("key", "ctrl+alt+s")
        harness.wait_until(lambda: st.system_proxy()[0] == "'manual'", LONG, "the start hot key did not connect")
        print("hot keys: start disconnected and connected", flush=True)
    finally:
        st.stop()
    print(f"{len(d.results)} passed, 0 failed", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, TimeoutError) as e:
        print("FAILED:", e, flush=True)
        print("0 passed, 1 failed", flush=True)
        sys.exit(1)
