#!/usr/bin/env bash
# The engine's TLS client against OpenSSL: handshakes against `openssl s_server` next to
# `openssl s_time -new` on the same server, the record layer next to OpenSSL's, ML-KEM timing.
# Usage: bench/tls.sh path/to/bench_tls
set -euo pipefail
bin=$1
command -v openssl >/dev/null || { echo "tls: openssl is not installed" >&2; exit 1; }
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
dir=$(mktemp -d)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
port=$(freeport)
openssl s_server -accept "127.0.0.1:$port" -cert "$dir/cert.pem" -key "$dir/key.pem" -quiet -naccept 1000000 \
  >/dev/null 2>&1 </dev/null &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 50); do
  (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.1
done
secs=3
# "N connections in T real seconds": full handshakes per wall-clock second.
line=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$secs" 2>/dev/null | grep 'connections in .* real seconds' | head -1)
n=$(echo "$line" | awk '{print $1}')
t=$(echo "$line" | awk '{print $4}')
rate=$(python3 -c "print($n / $t)")
echo "tls.openssl_handshakes_per_s $rate"
"$bin" --port "$port" --stime-rate "$rate" --seconds "$secs" --cert "$dir/cert.pem" --key "$dir/key.pem"
printf 'tls.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
