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
for p in v2ray openssl; do
  command -v "$p" >/dev/null || { echo "xhttp bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
cert=$dir/cert.pem
key=$dir/key.pem

sink=$(freeport)    # bench_xhttp's sink: reads every connection to its end
source=$(freeport)  # bench_xhttp's source: writes the bulk to every connection, then ends it
vs=$(freeport)      # v2ray: VLESS inbound, HTTP/2 over TLS
vup=$(freeport)     # v2ray: dokodemo-door to the sink through its VLESS h2 outbound
vdown=$(freeport)   # v2ray: dokodemo-door to the source through the same outbound

cat >"$dir/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vs, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "http", "httpSettings": {"path": "/h2", "host": ["localhost"]}, "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$cert", "keyFile": "$key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
cat >"$dir/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vup, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $sink, "network": "tcp"}},
  {"listen": "127.0.0.1", "port": $vdown, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $source, "network": "tcp"}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $vs, "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"network": "http", "httpSettings": {"path": "/h2", "host": ["localhost"]}, "security": "tls",
     "tlsSettings": {"serverName": "localhost", "certificates": [{"usage": "verify", "certificateFile": "$cert"}]}}}]}
CONF
v2ray -config "$dir/v2ray-server.json" >"$dir/v2ray-server.log" 2>&1 &
pids+=($!)
v2ray -config "$dir/v2ray-client.json" >"$dir/v2ray-client.log" 2>&1 &
pids+=($!)
for p in "$vs:v2ray-server" "$vup:v2ray-client"; do
  waitport "${p%%:*}" || { echo "xhttp bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

printf 'xhttp.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --source-port "$source" --v2ray-up "$vup" --v2ray-down "$vdown" --uuid "$uuid" \
  --cert "$cert" --key "$key" --bytes "${XHTTP_BENCH_BYTES:-536870912}" --rounds "${XHTTP_BENCH_ROUNDS:-3}" \
  --seconds "${XHTTP_BENCH_SECONDS:-5}" --bulk-seconds 60 --conns "${XHTTP_BENCH_CONNS:-16}"
