#!/usr/bin/env python3
"""A second launch of the app against a minimal QGuiApplication (bench/shell.sh): the app runs
offscreen in a private home; each second launch forwards to it and exits. Medians of 15 runs."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, floor = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="vantorel-bench-shell-")
run = os.path.join(work, "run")
os.makedirs(run, mode=0o700)
env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(work, ".config"),
           XDG_DATA_HOME=os.path.join(work, ".local/share"), XDG_CACHE_HOME=os.path.join(work, ".cache"),
           QT_QPA_PLATFORM="offscreen", VANTOREL_CORE_PATH=os.path.join(build, "core/VantorelCore"),
           VANTOREL_ACCOUNT_BASE="https://127.0.0.1:9")
program = os.path.join(build, "Runner/Vantorel")
log = open(os.path.join(work, "first.log"), "w")
first = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
try:
    deadline = time.monotonic() + 60
    seen = ""
    while "app: started" not in seen and time.monotonic() < deadline and first.poll() is None:
        time.sleep(0.1)
        with open(log.name) as f:
            seen = f.read()
    if "app: started" not in seen:
        raise SystemExit("the first instance did not start:\n" + seen[-2000:])

    def timed(args):
        t = time.perf_counter()
        subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        return time.perf_counter() - t

    second, minimal = [], []
    for _ in range(15):
        second.append(timed([program]))
        minimal.append(timed([floor]))
    s, m = statistics.median(second), statistics.median(minimal)
    print(f"shell.second_instance_ms {s * 1000:.1f}")
    print(f"shell.minimal_gui_app_ms {m * 1000:.1f}")
    print(f"shell.second_instance_ratio {s / m:.3f}")
finally:
    first.terminate()
    try:
        first.wait(20)
    except subprocess.TimeoutExpired:
        first.kill()
    shutil.rmtree(work, ignore_errors=True)
