#!/usr/bin/env bash
# The AnyTLS outbound against a stunnel client and server pair on loopback, one run. This script
# starts the pair (and nginx); bench_anytls runs our side in process (our server end, and the
# outbound from an "anytls" proxy entry behind a local port) and measures both with the same
# clients:
# - anytls.ratio_vs_stunnel: bulk TCP to a counting sink through AnyTLS over the same through the
#   stunnel pair;
# - anytls.stream_rate_ratio_vs_stunnel: proxied connections per second with one small GET each
#   (nginx answering): new streams on idle sessions over new TLS connections through stunnel.
#
# Usage: bench/anytls.sh path/to/bench_anytls
# Settings: ANYTLS_BENCH_BYTES (bytes per bulk run, 1073741824), ANYTLS_BENCH_BULK_SECONDS (10),
# ANYTLS_BENCH_ROUNDS (3), ANYTLS_BENCH_SECONDS (each connection-rate run, 5), ANYTLS_BENCH_CONNS (32).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
st=$(command -v stunnel4 || command -v stunnel || true)
[ -n "$st" ] || { echo "anytls bench: stunnel4 is not installed" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

sink=$(freeport)      # bench_anytls's sink
http=$(freeport)      # nginx
sBulk=$(freeport)     # stunnel server to the sink
sHttp=$(freeport)     # stunnel server to nginx
cBulk=$(freeport)     # stunnel client to sBulk
cHttp=$(freeport)     # stunnel client to sHttp

start_nginx "$dir" "$http"
pids+=("$nginx_pid")

cat >"$dir/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 3
output = $dir/stunnel.log
[server-bulk]
accept = 127.0.0.1:$sBulk
connect = 127.0.0.1:$sink
cert = $dir/cert.pem
key = $dir/key.pem
[server-http]
accept = 127.0.0.1:$sHttp
connect = 127.0.0.1:$http
cert = $dir/cert.pem
key = $dir/key.pem
[client-bulk]
client = yes
accept = 127.0.0.1:$cBulk
connect = 127.0.0.1:$sBulk
[client-http]
client = yes
accept = 127.0.0.1:$cHttp
connect = 127.0.0.1:$sHttp
CONF
"$st" "$dir/stunnel.conf" >"$dir/stunnel.out" 2>&1 &
pids+=($!)

for p in "$http" "$cBulk" "$cHttp"; do
  waitport "$p" || { echo "anytls bench: a peer did not start" >&2; cat "$dir"/*.log "$dir/stunnel.out" >&2; exit 1; }
done

printf 'anytls.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --http-port "$http" --stunnel-bulk "$cBulk" --stunnel-http "$cHttp" \
  --bytes "${ANYTLS_BENCH_BYTES:-1073741824}" --rounds "${ANYTLS_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${ANYTLS_BENCH_BULK_SECONDS:-10}" --seconds "${ANYTLS_BENCH_SECONDS:-5}" \
  --conns "${ANYTLS_BENCH_CONNS:-32}"
