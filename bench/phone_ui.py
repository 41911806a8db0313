#!/usr/bin/env python3
"""The phone layout's figures (VANTOREL_DEVICE_TYPE=phone), on one headless desktop (Xvfb,
openbox, a private session bus and keyring, software rendering) with the fake account service
and two ss-server nodes running:
  phone.first_frame_ratio  launch to the first frame of the phone main page (signed in once
                           before, so every launch opens the main page), wall time, median of N
                           launches / the same for bench_phone's minimal 750x1082 window
                           (interleaved, same run)
  phone.list_frame_ratio   mean time of a frame while 3,000 node tiles scroll by / the same for a
                           bare list of plain rectangles of the tiles' size (bench_phone list)
Raw figures are printed beside them.
Usage: phone_ui.py BUILD_DIR BENCH_PHONE
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app_ui"))
import harness  # noqa: E402
import appstart_ui  # noqa: E402  (first_frame_seconds)
import phone_ui_test  # noqa: E402  (the phone screens' click positions)

RUNS = int(os.environ.get("VANTOREL_PHONE_RUNS", "11"))
LIST_RUNS = int(os.environ.get("VANTOREL_PHONE_LIST_RUNS", "3"))


def list_ms(bench, kind, env):
    out = subprocess.run([bench, "list", kind], env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"bench_phone list {kind}: {out.stderr}")
    for line in out.stdout.splitlines():
        if line.startswith("phone.list_frame_ms_"):
            return float(line.split()[1])
    raise RuntimeError(f"bench_phone list {kind}: no figure")


def main():
    build, bench = sys.argv[1], sys.argv[2]
    stack = harness.Stack(build)
    try:
        stack.start_xvfb(*phone_ui_test.SCREEN, dpi=96)
        stack.start_session_bus()
        stack.start_peers(nodes=2)
        # Sign in once: later launches find the token and open the main page.
        app = stack.start_app("phone-login", VANTOREL_DEVICE_TYPE="phone")
        harness.wait_until(lambda: "first frame" in app.text(), 90, "the app drew nothing:\n" + app.text())
        screen = phone_ui_test.aut.Screen(stack, stack.work, window=phone_ui_test.WINDOW)
        screen.find_window(app.pid)
        for name, text in (("email", harness.DEMO_EMAIL), ("password", harness.DEMO_PASSWORD)):
            x, y = phone_ui_test.POS[name]
            screen.x("mousemove", "--window", screen.wid, x, y)
            screen.x("click", "1")
            time.sleep(0.2)
            screen.type(text)
        x, y = phone_ui_test.POS["login"]
        screen.x("mousemove", "--window", screen.wid, x, y)
        screen.x("click", "1")
        harness.wait_until(lambda: any(e["target"].startswith("/sub/") for e in stack.admin("/admin/journal")), 60,
                           "the app did not reach its main page (no subscription download)")
        time.sleep(2)
        app.stop()

        app_env = stack.app_env(VANTOREL_EXIT_AFTER_FIRST_FRAME="1", VANTOREL_DEVICE_TYPE="phone")
        min_env = stack.app_env()
        program = stack.app_program()
        appstart_ui.first_frame_seconds([program], app_env)
        appstart_ui.first_frame_seconds([bench, "min"], min_env)
        app_t, min_t = [], []
        for _ in range(RUNS):
            app_t.append(appstart_ui.first_frame_seconds([program], app_env))
            min_t.append(appstart_ui.first_frame_seconds([bench, "min"], min_env))
        a, m = statistics.median(app_t), statistics.median(min_t)
        print(f"phone.first_frame_app_ms {a * 1000:.1f}")
        print(f"phone.first_frame_min_ms {m * 1000:.1f}")
        print(f"phone.first_frame_ratio {a / m:.2f}", flush=True)

        list_env = stack.app_env(QT_QPA_PLATFORM="offscreen")
        tiles, bare = [], []
        for _ in range(LIST_RUNS):
            tiles.append(list_ms(bench, "tiles", list_env))
            bare.append(list_ms(bench, "bare", list_env))
        t, b = statistics.median(tiles), statistics.median(bare)
        print(f"phone.list_frame_tiles_ms {t:.3f}")
        print(f"phone.list_frame_bare_ms {b:.3f}")
        print(f"phone.list_frame_ratio {t / b:.2f}", flush=True)
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
