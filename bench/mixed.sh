#!/usr/bin/env bash
# The mixed port against the client writing straight to the sink and against dante on loopback.
# Usage: bench/mixed.sh path/to/bench_mixed
set -euo pipefail
bin=$1
. "$(dirname "$0")/support/peers.sh"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || { echo "mixed: dante-server is not installed" >&2; exit 1; }
dir=$(mktemp -d)
port=$(freeport)
start_dante "$danted" "$dir" "$port"
trap 'kill $dante_pid 2>/dev/null || true; [ -f "$dir/danted.pid" ] && kill "$(cat "$dir/danted.pid")" 2>/dev/null || true; rm -rf "$dir"' EXIT
waitport "$port" || true
"$bin" --dante-port "$port" "${@:2}"
