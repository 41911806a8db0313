#!/usr/bin/env bash
# Relay throughput against socat and against the client writing straight to the sink.
# Usage: bench/relay.sh path/to/bench_relay
set -euo pipefail
bin=$1
command -v socat >/dev/null || { echo "relay: socat is not installed" >&2; exit 1; }
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
sink=$(freeport)
socat_port=$(freeport)
socat "TCP-LISTEN:$socat_port,fork,reuseaddr" "TCP:127.0.0.1:$sink" &
socat_pid=$!
trap 'kill $socat_pid 2>/dev/null || true' EXIT
"$bin" --sink-port "$sink" --socat-port "$socat_port"
