#!/usr/bin/env bash
# Relay throughput through the SOCKS5 outbound and a dante server, against the same relay by DIRECT.
# Usage: bench/outbound.sh path/to/bench_outbound
set -euo pipefail
bin=$1
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || { echo "outbound: danted (dante-server) is not installed" >&2; exit 1; }
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
dir=$(mktemp -d)
chmod 755 "$dir"
port=$(freeport)
{
  echo "logoutput: $dir/danted.log"
  echo "internal: 127.0.0.1 port = $port"
  echo "external: 127.0.0.1"
  echo "socksmethod: none"
  echo "clientmethod: none"
  if [ "$(id -u)" -eq 0 ]; then echo "user.privileged: root"; echo "user.unprivileged: nobody"; fi
  echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
  echo "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }"
} > "$dir/danted.conf"
"$danted" -f "$dir/danted.conf" -N 1 -p "$dir/danted.pid" &
dante_pid=$!
trap 'kill $dante_pid 2>/dev/null || true; wait $dante_pid 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 1 250); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.02
done
"$bin" --socks-port "$port" "${@:2}"
