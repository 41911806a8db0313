#!/usr/bin/env bash
# The realm server's 404 route ("unknown path", a JSON body) against nginx answering 404 with a
# small body, with as many workers as the engine has threads: wrk with the same threads,
# connections and time against each, one after the other.
# Usage: bench/server-realm.sh path/to/bench_server-realm
# REALM_BENCH_BASELINE=path: another build's bench_server-realm (an earlier commit, say), measured
# in the same run between ours and nginx (server_realm.baseline_rps and its ratio to nginx).
set -euo pipefail
bin=$1
secs=${REALM_BENCH_SECONDS:-10}
workers=$(nproc)
threads=${REALM_BENCH_WRK_THREADS:-$(( workers > 4 ? 4 : workers ))}
conns=${REALM_BENCH_CONNECTIONS:-64}
for p in wrk nginx; do command -v "$p" >/dev/null || { echo "server-realm: $p is not installed" >&2; exit 1; }; done
dir=$(mktemp -d)
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
ours_port=$(freeport)
nginx_port=$(freeport)
base_port=$(freeport)
baseline=${REALM_BENCH_BASELINE:-}
pids=()
cleanup() {
  [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type application/json;
    location / { return 404 '{"error":"not_found","message":"unknown path"}\n'; }
  }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" 2>/dev/null

coproc OURS { "$bin" --port "$ours_port"; }
pids+=("$OURS_PID")
ready=
while read -r line <&"${OURS[0]}"; do [ "$line" = ready ] && { ready=1; break; }; done
[ -n "$ready" ] || { echo "bench_server-realm did not start" >&2; exit 1; }
if [ -n "$baseline" ]; then
  coproc BASE { "$baseline" --port "$base_port"; }
  pids+=("$BASE_PID")
  ready=
  while read -r line <&"${BASE[0]}"; do [ "$line" = ready ] && { ready=1; break; }; done
  [ -n "$ready" ] || { echo "the baseline bench_server-realm did not start" >&2; exit 1; }
fi
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/x" && break; sleep 0.1; done

rps() {  # port -> requests per second
  timeout $((secs + 20)) wrk -t "$threads" -c "$conns" -d "$secs" "http://127.0.0.1:$1/v2/unknown" |
    awk '/Requests\/sec/ {print $2}'
}
# Both warm up first.
timeout 10 wrk -t 1 -c 4 -d 1 "http://127.0.0.1:$ours_port/v2/unknown" >/dev/null 2>&1 || true
timeout 10 wrk -t 1 -c 4 -d 1 "http://127.0.0.1:$nginx_port/v2/unknown" >/dev/null 2>&1 || true
[ -n "$baseline" ] && { timeout 10 wrk -t 1 -c 4 -d 1 "http://127.0.0.1:$base_port/v2/unknown" >/dev/null 2>&1 || true; }
echo "server_realm.load_average $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(rps "$ours_port")
[ -n "$baseline" ] && base=$(rps "$base_port")
theirs=$(rps "$nginx_port")
echo "server_realm.rps ${ours%.*}"
echo "server_realm.nginx_rps ${theirs%.*}"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "server_realm.rps_ratio_vs_nginx %.2f\n", (b>0 ? a/b : 0)}'
if [ -n "$baseline" ]; then
  echo "server_realm.baseline_rps ${base%.*}"
  awk -v a="$base" -v b="$theirs" 'BEGIN{printf "server_realm.baseline_rps_ratio_vs_nginx %.2f\n", (b>0 ? a/b : 0)}'
fi
echo "server_realm.load_average_end $(cut -d' ' -f1-3 /proc/loadavg)"
