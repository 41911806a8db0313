#!/usr/bin/env bash
# TrustTunnel on loopback, one run. This script starts nghttpx in HTTP/2 proxy mode (-s) in front
# of tinyproxy; bench_trusttunnel runs our service (the trusttunnel server kind) in process and
# measures downloads from a counting source through our trusttunnel outbound:
# - tt.h2_ratio_vs_nghttpx: the outbound over HTTP/2 to our service, over the same outbound to
#   nghttpx and tinyproxy;
# - tt.h3_ratio_vs_h2: the outbound over HTTP/3 to our service, over it over HTTP/2.
#
# Usage: bench/trusttunnel.sh path/to/bench_trusttunnel
# Settings: TT_BENCH_BYTES (bytes per download, 1073741824), TT_BENCH_BULK_SECONDS (20),
# TT_BENCH_ROUNDS (3).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
ngx=$(command -v nghttpx || true)
tp=$(command -v tinyproxy || true)
[ -n "$ngx" ] && [ -n "$tp" ] || { echo "trusttunnel bench: nghttpx (nghttp2-proxy) and tinyproxy are needed" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

source=$(freeport)   # bench_trusttunnel's counting source
tiny=$(freeport)
front=$(freeport)    # nghttpx

cat >"$dir/tinyproxy.conf" <<CONF
Port $tiny
Listen 127.0.0.1
Timeout 600
MaxClients 100
Allow 127.0.0.1
ConnectPort $source
LogLevel Error
CONF
"$tp" -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.log" 2>&1 &
pids+=($!)
"$ngx" -s --frontend="127.0.0.1,$front" --backend="127.0.0.1,$tiny" --workers=1 --no-ocsp \
  --log-level=WARN "$dir/key.pem" "$dir/cert.pem" >"$dir/nghttpx.log" 2>&1 &
pids+=($!)
for p in "$tiny" "$front"; do
  waitport "$p" || { echo "trusttunnel bench: a peer did not start" >&2; cat "$dir"/*.log >&2; exit 1; }
done

printf 'tt.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --source-port "$source" --nghttpx-port "$front" --cert "$dir/cert.pem" --key "$dir/key.pem" \
  --bytes "${TT_BENCH_BYTES:-1073741824}" --rounds "${TT_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${TT_BENCH_BULK_SECONDS:-20}" --seconds 1 --conns 1
printf 'trusttunnel bench: load average at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
