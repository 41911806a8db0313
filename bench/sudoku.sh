#!/usr/bin/env bash
# The Sudoku outbound and listener against a plain SOCKS5 relay over the same hops, two engines
# on loopback, one run. This script starts nginx (the connection rates' small answers);
# bench_sudoku runs both engines, the sink and the download source. The figures are listed in
# bench/sudoku.cpp; a figure whose parts do not start prints as "missing" with the reason on
# stderr.
#
# Usage: bench/sudoku.sh path/to/bench_sudoku
# Settings: SUDOKU_BENCH_BYTES (bytes per bulk run, 1073741824), SUDOKU_BENCH_BULK_SECONDS (a bulk
# run ends after this long if its bytes are not through yet, 10), SUDOKU_BENCH_ROUNDS
# (alternating rounds per figure, the median taken; 3), SUDOKU_BENCH_SECONDS (each
# connection-rate run, 5), SUDOKU_BENCH_CONNS (concurrent connection clients, 16).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "sudoku bench: nginx is not installed" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

sink=$(freeport)    # bench_sudoku's sink: reads every connection to its end
source=$(freeport)  # bench_sudoku's source: sends each connection the bytes it asks for
http=$(freeport)    # nginx: one small answer per request
start_nginx "$dir" "$http"
pids+=("$nginx_pid")
waitport "$http" || { echo "sudoku bench: nginx did not start" >&2; cat "$dir/nginx.log" >&2; exit 1; }

printf 'sudoku.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --source-port "$source" --http-port "$http" \
  --bytes "${SUDOKU_BENCH_BYTES:-1073741824}" --rounds "${SUDOKU_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${SUDOKU_BENCH_BULK_SECONDS:-10}" --seconds "${SUDOKU_BENCH_SECONDS:-5}" \
  --conns "${SUDOKU_BENCH_CONNS:-16}"
