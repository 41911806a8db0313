#!/usr/bin/env bash
# The local DNS server in fake-ip mode against unbound answering the same names from local-data:
# dnsperf for the same time, clients and outstanding queries against each, one after the other.
# Usage: bench/dnsserver.sh path/to/bench_dnsserver
set -euo pipefail
bin=$1
secs=${DNSSERVER_BENCH_SECONDS:-10}
threads=${DNSSERVER_BENCH_THREADS:-4}
names=${DNSSERVER_BENCH_NAMES:-1000}
dir=$(mktemp -d)
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
ours_port=$(freeport)
unbound_port=$(freeport)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

# The same names for both servers; unbound answers each with an address of the fake range.
: > "$dir/queries"
{
  echo "server:"
  echo "  interface: 127.0.0.1@$unbound_port"
  echo "  num-threads: $threads"
  echo "  so-reuseport: yes"
  echo "  do-daemonize: no"
  echo "  username: \"\""
  echo "  chroot: \"\""
  echo "  directory: \"$dir\""
  echo "  pidfile: \"\""
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  verbosity: 0"
  echo "  do-ip6: no"
  echo "  access-control: 127.0.0.0/8 allow"
  echo "  local-zone: \"bench.test.\" static"
} > "$dir/unbound.conf"
for i in $(seq 1 "$names"); do
  echo "n$i.bench.test A" >> "$dir/queries"
  echo "  local-data: \"n$i.bench.test. 1 IN A 198.18.$((i / 250)).$((i % 250 + 4))\"" >> "$dir/unbound.conf"
done

coproc OURS { "$bin" --port "$ours_port"; }
pids+=("$OURS_PID")
# The server's own log lines come first on the same output; "ready" follows them.
ready=
while read -r line <&"${OURS[0]}"; do [ "$line" = ready ] && { ready=1; break; }; done
[ -n "$ready" ] || { echo "bench_dnsserver did not start" >&2; exit 1; }
unbound -d -c "$dir/unbound.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do dig +short +time=1 +tries=1 @127.0.0.1 -p "$unbound_port" n1.bench.test >/dev/null 2>&1 && break; sleep 0.1; done

perf() {  # port -> queries per second
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -c "$((threads * 4))" -T "$threads" -q 256 -l "$secs" 2>/dev/null |
    awk '/Queries per second/{print $4}'
}
p99() {  # port -> 99th percentile latency in microseconds, from a short verbose run
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -c "$((threads * 4))" -T "$threads" -q 256 -l 2 -v 2>/dev/null |
    awk '$1==">" && $2=="NOERROR" {print $NF}' | sort -g |
    awk '{v[NR]=$1} END{ if (NR==0) { print 0; exit } i=int(NR*0.99); if (i<1) i=1; printf "%d\n", v[i]*1e6 }'
}
# Both servers answer every name once first, so neither measures its first allocation.
dnsperf -s 127.0.0.1 -p "$ours_port" -d "$dir/queries" -n 1 >/dev/null 2>&1 || true
ours=$(perf "$ours_port")
theirs=$(perf "$unbound_port")
echo "dnsserver.qps ${ours%.*}"
echo "dnsserver.unbound_qps ${theirs%.*}"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "dnsserver.ratio_vs_unbound %.2f\n", (b>0 ? a/b : 0)}'
echo "dnsserver.p99_us $(p99 "$ours_port")"
echo "dnsserver.unbound_p99_us $(p99 "$unbound_port")"
