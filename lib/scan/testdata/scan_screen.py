#!/usr/bin/env python3
"""The QR scan page under Xvfb with the phone layout: qrencode makes the login code, the fake
camera shows it, and scan_page_screen checks the window and keeps its picture in OUT_DIR
(scan_page.png). Then the same page with a libApp that finds no media library beside it: the page
says so (scan_page_no_media.png). Exits 77 (skipped) when Xvfb or qrencode is missing.
Usage: scan_screen.py SCAN_PAGE_SCREEN LIBAPP OUT_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile


def run(program, args, env):
    p = subprocess.Popen([program] + args, env=env)
    try:
        return p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        print("scan_page_screen did not finish")
        return 1


def main():
    program, libapp, out = sys.argv[1], sys.argv[2], sys.argv[3]
    for tool in ("Xvfb", "qrencode"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing")
            return 77
    os.makedirs(out, exist_ok=True)
    code = os.path.join(out, "login_code.png")
    subprocess.run(["qrencode", "-o", code, "-s", "6", "-m", "3", "-l", "L",
                    '{"deviceCode":"dc-8f2a","deviceName":"MacBook"}'], check=True, timeout=30)
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x1100x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", VANTOREL_DEVICE_TYPE="phone",
                   VANTOREL_FAKE_CAMERA_TORCH="yes")
        # The video needs the GL renderer (the software one draws no video); the Mesa driver it
        # loads keeps allocations until exit, which the leak checker of a sanitizer build would
        # report as the program's. The program's own code is leak-checked by the unit tests.
        env.pop("QT_QUICK_BACKEND", None)
        env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        with tempfile.TemporaryDirectory() as home:
            env["HOME"] = home
            env["XDG_RUNTIME_DIR"] = home
            rc = run(program, [code, out], env)
            if rc != 0:
                return rc
            # A libApp alone in a folder: the loader takes it (LD_LIBRARY_PATH before the program's
            # run path) and it looks for the media library beside itself.
            alone = os.path.join(home, "alone")
            os.makedirs(alone)
            shutil.copy(libapp, alone)
            env["LD_LIBRARY_PATH"] = alone + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
            return run(program, [code, out, "--no-media"], env)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
