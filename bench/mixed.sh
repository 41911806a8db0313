#!/usr/bin/env bash
# The mixed port against the client writing straight to the sink and against dante on loopback.
# Usage: bench/mixed.sh path/to/bench_mixed
set -euo pipefail
bin=$1
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || { echo "mixed: dante-server is not installed" >&2; exit 1; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir=$(mktemp -d)
port=$(freeport)
cat >"$dir/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $port
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
CONF
"$danted" -f "$dir/danted.conf" -p "$dir/danted.pid" >/dev/null 2>&1 &
dante_pid=$!
trap 'kill $dante_pid 2>/dev/null || true; [ -f "$dir/danted.pid" ] && kill "$(cat "$dir/danted.pid")" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 50); do
  (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.1
done
"$bin" --dante-port "$port"
