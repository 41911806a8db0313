#!/usr/bin/env python3
"""The app's start-up and idle memory against a minimal Qt Quick window (bench_appstart_min), on
one headless desktop (Xvfb, openbox, a private session bus and keyring, software rendering) with
the fake account service and two ss-server nodes running:
  app.first_frame_ratio  launch to first frame, wall time, median of N launches each (interleaved;
                         the app with VANTOREL_EXIT_AFTER_FIRST_FRAME=1, on its login window)
  app.idle_rss_ratio     resident memory of the app idle on its main window after signing in (its
                         core is a process of its own and not counted) / the minimal window's
Raw figures are printed beside them.
Usage: appstart_ui.py BUILD_DIR MIN_PROGRAM
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app_ui"))
import harness  # noqa: E402
import app_ui_test  # noqa: E402  (the click positions of the screens)

RUNS = int(os.environ.get("VANTOREL_APPSTART_RUNS", "11"))
IDLE = float(os.environ.get("VANTOREL_APPSTART_IDLE", "10"))


def first_frame_seconds(args, env):
    """Wall time from the launch to the line "first frame" on the program's output."""
    t0 = time.perf_counter()
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = None
    for line in p.stdout:
        if seen is None and line.startswith("first frame"):
            seen = time.perf_counter() - t0
    rc = p.wait(60)
    if seen is None or rc != 0:
        raise RuntimeError(f"{args[0]}: no first frame (exit status {rc})")
    return seen


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    build, minimal = sys.argv[1], sys.argv[2]
    stack = harness.Stack(build)
    try:
        stack.start_xvfb(*app_ui_test.SCREEN, dpi=app_ui_test.DPI)
        stack.start_session_bus()
        stack.start_peers(nodes=2)
        app_env = stack.app_env(VANTOREL_EXIT_AFTER_FIRST_FRAME="1")
        min_env = stack.app_env(VANTOREL_EXIT_AFTER_FIRST_FRAME="1")
        program = stack.app_program()
        # One launch of each first: font caches and the app's first-run folders are not start-up.
        first_frame_seconds([program], app_env)
        first_frame_seconds([minimal], min_env)
        app_t, min_t = [], []
        for _ in range(RUNS):
            app_t.append(first_frame_seconds([program], app_env))
            min_t.append(first_frame_seconds([minimal], min_env))
        a, m = statistics.median(app_t), statistics.median(min_t)
        print(f"app.first_frame_app_ms {a * 1000:.1f}")
        print(f"app.first_frame_min_ms {m * 1000:.1f}")
        print(f"app.first_frame_ratio {a / m:.2f}", flush=True)

        # Idle memory: the minimal window, then the app signed in on its main window.
        floor = stack.start("appstart-min", [minimal], env=stack.app_env())
        harness.wait_until(lambda: "first frame" in floor.text(), 60, "the minimal window drew nothing")
        time.sleep(IDLE)
        min_rss = rss_kib(floor.pid)
        floor.stop()

        app = stack.start_app()
        harness.wait_until(lambda: "first frame" in app.text(), 90, "the app drew nothing:\n" + app.text())
        screen = app_ui_test.Screen(stack, stack.work)
        screen.find_window(app.pid)
        screen.click("email")
        screen.type(harness.DEMO_EMAIL)
        screen.click("password")
        screen.type(harness.DEMO_PASSWORD)
        screen.click("login")
        # Signed in: the main window downloads the subscription.
        harness.wait_until(lambda: any(e["target"].startswith("/sub/") for e in stack.admin("/admin/journal")), 60,
                           "the app did not reach its main window (no subscription download)")
        time.sleep(IDLE)
        app_rss = rss_kib(app.pid)
        app.stop()
        print(f"app.idle_rss_app_mib {app_rss / 1024:.1f}")
        print(f"app.idle_rss_min_mib {min_rss / 1024:.1f}")
        print(f"app.idle_rss_ratio {app_rss / min_rss:.2f}", flush=True)
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
