#!/usr/bin/env bash
# The proxy tab's group (bench_nodes: the grid of node cards against a bare GridView, the group
# latency test against a bare client on the core socket and the UI thread's longest block during
# it), then a 200 MB update download by the app's update path against curl from the same local
# https server (nginx on loopback with a certificate made here; update.download_vs_curl: curl's
# seconds / ours, best of five alternating runs each, each side timing the transfer alone).
# Prints the load average and `name value` lines.
# Usage: bench/nodes.sh path/to/bench_nodes
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
cmake --build "$build" -j "$(nproc)" --target VantorelCore bench_nodes >/dev/null
echo "nodes.load_average $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
# The app's own console lines are not figures.
"$bin" --core "$build/core/VantorelCore" | grep '^nodes\.'

work=$(mktemp -d)
nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/www" "$work/tmp"
# nginx's worker may run as another user: it reads the served file.
chmod 755 "$work" "$work/www"
head -c 200M /dev/urandom >"$work/www/update.tar.gz"
chmod 644 "$work/www/update.tar.gz"
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
port=$(freeport)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url="https://127.0.0.1:$port/update.tar.gz"
for _ in $(seq 100); do curl -s --cacert "$work/cert.pem" -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
best_curl=1e9 best_ours=1e9
for _ in 1 2 3 4 5; do
  # curl's own transfer time, as ours leaves out the program's start.
  took=$(curl -s --fail --cacert "$work/cert.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")
  best_curl=$(awk -v c="$took" -v m="$best_curl" 'BEGIN { print (c < m) ? c : m }')
  rm -f "$work/curl.bin"
  ours=$("$bin" --download "$url" --out "$work/ours.bin" --ca "$work/cert.pem" | tail -n 1)
  [ "$(stat -c %s "$work/ours.bin")" = 209715200 ] || { echo "update download short" >&2; exit 1; }
  best_ours=$(awk -v c="$ours" -v m="$best_ours" 'BEGIN { print (c < m) ? c : m }')
  rm -f "$work/ours.bin"
done
printf 'update.download_seconds %.3f\n' "$best_ours"
printf 'update.curl_seconds %.3f\n' "$best_curl"
awk -v c="$best_curl" -v o="$best_ours" 'BEGIN { printf "update.download_vs_curl %.2f\n", c / o }'
echo "nodes.load_average_end $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"
