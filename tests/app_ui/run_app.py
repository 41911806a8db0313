#!/usr/bin/env python3
"""scripts/run-app's driver: the app against the fake account service and two ss-server nodes on
loopback, in a private session (own home, settings, session bus and unlocked keyring), on this
display or, with --xvfb, on a headless one. Ctrl-C, SIGTERM and a closed terminal (SIGHUP) stop
everything in order: the app (which stops its core and puts the proxy settings back), the peers,
then the session."""

import argparse
import os
import signal
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def say(text):
    """Prints to the terminal, which may be gone (closed, or its reader ended): what is said then is
    lost, and the run still stops in order."""
    try:
        print(text, flush=True)
    except OSError:
        sys.stdout = open(os.devnull, "w")  # nor at the exit


def confirm_on_request(stack):
    """Each line "qr" on standard input confirms the code the app polls for (the newest)."""
    for line in sys.stdin:
        if line.strip() != "qr":
            continue
        codes = [parse_qs(urlsplit(e["target"]).query).get("device_code", [""])[0]
                 for e in stack.admin("/admin/journal") if e["target"].startswith("/qr_login/status")]
        if not codes:
            say("run-app: the app has not polled a QR code yet (it polls every 5 s)")
            continue
        answer = stack.admin("/admin/qr_confirm", {"device_code": codes[-1]})
        say("run-app: QR code confirmed" if answer.get("ret") == 1 else f"run-app: refused: {answer}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="the build folder (Runner/Vantorel, core/VantorelCore, ...)")
    ap.add_argument("--xvfb", action="store_true", help="headless: Xvfb with openbox, software rendering")
    ap.add_argument("--keep", action="store_true", help="keep the session folder at the end")
    args = ap.parse_args()

    if not args.xvfb and not os.environ.get("DISPLAY"):
        sys.exit("run-app: no DISPLAY; use --xvfb for a headless run")
    stopping = []
    # The children run in sessions of their own (a terminal's signals reach only this driver), so
    # whatever ends the driver must stop them first.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopping.append(1))

    stack = harness.Stack(args.build, keep=args.keep)
    rc = 0
    try:
        if args.xvfb:
            stack.start_xvfb()
        stack.start_session_bus()
        stack.start_peers(nodes=2)
        app = stack.start_app()
        env = stack.env
        say(f"""
Vantorel is running (pid {app.pid}) in a private session: {stack.work}
  account service  {stack.account_base}  (CA {stack.ca_file}); sign in as demo@vantorel.test / demo
  nodes            ss-server on 127.0.0.1:{', '.join(map(str, stack.ss_ports))} ("香港 01", "日本 02")
  an origin        {stack.origin.url}  (the latency tests ask its /generate_204)
  logs             {stack.logs}/ (app.log is the app's console)
Type "qr" and Enter to confirm the QR code the login window shows, as the phone app would.
Once connected, browse through the app's proxy:
  curl -x http://127.0.0.1:{stack.mixed_port} {stack.origin.url}
  GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME={env['XDG_CONFIG_HOME']} gsettings list-recursively org.gnome.system.proxy""")
        if args.xvfb:
            say(f"""Headless on DISPLAY={stack.display}. Take a screenshot:
  DISPLAY={stack.display} import -window root /tmp/vantorel.png
  DISPLAY={stack.display} xdotool search --name . getwindowname %@   (the windows; click with xdotool)""")
        say("Ctrl-C stops everything.")
        threading.Thread(target=confirm_on_request, args=(stack,), daemon=True).start()
        while not stopping:
            if not app.alive():
                say(f"run-app: the app ended (status {app.proc.returncode}); see {app.log_path}")
                rc = 1
                break
            time.sleep(0.2)
    finally:
        say("run-app: stopping the app, the peers and the session")
        stack.stop()
    return rc


if __name__ == "__main__":
    sys.exit(main())
