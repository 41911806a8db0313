#!/usr/bin/env bash
# ShadowsocksR and Snell against shadowsocks-libev on loopback, one run (no Debian peer speaks
# either protocol, so Shadowsocks over the same path is the yardstick). This script starts
# ss-server with aes-128-gcm and with aes-128-ctr, an ss-tunnel in front of each to the sink, and
# nginx for the connection rate; bench_ssr_snell runs our outbounds and their servers in process.
# The figures are listed in bench/ssr_snell.cpp; a figure whose parts are not built prints as
# "missing" with the reason on stderr.
#
# Usage: bench/ssr_snell.sh path/to/bench_ssr_snell
# Settings: SSR_SNELL_BENCH_BYTES (bytes per bulk run, 1073741824), SSR_SNELL_BENCH_BULK_SECONDS (a
# bulk run ends after this long if its bytes are not through yet, 10), SSR_SNELL_BENCH_ROUNDS
# (alternating rounds per figure, the median taken; 3), SSR_SNELL_BENCH_SECONDS (each
# connection-rate run, 5), SSR_SNELL_BENCH_CONNS (concurrent connection clients, 16).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in ss-server ss-tunnel nginx; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "ssr_snell bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

pw=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
sink=$(freeport)   # bench_ssr_snell's sink: reads every connection to its end
http=$(freeport)   # nginx: one small answer per request
sGcm=$(freeport)   # ss-server aes-128-gcm
tGcm=$(freeport)   # ss-tunnel to the sink through it
sCtr=$(freeport)   # ss-server aes-128-ctr
tCtr=$(freeport)   # ss-tunnel to the sink through it

start_nginx "$dir" "$http"
pids+=("$nginx_pid")
for m in gcm ctr; do
  s=sGcm t=tGcm
  [ "$m" = ctr ] && s=sCtr t=tCtr
  ss-server -s 127.0.0.1 -p "${!s}" -k "$pw" -m "aes-128-$m" >"$dir/server-$m.log" 2>&1 &
  pids+=($!)
  ss-tunnel -s 127.0.0.1 -p "${!s}" -l "${!t}" -b 127.0.0.1 -k "$pw" -m "aes-128-$m" -L "127.0.0.1:$sink" \
    >"$dir/tunnel-$m.log" 2>&1 &
  pids+=($!)
done
for p in "$http:nginx" "$sGcm:server-gcm" "$tGcm:tunnel-gcm" "$sCtr:server-ctr" "$tCtr:tunnel-ctr"; do
  waitport "${p%%:*}" || { echo "ssr_snell bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

# The machine's load when the run starts (the figures are only as steady as it is).
printf 'ssr_snell.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --http-port "$http" --ss-gcm "$tGcm" --ss-ctr "$tCtr" \
  --bytes "${SSR_SNELL_BENCH_BYTES:-1073741824}" --rounds "${SSR_SNELL_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${SSR_SNELL_BENCH_BULK_SECONDS:-10}" --seconds "${SSR_SNELL_BENCH_SECONDS:-5}" \
  --conns "${SSR_SNELL_BENCH_CONNS:-16}"
