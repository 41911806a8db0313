#!/usr/bin/env bash
# The VMess outbound and service against Debian's v2ray (4.34) on loopback, one run. This script
# starts v2ray (a VMess server over TCP and over WebSocket+TLS, and a client of dokodemo-door
# inbounds through its vmess outbounds) and nginx; bench_vmess runs our side in process and
# measures both sides with the same clients:
# - vmess.ratio_vs_v2ray: bulk TCP through our outbound (aes-128-gcm over TCP) over the same
#   through v2ray's vmess client, both to one v2ray server;
# - vmess.chacha_ratio_vs_v2ray: the same with chacha20-poly1305;
# - vmess.ws_tls_ratio_vs_v2ray: the same over WebSocket+TLS (aes-128-gcm);
# - vmess.conn_ratio_vs_v2ray: proxied connections per second, one small GET each (nginx; see the
#   end for the GETs that v2ray's server rejects as replayed);
# - vmess.udp_ratio_vs_v2ray: 1200-byte datagrams per second reaching a UDP sink (command 2);
# - vmess.server_ratio_vs_v2ray: bulk TCP from v2ray's vmess client to our VMess service over the
#   same client to the v2ray server.
# A bulk run ends when the sink has read what was written (v2ray's server passes a client's end on
# only after a timer of its own). A figure whose parts are not built prints as "missing" with the
# reason on stderr.
#
# Usage: bench/vmess.sh path/to/bench_vmess
# Settings: VMESS_BENCH_BYTES (bytes per bulk run, 1073741824), VMESS_BENCH_BULK_SECONDS (a bulk
# run ends after this long if its bytes are not through yet, 10), VMESS_BENCH_ROUNDS (alternating
# rounds per figure, the median taken; 3), VMESS_BENCH_SECONDS (each connection-rate and datagram
# run, 5), VMESS_BENCH_CONNS (concurrent connection clients, 32).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in v2ray nginx openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "vmess bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()  # the peers started here, stopped on the way out
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
id=$(python3 -c 'import uuid; print(uuid.uuid4())')
cert=$dir/cert.pem
key=$dir/key.pem

sink=$(freeport)      # bench_vmess's sink: reads every connection to its end
usink=$(freeport)     # bench_vmess's UDP sink: counts datagrams
own=$(freeport)       # bench_vmess's VMess service
http=$(freeport)      # nginx: one small answer per request
vs=$(freeport)        # v2ray: VMess server over TCP
vws=$(freeport)       # v2ray: VMess server over WebSocket+TLS
cGcm=$(freeport)      # v2ray client: dokodemo-door to the sink, aes-128-gcm over TCP
cChacha=$(freeport)   # the same, chacha20-poly1305
cWs=$(freeport)       # the same, aes-128-gcm over WebSocket+TLS
cHttp=$(freeport)     # dokodemo-door to nginx, aes-128-gcm over TCP
cUdp=$(freeport)      # dokodemo-door (UDP) to the UDP sink, aes-128-gcm over TCP
cOwn=$(freeport)      # dokodemo-door to the sink, aes-128-gcm over TCP to our service

start_nginx "$dir" "$http"
pids+=("$nginx_pid")

cat >"$dir/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $vs, "protocol": "vmess",
   "settings": {"clients": [{"id": "$id", "alterId": 0}]}, "streamSettings": {"network": "tcp"}},
  {"listen": "127.0.0.1", "port": $vws, "protocol": "vmess",
   "settings": {"clients": [{"id": "$id", "alterId": 0}]},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/bench"}, "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$cert", "keyFile": "$key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
door() {  # door TAG PORT TARGET NETWORK
  printf '{"tag": "%s", "listen": "127.0.0.1", "port": %s, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": %s, "network": "%s"}}' "$1" "$2" "$3" "$4"
}
out() {  # out TAG SERVER_PORT SECURITY STREAM
  printf '{"tag": "%s", "protocol": "vmess",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": %s, "users": [{"id": "%s", "alterId": 0, "security": "%s"}]}]},
   "streamSettings": %s}' "$1" "$2" "$id" "$3" "$4"
}
tcp='{"network": "tcp"}'
wsTLS='{"network": "ws", "wsSettings": {"path": "/bench"}, "security": "tls",
  "tlsSettings": {"serverName": "localhost", "certificates": [{"usage": "verify", "certificateFile": "'$cert'"}]}}'
cat >"$dir/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [$(door gcm "$cGcm" "$sink" tcp), $(door chacha "$cChacha" "$sink" tcp), $(door ws "$cWs" "$sink" tcp),
   $(door http "$cHttp" "$http" tcp), $(door udp "$cUdp" "$usink" udp), $(door own "$cOwn" "$sink" tcp)],
 "outbounds": [$(out gcm "$vs" aes-128-gcm "$tcp"), $(out chacha "$vs" chacha20-poly1305 "$tcp"),
   $(out ws "$vws" aes-128-gcm "$wsTLS"), $(out http "$vs" aes-128-gcm "$tcp"), $(out udp "$vs" aes-128-gcm "$tcp"),
   $(out own "$own" aes-128-gcm "$tcp")],
 "routing": {"rules": [$(for t in gcm chacha ws http udp own; do
   printf '{"type": "field", "inboundTag": ["%s"], "outboundTag": "%s"},' "$t" "$t"; done | sed 's/,$//')]}}
CONF
v2ray -config "$dir/v2ray-server.json" >"$dir/v2ray-server.log" 2>&1 &
pids+=($!)
v2ray -config "$dir/v2ray-client.json" >"$dir/v2ray-client.log" 2>&1 &
pids+=($!)

for p in "$http:nginx" "$vs:v2ray-server" "$vws:v2ray-server" "$cGcm:v2ray-client" "$cOwn:v2ray-client"; do
  waitport "${p%%:*}" || { echo "vmess bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

# The machine's load when the run starts (the figures are only as steady as it is).
printf 'vmess.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --udp-sink-port "$usink" --own-port "$own" --http-port "$http" --cert "$cert" \
  --id "$id" --v2ray-server "$vs" --v2ray-ws-server "$vws" --ws-path /bench \
  --v2ray-gcm "$cGcm" --v2ray-chacha "$cChacha" --v2ray-ws "$cWs" --v2ray-http "$cHttp" --v2ray-udp "$cUdp" \
  --v2ray-own "$cOwn" \
  --bytes "${VMESS_BENCH_BYTES:-1073741824}" --rounds "${VMESS_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${VMESS_BENCH_BULK_SECONDS:-10}" --seconds "${VMESS_BENCH_SECONDS:-5}" \
  --conns "${VMESS_BENCH_CONNS:-32}"
# v2ray's server checks each AEAD auth id against a replay filter that, as it fills, also takes a
# few distinct ids for replays; it holds such a connection unanswered, so its GET fails at the
# client's 10 s limit. Said here, as those failures are v2ray's and not the client's.
replays=$(grep -c 'replayed request' "$dir/v2ray-server.log" || true)
if [ "${replays:-0}" -gt 0 ]; then
  echo "vmess bench: v2ray's server rejected $replays connection(s) as replayed requests (its replay filter's false positives); their GETs fail at their 10 s limit" >&2
fi
