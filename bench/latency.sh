#!/usr/bin/env bash
# Starts nginx (the origin) and tinyproxy (the HTTP proxy to compare with) on loopback, and dante
# when it is installed (a SOCKS5 server whose round trips show the machine's load), then runs the
# latency group against them.
# Usage: bench/latency.sh path/to/bench_latency
set -euo pipefail
bin=$1
. "$(dirname "$0")/support/peers.sh"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
tinyproxy=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
[ -x "$nginx" ] || { echo "latency: nginx is not installed" >&2; exit 1; }
[ -x "$tinyproxy" ] || { echo "latency: tinyproxy is not installed" >&2; exit 1; }
command -v ab >/dev/null || { echo "latency: ab (apache2-utils) is not installed" >&2; exit 1; }
dir=$(mktemp -d)
chmod 755 "$dir"
nport=$(freeport)
tport=$(freeport)
dport=$(freeport)
danted=$(command -v danted || echo /usr/sbin/danted)
cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$nport;
    location / { return 200 "hello from nginx\n"; }
  }
}
CONF
cat >"$dir/tinyproxy.conf" <<CONF
Port $tport
Listen 127.0.0.1
Timeout 60
MaxClients 200
Allow 127.0.0.1
LogLevel Critical
CONF
"$nginx" -e "$dir/nginx-error.log" -p "$dir" -c "$dir/nginx.conf" &
nginx_pid=$!
"$tinyproxy" -d -c "$dir/tinyproxy.conf" >/dev/null 2>&1 &
tiny_pid=$!
dante_pid=
dante_arg=()
if [ -x "$danted" ]; then
  start_dante "$danted" "$dir" "$dport"
  dante_arg=(--dante-port "$dport")
fi
trap 'kill $nginx_pid $tiny_pid $dante_pid 2>/dev/null || true; [ -f "$dir/danted.pid" ] && kill "$(cat "$dir/danted.pid")" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
ports=($nport $tport)
[ -n "$dante_pid" ] && ports+=($dport)
for p in "${ports[@]}"; do waitport "$p" || true; done
"$bin" --nginx-port "$nport" --tinyproxy-port "$tport" "${dante_arg[@]}"
