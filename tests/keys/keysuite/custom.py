"""Checks that need more than one action: real clients started for one request, and
comparisons across peers."""

import json
import itertools
import os
import re
import shutil
import struct
import sys
import subprocess
import tempfile
import time

from .harness import Failure, free_port, run
from .peers import accepts, program


def _client_get(argv, port, url, ns=None, what="client"):
    """Starts a local client (its SOCKS port `port`), fetches url through it, stops it."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        if not accepts("127.0.0.1", port, proc=proc):
            raise Failure(f"{what} did not start: {proc.stdout.read1(4000) if proc.poll() is not None else ''}")
        r = run(["curl", "-sS", "--max-time", "8", "--noproxy", "", "--proxy", f"socks5h://127.0.0.1:{port}", url],
                timeout=20, ns=ns)
        if r.returncode != 0:
            raise Failure(f"GET {url} through {what}: curl {r.returncode}: {r.stderr.strip()}")
        return r.stdout
    finally:
        os.killpg(proc.pid, 9)
        proc.wait()


def ss_local_get(run_, server, method, password, url):
    host, _, port = server.rpartition(":")
    local = free_port()
    return _client_get([program("ss-local"), "-s", host, "-p", port, "-l", str(local), "-b", "127.0.0.1", "-k",
                        password, "-m", method], local, url, what="ss-local")


def v2ray_client_get(run_, outbound, url):
    """v2ray with a SOCKS inbound and the given outbound, one request through it."""
    local = free_port()
    conf = {"log": {"loglevel": "warning"},
            "inbounds": [{"port": local, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": True}}],
            "outbounds": [outbound]}
    d = tempfile.mkdtemp(prefix="vkeys-v2c-")
    path = os.path.join(d, "client.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    try:
        return _client_get([program("v2ray"), "-config", path], local, url, what="v2ray client")
    finally:
        subprocess.run(["rm", "-rf", d])


def v2ray_vmess_get(run_, server, port, id, url, security="auto", stream=None):
    out = {"protocol": "vmess", "settings": {"vnext": [{"address": server, "port": int(port),
                                                         "users": [{"id": id, "alterId": 0, "security": security}]}]}}
    if stream:
        out["streamSettings"] = stream
    return v2ray_client_get(run_, out, url)


def reset_conns(run_, peers):
    for name in peers:
        run_.vars.get(name).conns = 0


def dialed(run_, peers, want):
    """How many of the HTTP targets got a connection since reset_conns."""
    ps = [run_.vars.get(n) for n in peers]
    deadline = time.monotonic() + (2 if want > 1 else 0.5)
    while True:
        got = sum(1 for p in ps if p.conns)
        if got == want and (want > 1 or time.monotonic() >= deadline):
            return
        if time.monotonic() >= deadline:
            raise Failure(f"connections: {[(n, p.conns) for n, p in zip(peers, ps)]}; expected {want} targets dialed")
        time.sleep(0.05)


def dns_query_wire(name, qtype=1, qid=0x1234):
    import struct
    q = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q + struct.pack(">HH", qtype, 1)


def dns_answers_wire(msg):
    """The A and AAAA addresses of a DNS response."""
    import ipaddress
    import struct
    qd, an = struct.unpack_from(">HH", msg, 4)
    pos = 12

    def skip_name(p):
        while True:
            l = msg[p]
            if l == 0:
                return p + 1
            if l & 0xC0 == 0xC0:
                return p + 2
            p += 1 + l
    for _ in range(qd):
        pos = skip_name(pos) + 4
    out = []
    for _ in range(an):
        pos = skip_name(pos)
        t, _, _, ln = struct.unpack_from(">HHIH", msg, pos)
        pos += 10
        if t in (1, 28):
            out.append(str(ipaddress.ip_address(msg[pos:pos + ln])))
        pos += ln
    return out


def doh_query(run_, url, name, want=None, secret=None, within=None):
    import base64
    import urllib.request
    q = base64.urlsafe_b64encode(dns_query_wire(name)).rstrip(b"=").decode()
    req = urllib.request.Request(f"{url}?dns={q}", headers={"Accept": "application/dns-message"})
    if secret:
        req.add_header("Authorization", "Bearer " + secret)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read()
    except Exception as e:
        raise Failure(f"DoH query to {url}: {e}")
    got = dns_answers_wire(body)
    if want is not None and want not in got:
        raise Failure(f"DoH answer for {name}: {got}, expected {want}")
    if within is not None:
        import ipaddress
        net = ipaddress.ip_network(within, strict=False)
        if not got or not all(ipaddress.ip_address(a) in net for a in got):
            raise Failure(f"DoH answer for {name}: {got}, expected addresses in {within}")


def fake_ip_connect(run_, dns, name, port, proxy):
    """Asks the core's DNS server for name, then connects to the fake address it gave through the
    SOCKS side of the mixed port (an address, no name): the core must reach the name behind it."""
    from .checks import dig
    status, answers, out = dig(dns, name, ns=run_.ns)
    addrs = [a["data"] for a in answers if a["type"] == "A"]
    if not addrs:
        raise Failure(f"no fake address for {name}: {out[-300:]}")
    r = run(["curl", "-sS", "--max-time", "6", "--noproxy", "", "--socks5", proxy, f"http://{addrs[0]}:{port}/fake-ip"],
            timeout=20, ns=run_.ns)
    if r.returncode != 0 or "/fake-ip" not in r.stdout:
        raise Failure(f"GET http://{addrs[0]}:{port}/fake-ip: {r.returncode} {r.stdout[:200]} {r.stderr.strip()}")


def distinct_conns(run_, peer, names, want):
    p = run_.vars.get(peer)
    conns = {q["conn"] for n in names for q in p.seen(n)}
    if len(conns) != want:
        raise Failure(f"{peer}: queries for {names} came on {len(conns)} connections, expected {want}")


def routed(run_, host, rule, via=None, port=None, ip=None, curl=None, target="REJECT", ok=False):
    """A request for host (or straight to ip) through via (the mixed port's HTTP side by default):
    refused (or passing, with ok), and the routing line names the rule and the target."""
    via = via or f"http://127.0.0.1:{run_.vars.get('port.mixed')}"
    port = port or run_.vars.get("web.port")
    url = f"http://{ip or host}:{port}/routed"
    mark = run_.session.logs.mark()
    argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--noproxy", "", "--proxy", via]
    r = run(argv + [str(x) for x in curl or []] + [url], timeout=15, ns=run_.ns)
    passed = r.returncode == 0 and r.stdout.startswith("2")
    if ok is not None and passed != ok:
        raise Failure(f"GET {url} via {via}: {'passed' if passed else 'failed'} ({r.stdout} {r.stderr.strip()}), expected {'to pass' if ok else 'a refusal'}")
    want = f"match {rule}"
    # A routed connection logs "... match RULE using TARGET", one whose dial failed "dial TARGET (match RULE/...".
    rx = f"(?i)({re.escape(want)}.* using {re.escape(target)}|dial {re.escape(target)} \\({re.escape(want)}/)"
    if not run_.session.logs.wait(rx, mark, 3):
        lines = [l for l in run_.session.logs.since(mark) if "-->" in l]
        raise Failure(f"no routing line with {want!r} using {target}: {lines[-5:]}")


def routed_by_program(run_, name, rule):
    """curl copied under another name: a PROCESS-NAME rule for that name refuses it."""
    d = tempfile.mkdtemp(prefix="vkeys-prog-")
    prog = os.path.join(d, name)
    shutil.copy(program("curl"), prog)
    try:
        mark = run_.session.logs.mark()
        r = run([prog, "-fsS", "-o", "/dev/null", "--max-time", "5", "--noproxy", "", "--proxy",
                 f"http://127.0.0.1:{run_.vars.get('port.mixed')}", f"http://prog.test:{run_.vars.get('web.port')}/"],
                timeout=15, ns=run_.ns)
        if r.returncode == 0:
            raise Failure(f"{name} passed; expected the PROCESS-NAME rule to refuse it")
        if not run_.session.logs.wait(re.escape(f"match {rule}"), mark, 3):
            raise Failure(f"no routing line with match {rule}: {run_.session.logs.since(mark)[-5:]}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


LOOKUP_NAMES = ["ipinfo.io", "api.ip.sb", "ifconfig.me", "ipapi.co", "api.ipify.org"]


def lookup_names_routed(run_, target):
    """The rules in force (the controller's /rules) begin with a DOMAIN rule to target for each
    IP-lookup name, then the profile's MATCH."""
    from .checks import http_request
    api = run_.vars.get("port.api")
    status, _, body = http_request("127.0.0.1", api, "GET", "/rules")
    if status != 200:
        raise Failure(f"/rules: {status} {body[:200]}")
    rules = json.loads(body)["rules"]
    got = [(r["type"], r["payload"], r["proxy"]) for r in rules[:6]]
    want = [("Domain", n, target) for n in LOOKUP_NAMES] + [("Match", "", target)]
    if got != want:
        raise Failure(f"rules in force {got}, expected {want}")


def spread(run_, hosts, peers, want):
    """Requests for hosts through the mixed port; how many of the proxy peers (cproxy) were asked
    for one of them."""
    ps = [run_.vars.get(n) for n in peers]
    before = [len(p.hosts()) for p in ps]
    for h in hosts:
        r = run(["curl", "-sS", "-o", "/dev/null", "--max-time", "5", "--noproxy", "", "--proxy",
                 f"http://127.0.0.1:{run_.vars.get('port.mixed')}", f"http://{h}:{run_.vars.get('web.port')}/spread"],
                timeout=15, ns=run_.ns)
        if r.returncode != 0:
            raise Failure(f"GET {h}: {r.stderr.strip()}")
    used = [n for n, p, b in zip(peers, ps, before) if any(x in hosts for x in p.hosts()[b:])]
    if len(used) != want:
        raise Failure(f"members used: {used}, expected {want} of {peers}")


def reset_requests(run_, peer):
    p = run_.vars.get(peer)
    with p.lock:
        p.requests.clear()


def write_home(run_, name, text):
    """A file below the home folder (for a provider: providers/<profile id>/<name>)."""
    path = os.path.join(run_.session.home, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def tls_hello_routed(run_, port, sni, rule):
    """A TLS client (curl) that names sni, through the SOCKS side of the mixed port to an address:
    the TLS sniffer's name routes it."""
    mark = run_.session.logs.mark()
    run(["curl", "-sS", "-k", "-o", "/dev/null", "--max-time", "5", "--noproxy", "", "--socks5",
         f"127.0.0.1:{run_.vars.get('port.mixed')}", "--resolve", f"{sni}:{port}:127.0.0.1", f"https://{sni}:{port}/"],
        timeout=15, ns=run_.ns)
    if not run_.session.logs.wait(re.escape(f"match {rule}"), mark, 3):
        raise Failure(f"no routing line with match {rule}: {[l for l in run_.session.logs.since(mark) if '-->' in l][-5:]}")


def reset_ntp(run_, peer):
    run_.vars.get(peer).requests = 0


def ntp_asked(run_, peer, min=None, exactly=None, settle=0.0, within=4.0):
    p = run_.vars.get(peer)
    if exactly is not None:
        time.sleep(settle)
        if p.requests != exactly:
            raise Failure(f"the NTP server was asked {p.requests} times, expected {exactly}")
        return
    deadline = time.monotonic() + within
    while p.requests < min:
        if time.monotonic() > deadline:
            raise Failure(f"the NTP server was asked {p.requests} times, expected at least {min}")
        time.sleep(0.1)


def etag_asked(run_, peer, path, want, within=5.0):
    """Waits for a second download of path; whether it asked with If-None-Match."""
    p = run_.vars.get(peer)
    deadline = time.monotonic() + within
    while len(p.seen(path)) < 2:
        if time.monotonic() > deadline:
            raise Failure(f"{peer} saw {len(p.seen(path))} downloads of {path}, expected a second one")
        time.sleep(0.1)
    got = "if-none-match" in p.seen(path)[1]["headers"]
    if got != want:
        raise Failure(f"the second download {'asked' if got else 'did not ask'} with If-None-Match")


def keepalive_timer(run_, hold_ms, at, keepalive, max_left=None):
    """Holds a connection through the mixed port to the web target (which answers after hold_ms)
    and reads, at `at` seconds, the keep-alive timer of the core's socket to the target (ss)."""
    import threading
    web = run_.vars.get("web")
    t = threading.Thread(target=run, args=(["curl", "-sS", "-o", "/dev/null", "--max-time", "10", "--noproxy", "",
                                            "--proxy", f"http://127.0.0.1:{run_.vars.get('port.mixed')}",
                                            f"{web.url}/slow/{hold_ms}"],), kwargs={"timeout": 15, "ns": run_.ns})
    t.start()
    try:
        time.sleep(at)
        r = run(["ss", "-tnopH", "state", "established", "dst", f"127.0.0.1:{web.port}"], ns=run_.ns)
        lines = [l for l in r.stdout.splitlines() if "VantorelCore" in l]
        if not lines:
            raise Failure(f"no socket of the core to the target: {r.stdout}")
        m = re.search(r"timer:\(keepalive,(?:(\d+)min)?([\d.]+)(ms|sec)", lines[0])
        if not keepalive:
            if m:
                raise Failure(f"the socket has a keep-alive timer: {lines[0]}")
            return
        if not m:
            raise Failure(f"the socket has no keep-alive timer: {lines[0]}")
        left = int(m.group(1) or 0) * 60 + float(m.group(2)) / (1000 if m.group(3) == "ms" else 1)
        if max_left is not None and left > max_left:
            raise Failure(f"the keep-alive timer has {left}s left, expected at most {max_left}s: {lines[0]}")
    finally:
        t.join()


def fake_ip_kept(run_, dns):
    """Two names get fake addresses; a new core on the same home folder gives the second name its
    old address when asked for it first."""
    from .checks import dig
    from .harness import Session

    def addr(name):
        status, answers, out = dig(dns, name, ns=run_.ns)
        got = [a["data"] for a in answers if a["type"] == "A"]
        if not got:
            raise Failure(f"no fake address for {name}: {out[-300:]}")
        return got[0]
    first, second = addr("kept-one.test"), addr("kept-two.test")
    home = run_.session.home
    run_.session.running = run_.session.running and run_.session.request("stopListener") is not None and False
    run_.session.core.request("shutdown", timeout=10)
    run_.session.core.close()
    run_.session = Session(home=home)
    reply = run_.apply_case(run_.case, marker=run_.last_good)
    if reply:
        raise Failure(f"the new core refused the profile: {reply}")
    run_.session.start_listener()
    again = addr("kept-two.test")
    if again != second:
        raise Failure(f"kept-two.test had {second} (kept-one.test {first}); after the restart it has {again}")


def unified_delay(run_, proxy, requests, conns):
    web = run_.vars.get("web")
    with web.lock:
        web.requests.clear()
    reply = json.loads(run_.session.request("asyncTestDelay", json.dumps({"proxy-name": proxy, "timeout": 5000})))
    if reply.get("value", -1) <= 0:
        raise Failure(f"the delay test failed: {reply}")
    seen = web.seen("/generate_204")
    if len(seen) != requests or len({r["conn"] for r in seen}) != conns:
        raise Failure(f"the test URL was asked {len(seen)} times on {len({r['conn'] for r in seen})} connections, "
                      f"expected {requests} on {conns}")


def _in_ns(ns, fn, *args, **kw):
    """fn(*args, **kw) of the suite's modules, called in a child process inside namespace ns (or
    here without one); its result (pickled back), or its Failure."""
    if not ns:
        return fn(*args, **kw)
    import pickle
    code = ("import pickle, sys\n"
            f"sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})\n"
            "import keysuite.harness as h\n"
            f"from {fn.__module__} import {fn.__name__} as fn\n"
            "args, kw = pickle.load(sys.stdin.buffer)\n"
            "try:\n    out = (True, fn(*args, **kw))\n"
            "except h.Failure as e:\n    out = (False, str(e))\n"
            "pickle.dump(out, sys.stdout.buffer)\n")
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", code], input=pickle.dumps((args, kw)),
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        raise Failure(f"{fn.__name__} in {ns}: {r.stderr.decode(errors='replace')[-600:]}")
    ok, out = pickle.loads(r.stdout)
    if not ok:
        raise Failure(out)
    return out


def udp_echo(run_, target, port, via=None, user=None, size=12, lost=False):
    """A datagram of size bytes through the SOCKS5 side of the mixed port (or via) comes back from
    the echo (or, with lost, does not)."""
    from .peers import socks5_udp_echo
    payload = os.urandom(int(size))
    try:
        got = _in_ns(run_.ns, socks5_udp_echo, int(via or run_.vars.get("port.mixed")), target, port, payload, user=user,
                     timeout=2.0 if lost else 4.0)
    except Failure:
        if lost:
            return
        raise
    if lost:
        raise Failure(f"a datagram of {size} bytes came back")
    if got != payload:
        raise Failure(f"the echo answered {got[:40]!r} ({len(got)} bytes), expected {payload[:40]!r} ({len(payload)} bytes)")


def udp_echo_routed(run_, proxy, target, port, size=12, lost=False):
    """A datagram through the client's named SOCKS listener udp-<proxy> (whose `proxy` sends all it
    takes to that proxy) comes back from the echo (or, with lost, does not)."""
    udp_echo(run_, target, port, via=run_.vars.get(f"port.udp-{proxy}"), size=size, lost=lost)


def one_server_conn(run_, hosts, server_port):
    """Requests for hosts through the mixed port; afterwards the core holds one connection to the
    server port (the multiplexed session), not one per request."""
    for h in hosts:
        r = run(["curl", "-fsS", "-o", "/dev/null", "--max-time", "6", "--noproxy", "", "--proxy",
                 f"http://127.0.0.1:{run_.vars.get('port.mixed')}", f"http://{h}:{run_.vars.get('web.port')}/mux"],
                timeout=15, ns=run_.ns)
        if r.returncode != 0:
            raise Failure(f"GET {h}: {r.stderr.strip()}")
    r = run(["ss", "-tnpH", "state", "established", "dst", f"127.0.0.1:{server_port}"], ns=run_.ns)
    mine = [l for l in r.stdout.splitlines() if f"pid={run_.session.core.proc.pid}," in l]
    if len(mine) != 1:
        raise Failure(f"the core holds {len(mine)} connections to the server port, expected one: {mine}")


# ---- dial options of every outbound type, counted by the namespace's packet filter ----

# What each dial option makes of an outbound's first packet towards its server, as a condition of
# an iptables rule (iptables, or ip6tables for "ip6"): the port of the rule is the entry's own.
DIAL_OPTIONS = {
    "interface-name": {"entry": {"interface-name": "d-alt"}, "match": "-o d-alt"},
    "routing-mark": {"entry": {"routing-mark": 42}, "match": "-m mark --mark 42"},
    "tfo": {"entry": {"tfo": True}, "match": "-m tcp --tcp-flags SYN SYN --tcp-option 34", "tcp_only": True},
    "mptcp": {"entry": {"mptcp": True}, "match": "-m tcp --tcp-flags SYN SYN --tcp-option 30", "tcp_only": True},
    "ip-version": {"entry": {"ip-version": "ipv6"}, "match": "-d fd99::9", "ip6": True, "server": "dual.test"},
    "dialer-proxy": {"entry": {"dialer-proxy": "via-mark-77"}, "match": "-m mark --mark 77"},
}


def dial_cases(run_, types, first_port=21000):
    """One case: an entry per outbound type and dial option, each to its own port of the
    blackhole address 10.99.0.9 (or dual.test, which has an IPv6 address too), with rows that the
    entry's first packet met the option's condition (or, for an option the type ignores, that its
    packets did not)."""
    entries, checks, rules = [], [], []
    port = int(first_port)
    table = []
    for t in types:
        kind = t["type"]
        for opt, o in DIAL_OPTIONS.items():
            if o.get("tcp_only") and t.get("udp_only"):
                continue
            name = f"d-{kind}-{opt}"
            e = dict(t.get("entry") or {})
            e.update({"name": name, "type": kind})
            if kind != "direct":
                e.update({"server": o.get("server", "10.99.0.9"), "port": port})
            e.update(o["entry"])
            entries.append(e)
            proto = "udp" if t.get("udp_only") else "tcp"
            ignored = opt in (t.get("ignores") or [])
            table.append({"port": port, "proto": proto, "match": o["match"], "ip6": o.get("ip6", False)})
            why = f"{kind}: {opt}" + (" is ignored (the Part says so): its packets do not meet the condition" if ignored else "")
            checks.append({"keys": [f"proxies.{kind}.{opt}"], "what": why,
                           "call": {"fn": "dial_counted", "args": {"port": port, "ignored": ignored}},
                           **({"awaits": t["awaits"]} if t.get("awaits") else {})})
            # A direct entry dials the request's destination: a name with both address families
            # for ip-version, else the blackhole address; its port is the request's.
            host = "dual6.lan" if (kind == "direct" and opt == "ip-version") else f"x.{name}.test"
            rules.append({"host": host, "port": port})
            port += 1
    entries.append({"name": "via-mark-77", "type": "direct", "routing-mark": 77})
    profile = {"proxies": entries, "hosts": {"+.test": "10.99.0.9", "dual.test": ["10.99.0.9", "fd99::9"]},
               "rules": ["DOMAIN,dual6.lan,d-direct-ip-version", "MATCH,DIRECT"]}
    case = {"name": "dial options of every outbound type", "profile": profile,
            "prepare": [{"call": {"fn": "fire_dials", "args": {"table": table, "routes": rules}}}],
            "checks": checks}
    return [case]


def fire_dials(run_, table, routes):
    """Counting rules in the namespace's packet filter (per port: one with the option's condition,
    then one for any packet), then one request through every entry at once (each gives up after
    two seconds), then the counters."""
    import threading
    rules4 = ["*filter", ":OUTPUT ACCEPT [0:0]"]
    rules6 = ["*filter", ":OUTPUT ACCEPT [0:0]"]
    for r in table:
        cond = f"-A OUTPUT -p {r['proto']} --dport {r['port']} {r['match']} -j ACCEPT"
        (rules6 if r["ip6"] else rules4).append(cond)
        for rs in (rules4, rules6):
            rs.append(f"-A OUTPUT -p {r['proto']} --dport {r['port']} -m comment --comment any -j ACCEPT")
    rules4.append("COMMIT")
    rules6.append("COMMIT")
    for tool, rs in (("iptables-restore", rules4), ("ip6tables-restore", rules6)):
        r = subprocess.run(["ip", "netns", "exec", run_.ns, tool], input="\n".join(rs) + "\n", capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"{tool}: {r.stderr}")
    mixed = run_.vars.get("port.mixed")

    def one(route):
        url = f"http://{route['host']}:{route['port']}/"
        run(["curl", "-s", "-o", "/dev/null", "--max-time", "2", "--noproxy", "", "--proxy", f"http://127.0.0.1:{mixed}", url],
            timeout=10, ns=run_.ns)
    threads = [threading.Thread(target=one, args=(r,)) for r in routes]
    for i in range(0, len(threads), 24):
        batch = threads[i:i + 24]
        for t in batch:
            t.start()
        for t in batch:
            t.join()
    counts = {}
    for tool in ("iptables", "ip6tables"):
        out = run([tool, "-L", "OUTPUT", "-v", "-x", "-n"], ns=run_.ns).stdout
        for line in out.splitlines():
            m = re.search(r"dpt:(\d+)", line)
            f = line.split()
            if m and f and f[0].isdigit():
                slot = "any" if "/* any */" in line else "cond"
                c = counts.setdefault(int(m.group(1)), {"cond": 0, "any": 0})
                c[slot] += int(f[0])
    run_.dial_counts = counts


def dial_counted(run_, port, ignored=False):
    c = getattr(run_, "dial_counts", {}).get(int(port), {"cond": 0, "any": 0})
    if ignored:
        if c["cond"] or not c["any"]:
            raise Failure(f"port {port}: {c['cond']} packets met the condition, {c['any']} others; expected none and some")
        return
    if c["cond"] == 0:
        raise Failure(f"no packet to port {port} met the option's condition ({c['any']} others were sent)")


# ---- peers and checks inside network namespaces ----

class _Stoppable:
    def __init__(self, proc=None, port=0):
        self.proc, self.port = proc, port

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


def lan_side(run_, ns):
    """The other host's end of the veth pair: 10.55.0.2/24."""
    r = run(["sh", "-c", "ip addr add 10.55.0.2/24 dev v-lan && ip link set v-lan up && ip link set lo up"], ns=ns)
    if r.returncode != 0:
        raise Failure(f"lan side: {r.stderr}")
    return _Stoppable()


HTTP_SCRIPT = """
import http.server, socket, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = self.path.encode()
        if self.path == "/mss":
            b = str(self.connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


def http_in_ns(run_, ns, addr):
    """An HTTP server inside a namespace that answers each GET with its path, and /mss with the
    connection's maximum segment size (what the client's SYN announced, less the options)."""
    from .peers import accepts
    port = free_port()
    proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", HTTP_SCRIPT, addr, str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    if not accepts(addr, port, ns=ns, proc=proc):
        raise Failure("the HTTP server in the namespace did not start")
    return _Stoppable(proc, port)


UDP_ECHO_SCRIPT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((sys.argv[1], 0))
while True:
    d, a = s.recvfrom(65536)
    (other if sys.argv[3] == "1" else s).sendto(d, a)
"""


def udp_echo_in_ns(run_, ns, addr, other_port=False):
    """A UDP echo inside a namespace; with other_port, it answers from another port than the one
    it was sent to."""
    port = free_port()
    proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", UDP_ECHO_SCRIPT, addr, str(port),
                             "1" if other_port else "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 5
    while f":{port} " not in run(["ss", "-unlH"], ns=ns).stdout:
        if time.monotonic() > deadline or proc.poll() is not None:
            raise Failure("the UDP echo in the namespace did not start")
        time.sleep(0.05)
    return _Stoppable(proc, port)


def tfo_passive(run_, port, want):
    """Two TCP Fast Open connections to port; whether the kernel took data in a SYN."""
    def count():
        out = run(["nstat", "-az", "TcpExtTCPFastOpenPassive"], ns=run_.ns).stdout
        m = re.search(r"TcpExtTCPFastOpenPassive\s+(\d+)", out)
        return int(m.group(1)) if m else 0
    before = count()
    for _ in range(2):
        run(["curl", "-s", "-o", "/dev/null", "--max-time", "2", "--tcp-fastopen", f"http://127.0.0.1:{port}/"], ns=run_.ns)
    got = count() > before
    if got != want:
        raise Failure(f"data in a SYN {'was' if got else 'was not'} taken (TcpExtTCPFastOpenPassive)")


def far_side(run_, ns, addr, dev):
    """The other end of a veth pair in another namespace: its address, up."""
    r = run(["sh", "-c", f"ip addr add {addr} dev {dev} && ip link set {dev} up && ip link set lo up"], ns=ns)
    if r.returncode != 0:
        raise Failure(f"far side: {r.stderr}")
    return _Stoppable()


def recorded_method(run_, peer, path, method):
    seen = run_.vars.get(peer).seen(path)
    if not seen or any(r["method"] != method for r in seen):
        raise Failure(f"{peer}: requests for {path} came with {[r['method'] for r in seen]}, expected {method}")


def xhttp_requests(run_, peer, prefix, host, header, method, session_key, seq_header, pad_header, pad_len):
    """The XHTTP requests a recorder saw under prefix: at the host, with the extra header, one
    upload of the method with the session in the query and the sequence in its header, and the
    padding in its header."""
    p = run_.vars.get(peer)
    deadline = time.monotonic() + 3
    while True:
        seen = [r for r in p.seen() if r["path"].startswith(prefix + "/")]
        ups = [r for r in seen if r["method"] == method]
        if ups or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if not seen:
        raise Failure(f"{peer} saw no request under {prefix}/: {[r['path'] for r in p.seen()][-5:]}")
    problems = []
    for r in seen:
        h = r["headers"]
        if h.get("host") != host:
            problems.append(f"host {h.get('host')}")
        if header.lower() not in h:
            problems.append(f"no {header}")
        if h.get(pad_header.lower()) != "X" * pad_len:
            problems.append(f"padding {h.get(pad_header.lower())!r}")
        if f"{session_key}=" not in r["path"]:
            problems.append(f"no {session_key} in {r['path']}")
    if not ups:
        problems.append(f"no {method} upload among {[r['method'] for r in seen]}")
    elif seq_header.lower() not in ups[0]["headers"]:
        problems.append(f"the upload lacks {seq_header}")
    if problems:
        raise Failure(f"XHTTP requests: {sorted(set(problems))}")


def path_longer(run_, peer, prefix, by):
    seen = [r for r in run_.vars.get(peer).seen() if r["path"].startswith(prefix)]
    if not seen or len(seen[0]["path"]) < len(prefix) + by:
        raise Failure(f"{peer}: paths {[r['path'][:60] for r in seen][:3]}, expected {prefix} and at least {by} more characters")


# ---- a far host of VPN servers: wireguard-go, sshd, openvpn ----

def veth_between(run_, a, b, a_addr, b_addr, name="v-vpn"):
    """A veth pair from namespace a (a_addr) to namespace b (b_addr)."""
    for line, ns in ((f"ip link add {name}-a type veth peer name {name}-b && ip link set {name}-b netns {b}", a),
                     (f"ip addr add {a_addr} dev {name}-a && ip link set {name}-a up", a),
                     (f"ip addr add {b_addr} dev {name}-b && ip link set {name}-b up && ip link set lo up", b)):
        r = run(["sh", "-c", line], ns=ns)
        if r.returncode != 0:
            raise Failure(f"veth: {line}: {r.stderr}")
    return _Stoppable()


class WgGo(_Stoppable):
    pass


# wireguard-go's control socket (/var/run/wireguard/NAME.sock) is one for the whole machine, across
# network namespaces: each far end gets a name of its own, so that suites running at the same time
# (and two far ends of one suite) do not take each other's device.
_wg_names = {}
_wg_count = itertools.count()


def wireguard_far(run_, ns, private, peer_public, psk, port, addr, peer_ip):
    """wireguard-go on an interface of its own in namespace ns with the tunnel address addr,
    listening on port, one peer (the engine) with the key peer_public, the pre-shared key psk and
    peer_ip."""
    dev = f"wgk{os.getpid()}-{next(_wg_count)}"
    d = tempfile.mkdtemp(prefix="vkeys-wg-")
    log = os.path.join(d, "wg.log")
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                             "wireguard-go", "-f", dev], stdout=open(log, "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)
    deadline = time.monotonic() + 5
    while run(["wg", "show", dev], ns=ns).returncode != 0:
        if time.monotonic() > deadline or proc.poll() is not None:
            raise Failure(f"wireguard-go did not start: {open(log).read()}")
        time.sleep(0.05)
    conf = os.path.join(d, "wg.conf")
    with open(conf, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\nListenPort = {port}\n\n[Peer]\nPublicKey = {peer_public}\n"
                f"PresharedKey = {psk}\nAllowedIPs = {peer_ip}/32\n")
    for line in (f"wg setconf {dev} {conf}", f"ip addr add {addr} dev {dev}", f"ip link set {dev} up"):
        r = run(["sh", "-c", line], ns=ns)
        if r.returncode != 0:
            raise Failure(f"wireguard: {line}: {r.stderr}")
    w = WgGo(proc, int(port))
    w.dir = d
    w.ns = ns
    _wg_names[ns] = dev
    return w


def wg_handshaken(run_, ns="", peer_public=""):
    """Whether the far wireguard-go in ns has completed a handshake with the engine."""
    dev = _wg_names.get(ns)
    if not dev:
        raise Failure(f"no wireguard-go was started in namespace {ns!r}")
    out = run(["wg", "show", dev, "latest-handshakes"], ns=ns).stdout
    if not re.search(r"\t[1-9]\d*", out):
        raise Failure(f"no handshake: {out!r}")


class _Daemon(_Stoppable):
    """A server started in a namespace, its folder and log."""

    def __init__(self, proc, port, d, log):
        super().__init__(proc, port)
        self.dir, self.logpath = d, log

    def log(self):
        try:
            return open(self.logpath, errors="replace").read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.log()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _keygen(path, passphrase=""):
    r = subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "keys", "-f", path], capture_output=True)
    if r.returncode != 0:
        raise Failure(f"ssh-keygen: {r.stderr}")


def sshd_far(run_, ns, addr, port):
    """sshd in namespace ns on addr:port with its own ed25519 host key, accepting root by a key of
    the suite's (plain and passphrase-protected) and trying passwords (none of which matches)."""
    from .peers import accepts
    d = tempfile.mkdtemp(prefix="vkeys-sshd-")
    os.makedirs("/run/sshd", exist_ok=True)
    _keygen(f"{d}/host")
    _keygen(f"{d}/client")
    _keygen(f"{d}/locked", "keys-phrase")
    with open(f"{d}/authorized_keys.root", "w") as f:
        f.write(open(f"{d}/client.pub").read() + open(f"{d}/locked.pub").read())
    with open(f"{d}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress {addr}\nHostKey {d}/host\nPidFile {d}/sshd.pid\n"
                f"AuthorizedKeysFile {d}/authorized_keys.%u\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                "PermitRootLogin yes\nAllowTcpForwarding yes\nLogLevel DEBUG1\n")
    log = f"{d}/sshd.log"
    proc = subprocess.Popen(["ip", "netns", "exec", ns, program("sshd"), "-D", "-e", "-f", f"{d}/sshd_config"],
                            stdout=open(log, "w"), stderr=subprocess.STDOUT, start_new_session=True)
    if not accepts(addr, int(port), ns=ns, proc=proc):
        raise Failure(f"sshd did not start: {open(log).read()[-800:]}")
    s = _Daemon(proc, int(port), d, log)
    s.host_pub = open(f"{d}/host.pub").read().strip()
    s.client_key = open(f"{d}/client").read()
    s.locked_key = open(f"{d}/locked").read()
    s.locked_pub = open(f"{d}/locked.pub").read().strip()
    return s


def openvpn_far(run_, ns, local, net, port=1194, proto="udp", client_cert=False, cipher="AES-128-GCM", auth="SHA256"):
    """openvpn 2.6 in namespace ns as a server on local:port (proto udp or tcp) with the test PKI
    of tests/support/openvpn_pki.sh, tls-crypt, the one data cipher and HMAC digest given, the
    tunnel net <net>.0/24 (its own address <net>.1), and either logins of alice / s3cret or, with
    client_cert, the client certificate of the PKI instead."""
    from .harness import SOURCE
    d = tempfile.mkdtemp(prefix="vkeys-ovpn-")
    pki = f"{d}/pki"
    r = subprocess.run(["sh", os.path.join(SOURCE, "tests", "support", "openvpn_pki.sh"), pki], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"openvpn_pki.sh: {r.stderr}")
    who = ("" if client_cert else
           f"verify-client-cert none\nusername-as-common-name\nscript-security 2\nauth-user-pass-verify {pki}/check.sh via-file\n")
    with open(f"{d}/server.conf", "w") as f:
        f.write(f"dev tun\nproto {'tcp-server' if proto == 'tcp' else 'udp'}\nlocal {local}\nport {port}\ntopology subnet\nserver {net}.0 255.255.255.0\n"
                f"ca {pki}/ca.crt\ncert {pki}/server.crt\nkey {pki}/server.key\ndh none\ndata-ciphers {cipher}\n"
                f"auth {auth}\ndisable-dco\nverb 3\ntls-crypt {pki}/tc.key\n{who}"
                f"push \"dhcp-option DNS {net}.1\"\n")
    log = f"{d}/server.log"
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "openvpn", "--config", f"{d}/server.conf"],
                            stdout=open(log, "w"), stderr=subprocess.STDOUT, start_new_session=True)
    s = _Daemon(proc, port, d, log)
    deadline = time.monotonic() + 10
    while not ("Initialization Sequence Completed" in s.log() and
               f"inet {net}.1/" in run(["ip", "addr"], ns=ns).stdout):
        if time.monotonic() > deadline or proc.poll() is not None:
            s.stop()
            raise Failure(f"openvpn did not start: {s.log()[-800:]}")
        time.sleep(0.1)
    s.cert = open(f"{pki}/client.crt").read()
    s.key = open(f"{pki}/client.key").read()
    s.ca = open(f"{pki}/ca.crt").read()
    s.tls_crypt = open(f"{pki}/tc.key").read()
    return s


# ---- the REALITY fallback's rate limits ----

def _fallback_flow(port, sni, path, upload, seconds):
    """Bytes that went through a REALITY listener's fallback in `seconds`: downloaded (a GET of
    path) or, with upload, sent (a POST that never ends), over TLS with the server name sni."""
    import socket as so
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    raw = so.socket()
    raw.setsockopt(so.SOL_SOCKET, so.SO_SNDBUF, 32768)
    raw.setsockopt(so.SOL_SOCKET, so.SO_RCVBUF, 32768)
    raw.settimeout(5)
    raw.connect(("127.0.0.1", int(port)))
    c = ctx.wrap_socket(raw, server_hostname=sni)
    moved = 0
    try:
        if upload:
            c.sendall(f"POST {path} HTTP/1.1\r\nHost: {sni}\r\nContent-Length: {1 << 30}\r\n\r\n".encode())
        else:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: {sni}\r\n\r\n".encode())
        c.settimeout(0.2)
        chunk = b"u" * 16384
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if upload:
                    moved += c.send(chunk)
                else:
                    got = c.recv(65536)
                    if not got:
                        break
                    moved += len(got)
            except (so.timeout, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                continue
    finally:
        raw.close()
    return moved


def fallback_limited(run_, sni, path, ports, site="tlsweb", seconds=2.0):
    """Through the fallback of each REALITY listener (ports, at once): the first 64 KiB go at once
    each way, then a burst of 64 KiB and 16 KiB a second (taken by whole writes of the relay), so
    that in `seconds` more than 96 KiB but no more than the limits let by (and socket buffers hold,
    for uploads) went through, far from the unlimited flow of a loopback."""
    import concurrent.futures as cf
    run_.vars.get(site).serve(path, os.urandom(4 << 20))
    jobs = [(p, up) for p in ports for up in (False, True)]
    with cf.ThreadPoolExecutor(len(jobs)) as ex:
        res = list(ex.map(lambda j: _fallback_flow(j[0], sni, path, j[1], seconds), jobs))
    problems = []
    for (p, up), n in zip(jobs, res):
        low, high = 96 << 10, (2 << 20 if up else 512 << 10)
        if not low <= n <= high:
            problems.append(f"port {p} {'upload' if up else 'download'}: {n} bytes")
    if problems:
        raise Failure(f"fallback flows outside 96 KiB .. the limit: {problems}")


# ---- UDP of programs in a namespace (through a TUN device) ----

def _udp_exchange(host, port, sends=1, gap=0.0, timeout=3.0):
    """Datagrams from one socket to host:port, gap seconds apart; the answers' senders (None
    for a datagram that got no answer)."""
    import socket as so
    addr = so.gethostbyname(host)
    s = so.socket(so.AF_INET, so.SOCK_DGRAM)
    s.settimeout(timeout)
    out = []
    try:
        for i in range(int(sends)):
            if i:
                time.sleep(gap)
            s.sendto(b"keys-%d" % i, (addr, int(port)))
            try:
                _, frm = s.recvfrom(2048)
                out.append(list(frm))
            except so.timeout:
                out.append(None)
    finally:
        s.close()
    return out


def udp_from_ns(run_, host, port, sends=1, gap=0.0, answered=True):
    """Datagrams of a program in the run's namespace to host:port (resolved there), gap seconds
    apart, from one socket: each answered (or, with answered false, none)."""
    got = _in_ns(run_.ns, _udp_exchange, host, port, sends, gap, 3.0 if answered else 2.0)
    if answered and None in got:
        raise Failure(f"datagrams to {host}:{port} were not all answered: {got}")
    if not answered and any(g is not None for g in got):
        raise Failure(f"datagrams to {host}:{port} were answered: {got}")


# ---- the KCP tunnel of the Shadowsocks listener, against kcptun's client ----

def kcptun_client(run_, remote, flags=()):
    """kcptun-client listening on a free local port for TCP and tunnelling it over KCP to remote
    (host:port), with the flags given (--key, --crypt, ...)."""
    from .peers import start_on_free_port
    return start_on_free_port("kcptun-client", lambda peer, port: [
        program("kcptun-client"), "-l", f"127.0.0.1:{port}", "-r", remote, "--quiet"] + [str(f) for f in flags])


def _capture(filter_, seconds, fn):
    """The packets (tcpdump -v -x text, one block a packet) on the loopback that match filter_
    while fn runs, and for seconds after."""
    d = tempfile.mkdtemp(prefix="vkeys-cap-")
    out = open(f"{d}/cap.txt", "w")
    p = subprocess.Popen(["tcpdump", "-i", "lo", "-nn", "-v", "-x", "-l", "-U"] + filter_.split(),
                         stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(0.5)
    try:
        fn()
        time.sleep(seconds)
    finally:
        p.terminate()
        p.wait(5)
        out.close()
    text = open(f"{d}/cap.txt").read()
    shutil.rmtree(d, ignore_errors=True)
    blocks, cur = [], []
    for line in text.splitlines():
        if line and not line[0].isspace() and cur:
            blocks.append(cur)
            cur = []
        cur.append(line)
    if cur:
        blocks.append(cur)
    pkts = []
    for b in blocks:
        head = " ".join(b)
        m = re.search(r"tos (0x[0-9a-f]+).*?length (\d+)\)", head)
        t = re.match(r"(\d+):(\d+):(\d+\.\d+)", b[0])
        hexs = "".join(w for l in b if re.match(r"\s+0x[0-9a-f]+:", l) for w in l.split(":", 1)[1].split())
        if m and t:
            pkts.append({"tos": int(m.group(1), 16), "iplen": int(m.group(2)), "bytes": bytes.fromhex(hexs),
                         "at": int(t.group(1)) * 3600 + int(t.group(2)) * 60 + float(t.group(3))})
    return pkts


def kcp_server_packets(run_, port, via, url, idle=2.5, tos=None, max_ip_len=None, kcp_wnd=None, idle_packets=None,
                       rate=None):
    """A download of url through the mixed-port proxy via (which goes through kcptun-client to the
    listener's KCP port), with the packets the listener sends from port captured: each with the
    IP header's TOS byte tos, none longer than max_ip_len, KCP segments (under crypt none: a
    20-byte nonce and checksum, an 8-byte error correction header, then conv, cmd, frg and a
    little-endian window) announcing kcp_wnd, at least idle_packets in the idle seconds after the download, and a download of no
    more than rate bytes a second."""
    state = {}

    def fetch():
        t0 = time.monotonic()
        r = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "3", "--noproxy", "",
                 "--proxy", f"http://127.0.0.1:{via}", url], timeout=15)
        lt = time.localtime()
        state["got"], state["took"] = int(r.stdout.strip() or 0), time.monotonic() - t0
        state["end"] = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (time.time() % 1)
    pkts = _capture(f"udp and src port {port}", idle, fetch)
    problems = []
    if not pkts:
        raise Failure(f"no packets from the listener's port {port}")
    if tos is not None and any(p["tos"] != tos for p in pkts):
        problems.append(f"TOS {sorted({p['tos'] for p in pkts})}, expected {tos}")
    if max_ip_len is not None and max(p["iplen"] for p in pkts) > max_ip_len:
        problems.append(f"packets of up to {max(p['iplen'] for p in pkts)} bytes, expected at most {max_ip_len}")
    if kcp_wnd is not None:
        wnds = set()
        for p in pkts:
            # IP and UDP headers, the nonce and checksum, then the error correction header (sequence,
            # type 0xf1 for data, size) before the segment.
            fec = p["bytes"][20 + 8 + 20:]
            if len(fec) >= 16 and struct.unpack_from("<H", fec, 4)[0] == 0xf1:
                wnds.add(struct.unpack_from("<H", fec, 8 + 6)[0])
        if kcp_wnd not in wnds:
            problems.append(f"KCP windows {sorted(wnds)[:10]}, expected {kcp_wnd} among them")
    if idle_packets is not None:
        later = [p for p in pkts if p["at"] > state["end"] + 0.2]
        if len(later) < idle_packets:
            problems.append(f"{len(later)} packets in the {idle} idle seconds after the download, expected at least {idle_packets}")
    if rate is not None and state.get("got", 0) > rate * 3 + (64 << 10):
        problems.append(f"{state.get('got')} bytes in 3 s, more than the rate of {rate} bytes a second lets by")
    if problems:
        raise Failure("; ".join(problems))


def serve_random(run_, peer, path, size):
    """An HTTP target peer answers path with size random bytes."""
    run_.vars.get(peer).serve(path, os.urandom(int(size)))


def udp_sizes(run_, port, via, url, low, high, direction="dst", first=0):
    """A request through the mixed-port proxy via, with the UDP datagrams to (direction dst) or
    from (src) port on the loopback captured: every one (or the first ones) between low and high
    bytes of IP length."""
    def fetch():
        run(["curl", "-sS", "-o", "/dev/null", "--max-time", "5", "--noproxy", "", "--proxy",
             f"http://127.0.0.1:{via}", url], timeout=15)
    pkts = _capture(f"udp and {direction} port {port}", 0.3, fetch)
    if not pkts:
        raise Failure(f"no datagrams {'to' if direction == 'dst' else 'from'} port {port}")
    sizes = sorted({p["iplen"] for p in (pkts[:int(first)] if first else pkts)})
    if sizes[0] < int(low) or sizes[-1] > int(high):
        raise Failure(f"datagram sizes {sizes[:5]} .. {sizes[-5:]}, expected all within {low} .. {high}")


def concurrent_conns(run_, hosts, server_port, conns):
    """Requests for hosts at once through the mixed port, which the web target holds until every
    one has reached it: while all of them run, the core holds `conns` connections to the server
    port that it did not hold before."""
    web = run_.vars.get("web")
    tag = f"conns-{os.getpid()}-{time.monotonic_ns()}"
    path = f"/hold/{tag}"

    def held():
        r = run(["ss", "-tnpH", "state", "established", "dst", f"127.0.0.1:{server_port}"], ns=run_.ns)
        return {l.split()[2] for l in r.stdout.splitlines() if f"pid={run_.session.core.proc.pid}," in l}
    before = held()
    procs = [subprocess.Popen(["curl", "-fsS", "-o", "/dev/null", "--max-time", "30", "--noproxy", "", "--proxy",
                               f"http://127.0.0.1:{run_.vars.get('port.mixed')}", f"http://{h}:{run_.vars.get('web.port')}{path}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for h in hosts]
    # Counted once every request is held at the target, so each one's stream is open: requests that
    # started late under load cannot find an earlier one's stream already closed.
    try:
        deadline = time.monotonic() + 20
        while len(web.seen(path)) < len(hosts) and time.monotonic() < deadline and all(p.poll() is None for p in procs):
            time.sleep(0.05)
        arrived = len(web.seen(path))
        during = len(held() - before)
    finally:
        web.release(tag)
    errs = []
    for p in procs:
        _, err = p.communicate(timeout=30)
        if p.returncode != 0:
            errs.append(err.decode(errors="replace").strip())
    if errs:
        raise Failure(f"requests failed: {errs}")
    if arrived < len(hosts):
        raise Failure(f"{arrived} of {len(hosts)} requests reached the target in 20 s")
    if during != int(conns):
        raise Failure(f"the core opened {during} connections to the server port while {len(hosts)} requests ran, expected {conns}")


def _nghttpd_requests(log, prefix):
    """The requests in nghttpd's verbose log whose path starts with prefix: each with its session
    id, stream id, time (seconds since the session began) and header fields."""
    reqs = {}
    for m in re.finditer(r"\[id=(\d+)\] \[\s*([\d.]+)\] recv \(stream_id=(\d+)\) ([^\n]+)", log):
        sid, t, stream, field = int(m.group(1)), float(m.group(2)), int(m.group(3)), m.group(4)
        name, _, value = field.partition(": ")
        r = reqs.setdefault((sid, stream), {"session": sid, "stream": stream, "t": t, "headers": {}})
        r["headers"].setdefault(name.lower(), value)
    return [r for r in reqs.values() if r["headers"].get(":path", "").startswith(prefix)]


def xhttp_seen(run_, peer, prefix, min_posts=0, max_post_bytes=None, sessions=None, header=None, lacks_header=None):
    """What an nghttpd peer saw of the XHTTP requests under prefix: at least min_posts uploads,
    each no longer than max_post_bytes; exactly `sessions` HTTP/2 connections carrying them; each
    request with (or without) the header name given."""
    p = run_.vars.get(peer)
    deadline = time.monotonic() + 3
    while True:
        reqs = _nghttpd_requests(p.log(), prefix)
        posts = [r for r in reqs if r["headers"].get(":method") in ("POST", "PUT", "PATCH")]
        if reqs and len(posts) >= min_posts or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    problems = []
    if not reqs:
        raise Failure(f"{peer} saw no request under {prefix}")
    if len(posts) < min_posts:
        problems.append(f"{len(posts)} uploads, expected at least {min_posts}")
    if max_post_bytes is not None:
        big = [r["headers"].get("content-length") for r in posts if int(r["headers"].get("content-length", "0")) > int(max_post_bytes)]
        if big:
            problems.append(f"uploads of {big} bytes, more than {max_post_bytes}")
    if sessions is not None and len({r["session"] for r in reqs}) != int(sessions):
        problems.append(f"{len({r['session'] for r in reqs})} HTTP/2 connections, expected {sessions}")
    for r in reqs:
        if header and header.lower() not in r["headers"]:
            problems.append(f"{r['headers'].get(':method')} {r['headers'].get(':path')[:40]} lacks {header}")
        if lacks_header and lacks_header.lower() in r["headers"]:
            problems.append(f"{r['headers'].get(':method')} {r['headers'].get(':path')[:40]} has {lacks_header}")
    if problems:
        raise Failure(f"XHTTP under {prefix}: {sorted(set(problems))}")


def stun_server(run_):
    """coturn's turnserver answering STUN alone, on a free UDP port of the loopback."""
    from .peers import start_on_free_port
    return start_on_free_port("turnserver", lambda peer, port: [
        program("turnserver"), "-n", "-S", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-p", str(port),
        "--log-file", "stdout", "--simple-log"], tcp=False, settle=0.5)


def gost_requests(run_, peer, target="any"):
    """The requests a GOST relay peer got: each naming no target (target null) or some."""
    seen = run_.vars.get(peer).seen()
    if not seen:
        raise Failure(f"{peer} got no request")
    if target is None and any(r["target"] is not None for r in seen):
        raise Failure(f"{peer}: requests named targets: {[r['target'] for r in seen]}")


def server_stats(run_, peer, at_least=None, equals=None):
    """A test server's counters: each of at_least no lower, each of equals the same."""
    got = run_.vars.get(peer).stats()
    bad = [f"{k}={got.get(k)} (at least {v})" for k, v in (at_least or {}).items() if int(got.get(k, 0)) < int(v)]
    bad += [f"{k}={got.get(k)} (expected {v})" for k, v in (equals or {}).items() if got.get(k) != v]
    if bad:
        raise Failure(f"{peer}'s counters: {', '.join(bad)} (all: {got})")


def tcp_echo_via(run_, host, port, payload="keys-echo", via=None):
    """A CONNECT through the mixed port (or via) to host:port, then payload; the same comes back
    (the server behind the proxy echoes)."""
    import socket as so
    c = so.create_connection(("127.0.0.1", int(via or run_.vars.get("port.mixed"))), timeout=5)
    try:
        c.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(4096)
            if not d:
                raise Failure(f"CONNECT {host}:{port}: the proxy closed: {head!r}")
            head += d
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            raise Failure(f"CONNECT {host}:{port}: {status!r}")
        c.sendall(payload.encode())
        got = b""
        while len(got) < len(payload):
            d = c.recv(4096)
            if not d:
                break
            got += d
    except so.timeout:
        raise Failure(f"no echo through {host}:{port}")
    finally:
        c.close()
    if got != payload.encode():
        raise Failure(f"the echo through {host}:{port} gave {got!r}, expected {payload!r}")


def closed_within(run_, port, seconds, host="127.0.0.1"):
    """A connection to host:port that sends nothing is closed by the server within seconds (and
    not at once)."""
    import socket as so
    t0 = time.monotonic()
    c = so.create_connection((host, int(port)), timeout=float(seconds) + 3)
    try:
        c.recv(1)
    except so.timeout:
        raise Failure(f"{host}:{port} kept a silent connection open past {seconds}s")
    except OSError:
        pass
    finally:
        c.close()
    took = time.monotonic() - t0
    if took > float(seconds) + 2 or took < float(seconds) / 2:
        raise Failure(f"{host}:{port} closed a silent connection after {took:.1f}s, expected about {seconds}s")
