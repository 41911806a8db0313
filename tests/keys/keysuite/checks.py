"""What a row observes from outside the core: one function per action of a check step. Each
takes the run (its session, peers and values) and the step's arguments, and raises Failure with
what it saw when the expectation does not hold."""

import json
import os
import re
import socket
import sys
import time

from .harness import SOURCE, Failure, run
from .peers import browser_hello, is_grease

sys.path.insert(0, os.path.join(SOURCE, "core"))
from bridge_e2e_test import parse_dig  # noqa: E402  (the bridge test's reading of dig's output)


def _expect_text(what, seen, expect):
    """expect: a text that must occur in seen, or a map with has / lacks / equals / matches."""
    if expect is None:
        return
    if isinstance(expect, str):
        expect = {"has": expect}
    if "equals" in expect and seen != expect["equals"]:
        raise Failure(f"{what}: {seen!r}, expected {expect['equals']!r}")
    for t in _list(expect.get("has")):
        if t not in seen:
            raise Failure(f"{what} lacks {t!r}: {seen[:600]!r}")
    for t in _list(expect.get("lacks")):
        if t in seen:
            raise Failure(f"{what} has {t!r}: {seen[:600]!r}")
    for rx in _list(expect.get("matches")):
        if not re.search(rx, seen, re.S):
            raise Failure(f"{what} does not match {rx!r}: {seen[:600]!r}")


def _list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def curl(run_, via=None, url="", method=None, headers=None, data=None, timeout=6, cacert=None, insecure=False,
         ns=None, extra=None, resolve=None, user=None):
    argv = ["curl", "-s", "-S", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(timeout), "--noproxy", ""]
    if via:
        argv += ["--proxy", via]
    if method:
        argv += ["-X", method]
    for k, v in (headers or {}).items():
        argv += ["-H", f"{k}: {v}"]
    if data is not None:
        argv += ["--data-binary", data]
    if cacert:
        argv += ["--cacert", cacert]
    if insecure:
        argv += ["-k"]
    if resolve:
        argv += ["--resolve", resolve]
    if user:
        argv += ["--proxy-user", user]
    argv += list(extra or [])
    argv.append(url)
    r = run(argv, timeout=timeout + 10, ns=ns or run_.ns)
    body, _, code = r.stdout.rpartition("\n")
    return r.returncode, int(code) if code.isdigit() else 0, body, r.stderr.strip()


def act_get(run_, a):
    """An HTTP request by curl, through `via` (a proxy URL) or straight to `url`. expect: status
    (default 200), body (text or has/lacks), or fail: true (curl fails or the status is not 2xx)."""
    expect = a.get("expect", {})
    tries = a.get("tries", 1)
    for attempt in range(tries):
        rc, status, body, err = curl(run_, a.get("via"), a["url"], a.get("method"), a.get("headers"), a.get("data"),
                                     a.get("timeout", 6), a.get("cacert"), a.get("insecure", False), a.get("ns"),
                                     a.get("curl"), a.get("resolve"), a.get("user"))
        try:
            if expect.get("fail"):
                if rc == 0 and 200 <= status < 300:
                    raise Failure(f"GET {a['url']} via {a.get('via')} succeeded ({status} {body[:200]!r}), expected a failure")
                if "error" in expect:
                    _expect_text("curl's error", err + f" status {status}", expect["error"])
                return
            if rc != 0:
                raise Failure(f"GET {a['url']} via {a.get('via')}: curl {rc}: {err}")
            if status != expect.get("status", 200):
                raise Failure(f"GET {a['url']} via {a.get('via')}: status {status}, expected {expect.get('status', 200)}: {body[:300]!r}")
            _expect_text(f"body of {a['url']}", body, expect.get("body"))
            return
        except Failure:
            if attempt + 1 == tries:
                raise
            time.sleep(0.3)


def act_log(run_, a):
    """The core's log lines since the case was applied (or, with fresh, since this check began):
    has (waited for) / lacks / count (of: a pattern, is: how many lines match it)."""
    mark = run_.check_mark if a.get("fresh") else run_.mark
    for rx in _list(a.get("has")):
        if not run_.session.logs.wait(rx, mark, a.get("timeout", 4)):
            raise Failure(f"no log line matches {rx!r}; lines: {run_.session.logs.since(mark)[-30:]}")
    if "count" in a:
        rx = a["count"]["of"]
        lines = [l for l in run_.session.logs.since(mark) if re.search(rx, l)]
        if len(lines) != a["count"]["is"]:
            raise Failure(f"{len(lines)} log lines match {rx!r}, expected {a['count']['is']}: {lines[:6]}")
    for rx in _list(a.get("lacks")):
        if a.get("settle"):
            time.sleep(a["settle"])
        lines = [l for l in run_.session.logs.since(mark) if re.search(rx, l)]
        if lines:
            raise Failure(f"log lines match {rx!r}: {lines[:5]}")


def dig(server, name, qtype="A", tcp=False, ns=None, timeout=3):
    host, _, port = server.rpartition(":")
    host = host.strip("[]")
    argv = ["dig", "+tries=1", f"+time={timeout}", "-p", port, f"@{host}", name, qtype]
    if tcp:
        argv.append("+tcp")
    r = run(argv, timeout=timeout + 10, ns=ns)
    status, records = parse_dig(r.stdout)
    answers = [{"name": n, "ttl": ttl, "type": t, "data": d} for n, ttl, t, d in records]
    return status, answers, r.stdout


def act_dns(run_, a):
    """A query by dig to server: expect answers (each text must be the data of an answer of the
    asked type), empty (no answer of the type), rcode, ttl, or in: a prefix the answer lies in."""
    expect = a.get("expect", {})
    deadline = time.monotonic() + a.get("within", 0)
    while True:
        status, answers, out = dig(a["server"], a["name"], a.get("type", "A"), a.get("tcp", False), a.get("ns") or run_.ns,
                                   a.get("timeout", 3))
        try:
            datas = [x["data"] for x in answers if x["type"] == a.get("type", "A")]
            if expect.get("noanswer"):
                if datas:
                    raise Failure(f"dig {a['name']}: answers {datas}, expected none to come")
                return datas
            if "rcode" in expect and status != expect["rcode"]:
                raise Failure(f"dig {a['name']} {a.get('type', 'A')} at {a['server']}: status {status}, expected {expect['rcode']}: {out[-500:]}")
            if "rcode" not in expect and status != "NOERROR":
                raise Failure(f"dig {a['name']} {a.get('type', 'A')} at {a['server']}: status {status}: {out[-500:]}")
            if expect.get("empty") and datas:
                raise Failure(f"dig {a['name']}: answers {datas}, expected none")
            for want in _list(expect.get("answers")):
                if want not in datas:
                    raise Failure(f"dig {a['name']} {a.get('type', 'A')}: answers {datas}, expected {want}")
            if "only" in expect and sorted(datas) != sorted(_list(expect["only"])):
                raise Failure(f"dig {a['name']}: answers {datas}, expected exactly {expect['only']}")
            if "in" in expect:
                import ipaddress
                net = ipaddress.ip_network(expect["in"], strict=False)
                if not datas or not all(ipaddress.ip_address(d) in net for d in datas):
                    raise Failure(f"dig {a['name']}: answers {datas}, expected addresses in {expect['in']}")
            if "not_in" in expect:
                import ipaddress
                net = ipaddress.ip_network(expect["not_in"], strict=False)
                if not datas or any(ipaddress.ip_address(d) in net for d in datas):
                    raise Failure(f"dig {a['name']}: answers {datas}, expected addresses outside {expect['not_in']}")
            if "ttl" in expect:
                ttls = [x["ttl"] for x in answers if x["type"] == a.get("type", "A")]
                if not ttls or any(t != expect["ttl"] for t in ttls):
                    raise Failure(f"dig {a['name']}: TTLs {ttls}, expected {expect['ttl']}")
            return datas
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


def act_peer_log(run_, a):
    """A peer's log (a Debian program's output): has (waited for) / lacks."""
    peer = run_.vars.get(a["peer"])
    for rx in _list(a.get("has")):
        if not peer.wait_log(rx, a.get("timeout", 4)):
            raise Failure(f"{a['peer']}'s log has no line matching {rx!r}: {peer.log()[-1500:]}")
    for rx in _list(a.get("lacks")):
        if re.search(rx, peer.log()):
            raise Failure(f"{a['peer']}'s log matches {rx!r}: {peer.log()[-1500:]}")


def act_requests(run_, a):
    """The requests an HTTP target recorded for path (or whose path starts with prefix): count (exact), min,
    header (name to regex, for every one), conns (how many connections they came on)."""
    peer = run_.vars.get(a["peer"])
    deadline = time.monotonic() + a.get("within", 3)
    while True:
        seen = peer.seen(a.get("path"))
        if "prefix" in a:
            seen = [r for r in peer.seen() if r["path"].startswith(a["prefix"])]
        try:
            if "count" in a and len(seen) != a["count"]:
                raise Failure(f"{a['peer']} saw {len(seen)} requests for {a.get('path')}, expected {a['count']}")
            if len(seen) < a.get("min", 1 if "count" not in a else 0):
                raise Failure(f"{a['peer']} saw {len(seen)} requests for {a.get('path')}")
            for name, rx in (a.get("header") or {}).items():
                for r in seen:
                    v = r["headers"].get(name.lower())
                    if rx is None:
                        if v is not None:
                            raise Failure(f"{a['peer']}: request for {r['path']} has {name}: {v}")
                    elif v is None or not re.search(rx, v):
                        raise Failure(f"{a['peer']}: request for {r['path']} has {name}: {v!r}, expected {rx!r}")
            if "conns" in a and len({r["conn"] for r in seen}) != a["conns"]:
                raise Failure(f"{a['peer']}: {len(seen)} requests on {len({r['conn'] for r in seen})} connections, expected {a['conns']}")
            return
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def act_bridge(run_, a):
    """A request of the app's socket protocol: the reply (its text, or its JSON with has/lacks on
    the serialised form)."""
    data = a.get("data")
    if isinstance(data, (dict, list)):
        data = json.dumps(data)
    deadline = time.monotonic() + a.get("within", 0)
    while True:
        reply = run_.session.request(a["method"], data)
        text = reply if isinstance(reply, str) else json.dumps(reply)
        try:
            _expect_text(f"{a['method']} reply", text, a.get("expect"))
            return reply
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


def http_request(host, port, method, path, headers=None, body=b"", timeout=5, tls=None):
    s = socket.create_connection((host, port), timeout=timeout)
    if tls is not None:
        s = tls.wrap_socket(s, server_hostname=host)
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    hdrs = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, body.decode(errors="replace")


def act_rest(run_, a):
    """A request to the REST control server (or another HTTP API): expect status (default 200),
    body, json (key to value that the JSON reply must hold), header (name to regex); tls with
    cacert, and client_cert (a certs peer whose certificate and key are sent)."""
    host, _, port = str(a["addr"]).rpartition(":")
    headers = dict(a.get("headers") or {})
    if a.get("secret"):
        headers["Authorization"] = "Bearer " + a["secret"]
    tls = None
    if a.get("tls"):
        import ssl
        tls = ssl.create_default_context(cafile=a.get("cacert"))
        if a.get("client_cert"):
            c = run_.vars.get(a["client_cert"])
            tls.load_cert_chain(c.cert_path, c.key_path)
    expect = a.get("expect", {})
    deadline = time.monotonic() + a.get("within", 3)
    while True:
        try:
            status, hdrs, body = http_request(host.strip("[]"), int(port), a.get("method", "GET"), a["path"], headers,
                                              (a.get("body") or "").encode(), tls=tls)
        except OSError as e:
            status, hdrs, body = 0, {}, f"connection failed: {e}"
        try:
            if status != expect.get("status", 200):
                raise Failure(f"{a.get('method', 'GET')} {a['path']} at {a['addr']}: status {status}, expected {expect.get('status', 200)}: {body[:300]}")
            _expect_text(f"body of {a['path']}", body, expect.get("body"))
            for k, v in (expect.get("json") or {}).items():
                got = json.loads(body)
                for part in k.split("."):
                    got = got.get(part) if isinstance(got, dict) else None
                if got != v:
                    raise Failure(f"{a['path']}: {k} is {got!r}, expected {v!r}")
            for k, rx in (expect.get("header") or {}).items():
                if not re.search(rx, hdrs.get(k.lower(), "")):
                    raise Failure(f"{a['path']}: header {k} is {hdrs.get(k.lower())!r}, expected {rx!r}")
            return
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def act_listening(run_, a):
    """Whether host:port takes connections (TCP) or answers (UDP: a DNS query), open or not."""
    host = a.get("host", "127.0.0.1")
    want = a.get("open", True)
    deadline = time.monotonic() + a.get("within", 3)
    while True:
        ok = False
        ns = a.get("ns") or run_.ns
        if ns:
            ok = run(["bash", "-c", f"exec 3<>/dev/tcp/{host}/{a['port']}"], ns=ns, timeout=5).returncode == 0
        else:
            try:
                socket.create_connection((host.strip("[]"), a["port"]), timeout=1).close()
                ok = True
            except OSError:
                ok = False
        if ok == want:
            return
        if time.monotonic() >= deadline:
            raise Failure(f"{host}:{a['port']} is {'open' if ok else 'closed'}, expected {'open' if want else 'closed'}")
        time.sleep(0.1)


# The cipher suites and groups of the engine's TLS client when no style is asked for.
PLAIN_SUITES = [4865, 4866, 4867, 49195, 49199, 49196, 49200, 52393, 52392]
PLAIN_GROUPS = [29, 23, 24]


def act_hello(run_, a):
    """The newest ClientHello a capture peer got: sni (None for none), alpn (list), ech_config_id
    (of an outer hello's ECH extension), groups (each one offered), transport (QUIC transport
    parameters by name, of a QUIC capture), like / unlike a browser capture (its cipher suites and
    groups, GREASE aside)."""
    peer = run_.vars.get(a["peer"])
    hellos = peer.wait(a.get("count", 1))
    if not hellos:
        raise Failure(f"{a['peer']} got no ClientHello")
    if "sni" in a:
        # A hello of an earlier row's client may come late (its connection was retried under
        # load): the row's own is the newest that names its server, waited for a while.
        deadline = time.monotonic() + 4
        while not any(x.get("sni") == a["sni"] for x in hellos) and time.monotonic() < deadline:
            time.sleep(0.1)
            hellos = peer.wait(a.get("count", 1))
        own = [x for x in hellos if x.get("sni") == a["sni"]]
        hellos = own or hellos
    h = hellos[-1]
    if "error" in h:
        raise Failure(f"{a['peer']}: {h['error']}: {h.get('raw')!r}")
    if "sni" in a and h["sni"] != a["sni"]:
        raise Failure(f"ClientHello server name {h['sni']!r}, expected {a['sni']!r}")
    if "alpn" in a and h["alpn"] != a["alpn"]:
        raise Failure(f"ClientHello ALPN {h['alpn']}, expected {a['alpn']}")
    if "ech_config_id" in a and h["ech_config_id"] != a["ech_config_id"]:
        raise Failure(f"ClientHello ECH config id {h['ech_config_id']}, expected {a['ech_config_id']} (extensions {h['extensions']})")
    for g in _list(a.get("groups")):
        if g not in h["groups"]:
            raise Failure(f"ClientHello groups {h['groups']} lack {g}")
    for name, want in (a.get("transport") or {}).items():
        got = (h.get("transport") or {}).get(name)
        if got != want:
            raise Failure(f"QUIC transport parameter {name} is {got!r}, expected {want!r} (all: {h.get('transport')})")

    def shape(x):
        return ([v for v in x["suites"] if not is_grease(v)], [g for g in x["groups"] if not is_grease(g)],
                sorted(e for e in x["extensions"] if not is_grease(e)))

    def distance(a, b):
        """How far two hellos' lists are apart: the items in one list of one and not the other's."""
        return sum(len(set(x) ^ set(y)) for x, y in zip(shape(a), shape(b)))
    from .harness import SOURCE
    browsers = {n: browser_hello(n, SOURCE) for n in ("chromium", "firefox")}
    # A style imitates a browser version that drifts from the captured one by a few items: the
    # hello is like a browser when it is nearer that capture than the other and than a hello of
    # no style at all.
    if "like" in a:
        want = browsers[a["like"]]
        other = [b for n, b in browsers.items() if n != a["like"]][0]
        if not (distance(h, want) < distance(h, other) and distance(h, want) < len(set(shape(want)[0]) ^ set(PLAIN_SUITES))):
            raise Failure(f"ClientHello {shape(h)} is not like {a['like']}'s {shape(want)} "
                          f"(distances {distance(h, want)} to it, {distance(h, other)} to the other)")
    if "unlike" in a and distance(h, browsers[a["unlike"]]) <= distance(h, {"suites": PLAIN_SUITES, "groups": PLAIN_GROUPS, "extensions": h["extensions"]}):
        raise Failure(f"ClientHello {shape(h)} is like {a['unlike']}'s")
    peer.clear()
    return h


def act_sh(run_, a):
    """A command (in the run's namespace unless ns is given): expect rc (default 0), out (text or
    has/lacks/matches on its output)."""
    r = run(a["cmd"] if isinstance(a["cmd"], list) else ["bash", "-c", a["cmd"]], ns=a.get("ns", run_.ns),
            timeout=a.get("timeout", 20))
    expect = a.get("expect", {})
    if r.returncode != expect.get("rc", 0):
        raise Failure(f"{a['cmd']}: exit {r.returncode}: {r.stdout[-500:]} {r.stderr[-500:]}")
    _expect_text(f"output of {a['cmd']}", r.stdout, expect.get("out"))
    return r.stdout


def act_wait(run_, a):
    time.sleep(float(a))


def act_apply(run_, a):
    """Applies another profile within the case (a second step of one row), expecting the reply."""
    reply = run_.apply_case(a)
    _expect_text("updateConfig reply", reply, a.get("reply", {"equals": ""}))


def act_call(run_, a):
    from . import custom
    return getattr(custom, a["fn"])(run_, **(a.get("args") or {}))


def act_serve(run_, a):
    """An HTTP target serves a body at a path from now on."""
    run_.vars.get(a["peer"]).serve(a["path"], a["body"], a.get("headers"))


ACTIONS = {name[4:]: fn for name, fn in globals().items() if name.startswith("act_")}


def act_queries(run_, a):
    """What a PyDns peer was asked: name, count (exact) or min, transport, conns (distinct
    connections), option (an EDNS option code that every such query carried, with hex data)."""
    peer = run_.vars.get(a["peer"])
    deadline = time.monotonic() + a.get("within", 2)
    while True:
        seen = [q for q in peer.seen(a.get("name")) if "type" not in a or q["type"] == a["type"]]
        try:
            if "count" in a and len(seen) != a["count"]:
                raise Failure(f"{a['peer']} was asked {len(seen)} times for {a.get('name')}, expected {a['count']}")
            if len(seen) < a.get("min", 1 if "count" not in a else 0):
                raise Failure(f"{a['peer']} was asked {len(seen)} times for {a.get('name')}")
            if "transport" in a and any(q["transport"] != a["transport"] for q in seen):
                raise Failure(f"{a['peer']}: transports {[q['transport'] for q in seen]}, expected {a['transport']}")
            if "conns" in a and len({q["conn"] for q in seen}) != a["conns"]:
                raise Failure(f"{a['peer']}: {len(seen)} queries on {len({q['conn'] for q in seen})} connections, expected {a['conns']}")
            if "option" in a:
                code, _, hexdata = str(a["option"]).partition("=")
                for q in seen:
                    got = q["options"].get(int(code))
                    if got is None or (hexdata and got.hex() != hexdata):
                        raise Failure(f"{a['peer']}: query options {({k: v.hex() for k, v in q['options'].items()})}, expected {a['option']}")
            return
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


ACTIONS["queries"] = act_queries


def proxies_json(run_):
    text = run_.session.request("getProxies")
    return json.loads(text) if text else {}


def act_group(run_, a):
    """A proxy or group as the app sees it (getProxies): absent: true, or fields that must have
    the given values ("all" compares the member list; "last-delay" the last test's outcome, alive
    or dead, in the proxy's own history or, with url, in that URL's: a status outside a group's
    expected ones fails only the URL's; a history still empty is waited for)."""
    deadline = time.monotonic() + a.get("within", 0)
    while True:
        got = proxies_json(run_).get(a["name"])
        try:
            if a.get("absent"):
                if got is not None:
                    raise Failure(f"{a['name']} is among the proxies: {json.dumps(got)[:300]}")
                return
            if got is None:
                raise Failure(f"{a['name']} is not among the proxies")
            for k, v in (a.get("expect") or {}).items():
                if k == "last-delay":
                    h = ((got.get("extra") or {}).get(a["url"]) or {} if a.get("url") else got).get("history") or []
                    where = f"history for {a['url']}" if a.get("url") else "history"
                    if not h or (v == "alive") != bool(h[-1]["delay"]):
                        raise Failure(f"{a['name']}: {where} {h[-3:]}, expected the last delay {v}")
                    continue
                if got.get(k) != v:
                    raise Failure(f"{a['name']}.{k} is {got.get(k)!r}, expected {v!r}")
            return
        except Failure:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


ACTIONS["group"] = act_group


def act_proxied(run_, a):
    """The hosts an HTTP proxy peer of our own (cproxy) was asked for: host (every one of the
    list, waited for), lacks (none of them); with clear, they are forgotten afterwards, so that
    the next check sees only what came after this one."""
    peer = run_.vars.get(a["peer"])
    deadline = time.monotonic() + a.get("within", 3)
    for h in _list(a.get("host")):
        while h not in peer.hosts():
            if time.monotonic() >= deadline:
                raise Failure(f"{a['peer']} was not asked for {h}: {peer.hosts()[-10:]}")
            time.sleep(0.05)
    for h in _list(a.get("lacks")):
        if h in peer.hosts():
            raise Failure(f"{a['peer']} was asked for {h}")
    for name, rx in (a.get("header") or {}).items():
        got = peer.headers[-1].get(name.lower()) if peer.headers else None
        if got is None or not re.search(rx, got):
            raise Failure(f"{a['peer']}'s last request has {name}: {got!r}, expected {rx!r}")
    if a.get("clear"):
        peer.clear()


ACTIONS["proxied"] = act_proxied
