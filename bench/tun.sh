#!/usr/bin/env bash
# The TUN inbound between two network namespaces made here: a client namespace whose default
# route the engine's TUN takes over and a server namespace behind a veth pair. For each stack:
# one TCP stream's throughput through the TUN over the same without it (iperf3), with the
# device's offloads ("gso") and, as `_plain`, without them, new connections
# per second (wrk, a new connection per request, against nginx) and hijacked DNS queries per
# second (dnsperf to an outside address, answered through the engine from dnsmasq).
# Usage: bench/tun.sh path/to/bench_tun   (root)
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/netns.sh
. "$here/support/netns.sh"
[ "$(id -u)" = 0 ] || { echo "tun: needs root (network namespaces and a TUN device)" >&2; exit 1; }
for p in iperf3 wrk nginx dnsperf dnsmasq; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "tun: $p is not installed" >&2; exit 1; }
done
netns_pair tunb
ip -n "$c" route add default via 10.77.0.2
ip netns exec "$c" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
# Each stack's connection test opens tens of thousands of connections; without reuse of
# TIME-WAIT ports the later stacks would run short of ports left behind by the earlier ones.
for n in "$c" "$s"; do
  ip netns exec "$n" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
done
# For what runs in the background: `ip netns exec` becomes the program, so $! is the program's
# own pid and the kills below reach it (a shell function would leave it running).

ip netns exec "$s" iperf3 -s -B 10.77.0.2 -p 5201 >/dev/null 2>&1 & pids+=($!)
cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 10.77.0.2:8080 reuseport; location / { return 200 "ok"; } }
}
CONF
ip netns exec "$s" nginx -c "$dir/nginx.conf" -g 'daemon off;' >/dev/null 2>&1 & pids+=($!)
ip netns exec "$s" "$(command -v dnsmasq || echo /usr/sbin/dnsmasq)" -k --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.77.0.2 --address=/tun.bench/10.77.0.2 --pid-file= >/dev/null 2>&1 & pids+=($!)
sleep 1

# One stream, 5 seconds, in bits per second.
stream() { C timeout 20 iperf3 -c 10.77.0.2 -p 5201 -t 3 -J >"$dir/iperf.json" || true; python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"])' "$dir/iperf.json" || { cat "$dir/iperf.json" "$dir/engine.log" >&2; exit 1; }; }
connps() { C timeout 20 wrk -t 2 -c 32 -d 4 -H 'Connection: close' http://10.77.0.2:8080/ | awk '/Requests\/sec/ {print $2}'; }

direct=$(stream)
echo "tun.veth_bps $direct"
printf 'tun.bench A\n' >"$dir/queries"
for stack in system gvisor mixed; do
  ip netns exec "$c" "$bin" "$stack" 10.77.0.2:53 >"$dir/engine.log" 2>&1 & epid=$!; pids+=($epid)
  for _ in $(seq 50); do grep -q READY "$dir/engine.log" && break; sleep 0.1; done
  grep -q READY "$dir/engine.log" || { cat "$dir/engine.log" >&2; exit 1; }
  through=$(stream)
  python3 -c "print('tun.$stack.tcp_ratio_vs_veth', round($through / $direct, 3))"
  echo "tun.$stack.conn_per_s $(connps)"
  if [ "$stack" = system ]; then
    qps=$(C dnsperf -s 203.0.113.9 -d "$dir/queries" -l 5 -c 8 -Q 200000 2>/dev/null | awk '/Queries per second/ {print $4}')
    echo "tun.dns_hijack_qps $qps"
  fi
  kill "$epid"; wait "$epid" 2>/dev/null || true
  ip netns exec "$c" "$bin" "$stack" 10.77.0.2:53 plain >"$dir/engine.log" 2>&1 & epid=$!; pids+=($epid)
  for _ in $(seq 50); do grep -q READY "$dir/engine.log" && break; sleep 0.1; done
  grep -q READY "$dir/engine.log" || { cat "$dir/engine.log" >&2; exit 1; }
  through=$(stream)
  python3 -c "print('tun.$stack.tcp_ratio_vs_veth_plain', round($through / $direct, 3))"
  kill "$epid"; wait "$epid" 2>/dev/null || true
done
