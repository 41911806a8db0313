#!/usr/bin/env bash
# The Trojan outbound against Debian's trojan (1.16) and v2ray (4.34) on loopback, one run, with a
# certificate for localhost and a password made here. This script starts the peers; bench_trojan
# runs our side in process (the outbound from a "trojan" proxy entry behind a local port, as
# bench_ss does) and measures both sides with the same clients:
# - trojan.ratio_vs_trojan: bulk TCP through our Trojan over TLS over the same through trojan
#   run_type forward, both to one trojan server;
# - trojan.ratio_vs_v2ray: the same over v2ray's trojan outbound behind a dokodemo-door inbound;
# - trojan.ws_ratio_vs_v2ray: WebSocket+TLS, both to v2ray's trojan inbound over ws;
# - trojan.conn_ratio_vs_trojan: proxied connections per second with one small GET each (nginx
#   answering), against trojan run_type forward; the server keeps no sessions and sends no
#   tickets, so neither side resumes TLS;
# - grpc.ratio_vs_tls: Trojan over gRPC to our own gRPC handler over Trojan over TLS to the same
#   in-process Trojan server, the lower of 1 and 32 parallel tunnels.
# A figure whose parts are not built prints as "missing" with the reason on stderr.
#
# Usage: bench/trojan.sh path/to/bench_trojan
# Settings: TROJAN_BENCH_BYTES (bytes per bulk run, 1073741824), TROJAN_BENCH_BULK_SECONDS (a bulk
# run ends after this long if its bytes are not through yet, 10), TROJAN_BENCH_ROUNDS (alternating
# rounds per figure, the median taken; 3), TROJAN_BENCH_SECONDS (each connection-rate run, 5),
# TROJAN_BENCH_CONNS (concurrent connection clients, 32).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in trojan v2ray nginx openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "trojan bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()  # the peers started here, stopped on the way out
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
pw=$(openssl rand -hex 16)
cert=$dir/cert.pem
key=$dir/key.pem

sink=$(freeport)      # bench_trojan's sink: reads every connection to its end
http=$(freeport)      # nginx: one small answer per request
ts=$(freeport)        # trojan run_type server
tfBulk=$(freeport)    # trojan run_type forward to the sink
tfHttp=$(freeport)    # trojan run_type forward to nginx
vws=$(freeport)       # v2ray: trojan inbound over WebSocket+TLS
vTLS=$(freeport)      # v2ray: dokodemo-door to the sink through its trojan outbound over TLS
vWS=$(freeport)       # v2ray: dokodemo-door to the sink through its trojan outbound over ws+TLS

start_nginx "$dir" "$http"
pids+=("$nginx_pid")

# Neither side of the connection-rate figure resumes: no session cache and no tickets here.
cat >"$dir/server.json" <<CONF
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $ts,
 "remote_addr": "127.0.0.1", "remote_port": $http, "password": ["$pw"], "log_level": 2,
 "ssl": {"cert": "$cert", "key": "$key", "reuse_session": false, "session_ticket": false},
 "tcp": {"no_delay": true, "keep_alive": true}}
CONF
trojan -c "$dir/server.json" >"$dir/server.log" 2>&1 &
pids+=($!)

forward() {  # forward LOCAL_PORT TARGET_PORT NAME
  cat >"$dir/$3.json" <<CONF
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": $1,
 "remote_addr": "127.0.0.1", "remote_port": $ts, "target_addr": "127.0.0.1", "target_port": $2,
 "password": ["$pw"], "log_level": 2,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$cert", "sni": "localhost",
         "alpn": ["h2", "http/1.1"], "reuse_session": false, "session_ticket": false},
 "tcp": {"no_delay": true, "keep_alive": true}}
CONF
  trojan -c "$dir/$3.json" >"$dir/$3.log" 2>&1 &
  pids+=($!)
}
forward "$tfBulk" "$sink" forward-bulk
forward "$tfHttp" "$http" forward-http

tlsClient='"security": "tls", "tlsSettings": {"serverName": "localhost",
    "certificates": [{"usage": "verify", "certificateFile": "'$cert'"}]}'
cat >"$dir/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vws, "protocol": "trojan",
   "settings": {"clients": [{"password": "$pw"}]},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/bench"}, "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$cert", "keyFile": "$key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
cat >"$dir/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [
  {"tag": "tls", "listen": "127.0.0.1", "port": $vTLS, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $sink, "network": "tcp"}},
  {"tag": "ws", "listen": "127.0.0.1", "port": $vWS, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $sink, "network": "tcp"}}],
 "outbounds": [
  {"tag": "tls", "protocol": "trojan",
   "settings": {"servers": [{"address": "127.0.0.1", "port": $ts, "password": "$pw"}]},
   "streamSettings": {"network": "tcp", $tlsClient}},
  {"tag": "ws", "protocol": "trojan",
   "settings": {"servers": [{"address": "127.0.0.1", "port": $vws, "password": "$pw"}]},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/bench"}, $tlsClient}}],
 "routing": {"rules": [{"type": "field", "inboundTag": ["tls"], "outboundTag": "tls"},
                       {"type": "field", "inboundTag": ["ws"], "outboundTag": "ws"}]}}
CONF
v2ray -config "$dir/v2ray-server.json" >"$dir/v2ray-server.log" 2>&1 &
pids+=($!)
v2ray -config "$dir/v2ray-client.json" >"$dir/v2ray-client.log" 2>&1 &
pids+=($!)

for p in "$http:nginx" "$ts:server" "$tfBulk:forward-bulk" "$tfHttp:forward-http" "$vws:v2ray-server" \
  "$vTLS:v2ray-client" "$vWS:v2ray-client"; do
  waitport "${p%%:*}" || { echo "trojan bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

# The machine's load when the run starts (the figures are only as steady as it is).
printf 'trojan.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --http-port "$http" --cert "$cert" --key "$key" --password "$pw" \
  --trojan-server "$ts" --trojan-forward "$tfBulk" --trojan-forward-http "$tfHttp" \
  --v2ray-tls "$vTLS" --v2ray-ws "$vWS" --v2ray-ws-server "$vws" --ws-path /bench \
  --bytes "${TROJAN_BENCH_BYTES:-1073741824}" --rounds "${TROJAN_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${TROJAN_BENCH_BULK_SECONDS:-10}" --seconds "${TROJAN_BENCH_SECONDS:-5}" \
  --conns "${TROJAN_BENCH_CONNS:-32}"
