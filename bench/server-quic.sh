#!/usr/bin/env bash
# scripts/bench server-quic: our QUIC protocol servers on loopback, one run.
# - server_tuic.ratio_vs_ngtcp2: a bulk download (1 GiB) through our TUIC outbound and our TUIC
#   server inbound (bench/server_quic.cpp), against gtlsclient fetching as many bytes from
#   gtlsserver (time ratio; above 1: ours is faster).
# Arguments after the binary's path go to it (--bytes N); QUIC_SERVER_BENCH_BYTES sets the size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
"$VANTOREL_SOURCE_DIR/scripts/setup" "$VANTOREL_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON \
  -DVANTOREL_TESTS=ON >/dev/null
cmake --build "$VANTOREL_BUILD" -j "${VANTOREL_JOBS:-$(nproc)}" --target bench_server_quic >/dev/null
bin="$VANTOREL_BUILD/bench/bench_server_quic"
for p in gtlsclient gtlsserver openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "server-quic bench: $p is not installed" >&2; exit 1; }
done
bytes=${QUIC_SERVER_BENCH_BYTES:-1073741824}
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT
field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
gq=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((bytes + 1)) \
  127.0.0.1 "$gq" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
waitudp "$gq" || { echo "server-quic bench: gtlsserver did not start" >&2; cat "$dir/gtlsserver.log" >&2; exit 1; }

printf 'server_quic.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
shift || true
ours=$("$bin" --bytes "$bytes" "$@" | field server_tuic.dl_seconds || true)
/usr/bin/time -f '%e' -o "$dir/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  127.0.0.1 "$gq" "https://127.0.0.1:$gq/$bytes" >"$dir/gtls.out" 2>&1 || echo "server-quic bench: gtlsclient failed" >&2
theirs=$(cat "$dir/time")
printf 'server_tuic.dl_seconds %s\nserver_tuic.dl_ngtcp2_seconds %s\n' "${ours:-0}" "$theirs"
printf 'server_tuic.ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${ours:-0}")"
