#!/usr/bin/env python3
"""The app's screens as a user meets them, on a headless desktop (Xvfb, openbox, a private session
bus with gnome-keyring unlocked, software rendering, fixed screen size and DPI): xdotool clicks
and types against the fake account service, the real core and two ss-server nodes, and each state
of the screens is compared with its reference picture in tests/app_ui/ref/ (ImageMagick, a
per-pixel fuzz and a small share of differing pixels allowed; regions that differ from run to run,
such as the QR code or a measured latency, compared with their own tolerance or not at all).

A failed comparison keeps the actual picture and the difference in the output folder
($VANTOREL_APP_UI_OUT, else a temporary folder) and prints their paths. --update-refs rewrites
the references from this run (look at each one before committing it).

Run by ctest (label app_ui) with VANTOREL_BUILD_DIR set; exits 77 (skipped) when Xvfb is missing
or when every case was skipped (the screens a state needs are not in the app yet).
"""

import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REF_DIR = os.path.join(HERE, "ref")
BUILD = os.environ.get("VANTOREL_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
UPDATE_REFS = False
SCREEN = (1280, 800)
DPI = 96
WINDOW = (1000, 680)
# A pixel differs when a channel is off by more than FUZZ; a state matches when at most
# MAX_DIFF_SHARE of the window's pixels differ (a text cursor, anti-aliasing moved by a pixel).
# States can be close: the focused e-mail field differs from the plain form in 0.26 % of the
# window (its border and clear icon), a toast in 0.7 %.
FUZZ = "10%"
MAX_DIFF_SHARE = 0.001

# Click positions in window pixels (window 1000x680, scale 1), from the screens' layouts in design
# units. Login window: the pages (430x532) centred below the 46-high title bar at x 285, y 85, the
# card 113 below their top (y 198). Main window: the side bar (110) and the top strip (46), the
# home tab's column 14 below the strip, the main panel (850 wide) centred in the page area.
POS = {
    "email": (500, 327),         # the e-mail box: card (40,104), 350x50
    "password": (500, 395),      # the password box: card (40,172)
    "login": (500, 479),         # "登录": card (40,256), 350x50
    "corner": (690, 222),        # the corner icon (64 wide) at the card's top right
    "qr_retry": (500, 469),      # "刷新重试" in the expired overlay, centred in the QR square
    "tab_proxy": (55, 252),      # the side bar's "代理" and "工具" buttons
    "tab_tools": (55, 304),
    "region_all": (165, 75),
    "region_east_asia": (250, 75),   # "东亚" in the proxy tab's region row (72x32 pills, 12 apart)
    "region_north_america": (333, 75),
    "tab_home": (55, 200),
    "search": (746, 75),         # the collapsed search pill (74 wide), left of "测速" and "刷新"
    "search_clear": (764, 75),   # the open bar's clear image
    "latency_test": (838, 75),
    "refresh": (937, 75),
    "card_first": (267, 153),
    "card_second": (555, 153),   # the second node card of the grid's first row
    "logout": (894, 119),        # "退出登录" on the account card
    "logout_confirm": (569, 376),
    "logout_cancel": (429, 376),
    "register_link": (541, 542),  # "立即注册" under the login form
    # The registration page (430x532 at x 285, y 85): 334x48 boxes from 70 down, 20 apart.
    "reg_email": (480, 179),
    "reg_code": (420, 247),
    "reg_code_button": (572, 247),
    "reg_password": (480, 315),
    "reg_confirmation": (480, 383),
    "reg_register": (500, 483),
    "circle": (555, 176),        # the connect circle (160x160), 36 into the panel
    "mode": (690, 305),          # the mode selector's button (161x40), right of the node line
    "mode_global": (690, 398),   # the menu's second item ("全局模式"): 4 below the button, 46 high
    # The update dialog (280x162, centred): its two buttons at the card's bottom corners.
    "update_later": (435, 383),
    "update_now": (565, 383),
    # The quit-to-update dialog (396x176, centred): "取消" and "确认退出".
    "quit_cancel": (430, 385),
    "quit_confirm": (570, 385),
    "row_terms": (555, 282),     # the tools tab's rows ("服务条款", "检查更新")
    "row_update": (555, 410),
    "document_close": (774, 167),  # the document dialog's (600x400, centred) close icon
    # The import dialog (348 wide, centred): "Cancel" and "Confirm" at its bottom right.
    "link_cancel": (489, 393),
    "link_confirm": (601, 393),
}

# Regions (x, y, w, h in window pixels) compared with their own fuzz, or not at all (None).
QR_SQUARE = (400, 328, 200, 200)
LATENCY = (280, 383, 90, 40)     # the measured latency's value and unit
SPEEDS = (500, 383, 340, 40)     # the upload and download values and units
VALUES = (280, 383, 560, 40)     # all three
UPLOAD = (500, 383, 110, 40)
DOWNLOAD_RIGHT = (771, 383, 79, 40)  # the part of the download value the open mode menu leaves
RING = (475, 96, 160, 160)       # the connect circle
GRID = (130, 106, 850, 564)      # the proxy tab's cards (names and latencies differ by run)
GRID_BAR = (980, 106, 20, 564)   # the strip right of the last column, where the scroll bar runs
STATUS_DIALOG = (430, 270, 140, 140)  # the status dialog, centred
PASSWORD_TEXT = (360, 375, 300, 40)   # the login form's password text (a hint is grey, "****" white)
CARD_LATENCIES = (150, 158, 600, 20)  # the latency lines of the proxy tab's first row of cards
LOADING = (410, 272, 180, 136)   # the loading overlay's box, centred
MASKS = {
    "qr_panel": [(QR_SQUARE, None)],      # the code itself is new each run (zbarimg reads it)
    "qr_expired": [(QR_SQUARE, "45%")],   # a code under the overlay's dark veil
    "qr_scanned": [(QR_SQUARE, "45%")],
    "home_wait": [(LATENCY, None)],
    "connecting": [(LATENCY, None), (RING, "60%")],  # the half ring turns
    "connected": [(VALUES, None)],
    "mode_menu": [(LATENCY, None), (UPLOAD, None), (DOWNLOAD_RIGHT, None)],
    "mode_global": [(VALUES, None)],
    "free_home": [(LATENCY, None)],
    "free_after_tap": [(LATENCY, None)],
    # the measured latencies of the node cards (their text and speed icon)
    "demo_home": [(LATENCY, None)],
    "proxy_all": [(CARD_LATENCIES, None)],
    "proxy_east_asia": [(CARD_LATENCIES, None)],
    "proxy_selected_toast": [(CARD_LATENCIES, None)],
    "proxy_tested": [(CARD_LATENCIES, None)],
    "proxy_refreshed": [(CARD_LATENCIES, None)],
    "update_dialog": [(LATENCY, None)],
    "proxy_many": [(GRID, None)],
    "update_forced": [(LATENCY, None)],
    "profile_blank": [(LATENCY, None), (LOADING, None)],  # the loading box closes on its own time
}


class _XImage(ctypes.Structure):
    """The head of Xlib's XImage, as far as the recorder reads it."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Recorder:
    """Pictures of the whole desktop, one after another every `every` seconds on a thread of its
    own, from its making until stop(). They come straight from the X server through Xlib, a few
    ms each: no process and no encoding a picture (`import` took over a second a picture on a
    loaded machine, half of a toast's two seconds). One the same as the picture before it is
    dropped, the others are written raw (blue, green, red, pad) to stem-N.bgra."""

    _x11 = None

    @classmethod
    def _lib(cls):
        if cls._x11 is None:
            x = ctypes.CDLL("libX11.so.6")
            x.XOpenDisplay.restype = ctypes.c_void_p
            x.XOpenDisplay.argtypes = [ctypes.c_char_p]
            x.XDefaultRootWindow.restype = ctypes.c_ulong
            x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            for f in (x.XDisplayWidth, x.XDisplayHeight):
                f.argtypes = [ctypes.c_void_p, ctypes.c_int]
            x.XGetImage.restype = ctypes.POINTER(_XImage)
            x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
            x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
            x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                                ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
            x.XCloseDisplay.argtypes = [ctypes.c_void_p]
            # Xlib's own handler ends the process on an error (a window gone): the call fails instead.
            handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
            x.XSetErrorHandler.restype = ctypes.c_void_p
            x.XSetErrorHandler.argtypes = [type(handler)]
            x.XSetErrorHandler(handler)
            cls._handler, cls._x11 = handler, x
        return cls._x11

    def __init__(self, display, stem, every):
        self.x = self._lib()
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)
        self.size = (self.x.XDisplayWidth(self.dpy, 0), self.x.XDisplayHeight(self.dpy, 0))
        self.stem, self.every = stem, every
        self.frames, self.error = [], None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _grab(self):
        w, h = self.size
        img = self.x.XGetImage(self.dpy, self.root, 0, 0, w, h, ctypes.c_ulong(-1).value, 2)  # all planes, ZPixmap
        if not img:
            raise RuntimeError("XGetImage of the desktop failed")
        try:
            i = img.contents
            if (i.bits_per_pixel, i.byte_order, i.red_mask, i.bytes_per_line) != (32, 0, 0xFF0000, w * 4):
                raise RuntimeError(f"a desktop of {i.bits_per_pixel} bits a pixel, byte order {i.byte_order}, red "
                                   f"{i.red_mask:#x}, {i.bytes_per_line} bytes a line: not BGRA")
            return ctypes.string_at(i.data, i.bytes_per_line * h)
        finally:
            self.x.XDestroyImage(img)

    def _run(self):
        last = None
        try:
            while not self.done.is_set():
                start = time.monotonic()
                data = self._grab()
                if data != last:
                    path = f"{self.stem}-{len(self.frames)}.bgra"
                    with open(path, "wb") as f:
                        f.write(data)
                    self.frames.append(path)
                    last = data
                self.done.wait(max(0.0, self.every - (time.monotonic() - start)))
        except Exception as e:  # noqa: BLE001  (handed to stop())
            self.error = e

    def stop(self):
        """The distinct pictures' files, in the order they were taken."""
        self.done.set()
        self.thread.join(30)
        if self.error:
            raise self.error
        return self.frames

    def window_picture(self, frame, wid, window, path):
        """The window's part of a picture (frame, from stop()) as a PNG at path."""
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        if not self.x.XTranslateCoordinates(self.dpy, int(wid), self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                            ctypes.byref(child)):
            raise RuntimeError(f"window {wid} is not on the desktop")
        w, h = self.size
        subprocess.run(["convert", "-size", f"{w}x{h}", "-depth", "8", "bgra:" + frame, "-alpha", "off", "-crop",
                        f"{window[0]}x{window[1]}+{x.value}+{y.value}", "+repage", "png:" + path], check=True,
                       timeout=60)
        return path

    def close(self):
        """Stops the pictures, removes their files and leaves the display."""
        self.done.set()
        self.thread.join(30)
        for frame in self.frames:
            if os.path.exists(frame):
                os.unlink(frame)
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


class Screen:
    """The app's window on the headless display: clicks, keys and pictures. Its size, reference
    folder and masks are the module's (as set when it is made) unless given: two apps on one
    desktop each have their own."""

    def __init__(self, stack, out_dir, window=None, ref_dir=None, masks=None, may_update_refs=True):
        self.stack, self.out = stack, out_dir
        self.may_update_refs = may_update_refs  # False: --update-refs leaves this one's pictures alone
        self.window = tuple(window or WINDOW)
        self.ref_dir = ref_dir or REF_DIR
        self.masks = MASKS if masks is None else masks
        self.wid = None
        self.failures = []

    def x(self, *args, check=True):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.stack.env, capture_output=True,
                           text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {args}: {r.stderr}")
        return r.stdout.strip()

    def visible_windows(self, pid):
        out = self.x("search", "--onlyvisible", "--pid", pid, check=False)
        wins = []
        for w in out.split():
            geo = self.x("getwindowgeometry", w, check=False)
            m = re.search(r"Geometry: (\d+)x(\d+)", geo)
            if m and (int(m.group(1)), int(m.group(2))) == self.window:
                wins.append(w)
        return wins

    def windows_report(self, pid):
        """Every window of `pid` with its map state and geometry, for a failure's message."""
        lines = []
        for w in self.x("search", "--pid", pid, check=False).split():
            info = subprocess.run(["xwininfo", "-id", w], env=self.stack.env, capture_output=True, text=True,
                                  timeout=20).stdout
            state = re.search(r"Map State: (\w+)", info)
            size = re.search(r"Width: (\d+).*?Height: (\d+)", info, re.S)
            lines.append(f"{w}: {state.group(1) if state else '?'} "
                         f"{size.group(1) + 'x' + size.group(2) if size else '?'}")
        return "; ".join(lines) or "none"

    def find_window(self, pid, timeout=60):
        self.wid = harness.wait_until(lambda: (self.visible_windows(pid) or [None])[0], timeout,
                                      "the app's %dx%d window did not show" % self.window)
        self.x("windowactivate", "--sync", self.wid, check=False)
        return self.wid

    def click(self, name):
        x, y = POS[name]
        self.x("mousemove", "--window", self.wid, x, y)
        time.sleep(0.1)
        self.x("click", "1")
        time.sleep(0.2)

    def type(self, text):
        self.x("type", "--delay", "30", text)

    def sign_in(self, email=harness.DEMO_EMAIL, password=harness.DEMO_PASSWORD):
        """The e-mail form of the login window, filled and sent."""
        self.click("email")
        self.type(email)
        self.click("password")
        self.type(password)
        self.click("login")

    def shot(self, path):
        subprocess.run(["import", "-window", self.wid, "png:" + path], env=self.stack.env, check=True,
                       capture_output=True, timeout=30)
        return path

    def differing_pixels(self, ref, actual, diff=None, region=None):
        """Pixels that differ beyond the fuzz, masked regions compared with their own fuzz; with a
        region, that part of the window only."""
        if region:
            x, y, w, h = region
            return self._ae(ref, actual, FUZZ, f"{w}x{h}+{x}+{y}")
        name = os.path.splitext(os.path.basename(ref))[0]
        masks = self.masks.get(name, [])
        total = 0
        base_ref, base_act = ref, actual
        if masks:
            tmp = actual + ".masked"
            draws = []
            for (x, y, w, h), _ in masks:
                draws += ["-draw", f"rectangle {x},{y} {x + w - 1},{y + h - 1}"]
            base_ref, base_act = tmp + "-ref.png", tmp + "-act.png"
            for src, dst in ((ref, base_ref), (actual, base_act)):
                subprocess.run(["convert", src, "-fill", "black"] + draws + [dst], check=True, timeout=30)
            for i, ((x, y, w, h), fuzz) in enumerate(masks):
                if fuzz is None:
                    continue
                crop = f"{w}x{h}+{x}+{y}"
                total += self._ae(ref, actual, fuzz, crop)
        total += self._ae(base_ref, base_act, FUZZ, None, diff)
        return total

    def _ae(self, a, b, fuzz, crop, diff=None):
        def src(p):
            return [p, "-crop", crop, "+repage"] if crop else [p]

        # compare takes one image each: crop through convert first when a region is asked for.
        if crop:  # the cut-outs go to the output folder, never beside a reference
            stem = os.path.join(self.out, os.path.basename(b) + f".{crop}")
            ca, cb = stem + ".ref.png", stem + ".act.png"
            subprocess.run(["convert"] + src(a) + [ca], check=True, timeout=30)
            subprocess.run(["convert"] + src(b) + [cb], check=True, timeout=30)
            a, b = ca, cb
        r = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, a, b, diff or "null:"],
                           capture_output=True, text=True, timeout=30)
        m = re.match(r"\s*([0-9.e+]+)", r.stderr)
        if not m:  # a size mismatch or an unreadable picture
            return self.window[0] * self.window[1]
        return int(float(m.group(1)))

    def expect(self, name, settle=0.5, within=15.0, every=0.3, region=None):
        """The window shows state `name`: in update mode the picture taken after `settle` seconds
        becomes the reference; otherwise pictures are taken until one matches, for `within`
        seconds (a loaded machine draws late). A state that lasts a moment is transient's."""
        ref, actual = self._reference(name, settle)
        if ref is None:
            return actual
        deadline = time.monotonic() + within
        best = None
        while True:
            n = self._matching(name, ref, self.shot(actual), actual, region)
            if n is None:
                return actual
            best = n if best is None else min(best, n)
            if time.monotonic() > deadline:
                break
            time.sleep(every)
        self._mismatch(name, ref, actual, best, region)

    @contextlib.contextmanager
    def transient(self, name, settle=0.5, within=1.6, every=0.1, region=None):
        """The window shows state `name` for a moment (a toast, "连接中..."), brought on by the
        block: pictures of the desktop are taken from before the block until `within` seconds
        after it, and afterwards each one that differs from the one before it is compared with
        the reference. A block that waits for the app's own sign of the state (its "toast: "
        line) has pictures taken for as long as a loaded machine takes to get there. In update
        mode the picture taken `settle` seconds after the block becomes the reference."""
        if UPDATE_REFS and self.may_update_refs:
            yield
            self._reference(name, settle)
            return
        ref, actual = self._reference(name, settle)
        recorder = Recorder(self.stack.display, os.path.join(self.out, name + "-rec"), every)
        best = None
        try:
            yield
            time.sleep(within)
            frames = recorder.stop()
            for i, frame in enumerate(frames):
                path = recorder.window_picture(frame, self.wid, self.window, os.path.join(self.out, f"{name}-{i}.png"))
                n = self._matching(name, ref, path, actual, region)
                if n is not None and (best is None or n < best):
                    best = n
                    shutil.copyfile(path, actual)
                os.unlink(path)
                if n is None:
                    return
        finally:
            recorder.close()
        self._mismatch(name, ref, actual, best, region, f" in {len(frames)} distinct pictures")

    def _reference(self, name, settle):
        """The reference's path and the actual picture's; in update mode the picture taken after
        `settle` seconds is written as the reference and the reference's path is None."""
        ref = os.path.join(self.ref_dir, name + ".png")
        actual = os.path.join(self.out, name + ".png")
        if UPDATE_REFS and self.may_update_refs:
            time.sleep(settle)
            self.shot(actual)
            os.makedirs(self.ref_dir, exist_ok=True)
            shutil.copyfile(actual, ref)
            print(f"reference written: {ref}", flush=True)
            return None, actual
        if not os.path.exists(ref):
            raise unittest.SkipTest(f"no reference picture for state {name!r} yet ({ref}); "
                                    "run app_ui_test.py --update-refs once its screen exists")
        return ref, actual

    def _limit(self, region):
        return (region[2] * region[3] * 0.01) if region else self.window[0] * self.window[1] * MAX_DIFF_SHARE

    def _matching(self, name, ref, path, actual, region):
        """None when the picture at path matches the reference (it is kept as the actual one),
        else how many pixels differ."""
        n = self.differing_pixels(ref, path, region=region)
        if n > self._limit(region):
            return n
        if path != actual:
            shutil.copyfile(path, actual)
        print(f"state {name}: matches its reference ({n} pixels differ)", flush=True)
        return None

    def _mismatch(self, name, ref, actual, best, region, where=""):
        diff = os.path.join(self.out, name + "-diff.png")
        if not region:
            self.differing_pixels(ref, actual, diff)
        raise AssertionError(f"state {name!r}: at best {best} pixels differ (at most {int(self._limit(region))} "
                             f"allowed){where}\n  reference {ref}\n  actual    {actual}\n  diff      {diff}")

    def region_differs(self, a, b, region, fuzz=FUZZ):
        x, y, w, h = region
        return self._ae(a, b, fuzz, f"{w}x{h}+{x}+{y}") > 20

    def pixels_of_colour(self, path, region, colour, fuzz="12%"):
        """How many pixels of the region are near the colour ("#FF6600")."""
        x, y, w, h = region
        r = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-fuzz", fuzz, "-fill", "black",
                            "+opaque", colour, "-fill", "white", "-opaque", colour, "-format", "%[fx:mean*w*h]",
                            "info:"], capture_output=True, text=True, timeout=30)
        return int(float(r.stdout or 0))

    def bright_pixels(self, path, region, level="30%"):
        """How many pixels of the region are brighter than the level (light marks on the dark ground)."""
        x, y, w, h = region
        r = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "gray",
                            "-threshold", level, "-format", "%[fx:mean*w*h]", "info:"],
                           capture_output=True, text=True, timeout=30)
        return int(float(r.stdout or 0))

    def close_window(self):
        """Alt+F4 as a user presses it: through the X server's input (not an event sent to the
        window, which leaves Alt down), and every key released afterwards."""
        self.x("windowactivate", "--sync", self.wid, check=False)
        self.x("keydown", "alt")
        self.x("key", "F4")
        self.x("keyup", "alt")
        self.x("keyup", "alt", "F4", check=False)

    def focus_elsewhere(self):
        """Another client on the desktop takes the focus (the app's window stays in sight)."""
        proc = self.stack.start("xmessage", ["xmessage", "-geometry", "+20+700", "focus is here"])
        mw = harness.wait_until(lambda: (self.x("search", "--onlyvisible", "--class", "xmessage", check=False).split()
                                         or [None])[0], 30, "no xmessage window")
        self.x("windowactivate", "--sync", mw, check=False)
        self.x("windowfocus", "--sync", mw, check=False)
        harness.wait_until(lambda: self.x("getactivewindow", check=False) == mw, 10, "the other window has no focus")
        return proc


class AppUiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/setup installs it)")
        cls.out = os.environ.get("VANTOREL_APP_UI_OUT") or tempfile.mkdtemp(prefix="vantorel-app-ui-")
        shutil.rmtree(cls.out, ignore_errors=True)
        os.makedirs(cls.out, exist_ok=True)
        print(f"pictures of this run: {cls.out}", flush=True)

    def setUp(self):
        self.stack = harness.Stack(BUILD, keep=True)
        self.stack.start_xvfb(*SCREEN, dpi=DPI)
        self.stack.start_session_bus()
        # The many-nodes test lists each server 500 times: 1,000 nodes.
        copies = 500 if self._testMethodName == "test_many_nodes" else 1
        self.stack.start_peers(nodes=2, fake_args=self.peer_args(), node_copies=copies)
        self.screen = Screen(self.stack, self.out)
        self.apps = []

    def peer_args(self):
        """The fake service's extra options: the update test offers a signed archive of a new tree."""
        if self._testMethodName == "test_forced_update":
            return ("--latest-version", "9.9.9", "--force-update")
        if self._testMethodName != "test_update_and_documents":
            return ()
        u = os.path.join(self.stack.work, "update")
        os.makedirs(os.path.join(u, "tree/bin"))
        os.makedirs(os.path.join(u, "opt/vantorel/bin"))
        for path, text in (("tree/bin/Vantorel", "new"), ("opt/vantorel/bin/Vantorel", "old")):
            with open(os.path.join(u, path), "w") as f:
                f.write(text)
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)
        run("tar", "-czf", os.path.join(u, "a.tar.gz"), "-C", os.path.join(u, "tree"), ".")
        run("openssl", "genrsa", "-out", os.path.join(u, "key.pem"), "2048")
        run("openssl", "rsa", "-in", os.path.join(u, "key.pem"), "-pubout", "-out", os.path.join(u, "pub.pem"))
        run("openssl", "dgst", "-sha256", "-sign", os.path.join(u, "key.pem"), "-out",
            os.path.join(u, "a.tar.gz.sig"), os.path.join(u, "a.tar.gz"))
        self.update_dir = u
        path = "/download/Vantorel_linux_v9-9-9.tar.gz"
        # The download waits 3 s, so the progress dialog can be seen.
        return ("--latest-version", "9.9.9", "--file", f"{path}={u}/a.tar.gz", "--file", f"{path}.sig={u}/a.tar.gz.sig",
                "--fault", f"{path}=delay:3000")

    def tearDown(self):
        self.stack.stop()
        logs = os.path.join(self.out, "logs-" + self._testMethodName)
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(self.stack.logs, logs, dirs_exist_ok=True)
        print(f"consoles of the app and its peers: {logs}", flush=True)
        shutil.rmtree(self.stack.work, ignore_errors=True)

    def start_app(self, name="app", home=None, **env):
        extra = dict(env)
        if home:
            extra |= {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                     "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                     "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        app = self.stack.start_app(name, **extra)
        self.apps.append(app)
        harness.wait_until(lambda: "first frame" in app.text() or "not built yet" in app.text()
                           or not app.alive(), 90, "the app drew no first frame:\n" + app.text())
        if "the screens are not built yet" in app.text():
            raise unittest.SkipTest("the app's screens are not in this build yet (it says so)")
        self.assertTrue(app.alive(), app.text())
        self.screen.find_window(app.pid)
        return app

    def journal(self, path=None):
        entries = self.stack.admin("/admin/journal")
        return [e for e in entries if path is None or e["target"].split("?")[0] == path]

    def core_pids(self, app):
        r = subprocess.run(["pgrep", "-P", str(app.pid), "-x", "VantorelCore"], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]

    def core_sockets(self):
        found = []
        for root, _, files in os.walk(self.stack.run_dir):
            found += [os.path.join(root, f) for f in files if f.endswith(".sock") and "core" in f.lower()]
        return found

    def curl_proxy(self, url, timeout=10):
        r = subprocess.run(["curl", "-s", "--max-time", str(timeout), "--noproxy", "", "-x",
                            f"http://127.0.0.1:{self.stack.mixed_port}", url], capture_output=True, timeout=timeout + 10)
        return r.stdout

    def test_sign_in_connect_browse_and_exit(self):
        s, st = self.screen, self.stack
        before = st.system_proxy()
        # The first QR code lives 3 s, so that it has expired when the panel is first shown.
        st.admin("/admin/fault", {"path": "/qr_login/generate", "status": 200,
                                  "body": {"ret": 1, "device_code": "0123456789abcdef0123456789abcdef",
                                           "expire_time": 3}})
        app = self.start_app()
        s.expect("login_form", settle=1.5)

        s.click("email")
        s.expect("email_focused")
        with s.transient("toast_email_missing", settle=0.4):
            mark = app.mark()
            s.click("login")
            app.wait_printed("toast: 请输入邮箱", mark)

        st.admin("/admin/faults/clear")
        s.click("corner")
        s.expect("qr_expired", settle=4)  # the 3-s code expires on the countdown's 4th tick

        s.click("qr_retry")
        panel = s.expect("qr_panel", settle=1.5)
        # The veil goes at the click and the new code replaces the expired one when the service
        # answers, which a loaded machine may take a while to draw: pictures are taken until the
        # square shows a readable code that is not the expired one.
        x, y, w, h = QR_SQUARE
        expired = "0123456789abcdef0123456789abcdef"
        seen = {}

        def fresh_code():
            s.shot(panel)
            mean = subprocess.run(["convert", panel, "-crop", f"{w}x{h}+{x}+{y}", "-colorspace", "gray", "-format",
                                   "%[fx:mean]", "info:"], capture_output=True, text=True, timeout=30).stdout
            seen["mean"] = mean
            if float(mean or 0) <= 0.35:
                return None  # still veiled
            decoded = subprocess.run(["zbarimg", "--raw", "-q", panel], capture_output=True, text=True)
            if decoded.returncode != 0:
                return None
            seen["code"] = json.loads(decoded.stdout.strip())["deviceCode"]
            return seen["code"] if seen["code"] != expired else None

        code = harness.wait_until(fresh_code, 20, lambda: "no new, unveiled, readable QR code in %s (gray mean %r, "
                                  "last code read %r)" % (panel, seen.get("mean"), seen.get("code")))
        # The app polls the status of the code it shows.
        harness.wait_until(lambda: any(f"device_code={code}" in e["target"] for e in self.journal("/qr_login/status")),
                           20, lambda: "no status poll of the shown code; journal: %r" % self.journal())
        with s.transient("qr_scanned", settle=0.3, within=2.5, every=0.05):
            self.assertEqual(st.admin("/admin/qr_confirm", {"device_code": code}).get("ret"), 1)
            polls = len(self.journal("/qr_login/status"))
            harness.wait_until(lambda: len(self.journal("/qr_login/status")) > polls, 20,
                               "no poll after the confirmation")

        # The main window: the home tab at wait, the first node chosen, the plan card filled.
        home = s.expect("home_wait", settle=6, within=40)

        with s.transient("connecting", settle=0.5):
            s.click("circle")
        expected = ("'manual'", "'127.0.0.1'", str(st.mixed_port))
        harness.wait_until(lambda: st.system_proxy() == expected, 30,
                           "the system proxy was not set: %r" % (st.system_proxy(),))
        # Browsing: through the system proxy's port, the core and an ss-server node to the origin.
        body = harness.wait_until(lambda: self.curl_proxy(st.origin.url), 20, "nothing came through the proxy")
        self.assertEqual(body, harness.Origin.BODY)
        # Traffic while the speeds are read: they move away from "0 kb".
        stop = threading.Event()

        def traffic():
            while not stop.is_set():
                self.curl_proxy(st.origin.url + "bytes/4000000", timeout=5)

        t = threading.Thread(target=traffic, daemon=True)
        t.start()
        try:
            connected = s.expect("connected", settle=3)
            moving = harness.wait_until(lambda: s.region_differs(home, s.shot(os.path.join(self.out, "speeds.png")),
                                                                 SPEEDS), 20, "the speeds stayed at 0")
            self.assertTrue(moving, connected)
            # Another window takes the focus: the app's window, still in sight, keeps drawing the
            # speeds well past the 5 s after which a hidden one would stop.
            other = s.focus_elsewhere()
            time.sleep(6)
            before_shot = s.shot(os.path.join(self.out, "unfocused-0.png"))
            harness.wait_until(lambda: s.region_differs(before_shot, s.shot(os.path.join(self.out, "unfocused-1.png")),
                                                        SPEEDS), 10, "an unfocused window stopped drawing the speeds")
            self.assertNotIn("[App] pause", app.text(), "the render pause stopped a visible window")
            other.stop()
            s.x("windowactivate", "--sync", s.wid, check=False)
        finally:
            stop.set()
            t.join(15)
        # The desktop's bypass list keeps to the private ranges ("172.2*": 172.20-172.29 only).
        ignored = st.gsettings("get", "org.gnome.system.proxy", "ignore-hosts")
        for block in ("'172.20.0.0/14'", "'172.24.0.0/14'", "'172.28.0.0/15'"):
            self.assertIn(block, ignored)
        for public in ("172.2.0.0", "172.200.0.0", "172.224.0.0"):
            self.assertNotIn(public, ignored)

        s.click("mode")
        s.expect("mode_menu")
        with s.transient("mode_global", settle=0.4):
            mark = app.mark()
            s.click("mode_global")
            app.wait_printed("toast: 已切换到全局模式", mark)
        # In global mode the loopback origin too goes through the chosen node, an ss-server.
        harness.wait_until(lambda: self.curl_proxy(st.origin.url) == harness.Origin.BODY and any(
            re.search(r"connect to [^ ]+:%d\b" % st.origin.port, p.text()) for p in st.procs
            if p.name.startswith("ss-server")), 20, "no ss-server node carried a request to the origin")

        # Closing the window hides it; a second launch shows it again and ends by itself. Alt+F4 goes
        # through the window manager, which under load once dropped it before asking the app
        # anything: then the keys go once more, as a user would press them again. A close request that
        # reached the app and left the window in sight still fails below.
        s.close_window()
        try:
            harness.wait_until(lambda: not s.visible_windows(app.pid), 10, "")
        except TimeoutError:
            if "window: close asked" not in app.text():
                s.close_window()
        harness.wait_until(lambda: not s.visible_windows(app.pid), 20, lambda: "closing did not hide the window (%s; "
                           "active window %s, the app's %s; its windows: %s)" % (
                               "the app was asked to close" if "window: close asked" in app.text()
                               else "no close request reached the app", s.x("getactivewindow", check=False), s.wid,
                               s.windows_report(app.pid)))
        self.assertTrue(app.alive(), "closing the window ended the app")
        second = subprocess.run([st.app_program()], env=st.app_env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        harness.wait_until(lambda: s.visible_windows(app.pid), 20, lambda: "the second launch did not show the "
                           "window; the app's windows: " + s.windows_report(app.pid))
        # ... and it stays shown (a key left down by the close would hide it again at once).
        for _ in range(20):
            time.sleep(0.1)
            self.assertTrue(s.visible_windows(app.pid), "the shown window hid again: " + s.windows_report(app.pid))

        # SIGTERM: the core and its socket go, the proxy settings come back, status 0.
        cores = self.core_pids(app)
        self.assertTrue(cores, "no core process under the app")
        sockets = self.core_sockets()
        self.assertTrue(sockets, "no core socket in the runtime folder")
        rc = app.stop(signal.SIGTERM, timeout=30)
        self.assertEqual(rc, 0, app.text())
        for pid in cores:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "the core outlived the app")
        for path in sockets:
            self.assertFalse(os.path.exists(path), "the core socket is left: " + path)
        self.assertEqual(st.system_proxy()[0], before[0], "the proxy settings were not restored")

    def test_a_user_without_a_plan_is_sent_to_the_web_site(self):
        s, st = self.screen, self.stack
        st.register_user("free@vantorel.test", "free-pass")
        self.start_app()
        s.sign_in("free@vantorel.test", "free-pass")
        s.expect("free_home", settle=6, within=40)
        s.click("circle")
        urls = harness.wait_until(st.opened_urls, 20, "the tap opened no address")
        self.assertEqual(urls, [harness.WEB_BASE], "the tap opened something else than the web site")
        s.expect("free_after_tap", settle=1)  # the circle stays at wait


    def test_proxy_tab_settings_and_logout(self):
        s, st = self.screen, self.stack
        # The delay tests' page answers after 1.2 s: a measured latency shows orange (above 1001
        # ms), which no card or home figure shows before a test result is in.
        st.origin.delay_204 = 1.2
        app = self.start_app()
        s.sign_in()
        home = s.expect("demo_home", settle=6, within=40)
        # The round the app starts by itself after sign-in reaches the home tab without a tap.
        harness.wait_until(lambda: s.pixels_of_colour(s.shot(home), LATENCY, "#FF6600") > 30, 30,
                           "the home tab's 网络延迟 does not show the measured latency")
        self.assertGreaterEqual(st.origin.tests_204, 2, "the delay tests did not reach the local test page")

        # The nodes of every region, the first one selected; then a region of its own. The cards
        # show the latencies of that round.
        s.click("tab_proxy")
        cards = s.expect("proxy_all", settle=1.5, within=20)
        harness.wait_until(lambda: s.pixels_of_colour(s.shot(cards), CARD_LATENCIES, "#FF6600") > 60, 20,
                           "the node cards do not show the measured latencies")
        # Nothing printed the subscription's secret path; the missing tray host is said once.
        sub = [e["target"] for e in self.journal() if e["target"].startswith("/sub/")]
        self.assertTrue(sub, "the subscription was not fetched")
        self.assertNotIn(sub[0][len("/sub/"):], app.text(), "the subscription token reached the console")
        self.assertEqual(app.text().count("tray: no system tray on this desktop"), 1, app.text()[-3000:])
        s.click("region_east_asia")
        s.expect("proxy_east_asia", settle=0.8)
        # The search opens, and a text no name holds gives "暂无结果"; clearing shows every node.
        s.click("search")
        time.sleep(1.0)
        s.type("hk")
        s.expect("proxy_no_result", settle=0.8)
        s.click("search_clear")
        s.expect("proxy_search_cleared", settle=0.8)
        # A card: the toast names the node.
        with s.transient("proxy_selected_toast", settle=0.3):
            mark = app.mark()
            s.click("card_second")
            app.wait_printed("toast: 已切换到", mark)
        # The latency test and the refresh report through the status dialog.
        # The "已测速" and "已刷新" dialogs last 2 s, whenever their work ends: pictures are taken
        # while it may last and compared afterwards.
        with s.transient("proxy_tested", settle=1.5, within=8, every=0.2):
            s.click("latency_test")
        time.sleep(2.5)  # the dialog closes after its 2 s
        with s.transient("proxy_refreshed", settle=2, within=8, every=0.2):
            s.click("refresh")
        time.sleep(2.5)

        # App links from the desktop: xdg-open (gio, on this GNOME session) finds the app as the
        # handler it registered and hands the link to the running instance, whose dialog asks.
        env = st.app_env()
        env["PATH"] = "/usr/bin:/bin"  # the real xdg-open, not the harness's recorder
        mimeapps = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
        harness.wait_until(lambda: os.path.exists(mimeapps) and "x-scheme-handler/vantorel=vantorel-app.desktop"
                           in open(mimeapps).read(), 30, "the link handler was not registered for gio")
        refusals = (("file%3A%2F%2F%2Fetc%2Fpasswd", "导入失败：只能导入 http 或 https 开头的配置地址 [OT00]"),
                    (st.origin.url.replace(":", "%3A").replace("/", "%2F") + "bytes%2F10",
                     "导入失败：该地址的内容不是可用的配置 [OT00]"))
        for i, (url, toast) in enumerate(refusals):
            r = subprocess.run(["/usr/bin/xdg-open", "vantorel://install-config?url=" + url], env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            if i == 0:
                s.expect("link_dialog", settle=1.5, within=20)
            else:  # another address in the dialog: its picture is the first one's with other words
                harness.wait_until(lambda: app.text().count("onAppLink: ") == 2, 20, "the second link did not arrive")
                time.sleep(1)
            with s.transient("link_refused", settle=0.3) if i == 0 else contextlib.nullcontext():
                mark = app.mark()
                s.click("link_confirm")
                app.wait_printed("toast: " + toast, mark)
            time.sleep(2.2)  # the toast's 2 s

        # Settings, the logout dialog (取消 keeps everything), and the login window after logout.
        s.click("tab_tools")
        s.expect("settings_tab", settle=1)
        s.click("logout")
        s.expect("logout_dialog", settle=0.5)
        s.click("logout_cancel")
        s.expect("settings_tab", settle=0.5)
        s.click("logout")
        codes = len(self.journal("/qr_login/generate"))
        s.click("logout_confirm")
        after = s.expect("login_after_logout", settle=2, within=20)
        # The e-mail stays; the password field is empty (its "****" alone is within the picture's
        # tolerance, so it is looked at by itself).
        self.assertLess(s.bright_pixels(after, PASSWORD_TEXT, level="75%"), 10, "the password is still in the form")
        harness.wait_until(lambda: len(self.journal("/qr_login/generate")) > codes, 20,
                           "no new QR code after the logout")
        # The keyring keeps the remembered password: the next start fills the field from it.
        self.assertEqual(app.stop(signal.SIGTERM, timeout=30), 0, app.text())
        again = self.start_app("app-again")
        restarted = os.path.join(self.out, "login-after-restart.png")
        harness.wait_until(lambda: s.bright_pixels(s.shot(restarted), PASSWORD_TEXT, level="75%") >= 10, 30,
                           lambda: "the next start did not fill the password field from the keyring:\n" + again.text())


    def test_the_node_in_use_is_the_one_shown(self):
        """A node chosen under one region tab, the mode switched while another tab is shown, and a
        refresh that drops the node while its region is shown: each time the node that carries the
        user's traffic (an ss-server) is the one the home tab names."""
        s, st = self.screen, self.stack
        hk, us = st.ss_ports
        st.admin("/admin/nodes", {"nodes": [{"name": "香港 01", "port": hk}, {"name": "美国 02", "port": us}]})
        # The site browsed to: an origin of its own, so the delay tests' visits to the first one
        # are not counted.
        site = harness.Origin()
        self.addCleanup(site.close)
        carried = lambda node: len(re.findall(r"connect to [^ ]+:%d\b" % site.port, node.text()))
        nodes = [p for p in st.procs if p.name.startswith("ss-server")]

        def browse_through(node, what):
            before = [carried(n) for n in nodes]
            self.assertEqual(self.curl_proxy(site.url), harness.Origin.BODY, what)
            harness.wait_until(lambda: [carried(n) - b for n, b in zip(nodes, before)] ==
                               [int(n is node) for n in nodes], 10,
                               lambda: f"{what}: not carried by {node.name} alone: "
                               f"{[carried(n) - b for n, b in zip(nodes, before)]}")

        def click_then(name, printed, timeout=20):
            mark = app.mark()
            s.click(name)
            app.wait_printed(printed, mark, timeout=timeout)

        app = self.start_app()
        s.sign_in()
        app.wait_printed("切换节点：Mode.rule 香港 01", timeout=40)
        time.sleep(1)  # the start's return to rule mode
        s.click("circle")
        harness.wait_until(lambda: st.system_proxy()[0] == "'manual'", 30, "the run did not start")
        s.click("tab_proxy")
        time.sleep(1)
        s.click("region_north_america")
        click_then("card_first", "切换节点：Mode.rule 美国 02")
        s.click("region_all")  # shows 香港 01 where 美国 02 was chosen
        s.click("tab_home")
        time.sleep(0.5)
        s.click("mode")
        click_then("mode_global", "toast: 已切换到全局模式")
        browse_through(nodes[1], "global mode after another region tab")

        s.click("tab_proxy")
        time.sleep(1)
        s.click("region_north_america")
        st.admin("/admin/nodes", {"nodes": [{"name": "香港 01", "port": hk}]})
        click_then("refresh", "切换节点：Mode.global 香港 01", timeout=30)
        browse_through(nodes[0], "a refresh that left the region shown empty")

    def test_many_nodes(self):
        s = self.screen
        app = self.start_app()
        s.sign_in()
        harness.wait_until(lambda: "切换节点：" in app.text(), 60, "no node was selected after signing in")
        time.sleep(2)
        s.click("tab_proxy")
        # A long list has its scroll bar, in the strip right of the cards.
        tab = s.expect("proxy_many", settle=2, within=30)
        self.assertGreater(s.bright_pixels(tab, GRID_BAR, level="20%"), 150, "no scroll bar beside the 1,000 cards")
        # "测速": its dialog shows while the test runs, and the grid scrolls meanwhile.
        with s.transient("proxy_many_testing", settle=0.2, region=STATUS_DIALOG):
            s.click("latency_test")
        top = s.shot(os.path.join(self.out, "many-top.png"))
        s.x("mousemove", "--window", s.wid, 555, 400)
        for _ in range(5):
            s.x("click", "5")
        harness.wait_until(lambda: s.region_differs(top, s.shot(os.path.join(self.out, "many-scrolled.png")),
                                                    (130, 106, 600, 60)), 10, "the grid did not scroll during the test")

    def test_registration(self):
        s, st = self.screen, self.stack
        self.start_app()
        s.expect("login_form", settle=1.5)
        s.click("register_link")
        s.expect("register_form", settle=1)
        s.click("reg_email")
        s.type("new@vantorel.test")
        # No code and two different passwords: the one toast says why, and nothing is sent.
        s.click("reg_password")
        s.type("one")
        s.click("reg_confirmation")
        s.type("two")
        with s.transient("register_refused", settle=0.4):
            mark = self.apps[-1].mark()
            s.click("reg_register")
            self.apps[-1].wait_printed("toast: 注册失败：请输入邮箱验证码", mark)
        self.assertEqual(len(self.journal("/auth/register")), 0)
        for box in ("reg_password", "reg_confirmation"):
            s.click(box)
            s.x("key", "ctrl+a", "BackSpace")
        # The countdown runs at once: "60s后可重发", then "59s后可重发" a second later.
        with s.transient("register_counting", settle=1.2, within=2.5):
            s.click("reg_code_button")
        code = harness.wait_until(
            lambda: st.admin("/admin/email_code?email=new@vantorel.test").get("code"), 20, "no code was sent")
        s.click("reg_code")
        s.type(code)
        s.click("reg_password")
        s.type("new-pass")
        s.click("reg_confirmation")
        s.type("new-pass")
        # "注册成功" over the login page.
        with s.transient("register_done", settle=0.6):
            mark = self.apps[-1].mark()
            s.click("reg_register")
            self.apps[-1].wait_printed("toast: 注册成功", mark)
        self.assertEqual(len(self.journal("/auth/register")), 1)


    def test_update_and_documents(self):
        s = self.screen
        u = self.update_dir
        app = self.start_app(VANTOREL_INSTALL_DIR=os.path.join(u, "opt/vantorel"),
                             VANTOREL_UPDATE_KEY_FILE=os.path.join(u, "pub.pem"))
        s.sign_in()
        # The home tab checks at once: a newer version offers the update dialog.
        s.expect("update_dialog", settle=6, within=40)
        s.click("update_later")
        s.click("tab_tools")
        s.expect("settings_tab", settle=1)
        s.click("row_terms")
        s.expect("document_terms", settle=1)
        s.click("document_close")
        s.expect("settings_tab", settle=0.5)
        # "检查更新": the dialog again; "立即升级": the progress while the download waits.
        s.click("row_update")
        s.expect("update_dialog_tools", settle=1.5)
        with s.transient("update_progress", settle=0.8, within=2.5, every=0.2):
            s.click("update_now")
        s.expect("quit_to_update", settle=5, within=25)
        s.click("quit_confirm")
        harness.wait_until(lambda: not app.alive(), 40, "the app did not end after the update")
        self.assertEqual(app.proc.returncode, 0, app.text())
        with open(os.path.join(u, "opt/vantorel/bin/Vantorel")) as f:
            self.assertEqual(f.read(), "new")
        self.assertEqual(os.listdir(os.path.join(u, "opt")), ["vantorel"])


    def test_forced_update(self):
        s = self.screen
        self.start_app()
        s.sign_in()
        # Only "立即升级": no "下次一定", and a tap on the mask or where it would be does nothing.
        s.expect("update_forced", settle=6, within=40)
        s.click("update_later")
        s.expect("update_forced", settle=0.8)

    def test_blank_profile(self):
        """The subscription unreachable at the next start and the cached profile file blank: the app
        applies it (the core runs its defaults, no nodes) and says why the node list is empty."""
        s, st = self.screen, self.stack
        app = self.start_app()
        s.sign_in()
        harness.wait_until(lambda: "正常下载完成Profile" in app.text(), 40, lambda: "no profile downloaded:\n" + app.text())
        sub = harness.wait_until(lambda: next((e["target"].split("?")[0] for e in self.journal()
                                               if e["target"].startswith("/sub/")), None), 30, "no subscription download")
        profiles = os.path.join(st.app_home(), "profiles")
        files = harness.wait_until(lambda: os.path.isdir(profiles) and os.listdir(profiles), 20, "no profile file")
        self.assertEqual(app.stop(signal.SIGTERM, timeout=30), 0, app.text())
        for name in files:
            with open(os.path.join(profiles, name), "w") as f:
                f.write("\n  \n")
        st.admin("/admin/fault", {"path": sub, "drop": True})
        toast = "toast: 配置文件为空，已使用默认配置"
        # The toast may come before the window is found: the pictures start before the app.
        with s.transient("profile_blank", settle=0.3, within=1.5):
            again = self.start_app("app-again")
            harness.wait_until(lambda: toast in again.text() or not again.alive(), 40,
                               lambda: "no toast about the blank profile:\n" + again.text())
        time.sleep(3)
        self.assertTrue(again.alive(), again.text())
        self.assertEqual(again.text().count(toast), 1, again.text())


def main():
    global UPDATE_REFS
    argv = [a for a in sys.argv if a != "--update-refs"]
    UPDATE_REFS = len(argv) != len(sys.argv)
    prog = unittest.main(argv=argv, exit=False, verbosity=2)
    r = prog.result
    if r.failures or r.errors:
        sys.exit(1)
    if r.testsRun and len(r.skipped) == r.testsRun:
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
