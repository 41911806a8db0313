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
for p in v2ray openssl; do
  command -v "$p" >/dev/null || { echo "vless bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()  # the peers started here, stopped on the way out
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
cert=$dir/cert.pem
key=$dir/key.pem

sink=$(freeport)     # bench_vless's sink: reads every connection to its end
vs=$(freeport)       # v2ray: VLESS inbound over TLS
vc=$(freeport)       # v2ray: dokodemo-door to the sink through its VLESS outbound over TLS
tlsSink=$(freeport)  # bench_vless's inner TLS 1.3 server: reads every connection to its end
vt=$(freeport)       # v2ray: dokodemo-door to that TLS server through the same outbound

cat >"$dir/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vs, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$cert", "keyFile": "$key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
cat >"$dir/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vc, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $sink, "network": "tcp"}},
  {"listen": "127.0.0.1", "port": $vt, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $tlsSink, "network": "tcp"}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $vs, "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "localhost",
     "certificates": [{"usage": "verify", "certificateFile": "$cert"}]}}}]}
CONF
v2ray -config "$dir/v2ray-server.json" >"$dir/v2ray-server.log" 2>&1 &
pids+=($!)
v2ray -config "$dir/v2ray-client.json" >"$dir/v2ray-client.log" 2>&1 &
pids+=($!)
for p in "$vs:v2ray-server" "$vc:v2ray-client"; do
  waitport "${p%%:*}" || { echo "vless bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

printf 'vless.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --v2ray-server "$vs" --v2ray-client "$vc" --uuid "$uuid" \
  --tls-sink-port "$tlsSink" --v2ray-tls-client "$vt" --cert "$cert" --key "$key" \
  --bytes "${VLESS_BENCH_BYTES:-1073741824}" --rounds "${VLESS_BENCH_ROUNDS:-3}" \
  --seconds "${VLESS_BENCH_SECONDS:-5}" --conns "${VLESS_BENCH_CONNS:-16}"
