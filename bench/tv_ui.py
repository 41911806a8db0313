#!/usr/bin/env python3
"""The TV layout's start-up against a minimal Qt Quick window of the TV canvas (bench_appstart_min
at 1280x720), on one headless desktop (Xvfb, openbox, a private session bus and keyring, software
rendering) with the fake account service and two ss-server nodes running:
  tv.first_frame_ratio  launch to the first frame of the TV main page (VANTOREL_DEVICE_TYPE=tv,
                        signed in beforehand, so the app opens on its main page;
                        VANTOREL_EXIT_AFTER_FIRST_FRAME=1) / the minimal window's, wall time,
                        median of N launches each, interleaved
Raw figures are printed beside it.
Usage: tv_ui.py BUILD_DIR MIN_PROGRAM
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app_ui"))
import harness  # noqa: E402
import app_ui_test  # noqa: E402
import tv_ui_test  # noqa: E402  (the select key of the headless display)
from appstart_ui import first_frame_seconds  # noqa: E402

RUNS = int(os.environ.get("VANTOREL_TV_RUNS", "9"))


def sign_in(stack):
    """One TV session signed in with the remote's keys, left on its main page."""
    app = stack.start_app("tv-sign-in", VANTOREL_DEVICE_TYPE="tv")
    harness.wait_until(lambda: "first frame" in app.text(), 90, "the app drew nothing:\n" + app.text())
    app_ui_test.WINDOW = (1280, 720)
    screen = app_ui_test.Screen(stack, stack.work)
    screen.find_window(app.pid)

    def key(name, pause=0.4):
        screen.x("key", "--window", screen.wid, name)
        time.sleep(pause)

    key("Down")
    key("Select", 0.6)
    screen.type(harness.DEMO_EMAIL)
    key("Down")
    key("Select", 0.6)
    screen.type(harness.DEMO_PASSWORD)
    key("Down")
    key("Select")
    harness.wait_until(lambda: any(e["target"].startswith("/sub/") for e in stack.admin("/admin/journal")), 60,
                       "the app did not reach its main page (no subscription download)")
    app.stop()


def main():
    build, minimal = sys.argv[1], sys.argv[2]
    stack = harness.Stack(build)
    try:
        stack.start_xvfb(*app_ui_test.SCREEN, dpi=app_ui_test.DPI)
        tv_ui_test.map_select_key(stack.env)
        stack.start_session_bus()
        stack.start_peers(nodes=2)
        sign_in(stack)
        app_env = stack.app_env(VANTOREL_EXIT_AFTER_FIRST_FRAME="1", VANTOREL_DEVICE_TYPE="tv")
        min_env = stack.app_env(VANTOREL_EXIT_AFTER_FIRST_FRAME="1", VANTOREL_MIN_WINDOW="1280x720")
        program = stack.app_program()
        # The session must hold: a launch that falls back to the login page measures the wrong page.
        check = stack.start("tv-check", [program], env=app_env)
        harness.wait_until(lambda: not check.alive(), 60, "the check launch did not end")
        if "回退登录页" in check.text() or "获取到的设备类型是------VantorelDeviceType.tv" not in check.text():
            raise RuntimeError("the TV app did not open signed in:\n" + check.text())
        first_frame_seconds([program], app_env)
        first_frame_seconds([minimal], min_env)
        app_t, min_t = [], []
        for _ in range(RUNS):
            app_t.append(first_frame_seconds([program], app_env))
            min_t.append(first_frame_seconds([minimal], min_env))
        a, m = statistics.median(app_t), statistics.median(min_t)
        print(f"tv.first_frame_app_ms {a * 1000:.1f}")
        print(f"tv.first_frame_min_ms {m * 1000:.1f}")
        print(f"tv.first_frame_ratio {a / m:.2f}", flush=True)
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
