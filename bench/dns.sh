#!/usr/bin/env bash
# DNS: the resolver's cache figures, then the uncached query rate of our UDP client and of dnsperf
# against one dnsmasq on loopback, and the ratio of the two.
#
# dnsmasq is single-threaded, so its own speed and the scheduler set much of both rates, and on a
# shared machine they drift within a run. The two clients therefore run in short rounds that
# alternate (ours, dnsperf, ours, dnsperf, ...), each round a fresh process with the same number of
# queries outstanding, the same single sending thread and the same duration, against the same
# dnsmasq (answers from its configuration, its cache off). Nothing is pinned for either side. The
# figures are each side's median over the rounds and the ratio of the two medians; a drift then
# reaches both sides alike, and one disturbed round moves neither median.
#
# Usage: bench/dns.sh path/to/bench_dns
# Settings: DNS_BENCH_CONCURRENCY (queries outstanding, 16), DNS_BENCH_ROUNDS (rounds per side, 7),
# DNS_BENCH_ROUND_SECONDS (one round, 1), DNS_BENCH_SECONDS (each cached figure's run, 3).
# Prints: the cached figures (see bench/dns.cpp); dns.udp_client_qps and dns.dnsperf_qps (medians),
# dns.udp_client_cpu_us_per_query (median of our client loop's processor time per answer),
# dns.udp_client_ratio_vs_dnsperf (ratio of the medians), dns.udp_client_ratio_round_min and _max
# (the smallest and largest ratio within one round's pair, for judging the run).
set -euo pipefail
bin=$1
conc=${DNS_BENCH_CONCURRENCY:-16}
rounds=${DNS_BENCH_ROUNDS:-7}
roundSecs=${DNS_BENCH_ROUND_SECONDS:-1}
secs=${DNS_BENCH_SECONDS:-3}
dir=$(mktemp -d)
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
port=$(freeport)
user=(); [ "$(id -u)" -eq 0 ] && user=(--user=root)
dnsmasq --keep-in-foreground --port="$port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
  --no-hosts --conf-file=/dev/null --pid-file= --log-facility="$dir/log" "${user[@]}" \
  --address=/cached.test/10.0.0.1 --address=/udp.test/10.0.0.2 --local-ttl=3600 --cache-size=0 &
dm=$!
trap 'kill $dm 2>/dev/null; wait $dm 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do dig +short +time=1 +tries=1 @127.0.0.1 -p "$port" udp.test >/dev/null 2>&1 && break; sleep 0.1; done
"$bin" --port "$port" --part cached --seconds "$secs" || echo "dns bench: the cached part failed" >&2
echo "udp.test A" > "$dir/queries"
field() { awk -v k="$1" '$1==k{print $2}'; }
: > "$dir/ours"; : > "$dir/cpu"; : > "$dir/theirs"; : > "$dir/pairs"
for i in $(seq "$rounds"); do
  # A round that fails on either side (a start-up hiccup on a loaded machine) is left out whole,
  # so the two lists stay paired.
  out=$("$bin" --port "$port" --part udp --concurrency "$conc" --seconds "$roundSecs") || out=
  ours=$(echo "$out" | field dns.udp_client_qps)
  theirs=$(dnsperf -s 127.0.0.1 -p "$port" -d "$dir/queries" -c 1 -T 1 -q "$conc" -l "$roundSecs" 2>/dev/null |
    awk '/Queries per second/{print $4}') || theirs=
  if [ -z "$ours" ] || [ -z "$theirs" ]; then
    echo "dns bench: round $i left out (ours: '${ours}', dnsperf: '${theirs}')" >&2
    continue
  fi
  echo "$out" | field dns.udp_client_cpu_us_per_query >> "$dir/cpu"
  echo "$ours" >> "$dir/ours"
  echo "$theirs" >> "$dir/theirs"
  awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.4f\n", (b>0 ? a/b : 0)}' >> "$dir/pairs"
done
ours=$(median < "$dir/ours")
theirs=$(median < "$dir/theirs")
printf 'dns.udp_client_qps %.0f\n' "$ours"
printf 'dns.udp_client_cpu_us_per_query %.1f\n' "$(median < "$dir/cpu")"
printf 'dns.dnsperf_qps %.0f\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "dns.udp_client_ratio_vs_dnsperf %.2f\n", (b>0 ? a/b : 0)}'
sort -g "$dir/pairs" | awk '{v[NR]=$1} END{printf "dns.udp_client_ratio_round_min %.2f\ndns.udp_client_ratio_round_max %.2f\n", v[1], v[NR]}'
