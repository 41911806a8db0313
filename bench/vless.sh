#!/usr/bin/env bash
# The VLESS outbound against v2ray (4.34) on loopback, one run, with a certificate for localhost
# and a user id made here. This script starts v2ray twice: a VLESS inbound over TLS, and a client
# whose dokodemo-door inbound goes to the sink through its VLESS outbound over TLS to that inbound.
# bench_vless runs our side in process (the outbound from a "vless" proxy entry behind a local
# port, and the test-side VLESS server for what 4.34 lacks) and measures both sides with the same
# clients; the figures are listed in bench/vless.cpp. A figure whose parts are not built prints as
# "missing" with the reason on stderr.
#
# Usage: bench/vless.sh path/to/bench_vless
# Settings: VLESS_BENCH_BYTES (bytes per bulk run, 1073741824), VLESS_BENCH_ROUNDS (alternating
# rounds per figure, the median taken; 3), VLESS_BENCH_SECONDS (each connection-rate run, 5),
# VLESS_BENCH_CONNS (concurrent connection clients, 16).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
# shellcheck source=support/v2ray_vless.sh
. "$here/support/v2ray_vless.sh"
for p in v2ray openssl; do
  command -v "$p" >/dev/null || { echo "vless bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()  # the peers started here, stopped on the way out
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

vless_credentials "$dir"

sink=$(freeport)     # bench_vless's sink: reads every connection to its end
vs=$(freeport)       # v2ray: VLESS inbound over TLS
vc=$(freeport)       # v2ray: dokodemo-door to the sink through its VLESS outbound over TLS
tlsSink=$(freeport)  # bench_vless's inner TLS 1.3 server: reads every connection to its end
vt=$(freeport)       # v2ray: dokodemo-door to that TLS server through the same outbound

start_v2ray_vless vless "$dir" "$vs" '"network": "tcp"' "$vc:$sink" "$vt:$tlsSink"

printf 'vless.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --v2ray-server "$vs" --v2ray-client "$vc" --uuid "$uuid" \
  --tls-sink-port "$tlsSink" --v2ray-tls-client "$vt" --cert "$cert" --key "$key" \
  --bytes "${VLESS_BENCH_BYTES:-1073741824}" --rounds "${VLESS_BENCH_ROUNDS:-3}" \
  --seconds "${VLESS_BENCH_SECONDS:-5}" --bulk-seconds 60 --conns "${VLESS_BENCH_CONNS:-16}"
