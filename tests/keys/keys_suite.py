#!/usr/bin/env python3
"""Every key of the configuration model through the real core, started as the app starts it.

The rows are in rows/*.yaml, one file per scenario: the peers it needs, then cases. A case is a
profile (laid over the scenario's base profile) with the app's settings (laid over the fixture of
what a fresh app sends, app_settings.json) and parameters; the core applies it, and each check of
the case is a row: the keys it covers and the steps that observe their effect from outside (a
request through a listener, a peer's log, a DNS answer, a ClientHello, a log line, a REST reply).
A case's refusals apply a bad fragment and expect the error text of the Part, naming the entry,
with the configuration in force left running. Keys whose effect nothing outside can see are
listed under `unobservable` with the reason.

  keys_suite.py [SCENARIO...]   run scenarios (all when none is named)
  keys_suite.py --coverage      compare the model's keys (vantorel-config-keys) with the rows
  keys_suite.py --list          print the table: key, scenario and case, peer, effect

Run by ctest with VANTOREL_CORE, VANTOREL_CONFIG_KEYS and VANTOREL_SOURCE_DIR set.
"""

import argparse
import copy
import glob
import itertools
import json
import os
import re
import subprocess
import sys
import time
import traceback

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from keysuite import checks, harness, peers  # noqa: E402
from keysuite.harness import Failure  # noqa: E402
from keysuite.template import Vars  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = os.path.join(HERE, "rows")


# Laid over the app's settings in every scenario: a free mixed port, and name servers on loopback
# (the app's own are public resolvers, and its policy and fallback filter need geo data).
BASE_APP = {
    "mixed-port": "${port.mixed}",
    "dns": {
        "nameserver": ["udp://127.0.0.1:${dns.port}"],
        "fallback": [],
        "nameserver-policy": {"=replace": True},
        "proxy-server-nameserver": ["udp://127.0.0.1:${dns.port}"],
        "default-nameserver": ["udp://127.0.0.1:${dns.port}"],
        "fallback-filter": {"geosite": [], "domain": []},
    },
}


BASE_PARAMS = {"test-url": "${web.url}/generate_204"}


def expand(key):
    """Brace lists in a key: "proxies.{ss,ssr}.udp" is two keys."""
    m = re.search(r"\{([^{}]*)\}", key)
    if not m:
        return [key]
    out = []
    for alt in m.group(1).split(","):
        out += expand(key[:m.start()] + alt + key[m.end():])
    return out


def keys_of(item):
    out = []
    for k in item.get("keys", []):
        out += expand(k)
    return out


def load(name):
    with open(os.path.join(ROWS, name + ".yaml")) as f:
        return yaml.safe_load(f)


def scenario_names():
    return sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(ROWS, "*.yaml")))


def as_dict(profile):
    if profile is None:
        return {}
    if isinstance(profile, str):
        return yaml.safe_load(profile) or {}
    return profile


class ServerCore:
    """A second VantorelCore as a peer: the server side of protocols that no Debian program
    speaks, given by its own profile (its `listeners`), routing everything it gets directly.
    Every host name it is asked for is 127.0.0.1 (its hosts table)."""

    def __init__(self, run, spec):
        self.session = harness.Session()
        self.port = harness.free_port()
        profile = harness.merge({"hosts": {"+.test": "127.0.0.1"}, "rules": ["MATCH,DIRECT"]},
                                as_dict(spec.get("profile")))
        app = harness.merge(run.vars.fill(BASE_APP), {"mixed-port": self.port, "dns": {"enhanced-mode": "normal"}})
        app = harness.merge(app, spec.get("app") or {})
        reply = self.session.apply(yaml.safe_dump(profile, sort_keys=False), app,
                                   harness.merge(run.vars.fill(BASE_PARAMS), {"override-dns": True}))
        if reply:
            self.session.close()
            raise Failure(f"the server core refused its profile: {reply}")
        try:
            self.session.start_listener(spec.get("listener-errors") or ())
        except Failure:
            self.session.close()
            raise
        self.logs = self.session.logs

    def log(self):
        return "\n".join(self.session.logs.since(0))

    def wait_log(self, pattern, timeout=5.0):
        return self.session.logs.wait(pattern, 0, timeout)

    def stop(self):
        self.session.close()


class Run:
    """One scenario: its peers, one core session, the cases in order."""

    def __init__(self, name, spec):
        self.name = name
        self.spec = spec
        self.vars = Vars()
        self.stops = []
        self.session = None
        self.ns = None
        self.results = []  # (kind, keys, case, what, status, message)
        self.mark = 0
        self.last_good = None
        self.case = None

    # ---- set-up ----

    def peer(self, name, spec):
        spec = self.vars.fill(spec)
        kind = spec.pop("kind")
        if kind == "http":
            p = peers.HttpTarget(name, spec.get("host", "127.0.0.1"), self.vars.get(spec["certs"]) if spec.get("certs") else None,
                                 spec.get("alpn"), spec.get("port", 0),
                                 self.vars.get(spec["client_ca"]) if spec.get("client_ca") else None)
            for path, body in (spec.get("files") or {}).items():
                p.serve(path, body)
        elif kind == "cproxy":
            p = peers.ConnectProxy()
        elif kind == "capture":
            p = peers.HelloCapture(spec.get("host", "127.0.0.1"))
        elif kind == "quiccap":
            from keysuite.quic_hello import QuicCapture
            p = QuicCapture(spec.get("host", "127.0.0.1"))
        elif kind == "ntp":
            p = peers.NtpServer()
        elif kind == "certs":
            p = peers.Certs(spec.get("names", []))
        elif kind == "dnsmasq":
            p = peers.dnsmasq(spec.get("options", []), spec.get("ns"), spec.get("host", "127.0.0.1"), spec.get("port"))
        elif kind == "dante":
            p = peers.dante(spec.get("ns"), spec.get("host", "127.0.0.1"))
        elif kind == "tinyproxy":
            p = peers.tinyproxy(spec.get("user", ""), spec.get("password", ""), spec.get("connect_ports", []))
        elif kind == "ss":
            p = peers.ss_server(spec["method"], spec["password"], spec.get("extra", []), spec.get("ns"),
                                spec.get("host", "127.0.0.1"))
        elif kind == "v2ray":
            template = json.dumps(spec["config"])
            certs = self.vars.get(spec["certs"]) if spec.get("certs") else None
            p = peers.v2ray(lambda port: json.loads(template.replace('"@port"', str(port))), certs, spec.get("ns"))
        elif kind == "trojan":
            p = peers.trojan(spec["passwords"], spec["fallback"], self.vars.get(spec["certs"]))
        elif kind == "unbound":
            p = peers.unbound(spec["records"], self.vars.get(spec["certs"]))
        elif kind == "pydns":
            p = peers.PyDns(spec.get("a", "127.0.0.9"), spec.get("aaaa", "fd00::9"),
                            self.vars.get(spec["certs"]) if spec.get("certs") else None)
        elif kind == "geo":
            p = peers.GeoFiles(harness.SOURCE)
            web = self.vars.get(spec.get("serve", "web"))
            for n, data in p.files.items():
                web.serve(f"/geo/{n}", data)
        elif kind == "udpecho":
            p = peers.UdpEcho(spec.get("host", "127.0.0.1"))
        elif kind == "reality":
            p = peers.RealityKeys()
        elif kind == "eckey":
            p = peers.EcKeys()
        elif kind == "testserver":
            p = peers.TestServer(spec["server"], spec.get("options"))
        elif kind == "gostrelay":
            from keysuite.gost_relay import GostRelay
            fwd = spec.get("forward")
            p = GostRelay(spec.get("user", ""), spec.get("password", ""),
                          self.vars.get(spec["certs"]) if spec.get("certs") else None,
                          self.vars.get(spec["client_ca"]) if spec.get("client_ca") else None,
                          (fwd.rsplit(":", 1)[0], int(fwd.rsplit(":", 1)[1])) if fwd else None, spec.get("mux", False))
        elif kind == "vlesskey":
            p = peers.VlessEncKeys(spec.get("mode", "native"))
        elif kind == "echkey":
            p = peers.EchKeys(spec.get("public_name", "public.test"), spec.get("config_id", 7))
        elif kind == "wgkey":
            p = peers.WgKeys()
        elif kind == "netns":
            p = peers.NetNS(spec.get("tag", self.name), spec.get("setup", []), spec.get("files"))
        elif kind == "nghttpd":
            p = peers.nghttpd(self.vars.get(spec["certs"]) if spec.get("certs") else None)
        elif kind == "core":
            p = ServerCore(self, spec)
        elif kind == "custom":
            from keysuite import custom
            p = getattr(custom, spec["fn"])(self, **(spec.get("args") or {}))
        else:
            raise Failure(f"unknown peer kind {kind}")
        self.vars.add(name, p)
        if hasattr(p, "stop"):
            self.stops.append(p.stop)
        return p

    def start(self):
        # Every scenario has a name server of its own: the app's DNS settings point at it, so that
        # nothing the core resolves leaves the machine.
        self.peer("dns", {"kind": "dnsmasq", "options": ["--address=/web.test/127.0.0.1",
                                                          "--address=/both.test/127.0.0.1",
                                                          "--address=/other.test/127.0.0.2",
                                                          "--address=/blocked.test/127.0.0.1"]})
        # And an HTTP target: the app's test URL points at it.
        self.peer("web", {"kind": "http"})
        for name, spec in (self.spec.get("peers") or {}).items():
            self.peer(name, copy.deepcopy(spec))
        wrapper = None
        if self.spec.get("core_ns"):
            self.ns = self.vars.fill(self.spec["core_ns"])
            wrapper = os.path.join(self.vars.get("home_tmp") if "home_tmp" in self.vars.values else "/tmp",
                                   f"vkeys-core-{os.getpid()}-{self.name}")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\nexec ip netns exec {self.ns} {harness.CORE} "$@"\n')
            os.chmod(wrapper, 0o755)
            self.stops.append(lambda: os.path.exists(wrapper) and os.unlink(wrapper))
        self.session = harness.Session(wrapper=wrapper)
        self.vars.set("home", self.session.home)

    def generated(self):
        """Cases a scenario's `generate` makes from its table (custom.<fn>(run, **args))."""
        g = self.spec.get("generate")
        if not g:
            return []
        from keysuite import custom
        return getattr(custom, g["fn"])(self, **self.vars.fill(g.get("args") or {}))

    def stop(self):
        if self.session:
            self.session.close()
        for s in reversed(self.stops):
            try:
                s()
            except Exception:
                pass

    # ---- cases ----

    def profile_of(self, case, fragment=None, marker=None):
        if case.get("raw") is not None and fragment is None:
            return self.vars.fill(case["raw"])
        if fragment is not None and isinstance(fragment, dict) and "raw" in fragment:
            return self.vars.fill(fragment["raw"])
        base = as_dict(self.vars.fill(self.spec.get("profile")))
        doc = harness.merge(base, as_dict(self.vars.fill(case.get("profile"))))
        if fragment is not None:
            doc = harness.merge(doc, as_dict(self.vars.fill(fragment)))
        if self.spec.get("route_by_name") and doc.get("proxies"):
            # Each proxy takes the names below <its name>.test, ahead of the case's own rules.
            own = [f"DOMAIN-SUFFIX,{p['name']}.test,{p['name']}" for p in doc["proxies"] if isinstance(p, dict) and "name" in p]
            doc["rules"] = own + list(doc.get("rules") or ["MATCH,DIRECT"])
        if marker:
            groups = list(doc.get("proxy-groups") or [])
            groups.append({"name": marker, "type": "select", "proxies": ["DIRECT"]})
            doc["proxy-groups"] = groups
        return yaml.safe_dump(doc, allow_unicode=True, sort_keys=False)

    def settings_of(self, case, extra=None):
        app = harness.merge(self.vars.fill(BASE_APP), self.vars.fill(self.spec.get("app") or {}))
        app = harness.merge(app, self.vars.fill(case.get("app") or {}))
        params = harness.merge(self.vars.fill(BASE_PARAMS), self.vars.fill(self.spec.get("params") or {}))
        params = harness.merge(params, self.vars.fill(case.get("params") or {}))
        if extra:
            app = harness.merge(app, self.vars.fill(extra.get("app") or {}))
            params = harness.merge(params, self.vars.fill(extra.get("params") or {}))
        return app, params

    def apply_case(self, case, fragment=None, marker=None, extra=None, pid=None):
        app, params = self.settings_of(case, extra)
        profile = self.profile_of(case, fragment, marker)
        return self.session.apply(profile, app, params, profile_id=pid or self.vars.get("pid"))

    def record(self, kind, keys, what, status, message=""):
        self.results.append((kind, keys, self.case.get("name", "?"), what, status, message))
        tag = {"ok": "ok  ", "fail": "FAIL", "awaits": "WAIT", "fixed": "NOW "}[status]
        took = f" ({time.monotonic() - self.check_t0:.1f}s)" if os.environ.get("VANTOREL_KEYS_TIMES") and hasattr(self, "check_t0") else ""
        print(f"{tag} [{self.name}/{self.case.get('name')}]{took} {' '.join(keys)}{': ' + message if message else ''}",
              flush=True)

    def steps(self, item):
        if "steps" in item:
            for s in item["steps"]:
                yield s
        else:
            yield {k: v for k, v in item.items() if k not in ("keys", "note", "awaits", "what")}

    def run_check(self, item, kind="effect"):
        keys = keys_of(item)
        self.check_mark = self.session.logs.mark()
        self.check_t0 = time.monotonic()
        try:
            for step in self.steps(item):
                step = self.vars.fill(step)
                (action, arg), = [(k, v) for k, v in step.items()]
                checks.ACTIONS[action](self, arg)
            status, msg = ("fixed", f"passes now: drop `awaits: {item['awaits']}`") if item.get("awaits") else ("ok", "")
        except Failure as e:
            status, msg = ("awaits", f"{item['awaits']}: {e}") if item.get("awaits") else ("fail", str(e))
            if os.environ.get("VANTOREL_KEYS_VERBOSE"):
                msg += "\n      core log: " + "\n      ".join(self.session.logs.since(self.mark)[-25:])
        except Exception as e:  # a fault of the row or of the driver: reported, the rest goes on
            status, msg = "fail", f"{type(e).__name__}: {e}\n{traceback.format_exc(limit=3)}"
        self.record(kind, keys, item.get("what", ""), status, msg)

    def run_case(self, case):
        self.case = case
        marker = f"keys-{re.sub(r'[^a-z0-9]+', '-', case.get('name', 'case').lower())}"
        # The profile id of the case: provider files of a profile live below providers/<id>.
        self.vars.set("pid", marker)
        os.makedirs(os.path.join(self.session.home, "providers", marker), exist_ok=True)
        self.mark = self.session.logs.mark()
        t0 = time.monotonic()
        for step in case.get("before") or []:
            step = self.vars.fill(step)
            (action, arg), = step.items()
            checks.ACTIONS[action](self, arg)
        reply = self.apply_case(case, marker=marker)
        want = case.get("reply", {"equals": ""})
        try:
            checks._expect_text("updateConfig reply", reply, want)
        except Failure as e:
            self.record("effect", keys_of(case) or ["(apply)"], "the case applies", "fail", str(e))
            return
        if not self.session.running and case.get("listen", True):
            # listener-errors (of the scenario or the case): patterns of the listeners it makes to
            # see them refused; any other listener that does not open fails the case.
            expected = (self.spec.get("listener-errors") or []) + (case.get("listener-errors") or [])
            try:
                self.session.start_listener(expected)
            except Failure as e:
                self.record("effect", keys_of(case) or ["(listen)"], "the listeners open", "fail", str(e))
                return
        if case.get("settle"):
            time.sleep(case["settle"])
        for step in case.get("prepare") or []:
            step = self.vars.fill(step)
            (action, arg), = step.items()
            checks.ACTIONS[action](self, arg)
        self.last_good = marker
        for item in case.get("checks") or []:
            self.run_check(item)
        for bad in case.get("refuse") or []:
            self.refuse(case, bad)
        dt = time.monotonic() - t0
        if dt > 10:
            print(f"     [{self.name}/{case.get('name')}] took {dt:.1f}s", flush=True)

    def refuse(self, case, bad):
        """A bad fragment over the case's profile. One that parses but is refused: the reply names
        the error, and the profile in force before still runs (its marker group is still among the
        app's groups). One whose YAML does not decode onto the configuration (a wrong type): the
        reply is empty, the log line "unmarshalRawConfig error" names the error, and the defaults
        under the app's settings run in its place, as profile loading asks; the case's own
        profile is then applied again for the rows after it."""
        keys = keys_of(bad)
        bad = dict(bad)
        want = bad["error"] if isinstance(bad["error"], dict) else {"has": bad["error"]}
        try:
            if "raw" in bad:
                fragment = {"raw": bad["raw"]}
            else:
                fragment = bad.get("profile")
            mark = self.session.logs.mark()
            reply = self.apply_case(case, fragment, marker="keys-refused", extra=bad, pid="keys-refused")
            undecoded = [l for l in self.session.logs.since(mark) if "unmarshalRawConfig error" in l]
            if reply == "" and undecoded:
                checks._expect_text("the log line of the undecodable fragment", "\n".join(undecoded), want)
                groups = self.session.request("getProxies")
                if self.last_good in groups or "keys-refused" in groups:
                    raise Failure("the undecodable fragment did not give way to the defaults")
                marker = self.last_good
                again = self.apply_case(case, marker=marker)
                if again != "":
                    raise Failure(f"the case's profile did not apply again: {again!r}")
            else:
                checks._expect_text("reply to the bad fragment", reply, want)
                groups = self.session.request("getProxies")
                if self.last_good not in groups or "keys-refused" in groups:
                    raise Failure(f"the configuration in force was replaced: {self.last_good} is "
                                  f"{'still' if self.last_good in groups else 'no longer'} among the groups")
            status, msg = ("fixed", f"passes now: drop `awaits: {bad['awaits']}`") if bad.get("awaits") else ("ok", "")
        except Failure as e:
            status, msg = ("awaits", f"{bad['awaits']}: {e}") if bad.get("awaits") else ("fail", str(e))
        self.record("refusal", keys, "", status, msg)


def run_scenarios(names, only_case=None):
    failed = 0
    totals = []
    for name in names:
        spec = load(name)
        if spec.get("root") and os.geteuid() != 0:
            print(f"skip [{name}]: needs root (network namespaces)")
            continue
        missing = [p for p in spec.get("programs", []) if not peers.program(p)]
        if missing:
            print(f"skip [{name}]: {', '.join(missing)} not installed")
            continue
        run = Run(name, spec)
        t0 = time.monotonic()
        try:
            run.start()
            for case in (spec.get("cases") or []) + run.generated():
                if only_case and only_case not in (case.get("name") or ""):
                    continue
                run.run_case(case)
        except Failure as e:
            if spec.get("awaits"):
                # A scenario whose server side another issue builds: its set-up failing is expected.
                print(f"WAIT [{name}] set-up ({spec['awaits']}): {e}", flush=True)
            else:
                print(f"FAIL [{name}] set-up: {e}", flush=True)
                failed += 1
        finally:
            run.stop()
        bad = [r for r in run.results if r[4] == "fail"]
        waits = [r for r in run.results if r[4] == "awaits"]
        fixed = [r for r in run.results if r[4] == "fixed"]
        failed += len(bad) + len(fixed)
        totals.append((name, len(run.results), len(bad), len(waits), time.monotonic() - t0))
    for name, n, bad, waits, dt in totals:
        print(f"== {name}: {n} rows, {bad} failed, {waits} awaiting other issues, {dt:.1f}s")
    return 1 if failed else 0


# ---- the table and its coverage ----

def table():
    """Every row of every scenario: (key, scenario, case, kind, peers, effect)."""
    rows = []
    for name in scenario_names():
        spec = load(name)
        peer_names = ", ".join(f"{k} ({v.get('kind')})" for k, v in (spec.get("peers") or {}).items())
        generated = []
        if spec.get("generate"):
            from keysuite import custom
            generated = getattr(custom, spec["generate"]["fn"])(None, **(spec["generate"].get("args") or {}))
        for case in (spec.get("cases") or []) + generated:
            for item in case.get("checks") or []:
                effect = item.get("what") or ", ".join(
                    a for s in ([item] if "steps" not in item else item["steps"]) for a in s if a not in ("keys", "awaits", "note"))
                for k in keys_of(item):
                    rows.append((k, name, case.get("name"), "effect", peer_names, effect))
            for bad in case.get("refuse") or []:
                err = bad["error"] if isinstance(bad["error"], str) else json.dumps(bad["error"])
                for k in keys_of(bad):
                    rows.append((k, name, case.get("name"), "refusal", "", f"refused: {err}"))
        for u in spec.get("unobservable") or []:
            for k in keys_of(u):
                rows.append((k, name, "", "unobservable", "", u["why"]))
    return rows


def model_keys():
    tool = os.environ.get("VANTOREL_CONFIG_KEYS")
    if not tool:
        raise SystemExit("VANTOREL_CONFIG_KEYS is not set (the path of vantorel-config-keys)")
    out = subprocess.run([tool], capture_output=True, text=True, check=True).stdout.split()
    keys = set(out)
    app = harness.APP_UPDATE

    def walk(prefix, v):
        keys.add(prefix)
        if isinstance(v, dict) and prefix in ("app.tun", "app.dns", "app.dns.fallback-filter"):
            for k, x in v.items():
                walk(f"{prefix}.{k}", x)
    for k, v in app["config"].items():
        walk(f"app.{k}", v)
    for k in app["params"]:
        keys.add(f"params.{k}")
    keys.add("params.test-url")
    return keys


def coverage():
    model = model_keys()
    rows = table()
    by_key = {}
    for r in rows:
        by_key.setdefault(r[0], set()).add(r[3])
    unknown = sorted(k for k in by_key if k not in model)
    missing = sorted(k for k in model if k not in by_key)
    refusal_only = sorted(k for k, kinds in by_key.items() if kinds == {"refusal"})
    unobservable = sorted(k for k, kinds in by_key.items() if kinds == {"unobservable"})
    print(f"model keys: {len(model)}; with a row: {len(model) - len(missing)}; "
          f"rows: {len(rows)}; effect rows cover {sum(1 for k, v in by_key.items() if 'effect' in v)} keys")
    print(f"unobservable ({len(unobservable)}): {', '.join(unobservable)}")
    print(f"refusal-only ({len(refusal_only)}): {', '.join(refusal_only)}")
    if unknown:
        print(f"rows naming keys the model does not read ({len(unknown)}):\n  " + "\n  ".join(unknown))
    if missing:
        print(f"keys of the model without a row ({len(missing)}):\n  " + "\n  ".join(missing))
    return 1 if unknown or missing else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenarios", nargs="*")
    ap.add_argument("--coverage", action="store_true")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case", help="run only the cases whose name holds this text")
    args = ap.parse_args()
    if args.list:
        for r in sorted(table()):
            print("\t".join(str(x) for x in r))
        return 0
    if args.coverage:
        return coverage()
    return run_scenarios(args.scenarios or scenario_names(), args.case)


if __name__ == "__main__":
    sys.exit(main())
