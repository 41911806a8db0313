#!/usr/bin/env bash
# VLESS over XHTTP against v2ray's VLESS over HTTP/2+TLS (4.34 has no XHTTP; h2 is its nearest
# transport) on loopback, one run. This script starts v2ray twice: a VLESS inbound with network
# "http" over TLS, and a client with two dokodemo-door inbounds (to the sink and to the source)
# through its VLESS h2 outbound. bench_xhttp runs our side in process: our XHTTP handler over TLS
# in front of the test-side VLESS server, and our outbound ("vless", network "xhttp") behind local
# ports. The figures are listed in bench/xhttp.cpp; a figure whose parts are not built prints as
# "missing" with the reason on stderr.
#
# Usage: bench/xhttp.sh path/to/bench_xhttp
# Settings: XHTTP_BENCH_BYTES (bytes per bulk run, 536870912), XHTTP_BENCH_ROUNDS (alternating
# rounds per figure, the median taken; 3), XHTTP_BENCH_SECONDS (each connection-rate run, 5),
# XHTTP_BENCH_CONNS (concurrent connection clients, 16).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
# shellcheck source=support/v2ray_vless.sh
. "$here/support/v2ray_vless.sh"
for p in v2ray openssl; do
  command -v "$p" >/dev/null || { echo "xhttp bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

vless_credentials "$dir"

sink=$(freeport)    # bench_xhttp's sink: reads every connection to its end
source=$(freeport)  # bench_xhttp's source: writes the bulk to every connection, then ends it
vs=$(freeport)      # v2ray: VLESS inbound, HTTP/2 over TLS
vup=$(freeport)     # v2ray: dokodemo-door to the sink through its VLESS h2 outbound
vdown=$(freeport)   # v2ray: dokodemo-door to the source through the same outbound

start_v2ray_vless xhttp "$dir" "$vs" '"network": "http", "httpSettings": {"path": "/h2", "host": ["localhost"]}' "$vup:$sink" "$vdown:$source"

printf 'xhttp.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --source-port "$source" --v2ray-up "$vup" --v2ray-down "$vdown" --uuid "$uuid" \
  --cert "$cert" --key "$key" --bytes "${XHTTP_BENCH_BYTES:-536870912}" --rounds "${XHTTP_BENCH_ROUNDS:-3}" \
  --seconds "${XHTTP_BENCH_SECONDS:-5}" --bulk-seconds 60 --conns "${XHTTP_BENCH_CONNS:-16}"
