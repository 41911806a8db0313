#!/usr/bin/env bash
# DNS: our resolver and UDP client against a dnsmasq on loopback, then dnsperf against the same
# dnsmasq with the same number of queries outstanding, and the ratio of the two query rates.
# Usage: bench/dns.sh path/to/bench_dns
set -euo pipefail
bin=$1
conc=${DNS_BENCH_CONCURRENCY:-16}
secs=${DNS_BENCH_SECONDS:-3}
dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=(); [ "$(id -u)" -eq 0 ] && user=(--user=root)
dnsmasq --keep-in-foreground --port="$port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
  --no-hosts --conf-file=/dev/null --pid-file= --log-facility="$dir/log" "${user[@]}" \
  --address=/cached.test/10.0.0.1 --address=/udp.test/10.0.0.2 --local-ttl=3600 --cache-size=0 &
dm=$!
trap 'kill $dm 2>/dev/null; wait $dm 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do dig +short +time=1 +tries=1 @127.0.0.1 -p "$port" udp.test >/dev/null 2>&1 && break; sleep 0.1; done
out=$("$bin" --port "$port" --concurrency "$conc" --seconds "$secs")
echo "$out"
ours=$(echo "$out" | awk '$1=="dns.udp_client_qps"{print $2}')
echo "udp.test A" > "$dir/queries"
theirs=$(dnsperf -s 127.0.0.1 -p "$port" -d "$dir/queries" -c 1 -T 1 -q "$conc" -l "$secs" 2>/dev/null |
  awk '/Queries per second/{print $4}')
echo "dns.dnsperf_qps ${theirs%.*}"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "dns.udp_client_ratio_vs_dnsperf %.2f\n", (b>0 ? a/b : 0)}'
